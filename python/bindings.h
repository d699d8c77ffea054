#pragma once
// Registration of the three Python classes, called in this order by the module's exec step.
#include <pybind11/pybind11.h>

namespace ferrowick {

void RegisterConfig(pybind11::module_& m);
void RegisterDataset(pybind11::module_& m);
void RegisterBooster(pybind11::module_& m);

}  // namespace ferrowick
