import gc
import threading
import time
import tracemalloc

import numpy as np
import pytest

import _ferrowick
from _ferrowick import Dataset


def rand(rows, cols, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols))


def test_signatures():
    assert Dataset.build.__doc__.startswith(
        "build(X: numpy.ndarray, y: numpy.ndarray, weights: object = None, groups: object = None, "
        "params: collections.abc.Mapping[str, str] = {}) -> _ferrowick.Dataset"
    )
    assert Dataset.build_like.__doc__.startswith(
        "build_like(self: _ferrowick.Dataset, X: numpy.ndarray, y: numpy.ndarray, "
        "weights: object = None, groups: object = None) -> _ferrowick.Dataset"
    )
    with pytest.raises(TypeError, match=r"_ferrowick\.Dataset: No constructor defined!$"):
        Dataset()


@pytest.mark.parametrize(
    "X, y",
    [
        (np.asfortranarray(rand(100, 5)), np.arange(100, dtype=np.int64)),
        (rand(100, 5).astype(np.float32), np.zeros(100, np.float32)),
        ((rand(100, 5) > 0), np.ones((100, 1), bool)),
        (rand(200, 10)[::2, ::2], np.arange(100.0)),
        (rand(100, 5).astype(">f8"), np.arange(100, dtype=np.uint8)),
        (np.arange(500, dtype=np.int64).reshape(100, 5), np.arange(100.0).reshape(10, 10)),
    ],
)
def test_build_converts_any_array(X, y):
    ds = Dataset.build(X, y)
    assert (ds.num_data(), ds.num_features()) == (100, 5)


def test_info_line(capfd):
    Dataset.build(rand(100, 4), np.zeros(100))
    assert capfd.readouterr().err == "[FERROWICK INFO]  Dataset built: 100 samples, 4 features, 8 tokens\n"
    Dataset.build(rand(10, 3), np.zeros(10), params={"tier": "0"})
    assert capfd.readouterr().err.endswith("Dataset built: 10 samples, 3 features, 1 tokens\n")


def test_dimension_errors():
    y = np.zeros(5)
    with pytest.raises(IndexError, match=r"^invalid axis: 1 \(ndim = 1\)$"):
        Dataset.build(np.zeros(5), y)
    with pytest.raises(IndexError, match=r"^invalid axis: 0 \(ndim = 0\)$"):
        Dataset.build(np.array(3.0), y)
    ds = Dataset.build(rand(5, 5), y)
    with pytest.raises(IndexError, match=r"^invalid axis: 1 \(ndim = 1\)$"):
        ds.build_like(np.zeros(5), y)
    with pytest.raises(IndexError, match=r"^invalid axis: 0 \(ndim = 0\)$"):
        ds.build_like(np.array(3.0), y)
    with pytest.raises(ValueError, match=r"^build_like: X has a different number of features than the training dataset$"):
        ds.build_like(rand(5, 4), y)


def test_argument_types():
    X, y = rand(5, 2), np.zeros(5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Dataset.build(X.tolist(), y)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Dataset.build(X, [0.0] * 5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Dataset.build(X, y, params={"num_iterations": 100})
    ds = Dataset.build(X, y, weights=[1.0] * 5, groups=(2, 3), params={"max_bin": "16"})
    assert ds.num_data() == 5
    ds = Dataset.build(X[:1], y[:1], weights=2.0, groups=1)
    assert ds.num_data() == 1
    with pytest.raises(ValueError):  # NumPy's own conversion error
        Dataset.build(X, y, weights=["a", "b", "c", "d", "e"])
    with pytest.raises(ValueError):
        Dataset.build(X, y, weights=[[1.0, 2.0], [3.0]])


def test_params_parsed_before_dimensions():
    with pytest.raises(ValueError, match="^invalid stoi argument$"):
        Dataset.build(np.zeros(5), np.zeros(5), params={"max_bin": "1000", "tier": "abc"})
    with pytest.raises(IndexError, match="^stoi argument out of range$"):
        Dataset.build(rand(5, 2), np.zeros(5), params={"num_tokens": "9999999999"})
    # Unvalidated values reach the builder and still work.
    params = {"max_bin": "1000", "num_tokens": "40", "attn_mask": "feature_local", "token_feature_fraction": "3"}
    assert Dataset.build(rand(50, 3), np.zeros(50), params=params).num_features() == 3
    assert Dataset.build(rand(50, 3), np.zeros(50), params={"num_tokens": "-4"}).num_features() == 3


def test_groups_and_weights():
    X, y = rand(5, 2), np.zeros(5)
    # Floating sizes are truncated: 2.9 and 3.2 become 2 and 3.
    assert Dataset.build(X, y, groups=np.array([2.9, 3.2])).num_data() == 5
    with pytest.raises(RuntimeError, match="^Group size must be positive$"):
        Dataset.build(X, y, groups=[2, 0, 3])
    with pytest.raises(RuntimeError, match="^Sum of group sizes must equal num_data$"):
        Dataset.build(X, y, groups=[2, 2])
    # Empty arrays behave as None.
    assert Dataset.build(X, y, weights=np.array([]), groups=np.array([], np.int64)).num_data() == 5
    ds = Dataset.build(X, y)
    with pytest.raises(RuntimeError, match="^Sum of group sizes must equal num_data$"):
        ds.build_like(X[:4], y[:4], groups=[2, 3])
    assert ds.build_like(X[:4], y[:4], groups=[[1, 3]]).num_data() == 4


def test_builder_errors():
    with pytest.raises(RuntimeError, match="^num_data must be > 0$"):
        Dataset.build(np.zeros((0, 3)), np.zeros(0))
    with pytest.raises(RuntimeError, match="^num_features must be > 0$"):
        Dataset.build(np.zeros((4, 0)), np.zeros(4))


def test_per_row_lengths_are_checked():
    X = rand(6, 2)
    ds = Dataset.build(X, np.zeros(6))
    for build in (lambda **kw: Dataset.build(X, **kw), lambda **kw: ds.build_like(X, **kw)):
        with pytest.raises(ValueError, match=r"\b5\b.*\b6\b"):
            build(y=np.zeros(5))
        with pytest.raises(ValueError, match=r"\b7\b.*\b6\b"):
            build(y=np.zeros(7))
        with pytest.raises(ValueError, match=r"weights.*\b3\b.*\b6\b"):
            build(y=np.zeros(6), weights=[1.0, 2.0, 3.0])
        assert build(y=np.zeros((2, 3)), weights=np.ones((3, 2))).num_data() == 6


def test_counts_beyond_int32_are_refused():
    with pytest.raises(ValueError, match="2147483648"):
        Dataset.build(np.empty((2**31, 0), np.float32), np.zeros(0))
    with pytest.raises(ValueError, match="2147483648"):
        Dataset.build(np.empty((0, 2**31), np.float32), np.zeros(0))
    ds = Dataset.build(rand(3, 5), np.zeros(3))
    # Low 32 bits of 2^32 + 5 would match the 5 features.
    with pytest.raises(ValueError, match="4294967301"):
        ds.build_like(np.empty((0, 2**32 + 5), np.float32), np.zeros(0))


def test_build_like_chain_outlives_its_ancestors():
    X = rand(40, 3)
    first = Dataset.build(X, np.zeros(40))
    second = first.build_like(X[:10], np.zeros(10))
    third = second.build_like(X[:7], np.zeros(7), weights=np.ones(7))
    del first, second
    gc.collect()
    assert (third.num_data(), third.num_features()) == (7, 3)
    fourth = third.build_like(rand(12, 3, seed=1), np.zeros(12))
    assert fourth.num_data() == 12
    # build_like takes no row-count check: zero rows are fine.
    assert third.build_like(np.zeros((0, 3)), np.zeros(0)).num_data() == 0


def test_arguments_left_unchanged():
    X = np.asfortranarray(rand(20, 3))
    y = np.arange(20.0)
    params = {"tier": "1"}
    before = (X.copy(), y.copy())
    Dataset.build(X, y, weights=np.ones(20), params=params)
    np.testing.assert_array_equal(X, before[0])
    np.testing.assert_array_equal(y, before[1])
    assert params == {"tier": "1"}


def test_no_copy_of_row_major_float32_inputs():
    X = rand(100_000, 20).astype(np.float32)
    y = np.zeros(100_000, np.float32)
    size = X.nbytes

    def peak(*args):
        tracemalloc.start()
        try:
            Dataset.build(*args)
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    assert peak(X, y) < size // 10
    assert peak(X.astype(np.float64), y) >= size
    assert peak(np.asfortranarray(X), y) >= size


def test_unaligned_buffers_are_accepted():
    raw = bytearray(1) + np.arange(100, dtype=np.float32).tobytes() + bytearray(3)
    X = np.frombuffer(raw, dtype=np.float32, offset=1, count=100).reshape(20, 5)
    y = np.frombuffer(raw, dtype=np.float32, offset=1, count=20)
    groups = np.frombuffer(bytearray(1) + np.array([8, 12], np.int32).tobytes(), dtype=np.int32, offset=1)
    assert not X.flags.aligned and X.flags.c_contiguous
    ds = Dataset.build(X, y, weights=X[:, 0], groups=groups)
    assert ds.build_like(X, y, groups=groups).num_data() == 20


def test_interpreter_lock_released_during_build():
    X = rand(2_000_000, 8).astype(np.float32)
    y = np.zeros(len(X), np.float32)
    start = time.perf_counter()
    Dataset.build(X, y)
    alone = time.perf_counter() - start

    done = threading.Event()
    worker = threading.Thread(target=lambda: (Dataset.build(X, y), done.set()))
    ticks = []
    worker.start()
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    gaps = np.diff(ticks) if len(ticks) > 1 else np.array([alone])
    # With the lock held for the whole build this thread would stall for about `alone` seconds.
    assert gaps.max() < max(alone / 2, 0.05), (gaps.max(), alone)
