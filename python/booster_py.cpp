// Python Booster: a thin owner of one Booster. Parameters arrive as a str -> str mapping and are
// parsed into a Config that the Booster copies and validates; model files are read and written
// with the interpreter lock held. Training and the predictions run without the lock; argument
// conversion, result arrays and the probability transform run with it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "engine/booster.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace ferrowick {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style>;
using Int32Array = py::array_t<int32_t, py::array::c_style>;
using Float32Array = py::array_t<float, py::array::c_style>;

// A prediction matrix as the core reads it: row-major float32 (no copy when it already is one)
// with its row and feature counts.
struct RowMatrix {
  FloatArray data;
  int32_t rows = 0;
  int32_t features = 0;
};

void CheckCount(py::ssize_t count, const char* what) {
  // The core counts rows and features in int32; a larger count would wrap around.
  if (count > static_cast<py::ssize_t>(INT32_MAX)) {
    throw std::invalid_argument("X has " + std::to_string(count) + " " + what + "; at most " +
                                std::to_string(INT32_MAX) + " are supported");
  }
}

RowMatrix ReadRows(const py::array& X) {
  RowMatrix m{FloatArray(py::reinterpret_borrow<py::object>(X))};
  // shape() raises IndexError "invalid axis: <i> (ndim = <d>)" for a missing axis.
  const py::ssize_t rows = m.data.shape(0);
  const py::ssize_t features = m.data.shape(1);
  CheckCount(rows, "rows");
  CheckCount(features, "features");
  m.rows = static_cast<int32_t>(rows);
  m.features = static_cast<int32_t>(features);
  return m;
}

int32_t NumOutputs(const Booster& booster) { return booster.model.num_outputs; }

int32_t FirstRecordTokens(const Booster& booster) {
  return booster.model.iterations.empty() ? 0 : booster.model.iterations.front().num_tokens;
}

void CheckResultSize(size_t got, size_t want, const char* what) {
  if (got != want) {
    throw std::runtime_error(std::string(what) + " returned " + std::to_string(got) + " values, expected " +
                             std::to_string(want));
  }
}

// Raw scores as float64: (n,) for one output per row, (n, K) otherwise.
py::object ScoresArray(const std::vector<double>& scores, int32_t n, int32_t K) {
  CheckResultSize(scores.size(), static_cast<size_t>(n) * static_cast<size_t>(K), "prediction");
  DoubleArray out = K == 1 ? DoubleArray(std::vector<py::ssize_t>{n})
                           : DoubleArray(std::vector<py::ssize_t>{n, K});
  if (!scores.empty()) std::memcpy(out.mutable_data(), scores.data(), scores.size() * sizeof(double));
  return std::move(out);
}

// Probabilities from raw scores. One output: the sigmoid, as the two columns (1 - p, p), whatever
// the objective. Several outputs: a row-wise softmax shifted by the row's first maximum, summed
// left to right and normalised by division.
py::object ConvertToProba(const std::vector<double>& scores, int32_t n, int32_t K) {
  CheckResultSize(scores.size(), static_cast<size_t>(n) * static_cast<size_t>(K), "prediction");
  if (K == 1) {
    DoubleArray out(std::vector<py::ssize_t>{n, 2});
    double* o = out.mutable_data();
    for (int32_t i = 0; i < n; ++i) {
      const double p = 1.0 / (std::exp(-scores[static_cast<size_t>(i)]) + 1.0);
      o[2 * static_cast<size_t>(i)] = 1.0 - p;
      o[2 * static_cast<size_t>(i) + 1] = p;
    }
    return std::move(out);
  }
  DoubleArray out(std::vector<py::ssize_t>{n, K});
  double* o = out.mutable_data();
  if (!scores.empty()) std::memcpy(o, scores.data(), scores.size() * sizeof(double));
  for (int32_t i = 0; i < n; ++i) {
    double* row = o + static_cast<size_t>(i) * static_cast<size_t>(K);
    double m = row[0];
    for (int32_t j = 1; j < K; ++j) {
      if (row[j] > m) m = row[j];
    }
    double sum = 0.0;
    for (int32_t j = 0; j < K; ++j) {
      row[j] = std::exp(row[j] - m);
      sum += row[j];
    }
    for (int32_t j = 0; j < K; ++j) row[j] = row[j] / sum;
  }
  return std::move(out);
}

std::vector<double> PredictRaw(Booster& self, const RowMatrix& x) {
  const float* xp = x.data.data();
  std::vector<double> scores;
  {
    py::gil_scoped_release release;
    scores = self.Predict(xp, x.rows, x.features);
  }
  return scores;
}

py::object Predict(Booster& self, const py::array& X) {
  const RowMatrix x = ReadRows(X);
  const std::vector<double> scores = PredictRaw(self, x);
  return ScoresArray(scores, x.rows, NumOutputs(self));
}

py::object PredictProba(Booster& self, const py::array& X) {
  const RowMatrix x = ReadRows(X);
  const std::vector<double> scores = PredictRaw(self, x);
  return ConvertToProba(scores, x.rows, NumOutputs(self));
}

std::tuple<py::object, Float32Array> PredictContrib(Booster& self, const py::array& X) {
  const RowMatrix x = ReadRows(X);
  const float* xp = x.data.data();
  std::vector<double> scores;
  std::vector<float> contributions;
  {
    py::gil_scoped_release release;
    scores = self.PredictContrib(xp, x.rows, x.features, &contributions);
  }
  py::object score_array = ScoresArray(scores, x.rows, NumOutputs(self));
  const int32_t T = FirstRecordTokens(self);
  CheckResultSize(contributions.size(), static_cast<size_t>(x.rows) * static_cast<size_t>(T), "contributions");
  Float32Array contrib(std::vector<py::ssize_t>{x.rows, T});
  if (!contributions.empty()) {
    std::memcpy(contrib.mutable_data(), contributions.data(), contributions.size() * sizeof(float));
  }
  return std::make_tuple(std::move(score_array), std::move(contrib));
}

std::tuple<Int32Array, Float32Array> PredictNeighbors(Booster& self, const py::array& X, int32_t k) {
  const RowMatrix x = ReadRows(X);
  // NumPy refuses a negative k here, before the core runs.
  Int32Array ids(std::vector<py::ssize_t>{x.rows, k});
  Float32Array weights(std::vector<py::ssize_t>{x.rows, k});
  const float* xp = x.data.data();
  int32_t* ip = ids.mutable_data();
  float* wp = weights.mutable_data();
  {
    py::gil_scoped_release release;
    self.PredictNeighbors(xp, x.rows, x.features, k, ip, wp);
  }
  return std::make_tuple(std::move(ids), std::move(weights));
}

}  // namespace

void RegisterBooster(py::module_& m) {
  py::class_<Booster>(m, "Booster")
      .def(py::init([](std::shared_ptr<Dataset> train, const std::map<std::string, std::string>& params) {
             const Config config = Config::FromMap(params);
             return std::make_unique<Booster>(config, std::move(train));
           }),
           py::arg("train"), py::arg("params") = std::map<std::string, std::string>{})
      .def("add_valid", [](Booster& self, std::shared_ptr<Dataset> valid) { self.AddValid(std::move(valid)); })
      .def("train", [](Booster& self) {
        py::gil_scoped_release release;
        self.Train();
      })
      .def("predict", &Predict)
      .def("predict_proba", &PredictProba)
      .def("predict_contrib", &PredictContrib)
      .def("num_tokens", [](const Booster& self) { return FirstRecordTokens(self); })
      .def("predict_neighbors", &PredictNeighbors, py::arg("X"), py::arg("k") = 10)
      .def("save_model", [](Booster& self, const std::string& path) { self.SaveModel(path); })
      .def("load_model", [](Booster& self, const std::string& path) { self.LoadModel(path); })
      .def("best_iteration", [](const Booster& self) { return self.BestIteration(); })
      .def("num_iterations",
           [](const Booster& self) { return static_cast<int32_t>(self.model.iterations.size()); });
}

}  // namespace ferrowick
