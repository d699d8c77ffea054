#include "python/bindings.h"

namespace ferrowick {

void RegisterDataset(pybind11::module_& m) { (void)m; }

}  // namespace ferrowick
