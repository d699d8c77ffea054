"""Training and prediction benchmark: Ferrowick against LightGBM, XGBoost (hist, lossguide) and
scikit-learn's HistGradientBoosting, each used when it is installed, with matched settings (31
leaves, 255 bins, learning rate 0.1, 20 rows per leaf, L2 term 1.0).

    python benchmarks/bench_train.py                        # every scenario below
    python benchmarks/bench_train.py --scenarios tier0,speedup
    python benchmarks/bench_train.py --scenarios multiclass --repeat 3

Scenarios (synthetic sets; prediction is timed on --predict-rows fresh rows of the same
distribution, on which the test metric is measured too):
    tier0       1,000,000 x 50, 100 iterations: tier 0 and the peers (regression, binary)
    attentive   200,000 x 50, 20 iterations: tiers 1, 2 and 3 and the peers (regression, binary)
    large       10,000,000 x 28, 100 iterations: tier 0 and the peers (binary)
    multiclass  200,000 x 50, 3 classes, 100 iterations: tier 0 and the peers
    speedup     1,000,000 x 50 regression: tier 0 and LightGBM on 1 thread and on --threads
    bundled     scikit-learn's diabetes and breast-cancer sets: tiers 0 and 2 and the peers

Every run is a fresh Python process, so that peak memory is that of the one run: the reported
figure is the growth of the process's peak resident set over its size before training (data
already loaded), covering training and prediction. Train time includes building each library's
binned dataset. The ratio columns divide by the fastest peer measured in the same run; with
--repeat R every time is the median of R runs, and the spread (min-max) is printed beside it.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

LEAVES = 31
BINS = 255
LEARNING_RATE = 0.1
MIN_LEAF = 20
L2 = 1.0

PEERS = ("lightgbm", "xgboost", "sklearn")
LABELS = {"lightgbm": "LightGBM", "xgboost": "XGBoost", "sklearn": "sklearn HistGB"}


# ----------------------------------------------------------------------------------------------
# Data


def synthetic(kind, rows, features, seed, classes=3):
    """Rows of a nonlinear signal with interactions; kind is regression, binary or multiclass."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, features), dtype=np.float32)
    w = np.random.default_rng(0).standard_normal(features).astype(np.float32) / np.sqrt(features)
    signal = X @ w + 0.5 * np.sin(2.0 * X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.25 * X[:, 3] ** 2
    noise = rng.standard_normal(rows, dtype=np.float32)
    if kind == "regression":
        y = signal + 0.5 * noise
    elif kind == "binary":
        y = (signal + 0.5 * noise > 0.0).astype(np.float32)
    else:
        cuts = np.quantile(signal, np.arange(1, classes) / classes)
        y = np.digitize(signal + 0.5 * noise, cuts).astype(np.float32)
    return np.ascontiguousarray(X), y.astype(np.float32)


def bundled(name):
    from sklearn.datasets import load_breast_cancer, load_diabetes

    data = {"diabetes": load_diabetes, "breast_cancer": load_breast_cancer}[name]()
    X, y = data.data.astype(np.float32), data.target.astype(np.float32)
    order = np.random.default_rng(1).permutation(len(y))
    cut = int(len(y) * 0.8)
    tr, te = order[:cut], order[cut:]
    return np.ascontiguousarray(X[tr]), y[tr], np.ascontiguousarray(X[te]), y[te]


def dataset(spec):
    """(X_train, y_train, X_test, y_test) for a dataset spec."""
    if spec["source"] != "synthetic":
        return bundled(spec["source"])
    X, y = synthetic(spec["kind"], spec["rows"], spec["features"], seed=0, classes=spec.get("classes", 3))
    Xt, yt = synthetic(spec["kind"], spec["predict_rows"], spec["features"], seed=1, classes=spec.get("classes", 3))
    return X, y, Xt, yt


def metric(kind, y, pred):
    """Test metric: RMSE for regression, log-loss for binary and multiclass (pred = probabilities)."""
    if kind == "regression":
        return "rmse", float(np.sqrt(np.mean((pred - y) ** 2)))
    if kind == "binary":
        p = np.clip(pred, 1e-15, 1 - 1e-15)
        return "logloss", float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    p = np.clip(pred[np.arange(len(y)), y.astype(np.int64)], 1e-15, 1.0)
    return "mlogloss", float(-np.mean(np.log(p)))


# ----------------------------------------------------------------------------------------------
# Models: each returns (train seconds, predict seconds, test predictions)


def _predict(model_predict, model_proba, kind, Xt):
    if kind == "regression":
        return model_predict(Xt)
    proba = model_proba(Xt)
    return proba[:, 1] if kind == "binary" else proba


def run_ferrowick(kind, X, y, Xt, tier, threads, iterations, classes):
    import _ferrowick as fw

    params = {
        "objective": kind,
        "tier": str(tier),
        "num_iterations": str(iterations),
        "learning_rate": str(LEARNING_RATE),
        "token_num_leaves": str(LEAVES),
        "gate_num_leaves": str(LEAVES),
        "max_bin": str(BINS),
        "min_data_in_leaf": str(MIN_LEAF),
        "lambda_v": str(L2),
        "num_threads": str(threads),
    }
    if kind == "multiclass":
        params["num_class"] = str(classes)
    t0 = time.perf_counter()
    train = fw.Dataset.build(X, y, params=params)
    booster = fw.Booster(train, params)
    booster.train()
    t1 = time.perf_counter()
    pred = _predict(booster.predict, booster.predict_proba, kind, Xt)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, pred


def _fit_and_predict(model, kind, X, y, Xt):
    t0 = time.perf_counter()
    model.fit(X, y)
    t1 = time.perf_counter()
    pred = _predict(model.predict, getattr(model, "predict_proba", None), kind, Xt)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, pred


def run_lightgbm(kind, X, y, Xt, threads, iterations):
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if kind == "regression" else lgb.LGBMClassifier
    model = cls(n_estimators=iterations, learning_rate=LEARNING_RATE, num_leaves=LEAVES, max_bin=BINS,
                min_child_samples=MIN_LEAF, reg_lambda=L2, n_jobs=threads, verbose=-1, random_state=0)
    return _fit_and_predict(model, kind, X, y, Xt)


def run_xgboost(kind, X, y, Xt, threads, iterations):
    import xgboost as xgb

    cls = xgb.XGBRegressor if kind == "regression" else xgb.XGBClassifier
    model = cls(n_estimators=iterations, learning_rate=LEARNING_RATE, tree_method="hist", grow_policy="lossguide",
                max_leaves=LEAVES, max_depth=0, max_bin=BINS, reg_lambda=L2, n_jobs=threads, random_state=0)
    return _fit_and_predict(model, kind, X, y, Xt)


def run_sklearn(kind, X, y, Xt, threads, iterations):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from threadpoolctl import threadpool_limits

    cls = HistGradientBoostingRegressor if kind == "regression" else HistGradientBoostingClassifier
    model = cls(max_iter=iterations, learning_rate=LEARNING_RATE, max_leaf_nodes=LEAVES, max_bins=BINS,
                min_samples_leaf=MIN_LEAF, l2_regularization=L2, early_stopping=False, random_state=0)
    with threadpool_limits(threads):
        return _fit_and_predict(model, kind, X, y, Xt)


def available(peer):
    module = {"lightgbm": "lightgbm", "xgboost": "xgboost", "sklearn": "sklearn.ensemble"}[peer]
    try:
        __import__(module)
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
    spec, model, threads, iterations = job["dataset"], job["model"], job["threads"], job["iterations"]
    kind = spec["kind"]
    X, y, Xt, yt = dataset(spec)
    __import__({"sklearn": "sklearn.ensemble"}.get(model, model.split("-")[0]))  # outside the window
    reset_peak()
    before = _status_kb("VmRSS")
    if model.startswith("_ferrowick"):
        train_s, predict_s, pred = run_ferrowick(kind, X, y, Xt, int(model.split("-t")[1]), threads, iterations,
                                                 spec.get("classes", 3))
    else:
        runner = {"lightgbm": run_lightgbm, "xgboost": run_xgboost, "sklearn": run_sklearn}[model]
        train_s, predict_s, pred = runner(kind, X, y, Xt, threads, iterations)
    peak = _status_kb("VmHWM")
    name, value = metric(kind, yt, np.asarray(pred, dtype=np.float64))
    return {"train_s": train_s, "predict_s": predict_s, "peak_mb": max(0, peak - before) / 1024.0,
            "metric": name, "value": value}


# ----------------------------------------------------------------------------------------------
# Driver


def run_job(job):
    # The data are made with one matrix product; left to itself, NumPy's BLAS would keep a pool of
    # threads that spin after it and compete with the library under test for the cores.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        tail = (out.stderr or "").strip().splitlines()[-3:]
        return {"error": " | ".join(tail) or "exit code %d" % out.returncode}
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_repeated(job, repeat):
    """Median of `repeat` runs, with the min and max of the times."""
    return combine_runs([run_job(job) for _ in range(repeat)])


def combine_runs(runs):
    """The median of each time over the runs that did not fail, with its min and max."""
    ok = [r for r in runs if "error" not in r]
    if not ok:
        return runs[0]
    result = dict(ok[0])
    for key in ("train_s", "predict_s", "peak_mb"):
        values = [r[key] for r in ok]
        result[key] = statistics.median(values)
        result[key + "_range"] = (min(values), max(values))
    return result


def label(model):
    return LABELS.get(model, model.replace("_ferrowick-t", "ferrowick tier "))


def fmt_time(r, key, digits):
    text = "%.*f" % (digits, r[key])
    lo, hi = r.get(key + "_range", (r[key], r[key]))
    if hi > lo:
        text += " (%.*f-%.*f)" % (digits, lo, digits, hi)
    return text


def fmt_ratio(value, best):
    return "%.2fx" % (value / best) if best and best > 0 else "-"


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")
    sys.stdout.flush()


def synthetic_spec(kind, rows, features, predict_rows, classes=3):
    name = "synthetic %s %dx%d" % (kind if kind != "multiclass" else "%d-class" % classes, rows, features)
    return {"name": name, "source": "synthetic", "kind": kind, "rows": rows, "features": features,
            "predict_rows": predict_rows, "classes": classes}


def scenario_table(title, specs, tiers, peers, threads, iterations, repeat):
    """Trains every model on every dataset; prints one table with ratios to the fastest peer."""
    models = ["_ferrowick-t%d" % t for t in tiers] + list(peers)
    header = ("dataset", "model", "train s", "vs peer", "predict s", "vs peer", "peak MB", "vs peer", "test metric")
    rows = []
    for spec in specs:
        results = {}
        for model in models:
            job = {"dataset": spec, "model": model, "threads": threads, "iterations": iterations}
            results[model] = run_repeated(job, repeat)
            print("  done: %s / %s" % (spec["name"], label(model)), file=sys.stderr, flush=True)
        ok = [results[p] for p in peers if "error" not in results[p]]
        best = {key: min((r[key] for r in ok), default=None) for key in ("train_s", "predict_s", "peak_mb")}
        for model in models:
            r = results[model]
            if "error" in r:
                rows.append((spec["name"], label(model), "failed: " + r["error"], "", "", "", "", "", ""))
                continue
            rows.append((spec["name"], label(model), fmt_time(r, "train_s", 3), fmt_ratio(r["train_s"], best["train_s"]),
                         fmt_time(r, "predict_s", 4), fmt_ratio(r["predict_s"], best["predict_s"]),
                         "%.1f" % r["peak_mb"], fmt_ratio(r["peak_mb"], best["peak_mb"]),
                         "%s=%.5f" % (r["metric"], r["value"])))
    print("\n%s: %d iterations, %d leaves, %d bins, learning rate %g, %d threads; peers: %s" %
          (title, iterations, LEAVES, BINS, LEARNING_RATE, threads, ", ".join(LABELS[p] for p in peers) or "none"))
    print_table(header, rows)


def speedup_table(spec, peers, threads, iterations, repeat):
    """Tier 0 and LightGBM on one thread and on `threads`: the speed-up of their training."""
    models = ["_ferrowick-t0"] + (["lightgbm"] if "lightgbm" in peers else [])
    header = ("dataset", "model", "train s, 1 thread", "train s, %d threads" % threads, "speed-up")
    rows = []
    # The repeats take turns (every model and thread count once, then again), so that a machine
    # that drifts in speed during the run weighs on every ratio alike.
    runs = {(model, t): [] for model in models for t in (1, threads)}
    for r in range(repeat):
        for model in models:
            for t in (1, threads):
                job = {"dataset": spec, "model": model, "threads": t, "iterations": iterations}
                runs[(model, t)].append(run_job(job))
                print("  done: %s / %s / %d threads (run %d of %d)" % (spec["name"], label(model), t, r + 1, repeat),
                      file=sys.stderr, flush=True)
    for model in models:
        times = {t: combine_runs(runs[(model, t)]) for t in (1, threads)}
        if any("error" in r for r in times.values()):
            rows.append((spec["name"], label(model), "failed", "", ""))
            continue
        rows.append((spec["name"], label(model), fmt_time(times[1], "train_s", 3),
                     fmt_time(times[threads], "train_s", 3),
                     "%.2f" % (times[1]["train_s"] / times[threads]["train_s"])))
    print("\nspeed-up from 1 to %d threads: %d iterations, %d leaves, %d bins" % (threads, iterations, LEAVES, BINS))
    print_table(header, rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scenarios", default="tier0,attentive,large,multiclass,speedup,bundled",
                    help="comma-separated scenarios (default: all)")
    ap.add_argument("--threads", type=int, default=8, help="threads for every library (default 8)")
    ap.add_argument("--repeat", type=int, default=1, help="runs per (dataset, model); times are medians")
    ap.add_argument("--predict-rows", type=int, default=1_000_000, help="rows predicted on the synthetic sets")
    ap.add_argument("--peers", default=",".join(PEERS), help="peer libraries to run when installed")
    ap.add_argument("--kinds", default="", help="restrict the synthetic sets to these kinds (e.g. regression)")
    ap.add_argument("--rows", type=int, default=0, help="override the rows of every synthetic set")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return

    peers = [p for p in args.peers.split(",") if p in PEERS and available(p)]  # "none": no peer
    kinds = set(k for k in args.kinds.split(",") if k)

    def synth(kind, rows, features, classes=3):
        return synthetic_spec(kind, args.rows or rows, features, args.predict_rows, classes)

    def pick(specs):
        return [s for s in specs if not kinds or s["kind"] in kinds]

    for name in [s for s in args.scenarios.split(",") if s]:
        if name == "tier0":
            specs = pick([synth("regression", 1_000_000, 50), synth("binary", 1_000_000, 50)])
            scenario_table("tier 0", specs, [0], peers, args.threads, 100, args.repeat)
        elif name == "attentive":
            specs = pick([synth("regression", 200_000, 50), synth("binary", 200_000, 50)])
            scenario_table("attentive tiers", specs, [1, 2, 3], peers, args.threads, 20, args.repeat)
        elif name == "large":
            specs = pick([synth("binary", 10_000_000, 28)])
            scenario_table("tier 0, large", specs, [0], peers, args.threads, 100, args.repeat)
        elif name == "multiclass":
            specs = pick([synth("multiclass", 200_000, 50)])
            scenario_table("multiclass", specs, [0], peers, args.threads, 100, args.repeat)
        elif name == "speedup":
            for spec in pick([synth("regression", 1_000_000, 50)]):
                speedup_table(spec, peers, args.threads, 100, args.repeat)
        elif name == "bundled":
            specs = [{"name": "diabetes (442x10)", "source": "diabetes", "kind": "regression"},
                     {"name": "breast_cancer (569x30)", "source": "breast_cancer", "kind": "binary"}]
            scenario_table("bundled sets", specs, [0, 2], peers, args.threads, 100, args.repeat)
        else:
            ap.error("unknown scenario: %s" % name)


if __name__ == "__main__":
    main()
