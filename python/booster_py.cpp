// Python Booster: a thin owner of one Booster, shared by the Python threads that hold it. Parameters
// arrive as a str -> str mapping and are parsed into a Config that the Booster copies and
// validates. Every call on the Booster releases the interpreter lock first and then takes the
// booster's own lock, so calls on one booster run one at a time while other Python threads go on;
// argument conversion, result arrays and the probability transform run with the interpreter lock.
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
#include "python/arrays.h"
#include "python/bindings.h"
#include "python/shared_booster.h"

namespace py = pybind11;

namespace ferrowick {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style>;
using Int32Array = py::array_t<int32_t, py::array::c_style>;
using Float32Array = py::array_t<float, py::array::c_style>;

// fn(booster) without the interpreter lock and under the booster's lock, taken in that order so
// that a thread waiting for a busy booster holds up no other Python thread. The booster's lock is
// released before the interpreter lock is taken back.
template <typename Fn>
decltype(auto) Call(SharedBooster& self, Fn&& fn) {
  py::gil_scoped_release release;
  return self.Run(std::forward<Fn>(fn));
}

// A prediction matrix as the core reads it: row-major aligned float32 (no copy when it already is
// one) with its row and feature counts.
struct RowMatrix {
  FloatArray data;
  int32_t rows = 0;
  int32_t features = 0;
};

RowMatrix ReadRows(const py::array& X) {
  RowMatrix m{ToFloat32(X)};
  // shape() raises IndexError "invalid axis: <i> (ndim = <d>)" for a missing axis.
  const py::ssize_t rows = m.data.shape(0);
  const py::ssize_t features = m.data.shape(1);
  CheckCount(rows, "rows");
  CheckCount(features, "features");
  m.rows = static_cast<int32_t>(rows);
  m.features = static_cast<int32_t>(features);
  return m;
}

int32_t FirstRecordTokens(const Booster& booster) {
  return booster.model.iterations.empty() ? 0 : booster.model.iterations.front().num_tokens;
}

// What one prediction call returns, with the output and token counts of the model that made it
// (another thread may load a different model right after).
struct Prediction {
  std::vector<double> scores;
  std::vector<float> contributions;
  int32_t outputs = 1;
  int32_t tokens = 0;
};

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

Prediction PredictRaw(SharedBooster& self, const RowMatrix& x, bool contributions) {
  const float* xp = x.data.data();
  return Call(self, [&](Booster& b) {
    Prediction p;
    p.scores = contributions ? b.PredictContrib(xp, x.rows, x.features, &p.contributions)
                             : b.Predict(xp, x.rows, x.features);
    p.outputs = b.model.num_outputs;
    p.tokens = FirstRecordTokens(b);
    return p;
  });
}

py::object Predict(SharedBooster& self, const py::array& X) {
  const RowMatrix x = ReadRows(X);
  const Prediction p = PredictRaw(self, x, false);
  return ScoresArray(p.scores, x.rows, p.outputs);
}

py::object PredictProba(SharedBooster& self, const py::array& X) {
  const RowMatrix x = ReadRows(X);
  const Prediction p = PredictRaw(self, x, false);
  return ConvertToProba(p.scores, x.rows, p.outputs);
}

std::tuple<py::object, Float32Array> PredictContrib(SharedBooster& self, const py::array& X) {
  const RowMatrix x = ReadRows(X);
  const Prediction p = PredictRaw(self, x, true);
  py::object score_array = ScoresArray(p.scores, x.rows, p.outputs);
  CheckResultSize(p.contributions.size(), static_cast<size_t>(x.rows) * static_cast<size_t>(p.tokens),
                  "contributions");
  Float32Array contrib(std::vector<py::ssize_t>{x.rows, p.tokens});
  if (!p.contributions.empty()) {
    std::memcpy(contrib.mutable_data(), p.contributions.data(), p.contributions.size() * sizeof(float));
  }
  return std::make_tuple(std::move(score_array), std::move(contrib));
}

std::tuple<Int32Array, Float32Array> PredictNeighbors(SharedBooster& self, const py::array& X, int32_t k) {
  const RowMatrix x = ReadRows(X);
  // NumPy refuses a negative k here, before the core runs.
  Int32Array ids(std::vector<py::ssize_t>{x.rows, k});
  Float32Array weights(std::vector<py::ssize_t>{x.rows, k});
  const float* xp = x.data.data();
  int32_t* ip = ids.mutable_data();
  float* wp = weights.mutable_data();
  Call(self, [&](Booster& b) { b.PredictNeighbors(xp, x.rows, x.features, k, ip, wp); });
  return std::make_tuple(std::move(ids), std::move(weights));
}

}  // namespace

void RegisterBooster(py::module_& m) {
  py::class_<SharedBooster>(m, "Booster")
      .def(py::init([](std::shared_ptr<Dataset> train, const std::map<std::string, std::string>& params) {
             const Config config = Config::FromMap(params);
             return std::make_unique<SharedBooster>(config, std::move(train));
           }),
           py::arg("train"), py::arg("params") = std::map<std::string, std::string>{})
      .def("add_valid",
           [](SharedBooster& self, std::shared_ptr<Dataset> valid) {
             Call(self, [&](Booster& b) { b.AddValid(std::move(valid)); });
           })
      .def("train", [](SharedBooster& self) { Call(self, [](Booster& b) { b.Train(); }); })
      .def("predict", &Predict)
      .def("predict_proba", &PredictProba)
      .def("predict_contrib", &PredictContrib)
      .def("num_tokens", [](SharedBooster& self) { return Call(self, FirstRecordTokens); })
      .def("predict_neighbors", &PredictNeighbors, py::arg("X"), py::arg("k") = 10)
      .def("save_model",
           [](SharedBooster& self, const std::string& path) { Call(self, [&](Booster& b) { b.SaveModel(path); }); })
      .def("load_model",
           [](SharedBooster& self, const std::string& path) { Call(self, [&](Booster& b) { b.LoadModel(path); }); })
      .def("best_iteration",
           [](SharedBooster& self) { return Call(self, [](Booster& b) { return b.BestIteration(); }); })
      .def("num_iterations", [](SharedBooster& self) {
        return Call(self, [](Booster& b) { return static_cast<int32_t>(b.model.iterations.size()); });
      });
}

}  // namespace ferrowick
