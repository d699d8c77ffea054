// Python Booster: a thin owner of one Booster. Parameters arrive as a str -> str mapping and are
// parsed into a Config that the Booster copies and validates; model files are read and written
// with the interpreter lock held.
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/dataset.h"
#include "engine/booster.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace ferrowick {

void RegisterBooster(py::module_& m) {
  py::class_<Booster>(m, "Booster")
      .def(py::init([](std::shared_ptr<Dataset> train, const std::map<std::string, std::string>& params) {
             const Config config = Config::FromMap(params);
             return std::make_unique<Booster>(config, std::move(train));
           }),
           py::arg("train"), py::arg("params") = std::map<std::string, std::string>{})
      .def("add_valid", [](Booster& self, std::shared_ptr<Dataset> valid) { self.AddValid(std::move(valid)); })
      .def("save_model", [](Booster& self, const std::string& path) { self.SaveModel(path); })
      .def("load_model", [](Booster& self, const std::string& path) { self.LoadModel(path); })
      .def("best_iteration", [](const Booster& self) { return self.BestIteration(); });
}

}  // namespace ferrowick
