"""Tier 5, the in-context-learning transformer, driven from Python: training with and without a
validation set, prediction, probabilities, neighbours, model files and the refusals."""
import os
import re

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import _ferrowick as fw  # noqa: E402

# Small dimensions and few epochs: each training run takes well under a second.
SMALL = {"tier": "5", "icl_d_model": "8", "icl_row_dim": "16", "icl_grid_layers": "1", "icl_icl_layers": "1",
         "icl_heads": "2", "icl_cls_queries": "2", "icl_ffn_mult": "1", "icl_epochs": "4",
         "icl_episode_rows": "48", "context_size": "40", "icl_lr": "0.003", "seed": "3", "max_bin": "32"}
KINDS = {"regression": {"objective": "regression"}, "binary": {"objective": "binary"},
         "multiclass": {"objective": "multiclass", "num_class": "3"}}
EPOCH = re.compile(r"\[epoch +(\d+)\] train loss=(\S+?)(?:  valid metric=(\S+))?\n")
FEATURES = 4


def _data(kind, rows=160, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(rows, FEATURES)).astype(np.float32)
    X[rng.random(X.shape) < 0.05] = np.nan
    f = np.nan_to_num(X)
    t = 1.5 * f[:, 0] - f[:, 1] + 0.3 * rng.normal(size=rows)
    if kind == "binary":
        y = (t > 0).astype(np.float32)
    elif kind == "multiclass":
        y = np.digitize(t, [-1.0, 1.0]).astype(np.float32)
    else:
        y = t.astype(np.float32)
    return X, y


def _params(kind, **extra):
    return dict(SMALL, **KINDS[kind], **{k: str(v) for k, v in extra.items()})


def _trained(kind, valid=True, seed=0, **extra):
    params = _params(kind, **extra)
    X, y = _data(kind, seed=seed)
    train = fw.Dataset.build(X[:120], y[:120], params=params)
    b = fw.Booster(train, params)
    if valid:
        b.add_valid(train.build_like(X[120:], y[120:]))
    b.train()
    return b, X, y


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("valid", [True, False])
def test_train_predict_and_reload(kind, valid, tmp_path, capfd):
    b, X, _ = _trained(kind, valid)
    log = capfd.readouterr().err
    lines = EPOCH.findall(log)
    assert [int(e) for e, _, _ in lines] == [1, 2, 3, 4]
    assert all(bool(m) == valid for _, _, m in lines)
    assert "tier=5: training complete (" in log and "Training complete" not in log
    assert b.num_iterations() == 0 and b.num_tokens() == 0
    if not valid:
        assert b.best_iteration() == 4
    else:
        metrics = [float(m) for _, _, m in lines]
        assert b.best_iteration() == 1 + int(np.argmin(metrics))

    K = 3 if kind == "multiclass" else 1
    scores = b.predict(X)
    assert scores.dtype == np.float64 and scores.shape == ((160,) if K == 1 else (160, K))
    proba = b.predict_proba(X)
    assert proba.shape == (160, max(K, 2))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    ids, weights = b.predict_neighbors(X)
    assert ids.dtype == np.int32 and weights.dtype == np.float32 and ids.shape == weights.shape == (160, 10)
    assert ((ids >= 0) & (ids < 120)).all()
    assert (np.diff(weights, axis=1) <= 0).all()
    with pytest.raises(RuntimeError, match=r"^predict_contrib is not supported for tier=5; use PredictNeighbors "
                                           r"\(context_neighbors\) instead$"):
        b.predict_contrib(X)

    path = str(tmp_path / "t5.fwk")
    b.save_model(path)
    data = open(path, "rb").read()
    assert data[4:8] == (4).to_bytes(4, "little")
    assert "ICL model saved to " + path in capfd.readouterr().err
    loaded = fw.Booster(None, {"objective": "regression"})
    loaded.load_model(path)
    assert loaded.best_iteration() == 0
    assert loaded.predict(X).tobytes() == scores.tobytes()
    assert loaded.predict_proba(X).tobytes() == proba.tobytes()
    for got, want in zip(loaded.predict_neighbors(X), (ids, weights)):
        assert got.tobytes() == want.tobytes()
    loaded.save_model(str(tmp_path / "again.fwk"))
    assert open(str(tmp_path / "again.fwk"), "rb").read() == data


def test_neighbor_counts():
    b, X, _ = _trained("regression", valid=False)
    ids, weights = b.predict_neighbors(X[:5], k=0)
    assert ids.shape == weights.shape == (5, 0)
    ids, weights = b.predict_neighbors(X[:5], k=45)  # 40 context rows
    assert (ids[:, 40:] == -1).all() and (weights[:, 40:] == 0).all()
    assert (ids[:, :40] >= 0).all()
    np.testing.assert_allclose(weights.sum(axis=1), 1.0, rtol=1e-5)
    assert len(set(ids[0, :40])) == 40
    top, top_w = b.predict_neighbors(X[:5], k=3)
    assert top.tobytes() == np.ascontiguousarray(ids[:, :3]).tobytes()
    assert top_w.tobytes() == np.ascontiguousarray(weights[:, :3]).tobytes()
    empty, empty_w = b.predict_neighbors(np.zeros((0, FEATURES), np.float32))
    assert empty.shape == (0, 10) and b.predict(np.zeros((0, FEATURES), np.float32)).shape == (0,)


def test_early_stopping_restores_the_best_epoch(capfd):
    b, X, y = _trained("binary", icl_epochs=40, icl_lr=0.03, early_stopping_rounds=2)
    log = capfd.readouterr().err
    stop = re.search(r"tier=5: early stopping at epoch (\d+) \(best=(\d+)\)", log)
    assert stop, log
    lines = EPOCH.findall(log)
    assert len(lines) == int(stop.group(1)) - 1
    assert b.best_iteration() == int(stop.group(2))
    best = float(lines[b.best_iteration() - 1][2])
    assert best == min(float(m) for _, _, m in lines)


def test_same_model_file_for_one_thread_and_eight(tmp_path):
    files = []
    for threads in (1, 8):
        b, _, _ = _trained("multiclass", num_threads=threads, icl_epochs=2)
        path = str(tmp_path / f"threads{threads}.fwk")
        b.save_model(path)
        files.append(open(path, "rb").read())
    assert files[0] == files[1]


def test_learns_more_than_the_mean_and_the_prior():
    for kind in ("regression", "binary"):
        params = _params(kind, icl_epochs=20, num_threads=2)
        X, y = _data(kind, rows=300, seed=1)
        b = fw.Booster(fw.Dataset.build(X[:200], y[:200], params=params), params)
        b.train()
        if kind == "regression":
            rmse = np.sqrt(np.mean((b.predict(X[200:]) - y[200:]) ** 2))
            assert rmse < 0.7 * np.sqrt(np.mean((y[200:] - y[:200].mean()) ** 2))
        else:
            p = np.clip(b.predict_proba(X[200:])[:, 1], 1e-12, 1 - 1e-12)
            logloss = -np.mean(y[200:] * np.log(p) + (1 - y[200:]) * np.log(1 - p))
            prior = y[:200].mean()
            base = -np.mean(y[200:] * np.log(prior) + (1 - y[200:]) * np.log(1 - prior))
            assert logloss < 0.7 * base


def test_refusals(tmp_path):
    params = _params("regression")
    X, y = _data("regression")
    seven = fw.Booster(fw.Dataset.build(X[:7], y[:7], params=params), params)
    with pytest.raises(RuntimeError, match="^tier=5 requires at least 8 training rows$"):
        seven.train()

    b, X, y = _trained("regression", valid=False)
    with pytest.raises(RuntimeError, match="^Predict: num_features=5 does not match the 4 features the model "
                                           "was trained on$"):
        b.predict(np.zeros((2, 5), np.float32))
    with pytest.raises(RuntimeError, match="^PredictNeighbors: feature count mismatch$"):
        b.predict_neighbors(np.zeros((2, 3), np.float32))

    # A run that throws leaves an engine without a trained state.
    bad = y[:120].copy()
    bad[4] = np.inf
    broken = fw.Booster(fw.Dataset.build(X[:120], bad, params=params), params)
    with pytest.raises(RuntimeError, match="^tier=5: non-finite loss at step 1$"):
        broken.train()
    for call in (broken.predict, broken.predict_neighbors):
        with pytest.raises(RuntimeError, match=r"^tier=5: model not trained/loaded$"):
            call(X[:2])

    # Loading a tier 0 to 3 model drops the engine.
    tier0 = dict(params, tier="0", num_iterations="3", min_data_in_leaf="5")
    other = fw.Booster(fw.Dataset.build(X, y, params=tier0), tier0)
    other.train()
    path = str(tmp_path / "tier0.fwk")
    other.save_model(path)
    b.load_model(path)
    assert b.predict(X).tobytes() == other.predict(X).tobytes()
    with pytest.raises(RuntimeError, match="^PredictNeighbors is only available for tier=5 models$"):
        b.predict_neighbors(X[:2])


def test_damaged_version_4_files_are_refused(tmp_path):
    b, _, _ = _trained("binary", valid=False)
    path = str(tmp_path / "t5.fwk")
    b.save_model(path)
    good = bytearray(open(path, "rb").read())
    header = int.from_bytes(good[8:12], "little")
    body = 12 + header

    def refused(data):
        # The file's checksum: a reflected CRC-32 with the constant 0xEDB88420.
        crc = 0xFFFFFFFF
        for byte in bytes(data[:-4]):
            crc ^= byte
            for _ in range(8):
                crc = (crc >> 1) ^ (0xEDB88420 if crc & 1 else 0)
        data[-4:] = (crc ^ 0xFFFFFFFF).to_bytes(4, "little")
        damaged = str(tmp_path / "damaged.fwk")
        open(damaged, "wb").write(bytes(data))
        with pytest.raises(RuntimeError) as e:
            fw.Booster(None, {"objective": "binary"}).load_model(damaged)
        return str(e.value)

    tag = bytearray(good)
    tag[body] = 2
    assert refused(tag) == "v4 model: unknown engine_tag (expected 1 = ICL)"
    heads = bytearray(good)
    heads[body + 1 + 4 * 7:body + 1 + 4 * 8] = (16).to_bytes(4, "little")
    assert refused(heads) == "v4 model: stored dimensions: icl_heads must be in [1, 8]"


def test_one_booster_shared_by_threads_that_predict_and_load(tmp_path):
    # Each load drops the context cache and the next prediction builds it again; calls on one
    # booster run one at a time, so every result is that of one of the two models alone.
    import threading

    files, scores, neighbors = [], set(), set()
    X, _ = _data("binary")
    for seed in (1, 2):
        b, _, _ = _trained("binary", valid=False, seed=seed)
        files.append(str(tmp_path / f"m{seed}.fwk"))
        b.save_model(files[-1])
        scores.add(b.predict(X).tobytes())
        neighbors.add(b.predict_neighbors(X, k=4)[0].tobytes())
    shared = fw.Booster(None, {"objective": "binary"})
    shared.load_model(files[0])
    seen_scores, seen_neighbors, errors = [], [], []
    barrier = threading.Barrier(4)

    def predictor():
        barrier.wait()
        for _ in range(8):
            seen_scores.append(shared.predict(X).tobytes())
            seen_neighbors.append(shared.predict_neighbors(X, k=4)[0].tobytes())

    def loader():
        barrier.wait()
        for i in range(8):
            shared.load_model(files[i % 2])

    def run(call):
        try:
            call()
        except BaseException as e:  # reported on the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(c,)) for c in (predictor, predictor, predictor, loader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and not any(t.is_alive() for t in threads)
    assert len(seen_scores) == 24 and set(seen_scores) <= scores and set(seen_neighbors) <= neighbors
