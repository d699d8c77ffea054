/*
 * Converts Python input to row-major, aligned float32 and refuses counts that do not fit in int32.
 */
#include "python/arrays.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace ferrowick {

FloatArray ToFloat32(const py::handle& obj) {
  return Aligned(FloatArray(py::reinterpret_borrow<py::object>(obj)));
}

void CheckCount(py::ssize_t count, const char* what) {
  // INT32_MAX itself passes; pybind11 raises the larger case in Python as ValueError.
  if (count > static_cast<py::ssize_t>(INT32_MAX)) {
    throw std::invalid_argument("X has " + std::to_string(count) + " " + what + "; at most " +
                                std::to_string(INT32_MAX) + " are supported");
  }
}

}  // namespace ferrowick
