"""The reference corpus: one small model per tier, objective and mode.

Each case trains on fixed stored data, saves its model file and predicts raw scores (and, for the
attentive tiers, per-token contributions; for tier 5, the most attended context rows) on stored test
rows. `make_corpus.py` writes the results
once; `tests/python/test_corpus.py` reproduces every byte of them. A change that alters any result
shows up here, so only a deliberate change of the arithmetic may rewrite the corpus.
"""
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data.npz")

BASE = {"num_iterations": "12", "learning_rate": "0.2", "token_num_leaves": "8", "gate_num_leaves": "6",
        "min_data_in_leaf": "10", "max_bin": "32", "num_tokens": "4", "attn_warmup": "3", "seed": "7",
        "row_context_size": "64"}

# A small transformer and few epochs; the boosting parameters of BASE do not reach tier 5.
TIER5 = {"tier": "5", "icl_d_model": "8", "icl_row_dim": "16", "icl_grid_layers": "1", "icl_icl_layers": "1",
         "icl_heads": "2", "icl_cls_queries": "2", "icl_ffn_mult": "2", "icl_epochs": "3", "icl_episode_rows": "64",
         "context_size": "48", "icl_lr": "0.003"}
NEIGHBORS = 8

REGRESSION = ["regression", "regression_l1", "huber", "quantile", "fair", "cauchy", "student_t", "log_cosh"]


def _cases():
    cases = {}
    # Every tier with the four kinds of label.
    for tier in ("0", "1", "2", "3"):
        for obj in ("regression", "binary", "multiclass", "lambdarank"):
            if tier == "3" and obj == "lambdarank":
                continue  # refused by the configuration
            cases[f"t{tier}_{obj}"] = {"tier": tier, "objective": obj}
    # Every regression loss at the default tier.
    for obj in REGRESSION[1:]:
        cases[f"t2_{obj}"] = {"tier": "2", "objective": obj}
    # The score-tree attention mode.
    for tier in ("1", "2", "3"):
        for obj in ("regression", "binary", "multiclass"):
            cases[f"t{tier}_{obj}_score_tree"] = {"tier": tier, "objective": obj, "attention_mode": "score_tree"}
    # Other modes of the attentive tiers.
    cases["t2_regression_heads4_feature_local"] = {"tier": "2", "objective": "regression", "num_heads": "4",
                                                   "attn_mask": "feature_local", "d_attn": "3"}
    cases["t2_binary_bagging"] = {"tier": "2", "objective": "binary", "bagging_fraction": "0.7",
                                  "bagging_freq": "2", "feature_fraction": "0.8"}
    cases["t2_regression_prev_score_token"] = {"tier": "2", "objective": "regression", "prev_score_token": "true",
                                               "missing_token": "off", "inner_refit_steps": "3"}
    cases["t3_regression_tau_search"] = {"tier": "3", "objective": "regression", "row_tau_search": "true"}
    cases["t1_binary_one_head"] = {"tier": "1", "objective": "binary", "num_heads": "1", "num_tokens": "1"}
    cases["t0_regression_depth"] = {"tier": "0", "objective": "regression", "max_depth": "3", "lambda_l1": "0.5",
                                    "num_iterations": "30"}
    cases["t2_regression_early_stop"] = {"tier": "2", "objective": "regression", "num_iterations": "60",
                                         "learning_rate": "0.6", "early_stopping_rounds": "2", "valid": "1"}
    cases["t0_multiclass_valid"] = {"tier": "0", "objective": "multiclass", "valid": "1"}
    # The in-context-learning transformer, with and without validation and early stopping.
    for obj in ("regression", "binary", "multiclass"):
        cases[f"t5_{obj}"] = dict(TIER5, objective=obj)
    cases["t5_binary_early_stop"] = dict(TIER5, objective="binary", icl_epochs="12", icl_lr="0.03",
                                         early_stopping_rounds="2", valid="1")
    return cases


CASES = _cases()


def label_kind(objective):
    if objective == "binary":
        return "binary"
    if objective == "multiclass":
        return "multiclass"
    if objective == "lambdarank":
        return "rank"
    return "regression"


def make_data():
    """The stored inputs: 400 training rows, 200 test rows, 12 features with some missing cells."""
    rng = np.random.default_rng(20261215)
    n, m = 600, 12
    X = rng.normal(size=(n, m)).astype(np.float32)
    X[:, 3] = np.round(X[:, 3] * 2)  # a few repeated values
    X[rng.random((n, m)) < 0.05] = np.nan
    f = np.nan_to_num(X)
    signal = f[:, 0] * f[:, 1] + np.sin(2 * f[:, 2]) + 0.5 * f[:, 4] - np.abs(f[:, 5])
    y_reg = (signal + 0.3 * rng.normal(size=n)).astype(np.float32)
    y_bin = (signal > np.median(signal)).astype(np.float32)
    y_multi = np.digitize(signal, np.quantile(signal, [1 / 3, 2 / 3])).astype(np.float32)
    y_rank = np.clip(np.floor(signal - signal.min()), 0, 4).astype(np.float32)
    return {"X": X, "regression": y_reg, "binary": y_bin, "multiclass": y_multi, "rank": y_rank}


def load_data():
    with np.load(DATA) as z:
        return {k: z[k] for k in z.files}


def run_case(fw, name, data, model_path, num_threads):
    """Trains one case; returns (model file bytes, raw scores, contributions or None, neighbours or
    None); neighbours are the (ids, weights) of the most attended context rows of a tier-5 model."""
    spec = dict(CASES[name])
    valid = spec.pop("valid", None)
    params = dict(BASE, **spec)
    params["num_threads"] = str(num_threads)
    if params["objective"] == "multiclass":
        params["num_class"] = "3"
    X = data["X"]
    y = data[label_kind(params["objective"])]
    groups = np.full(20, 20, np.int32) if params["objective"] == "lambdarank" else None
    kwargs = {"groups": groups[:15]} if groups is not None else {}
    train = fw.Dataset.build(X[:300], y[:300], params=params, **kwargs)
    booster = fw.Booster(train, params)
    if valid:
        booster.add_valid(train.build_like(X[300:400], y[300:400]))
    booster.train()
    booster.save_model(model_path)
    with open(model_path, "rb") as fh:
        model = fh.read()
    test = X[400:]
    scores = np.ascontiguousarray(booster.predict(test), dtype=np.float64)
    contrib = neighbors = None
    if params["tier"] == "5":
        neighbors = booster.predict_neighbors(test, k=NEIGHBORS)
    elif params["tier"] != "0":
        _, contrib = booster.predict_contrib(test)
        contrib = np.ascontiguousarray(contrib)
    return model, scores, contrib, neighbors
