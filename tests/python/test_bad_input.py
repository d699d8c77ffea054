"""Bad input through every Python member: each case must end in a clear exception (type and a
fragment of its message) or in a well-defined result, never in a crash or a silent misread."""
import os
import re
import struct

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import _ferrowick as fw  # noqa: E402

ROWS, FEATURES = 60, 3
PARAMS = {
    "objective": "binary", "tier": "1", "num_tokens": "2", "num_iterations": "2",
    "token_num_leaves": "4", "gate_num_leaves": "3", "min_data_in_leaf": "5", "num_threads": "2",
}
INCOMPATIBLE = "incompatible function arguments"
INCOMPATIBLE_CTOR = "incompatible constructor arguments"


def _data():
    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, size=(ROWS, FEATURES)).astype(np.float32)
    y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(np.float32)
    return X, y


X, Y = _data()


def _with(params=None, **changes):
    p = dict(PARAMS if params is None else params)
    p.update(changes)
    return p


def _build(X=X, y=Y, params=None, **kw):
    return fw.Dataset.build(X, y, params=PARAMS if params is None else params, **kw)


@pytest.fixture(scope="module")
def trained():
    b = fw.Booster(_build(), PARAMS)
    b.train()
    return b


@pytest.fixture(scope="module")
def model_file(tmp_path_factory, trained):
    path = str(tmp_path_factory.mktemp("model") / "good.model")
    trained.save_model(path)
    return path


def _raises(exc, fragment, fn, *args, **kwargs):
    with pytest.raises(exc, match=re.escape(fragment)):
        fn(*args, **kwargs)


def _labels(**at):
    y = Y.copy()
    for index, value in at.items():
        y[int(index[1:])] = value
    return y


# --- Dataset.build -------------------------------------------------------------------------------

BUILD_CASES = [
    ("X one-dimensional", dict(X=X[:, 0]), IndexError, "invalid axis: 1 (ndim = 1)"),
    ("X zero-dimensional", dict(X=np.array(1.0, np.float32)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("X nested list", dict(X=X.tolist()), TypeError, INCOMPATIBLE),
    ("y list", dict(y=Y.tolist()), TypeError, INCOMPATIBLE),
    ("X of text", dict(X=np.full((ROWS, FEATURES), "a")), ValueError, "could not convert string to float"),
    ("X without rows", dict(X=np.zeros((0, FEATURES), np.float32), y=np.zeros(0, np.float32)),
     RuntimeError, "num_data must be > 0"),
    ("X without columns", dict(X=np.zeros((ROWS, 0), np.float32)), RuntimeError, "num_features must be > 0"),
    ("y too short", dict(y=Y[:5]), ValueError, f"y has 5 elements but X has {ROWS} rows"),
    ("y too long", dict(y=np.zeros(ROWS + 1, np.float32)), ValueError,
     f"y has {ROWS + 1} elements but X has {ROWS} rows"),
    ("y empty", dict(y=np.zeros(0, np.float32)), ValueError, f"y has 0 elements but X has {ROWS} rows"),
    ("weights too short", dict(weights=np.ones(5)), ValueError, f"weights has 5 elements but X has {ROWS} rows"),
    ("weights ragged", dict(weights=[[1.0], [1.0, 2.0]]), ValueError, "sequence"),
    ("weights of text", dict(weights=np.full(ROWS, "w")), ValueError, "could not convert string to float"),
    ("groups short of the rows", dict(groups=[10, 10]), RuntimeError, "Sum of group sizes must equal num_data"),
    ("groups past the rows", dict(groups=[50, 50]), RuntimeError, "Sum of group sizes must equal num_data"),
    ("group of size 0", dict(groups=[ROWS, 0]), RuntimeError, "Group size must be positive"),
    ("group of negative size", dict(groups=[ROWS + 10, -10]), RuntimeError, "Group size must be positive"),
    # 2 x (2^31 - 1) + 62 wraps around to 60 in 32 bits.
    ("group sizes overflowing int32", dict(groups=[2**31 - 1, 2**31 - 1, 62]), RuntimeError,
     "Sum of group sizes must equal num_data"),
    ("groups of text", dict(groups=["a", "b"]), ValueError, "invalid literal"),
    ("params malformed int", dict(params=_with(max_bin="abc")), ValueError, "invalid stoi argument"),
    ("params int out of range", dict(params=_with(max_bin="99999999999")), IndexError, "stoi argument out of range"),
    ("params malformed double", dict(params=_with(learning_rate="fast")), ValueError, "invalid stod argument"),
    ("params double out of range", dict(params=_with(learning_rate="1e999")), IndexError, "out of range"),
    ("params malformed seed", dict(params=_with(seed="x")), ValueError, "invalid stoull argument"),
    ("params int value", dict(params=_with(max_bin=16)), TypeError, INCOMPATIBLE),
    ("params non-text key", dict(params={1: "2"}), TypeError, INCOMPATIBLE),
    ("params None value", dict(params=_with(tier=None)), TypeError, INCOMPATIBLE),
    ("params list of pairs", dict(params=[("tier", "1")]), TypeError, INCOMPATIBLE),
    ("params None", dict(params=None), TypeError, INCOMPATIBLE),
    # Parameters are parsed before the dimensions are looked at.
    ("params and X both bad", dict(X=X[:, 0], params=_with(tier="abc")), ValueError, "invalid stoi argument"),
]


@pytest.mark.parametrize("kwargs, exc, fragment", [c[1:] for c in BUILD_CASES], ids=[c[0] for c in BUILD_CASES])
def test_dataset_build_refuses(kwargs, exc, fragment):
    kwargs = dict(kwargs)
    params = kwargs.pop("params", PARAMS)
    _raises(exc, fragment, fw.Dataset.build, kwargs.pop("X", X), kwargs.pop("y", Y), params=params, **kwargs)


BUILD_LIKE_CASES = [
    ("X of other width", dict(X=X[:, :2]), ValueError,
     "build_like: X has a different number of features than the training dataset"),
    ("X one-dimensional", dict(X=X[:, 0]), IndexError, "invalid axis: 1 (ndim = 1)"),
    ("X zero-dimensional", dict(X=np.array(1.0, np.float32)), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("X nested list", dict(X=X.tolist()), TypeError, INCOMPATIBLE),
    ("y too short", dict(y=Y[:3]), ValueError, f"y has 3 elements but X has {ROWS} rows"),
    ("weights too long", dict(weights=np.ones(ROWS + 1)), ValueError, f"weights has {ROWS + 1} elements"),
    ("groups short of the rows", dict(groups=[1, 2]), RuntimeError, "Sum of group sizes must equal num_data"),
]


@pytest.mark.parametrize("kwargs, exc, fragment", [c[1:] for c in BUILD_LIKE_CASES],
                         ids=[c[0] for c in BUILD_LIKE_CASES])
def test_dataset_build_like_refuses(kwargs, exc, fragment):
    kwargs = dict(kwargs)
    reference = _build()
    _raises(exc, fragment, reference.build_like, kwargs.pop("X", X), kwargs.pop("y", Y), **kwargs)
    assert reference.num_data() == ROWS


def test_odd_but_valid_arrays_build_the_same_set():
    # Memory order, dtype, strides and empty optional arrays change nothing about the result.
    ref = fw.Booster(_build(), PARAMS)
    ref.train()
    expected = ref.predict(X).tobytes()
    wide = np.ascontiguousarray(np.repeat(X.astype(np.float64), 2, axis=1))
    variants = [
        dict(X=np.asfortranarray(X)),
        dict(X=X.astype(np.float64), y=Y.astype(np.int64)),
        dict(X=wide[:, ::2]),
        dict(X=X, weights=np.zeros(0)),
        dict(X=X, groups=np.zeros(0, np.int32)),
    ]
    for kwargs in variants:
        b = fw.Booster(_build(kwargs.pop("X"), kwargs.pop("y", Y), **kwargs), PARAMS)
        b.train()
        assert b.predict(X).tobytes() == expected


# --- Booster construction, add_valid and training -------------------------------------------------

INIT_CASES = [
    ("train is an array", dict(train=X), TypeError, INCOMPATIBLE_CTOR),
    ("params None", dict(params=None), TypeError, INCOMPATIBLE_CTOR),
    ("params int value", dict(params=_with(num_iterations=3)), TypeError, INCOMPATIBLE_CTOR),
    ("params non-text key", dict(params={("objective",): "binary"}), TypeError, INCOMPATIBLE_CTOR),
    ("objective missing", dict(params={"tier": "1"}), RuntimeError, "objective must be set"),
    ("tier malformed", dict(params=_with(tier="abc")), ValueError, "invalid stoi argument"),
    ("tier out of int32", dict(params=_with(tier="4294967296")), IndexError, "stoi argument out of range"),
    ("tier 4", dict(params=_with(tier="4")), RuntimeError, "tier must be 0, 1, 2, 3"),
    ("tier negative", dict(params=_with(tier="-1")), RuntimeError, "tier must be 0, 1, 2, 3"),
    ("no iterations", dict(params=_with(num_iterations="0")), RuntimeError, "num_iterations must be >= 1"),
    ("negative iterations", dict(params=_with(num_iterations="-5")), RuntimeError, "num_iterations must be >= 1"),
    ("learning_rate nan", dict(params=_with(learning_rate="nan")), RuntimeError, "learning_rate must be in (0, 1]"),
    ("learning_rate inf", dict(params=_with(learning_rate="inf")), RuntimeError, "learning_rate must be in (0, 1]"),
    ("learning_rate 0", dict(params=_with(learning_rate="0")), RuntimeError, "learning_rate must be in (0, 1]"),
    ("learning_rate malformed", dict(params=_with(learning_rate="x")), ValueError, "invalid stod argument"),
    ("max_bin too large", dict(params=_with(max_bin="1000")), RuntimeError, "max_bin must be in [2, 256]"),
    ("max_bin 1", dict(params=_with(max_bin="1")), RuntimeError, "max_bin must be in [2, 256]"),
    ("too many heads", dict(params=_with(num_heads="5")), RuntimeError, "num_heads must be in [1, "),
    ("too many tokens", dict(params=_with(tier="2", num_tokens="40")), RuntimeError, "num_tokens must be in [1, "),
    ("too many leaves", dict(params=_with(token_num_leaves="65")), RuntimeError, "token_num_leaves must be in [2, 64]"),
    ("unknown attention mode", dict(params=_with(attention_mode="dot")), RuntimeError,
     "attention_mode must be 'qk_leaf' or 'score_tree'"),
    ("row_tau infinite", dict(params=_with(tier="3", row_tau="inf")), RuntimeError, "row_tau must be >= 1e-6 (finite)"),
    ("num_class 0", dict(params=_with(num_class="0")), RuntimeError, "num_class must be >= 1"),
]


@pytest.mark.parametrize("kwargs, exc, fragment", [c[1:] for c in INIT_CASES], ids=[c[0] for c in INIT_CASES])
def test_booster_construction_refuses(kwargs, exc, fragment):
    kwargs = dict(kwargs)
    train = kwargs.pop("train", None)
    _raises(exc, fragment, fw.Booster, _build() if train is None else train, kwargs.pop("params", PARAMS))


def test_unknown_and_sloppy_parameter_keys_are_ignored():
    # Keys that no field takes are ignored: the result is that of the plain parameters.
    plain = fw.Booster(_build(), PARAMS)
    plain.train()
    noisy_params = _with(PARAMS, bogus="1", Tier="7", **{"num iterations": "x", "": ""})
    noisy = fw.Booster(_build(params=noisy_params), noisy_params)
    noisy.train()
    assert noisy.predict(X).tobytes() == plain.predict(X).tobytes()


@pytest.mark.parametrize("num_threads", ["100000", "2147483647", "-7"])
def test_absurd_thread_counts_change_nothing(num_threads):
    # The runtime cannot start 2^31 threads; the count is capped and results stay the same.
    one = fw.Booster(_build(), _with(num_threads="1"))
    one.train()
    many = fw.Booster(_build(), _with(num_threads=num_threads))
    many.train()
    assert many.predict(X).tobytes() == one.predict(X).tobytes()
    assert many.predict_contrib(X)[1].tobytes() == one.predict_contrib(X)[1].tobytes()


def test_params_mapping_is_not_changed_by_a_failed_call():
    params = _with(tier="abc")
    before = dict(params)
    with pytest.raises(ValueError):
        fw.Booster(_build(), params)
    assert params == before


def _train_with(y=Y, params=PARAMS, weights=None, groups=None, valid=None):
    b = fw.Booster(_build(y=y, params=params, weights=weights, groups=groups), params)
    if valid is not None:
        b.add_valid(valid)
    b.train()
    return b


REGRESSION = _with(objective="regression")
MULTICLASS = _with(objective="multiclass", num_class="3")
RANK = _with(objective="lambdarank")

TRAIN_CASES = [
    ("regression label nan", dict(y=_labels(r3=np.nan), params=REGRESSION), RuntimeError,
     "Non-finite score detected at iteration 1"),
    ("regression label inf", dict(y=_labels(r3=np.inf), params=REGRESSION), RuntimeError,
     "Non-finite score detected at iteration 1"),
    ("binary label nan", dict(y=_labels(r3=np.nan)), RuntimeError, "Non-finite score detected at iteration 1"),
    ("weight nan", dict(weights=np.where(np.arange(ROWS) == 2, np.nan, 1.0)), RuntimeError,
     "Non-finite score detected at iteration 1"),
    ("multiclass label beyond num_class", dict(y=_labels(r3=5), params=MULTICLASS), RuntimeError,
     "Multiclass label at row 3 is 5"),
    ("multiclass label negative", dict(y=_labels(r4=-1), params=MULTICLASS), RuntimeError,
     "Multiclass label at row 4 is -1"),
    ("multiclass label nan", dict(y=_labels(r3=np.nan), params=MULTICLASS), RuntimeError,
     "Multiclass label at row 3 is nan"),
    ("multiclass label inf", dict(y=_labels(r3=np.inf), params=MULTICLASS), RuntimeError,
     "Multiclass label at row 3 is inf"),
    ("multiclass with one class", dict(params=_with(objective="multiclass", num_class="1")), RuntimeError,
     "labels must be finite and truncate to a class in [0, 1)"),
    ("binary with three outputs", dict(params=_with(num_class="3")), RuntimeError,
     "num_class 3 does not fit objective 'binary'"),
    ("unknown objective", dict(params=_with(objective="bogus")), RuntimeError, "Unknown objective: bogus"),
    ("rank label too large for its gain", dict(y=_labels(r3=1e9), params=RANK, groups=[30, 30]), RuntimeError,
     "Non-finite score detected at iteration 1"),
    ("rank validation without groups of another size",
     dict(params=RANK, groups=[30, 30], valid=_build(params=RANK, groups=[30, 30]).build_like(X[:50], Y[:50])),
     RuntimeError, "EvalMetric: group boundaries do not match the evaluated dataset size"),
    ("validation label beyond num_class",
     dict(params=MULTICLASS, valid=_build(params=MULTICLASS).build_like(X, _labels(r0=7))), RuntimeError,
     "Multiclass label at row 0 is 7"),
]


@pytest.mark.parametrize("kwargs, exc, fragment", [c[1:] for c in TRAIN_CASES], ids=[c[0] for c in TRAIN_CASES])
def test_training_refuses(kwargs, exc, fragment):
    _raises(exc, fragment, _train_with, **kwargs)


def test_non_finite_features_train_and_predict_finite_scores():
    Xb = X.copy()
    Xb[::3, 0] = np.nan
    Xb[1::3, 1] = np.inf
    Xb[2::3, 2] = -np.inf
    b = fw.Booster(_build(X=Xb), PARAMS)
    b.train()
    for rows in (Xb, np.full((4, FEATURES), np.nan), np.full((4, FEATURES), np.inf),
                 np.full((4, FEATURES), -3e38, np.float32)):
        scores = b.predict(rows)
        assert np.isfinite(scores).all()
        assert np.isfinite(b.predict_proba(rows)).all()


def test_booster_without_training_set():
    b = fw.Booster(None, PARAMS)
    _raises(RuntimeError, "has no training dataset", b.train)
    for method in (b.predict, b.predict_proba, b.predict_contrib):
        _raises(RuntimeError, "has no training dataset", method, X)
        _raises(RuntimeError, "has no training dataset", method, np.zeros((2, 0), np.float32))
    assert (b.num_iterations(), b.num_tokens(), b.best_iteration()) == (0, 0, 0)


def test_add_valid_refuses():
    b = fw.Booster(_build(), PARAMS)
    _raises(TypeError, INCOMPATIBLE, b.add_valid, X)
    _raises(RuntimeError, "Validation dataset has 2 features but the training dataset has 3",
            b.add_valid, _build(X=X[:, :2]))
    train = _build()
    _raises(RuntimeError, "Validation dataset has no rows", b.add_valid,
            train.build_like(np.zeros((0, FEATURES), np.float32), np.zeros(0, np.float32)))
    b.add_valid(None)
    b.train()
    assert b.num_iterations() == 2


# --- Prediction ----------------------------------------------------------------------------------

PREDICT_CASES = [
    ("one-dimensional", X[0], IndexError, "invalid axis: 1 (ndim = 1)"),
    ("zero-dimensional", np.array(1.0, np.float32), IndexError, "invalid axis: 0 (ndim = 0)"),
    ("nested list", X.tolist(), TypeError, INCOMPATIBLE),
    ("None", None, TypeError, INCOMPATIBLE),
    ("text", np.full((2, FEATURES), "x"), ValueError, "could not convert string to float"),
    ("one feature short", X[:, :2], RuntimeError, "num_features=2 does not match the 3 features"),
    ("one feature too many", np.zeros((2, FEATURES + 1)), RuntimeError, "num_features=4 does not match the 3 features"),
    ("no features", np.zeros((2, 0)), RuntimeError, "num_features=0 does not match the 3 features"),
]
PREDICTORS = ["predict", "predict_proba", "predict_contrib"]


@pytest.mark.parametrize("member", PREDICTORS)
@pytest.mark.parametrize("rows, exc, fragment", [c[1:] for c in PREDICT_CASES], ids=[c[0] for c in PREDICT_CASES])
def test_prediction_refuses(trained, member, rows, exc, fragment):
    _raises(exc, fragment, getattr(trained, member), rows)


def test_prediction_of_odd_but_valid_arrays(trained):
    expected = trained.predict(X[:8])
    wide = np.ascontiguousarray(np.repeat(X[:8].astype(np.float64), 3, axis=1))
    read_only = X[:8].copy()
    read_only.flags.writeable = False
    # A float32 view one byte off alignment, read through typed pointers only after a copy.
    buffer = bytearray(X[:8].nbytes + 1)
    buffer[1:] = X[:8].tobytes()
    misaligned = np.frombuffer(buffer, np.float32, offset=1).reshape(8, FEATURES)
    assert not misaligned.flags.aligned
    for rows in (np.asfortranarray(X[:8]), X[:8].astype(np.float64), X[:8].astype(">f4"), wide[:, ::3],
                 read_only, misaligned):
        assert trained.predict(rows).tobytes() == expected.tobytes()
    assert trained.predict_proba(misaligned).tobytes() == trained.predict_proba(X[:8]).tobytes()
    for got, want in zip(trained.predict_contrib(misaligned), trained.predict_contrib(X[:8])):
        assert got.tobytes() == want.tobytes()
    _raises(RuntimeError, "PredictNeighbors is only available for tier=5 models", trained.predict_neighbors,
            misaligned)
    # No rows: empty results of the right shapes.
    empty = np.zeros((0, FEATURES), np.float32)
    assert trained.predict(empty).shape == (0,)
    assert trained.predict_proba(empty).shape == (0, 2)
    scores, contrib = trained.predict_contrib(empty)
    assert scores.shape == (0,) and contrib.shape == (0, 2)


def test_predict_before_train_gives_the_empty_model():
    b = fw.Booster(_build(), PARAMS)
    assert not b.predict(X[:4]).any()
    scores, contrib = b.predict_contrib(X[:4])
    assert not scores.any() and contrib.shape == (4, 0)
    np.testing.assert_array_equal(b.predict_proba(X[:4]), np.full((4, 2), 0.5))
    _raises(RuntimeError, "num_features=2 does not match the 3 features", b.predict, X[:, :2])


NEIGHBOR_CASES = [
    ("k 0 on a tier-1 model", dict(k=0), RuntimeError, "PredictNeighbors is only available for tier=5 models"),
    ("default k on a tier-1 model", dict(), RuntimeError, "PredictNeighbors is only available for tier=5 models"),
    ("negative k", dict(k=-1), ValueError, "negative dimensions are not allowed"),
    ("k beyond int32", dict(k=2**31), TypeError, INCOMPATIBLE),
    ("k as text", dict(k="3"), TypeError, INCOMPATIBLE),
    ("k as float", dict(k=3.0), TypeError, INCOMPATIBLE),
    ("X one-dimensional", dict(X=X[0]), IndexError, "invalid axis: 1 (ndim = 1)"),
]


@pytest.mark.parametrize("kwargs, exc, fragment", [c[1:] for c in NEIGHBOR_CASES], ids=[c[0] for c in NEIGHBOR_CASES])
def test_predict_neighbors_refuses(trained, kwargs, exc, fragment):
    kwargs = dict(kwargs)
    _raises(exc, fragment, trained.predict_neighbors, kwargs.pop("X", X[:3]), **kwargs)


# --- Model files ---------------------------------------------------------------------------------

def _crc(data):
    # Reflected table-driven CRC-32 with the library's constant.
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0xEDB88420 if c & 1 else 0)
        table.append(c)
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ table[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def _resealed(body):
    return body + struct.pack("<I", _crc(body))


def _file_variants(good):
    body = good[:-4]
    header_len = struct.unpack("<I", good[8:12])[0]
    header = body[12:12 + header_len]
    bad_header = header.replace(b'"num_class":1', b'"num_class":x')
    assert bad_header != header
    flipped = bytearray(good)
    flipped[len(good) // 2] ^= 0x40
    return {
        "empty": (b"", "Invalid model file (bad magic)"),
        "seven bytes": (good[:7], "Invalid model file (bad magic)"),
        "text": (b"this is not a model file at all\n", "Invalid model file (bad magic)"),
        "other magic": (b"GBDT" + good[4:], "Invalid model file (bad magic)"),
        "truncated": (good[: len(good) // 2], "Model file CRC mismatch (corrupted or truncated)"),
        "one bit flipped": (bytes(flipped), "Model file CRC mismatch (corrupted or truncated)"),
        "standard CRC-32": (body + struct.pack("<I", __import__("zlib").crc32(body)),
                            "Model file CRC mismatch (corrupted or truncated)"),
        "version 6": (_resealed(body[:4] + struct.pack("<I", 6) + body[8:]),
                      "Model version mismatch: got 6 (supported: 2..5)"),
        "version 1": (_resealed(body[:4] + struct.pack("<I", 1) + body[8:]),
                      "Model version mismatch: got 1 (supported: 2..5)"),
        "header longer than the file": (_resealed(body[:8] + struct.pack("<I", 1 << 30) + body[12:]),
                                        "String read out of bounds"),
        "body cut, checksum resealed": (_resealed(body[: 12 + header_len + 40]), "Model file truncated"),
        "bin mappers cut, checksum resealed": (_resealed(body[:-3]), "Model file truncated"),
    }, _resealed(body[:12] + bad_header + body[12 + header_len:])


def _sealed_damage(good):
    """Files with a right checksum whose stored configuration or first record is out of range."""
    body = good[:-4]
    header_len = struct.unpack("<I", body[8:12])[0]
    header = body[12:12 + header_len].decode()
    init_count = struct.unpack("<I", body[12 + header_len + 4:12 + header_len + 8])[0]
    record = 12 + header_len + 8 + 8 * init_count + 4  # T, H, K, d, tier, G, then attention_mode

    def header_with(key, value):
        h = re.sub('"%s":[^,}]*' % key, '"%s":%s' % (key, value), header).encode()
        return _resealed(body[:8] + struct.pack("<I", len(h)) + h + body[12 + header_len:])

    def record_with(offset, raw):
        return _resealed(body[:record + offset] + raw + body[record + offset + len(raw):])

    return {
        "num_heads 100": (header_with("num_heads", "100"), "stored configuration: num_heads must be in [1, 4]"),
        "num_tokens 1000": (header_with("num_tokens", "1000"), "stored configuration: num_tokens must be in [1, 16]"),
        "tier 4": (header_with("tier", "4"), "stored configuration: tier must be 0, 1, 2, 3"),
        "num_class -1": (header_with("num_class", "-1"), "stored configuration: num_class must be >= 1"),
        "unknown attention_mode": (header_with("attention_mode", '"qk"'), "attention_mode must be 'qk_leaf' or"),
        "learning_rate nan": (header_with("learning_rate", "nan"), "learning_rate must be in (0, 1]"),
        "eta_attn inf": (header_with("eta_attn", "inf"), "eta_attn must be in [0, 1]"),
        "d_attn 2^31-1": (header_with("d_attn", "2147483647"), "d_attn must be in [1, 8]"),
        "record num_heads 100": (record_with(4, struct.pack("<I", 100)), "num_heads 100 is outside [1, 4]"),
        "record num_tokens 17": (record_with(0, struct.pack("<I", 17)), "num_tokens 17 is outside [1, 16]"),
        "record d_attn 0": (record_with(12, struct.pack("<I", 0)), "d_attn 0 is outside [1, 8]"),
        "record tier 4": (record_with(16, struct.pack("<I", 4)), "tier 4 is outside [0, 3]"),
        "record init score nan": (_resealed(body[:record - 4 - 8] + struct.pack("<d", float("nan")) + body[record - 4:]),
                                  "init_scores holds a value that is not finite"),
        # The mode's bytes are quoted in the message; they are not UTF-8.
        "attention_mode bytes": (record_with(28, b"\xff\xfeqk_le"), "unknown attention_mode '\\xff\\xfeqk_le'"),
    }


def test_load_model_refuses_damaged_files(tmp_path, trained, model_file):
    good = open(model_file, "rb").read()
    variants, bad_number = _file_variants(good)
    variants.update(_sealed_damage(good))
    b = fw.Booster(_build(), PARAMS)
    b.train()
    before = b.predict(X).tobytes()
    for name, (content, fragment) in variants.items():
        path = tmp_path / name.replace(" ", "_")
        path.write_bytes(content)
        with pytest.raises(RuntimeError, match=re.escape(fragment)):
            b.load_model(str(path))
        # A failed load leaves the booster as it was, its configuration too.
        assert b.predict(X).tobytes() == before, name
        assert b.num_iterations() == 2 and b.num_tokens() == 2, name
    path = tmp_path / "bad_number"
    path.write_bytes(bad_number)
    _raises(ValueError, "invalid stoi argument", b.load_model, str(path))
    assert b.predict(X).tobytes() == before


def test_model_paths_refused(tmp_path, trained, model_file):
    b = fw.Booster(None, PARAMS)
    _raises(RuntimeError, "Cannot open model file: ", b.load_model, str(tmp_path / "missing.model"))
    _raises(RuntimeError, "Cannot open model file: ", b.load_model, str(tmp_path))
    _raises(TypeError, INCOMPATIBLE, b.load_model, 3)
    _raises(TypeError, INCOMPATIBLE, b.load_model, None)
    _raises(RuntimeError, "Cannot open file for writing: ", trained.save_model, str(tmp_path / "no" / "such" / "dir"))
    _raises(RuntimeError, "Cannot open file for writing: ", trained.save_model, str(tmp_path))
    _raises(TypeError, INCOMPATIBLE, trained.save_model, 3)
    # A name with an embedded NUL must not be cut short at it: that would read or replace another file.
    _raises(RuntimeError, "Cannot open model file: ", b.load_model, model_file + "\0.bak")
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    _raises(RuntimeError, "Cannot open file for writing: ", trained.save_model, str(victim) + "\0.bak")
    assert victim.read_bytes() == b"keep"
    # Only regular files: a pipe or a device is refused at once (a pipe would block the open).
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (str(fifo), "/dev/null", "/dev/zero"):
        _raises(RuntimeError, "Cannot open model file: " + path, b.load_model, path)
        _raises(RuntimeError, "Cannot open file for writing: " + path, trained.save_model, path)
    # A path given as bytes that are not UTF-8 is quoted with those bytes escaped.
    _raises(RuntimeError, "Cannot open model file: " + str(tmp_path) + "/\\xff\\xfe.model", b.load_model,
            os.fsencode(tmp_path) + b"/\xff\xfe.model")
    # The booster is still empty after all of that, and the good file still loads.
    assert b.num_iterations() == 0
    b.load_model(model_file)
    assert b.predict(X).tobytes() == trained.predict(X).tobytes()


# --- Config --------------------------------------------------------------------------------------

CONFIG_CASES = [
    ("from_dict int value", lambda: fw.Config.from_dict({"tier": 1}), TypeError, INCOMPATIBLE),
    ("from_dict not a mapping", lambda: fw.Config.from_dict([("tier", "1")]), TypeError, INCOMPATIBLE),
    ("from_dict malformed", lambda: fw.Config.from_dict({"num_tokens": "eight"}), ValueError, "invalid stoi argument"),
    ("from_dict out of range", lambda: fw.Config.from_dict({"seed": "99999999999999999999999"}), IndexError,
     "out of range"),
    ("tier set to a float", lambda: setattr(fw.Config(), "tier", 2.0), TypeError, INCOMPATIBLE),
    ("tier set to text", lambda: setattr(fw.Config(), "tier", "2"), TypeError, INCOMPATIBLE),
    ("seed set negative", lambda: setattr(fw.Config(), "seed", -1), TypeError, INCOMPATIBLE),
    ("learning_rate set to text", lambda: setattr(fw.Config(), "learning_rate", "0.1"), TypeError, INCOMPATIBLE),
    ("objective set to a number", lambda: setattr(fw.Config(), "objective", 3), TypeError, INCOMPATIBLE),
    ("Dataset constructed directly", lambda: fw.Dataset(), TypeError, "No constructor defined!"),
]


@pytest.mark.parametrize("call, exc, fragment", [c[1:] for c in CONFIG_CASES], ids=[c[0] for c in CONFIG_CASES])
def test_config_and_class_refusals(call, exc, fragment):
    _raises(exc, fragment, call)


@pytest.mark.parametrize("kwargs, line", [
    (dict(y=_labels(r3=np.nan)), "[   1] train metric=-nan"),
    (dict(weights=np.where(np.arange(ROWS) == 2, np.nan, 1.0)), "[   1] train metric=nan"),
], ids=["binary label nan", "binary weight nan"])
def test_metric_line_before_a_non_finite_score(capfd, kwargs, line):
    # Only the sign of a metric that is not a number reaches the log line; it must not depend on
    # how the metric's pass is fused with the score update.
    _raises(RuntimeError, "Non-finite score detected at iteration 1", _train_with, **kwargs)
    assert line in capfd.readouterr().err
