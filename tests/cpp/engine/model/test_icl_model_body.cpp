// The version-4 (tier-5) model file: its layout, a round trip of every stored field, and the checks
// that a damaged file meets before anything is allocated.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/model/model.h"
#include "engine/model/model_file.h"
#include "icl/icl_saved.h"
#include "model_file_fixture.h"
#include "tests/cpp/icl/icl_test_fixture.h"

namespace ferrowick {
namespace {

using testing_model::Bytes;
using testing_model::FixChecksum;
using testing_model::ReadBytes;
using testing_model::WriteBytes;

// Files share one prefix under the gtest temp dir, and names are reused across cases, so each
// write replaces the previous file.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "fwk_icl_body_" + name; }

// A small binary-classification model with a context of five rows over three columns.
Model IclReferenceModel() {
  // The context is 5 rows by 3 columns, so x and missing hold 15 entries each. x runs from -1.0 in
  // steps of 0.125 up to 0.75. missing marks cells 0, 4, 8 and 12.
  auto saved = std::make_shared<IclSaved>();
  const IclDims dims = icl_test::SmallDims(3, 2, 1, true);
  saved->model = icl_test::RandomModel(dims, 3);
  saved->model.label_mean = 0.25;
  saved->model.label_std = 1.5;
  IclContextSnapshot& c = saved->context;
  c.n_rows = 5;
  c.n_cols = 3;
  for (int i = 0; i < 15; ++i) {
    c.x.push_back(0.125f * static_cast<float>(i) - 1.0f);
    c.missing.push_back(i % 4 == 0 ? 1 : 0);
  }
  c.labels = {0, 1, 1, 0, 1};
  c.row_ids = {9, 4, 7, 0, 2};
  saved->objective = "binary";
  saved->num_class = 1;
  Model m;
  m.num_outputs = 1;
  m.config.tier = 5;
  m.config.objective = "binary";
  m.icl_saved = saved;
  // One bin mapper per context column; the loader checks that the mapper count equals n_cols.
  for (int f = 0; f < 3; ++f) {
    BinMapper b;
    b.upper_bounds = {0.0f, 1.0f + static_cast<float>(f)};
    m.bin_mappers.push_back(b);
  }
  return m;
}

// The file straight from the byte layout, with the given header text.
std::vector<uint8_t> EncodeIcl(const Model& m, const std::string& header) {
  // Writes version 4, an engine tag byte, ten u32 dimensions, a classification byte, label mean
  // and std as f64, then the counted parameters. The snapshot follows with rows and columns, x as
  // f32, missing as raw bytes, labels as f32 and row ids as i32. Last come the 0x42 byte, the bin
  // mappers and the CRC.
  const IclSaved& s = *m.icl_saved;
  const IclDims& d = s.model.dims;
  Bytes o;
  o.b = {'F', 'W', 'K', 'M'};
  o.u32(4);
  o.str(header);
  o.u8(1);
  for (int32_t v : {d.n_cols, d.n_classes, d.n_out, d.d_model, d.row_dim, d.grid_layers, d.icl_layers, d.heads,
                    d.cls_queries, d.ffn_mult}) {
    o.u32(static_cast<uint32_t>(v));
  }
  o.u8(d.is_classification ? 1 : 0);
  o.f64(s.model.label_mean);
  o.f64(s.model.label_std);
  o.u32(static_cast<uint32_t>(s.model.params.size()));
  for (float p : s.model.params) o.f32(p);
  o.u32(static_cast<uint32_t>(s.context.n_rows));
  o.u32(static_cast<uint32_t>(s.context.n_cols));
  for (float v : s.context.x) o.f32(v);
  // One byte per cell, copied as is, with no count in front; the loader derives the length from
  // n_rows times n_cols.
  o.b.insert(o.b.end(), s.context.missing.begin(), s.context.missing.end());
  for (float v : s.context.labels) o.f32(v);
  for (int32_t v : s.context.row_ids) o.i32(v);
  o.u8(0x42);
  o.u32(static_cast<uint32_t>(m.bin_mappers.size()));
  // Each mapper is written as type 0 with max_category 0 and an empty category list, so only
  // upper_bounds carries data.
  for (const BinMapper& b : m.bin_mappers) {
    o.u8(0);
    o.i32(0);
    o.u32(static_cast<uint32_t>(b.upper_bounds.size()));
    for (float x : b.upper_bounds) o.f32(x);
    o.u32(0);
  }
  testing_model::AppendChecksum(o.b);
  return o.b;
}

// The header is stored as a length-prefixed string, and its length shifts every offset in Layout.
const char* const kHeader = "{\"objective\":\"binary\",\"num_class\":1,\"tier\":5}";

// Positions in the reference file.
struct Layout {
  size_t body, dims, is_classification, params_count, snapshot, mappers;
};

// With h the header length, body = 12 + h: four magic, four version and four length bytes. The
// engine tag byte comes next, so dims start at body + 1. Ten u32 dimensions bring the flag to body
// + 41. Two f64 values bring the count to body + 58. Parameters start at body + 62. The snapshot
// takes 8 + 5 * 15 + 8 * 5 = 123 bytes: 4 + 1 bytes per cell and 4 + 4 per row.
Layout LayoutOf(const Model& m) {
  Layout l;
  l.body = 12 + std::string(kHeader).size();
  l.dims = l.body + 1;
  l.is_classification = l.body + 41;
  l.params_count = l.body + 58;
  l.snapshot = l.body + 62 + 4 * m.icl_saved->model.params.size();
  l.mappers = l.snapshot + 8 + 5 * 15 + 8 * 5;
  return l;
}

// Overwrites four bytes in place, low byte first, without changing the vector's size.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Recomputes the CRC first, so the load fails on the damaged field rather than on the checksum.
// Exceptions other than IOError propagate.
std::string LoadError(std::vector<uint8_t> bytes, const std::string& name) {
  FixChecksum(bytes);
  const std::string path = TempPath(name);
  WriteBytes(path, bytes);
  try {
    ReadModelFile(path);
  } catch (const IOError& e) {
    return e.what();
  }
  return "<no IOError>";
}

// The writer's output must equal EncodeIcl byte for byte, and both info lines are matched exactly,
// including the byte count and the parameter count.
TEST(IclModelFile, WriterFollowsTheLayoutAndEveryFieldComesBack) {
  const Model m = IclReferenceModel();
  const std::string path = TempPath("round.fwk");
  ::testing::internal::CaptureStderr();
  WriteModelFile(m, path);
  const std::string saved_log = ::testing::internal::GetCapturedStderr();
  const std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_EQ(bytes, EncodeIcl(m, kHeader));
  // Byte 4 is the low byte of the version word, right after the four magic bytes.
  EXPECT_EQ(bytes[4], 4);
  EXPECT_EQ(saved_log, "[FERROWICK INFO]  ICL model saved to " + path + " (" + std::to_string(bytes.size()) + " bytes)\n");

  ::testing::internal::CaptureStderr();
  const Model r = ReadModelFile(path);
  const std::string loaded_log = ::testing::internal::GetCapturedStderr();
  const size_t P = m.icl_saved->model.params.size();
  EXPECT_EQ(loaded_log, "[FERROWICK INFO]  ICL model loaded from " + path + " (" + std::to_string(P) +
                            " params, context=5 rows)\n");
  ASSERT_NE(r.icl_saved, nullptr);
  const IclSaved& a = *m.icl_saved;
  const IclSaved& b = *r.icl_saved;
  EXPECT_TRUE(icl_test::SameBytes(a.model.params, b.model.params));
  // The file holds no tensor table, so matching tensor counts and offsets show that the loader
  // rebuilds them from the stored dimensions.
  EXPECT_EQ(b.model.tensors.size(), a.model.tensors.size());
  EXPECT_EQ(b.model.TensorOffset("hd.b"), a.model.TensorOffset("hd.b"));
  EXPECT_EQ(b.model.label_mean, 0.25);
  EXPECT_EQ(b.model.label_std, 1.5);
  EXPECT_EQ(b.model.dims.d_model, 8);
  EXPECT_TRUE(b.model.dims.is_classification);
  EXPECT_EQ(b.context.n_rows, 5);
  EXPECT_EQ(b.context.n_cols, 3);
  EXPECT_EQ(b.context.x, a.context.x);
  EXPECT_EQ(b.context.missing, a.context.missing);
  EXPECT_EQ(b.context.labels, a.context.labels);
  EXPECT_EQ(b.context.row_ids, a.context.row_ids);
  EXPECT_EQ(b.objective, "binary");
  EXPECT_EQ(b.num_class, 1);
  EXPECT_TRUE(r.iterations.empty());
  EXPECT_EQ(r.num_outputs, 1);
  EXPECT_EQ(r.config.tier, 5);
  EXPECT_EQ(r.config.objective, "binary");
  ASSERT_EQ(r.bin_mappers.size(), 3u);
  EXPECT_EQ(r.bin_mappers[2].upper_bounds, m.bin_mappers[2].upper_bounds);
}

// Only objective and num_class are taken from the header. tier stays 5 even when the header says 3
// or 0, learning_rate keeps its default, a missing num_class becomes 1 and a missing objective
// becomes empty.
TEST(IclModelFile, HeaderGivesOnlyTheObjectiveAndClassCount) {
  const Model m = IclReferenceModel();
  struct Case {
    const char* header;
    const char* objective;
    int32_t num_class;
  };
  const Case cases[] = {{"{\"objective\":\"multiclass\",\"tier\":3}", "multiclass", 1},
                        {"{\"num_class\":4,\"tier\":0,\"learning_rate\":0.5}", "", 4},
                        {"{}", "", 1}};
  for (const Case& k : cases) {
    const std::string path = TempPath("header.fwk");
    WriteBytes(path, EncodeIcl(m, k.header));
    ::testing::internal::CaptureStderr();
    const Model r = ReadModelFile(path);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.config.tier, 5) << k.header;
    EXPECT_EQ(r.config.objective, k.objective);
    EXPECT_EQ(r.config.num_class, k.num_class);
    EXPECT_EQ(r.config.learning_rate, Config().learning_rate);
    EXPECT_EQ(r.icl_saved->objective, k.objective);
    EXPECT_EQ(r.icl_saved->num_class, k.num_class);
  }
  const std::string path = TempPath("badheader.fwk");
  WriteBytes(path, EncodeIcl(m, "{\"num_class\":abc}"));
  // A malformed number escapes as std::invalid_argument, while an objective that is read but
  // refused becomes an IOError with the stored-configuration prefix.
  EXPECT_THROW(ReadModelFile(path), std::invalid_argument);
  EXPECT_EQ(LoadError(EncodeIcl(m, "{\"objective\":\"lambdarank\"}"), "rank").rfind("Invalid model file: stored configuration: ", 0), 0u);
}

TEST(IclModelFile, DamagedBodiesAreRefusedNamingTheField) {
  const Model m = IclReferenceModel();
  const std::vector<uint8_t> good = EncodeIcl(m, kHeader);
  const Layout l = LayoutOf(m);
  const uint32_t P = static_cast<uint32_t>(m.icl_saved->model.params.size());
  struct Case {
    const char* name;
    size_t at;       // where a uint32 is put (or the byte, for the tag and the problem kind)
    uint32_t value;  //
    bool byte;
    const char* expect;
  };
  // Offset of the i-th of the ten dimensions in EncodeIcl's order; for example, dim(3) = dims + 12
  // is d_model and dim(7) is heads.
  auto dim = [&](int i) { return l.dims + 4 * static_cast<size_t>(i); };
  const Case cases[] = {
      {"engine tag", l.body, 2, true, "v4 model: unknown engine_tag (expected 1 = ICL)"},
      {"d_model", dim(3), 16, false, "v4 model: weight count mismatch (corrupted dims?)"},
      {"parameter count", l.params_count, P + 1, false, "v4 model: weight count mismatch (corrupted dims?)"},
      {"snapshot columns", l.snapshot + 4, 4, false, "v4 model: context snapshot shape mismatch"},
      {"snapshot rows top bit", l.snapshot, 0x80000005u, false, "v4 model: context snapshot shape mismatch"},
      {"snapshot rows", l.snapshot, 1005, false, "v4 model: truncated snapshot"},
      {"bin mappers", l.mappers + 1, 2, false, "v4 model: the context snapshot has 3 columns but the file holds 2 bin mappers"},
      {"no bin mappers", l.mappers, 0, true, "v4 model: the context snapshot has 3 columns but the file holds 0 bin mappers"},
      {"n_cols 0", dim(0), 0, false, "v4 model: n_cols 0 is outside [1, 2147483647]"},
      {"n_cols top bit", dim(0), 0x80000000u, false, "v4 model: n_cols 2147483648 is outside [1, 2147483647]"},
      {"one class", dim(1), 1, false, "v4 model: a classification model has 2 classes and n_out 1, or n_out equal to "
                                      "n_classes (at least 2), not n_classes 1 and n_out 1"},
      {"outputs unlike classes", dim(2), 3, false, "not n_classes 2 and n_out 3"},
      {"regression with classes", l.is_classification, 0, true,
       "v4 model: a regression model has n_classes 0 and n_out 1, not n_classes 2 and n_out 1"},
      {"heads 9", dim(7), 9, false, "v4 model: stored dimensions: icl_heads must be in [1, 8]"},
      {"heads 0", dim(7), 0, false, "v4 model: stored dimensions: icl_heads must be in [1, 8]"},
      {"heads 3", dim(7), 3, false, "v4 model: stored dimensions: icl_d_model must be in [8, 256] and divisible by icl_heads"},
      {"d_model huge", dim(3), 0xFFFFFFF8u, false, "icl_d_model must be in [8, 256]"},
      {"row_dim 4", dim(4), 4, false, "v4 model: stored dimensions: icl_row_dim must be in [8, 512] and divisible by icl_heads"},
      {"grid layers 0", dim(5), 0, false, "v4 model: stored dimensions: icl_grid_layers must be in [1, 8]"},
      {"grid layers 9", dim(5), 9, false, "icl_grid_layers must be in [1, 8]"},
      {"icl layers 13", dim(6), 13, false, "v4 model: stored dimensions: icl_icl_layers must be in [1, 12]"},
      {"cls queries 17", dim(8), 17, false, "v4 model: stored dimensions: icl_cls_queries must be in [1, 16]"},
      {"ffn 5", dim(9), 5, false, "v4 model: stored dimensions: icl_ffn_mult must be in [1, 4]"},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> b = good;
    if (k.byte) {
      // Byte cases store only the low eight bits of value.
      b[k.at] = static_cast<uint8_t>(k.value);
    } else {
      PutU32(b, k.at, k.value);
    }
    const std::string text = LoadError(b, "damaged.fwk");
    EXPECT_NE(text.find(k.expect), std::string::npos) << k.name << ": " << text;
  }

  // A body that ends after the header, and one whose parameters would need more bytes than the
  // file has left (a count the dimensions give, of 16 million floats).
  std::vector<uint8_t> bare(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(l.body));
  // The four added bytes are replaced by FixChecksum with the CRC, so the body after the header is
  // empty and the first missing field is the engine tag.
  bare.resize(bare.size() + 4);
  EXPECT_EQ(LoadError(bare, "bare.fwk"), "v4 model: unknown engine_tag (expected 1 = ICL)");
  // The dimensions are widened and the stored count is set to match them, so both count checks
  // pass and only the length check against the remaining bytes can fail, before any allocation.
  IclDims wide = m.icl_saved->model.dims;
  wide.n_cols = 1000000;
  std::vector<uint8_t> huge = good;
  PutU32(huge, dim(0), 1000000);
  PutU32(huge, l.params_count, static_cast<uint32_t>(IclParameterCount(wide)));
  EXPECT_EQ(LoadError(huge, "huge.fwk"), "Model file truncated: v4 model parameters runs past the end of the file");

  // The checksum is never read as data: without the mapper section and two bytes of the last row
  // id, the snapshot would need two of the checksum's bytes.
  std::vector<uint8_t> short_ids(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(l.mappers - 2));
  // The four added bytes become the CRC after LoadError, so the last row id is two bytes short.
  short_ids.resize(short_ids.size() + 4);
  EXPECT_EQ(LoadError(short_ids, "short.fwk"), "v4 model: truncated snapshot");
}

// IclParameterCount must equal the size AllocateTensors gives, for classification and regression
// dims alike; the fixed 716545 pins the count for one larger configuration.
TEST(IclModelFile, ParameterCountMatchesTheRegistry) {
  for (const IclDims& d : {icl_test::SmallDims(3, 2, 1, true), icl_test::SmallDims(7, 0, 1, false),
                           icl_test::SmallDims(1, 5, 5, true), IclDims{10, 2, 1, 64, 128, 3, 4, 4, 4, 2, true}}) {
    IclModel m;
    m.AllocateTensors(d);
    EXPECT_EQ(IclParameterCount(d), m.params.size());
  }
  EXPECT_EQ(IclParameterCount(IclDims{10, 2, 1, 64, 128, 3, 4, 4, 4, 2, true}), 716545u);
}

}  // namespace
}  // namespace ferrowick
