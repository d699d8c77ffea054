"""Times Dataset.build on 1,000,000 rows x 50 features next to scikit-learn's histogram binning of
the same array in the same run.

    PYTHONPATH=<build dir> python benchmarks/bench_dataset.py [--rows N] [--features F] [--repeat R]
"""
import argparse
import os
import time

import numpy as np

import _ferrowick


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    X = rng.normal(size=(args.rows, args.features)).astype(np.float32)
    X[rng.random(X.shape) < 0.02] = np.nan
    y = rng.normal(size=args.rows).astype(np.float32)
    X64 = X.astype(np.float64)

    # Dataset.build logs one line per call; keep the output to the table below.
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(2)
    os.dup2(devnull, 2)
    try:
        t_build = best_of(args.repeat, lambda: _ferrowick.Dataset.build(X, y))
        t_build64 = best_of(args.repeat, lambda: _ferrowick.Dataset.build(X64, y))
    finally:
        os.dup2(saved, 2)
        os.close(devnull)
        os.close(saved)

    print(f"array: {args.rows} rows x {args.features} features, 2 % NaN, max_bin 255")
    print(f"{'method':58s} {'seconds':>9s} {'ratio':>7s}")
    print(f"{'ferrowick Dataset.build (float32 X, no copy)':58s} {t_build:9.3f} {1.0:7.2f}")
    print(f"{'ferrowick Dataset.build (float64 X, converted)':58s} {t_build64:9.3f} {t_build64 / t_build:7.2f}")

    try:
        from sklearn.ensemble._hist_gradient_boosting.binning import _BinMapper
    except ImportError:
        print("scikit-learn is not installed; no comparison")
        return
    import sklearn
    from threadpoolctl import threadpool_limits

    # scikit-learn bins float64 input; its defaults subsample 200,000 rows for the quantiles, the
    # second configuration uses every row as Dataset.build does.
    rows = [
        ("sklearn _BinMapper(n_bins=256) default subsample", dict(n_bins=256, random_state=0), None),
        ("sklearn _BinMapper(n_bins=256) default subsample, 1 thread", dict(n_bins=256, random_state=0), 1),
        ("sklearn _BinMapper(n_bins=256, subsample=None)", dict(n_bins=256, subsample=None), None),
    ]
    for label, kwargs, threads in rows:
        def run():
            if threads is None:
                _BinMapper(**kwargs).fit_transform(X64)
            else:
                with threadpool_limits(limits=threads):
                    _BinMapper(n_threads=threads, **kwargs).fit_transform(X64)
        t = best_of(args.repeat, run)
        print(f"{label:58s} {t:9.3f} {t / t_build:7.2f}")
    print(f"(ratio = time / ferrowick float32 time; scikit-learn {sklearn.__version__}, "
          f"{os.cpu_count()} CPUs; Dataset.build runs on one thread)")


if __name__ == "__main__":
    main()
