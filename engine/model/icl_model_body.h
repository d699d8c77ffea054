#pragma once
// The tier-5 body of a model file (version 4): the transformer's dimensions, label statistics and
// parameters, then the context snapshot. The tensor table is not stored; the reader registers it
// again from the stored dimensions.
#include <string>

#include "engine/model/model.h"
#include "engine/model/model_bytes.h"
#include "icl/icl_saved.h"

namespace ferrowick {

// The version-4 header text: {"objective":"O","num_class":N,"tier":5}.
std::string BuildIclModelHeader(const IclSaved& saved);

// Appends the body; IOError when the snapshot's vectors do not hold the sizes its counts give.
void WriteIclBody(ByteWriter& w, const IclSaved& saved);

// Reads the body at the reader's position into model.icl_saved (with the objective and num_class
// of model.config) and sets model.num_outputs. A file is untrusted: every stored size is checked
// (the dimensions against the tier-5 ranges, the parameter count and the snapshot against the bytes
// that remain, the column count against the bin mappers that follow) before anything is allocated;
// each refusal is an IOError. Leaves the reader at the bin-mapper section.
void ReadIclBody(ByteReader& in, Model& model);

}  // namespace ferrowick
