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


def _expected(name):
    with open(os.path.join(EXPECTED, name + ".fwk"), "rb") as fh:
        model = fh.read()
    scores = np.load(os.path.join(EXPECTED, name + ".scores.npy"))
    contrib_path = os.path.join(EXPECTED, name + ".contrib.npy")
    contrib = np.load(contrib_path) if os.path.exists(contrib_path) else None
    return model, scores, contrib


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", sorted(cc.CASES))
def test_training_reproduces_the_corpus(name, threads, data, tmp_path):
    model, scores, contrib = cc.run_case(fw, name, data, str(tmp_path / "m.fwk"), threads)
    want_model, want_scores, want_contrib = _expected(name)
    assert model == want_model, "model file differs"
    assert scores.tobytes() == want_scores.tobytes() and scores.shape == want_scores.shape
    if want_contrib is None:
        assert contrib is None
    else:
        assert contrib.tobytes() == want_contrib.tobytes() and contrib.shape == want_contrib.shape


@pytest.mark.parametrize("name", sorted(cc.CASES))
def test_stored_models_predict_the_corpus(name, data):
    _, want_scores, _ = _expected(name)
    booster = fw.Booster(None, {"objective": "regression"})
    booster.load_model(os.path.join(EXPECTED, name + ".fwk"))
    scores = booster.predict(data["X"][400:])
    assert scores.tobytes() == want_scores.tobytes()
