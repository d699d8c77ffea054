/*
 * Exercises the binary model file reader and writer together with the header-text helpers they
 * share. Models come from ReferenceModel and are written either with WriteModelFile or with the
 * fixture's EncodeModel, then read back with ReadModelFile and compared field by field. Damaged
 * byte images are resealed with FixChecksum so that the checksum passes and the reader's later
 * checks are reached. Byte offsets are computed by hand from the header length stored as a
 * little-endian word at byte 8. Error texts are compared exactly or by substring, so any change to
 * a reader message must be matched here.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/model/model.h"
#include "engine/model/model_file.h"
#include "model_file_fixture.h"

namespace ferrowick {
namespace {

using testing_model::Bytes;
using testing_model::EncodeModel;
using testing_model::FixChecksum;
using testing_model::ReadBytes;
using testing_model::ReferenceModel;
using testing_model::WriteBytes;

// Names live under gtest's temporary directory. Reusing a name overwrites the earlier file, which
// the case loops rely on.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "fwk_model_file_" + name; }

// Returns the IOError message, or the sentinel "<no IOError>" when the load succeeds. Any other
// exception type passes through to the caller.
std::string IOErrorText(const std::string& path) {
  try {
    ReadModelFile(path);
  } catch (const IOError& e) {
    return e.what();
  }
  return "<no IOError>";
}

// Writes the raw bytes unchanged, with no resealing, so the caller decides whether the checksum is
// valid.
std::string LoadBytesError(const std::vector<uint8_t>& bytes, const std::string& name) {
  const std::string path = TempPath(name);
  WriteBytes(path, bytes);
  return IOErrorText(path);
}

// Compares the node arrays element by element, so two trees are equal only when they have the same
// node count and the same order.
void ExpectTreesEqual(const Tree& a, const Tree& b) {
  EXPECT_EQ(a.num_leaves, b.num_leaves);
  EXPECT_EQ(a.split_feature, b.split_feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.right_child, b.right_child);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.cat_mask, b.cat_mask);
}

// Compares everything but the fields a version does not store (masks, step and tau).
void ExpectRecordsEqual(const IterationRecord& a, const IterationRecord& b, bool masks_and_context) {
  // ASSERT rather than EXPECT: on a size mismatch the function returns before the loop below can
  // index past the shorter vector.
  ASSERT_EQ(a.token_trees.size(), b.token_trees.size());
  for (size_t p = 0; p < a.token_trees.size(); ++p) ExpectTreesEqual(a.token_trees[p], b.token_trees[p]);
  ExpectTreesEqual(a.gate_tree, b.gate_tree);
  EXPECT_EQ(a.num_tokens, b.num_tokens);
  EXPECT_EQ(a.num_heads, b.num_heads);
  EXPECT_EQ(a.num_outputs, b.num_outputs);
  EXPECT_EQ(a.d_attn, b.d_attn);
  EXPECT_EQ(a.attention_mode, b.attention_mode);
  EXPECT_EQ(a.tier, b.tier);
  EXPECT_EQ(a.leaf_values, b.leaf_values);
  EXPECT_EQ(a.leaves_per_token, b.leaves_per_token);
  EXPECT_EQ(a.gate_queries, b.gate_queries);
  EXPECT_EQ(a.gate_leaves, b.gate_leaves);
  EXPECT_EQ(a.token_keys, b.token_keys);
  EXPECT_EQ(a.pair_queries, b.pair_queries);
  EXPECT_EQ(a.pair_keys, b.pair_keys);
  EXPECT_EQ(a.token_bias, b.token_bias);
  EXPECT_EQ(a.pair_bias, b.pair_bias);
  EXPECT_EQ(a.head_weights, b.head_weights);
  EXPECT_EQ(a.pair_head_weights, b.pair_head_weights);
  if (masks_and_context) {
    EXPECT_EQ(a.token_masks, b.token_masks);
    EXPECT_EQ(a.row_context_step, b.row_context_step);
    EXPECT_EQ(a.row_context_tau, b.row_context_tau);
  }
}

// The ASSERT on size keeps the per-feature loop inside both vectors.
void ExpectMappersEqual(const std::vector<BinMapper>& a, const std::vector<BinMapper>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t f = 0; f < a.size(); ++f) {
    EXPECT_EQ(a[f].type, b[f].type);
    EXPECT_EQ(a[f].upper_bounds, b[f].upper_bounds);
    EXPECT_EQ(a[f].category_bins, b[f].category_bins);
    EXPECT_EQ(a[f].max_category, b[f].max_category);
  }
}

// Standard CRC-32 (0xEDB88320), which the model file must not accept.
uint32_t StandardCrc32(const uint8_t* p, size_t n) {
  // Register starts all ones and is inverted again on return; each byte is shifted out
  // least-significant bit first.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? 0xEDB88320u : 0u);
  }
  return c ^ 0xFFFFFFFFu;
}

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Little-endian store: v = 0x01020304 puts bytes 04 03 02 01 at at..at+3. There is no bounds
  // check, so at + 3 must lie inside b.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened to uint32_t before the 24-bit shift. Otherwise the uint8_t would
  // promote to int, and a byte of 0x80 or more would shift into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Pins ModelCrc32 to fixed check values. An empty input, even through a null pointer, must give
// zero.
TEST(ModelCrc32, CheckValues) {
  const std::string abc = "abc";
  const std::string digits = "123456789";
  EXPECT_EQ(ModelCrc32(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()), 0x87554568u);
  EXPECT_EQ(ModelCrc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xA5BB3E39u);
  EXPECT_EQ(ModelCrc32(nullptr, 0), 0x00000000u);
}

// The writer emits nine keys in a fixed order with no spaces, and string values are quoted.
// Readers and HeaderWith depend on this exact text.
TEST(ModelHeader, DefaultBinaryConfig) {
  Config c;
  c.objective = "binary";
  EXPECT_EQ(BuildModelHeader(c),
            "{\"objective\":\"binary\",\"num_class\":1,\"tier\":2,\"num_tokens\":8,\"num_heads\":2,"
            "\"d_attn\":4,\"attention_mode\":\"qk_leaf\",\"eta_attn\":0.5,\"learning_rate\":0.05}");
}

// Six significant digits: 0.0123456789 rounds to 0.0123457, 1234567 needs an exponent
// (1.23457e+06), 123456 still fits in six digits, and 0.00001 switches to exponent form (1e-05).
TEST(ModelHeader, SixSignificantDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.05, "0.05"},          {1.0, "1"},        {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {0.0123456789, "0.0123457"}, {1234567, "1.23457e+06"}, {123456, "123456"}, {-2.5, "-2.5"},
      {1e100, "1e+100"}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.learning_rate = c.first;
    const std::string h = BuildModelHeader(cfg);
    EXPECT_EQ(HeaderValue(h, "learning_rate"), c.second) << h;
  }
}

// HeaderValue returns the raw text between "key": and the next comma or closing brace, without
// trimming or unquoting. A comma inside a quoted value therefore cuts it, as with "multi,class"
// becoming "multi with its opening quote.
TEST(ModelHeader, HeaderValueAndNumberParsing) {
  const std::string h = "{\"objective\":\"multi,class\",\"num_class\": 12x,\"tier\":\"\"}";
  EXPECT_EQ(HeaderValue(h, "objective"), "\"multi");
  EXPECT_EQ(HeaderValue(h, "num_class"), " 12x");
  EXPECT_EQ(HeaderValue(h, "tier"), "\"\"");
  // A key that is absent gives the empty string, and a value with no closing brace runs to the end
  // of the text.
  EXPECT_EQ(HeaderValue(h, "missing"), "");
  EXPECT_EQ(HeaderValue("{\"a\":7", "a"), "7");

  // Only empty text maps to zero. Leading spaces and trailing junk are accepted, as " 12x" gives
  // 12.
  EXPECT_EQ(StoiOrZero(""), 0);
  EXPECT_EQ(StoiOrZero(" 12x"), 12);
  EXPECT_EQ(StoiOrZero("-7"), -7);
  EXPECT_EQ(StodOrZero(""), 0.0);
  // Trailing characters after the number, such as a closing brace, are ignored.
  EXPECT_EQ(StodOrZero("0.0123457}"), 0.0123457);

  // Converts the thrown exception type into a prefix so that both the type and the message can be
  // checked with a single comparison; "none" means nothing was thrown.
  auto message = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const std::invalid_argument& e) {
      return std::string("invalid_argument:") + e.what();
    } catch (const std::out_of_range& e) {
      return std::string("out_of_range:") + e.what();
    }
    return "none";
  };
  EXPECT_EQ(message([] { StoiOrZero("abc"); }), "invalid_argument:invalid stoi argument");
  // 3000000000 exceeds the int range, and 1e999 exceeds the double range; both raise out_of_range
  // rather than returning zero.
  EXPECT_EQ(message([] { StoiOrZero("3000000000"); }), "out_of_range:stoi argument out of range");
  EXPECT_EQ(message([] { StodOrZero("x1"); }), "invalid_argument:invalid stod argument");
  EXPECT_EQ(message([] { StodOrZero("1e999"); }), "out_of_range:stod argument out of range");
}

// Stderr is captured so that the save and load log lines can be checked. The saved-size line must
// report exactly the file's length on disk.
TEST(ModelFile, RoundTripKeepsEveryStoredField) {
  const Model m = ReferenceModel();
  const std::string path = TempPath("roundtrip.fwk");
  ::testing::internal::CaptureStderr();
  WriteModelFile(m, path);
  const Model r = ReadModelFile(path);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const size_t size = ReadBytes(path).size();
  EXPECT_NE(log.find("[FERROWICK INFO]  Model saved to " + path + " (" + std::to_string(size) + " bytes)\n"),
            std::string::npos) << log;
  // "2 blocks" is the number of iteration records in the reference model.
  EXPECT_NE(log.find("[FERROWICK INFO]  Model loaded from " + path + ", 2 blocks\n"), std::string::npos) << log;

  EXPECT_EQ(r.num_outputs, 1);
  EXPECT_EQ(r.init_scores, m.init_scores);
  ASSERT_EQ(r.iterations.size(), 2u);
  for (size_t i = 0; i < 2; ++i) ExpectRecordsEqual(r.iterations[i], m.iterations[i], true);
  ExpectMappersEqual(r.bin_mappers, m.bin_mappers);
  // Three context rows from the reference model survive the trip, while icl_saved is not restored
  // and reads back false.
  EXPECT_EQ(r.num_context_rows, 3);
  EXPECT_EQ(r.context_bins, m.context_bins);
  EXPECT_FALSE(r.icl_saved);
  // The nine header keys come back; the learning rate with six significant digits; everything
  // else has its default.
  EXPECT_EQ(r.config.objective, "regression");
  EXPECT_EQ(r.config.num_class, 1);
  EXPECT_EQ(r.config.tier, 3);
  EXPECT_EQ(r.config.num_tokens, 2);
  EXPECT_EQ(r.config.num_heads, 2);
  EXPECT_EQ(r.config.d_attn, 4);
  EXPECT_EQ(r.config.attention_mode, "qk_leaf");
  EXPECT_EQ(r.config.eta_attn, 0.25);
  // Only the six-digit text is stored, so the value reads back as 0.0123457.
  EXPECT_EQ(r.config.learning_rate, 0.0123457);
  // Keys absent from the header take Config's defaults rather than the saved model's values.
  EXPECT_EQ(r.config.num_iterations, Config().num_iterations);
  EXPECT_EQ(r.config.seed, Config().seed);
}

// Two writes of the same model must be byte-identical, so no time stamps or unordered containers
// may reach the output.
TEST(ModelFile, WriterMatchesTheLayoutAndIsDeterministic) {
  const Model m = ReferenceModel();
  const std::string p1 = TempPath("det1.fwk");
  const std::string p2 = TempPath("det2.fwk");
  WriteModelFile(m, p1);
  WriteModelFile(m, p2);
  const std::vector<uint8_t> a = ReadBytes(p1);
  EXPECT_EQ(a, ReadBytes(p2));
  // The independent encoder gives the same bytes.
  EXPECT_EQ(a, EncodeModel(m, 5, BuildModelHeader(m.config)));
}

TEST(ModelFile, EmptyModelRoundTrips) {
  // An empty model needs no records, mappers or context, but the container still carries every
  // section count.
  Model m;  // what an untrained booster saves
  const std::string path = TempPath("empty.fwk");
  WriteModelFile(m, path);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // The word at offset 8 is the length of the header text that starts at offset 12.
  const size_t header = GetU32(bytes, 8);
  // magic, version, header, outputs, init count, record count, context rows and bytes, "B", count, crc
  EXPECT_EQ(bytes.size(), 12 + header + 4 + 4 + 4 + 8 + 1 + 4 + 4);
  const Model r = ReadModelFile(path);
  EXPECT_EQ(r.num_outputs, 1);
  EXPECT_TRUE(r.init_scores.empty());
  EXPECT_TRUE(r.iterations.empty());
  EXPECT_TRUE(r.bin_mappers.empty());
  EXPECT_EQ(r.num_context_rows, 0);
}

// A default Tree is a single leaf with no nodes, and it must be stored as its leaf count with no
// node arrays after it.
TEST(ModelFile, OneLeafTreeIsItsLeafCountAlone) {
  Model m;
  IterationRecord r;
  r.num_tokens = 1;
  r.num_heads = 1;
  r.num_outputs = 1;
  r.d_attn = 1;
  r.token_trees = {Tree()};
  r.leaves_per_token = {1};
  r.gate_leaves = 1;
  r.attention_mode = "qk_leaf";
  r.leaf_values = {0.5f};
  r.gate_queries = {1.0f};
  r.token_keys = {1.0f};
  r.token_bias = {0.0f};
  r.head_weights = {1.0f, 0, 0, 0};
  m.iterations = {r};
  const std::string path = TempPath("oneleaf.fwk");
  WriteModelFile(m, path);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // With no init scores, the first record starts right after the outputs, init-count and
  // record-count words.
  const size_t at = 12 + GetU32(bytes, 8) + 4 + 4 + 4;  // first record
  // 24 bytes of counts, then a 4-byte length and the 7 characters of the mode, then one 4-byte
  // leaves_per_token entry: 39 bytes past the record start.
  const size_t token = at + 24 + 4 + 7 + 4;             // after counts, "qk_leaf", leaves_per_token
  EXPECT_EQ(GetU32(bytes, token), 1u);
  EXPECT_EQ(GetU32(bytes, token + 4), 1u);  // the gate tree follows at once
  EXPECT_EQ(bytes[token + 8], 1);           // then tag 1 of leaf_values
  EXPECT_EQ(ReadModelFile(path).iterations.size(), 1u);
}

// Versions 2 and 3 predate the row-context fields, so step and tau load as 0 and 1 and no context
// rows come back. Token masks exist from version 3 on.
TEST(ModelFile, OlderVersionsLoadWithDefaults) {
  const Model m = ReferenceModel();
  for (uint32_t version : {2u, 3u}) {
    const std::string path = TempPath("v" + std::to_string(version) + ".fwk");
    WriteBytes(path, EncodeModel(m, version, BuildModelHeader(m.config)));
    const Model r = ReadModelFile(path);
    ASSERT_EQ(r.iterations.size(), 2u) << version;
    for (size_t i = 0; i < 2; ++i) {
      // The false flag skips masks, step and tau, which these versions may not store.
      ExpectRecordsEqual(r.iterations[i], m.iterations[i], false);
      EXPECT_EQ(r.iterations[i].row_context_step, 0.0f);
      EXPECT_EQ(r.iterations[i].row_context_tau, 1.0f);
    }
    if (version == 2) {
      EXPECT_TRUE(r.iterations[0].token_masks.empty());
    } else {
      EXPECT_EQ(r.iterations[0].token_masks, m.iterations[0].token_masks);
    }
    EXPECT_EQ(r.num_context_rows, 0);
    EXPECT_TRUE(r.context_bins.empty());
    ExpectMappersEqual(r.bin_mappers, m.bin_mappers);
    EXPECT_EQ(r.init_scores, m.init_scores);
  }
}

TEST(ModelFile, HeaderTextIsReadKeyByKey) {
  Model m;
  Config c;
  // tier 1 is set so that a non-default value can be seen surviving the trip.
  c.objective = "a,b";  // cut at the comma to "a (quote and a), both dropped
  c.tier = 1;
  const std::string path = TempPath("header.fwk");
  WriteBytes(path, EncodeModel(m, 5, BuildModelHeader(c)));
  const Model r = ReadModelFile(path);
  EXPECT_EQ(r.config.objective, "");
  EXPECT_EQ(r.config.tier, 1);
  // num_heads and attention_mode come from the header written from a default Config, not from the
  // model.
  EXPECT_EQ(r.config.num_heads, 2);
  EXPECT_EQ(r.config.attention_mode, "qk_leaf");
  EXPECT_EQ(r.config.num_iterations, Config().num_iterations);

  // A malformed number in the header escapes as std::invalid_argument, not IOError; the reader
  // does not wrap header parse errors.
  WriteBytes(path, EncodeModel(m, 5, "{\"num_class\":abc}"));
  EXPECT_THROW(ReadModelFile(path), std::invalid_argument);
}

TEST(ModelFile, ContainerFailures) {
  const Model m = ReferenceModel();
  const std::string good_path = TempPath("good.fwk");
  WriteModelFile(m, good_path);
  const std::vector<uint8_t> good = ReadBytes(good_path);

  // A missing path and a directory both fail at open and produce the same message form.
  EXPECT_EQ(IOErrorText(TempPath("does_not_exist.fwk")), "Cannot open model file: " + TempPath("does_not_exist.fwk"));
  EXPECT_EQ(IOErrorText(::testing::TempDir()), "Cannot open model file: " + ::testing::TempDir());

  // Seven bytes cannot hold the magic and version, and an intact 8-byte prefix gets past the magic
  // to the CRC check. So the magic is tested before the checksum, and the checksum before any
  // field is read.
  EXPECT_EQ(LoadBytesError(std::vector<uint8_t>(good.begin(), good.begin() + 7), "seven"),
            "Invalid model file (bad magic)");
  EXPECT_EQ(LoadBytesError({'F', 'W', 'K', 'X', 5, 0, 0, 0}, "badmagic"), "Invalid model file (bad magic)");
  EXPECT_EQ(LoadBytesError(std::vector<uint8_t>(good.begin(), good.begin() + 8), "eight"),
            "Model file CRC mismatch (corrupted or truncated)");
  // Dropping the last byte shifts the stored CRC, so truncation surfaces as a checksum mismatch.
  EXPECT_EQ(LoadBytesError(std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated"),
            "Model file CRC mismatch (corrupted or truncated)");

  std::vector<uint8_t> standard = good;
  // A file sealed with the standard CRC-32 over the same bytes must still be refused, because the
  // model checksum differs from it.
  PutU32(standard, standard.size() - 4, StandardCrc32(standard.data(), standard.size() - 4));
  EXPECT_EQ(LoadBytesError(standard, "stdcrc"), "Model file CRC mismatch (corrupted or truncated)");

  for (uint32_t v : {1u, 6u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> b = good;
    // The version word is under the checksum, so FixChecksum reseals the file. The version check,
    // not the CRC, then produces the error.
    PutU32(b, 4, v);
    FixChecksum(b);
    EXPECT_EQ(LoadBytesError(b, "version"),
              "Model version mismatch: got " + std::to_string(v) + " (supported: 2..5)");
  }

  // A version-5 body labelled version 4 is read, and refused, as a tier-5 body.
  std::vector<uint8_t> v4 = good;
  // Only the version word changes, so the reader parses a version-5 body under version-4 rules,
  // and the message must begin "v4 model: ".
  PutU32(v4, 4, 4);
  FixChecksum(v4);
  const std::string v4_text = LoadBytesError(v4, "v4");
  EXPECT_EQ(v4_text.rfind("v4 model: ", 0), 0u) << v4_text;

  // A header length past the end, and a file too short to hold the length at all.
  std::vector<uint8_t> long_header = good;
  // A header length of 0x00FFFFFF points far past the file end and must be caught before the
  // string is copied.
  PutU32(long_header, 8, 0x00FFFFFFu);
  FixChecksum(long_header);
  EXPECT_EQ(LoadBytesError(long_header, "longheader"), "String read out of bounds");
  // Magic, version and checksum but no header-length word: even reading that length must be
  // bounds-checked.
  std::vector<uint8_t> tiny = {'F', 'W', 'K', 'M', 5, 0, 0, 0};
  testing_model::AppendChecksum(tiny);
  EXPECT_EQ(LoadBytesError(tiny, "tiny"), "String read out of bounds");

  // The attention_mode length of the first record.
  const size_t record = 12 + GetU32(good, 8) + 4 + 4 + 8 + 4;
  std::vector<uint8_t> long_mode = good;
  PutU32(long_mode, record + 24, 0x7FFFFFF0u);
  FixChecksum(long_mode);
  EXPECT_EQ(LoadBytesError(long_mode, "longmode"), "String read out of bounds");

  // The context byte count of a model without records.
  Model empty;
  // An empty model keeps the context section directly after the record count, with the row count
  // first and the byte count 4 bytes later.
  const std::string empty_header = BuildModelHeader(empty.config);
  std::vector<uint8_t> ctx = EncodeModel(empty, 5, empty_header);
  const size_t ctx_at = 12 + empty_header.size() + 4 + 4 + 4;
  // The model has no context rows, so any byte count reaches past the remaining bytes and must be
  // refused.
  PutU32(ctx, ctx_at + 4, 1000);
  FixChecksum(ctx);
  EXPECT_EQ(LoadBytesError(ctx, "ctx"), "Model context section out of bounds");
}

TEST(ModelFile, WriteFailures) {
  const Model m = ReferenceModel();
  // The parent directory does not exist, so opening for writing fails before any byte is written.
  const std::string dir_path = ::testing::TempDir() + "fwk_no_such_dir/model.fwk";
  try {
    WriteModelFile(m, dir_path);
    FAIL() << "no IOError";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + dir_path);
  }
  // A write cut short, here by a file size limit of 16 bytes (the file opens, the write fails).
  const std::string path = TempPath("limited.fwk");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = 16;
  // With SIGXFSZ ignored, writing past RLIMIT_FSIZE fails with an error instead of killing the
  // test process, which lets the writer report it.
  void (*saved_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string text = "<no IOError>";
  try {
    WriteModelFile(m, path);
  } catch (const IOError& e) {
    text = e.what();
  }
  // The limit and handler are restored before the expectation, because later tests write files far
  // larger than 16 bytes in the same process.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(text, "Cannot write model file: " + path);
}

// Each case breaks one consistency rule of a record that the byte layout alone cannot catch.
TEST(ModelFile, InconsistentRecordsAreRefused) {
  // A name for the failure output, a mutation of a fresh reference model, and the text the refusal
  // must contain.
  struct Case {
    const char* name;
    void (*mutate)(Model&);
    const char* expect;  // substring of the IOError
  };
  // Limits shown here are 1 to 4 heads, 1 to 16 tokens and at most 255 bin bounds per feature;
  // trees with 0 or 65 leaves are refused.
  const Case cases[] = {
      {"leaves_per_token", [](Model& m) { m.iterations[0].leaves_per_token[0] = 4; }, "leaves_per_token[0]"},
      {"gate_leaves", [](Model& m) { m.iterations[0].gate_leaves = 3; }, "gate_leaves"},
      {"leaf_values", [](Model& m) { m.iterations[0].leaf_values.pop_back(); }, "leaf_values"},
      {"gate_queries", [](Model& m) { m.iterations[1].gate_queries.push_back(0); }, "gate_queries"},
      {"token_keys", [](Model& m) { m.iterations[0].token_keys.pop_back(); }, "token_keys"},
      {"token_bias", [](Model& m) { m.iterations[0].token_bias.pop_back(); }, "token_bias"},
      {"pair_keys", [](Model& m) { m.iterations[0].pair_keys.clear(); }, "pair_keys"},
      {"pair_bias", [](Model& m) { m.iterations[0].pair_bias.pop_back(); }, "pair_bias"},
      {"token_masks", [](Model& m) { m.iterations[0].token_masks.push_back(1); }, "token_masks"},
      {"child_range", [](Model& m) { m.iterations[0].token_trees[0].right_child[1] = -4; }, "outside the tree"},
      {"child_node_range", [](Model& m) { m.iterations[0].token_trees[0].left_child[0] = 2; }, "outside the tree"},
      {"child_cycle", [](Model& m) { m.iterations[0].token_trees[0].left_child[1] = 0; }, "outside the tree"},
      {"child_self", [](Model& m) { m.iterations[0].token_trees[0].left_child[0] = 0; }, "outside the tree"},
      {"split_feature", [](Model& m) { m.iterations[1].token_trees[0].split_feature[0] = 3; }, "splits on feature 3"},
      {"negative_feature", [](Model& m) { m.iterations[0].gate_tree.split_feature[0] = -1; }, "negative feature"},
      {"num_heads", [](Model& m) { m.iterations[1].num_heads = 5; }, "num_heads 5 is outside [1, 4]"},
      {"num_tokens",
       [](Model& m) {
         // The tree and leaf-count arrays are resized to 17 as well, so that only the range check
         // on num_tokens can fire.
         IterationRecord& r = m.iterations[1];
         r.num_tokens = 17;
         r.token_trees.assign(17, Tree());
         r.leaves_per_token.assign(17, 1);
       },
       "num_tokens 17 is outside [1, 16]"},
      {"zero_leaves", [](Model& m) { m.iterations[1].gate_tree.num_leaves = 0; }, "0 leaves"},
      {"many_leaves",
       [](Model& m) {
         // Builds a chain of 64 nodes, each with a leaf on the right and the last ending in a leaf
         // on the left. That gives 65 distinct leaves, consistent with num_leaves and gate_leaves,
         // so only the leaf limit is broken.
         Tree& t = m.iterations[1].gate_tree;
         t.num_leaves = 65;
         for (int k = 0; k < 64; ++k) {
           t.split_feature.push_back(0);
           t.threshold_bin.push_back(1);
           t.default_left.push_back(1);
           t.is_categorical.push_back(0);
           t.cat_mask.push_back(0);
           t.left_child.push_back(k < 63 ? k + 1 : -1);
           t.right_child.push_back(-(k + 2));
         }
         m.iterations[1].gate_leaves = 65;
       },
       "65 leaves"},
      {"mode", [](Model& m) { m.iterations[1].attention_mode = "score"; }, "attention_mode"},
      {"record_outputs", [](Model& m) { m.iterations[1].num_outputs = 2; }, "num_outputs 2"},
      {"model_outputs", [](Model& m) { m.num_outputs = 0; }, "num_outputs 0"},
      {"outputs_beyond_init", [](Model& m) { m.num_outputs = 7; }, "num_outputs 7"},
      {"context_shape", [](Model& m) { m.context_bins.push_back(1); }, "context"},
      {"context_features",
       [](Model& m) {
         // Without mappers, the feature count comes from the context rows: 3 bins over 3 rows is
         // one feature per row.
         m.bin_mappers.clear();
         m.context_bins = {1, 1, 1};  // one feature per row, trees split on feature 2
       },
       "context rows cover 1 features"},
      {"bounds", [](Model& m) { m.bin_mappers[0].upper_bounds.assign(256, 1.0f); }, "256 bounds"},
  };
  // Each case starts from a fresh reference model and goes through EncodeModel, because these
  // records are ones the writer might refuse or alter.
  for (const Case& c : cases) {
    Model m = ReferenceModel();
    c.mutate(m);
    const std::string text = LoadBytesError(EncodeModel(m, 5, BuildModelHeader(m.config)), "bad.fwk");
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ": " << text;
  }
}

// The header text of the reference model with one key's value replaced, or the key removed when
// value is null.
std::string HeaderWith(const std::string& key, const char* value) {
  // The value replaced is the raw text up to the next comma or brace, as HeaderValue reads it. The
  // key must be present, since find results are not checked.
  Model m = ReferenceModel();
  std::string h = BuildModelHeader(m.config);
  const std::string pattern = "\"" + key + "\":";
  const size_t at = h.find(pattern);
  const size_t stop = h.find_first_of(",}", at + pattern.size());
  if (value != nullptr) return h.replace(at + pattern.size(), stop - at - pattern.size(), value);
  // Drop the key with its comma (the key is never the only one).
  return h[stop] == ',' ? h.erase(at, stop + 1 - at) : h.erase(at - 1, stop - at + 1);
}

// A damaged file whose checksum is right: out-of-range stored configurations, record sizes beyond
// the limits that prediction's arrays rely on, and values that are not finite are each refused
// with an IOError naming the field. The first cases load: they are what valid files hold.
TEST(ModelFile, SealedDamageIsRefusedNamingTheField) {
  // A null expect marks a file that must load. This is how the first cases show that boundary
  // values such as tier 5 or eta_attn 0 are accepted.
  struct Case {
    const char* name;
    std::string header;           // empty: the reference header
    void (*mutate)(Model&);       // null: the reference model
    const char* expect;           // substring of the IOError; null: the file loads
  };
  const Case cases[] = {
      {"reference", "", nullptr, nullptr},
      {"empty objective (saved before training)", HeaderWith("objective", "\"\""), nullptr, nullptr},
      {"tier 5 header", HeaderWith("tier", "5"), nullptr, nullptr},
      {"learning_rate 1", HeaderWith("learning_rate", "1"), nullptr, nullptr},
      {"eta_attn 0", HeaderWith("eta_attn", "0"), nullptr, nullptr},

      {"tier 4", HeaderWith("tier", "4"), nullptr, "stored configuration: tier must be 0, 1, 2, 3"},
      {"tier -1", HeaderWith("tier", "-1"), nullptr, "stored configuration: tier must be"},
      {"tier 3 lambdarank", HeaderWith("objective", "\"lambdarank\""), nullptr,
       "stored configuration: tier=3 (cross-sample) does not support lambdarank"},
      {"num_tokens 0", HeaderWith("num_tokens", "0"), nullptr, "stored configuration: num_tokens must be in [1, 16]"},
      {"num_tokens 1000", HeaderWith("num_tokens", "1000"), nullptr, "num_tokens must be in [1, 16]"},
      {"num_heads 100", HeaderWith("num_heads", "100"), nullptr, "num_heads must be in [1, 4]"},
      {"num_heads missing", HeaderWith("num_heads", nullptr), nullptr, "num_heads must be in [1, 4]"},
      {"d_attn 0", HeaderWith("d_attn", "0"), nullptr, "d_attn must be in [1, 8]"},
      {"d_attn 2^31-1", HeaderWith("d_attn", "2147483647"), nullptr, "d_attn must be in [1, 8]"},
      {"num_class -1", HeaderWith("num_class", "-1"), nullptr, "num_class must be >= 1"},
      {"num_class missing", HeaderWith("num_class", nullptr), nullptr, "num_class must be >= 1"},
      {"attention_mode unknown", HeaderWith("attention_mode", "\"qk\""), nullptr,
       "attention_mode must be 'qk_leaf' or 'score_tree'"},
      {"attention_mode missing", HeaderWith("attention_mode", nullptr), nullptr, "attention_mode must be"},
      {"learning_rate nan", HeaderWith("learning_rate", "nan"), nullptr, "learning_rate must be in (0, 1]"},
      {"learning_rate inf", HeaderWith("learning_rate", "inf"), nullptr, "learning_rate must be in (0, 1]"},
      {"learning_rate 0", HeaderWith("learning_rate", "0"), nullptr, "learning_rate must be in (0, 1]"},
      {"learning_rate missing", HeaderWith("learning_rate", nullptr), nullptr, "learning_rate must be in (0, 1]"},
      {"eta_attn inf", HeaderWith("eta_attn", "inf"), nullptr, "eta_attn must be in [0, 1]"},
      {"eta_attn -nan", HeaderWith("eta_attn", "-nan"), nullptr, "eta_attn must be in [0, 1]"},
      {"eta_attn 2", HeaderWith("eta_attn", "2"), nullptr, "eta_attn must be in [0, 1]"},

      {"record num_tokens 0", "",
       [](Model& m) {
         IterationRecord& r = m.iterations[1];
         r.num_tokens = 0;
         r.token_trees.clear();
         r.leaves_per_token.clear();
       },
       "iteration record 1: num_tokens 0 is outside [1, 16]"},
      {"record num_heads 0", "", [](Model& m) { m.iterations[0].num_heads = 0; },
       "iteration record 0: num_heads 0 is outside [1, 4]"},
      {"record num_heads 100", "", [](Model& m) { m.iterations[0].num_heads = 100; }, "num_heads 100 is outside"},
      {"record d_attn 0", "", [](Model& m) { m.iterations[1].d_attn = 0; },
       "iteration record 1: d_attn 0 is outside [1, 8]"},
      {"record d_attn 9", "", [](Model& m) { m.iterations[0].d_attn = 9; }, "d_attn 9 is outside [1, 8]"},
      {"record d_attn 2^31-1", "", [](Model& m) { m.iterations[0].d_attn = INT32_MAX; }, "d_attn 2147483647 is outside"},
      {"record tier 4", "", [](Model& m) { m.iterations[1].tier = 4; }, "iteration record 1: tier 4 is outside [0, 3]"},
      {"record tier 5", "", [](Model& m) { m.iterations[0].tier = 5; }, "tier 5 is outside [0, 3]"},

      {"init score nan", "", [](Model& m) { m.init_scores[0] = std::nan(""); },
       "init_scores holds a value that is not finite at position 0"},
      {"init score inf", "", [](Model& m) { m.init_scores[0] = -HUGE_VAL; }, "init_scores holds a value that is not finite"},
      {"leaf value nan", "", [](Model& m) { m.iterations[1].leaf_values[1] = std::nanf(""); },
       "iteration record 1: leaf_values holds a value that is not finite at position 1"},
      {"leaf value inf", "", [](Model& m) { m.iterations[0].leaf_values[0] = HUGE_VALF; }, "leaf_values holds"},
      {"gate query nan", "", [](Model& m) { m.iterations[0].gate_queries[5] = std::nanf(""); },
       "gate_queries holds a value that is not finite at position 5"},
      {"token key inf", "", [](Model& m) { m.iterations[0].token_keys[3] = -HUGE_VALF; }, "token_keys holds"},
      {"token bias nan", "", [](Model& m) { m.iterations[1].token_bias[0] = std::nanf(""); }, "token_bias holds"},
      {"pair query inf", "", [](Model& m) { m.iterations[0].pair_queries[15] = HUGE_VALF; }, "pair_queries holds"},
      {"pair key nan", "", [](Model& m) { m.iterations[0].pair_keys[0] = std::nanf(""); }, "pair_keys holds"},
      {"pair bias inf", "", [](Model& m) { m.iterations[0].pair_bias[7] = HUGE_VALF; }, "pair_bias holds"},
      {"head weight nan", "", [](Model& m) { m.iterations[0].head_weights[1] = std::nanf(""); },
       "head_weights holds a value that is not finite at position 1"},
      {"pair head weight inf", "", [](Model& m) { m.iterations[0].pair_head_weights[0] = HUGE_VALF; },
       "pair_head_weights holds"},
      {"row context step nan", "", [](Model& m) { m.iterations[0].row_context_step = std::nanf(""); },
       "row_context_step holds"},
  };
  // The header is rebuilt from the model unless the case supplies its own text, and the model is
  // mutated only when the case has a function.
  for (const Case& c : cases) {
    Model m = ReferenceModel();
    if (c.mutate) c.mutate(m);
    const std::vector<uint8_t> bytes = EncodeModel(m, 5, c.header.empty() ? BuildModelHeader(m.config) : c.header);
    ::testing::internal::CaptureStderr();
    const std::string text = LoadBytesError(bytes, "sealed.fwk");
    ::testing::internal::GetCapturedStderr();
    if (c.expect == nullptr) {
      EXPECT_EQ(text, "<no IOError>") << c.name;
    } else {
      EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ": " << text;
      // Every refusal in this group must start with the same prefix, whichever field is named.
      EXPECT_EQ(text.rfind("Invalid model file: ", 0), 0u) << c.name << ": " << text;
    }
  }
}

// Damaged files: every load either succeeds or throws IOError, never anything else, never a crash.
// The header text is left alone here (its numbers raise the standard parse errors by design).
TEST(ModelFile, DamagedFilesNeverEscapeIOError) {
  // Bases cover versions 2, 3 and 5, plus a version-5 model with one record and one init score, so
  // mutations hit each layout.
  const Model ref = ReferenceModel();
  std::vector<std::vector<uint8_t>> bases;
  for (uint32_t v : {2u, 3u, 5u}) bases.push_back(EncodeModel(ref, v, BuildModelHeader(ref.config)));
  Model single;
  single.iterations = {ref.iterations[1]};
  single.init_scores = {0.0};
  bases.push_back(EncodeModel(single, 5, BuildModelHeader(ref.config)));

  // A fixed seed keeps the 6000 mutations reproducible, so a failing iteration number can be
  // replayed.
  std::mt19937_64 rng(12345);
  const std::string path = TempPath("fuzz.fwk");
  const uint32_t interesting[] = {0u, 1u, 2u, 3u, 4u, 5u, 16u, 17u, 64u, 65u, 255u, 256u, 0x7FFFFFFFu,
                                  0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu};
  int loaded = 0;
  int refused = 0;
  ::testing::internal::CaptureStderr();
  for (int iter = 0; iter < 6000; ++iter) {
    std::vector<uint8_t> b = bases[static_cast<size_t>(iter) % bases.size()];
    // Mutations start after the header text and stop before the trailing 4-byte checksum.
    const size_t body = 12 + GetU32(b, 8);
    const size_t content = b.size() - 4;
    // Returns a position in [lo, hi) and needs hi greater than lo.
    auto pick = [&](size_t lo, size_t hi) { return lo + static_cast<size_t>(rng() % (hi - lo)); };
    const int op = static_cast<int>(rng() % 5);
    if (op == 0) {  // flip a few body bytes
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) b[pick(body, content)] ^= static_cast<uint8_t>(1 + rng() % 255);
    } else if (op == 1) {  // overwrite a 4-byte word with a count-like value
      // The header length field or any position in the body.
      const size_t at = rng() % 8 == 0 ? 8 : pick(body, content - 3);
      PutU32(b, at, interesting[rng() % (sizeof(interesting) / 4)]);
    } else if (op == 2) {  // truncate the body
      // After truncation, 4 zero bytes are appended as room for the checksum that FixChecksum
      // rewrites.
      b.resize(pick(body, content));
      b.resize(b.size() + 4);
    } else if (op == 3) {  // insert random bytes inside the body
      const size_t at = pick(body, content);
      const size_t n = 1 + rng() % 40;
      std::vector<uint8_t> extra(n);
      for (auto& x : extra) x = static_cast<uint8_t>(rng());
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
    } else {  // delete bytes inside the body
      const size_t at = pick(body, content);
      // The count is capped so that the erase never reaches the checksum.
      const size_t n = std::min<size_t>(1 + rng() % 24, content - at);
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    // Resealing makes the reader accept the checksum, so each mutation reaches the structural and
    // value checks.
    FixChecksum(b);
    WriteBytes(path, b);
    try {
      const Model r = ReadModelFile(path);
      ++loaded;
    } catch (const IOError&) {
      ++refused;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "iteration " << iter << " threw a non-IOError: " << e.what();
    }
  }
  ::testing::internal::GetCapturedStderr();
  // Both outcomes must occur, so that the mutations are neither all harmless nor all rejected at
  // the first check.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

// Damage inside the header text may also surface as the standard number-parse errors.
TEST(ModelFile, DamagedHeadersRaiseOnlyIOErrorOrParseErrors) {
  const Model ref = ReferenceModel();
  const std::vector<uint8_t> base = EncodeModel(ref, 5, BuildModelHeader(ref.config));
  // Header text runs from byte 12 up to this offset.
  const size_t body = 12 + GetU32(base, 8);
  std::mt19937_64 rng(777);
  const std::string path = TempPath("fuzzheader.fwk");
  ::testing::internal::CaptureStderr();
  for (int iter = 0; iter < 1500; ++iter) {
    std::vector<uint8_t> b = base;
    const int n = 1 + static_cast<int>(rng() % 3);
    // Only header text bytes change; the length word and the body stay intact.
    for (int k = 0; k < n; ++k) b[12 + rng() % (body - 12)] = static_cast<uint8_t>(rng());
    FixChecksum(b);
    WriteBytes(path, b);
    // Besides IOError, only the two number-parse exceptions may escape, because header values are
    // parsed without wrapping.
    try {
      ReadModelFile(path);
    } catch (const IOError&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "iteration " << iter << " threw: " << e.what();
    }
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace ferrowick
