#pragma once
// NumPy arrays as the core reads them: row-major, of the core's element type and aligned.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace ferrowick {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using IntArray = pybind11::array_t<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// NumPy keeps a byte-offset view (np.frombuffer with an odd offset) as it is; the core reads
// through typed pointers, so such an array is copied into aligned memory first.
template <typename Array>
Array Aligned(Array a) {
  if (a.flags() & pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_) return a;
  return Array(a.attr("copy")());
}

// Row-major aligned float32. Constructing from an object runs NumPy's own conversion and raises its
// error unchanged; an array that already is one is returned as it is, without a copy.
FloatArray ToFloat32(const pybind11::handle& obj);

// The core counts rows and features in int32: a larger count is refused instead of wrapping.
void CheckCount(pybind11::ssize_t count, const char* what);

}  // namespace ferrowick
