import collections.abc
import math
import types

import pytest

import _ferrowick
from _ferrowick import Config


def test_defaults():
    c = Config()
    assert c.objective == ""
    assert c.tier == 2
    assert c.num_tokens == 8
    assert c.attention_mode == "qk_leaf"
    assert c.attn_mask == "full"
    assert c.learning_rate == 0.05
    assert c.seed == 0
    assert c.num_iterations == 1000
    assert c.lambda_q == 0.1
    assert c.max_bin == 255


def test_exactly_25_properties():
    props = [n for n, v in vars(Config).items() if isinstance(v, property)]
    assert props == [
        "objective", "num_class", "num_iterations", "learning_rate", "tier", "num_tokens",
        "num_heads", "attention_mode", "d_attn", "eta_attn", "attn_mask", "token_num_leaves",
        "gate_num_leaves", "inner_refit_steps", "min_data_in_leaf", "lambda_v", "lambda_q",
        "lambda_k", "lambda_z", "lambda_ent", "lambda_div", "max_bin", "early_stopping_rounds",
        "num_threads", "seed",
    ]


def test_from_dict_aliases_and_unknown_keys():
    c = Config.from_dict({"lr": "0.1", "learning_rate": "0.2", "n_estimators": "70",
                          "num_iterations": "50", "reg_lambda": "3", "lambda_v": "2"})
    assert c.learning_rate == 0.1
    assert c.num_iterations == 70
    assert c.lambda_v == 3.0
    d = Config.from_dict({"no_such_key": "1", "Tier": "9"})
    assert d.tier == 2 and d.num_iterations == 1000


def test_from_dict_stores_without_validation():
    c = Config.from_dict({"num_tokens": "40", "max_bin": "1000", "tier": "4",
                          "objective": "anything", "seed": "-1"})
    assert (c.num_tokens, c.max_bin, c.tier, c.objective) == (40, 1000, 4, "anything")
    assert c.seed == 18446744073709551615


@pytest.mark.parametrize("params, exc, text", [
    ({"tier": "abc"}, ValueError, "invalid stoi argument"),
    ({"learning_rate": ""}, ValueError, "invalid stod argument"),
    ({"seed": "x"}, ValueError, "invalid stoull argument"),
    ({"num_iterations": "3000000000"}, IndexError, "stoi argument out of range"),
    ({"lr": "1e400"}, IndexError, "stod argument out of range"),
    ({"seed": "18446744073709551616"}, IndexError, "stoull argument out of range"),
])
def test_from_dict_parse_errors(params, exc, text):
    with pytest.raises(exc) as info:
        Config.from_dict(params)
    assert str(info.value) == text


class UserMapping(collections.abc.Mapping):
    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def test_from_dict_accepts_mapping_types():
    assert Config.from_dict(types.MappingProxyType({"tier": "3"})).tier == 3
    assert Config.from_dict(UserMapping({"tier": "1"})).tier == 1
    assert Config.from_dict({b"tier": b"0"}).tier == 0


@pytest.mark.parametrize("arg", [
    {"num_iterations": 100},
    {1: "2"},
    [("tier", "1")],
    "tier=1",
    None,
])
def test_from_dict_refuses(arg):
    with pytest.raises(TypeError):
        Config.from_dict(arg)


@pytest.mark.parametrize("name, value", [
    ("tier", 2.0),
    ("tier", "2"),
    ("num_class", 2147483648),
    ("num_class", -2147483649),
    ("seed", -1),
    ("seed", 18446744073709551616),
    ("seed", 1.0),
    ("learning_rate", "0.1"),
    ("learning_rate", 10 ** 400),
    ("learning_rate", object()),
    ("objective", 5),
    ("objective", "\ud800"),
])
def test_property_refusals_leave_field_unchanged(name, value):
    c = Config()
    before = getattr(c, name)
    with pytest.raises(TypeError):
        setattr(c, name, value)
    assert getattr(c, name) == before


class Indexable:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 0.25


def test_property_conversions():
    c = Config()
    c.learning_rate = 1
    assert c.learning_rate == 1.0 and isinstance(c.learning_rate, float)
    c.learning_rate = Floaty()
    assert c.learning_rate == 0.25
    c.eta_attn = True
    assert c.eta_attn == 1.0
    c.tier = True
    assert c.tier == 1
    c.num_heads = Indexable()
    assert c.num_heads == 7
    c.num_class = -2147483648
    assert c.num_class == -2147483648
    c.seed = 18446744073709551615
    assert c.seed == 18446744073709551615
    c.num_tokens = 40
    assert c.num_tokens == 40
    c.lambda_v = float("nan")
    assert math.isnan(c.lambda_v)


def test_text_properties():
    c = Config()
    c.objective = b"regression"
    assert c.objective == "regression"
    c.attn_mask = bytearray(b"feature_local")
    assert c.attn_mask == "feature_local"
    c.objective = "r\u00e9gression"
    assert c.objective == "r\u00e9gression"
    c.objective = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        c.objective
    c.objective = "fine"
    assert c.objective == "fine"


def test_instances_are_independent():
    a = Config.from_dict({"tier": "3"})
    b = Config.from_dict({"tier": "3"})
    a.tier = 0
    assert b.tier == 3
    assert isinstance(a, _ferrowick.Config)
