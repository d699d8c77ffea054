#pragma once
// What a trained tier-5 model keeps: the transformer's parameters with their label statistics, the
// context rows that every prediction attends to, and the objective it was trained for. Shared by
// the engine that trained (or loaded) it and the Model that the model file writes.
#include <cstdint>
#include <string>

#include "icl/context_snapshot.h"
#include "icl/icl_model.h"

namespace ferrowick {

struct IclSaved {
  IclModel model;
  IclContextSnapshot context;
  std::string objective;
  int32_t num_class = 1;
};

}  // namespace ferrowick
