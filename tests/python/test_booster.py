import math
import os
import re

# Idle OpenMP workers sleep instead of spinning: on a shared, oversubscribed machine spinning
# workers of the 8-thread runs below starve each other and the run takes many times longer. The
# setting only affects waiting, never results, and is read when the runtime starts.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import _ferrowick as fw  # noqa: E402


def _train_set(features=3, rows=40):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, features)).astype(np.float32)
    y = rng.normal(size=rows).astype(np.float32)
    return fw.Dataset.build(X, y, params={"max_bin": "16", "num_tokens": "2"})


def test_constructor_parses_and_validates():
    train = _train_set()
    b = fw.Booster(train, {"objective": "regression"})
    assert b.best_iteration() == 0
    with pytest.raises(RuntimeError, match="^objective must be set$"):
        fw.Booster(train)
    with pytest.raises(RuntimeError, match=r"^num_heads must be in \[1, 4\]$"):
        fw.Booster(train, {"objective": "regression", "num_heads": "5"})
    with pytest.raises(ValueError, match="^invalid stoi argument$"):
        fw.Booster(train, {"objective": "regression", "tier": "abc"})
    with pytest.raises(TypeError):
        fw.Booster(train, {"objective": "regression", "num_iterations": 100})


def test_add_valid_checks_the_feature_count():
    train = _train_set(3)
    b = fw.Booster(train, {"objective": "regression"})
    b.add_valid(train.build_like(np.zeros((5, 3), np.float32), np.zeros(5, np.float32)))
    b.add_valid(None)
    with pytest.raises(RuntimeError, match="^Validation dataset has 4 features but the training dataset has 3$"):
        b.add_valid(_train_set(4))


def test_save_and_load_without_training_set(tmp_path):
    path = str(tmp_path / "m.fwk")
    trained_less = fw.Booster(_train_set(), {"objective": "regression", "learning_rate": "0.2"})
    trained_less.save_model(path)
    data = open(path, "rb").read()
    assert data[:4] == b"FWKM" and data[4:8] == (5).to_bytes(4, "little")

    b = fw.Booster(None, {"objective": "binary"})
    b.load_model(path)
    b.load_model(path.encode())  # bytes paths are taken byte for byte
    assert b.best_iteration() == 0
    b.save_model(str(tmp_path / "again.fwk"))
    assert open(str(tmp_path / "again.fwk"), "rb").read() == data


def test_model_file_errors_reach_python(tmp_path):
    b = fw.Booster(None, {"objective": "regression"})
    missing = str(tmp_path / "missing.fwk")
    with pytest.raises(RuntimeError, match="^Cannot open model file: "):
        b.load_model(missing)
    bad = tmp_path / "bad.fwk"
    bad.write_bytes(b"FWKX\x05\x00\x00\x00")
    with pytest.raises(RuntimeError, match=r"^Invalid model file \(bad magic\)$"):
        b.load_model(str(bad))
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: "):
        b.save_model(os.path.join(str(tmp_path), "no_dir", "m.fwk"))


# ---------------------------------------------------------------------------------------------
# Training, prediction, contributions and model files driven from Python.

PROGRESS = re.compile(r"\[\s*(\d+)\] train metric=(\S+)(?:  valid metric=(\S+))?")
EARLY_STOP = re.compile(r"Early stopping at iteration (\d+) \(best=(\d+)\)")

REGRESSION = ["regression", "mae", "huber", "quantile", "fair", "cauchy", "student_t", "log_cosh"]
OBJECTIVES = REGRESSION + ["binary", "multiclass", "lambdarank"]

BASE = {
    "num_iterations": "8",
    "learning_rate": "0.3",
    "num_tokens": "4",
    "num_heads": "2",
    "d_attn": "4",
    "token_num_leaves": "7",
    "gate_num_leaves": "7",
    "min_data_in_leaf": "10",
    "max_bin": "63",
    "row_context_size": "64",
    "num_threads": "2",
    "seed": "7",
}


def make_data(objective, rows, seed=0, features=8, missing=False):
    """Learnable rows for an objective: X, y and the query-group sizes (None unless ranking)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, features)).astype(np.float32)
    signal = 2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3]
    noise = rng.normal(size=rows)
    groups = None
    if objective == "binary":
        y = (signal + 0.3 * noise > np.median(signal)).astype(np.float32)
    elif objective == "multiclass":
        y = np.digitize(signal + 0.3 * noise, np.quantile(signal, [1 / 3, 2 / 3])).astype(np.float32)
    elif objective == "lambdarank":
        y = np.digitize(signal + 0.3 * noise, np.quantile(signal, [0.5, 0.75, 0.9])).astype(np.float32)
        groups = np.full(rows // 20, 20, np.int32)
    else:
        y = (signal + 0.3 * noise).astype(np.float32)
        outliers = rng.random(rows) < 0.02  # something for the robust losses to ignore
        y[outliers] += 20.0
    if missing:
        X[rng.random(rows) < 0.1, features - 1] = np.nan
    return X, y, groups


def params_for(objective, tier, **extra):
    p = dict(BASE, objective=objective, tier=str(tier))
    if objective == "multiclass":
        p["num_class"] = "3"
    p.update({k: str(v) for k, v in extra.items()})
    return p


def build(objective, params, rows=1000, seed=0, missing=False):
    X, y, groups = make_data(objective, rows, seed, missing=missing)
    return X, y, fw.Dataset.build(X, y, groups=groups, params=params)


def progress(text):
    """(iteration, train metric, valid metric or None) for every progress line."""
    out = []
    for m in PROGRESS.finditer(text):
        out.append((int(m.group(1)), float(m.group(2)), None if m.group(3) is None else float(m.group(3))))
    return out


def train_logged(booster, capfd):
    capfd.readouterr()
    booster.train()
    return capfd.readouterr().err


def check_round_trip(booster, train, params, X, path):
    """A fresh booster loading the saved file predicts the same bits, and saves the same bytes."""
    scores = booster.predict(X)
    s, contrib = booster.predict_contrib(X)
    assert s.dtype == np.float64 and contrib.dtype == np.float32
    assert s.tobytes() == scores.tobytes()
    booster.save_model(path)
    fresh = fw.Booster(train, {"objective": params["objective"], "num_class": params.get("num_class", "1")})
    fresh.load_model(path)
    assert fresh.num_iterations() == booster.num_iterations()
    assert fresh.num_tokens() == booster.num_tokens()
    assert fresh.predict(X).tobytes() == scores.tobytes()
    s2, contrib2 = fresh.predict_contrib(X)
    assert s2.tobytes() == scores.tobytes() and contrib2.tobytes() == contrib.tobytes()
    fresh.save_model(path + ".again")
    assert open(path + ".again", "rb").read() == open(path, "rb").read()
    return scores, contrib


def check_contributions(contrib, rows, tier, num_tokens):
    T = 1 if tier == 0 else num_tokens
    assert contrib.shape == (rows, T)
    if tier == 0:
        assert np.all(contrib == 1.0)
    else:
        # Each record's combined token weights sum to the head weights' sum, 1.
        assert np.all(contrib >= 0.0)
        np.testing.assert_allclose(contrib.sum(axis=1), 1.0, atol=1e-4)


@pytest.mark.parametrize("tier", [0, 1, 2, 3])
@pytest.mark.parametrize("objective", OBJECTIVES)
def test_training_improves_and_round_trips(objective, tier, tmp_path, capfd):
    params = params_for(objective, tier)
    X, y, train = build(objective, params)
    if objective == "lambdarank" and tier == 3:
        with pytest.raises(RuntimeError, match=r"^tier=3 \(cross-sample\) does not support lambdarank"):
            fw.Booster(train, params)
        return
    b = fw.Booster(train, params)
    lines = progress(train_logged(b, capfd))
    assert [w for w, _, _ in lines] == list(range(1, 9))
    assert lines[-1][1] < lines[0][1] * 0.9, lines
    assert b.num_iterations() == 8 and b.best_iteration() == 8
    assert b.num_tokens() == (1 if tier == 0 else 4)

    scores, contrib = check_round_trip(b, train, params, X, str(tmp_path / "m.fwk"))
    K = 3 if objective == "multiclass" else 1
    assert scores.shape == ((len(X),) if K == 1 else (len(X), K))
    check_contributions(contrib, len(X), tier, 4)
    # Any dtype and memory order is converted to row-major float32 before the core sees it.
    assert b.predict(np.asfortranarray(X.astype(np.float64))).tobytes() == scores.tobytes()


# Attention modes, masks, sampling and missing values on the attentive tiers.
VARIANTS = [
    ("regression", 1, {"attention_mode": "score_tree"}),
    ("regression", 2, {"attention_mode": "score_tree", "attn_mask": "feature_local"}),
    ("binary", 2, {"attn_mask": "feature_local", "num_heads": "4", "d_attn": "2"}),
    ("regression", 2, {"bagging_fraction": "0.6", "bagging_freq": "2"}),
    ("binary", 3, {"feature_fraction": "0.5", "token_feature_fraction": "0.5"}),
    ("multiclass", 2, {"attention_mode": "score_tree", "bagging_fraction": "0.7", "feature_fraction": "0.7"}),
    ("regression", 3, {"attention_mode": "score_tree", "row_tau_search": "true", "num_heads": "1"}),
    ("huber", 3, {"attn_mask": "feature_local", "bagging_fraction": "0.8"}),
    ("lambdarank", 2, {"attention_mode": "score_tree", "feature_fraction": "0.6", "max_pairs_per_group": "16"}),
    ("regression", 2, {"missing": True}),
]


@pytest.mark.parametrize("objective,tier,extra", VARIANTS)
def test_attentive_variants(objective, tier, extra, tmp_path, capfd):
    extra = dict(extra)
    missing = extra.pop("missing", False)
    params = params_for(objective, tier, **extra)
    X, y, train = build(objective, params, missing=missing)
    b = fw.Booster(train, params)
    lines = progress(train_logged(b, capfd))
    assert lines[-1][1] < lines[0][1] * 0.9, lines
    _, contrib = check_round_trip(b, train, params, X, str(tmp_path / "m.fwk"))
    check_contributions(contrib, len(X), tier, b.num_tokens())


# Large enough (rows >= 16384) that the row loops of the objectives and the trainer run in parallel.
THREAD_CASES = [
    ("regression", 0, {}),
    ("binary", 2, {"bagging_fraction": "0.7", "bagging_freq": "2", "feature_fraction": "0.6"}),
    ("multiclass", 3, {"attention_mode": "score_tree", "attn_mask": "feature_local"}),
    ("lambdarank", 2, {}),
    ("huber", 1, {"valid": True}),
    # A tree for every thread: the token trees grow side by side, each on one thread.
    ("binary", 2, {"num_tokens": "8", "bagging_fraction": "0.7", "bagging_freq": "2"}),
]


@pytest.mark.parametrize("objective,tier,extra", THREAD_CASES)
def test_thread_count_does_not_change_a_bit(objective, tier, extra, tmp_path):
    extra = dict(extra)
    with_valid = extra.pop("valid", False)
    files, preds = [], []
    for threads in (1, 8):
        params = params_for(objective, tier, num_iterations=4, num_threads=threads, row_context_size=256, **extra)
        X, y, train = build(objective, params, rows=20000)
        b = fw.Booster(train, params)
        if with_valid:
            Xv, yv, gv = make_data(objective, 3000, seed=1)
            b.add_valid(train.build_like(Xv, yv, groups=gv))
        b.train()
        path = str(tmp_path / ("m%d.fwk" % threads))
        b.save_model(path)
        files.append(open(path, "rb").read())
        scores, contrib = b.predict_contrib(X)
        preds.append(b.predict(X).tobytes() + scores.tobytes() + contrib.tobytes())
    assert files[0] == files[1]
    assert preds[0] == preds[1]


@pytest.mark.parametrize("iterations,expected", [
    (1, [1]),
    (5, [1, 2, 3, 4, 5]),
    (25, [1] + list(range(2, 26, 2))),
    (35, [1, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33]),
])
def test_progress_lines(iterations, expected, capfd):
    params = params_for("regression", 0, num_iterations=iterations)
    X, y, train = build("regression", params, rows=300)
    b = fw.Booster(train, params)
    err = train_logged(b, capfd)
    assert [w for w, _, _ in progress(err)] == expected
    assert "[FERROWICK INFO]  [   1] train metric=" in err
    assert "[FERROWICK INFO]  Training complete. Best iteration: %d\n" % iterations in err


def rmse(pred, y):
    return math.sqrt(float(np.mean((pred - y.astype(np.float64)) ** 2)))


def valid_metric(objective, pred, y):
    """The objective's metric as the training loop reports it, from Python."""
    y = y.astype(np.float64)
    if objective == "binary":
        p = np.minimum(1.0 / (np.exp(-pred) + 1.0), 0.999999999999999)
        p = np.maximum(p, 1e-15)
        return float(np.mean(-(np.log(1.0 - p) * (1.0 - y) + np.log(p) * y)))
    if objective == "huber":
        return float(np.mean(np.abs(pred - y)))
    return rmse(pred, y)


@pytest.mark.parametrize("objective,tier,rows,lr", [
    ("regression", 0, 200, 0.5),
    ("regression", 2, 400, 1.0),
    ("huber", 3, 200, 0.5),
    ("binary", 3, 400, 1.0),
])
def test_early_stopping_truncates_to_the_best_iteration(objective, tier, rows, lr, capfd):
    # 10 iterations: a progress line for every one of them.
    params = params_for(objective, tier, num_iterations=10, early_stopping_rounds=3, learning_rate=lr)
    X, y, _ = make_data(objective, rows)
    # Noisy training labels: the model soon fits noise and the validation metric turns up.
    rng = np.random.default_rng(4)
    if objective == "binary":
        flip = rng.random(rows) < 0.25
        y[flip] = 1.0 - y[flip]
    else:
        y = (y + 2.0 * rng.normal(size=rows)).astype(np.float32)
    train = fw.Dataset.build(X, y, params=params)
    Xv, yv, _ = make_data(objective, 300, seed=3)
    b = fw.Booster(train, params)
    b.add_valid(train.build_like(Xv, yv))
    err = train_logged(b, capfd)
    stop = EARLY_STOP.search(err)
    assert stop, err
    w, best = int(stop.group(1)), int(stop.group(2))
    assert w - best == 3
    assert b.best_iteration() == best and b.num_iterations() == best
    lines = progress(err)
    assert [x for x, _, _ in lines] == list(range(1, w + 1))
    valid = [v for _, _, v in lines]
    assert valid[best - 1] == min(valid)
    # The truncated model reproduces the validation metric reported at its best iteration: the
    # scores carried along during training agree with prediction from the records.
    assert "%.6g" % valid_metric(objective, b.predict(Xv), yv) == "%.6g" % valid[best - 1]
    assert "Training complete. Best iteration: %d" % best in err


def test_early_stopping_needs_a_validation_set(capfd):
    params = params_for("regression", 0, num_iterations=10, early_stopping_rounds=1, learning_rate=0.5)
    X, y, train = build("regression", params, rows=300)
    b = fw.Booster(train, params)
    b.add_valid(train.build_like(X, y))
    b.add_valid(None)  # empties the slot again
    err = train_logged(b, capfd)
    assert "Early stopping" not in err and "valid metric" not in err
    assert b.num_iterations() == 10


def test_add_valid_keeps_only_the_last_set(capfd):
    params = params_for("regression", 0, num_iterations=3)
    X, y, train = build("regression", params, rows=300)
    Xv, yv, _ = make_data("regression", 200, seed=5)
    b = fw.Booster(train, params)
    b.add_valid(train.build_like(X[:50], y[:50]))
    b.add_valid(train.build_like(Xv, yv))
    err = train_logged(b, capfd)
    last_valid = progress(err)[-1][2]
    assert "%.6g" % rmse(b.predict(Xv), yv) == "%.6g" % last_valid


def test_untrained_booster_predicts_zero():
    X, y, train = build("regression", {}, rows=50)
    b = fw.Booster(train, {"objective": "regression"})
    assert (b.num_tokens(), b.num_iterations(), b.best_iteration()) == (0, 0, 0)
    p = b.predict(X)
    assert p.dtype == np.float64 and p.shape == (50,) and np.all(p == 0.0)
    s, c = b.predict_contrib(X)
    assert np.all(s == 0.0) and c.dtype == np.float32 and c.shape == (50, 0)
    proba = b.predict_proba(X[:3])
    assert proba.shape == (3, 2) and np.all(proba == 0.5)
    assert b.predict(X[:0]).shape == (0,)


def test_booster_without_training_set_refuses_to_train_or_predict():
    X, y, _ = make_data("regression", 20)
    b = fw.Booster(None, {"objective": "regression"})
    with pytest.raises(RuntimeError, match="no training dataset"):
        b.train()
    with pytest.raises(RuntimeError, match="no training dataset"):
        b.predict(X)
    assert b.num_iterations() == 0


def test_training_outlives_the_python_dataset():
    params = params_for("regression", 1, num_iterations=3)
    X, y, train = build("regression", params, rows=300)
    b = fw.Booster(train, params)
    del train
    b.train()
    assert b.num_iterations() == 3


def sigmoid_rows(scores):
    out = []
    for s in scores:
        p = 1.0 / (math.exp(-s) + 1.0)
        out.append((1.0 - p, p))
    return np.array(out)


def softmax_rows(scores):
    out = []
    for row in scores:
        m = max(row)
        e = [math.exp(v - m) for v in row]
        total = 0.0
        for v in e:
            total += v
        out.append([v / total for v in e])
    return np.array(out)


@pytest.mark.parametrize("objective", ["binary", "multiclass", "regression"])
def test_predict_proba(objective):
    params = params_for(objective, 2, num_iterations=4)
    X, y, train = build(objective, params, rows=500)
    b = fw.Booster(train, params)
    b.train()
    scores = b.predict(X[:40])
    proba = b.predict_proba(X[:40])
    assert proba.dtype == np.float64
    # One output always gets the sigmoid, whatever the objective.
    expected = softmax_rows(scores) if objective == "multiclass" else sigmoid_rows(scores)
    assert proba.shape == expected.shape
    assert proba.tobytes() == expected.tobytes()
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)


def test_prediction_argument_errors():
    params = params_for("regression", 2, num_iterations=2)
    X, y, train = build("regression", params, rows=300)
    b = fw.Booster(train, params)
    b.train()
    for method in (b.predict, b.predict_proba, b.predict_contrib, b.predict_neighbors):
        with pytest.raises(IndexError, match=r"^invalid axis: 1 \(ndim = 1\)$"):
            method(X[0])
        with pytest.raises(IndexError, match=r"^invalid axis: 0 \(ndim = 0\)$"):
            method(np.array(1.0, np.float32))
        with pytest.raises(TypeError):
            method(X.tolist())
    with pytest.raises(RuntimeError, match=r"^Predict: num_features=9 does not match the 8 features the model was trained on$"):
        b.predict(np.zeros((2, 9), np.float32))
    with pytest.raises(RuntimeError, match=r"^PredictContrib: num_features=7 does not match the 8 features"):
        b.predict_contrib(np.zeros((2, 7), np.float32))
    with pytest.raises(RuntimeError, match=r"^PredictNeighbors is only available for tier=5 models$"):
        b.predict_neighbors(X)
    with pytest.raises(RuntimeError, match=r"^PredictNeighbors is only available for tier=5 models$"):
        b.predict_neighbors(X, k=0)
    with pytest.raises(ValueError):
        b.predict_neighbors(X, k=-1)  # refused by NumPy's allocation before the core runs


@pytest.mark.parametrize("member", ["train", "predict", "predict_proba", "predict_contrib"])
def test_long_calls_release_the_interpreter_lock(member):
    import threading

    params = params_for("regression", 2, num_iterations=6, num_threads=1)
    X, y, train = build("regression", params, rows=20000)
    b = fw.Booster(train, params)
    if member != "train":
        b.train()
        X = np.tile(X, (5, 1))
    started = threading.Event()

    def run():
        started.set()
        if member == "train":
            b.train()
        else:
            getattr(b, member)(X)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    ticks = 0
    while t.is_alive():  # runs only while the call has let go of the lock
        ticks += 1
        t.join(0.001)
    assert ticks >= 5
