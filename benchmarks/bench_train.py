"""Training and prediction benchmark: Ferrowick against scikit-learn's HistGradientBoosting and,
when it is installed, LightGBM, with matched settings (100 iterations, 31 leaves, 255 bins,
learning rate 0.1, 20 rows per leaf, L2 term 1.0).

    python benchmarks/bench_train.py                  # 1,000,000 x 50 synthetic + bundled sets
    python benchmarks/bench_train.py --rows 100000    # smaller synthetic sets

Every (dataset, model) pair runs in its own fresh Python process, so that peak memory is that of
the one run: the reported figure is the growth of the process's peak resident set over its size
before training (data already loaded), covering training and prediction. Ferrowick is reported at
tier 0 (plain gradient boosting) and at the default tier 2. The ratio columns divide by the
fastest peer library on the same dataset.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ITERATIONS = 100
LEAVES = 31
BINS = 255
LEARNING_RATE = 0.1
MIN_LEAF = 20
L2 = 1.0


# ----------------------------------------------------------------------------------------------
# Data


def synthetic(kind, rows, features, seed=0):
    """Rows of a nonlinear signal with interactions; kind is "regression" or "binary"."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, features), dtype=np.float32)
    w = rng.standard_normal(features).astype(np.float32) / np.sqrt(features)
    signal = X @ w + 0.5 * np.sin(2.0 * X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.25 * X[:, 3] ** 2
    noise = rng.standard_normal(rows, dtype=np.float32)
    if kind == "regression":
        y = signal + 0.5 * noise
    else:
        y = (signal + 0.5 * noise > 0.0).astype(np.float32)
    return X, y.astype(np.float32)


def bundled(name):
    from sklearn.datasets import load_breast_cancer, load_diabetes

    data = {"diabetes": load_diabetes, "breast_cancer": load_breast_cancer}[name]()
    return data.data.astype(np.float32), data.target.astype(np.float32)


def dataset(spec):
    """(kind, X_train, y_train, X_test, y_test) for a dataset spec."""
    if spec["source"] == "synthetic":
        X, y = synthetic(spec["kind"], spec["rows"], spec["features"])
    else:
        X, y = bundled(spec["source"])
    order = np.random.default_rng(1).permutation(len(y))
    cut = int(len(y) * 0.8)
    tr, te = order[:cut], order[cut:]
    return spec["kind"], np.ascontiguousarray(X[tr]), y[tr], np.ascontiguousarray(X[te]), y[te]


def metric(kind, y, pred):
    """Test metric: RMSE for regression, log-loss for binary (pred = probability of class 1)."""
    if kind == "regression":
        return "rmse", float(np.sqrt(np.mean((pred - y) ** 2)))
    p = np.clip(pred, 1e-15, 1 - 1e-15)
    return "logloss", float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


# ----------------------------------------------------------------------------------------------
# Models: each returns (train seconds, predict seconds, test predictions)


def run_ferrowick(kind, X, y, Xt, tier, threads):
    import _ferrowick as fw

    params = {
        "objective": "regression" if kind == "regression" else "binary",
        "tier": str(tier),
        "num_iterations": str(ITERATIONS),
        "learning_rate": str(LEARNING_RATE),
        "token_num_leaves": str(LEAVES),
        "gate_num_leaves": str(LEAVES),
        "max_bin": str(BINS),
        "min_data_in_leaf": str(MIN_LEAF),
        "lambda_v": str(L2),
        "num_threads": str(threads),
    }
    t0 = time.perf_counter()
    train = fw.Dataset.build(X, y, params=params)  # binning is part of training, as for the peers
    booster = fw.Booster(train, params)
    booster.train()
    t1 = time.perf_counter()
    pred = booster.predict_proba(Xt)[:, 1] if kind == "binary" else booster.predict(Xt)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, pred


def run_sklearn(kind, X, y, Xt, threads):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    cls = HistGradientBoostingRegressor if kind == "regression" else HistGradientBoostingClassifier
    model = cls(max_iter=ITERATIONS, learning_rate=LEARNING_RATE, max_leaf_nodes=LEAVES, max_bins=BINS,
                min_samples_leaf=MIN_LEAF, l2_regularization=L2, early_stopping=False, random_state=0)
    if threads > 0:
        from threadpoolctl import threadpool_limits

        limiter = threadpool_limits(threads)
    t0 = time.perf_counter()
    model.fit(X, y)
    t1 = time.perf_counter()
    pred = model.predict_proba(Xt)[:, 1] if kind == "binary" else model.predict(Xt)
    t2 = time.perf_counter()
    if threads > 0:
        limiter.unregister()
    return t1 - t0, t2 - t1, pred


def run_lightgbm(kind, X, y, Xt, threads):
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if kind == "regression" else lgb.LGBMClassifier
    model = cls(n_estimators=ITERATIONS, learning_rate=LEARNING_RATE, num_leaves=LEAVES, max_bin=BINS,
                min_child_samples=MIN_LEAF, reg_lambda=L2, n_jobs=threads if threads > 0 else -1,
                verbose=-1, random_state=0)
    t0 = time.perf_counter()
    model.fit(X, y)
    t1 = time.perf_counter()
    pred = model.predict_proba(Xt)[:, 1] if kind == "binary" else model.predict(Xt)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, pred


def lightgbm_available():
    try:
        import lightgbm  # noqa: F401
    except ImportError:
        return False
    return True


# ----------------------------------------------------------------------------------------------
# Memory: the peak resident set of this process, reset before the run where Linux allows it


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident set
        return True
    except OSError:
        return False


def worker(job):
    spec, model = job["dataset"], job["model"]
    kind, X, y, Xt, yt = dataset(spec)
    threads = job["threads"]
    if model == "sklearn":  # import outside the measured window, as for the others
        import sklearn.ensemble  # noqa: F401
    elif model == "lightgbm":
        import lightgbm  # noqa: F401
    else:
        import _ferrowick  # noqa: F401
    reset_peak()
    before = _status_kb("VmRSS")
    if model.startswith("ferrowick"):
        train_s, predict_s, pred = run_ferrowick(kind, X, y, Xt, int(model.split("-t")[1]), threads)
    elif model == "sklearn":
        train_s, predict_s, pred = run_sklearn(kind, X, y, Xt, threads)
    else:
        train_s, predict_s, pred = run_lightgbm(kind, X, y, Xt, threads)
    peak = _status_kb("VmHWM")
    name, value = metric(kind, yt, np.asarray(pred, dtype=np.float64))
    return {"train_s": train_s, "predict_s": predict_s, "peak_mb": max(0, peak - before) / 1024.0,
            "metric": name, "value": value}


# ----------------------------------------------------------------------------------------------
# Driver


def run_job(job):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        tail = (out.stderr or "").strip().splitlines()[-3:]
        return {"error": " | ".join(tail) or "exit code %d" % out.returncode}
    return json.loads(out.stdout.strip().splitlines()[-1])


def fmt_ratio(value, best):
    return "%.2fx" % (value / best) if best and best > 0 else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of each synthetic set (default 1000000)")
    ap.add_argument("--features", type=int, default=50, help="features of each synthetic set (default 50)")
    ap.add_argument("--threads", type=int, default=0, help="threads for every library; 0 = each library's default")
    ap.add_argument("--tiers", default="0,2", help="Ferrowick tiers to report (default 0,2)")
    ap.add_argument("--no-real", action="store_true", help="skip the datasets bundled with scikit-learn")
    ap.add_argument("--no-synthetic", action="store_true", help="skip the synthetic datasets")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return

    datasets = []
    if not args.no_synthetic:
        for kind in ("regression", "binary"):
            datasets.append({"name": "synthetic %s %dx%d" % (kind, args.rows, args.features), "source": "synthetic",
                             "kind": kind, "rows": args.rows, "features": args.features})
    if not args.no_real:
        datasets.append({"name": "diabetes (442x10)", "source": "diabetes", "kind": "regression"})
        datasets.append({"name": "breast_cancer (569x30)", "source": "breast_cancer", "kind": "binary"})

    models = ["ferrowick-t%d" % int(t) for t in args.tiers.split(",") if t.strip()] + ["sklearn"]
    if lightgbm_available():
        models.append("lightgbm")
    peers = [m for m in models if not m.startswith("ferrowick")]
    labels = {"sklearn": "sklearn HistGB", "lightgbm": "LightGBM"}

    header = ("dataset", "model", "train s", "vs peer", "predict s", "vs peer", "peak MB", "test metric")
    rows = []
    for spec in datasets:
        results = {}
        for model in models:
            job = {"dataset": spec, "model": model, "threads": args.threads}
            results[model] = run_job(job)
            print("  done: %s / %s" % (spec["name"], model), file=sys.stderr, flush=True)
        ok_peers = [results[p] for p in peers if "error" not in results[p]]
        best_train = min((r["train_s"] for r in ok_peers), default=None)
        best_pred = min((r["predict_s"] for r in ok_peers), default=None)
        for model in models:
            r = results[model]
            label = labels.get(model, model.replace("ferrowick-t", "ferrowick tier "))
            if "error" in r:
                rows.append((spec["name"], label, "failed: " + r["error"], "", "", "", "", ""))
                continue
            rows.append((spec["name"], label, "%.3f" % r["train_s"], fmt_ratio(r["train_s"], best_train),
                         "%.4f" % r["predict_s"], fmt_ratio(r["predict_s"], best_pred), "%.1f" % r["peak_mb"],
                         "%s=%.5f" % (r["metric"], r["value"])))

    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")
    threads = "default" if args.threads <= 0 else str(args.threads)
    print("\n%d iterations, %d leaves, %d bins, learning rate %g; threads: %s; peers: %s" %
          (ITERATIONS, LEAVES, BINS, LEARNING_RATE, threads, ", ".join(labels[p] for p in peers)))


if __name__ == "__main__":
    main()
