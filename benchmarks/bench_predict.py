"""Prediction benchmark: tier-0 Ferrowick against LightGBM and XGBoost (hist, lossguide) on the
same synthetic regression set, with the training benchmark's settings (31 leaves, 255 bins,
learning rate 0.1, 20 rows per leaf, L2 term 1.0).

    python benchmarks/bench_predict.py                      # 1,000,000 x 50, 100 iterations
    python benchmarks/bench_predict.py --train-rows 200000 --rounds 9

Each library trains once; then every round predicts --predict-rows fresh rows with each library
in turn, so that a change in the machine's load falls on all of them alike. Reported: each
library's median, min and max over the rounds, the ratio of its median to the fastest peer's, and
the median of its per-round ratios to that peer (the steadier figure on a shared machine), with
the load average before and after.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_train import BINS, L2, LEARNING_RATE, LEAVES, MIN_LEAF, available, synthetic  # noqa: E402


def train_ferrowick(X, y, threads, iterations):
    import _ferrowick as fw

    params = {"objective": "regression", "tier": "0", "num_iterations": str(iterations),
              "learning_rate": str(LEARNING_RATE), "token_num_leaves": str(LEAVES),
              "gate_num_leaves": str(LEAVES), "max_bin": str(BINS), "min_data_in_leaf": str(MIN_LEAF),
              "lambda_v": str(L2), "num_threads": str(threads)}
    booster = fw.Booster(fw.Dataset.build(X, y, params=params), params)
    booster.train()
    return booster.predict


def train_lightgbm(X, y, threads, iterations):
    import lightgbm as lgb

    model = lgb.LGBMRegressor(n_estimators=iterations, learning_rate=LEARNING_RATE, num_leaves=LEAVES,
                              max_bin=BINS, min_child_samples=MIN_LEAF, reg_lambda=L2, n_jobs=threads,
                              verbose=-1, random_state=0)
    model.fit(X, y)
    return model.predict


def train_xgboost(X, y, threads, iterations):
    import xgboost as xgb

    model = xgb.XGBRegressor(n_estimators=iterations, learning_rate=LEARNING_RATE, tree_method="hist",
                             grow_policy="lossguide", max_leaves=LEAVES, max_depth=0, max_bin=BINS,
                             reg_lambda=L2, n_jobs=threads, random_state=0)
    model.fit(X, y)
    return model.predict


def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--train-rows", type=int, default=1_000_000)
    ap.add_argument("--predict-rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--iterations", type=int, default=100)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    X, y = synthetic("regression", args.train_rows, args.features, seed=0)
    Xt, _ = synthetic("regression", args.predict_rows, args.features, seed=1)
    models = {"ferrowick tier 0": train_ferrowick(X, y, args.threads, args.iterations)}
    if available("lightgbm"):
        models["LightGBM"] = train_lightgbm(X, y, args.threads, args.iterations)
    if available("xgboost"):
        models["XGBoost"] = train_xgboost(X, y, args.threads, args.iterations)
    for predict in models.values():
        predict(Xt[:1000])  # first-call costs (thread pools, caches) outside the rounds

    before = load()
    times = {name: [] for name in models}
    for _ in range(args.rounds):
        for name, predict in models.items():
            t0 = time.perf_counter()
            predict(Xt)
            times[name].append(time.perf_counter() - t0)
    after = load()

    peers = [name for name in models if not name.startswith("ferrowick")]
    best = min(peers, key=lambda name: statistics.median(times[name])) if peers else None
    print(f"prediction of {args.predict_rows} x {args.features} rows, {args.iterations} iterations, "
          f"{LEAVES} leaves, {args.threads} threads, {args.rounds} rounds; load average {before} -> {after}")
    print("| model            | median s | min s  | max s  | vs peer (medians) | vs peer (per round) |")
    print("|------------------|----------|--------|--------|-------------------|---------------------|")
    for name, ts in times.items():
        ratio = round_ratio = "-"
        if best is not None:
            ratio = f"{statistics.median(ts) / statistics.median(times[best]):.2f}x"
            round_ratio = f"{statistics.median(t / b for t, b in zip(ts, times[best])):.2f}x"
        print(f"| {name:<16} | {statistics.median(ts):8.4f} | {min(ts):.4f} | {max(ts):.4f} | {ratio:>17} | "
              f"{round_ratio:>19} |")
    if best is not None:
        print(f"(peer: {best})")


if __name__ == "__main__":
    main()
