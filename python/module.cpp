// The extension module. PYBIND11_MODULE gives the multi-phase definition: PyInit__ferrowick checks
// the interpreter's major.minor version against the one this module was compiled for, and the exec
// step registers the classes once per process (a re-import returns the cached module).
#include <pybind11/pybind11.h>

#include "python/bindings.h"

PYBIND11_MODULE(_ferrowick, m) {
  m.doc() = "Ferrowick: Attentive GBDT Python bindings";
  ferrowick::RegisterConfig(m);
  ferrowick::RegisterDataset(m);
  ferrowick::RegisterBooster(m);
}
