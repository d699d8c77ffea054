/*
 * Writes and reads the tier-5 body of a model file: a tag byte, ten transformer dimensions, the
 * problem kind, the label mean and deviation, the parameter vector, then a context snapshot of
 * cells, missing flags, labels and row ids. WriteIclBody emits the fields in the order ReadIclBody
 * consumes them. The reader checks the dimensions through CheckedDims and matches the parameter
 * count against IclParameterCount. It then uses a copy of the reader to look past the parameters
 * and the snapshot to the bin-mapper count. Only when every size fits does it allocate an
 * IclSaved, fill it and attach it to the model.
 */
#include "engine/model/icl_model_body.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/errors.h"

namespace ferrowick {

namespace {

// Leading byte of the body; ReadIclBody refuses any other value.
constexpr uint8_t kIclEngineTag = 1;
// Same byte that model_file.cpp writes before the bin mappers that follow this body; the reader
// peeks at it.
constexpr uint8_t kBinMapperSectionTag = 0x42;
constexpr int kDimFields = 10;

// Every refusal in this file is an IOError with this prefix.
[[noreturn]] void Refuse(const std::string& detail) { throw IOError("v4 model: " + detail); }

// The ten stored dimensions, as read.
struct StoredDims {
  uint32_t v[kDimFields];  // n_cols, n_classes, n_out, d_model, row_dim, grid_layers, icl_layers,
                           // heads, cls_queries, ffn_mult
  bool is_classification;
};

// A file's dimensions must be ones that a validated configuration can train: the layer and width
// ranges are the configuration's own; the class and output counts must fit the problem kind.
IclDims CheckedDims(const StoredDims& s) {
  const uint32_t n_cols = s.v[0], n_classes = s.v[1], n_out = s.v[2];
  // The upper bound keeps the later cast to int32_t exact.
  if (n_cols < 1 || n_cols > static_cast<uint32_t>(INT32_MAX)) {
    Refuse("n_cols " + std::to_string(n_cols) + " is outside [1, 2147483647]");
  }
  const std::string counts = "n_classes " + std::to_string(n_classes) + " and n_out " + std::to_string(n_out);
  // A regression file must store exactly n_classes 0 and n_out 1; for example, 0 and 2 is refused.
  if (!s.is_classification && !(n_classes == 0 && n_out == 1)) {
    Refuse("a regression model has n_classes 0 and n_out 1, not " + counts);
  }
  // Example: 2 classes may store n_out 1 or 2; 3 classes need n_out 3, so 3 classes with n_out 1
  // is refused.
  if (s.is_classification && !(n_classes >= 2 && n_classes <= static_cast<uint32_t>(INT32_MAX) &&
                               (n_out == n_classes || (n_out == 1 && n_classes == 2)))) {
    Refuse("a classification model has 2 classes and n_out 1, or n_out equal to n_classes (at least 2), not " +
           counts);
  }
  // Tier 5 makes CheckStored apply its tier-5 ranges to the seven widths and layer counts; its
  // ConfigError becomes an IOError.
  Config ranges;
  ranges.tier = 5;
  ranges.icl_d_model = static_cast<int32_t>(s.v[3]);
  ranges.icl_row_dim = static_cast<int32_t>(s.v[4]);
  ranges.icl_grid_layers = static_cast<int32_t>(s.v[5]);
  ranges.icl_icl_layers = static_cast<int32_t>(s.v[6]);
  ranges.icl_heads = static_cast<int32_t>(s.v[7]);
  ranges.icl_cls_queries = static_cast<int32_t>(s.v[8]);
  ranges.icl_ffn_mult = static_cast<int32_t>(s.v[9]);
  try {
    ranges.CheckStored();
  } catch (const ConfigError& e) {
    Refuse(std::string("stored dimensions: ") + e.what());
  }
  // The values are taken back from the checked configuration, so IclDims holds exactly what
  // CheckStored judged.
  IclDims d;
  d.n_cols = static_cast<int32_t>(n_cols);
  d.n_classes = static_cast<int32_t>(n_classes);
  d.n_out = static_cast<int32_t>(n_out);
  d.d_model = ranges.icl_d_model;
  d.row_dim = ranges.icl_row_dim;
  d.grid_layers = ranges.icl_grid_layers;
  d.icl_layers = ranges.icl_icl_layers;
  d.heads = ranges.icl_heads;
  d.cls_queries = ranges.icl_cls_queries;
  d.ffn_mult = ranges.icl_ffn_mult;
  d.is_classification = s.is_classification;
  return d;
}

// Bytes of a snapshot body of n_rows x n_cols cells after its two counts: cells as float32, their
// missing flags, then a float32 label and an int32 row id per row.
unsigned __int128 SnapshotBytes(uint64_t n_rows, uint64_t n_cols) {
  // Uses 128 bits because both counts are below 2^32, so cells * 5 can exceed 64 bits. Example:
  // 100 rows of 8 columns give 800 cells, 800 * 5 + 100 * 8 = 4800 bytes.
  const unsigned __int128 cells = static_cast<unsigned __int128>(n_rows) * n_cols;
  return cells * 5 + static_cast<unsigned __int128>(n_rows) * 8;
}

}  // namespace

// Same keys that ReadIclHeaderConfig extracts with HeaderValue; the objective text is inserted as
// it stands.
std::string BuildIclModelHeader(const IclSaved& saved) {
  return "{\"objective\":\"" + saved.objective + "\",\"num_class\":" + std::to_string(saved.num_class) +
         ",\"tier\":5}";
}

void WriteIclBody(ByteWriter& w, const IclSaved& saved) {
  const IclModel& m = saved.model;
  const IclContextSnapshot& c = saved.context;
  // Negative counts are clamped to 0 only to form this product; the test below still refuses them.
  const size_t cells = static_cast<size_t>(c.n_rows < 0 ? 0 : c.n_rows) * static_cast<size_t>(c.n_cols < 0 ? 0 : c.n_cols);
  if (c.n_rows < 0 || c.n_cols < 0 || c.x.size() != cells || c.missing.size() != cells ||
      c.labels.size() != static_cast<size_t>(c.n_rows) || c.row_ids.size() != static_cast<size_t>(c.n_rows)) {
    throw IOError("Cannot write model: the context snapshot's vectors do not match its row and column counts");
  }
  const IclDims& d = m.dims;
  w.WriteU8(kIclEngineTag);
  // The order must match StoredDims, which ReadIclBody fills in sequence.
  for (int32_t v : {d.n_cols, d.n_classes, d.n_out, d.d_model, d.row_dim, d.grid_layers, d.icl_layers,
                    d.heads, d.cls_queries, d.ffn_mult}) {
    w.WriteU32(static_cast<uint32_t>(v));
  }
  w.WriteU8(d.is_classification ? 1 : 0);
  w.WriteF64(m.label_mean);
  w.WriteF64(m.label_std);
  // Stored as a u32 count; the reader requires it to equal IclParameterCount of the stored
  // dimensions.
  w.WriteU32(static_cast<uint32_t>(m.params.size()));
  for (float p : m.params) w.WriteF32(p);
  w.WriteU32(static_cast<uint32_t>(c.n_rows));
  w.WriteU32(static_cast<uint32_t>(c.n_cols));
  for (float v : c.x) w.WriteF32(v);
  // One byte per missing flag: the fifth byte per cell in SnapshotBytes.
  w.WriteBytes(c.missing.data(), c.missing.size());
  for (float v : c.labels) w.WriteF32(v);
  for (int32_t id : c.row_ids) w.WriteI32(id);
}

void ReadIclBody(ByteReader& in, Model& model) {
  // remaining() is tested first, so an empty body gives this message instead of a truncation
  // error.
  if (in.remaining() < 1 || in.U8("engine_tag") != kIclEngineTag) {
    Refuse("unknown engine_tag (expected 1 = ICL)");
  }
  StoredDims stored;
  for (uint32_t& v : stored.v) v = in.U32("v4 model dimensions");
  stored.is_classification = in.U8("v4 model dimensions") != 0;
  const IclDims dims = CheckedDims(stored);
  const double label_mean = in.F64("v4 model label statistics");
  const double label_std = in.F64("v4 model label statistics");
  const uint32_t P = in.U32("v4 model parameter count");
  // Checked before the byte count, so a count that disagrees with the dimensions is refused even
  // when the file is long enough.
  if (static_cast<uint64_t>(P) != IclParameterCount(dims)) Refuse("weight count mismatch (corrupted dims?)");
  in.NeedItems(P, 4, "v4 model parameters");

  // The snapshot's counts and the bin-mapper count that follows, read ahead so that all of them are
  // known to fit before the first allocation.
  ByteReader ahead = in;
  // Only the copy moves past the parameters; NeedItems above already proved those P * 4 bytes
  // exist, so this Skip cannot throw.
  ahead.Skip(static_cast<size_t>(P) * 4, "v4 model parameters");
  // Eight bytes: the row and column counts, read unchecked after this test.
  if (ahead.remaining() < 8) Refuse("truncated snapshot");
  const uint32_t n_rows = ahead.U32Unchecked();
  const uint32_t n_cols = ahead.U32Unchecked();
  // n_cols must equal the stored dimension; n_rows is capped so it fits the snapshot's int32_t
  // field.
  if (n_rows > static_cast<uint32_t>(INT32_MAX) || n_cols != static_cast<uint32_t>(dims.n_cols)) {
    Refuse("context snapshot shape mismatch");
  }
  const unsigned __int128 snapshot_bytes = SnapshotBytes(n_rows, n_cols);
  // Compared in 128 bits before narrowing, so a huge product cannot wrap to a small size.
  if (snapshot_bytes > ahead.remaining()) Refuse("truncated snapshot");
  ahead.Skip(static_cast<size_t>(snapshot_bytes), "v4 model snapshot");
  // Prediction encodes each column with its own mapper.
  uint32_t mappers = 0;
  // Five bytes are the tag and the u32 count. If the section is absent, mappers stays 0, and since
  // n_cols is at least 1 the file is refused.
  if (ahead.remaining() >= 5 && ahead.U8("bin mapper section") == kBinMapperSectionTag) {
    mappers = ahead.U32("bin mapper count");
  }
  if (mappers != n_cols) {
    Refuse("the context snapshot has " + std::to_string(n_cols) + " columns but the file holds " +
           std::to_string(mappers) + " bin mappers");
  }

  auto saved = std::make_shared<IclSaved>();
  IclModel& m = saved->model;
  // The first allocation, reached only after every stored size has been shown to fit.
  m.AllocateTensors(dims);
  // Second guard, in case AllocateTensors sizes params differently from IclParameterCount.
  if (m.params.size() != P) Refuse("weight count mismatch (corrupted dims?)");
  m.label_mean = label_mean;
  m.label_std = label_std;
  // Reads through in, not the copy; these are the bytes the copy skipped.
  for (float& p : m.params) p = in.F32("v4 model parameters");

  IclContextSnapshot& c = saved->context;
  // Read again through the real reader; they equal the n_rows and n_cols checked ahead.
  c.n_rows = static_cast<int32_t>(in.U32("v4 model snapshot"));
  c.n_cols = static_cast<int32_t>(in.U32("v4 model snapshot"));
  const size_t cells = static_cast<size_t>(n_rows) * n_cols;
  c.x.resize(cells);
  for (float& v : c.x) v = in.F32("v4 model snapshot");
  c.missing.resize(cells);
  for (uint8_t& v : c.missing) v = in.U8("v4 model snapshot");
  c.labels.resize(n_rows);
  for (float& v : c.labels) v = in.F32("v4 model snapshot");
  c.row_ids.resize(n_rows);
  for (int32_t& v : c.row_ids) v = in.I32("v4 model snapshot");

  // The objective and class count come from the header already parsed into model.config, not from
  // the body.
  saved->objective = model.config.objective;
  saved->num_class = model.config.num_class;
  model.num_outputs = dims.n_out;
  model.icl_saved = std::move(saved);
}

}  // namespace ferrowick
