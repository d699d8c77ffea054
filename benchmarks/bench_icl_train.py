"""Tier-5 training beside tiers 0 and 2 and the peers (LightGBM, XGBoost, scikit-learn's
HistGradientBoosting, each used when installed) on scikit-learn's two bundled sets, and the time of
one tier-5 epoch at 10,000 x 20.

    python benchmarks/bench_icl_train.py                  # both parts
    python benchmarks/bench_icl_train.py --part bundled --repeat 5
    python benchmarks/bench_icl_train.py --part epoch --threads 4

Bundled sets (diabetes: regression, 442 x 10; breast cancer: binary, 569 x 30), each split 80/20 with
a fixed seed: test RMSE or log-loss and train time (building the binned dataset included) of
    - the boosted tiers 0 and 2 and the peers: 100 iterations, learning rate 0.1, 31 leaves, 255
      bins, 20 rows per leaf, L2 term 1.0 (the settings of bench_train.py's bundled scenario);
    - tier 5 at its default dimensions and 30 epochs, and tier 5 "small" (the example's settings:
      cells of 16 and rows of 32 values, two layers of each kind, 20 epochs of 64-row episodes,
      learning rate 0.001, a context of 256 rows);
    - predicting the training mean (regression) or the class prior (binary), for scale.
No model uses the test rows while training. Times are medians of --repeat runs with the range
(min-max) beside them; the ratio column divides by the fastest peer of the same run.

Epoch: 10,000 synthetic rows x 20 features (regression), tier 5 at its default dimensions, without
and with a validation set of 2,000 rows: seconds per epoch, from the time at which each epoch's log
line appears (the first epoch also holds the engine's setup), and per optimiser step.

Every run is a fresh Python process.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np

# The same bundled sets and split as the training benchmark's.
from bench_train import bundled  # noqa: E402

LEAVES, BINS, LEARNING_RATE, MIN_LEAF, L2, ITERATIONS = 31, 255, 0.1, 20, 1.0, 100
TIER5_SMALL = {"icl_d_model": "16", "icl_row_dim": "32", "icl_grid_layers": "2", "icl_icl_layers": "2",
               "icl_heads": "2", "icl_epochs": "20", "icl_episode_rows": "64", "icl_lr": "0.001",
               "context_size": "256"}
MODELS = ["mean/prior", "ferrowick tier 0", "ferrowick tier 2", "ferrowick tier 5", "ferrowick tier 5 small",
          "lightgbm", "xgboost", "sklearn"]
PEERS = ("lightgbm", "xgboost", "sklearn")


def metric(kind, y, pred):
    if kind == "regression":
        return float(np.sqrt(np.mean((pred - y) ** 2)))
    p = np.clip(pred, 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def run_model(model, kind, X, y, Xt, threads):
    """(train seconds, test predictions: values or the probability of class 1)."""
    if model == "mean/prior":
        return 0.0, np.full(len(Xt), y.mean())
    if model.startswith("ferrowick"):
        import _ferrowick as fw

        params = {"objective": kind, "num_threads": str(threads), "seed": "1"}
        if "tier 5" in model:
            params["tier"] = "5"
            if model.endswith("small"):
                params.update(TIER5_SMALL)
        else:
            params.update({"tier": model[-1], "num_iterations": str(ITERATIONS), "learning_rate": str(LEARNING_RATE),
                           "token_num_leaves": str(LEAVES), "gate_num_leaves": str(LEAVES), "max_bin": str(BINS),
                           "min_data_in_leaf": str(MIN_LEAF), "lambda_v": str(L2)})
        t0 = time.perf_counter()
        booster = fw.Booster(fw.Dataset.build(X, y, params=params), params)
        booster.train()
        elapsed = time.perf_counter() - t0
        return elapsed, booster.predict(Xt) if kind == "regression" else booster.predict_proba(Xt)[:, 1]
    regression = kind == "regression"
    if model == "lightgbm":
        import lightgbm as lgb

        cls = lgb.LGBMRegressor if regression else lgb.LGBMClassifier
        est = cls(n_estimators=ITERATIONS, learning_rate=LEARNING_RATE, num_leaves=LEAVES, max_bin=BINS,
                  min_child_samples=MIN_LEAF, reg_lambda=L2, n_jobs=threads, verbose=-1, random_state=0)
    elif model == "xgboost":
        import xgboost as xgb

        cls = xgb.XGBRegressor if regression else xgb.XGBClassifier
        est = cls(n_estimators=ITERATIONS, learning_rate=LEARNING_RATE, tree_method="hist", grow_policy="lossguide",
                  max_leaves=LEAVES, max_depth=0, max_bin=BINS, reg_lambda=L2, n_jobs=threads, random_state=0)
    else:
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        from threadpoolctl import threadpool_limits

        cls = HistGradientBoostingRegressor if regression else HistGradientBoostingClassifier
        est = cls(max_iter=ITERATIONS, learning_rate=LEARNING_RATE, max_leaf_nodes=LEAVES, max_bins=BINS,
                  min_samples_leaf=MIN_LEAF, l2_regularization=L2, early_stopping=False, random_state=0)
        with threadpool_limits(threads):
            t0 = time.perf_counter()
            est.fit(X, y)
            return time.perf_counter() - t0, est.predict(Xt) if regression else est.predict_proba(Xt)[:, 1]
    t0 = time.perf_counter()
    est.fit(X, y)
    elapsed = time.perf_counter() - t0
    return elapsed, est.predict(Xt) if regression else est.predict_proba(Xt)[:, 1]


def epoch_worker(job):
    """Trains at 10,000 x 20 and prints one line per epoch with its time since the start."""
    import _ferrowick as fw

    rng = np.random.default_rng(0)
    rows = 10000 + (2000 if job["valid"] else 0)
    X = rng.standard_normal((rows, 20), dtype=np.float32)
    w = rng.standard_normal(20).astype(np.float32) / np.sqrt(20)
    y = (X @ w + 0.5 * np.sin(2 * X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.3 * rng.standard_normal(rows)).astype(np.float32)
    params = {"objective": "regression", "tier": "5", "icl_epochs": str(job["epochs"]),
              "num_threads": str(job["threads"]), "seed": "1"}
    train = fw.Dataset.build(X[:10000], y[:10000], params=params)
    booster = fw.Booster(train, params)
    if job["valid"]:
        booster.add_valid(train.build_like(X[10000:], y[10000:]))
    print("start", flush=True)
    booster.train()


def timed_epochs(threads, epochs, valid):
    """Seconds from the start of training to each epoch line, read as the lines arrive."""
    job = {"threads": threads, "epochs": epochs, "valid": valid}
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--epoch-worker", json.dumps(job)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    proc.stdout.readline()  # "start": the data are built
    start = time.perf_counter()
    stamps = []
    for line in proc.stderr:
        if re.search(r"\[epoch +\d+\]", line):
            stamps.append(time.perf_counter() - start)
    proc.wait()
    if proc.returncode != 0:
        raise RuntimeError("epoch worker failed")
    return stamps


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt(values, digits=2):
    m, lo, hi = spread(values)
    return f"{m:.{digits}f} ({lo:.{digits}f}-{hi:.{digits}f})"


def bundled_part(args):
    available = [m for m in MODELS if m not in PEERS or _importable(m)]
    for name, kind in (("diabetes", "regression"), ("breast_cancer", "binary")):
        X, y, Xt, yt = bundled(name)
        print(f"\n{name} ({len(y)} training rows, {len(yt)} test rows, {X.shape[1]} features), "
              f"{args.threads} threads, {args.repeat} runs; test {'RMSE' if kind == 'regression' else 'log-loss'}")
        results = {}
        for model in available:
            runs = [worker_call({"model": model, "set": name, "threads": args.threads}) for _ in range(args.repeat)]
            results[model] = ([r["train_s"] for r in runs], runs[0]["metric"])
        peer_times = [statistics.median(results[m][0]) for m in PEERS if m in results]
        fastest = min(peer_times) if peer_times else None
        print(f"{'model':26s} {'test metric':>12s} {'train s, median (range)':>28s} {'/ fastest peer':>15s}")
        for model in available:
            times, value = results[model]
            ratio = "" if fastest is None or model == "mean/prior" else f"{statistics.median(times) / fastest:.1f}"
            shown = "-" if model == "mean/prior" else fmt(times, 3)
            print(f"{model:26s} {value:12.4f} {shown:>28s} {ratio:>15s}")


def _importable(model):
    try:
        __import__({"sklearn": "sklearn.ensemble"}.get(model, model))
        return True
    except ImportError:
        return False


def worker_call(job):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1])
    return json.loads(out.stdout.strip().splitlines()[-1])


def worker(job):
    X, y, Xt, yt = bundled(job["set"])
    kind = "regression" if job["set"] == "diabetes" else "binary"
    train_s, pred = run_model(job["model"], kind, X, y, Xt, job["threads"])
    print(json.dumps({"train_s": train_s, "metric": metric(kind, yt, np.asarray(pred, np.float64))}))


def epoch_part(args):
    # One optimiser step per episode; 10,000 rows make 9 episodes of 1,024 rows per epoch.
    steps = 9
    print(f"\ntier 5 at 10,000 x 20, default dimensions, {args.threads} threads, {args.repeat} runs of "
          f"{args.epochs} epochs; seconds, median (range)")
    print(f"{'validation':12s} {'first epoch':>22s} {'later epochs':>22s} {'per step':>20s}")
    later_of = {}
    for valid in (False, True):
        first, later = [], []
        for _ in range(args.repeat):
            stamps = timed_epochs(args.threads, args.epochs, valid)
            first.append(stamps[0])
            later += [b - a for a, b in zip(stamps, stamps[1:])]
        later_of[valid] = statistics.median(later)
        per_step = "" if valid else fmt([t / steps for t in later])
        print(f"{'2,000 rows' if valid else 'none':12s} {fmt(first):>22s} {fmt(later):>22s} {per_step:>20s}")
    print(f"validation of 2,000 rows against a context of 2,048: about {later_of[True] - later_of[False]:.2f} s "
          "per epoch (difference of the medians)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--part", choices=("bundled", "epoch", "all"), default="all")
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--epochs", type=int, default=3, help="epochs per run of the epoch part")
    ap.add_argument("--worker")
    ap.add_argument("--epoch-worker")
    args = ap.parse_args()
    if args.worker:
        return worker(json.loads(args.worker))
    if args.epoch_worker:
        return epoch_worker(json.loads(args.epoch_worker))
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if args.part in ("bundled", "all"):
        bundled_part(args)
    if args.part in ("epoch", "all"):
        epoch_part(args)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
