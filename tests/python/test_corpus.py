# Every model file and prediction of the reference corpus is reproduced byte for byte, with one
# thread and with several, and a stored model file loads into a fresh booster and predicts the
# stored scores. Rewrite the corpus (tests/corpus/make_corpus.py) only for a deliberate change.
import os
import sys

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import _ferrowick as fw  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")
sys.path.insert(0, CORPUS)
import corpus_cases as cc  # noqa: E402

EXPECTED = os.path.join(CORPUS, "expected")


@pytest.fixture(scope="module")
def data():
    return cc.load_data()


def _load_if_stored(name, suffix):
    path = os.path.join(EXPECTED, name + suffix)
    return np.load(path) if os.path.exists(path) else None


def _expected(name):
    with open(os.path.join(EXPECTED, name + ".fwk"), "rb") as fh:
        model = fh.read()
    scores = np.load(os.path.join(EXPECTED, name + ".scores.npy"))
    contrib = _load_if_stored(name, ".contrib.npy")
    ids = _load_if_stored(name, ".neighbor_ids.npy")
    neighbors = None if ids is None else (ids, np.load(os.path.join(EXPECTED, name + ".neighbor_weights.npy")))
    return model, scores, contrib, neighbors


def _same_arrays(got, want):
    if want is None:
        return got is None
    return got.tobytes() == want.tobytes() and got.shape == want.shape and got.dtype == want.dtype


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", sorted(cc.CASES))
def test_training_reproduces_the_corpus(name, threads, data, tmp_path):
    model, scores, contrib, neighbors = cc.run_case(fw, name, data, str(tmp_path / "m.fwk"), threads)
    want_model, want_scores, want_contrib, want_neighbors = _expected(name)
    assert model == want_model, "model file differs"
    assert _same_arrays(scores, want_scores)
    assert _same_arrays(contrib, want_contrib)
    assert (neighbors is None) == (want_neighbors is None)
    if want_neighbors is not None:
        assert all(_same_arrays(g, w) for g, w in zip(neighbors, want_neighbors))


@pytest.mark.parametrize("name", sorted(cc.CASES))
def test_stored_models_predict_the_corpus(name, data):
    _, want_scores, _, want_neighbors = _expected(name)
    booster = fw.Booster(None, {"objective": "regression"})
    booster.load_model(os.path.join(EXPECTED, name + ".fwk"))
    scores = booster.predict(data["X"][400:])
    assert scores.tobytes() == want_scores.tobytes()
    if want_neighbors is not None:
        got = booster.predict_neighbors(data["X"][400:], k=cc.NEIGHBORS)
        assert all(_same_arrays(g, w) for g, w in zip(got, want_neighbors))
