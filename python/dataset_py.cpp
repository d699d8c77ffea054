// The Python Dataset class: NumPy arrays in, a shared binned Dataset out. Arrays are converted with
// NumPy's unsafe casting; the interpreter lock is released around the binning itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "python/arrays.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace ferrowick {

namespace {

// Turns the NumPy arguments of the Python Dataset.build and build_like calls into contiguous
// float32 and int32 buffers, checks their shapes, and bins them into a Dataset with the
// interpreter lock released. Weights and groups are optional: None becomes an empty vector, and
// then a null pointer with a group count of zero for the core. build parses its string map through
// Config::FromMap, while build_like bins new rows against an existing dataset that must have the
// same feature count. Results are held by shared_ptr, so one dataset can be shared.
std::vector<float> CopyWeights(const py::object& weights) {
  if (weights.is_none()) return {};
  FloatArray w = ToFloat32(weights);
  const float* p = w.data();
  return std::vector<float>(p, p + w.size());
}

// None yields an empty vector, so the caller passes a null group pointer and num_groups 0.
std::vector<int32_t> CopyGroups(const py::object& groups) {
  if (groups.is_none()) return {};
  IntArray g = Aligned(IntArray(groups));
  const int32_t* p = g.data();
  return std::vector<int32_t>(p, p + g.size());
}

// The core reads exactly one label, and one weight when any are given, per row.
void CheckPerRow(py::ssize_t rows, py::ssize_t labels, const std::vector<float>& weights) {
  // Example: X with 100 rows and y with 99 elements raises "y has 99 elements but X has 100 rows".
  if (labels != rows) {
    throw std::invalid_argument("y has " + std::to_string(labels) + " elements but X has " +
                                std::to_string(rows) + " rows");
  }
  // An empty vector means no weights were given, so it is not checked.
  if (!weights.empty() && static_cast<py::ssize_t>(weights.size()) != rows) {
    throw std::invalid_argument("weights has " + std::to_string(weights.size()) +
                                " elements but X has " + std::to_string(rows) + " rows");
  }
}

std::shared_ptr<Dataset> BuildDataset(const py::array& X, const py::array& y, const py::object& weights,
                                      const py::object& groups,
                                      const std::map<std::string, std::string>& params) {
  // Conversion touches Python objects, so it must happen here while the interpreter lock is still
  // held.
  FloatArray x = ToFloat32(X);
  FloatArray labels = ToFloat32(y);
  // Parsing comes before the shape checks, so a malformed parameter raises before any size error.
  Config config = Config::FromMap(params);
  const py::ssize_t rows = x.shape(0);
  const py::ssize_t cols = x.shape(1);
  // Both counts pass CheckCount before the int32_t casts passed to the core.
  CheckCount(rows, "rows");
  CheckCount(cols, "features");
  std::vector<float> w = CopyWeights(weights);
  std::vector<int32_t> g = CopyGroups(groups);
  CheckPerRow(rows, labels.size(), w);

  // These buffers belong to x, labels, w and g, which live until the function returns, so the
  // pointers stay valid through the binning.
  const float* xp = x.data();
  const float* yp = labels.data();
  const float* wp = w.empty() ? nullptr : w.data();
  const int32_t* gp = g.empty() ? nullptr : g.data();
  const int32_t num_groups = static_cast<int32_t>(g.size());
  std::shared_ptr<Dataset> result;
  {
    // Nothing inside this block touches Python objects. The lock is taken back at the closing
    // brace, before result goes back to pybind11.
    py::gil_scoped_release release;
    result = Dataset::Build(xp, static_cast<int32_t>(rows), static_cast<int32_t>(cols), yp, wp, gp,
                            num_groups, config);
  }
  return result;
}

// self supplies the binning and the feature count. No parameters are taken, since the existing
// dataset carries them.
std::shared_ptr<Dataset> BuildDatasetLike(const std::shared_ptr<Dataset>& self, const py::array& X,
                                          const py::array& y, const py::object& weights,
                                          const py::object& groups) {
  FloatArray x = ToFloat32(X);
  FloatArray labels = ToFloat32(y);
  const py::ssize_t rows = x.shape(0);
  CheckCount(rows, "rows");
  std::vector<float> w = CopyWeights(weights);
  std::vector<int32_t> g = CopyGroups(groups);
  const py::ssize_t cols = x.shape(1);
  CheckCount(cols, "features");
  // Rows binned with another dataset's mappers must have one column per trained feature.
  if (static_cast<int32_t>(cols) != self->num_features) {
    throw std::invalid_argument("build_like: X has a different number of features than the training dataset");
  }
  CheckPerRow(rows, labels.size(), w);

  const float* xp = x.data();
  const float* yp = labels.data();
  const float* wp = w.empty() ? nullptr : w.data();
  const int32_t* gp = g.empty() ? nullptr : g.data();
  const int32_t num_groups = static_cast<int32_t>(g.size());
  std::shared_ptr<Dataset> result;
  {
    py::gil_scoped_release release;
    // cols is not passed; BuildLike takes the feature count from self.
    result = Dataset::BuildLike(*self, xp, static_cast<int32_t>(rows), yp, wp, gp, num_groups);
  }
  return result;
}

}  // namespace

// build is static and takes params; build_like is called on an existing Dataset. num_data and
// num_features are methods, not properties.
void RegisterDataset(py::module_& m) {
  py::class_<Dataset, std::shared_ptr<Dataset>>(m, "Dataset")
      .def_static("build", &BuildDataset, py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
                  py::arg("groups") = py::none(),
                  py::arg("params") = std::map<std::string, std::string>())
      .def("build_like", &BuildDatasetLike, py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
           py::arg("groups") = py::none())
      .def("num_data", [](const Dataset& ds) { return ds.num_data; })
      .def("num_features", [](const Dataset& ds) { return ds.num_features; });
}

}  // namespace ferrowick
