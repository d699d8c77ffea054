"""Train, validate, explain and reload Ferrowick models on two datasets bundled with scikit-learn.

    pip install . && python examples/train_example.py

Breast cancer (binary classification, 569 rows x 30 features) and diabetes (regression, 442 rows x
10 features) ship inside scikit-learn, so nothing is downloaded. Each is split into training and
validation rows; the validation set drives early stopping, and training logs its progress on
standard error. Boosted tiers (0 and 2) explain a row by its per-token attention; the tier-5
transformer, which predicts a row from stored training rows, names the training rows it attended to
most.

The tier-5 settings are chosen to train in seconds on a small machine: a narrower and shallower
transformer than the default (cells of 16 and rows of 32 values, two layers of each kind), 20 epochs
of 64-row episodes at a higher learning rate, and a context of 256 training rows.
"""
import os
import tempfile
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import _ferrowick as fw

# These sets are tiny: a few threads do the work, and results are the same for any thread count.
THREADS = str(min(4, os.cpu_count() or 1))


def split(X, y, valid_share=0.25, seed=0):
    order = np.random.default_rng(seed).permutation(len(y))
    cut = int(len(y) * (1.0 - valid_share))
    tr, va = order[:cut], order[cut:]
    return X[tr], y[tr], X[va], y[va]


def auc(y, score):
    """Area under the ROC curve by the rank-sum formula (ties get their mean rank)."""
    order = np.argsort(score, kind="mergesort")
    ranks = np.empty(len(score))
    sorted_scores = score[order]
    i = 0
    while i < len(score):
        j = i
        while j + 1 < len(score) and sorted_scores[j + 1] == sorted_scores[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1.0
        i = j + 1
    pos = y == 1
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg)


def train(X_train, y_train, X_valid, y_valid, params):
    train_set = fw.Dataset.build(X_train, y_train, params=params)
    # Validation rows are binned with the training set's bin boundaries.
    valid_set = train_set.build_like(X_valid, y_valid)
    booster = fw.Booster(train_set, params)
    booster.add_valid(valid_set)
    start = time.perf_counter()
    booster.train()
    elapsed = time.perf_counter() - start
    if params["tier"] == "5":
        print("trained in %.2f s (best epoch %d of at most %s)" % (elapsed, booster.best_iteration(), params["icl_epochs"]))
    else:
        print("trained %d iterations (best %d) in %.2f s" % (booster.num_iterations(), booster.best_iteration(), elapsed))
    return booster


def show_contributions(booster, X):
    scores, contrib = booster.predict_contrib(X)
    print("per-token attention contributions: shape %s, mean per token:" % (contrib.shape,))
    print("   " + "  ".join("t%d=%.3f" % (p, v) for p, v in enumerate(contrib.mean(axis=0))))
    top = int(np.argmax(contrib[0]))
    print("   first validation row leans most on token %d (weight %.3f)" % (top, contrib[0, top]))
    assert np.array_equal(scores, booster.predict(X))


# The tier-5 settings of both datasets (see the module text).
TIER5 = {
    "tier": "5",
    "icl_d_model": "16",
    "icl_row_dim": "32",
    "icl_grid_layers": "2",
    "icl_icl_layers": "2",
    "icl_heads": "2",
    "icl_epochs": "20",
    "icl_episode_rows": "64",
    "icl_lr": "0.001",
    "context_size": "256",
    "early_stopping_rounds": "5",
    "seed": "1",
    "num_threads": THREADS,
}


def show_neighbors(booster, X_valid, y_valid, y_train, k=5):
    ids, weights = booster.predict_neighbors(X_valid[:1], k=k)
    print("validation row 0 (label %.4g) attends most to training rows:" % y_valid[0])
    print("   " + "  ".join("#%d (label %.4g, weight %.3f)" % (i, y_train[i], w) for i, w in zip(ids[0], weights[0])))


def round_trip(booster, X):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.fwk")
        booster.save_model(path)
        size = os.path.getsize(path)
        # A booster without a training set can still load a model and predict with it.
        loaded = fw.Booster(None, {"objective": "regression", "num_iterations": "1"})
        loaded.load_model(path)
        same = np.array_equal(loaded.predict(X), booster.predict(X))
    print("save/load round trip: %d bytes, predictions identical: %s" % (size, same))
    return same


def explain_and_reload(booster, tier, learned, X_valid, y_valid, y_train):
    """Tier 5 names the training rows it attended to (and must have learned from them: `learned`),
    the boosted tiers show their token contributions; then the model goes through a file."""
    if tier == "5":
        show_neighbors(booster, X_valid, y_valid, y_train)
    else:
        show_contributions(booster, X_valid)
        learned = True
    return round_trip(booster, X_valid) and learned


def classification():
    data = load_breast_cancer()
    X = data.data.astype(np.float32)
    y = data.target.astype(np.float32)
    X_train, y_train, X_valid, y_valid = split(X, y)
    print("== breast cancer: %d training rows, %d validation rows, %d features" % (len(y_train), len(y_valid), X.shape[1]))
    params = {
        "objective": "binary",
        "tier": "2",
        "num_iterations": "200",
        "learning_rate": "0.1",
        "num_tokens": "6",
        "token_num_leaves": "15",
        "gate_num_leaves": "15",
        "min_data_in_leaf": "10",
        "early_stopping_rounds": "20",
        "seed": "1",
        "num_threads": THREADS,
    }
    prior = y_train.mean()
    baseline = -np.mean(y_valid * np.log(prior) + (1 - y_valid) * np.log(1 - prior))
    ok = True
    for tier, tier_params in (("2", params), ("5", dict(TIER5, objective="binary"))):
        print("-- tier %s" % tier)
        booster = train(X_train, y_train, X_valid, y_valid, tier_params)
        proba = booster.predict_proba(X_valid)[:, 1]
        p = np.clip(proba, 1e-15, 1 - 1e-15)
        logloss = -np.mean(y_valid * np.log(p) + (1 - y_valid) * np.log(1 - p))
        accuracy = np.mean((proba > 0.5) == (y_valid == 1))
        print("validation: logloss %.4f  accuracy %.4f  AUC %.4f  (the class prior: logloss %.4f)"
              % (logloss, accuracy, auc(y_valid, proba), baseline))
        ok = explain_and_reload(booster, tier, logloss < 0.5 * baseline, X_valid, y_valid, y_train) and ok
    return ok


def regression():
    data = load_diabetes()
    X = data.data.astype(np.float32)
    y = data.target.astype(np.float32)
    X_train, y_train, X_valid, y_valid = split(X, y)
    print("== diabetes: %d training rows, %d validation rows, %d features" % (len(y_train), len(y_valid), X.shape[1]))
    baseline = np.sqrt(np.mean((y_valid - y_train.mean()) ** 2))
    ok = True
    for tier in ("0", "2", "5"):
        params = {
            "objective": "regression",
            "tier": tier,
            "num_iterations": "300",
            "learning_rate": "0.05",
            "num_tokens": "4",
            "token_num_leaves": "7",
            "gate_num_leaves": "7",
            "min_data_in_leaf": "15",
            "early_stopping_rounds": "30",
            "seed": "1",
            "num_threads": THREADS,
        }
        if tier == "5":
            params = dict(TIER5, objective="regression")
        print("-- tier %s" % tier)
        booster = train(X_train, y_train, X_valid, y_valid, params)
        pred = booster.predict(X_valid)
        rmse = np.sqrt(np.mean((pred - y_valid) ** 2))
        mae = np.mean(np.abs(pred - y_valid))
        print("validation: RMSE %.2f  MAE %.2f  (predicting the mean: RMSE %.2f)" % (rmse, mae, baseline))
        ok = explain_and_reload(booster, tier, rmse < 0.9 * baseline, X_valid, y_valid, y_train) and ok
    return ok


if __name__ == "__main__":
    ok = classification()
    ok = regression() and ok
    raise SystemExit(0 if ok else 1)
