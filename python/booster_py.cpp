#include "python/bindings.h"

namespace ferrowick {

void RegisterBooster(pybind11::module_& m) { (void)m; }

}  // namespace ferrowick
