"""Eight boosters trained and used from eight Python threads at once give exactly the results of
running them one after another, and the long calls really run side by side."""
import os
import threading
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import _ferrowick as fw  # noqa: E402

ROWS, FEATURES = 600, 6
COMMON = {"num_iterations": "8", "token_num_leaves": "8", "gate_num_leaves": "4", "min_data_in_leaf": "10",
          "max_bin": "32"}

# (objective, extra parameters); every job gets its own data, seed and thread count.
JOBS = [
    ("regression", {"tier": "0", "num_threads": "1"}),
    ("binary", {"tier": "1", "num_tokens": "3", "num_threads": "2"}),
    ("multiclass", {"tier": "2", "num_tokens": "3", "num_class": "3", "num_threads": "3"}),
    ("regression", {"tier": "2", "num_tokens": "2", "attention_mode": "score_tree", "num_threads": "2"}),
    ("regression", {"tier": "3", "num_tokens": "2", "row_context_size": "64", "num_threads": "1"}),
    ("binary", {"tier": "3", "num_tokens": "3", "row_context_size": "32", "num_threads": "2"}),
    ("lambdarank", {"tier": "2", "num_tokens": "2", "num_threads": "1"}),
    ("huber", {"tier": "1", "num_tokens": "2", "bagging_fraction": "0.7", "bagging_freq": "1",
               "num_threads": "3"}),
]


def _data(job):
    objective, _ = JOBS[job]
    rng = np.random.default_rng(100 + job)
    X = rng.uniform(-2, 2, size=(ROWS, FEATURES)).astype(np.float32)
    t = 1.5 * X[:, 0] + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=ROWS)
    if objective == "binary":
        y = (t > 0).astype(np.float32)
    elif objective == "multiclass":
        y = np.digitize(t, [-0.8, 0.8]).astype(np.float32)
    elif objective == "lambdarank":
        y = np.clip(np.floor(t + 2), 0, 4).astype(np.float32)
    else:
        y = t.astype(np.float32)
    groups = [50] * (ROWS // 50) if objective == "lambdarank" else None
    return X, y, groups


def _run_together(calls):
    """Runs each call on its own thread, all released at once; fails on an error or a hang."""
    errors = []
    barrier = threading.Barrier(len(calls))

    def run(call):
        try:
            barrier.wait()
            call()
        except BaseException as e:  # reported below, on the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a worker hung"
    assert not errors, errors


def _run(job, tmp_dir, train_times=None):
    """The whole life of one booster; returns every result as bytes."""
    objective, extra = JOBS[job]
    params = dict(COMMON, objective=objective, seed=str(job), **extra)
    X, y, groups = _data(job)
    train = fw.Dataset.build(X[:500], y[:500], groups=groups[:10] if groups else None, params=params)
    valid = train.build_like(X[500:], y[500:], groups=groups[10:] if groups else None)
    booster = fw.Booster(train, params)
    booster.add_valid(valid)
    start = time.perf_counter()
    booster.train()
    if train_times is not None:
        train_times[job] = (start, time.perf_counter())
    scores, contrib = booster.predict_contrib(X)
    results = [booster.predict(X), booster.predict_proba(X), scores, contrib,
               np.array([booster.num_iterations(), booster.best_iteration(), booster.num_tokens()])]
    path = os.path.join(tmp_dir, f"job{job}.model")
    booster.save_model(path)
    loaded = fw.Booster(None, params)
    loaded.load_model(path)
    results.append(loaded.predict(X))
    with open(path, "rb") as f:
        results.append(np.frombuffer(f.read(), np.uint8))
    return [r.tobytes() for r in results]


def test_eight_threads_match_one_after_another(tmp_path):
    serial_dir = tmp_path / "serial"
    threaded_dir = tmp_path / "threaded"
    serial_dir.mkdir()
    threaded_dir.mkdir()
    expected = [_run(job, str(serial_dir)) for job in range(len(JOBS))]

    results = [None] * len(JOBS)
    train_times = {}

    def worker(job):
        results[job] = _run(job, str(threaded_dir), train_times)

    _run_together([lambda job=job: worker(job) for job in range(len(JOBS))])
    for job in range(len(JOBS)):
        assert results[job] == expected[job], f"job {job} ({JOBS[job][0]}) differs when run in parallel"

    # With the interpreter lock held for a whole call no two training intervals could overlap; at
    # least one pair does when the lock is released around the core call.
    spans = sorted(train_times.values())
    assert any(spans[i + 1][0] < spans[i][1] for i in range(len(spans) - 1)), spans


def test_threads_predicting_with_one_shared_model_file(tmp_path):
    # Different boosters loaded from the same file predict concurrently without interfering.
    X, y, _ = _data(2)
    params = dict(COMMON, objective="multiclass", num_class="3", tier="2", num_tokens="3")
    b = fw.Booster(fw.Dataset.build(X, y, params=params), params)
    b.train()
    path = str(tmp_path / "shared.model")
    b.save_model(path)
    expected = b.predict(X).tobytes()

    outputs = [None] * 8
    barrier = threading.Barrier(8)

    def worker(i):
        mine = fw.Booster(None, params)
        mine.load_model(path)
        barrier.wait()
        outputs[i] = [mine.predict(X).tobytes() for _ in range(5)]

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert all(out == [expected] * 5 for out in outputs)


def _shared_booster_states(tmp_path):
    """A shared booster, two model files and every prediction that each state the booster can reach
    gives when it is used alone."""
    X, y, _ = _data(1)
    # Few rows: training from a loaded configuration runs the default 1000 iterations.
    X, y = X[:120], y[:120]
    params = dict(COMMON, objective="binary", tier="1", num_tokens="3", num_threads="2")
    train = fw.Dataset.build(X, y, params=params)
    files = []
    for name, extra in (("a", {"seed": "11"}), ("b", {"tier": "2", "attention_mode": "score_tree", "seed": "12"})):
        b = fw.Booster(train, dict(params, **extra))
        b.train()
        files.append(str(tmp_path / (name + ".model")))
        b.save_model(files[-1])

    shared = fw.Booster(train, params)
    shared.train()
    solos = [shared]
    for path in files:
        loaded = fw.Booster(train, params)
        loaded.load_model(path)
        retrained = fw.Booster(train, params)
        retrained.load_model(path)
        retrained.train()  # from the loaded configuration
        solos += [loaded, retrained]
    return shared, files, X, [_outputs(b, X) for b in solos]


def _outputs(b, X):
    """Raw scores, and scores with contributions: each from one call."""
    scores, contrib = b.predict_contrib(X)
    return b.predict(X).tobytes(), (scores.tobytes(), contrib.tobytes())


def test_one_booster_shared_by_threads_that_predict_train_and_load(tmp_path):
    # Calls on one booster run one at a time: whatever the interleaving, every result is one that
    # the booster gives alone in one of the states it passes through.
    shared, files, X, states = _shared_booster_states(tmp_path)
    seen = []

    def predictor():
        for _ in range(12):
            seen.append(_outputs(shared, X))
            shared.num_iterations()
            shared.predict_proba(X)

    def trainer():
        for _ in range(2):
            shared.train()

    def loader():
        for i in range(8):
            shared.load_model(files[i % 2])
        shared.save_model(str(tmp_path / "copy.model"))

    _run_together([predictor, predictor, predictor, trainer, loader])
    assert len(seen) == 36
    # Each call sees one state (two calls in a row may see two).
    scores, contributions = ({s[i] for s in states} for i in (0, 1))
    assert all(raw in scores and contrib in contributions for raw, contrib in seen)
    copy = fw.Booster(None, {"objective": "binary"})
    copy.load_model(str(tmp_path / "copy.model"))
    assert _outputs(copy, X) in states


def test_a_thread_waiting_for_a_busy_booster_holds_up_no_other_thread():
    # While one thread trains, a second waits for the same booster; it waits without the
    # interpreter lock, so this thread keeps running Python code all along.
    X, y, _ = _data(0)
    params = dict(COMMON, objective="regression", tier="2", num_tokens="3", num_iterations="300",
                  num_threads="1")
    b = fw.Booster(fw.Dataset.build(X, y, params=params), params)
    inside = threading.Event()
    span = []

    def trainer():
        inside.set()
        start = time.perf_counter()
        b.train()
        span.append(time.perf_counter() - start)

    t1 = threading.Thread(target=trainer)
    t1.start()
    inside.wait()
    time.sleep(0.05)
    t2 = threading.Thread(target=b.num_iterations)
    t2.start()
    longest, last = 0.0, time.perf_counter()
    while t2.is_alive():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    t1.join()
    t2.join()
    # A waiter holding the interpreter lock would stop this loop until the training ended.
    assert longest < 0.5 * span[0], (longest, span)


_PIPE_CHILD = r"""
import sys, threading
import _ferrowick as fw
ticks = 0
stop = False
def ticker():
    global ticks
    while not stop:
        ticks += 1
t = threading.Thread(target=ticker)
t.start()
b = fw.Booster(None, {"objective": "regression"})
errors = []
def use_pipe():
    for call in (b.load_model, b.save_model):
        try:
            call(sys.argv[1])
        except RuntimeError as e:
            errors.append(str(e))
before = ticks
user = threading.Thread(target=use_pipe)
user.start()
user.join()
stop = True
t.join()
print(errors)
print(ticks > before)
"""


def test_a_pipe_as_model_path_fails_without_blocking_anyone(tmp_path):
    # Run in a child process, so that a call blocking with the interpreter lock held fails the test
    # by its time limit instead of stopping the test run.
    import subprocess
    import sys

    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _PIPE_CHILD, fifo], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    errors, ticked = out.stdout.splitlines()
    assert errors == str([f"Cannot open model file: {fifo}", f"Cannot open file for writing: {fifo}"])
    assert ticked == "True"
