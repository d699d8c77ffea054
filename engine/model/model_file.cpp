/*
 * Saves a Model as one checksummed binary image and loads it back, refusing files whose sizes,
 * links or values do not fit. WriteModelFile builds the whole image in memory: magic, version, a
 * text header, then either the tier-5 body (version 4) or the output count, initial scores,
 * iteration records and context rows (version 5), then the bin-mapper section and a checksum of
 * everything before it. ReadModelFile checks magic and checksum before the version, parses and
 * validates the header configuration, and reads the body through a ByteReader bounded at the
 * checksum. It then checks tree split features against the bin mappers and the context rows.
 */
#include "engine/model/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "engine/model/icl_model_body.h"
#include "engine/model/model_bytes.h"

namespace ferrowick {

namespace {

// Generator of CrcTable; writer and reader share it, so changing it refuses every file written
// with the old value.
constexpr uint32_t kCrcPolynomial = 0xEDB88420u;
constexpr uint8_t kMagic[4] = {'F', 'W', 'K', 'M'};
// Versions 2, 3 and 5 hold iteration records and version 4 holds the tier-5 body; the writer emits
// only versions 4 and 5.
constexpr uint32_t kMinVersion = 2;
constexpr uint32_t kMaxVersion = 5;
// Same byte as in icl_model_body.cpp, whose reader looks ahead for this section.
constexpr uint8_t kBinMapperSectionTag = 0x42;
// Records of versions 2, 3 and 5 come from training at tiers 0 to 3.
constexpr uint32_t kMaxRecordTier = 3;

// Built once, on the first call; entry i is byte i shifted right eight times, with the polynomial
// xored in whenever the bit shifted out was set.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? kCrcPolynomial : 0u);
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// std::to_chars ignores the locale, so the header always uses a dot. Six significant digits means
// 0.0123456789 is stored as 0.0123457, so a reloaded configuration can differ in later digits.
std::string FormatSignificant6(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

// Checks only what the loops need: T and H not negative, H within kMaxNumHeads so head_weights is
// indexed inside the array, and one tree and one leaf count per token. The field order must match
// ReadRecord for version 5.
void WriteRecord(ByteWriter& w, const IterationRecord& r) {
  const int32_t T = r.num_tokens;
  const int32_t H = r.num_heads;
  if (T < 0 || H < 0 || H > kMaxNumHeads ||
      r.leaves_per_token.size() != static_cast<size_t>(T) ||
      r.token_trees.size() != static_cast<size_t>(T)) {
    throw IOError("Cannot write model: an iteration record's token or head count does not match its arrays");
  }
  w.WriteU32(static_cast<uint32_t>(T));
  w.WriteU32(static_cast<uint32_t>(H));
  w.WriteU32(static_cast<uint32_t>(r.num_outputs));
  w.WriteU32(static_cast<uint32_t>(r.d_attn));
  w.WriteU32(static_cast<uint32_t>(r.tier));
  w.WriteU32(static_cast<uint32_t>(r.gate_leaves));
  // Length-prefixed text; the reader accepts only qk_leaf and score_tree.
  w.WriteString(r.attention_mode);
  for (int32_t l : r.leaves_per_token) w.WriteI32(l);
  for (const Tree& t : r.token_trees) w.WriteTree(t);
  w.WriteTree(r.gate_tree);
  // Tags 1 to 7 are written but not checked on read; fields are recognised by position alone.
  w.WriteTaggedVector(1, r.leaf_values);
  w.WriteTaggedVector(2, r.gate_queries);
  w.WriteTaggedVector(3, r.token_keys);
  w.WriteTaggedVector(4, r.token_bias);
  w.WriteTaggedVector(5, r.pair_queries);
  w.WriteTaggedVector(6, r.pair_keys);
  w.WriteTaggedVector(7, r.pair_bias);
  // Only the first H weights are stored; on read the remaining entries keep their zero default.
  for (int32_t h = 0; h < H; ++h) w.WriteF32(r.head_weights[static_cast<size_t>(h)]);
  for (int32_t h = 0; h < H; ++h) w.WriteF32(r.pair_head_weights[static_cast<size_t>(h)]);
  // The count is written explicitly, so an empty vector stores 0 and reads back empty.
  w.WriteU32(static_cast<uint32_t>(r.token_masks.size()));
  for (uint32_t m : r.token_masks) w.WriteU32(m);
  w.WriteF32(r.row_context_step);
  w.WriteF32(r.row_context_tau);
}

[[noreturn]] void RecordError(size_t index, const std::string& detail) {
  throw IOError("Invalid model file: iteration record " + std::to_string(index) + ": " + detail);
}

// Takes the unsigned value as read, so a negative int32 appears huge and fails the upper bound.
void CheckRecordSize(size_t index, const char* name, uint32_t value, int32_t limit) {
  if (value < 1 || value > static_cast<uint32_t>(limit)) {
    RecordError(index, std::string(name) + " " + std::to_string(value) + " is outside [1, " +
                           std::to_string(limit) + "]");
  }
}

// Position of the first value that is infinite or not a number, or n when all are finite.
template <typename V>
size_t FirstNonFinite(const V* values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return i;
  }
  return n;
}

std::string NonFiniteText(const char* name, size_t at) {
  return std::string(name) + " holds a value that is not finite at position " + std::to_string(at);
}

// A leaf value or a learned attention parameter that is not finite would turn the prediction of
// every row into one that is not a number.
void CheckRecordFinite(size_t index, const IterationRecord& r) {
  const std::pair<const char*, const std::vector<float>*> arrays[] = {
      {"leaf_values", &r.leaf_values}, {"gate_queries", &r.gate_queries}, {"token_keys", &r.token_keys},
      {"token_bias", &r.token_bias},   {"pair_queries", &r.pair_queries}, {"pair_keys", &r.pair_keys},
      {"pair_bias", &r.pair_bias}};
  for (const auto& a : arrays) {
    const size_t at = FirstNonFinite(a.second->data(), a.second->size());
    if (at < a.second->size()) RecordError(index, NonFiniteText(a.first, at));
  }
  // Only the first H entries are in use, so only they are checked.
  const size_t H = static_cast<size_t>(r.num_heads);
  size_t at = FirstNonFinite(r.head_weights.data(), H);
  if (at < H) RecordError(index, NonFiniteText("head_weights", at));
  at = FirstNonFinite(r.pair_head_weights.data(), H);
  if (at < H) RecordError(index, NonFiniteText("pair_head_weights", at));
  if (!std::isfinite(r.row_context_step)) RecordError(index, NonFiniteText("row_context_step", 0));
}

// Compared as 64 bits, so a wanted size computed from file counts is never truncated.
void CheckSize(size_t index, const char* name, size_t got, uint64_t want) {
  if (static_cast<uint64_t>(got) != want) {
    RecordError(index, std::string(name) + " holds " + std::to_string(got) + " values, expected " +
                           std::to_string(want));
  }
}

// Smallest encoding of one record: 28 bytes of counts and text length, the gate tree's leaf
// count, seven empty tagged vectors, then the version's trailing fields.
uint64_t MinRecordBytes(uint32_t version) {
  // Version 5: 28 + 4 + 35 + 4 for the mask count + 8 for step and tau = 79 bytes. Version 2 needs
  // 67.
  return 28 + 4 + 7 * 5 + (version >= 3 ? 4 : 0) + (version == 5 ? 8 : 0);
}

void ReadRecord(ByteReader& in, uint32_t version, size_t index, int32_t model_outputs,
                IterationRecord& r) {
  // Seven u32 values: T, H, K, d, tier, G and the length of attention_mode, read unchecked after
  // this test.
  if (in.remaining() < 28) throw IOError("String read out of bounds");
  const uint32_t T = in.U32Unchecked();
  const uint32_t H = in.U32Unchecked();
  const uint32_t K = in.U32Unchecked();
  const uint32_t d = in.U32Unchecked();
  const uint32_t tier = in.U32Unchecked();
  const uint32_t G = in.U32Unchecked();
  const uint32_t mode_len = in.U32Unchecked();
  if (mode_len > in.remaining()) throw IOError("String read out of bounds");
  r.attention_mode = in.Bytes(mode_len, "attention_mode");

  // Prediction evaluates a record with per-call arrays of 16 tokens and 4 heads, and divides by
  // the square root of d_attn.
  CheckRecordSize(index, "num_tokens", T, kMaxNumTokens);
  CheckRecordSize(index, "num_heads", H, kMaxNumHeads);
  CheckRecordSize(index, "d_attn", d, kMaxDAttn);
  // Every record must use the output count that ReadModelFile already matched against the initial
  // scores.
  if (static_cast<int64_t>(K) != model_outputs) {
    RecordError(index, "num_outputs " + std::to_string(K) + " differs from the model's " +
                           std::to_string(model_outputs));
  }
  if (tier > kMaxRecordTier) {
    RecordError(index, "tier " + std::to_string(tier) + " is outside [0, " + std::to_string(kMaxRecordTier) + "]");
  }
  // Only the text is validated here; its value later chooses the gate_queries layout.
  const bool score_tree = r.attention_mode == "score_tree";
  if (!score_tree && r.attention_mode != "qk_leaf") {
    RecordError(index, "unknown attention_mode '" + r.attention_mode + "'");
  }
  // The fields are stored only after their range checks, so these casts to int32_t are exact.
  r.num_tokens = static_cast<int32_t>(T);
  r.num_heads = static_cast<int32_t>(H);
  r.num_outputs = static_cast<int32_t>(K);
  r.d_attn = static_cast<int32_t>(d);
  r.tier = static_cast<int32_t>(tier);

  // NeedItems bounds the resize by the bytes left; T is already at most kMaxNumTokens.
  in.NeedItems(T, 4, "leaves_per_token");
  r.leaves_per_token.resize(T);
  for (uint32_t p = 0; p < T; ++p) r.leaves_per_token[p] = in.I32("leaves_per_token");
  r.token_trees.resize(T);
  for (uint32_t p = 0; p < T; ++p) {
    // ReadTree checks each tree's shape and links. The tree's leaf count must then equal
    // leaves_per_token, so offsets built from that count describe real leaves.
    r.token_trees[p] = in.ReadTree(version, "iteration record " + std::to_string(index) + " token tree " + std::to_string(p));
    if (r.leaves_per_token[p] != r.token_trees[p].num_leaves) {
      RecordError(index, "leaves_per_token[" + std::to_string(p) + "] is " +
                             std::to_string(r.leaves_per_token[p]) + " but token tree " + std::to_string(p) +
                             " has " + std::to_string(r.token_trees[p].num_leaves) + " leaves");
    }
  }
  r.gate_tree = in.ReadTree(version, "iteration record " + std::to_string(index) + " gate tree");
  // The gate tree is checked the same way: G must equal its leaf count, since G sizes
  // gate_queries.
  if (static_cast<int64_t>(G) != r.gate_tree.num_leaves) {
    RecordError(index, "gate_leaves is " + std::to_string(G) + " but the gate tree has " +
                           std::to_string(r.gate_tree.num_leaves) + " leaves");
  }
  r.gate_leaves = static_cast<int32_t>(G);

  // Read in the order of tags 1 to 7; their sizes are checked only after all are read, once the
  // offsets are known.
  r.leaf_values = in.ReadTaggedVector("leaf_values");
  r.gate_queries = in.ReadTaggedVector("gate_queries");
  r.token_keys = in.ReadTaggedVector("token_keys");
  r.token_bias = in.ReadTaggedVector("token_bias");
  r.pair_queries = in.ReadTaggedVector("pair_queries");
  r.pair_keys = in.ReadTaggedVector("pair_keys");
  r.pair_bias = in.ReadTaggedVector("pair_bias");
  for (uint32_t h = 0; h < H; ++h) r.head_weights[h] = in.F32("head_weights");
  for (uint32_t h = 0; h < H; ++h) r.pair_head_weights[h] = in.F32("pair_head_weights");
  // Version 2 has no masks, and versions before 5 have no row context, so those fields keep their
  // defaults: empty masks, step 0 and tau 1.
  if (version >= 3) {
    const uint32_t count = in.U32("token_masks");
    in.NeedItems(count, 4, "token_masks");
    r.token_masks.resize(count);
    for (uint32_t i = 0; i < count; ++i) r.token_masks[i] = in.U32("token_masks");
  }
  if (version == 5) {
    r.row_context_step = in.F32("row_context_step");
    r.row_context_tau = in.F32("row_context_tau");
  }

  // The flattened arrays must match the layouts their counts give.
  const std::vector<uint64_t> value_offsets = ValueOffsets(r);
  const std::vector<uint64_t> key_offsets = KeyOffsets(r);
  const uint64_t keys = key_offsets[T];
  CheckSize(index, "leaf_values", r.leaf_values.size(), value_offsets[T]);
  // qk_leaf needs G * H * d values and score_tree needs G * H * T: with G = 3, H = 2, d = 4 and T
  // = 2, that is 24 or 12.
  CheckSize(index, "gate_queries", r.gate_queries.size(),
            static_cast<uint64_t>(G) * H * (score_tree ? static_cast<uint64_t>(T) : d));
  CheckSize(index, "token_keys", r.token_keys.size(), keys);
  CheckSize(index, "token_bias", r.token_bias.size(), static_cast<uint64_t>(H) * T);
  // Pair arrays are all or nothing: none at all is accepted, but if any is present, all three need
  // full size.
  const bool has_pairs = !r.pair_queries.empty() || !r.pair_keys.empty() || !r.pair_bias.empty();
  if (has_pairs) {
    CheckSize(index, "pair_queries", r.pair_queries.size(), keys);
    CheckSize(index, "pair_keys", r.pair_keys.size(), keys);
    // H * T * T values: 18 for H = 2 and T = 3.
    CheckSize(index, "pair_bias", r.pair_bias.size(), static_cast<uint64_t>(H) * T * T);
  }
  // Masks are optional; when present there is one word per token.
  if (!r.token_masks.empty()) CheckSize(index, "token_masks", r.token_masks.size(), T);
  // Runs last, once every array is known to have its expected size.
  CheckRecordFinite(index, r);
}

// Only internal nodes carry split features. ReadTree already refused negative ones, so the cast to
// size_t keeps each value.
void CheckSplitFeatures(const Tree& tree, size_t limit, size_t index, const char* against) {
  for (size_t k = 0; k < tree.split_feature.size(); ++k) {
    if (static_cast<size_t>(tree.split_feature[k]) >= limit) {
      RecordError(index, "a tree splits on feature " + std::to_string(tree.split_feature[k]) + " but the " +
                             against + " cover " + std::to_string(limit) + " features");
    }
  }
}

// Checks every token tree and gate tree of every record against one feature count; errors name the
// record index.
void CheckRecordFeatures(const std::vector<IterationRecord>& records, size_t limit, const char* against) {
  for (size_t i = 0; i < records.size(); ++i) {
    for (const Tree& t : records[i].token_trees) CheckSplitFeatures(t, limit, i, against);
    CheckSplitFeatures(records[i].gate_tree, limit, i, against);
  }
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  // An fd of -1 means nothing to close; WriteWholeFile sets it to close the descriptor itself.
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Moves n bytes with io(bytes moved so far), a read or a write, resuming after an interruption;
// returns how many bytes moved before the end of the file or an error.
template <typename Io>
size_t TransferAll(size_t n, Io io) {
  // A return of 0 (end of file, or nothing written) ends the loop, as does any error other than
  // EINTR; callers compare the returned count.
  size_t done = 0;
  while (done < n) {
    const ssize_t moved = io(done);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += static_cast<size_t>(moved);
  }
  return done;
}

// Model files are regular files. A directory, a pipe or a device is refused before it is opened:
// opening a pipe waits for its other end, and opening a device may act on it. The descriptor is
// opened without blocking and checked again, in case the path changed in between.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  const std::string cannot = "Cannot open model file: " + path;
  // The C library would stop the name at an embedded NUL and open another file.
  if (path.find('\0') != std::string::npos) throw IOError(cannot);
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw IOError(cannot);
  // O_NONBLOCK keeps the open from waiting if the path became a pipe. O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of child processes.
  FileDescriptor f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    throw IOError(cannot);
  }
  // Sized from fstat of the opened descriptor, not from the earlier stat of the path.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size), 0);
  // A short read leaves zeros behind, which the checksum then refuses.
  TransferAll(bytes.size(), [&](size_t done) { return ::read(f.fd, bytes.data() + done, bytes.size() - done); });
  return bytes;
}

// A missing path is created; an existing one must be a regular file. It is truncated and written
// in place.
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string cannot = "Cannot open file for writing: " + path;
  // The C library would stop the name at an embedded NUL and replace another file.
  if (path.find('\0') != std::string::npos) throw IOError(cannot);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw IOError(cannot);
  // Mode 0666 is reduced by the process umask.
  FileDescriptor f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw IOError(cannot);
  const size_t done =
      TransferAll(bytes.size(), [&](size_t at) { return ::write(f.fd, bytes.data() + at, bytes.size() - at); });
  // The descriptor is taken out of the guard so the result of close can be checked together with
  // the byte count.
  const int fd = f.fd;
  f.fd = -1;
  const bool closed = ::close(fd) == 0;
  if (done != bytes.size() || !closed) throw IOError("Cannot write model file: " + path);
}

// Same little-endian decoding as ByteReader::U32Unchecked, for the fixed offsets read before a
// reader exists.
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Drops the first and last character when the text starts with a quote, so a quoted binary gives
// binary. Unquoted text, such as a number, comes back unchanged.
std::string Unquote(const std::string& raw) {
  if (raw.empty() || raw[0] != '"') return raw;
  if (raw.size() < 2) return std::string();
  return raw.substr(1, raw.size() - 2);
}

// The nine keys of the version-2, 3 and 5 header; a missing key reads as 0 or an empty text.
void ReadHeaderConfig(const std::string& header, Config& config) {
  // A malformed number makes StoiOrZero or StodOrZero throw std::invalid_argument or
  // std::out_of_range, not IOError.
  config.objective = Unquote(HeaderValue(header, "objective"));
  config.num_class = StoiOrZero(HeaderValue(header, "num_class"));
  config.tier = StoiOrZero(HeaderValue(header, "tier"));
  config.num_tokens = StoiOrZero(HeaderValue(header, "num_tokens"));
  config.num_heads = StoiOrZero(HeaderValue(header, "num_heads"));
  config.d_attn = StoiOrZero(HeaderValue(header, "d_attn"));
  config.attention_mode = Unquote(HeaderValue(header, "attention_mode"));
  config.eta_attn = StodOrZero(HeaderValue(header, "eta_attn"));
  config.learning_rate = StodOrZero(HeaderValue(header, "learning_rate"));
}

// Loading makes the stored configuration the booster's own, which prediction and any later
// training run with unvalidated; it must pass the ranges that a new booster's configuration
// passes (for every stored key, present or not, and for the tier-5 keys at tier 5).
void CheckStoredConfig(const Config& config) {
  try {
    config.CheckStored();
  } catch (const ConfigError& e) {
    throw IOError(std::string("Invalid model file: stored configuration: ") + e.what());
  }
}

// The version-4 header's two values; a missing num_class reads as 1. Every other field keeps its
// default: the engine is rebuilt from the stored state, not from the configuration.
void ReadIclHeaderConfig(const std::string& header, Config& config) {
  // Set first, so CheckStored applies the tier-5 ranges.
  config.tier = 5;
  config.objective = Unquote(HeaderValue(header, "objective"));
  const std::string num_class = HeaderValue(header, "num_class");
  // Only an absent key becomes 1; a stored 0 stays 0 for CheckStored to judge.
  config.num_class = num_class.empty() ? 1 : StoiOrZero(num_class);
}

// The bin-mapper section, then the checksum of everything before it.
void WriteBinMappersAndChecksum(ByteWriter& w, const Model& model) {
  w.WriteU8(kBinMapperSectionTag);
  w.WriteU32(static_cast<uint32_t>(model.bin_mappers.size()));
  for (const BinMapper& m : model.bin_mappers) w.WriteBinMapperRecord(m);
  // The checksum covers every byte written so far, magic and version included, and is appended
  // last; ReadModelFile recomputes it over all but the final four bytes.
  std::vector<uint8_t>& buf = w.buffer();
  w.WriteU32(ModelCrc32(buf.data(), buf.size()));
}

void ReadBinMapperSection(ByteReader& in, const uint8_t* data, Model& model) {
  // Peeks at the tag without consuming it. When the tag is absent, the reader stays put and
  // bin_mappers stays empty.
  if (in.remaining() > 0 && data[in.pos()] == kBinMapperSectionTag) {
    in.U8("bin mapper section");
    const uint32_t count = in.U32("bin mapper count");
    // 13 bytes is the smallest mapper record: type byte, max_category, bound count and category
    // count, with no bounds or categories.
    in.NeedItems(count, 13, "bin mappers");
    model.bin_mappers.resize(count);
    for (uint32_t f = 0; f < count; ++f) model.bin_mappers[f] = in.ReadBinMapperRecord(f);
  }
}

}  // namespace

// Table-driven, one byte per step, starting from all ones and inverted at the end; an empty input
// gives 0.
uint32_t ModelCrc32(const uint8_t* bytes, size_t length) {
  const std::array<uint32_t, 256>& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = (c >> 8) ^ table[(c ^ bytes[i]) & 0xFFu];
  return c ^ 0xFFFFFFFFu;
}

// Nine keys in the order ReadHeaderConfig reads them. Text values go between quotes as they stand,
// and doubles get six significant digits.
std::string BuildModelHeader(const Config& c) {
  std::string h;
  h += "{\"objective\":\"" + c.objective + "\"";
  h += ",\"num_class\":" + std::to_string(c.num_class);
  h += ",\"tier\":" + std::to_string(c.tier);
  h += ",\"num_tokens\":" + std::to_string(c.num_tokens);
  h += ",\"num_heads\":" + std::to_string(c.num_heads);
  h += ",\"d_attn\":" + std::to_string(c.d_attn);
  h += ",\"attention_mode\":\"" + c.attention_mode + "\"";
  h += ",\"eta_attn\":" + FormatSignificant6(c.eta_attn);
  h += ",\"learning_rate\":" + FormatSignificant6(c.learning_rate);
  h += "}";
  return h;
}

// The pattern includes both quotes and the colon, so the key tier does not match a longer key
// ending in tier. The result is the raw text up to the next comma or closing brace, so a string
// value keeps its quotes. An absent key gives empty text.
std::string HeaderValue(const std::string& header, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = header.find(pattern);
  if (at == std::string::npos) return std::string();
  const size_t start = at + pattern.size();
  const size_t stop = header.find_first_of(",}", start);
  return header.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// Empty text gives 0. Otherwise strtol base 10 skips leading spaces and stops at the first
// non-digit, so 12abc gives 12. No digits throws std::invalid_argument, and a value outside
// int32_t throws std::out_of_range.
int32_t StoiOrZero(const std::string& text) {
  if (text.empty()) return 0;
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s) throw std::invalid_argument("invalid stoi argument");
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) throw std::out_of_range("stoi argument out of range");
  return static_cast<int32_t>(v);
}

// Same rules as StoiOrZero through strtod: empty text gives 0.0, no number throws
// std::invalid_argument, and ERANGE throws std::out_of_range.
double StodOrZero(const std::string& text) {
  if (text.empty()) return 0.0;
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  if (end == s) throw std::invalid_argument("invalid stod argument");
  if (errno == ERANGE) throw std::out_of_range("stod argument out of range");
  return v;
}

// Writes version 4 when a tier-5 state is present, otherwise version 5; versions 2 and 3 are only
// read.
void WriteModelFile(const Model& model, const std::string& path) {
  std::vector<uint8_t> buf;
  ByteWriter w(buf);
  w.WriteBytes(kMagic, 4);
  if (model.icl_saved) {
    w.WriteU32(4);
    w.WriteString(BuildIclModelHeader(*model.icl_saved));
    WriteIclBody(w, *model.icl_saved);
    WriteBinMappersAndChecksum(w, model);
    WriteWholeFile(path, buf);
    Log(Info, "ICL model saved to %s (%zu bytes)", path.c_str(), buf.size());
    return;
  }
  w.WriteU32(5);
  w.WriteString(BuildModelHeader(model.config));
  // The reader requires 1 <= num_outputs <= max(init score count, 1).
  w.WriteU32(static_cast<uint32_t>(model.num_outputs));
  w.WriteU32(static_cast<uint32_t>(model.init_scores.size()));
  for (double s : model.init_scores) w.WriteF64(s);
  w.WriteU32(static_cast<uint32_t>(model.iterations.size()));
  for (const IterationRecord& r : model.iterations) WriteRecord(w, r);
  // Row count, byte count, then the raw bins; the reader requires the bytes to split into equal
  // rows.
  w.WriteU32(static_cast<uint32_t>(model.num_context_rows));
  w.WriteU32(static_cast<uint32_t>(model.context_bins.size()));
  w.WriteBytes(model.context_bins.data(), model.context_bins.size());
  WriteBinMappersAndChecksum(w, model);
  WriteWholeFile(path, buf);
  Log(Info, "Model saved to %s (%zu bytes)", path.c_str(), buf.size());
}

Model ReadModelFile(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  const size_t L = bytes.size();
  const uint8_t* data = bytes.data();
  // Eight bytes hold the magic and the version field.
  if (L < 8 || std::memcmp(data, kMagic, 4) != 0) throw IOError("Invalid model file (bad magic)");
  // Checked before the version, so a damaged version field reports as corruption.
  if (ModelCrc32(data, L - 4) != LoadU32(data + L - 4)) {
    throw IOError("Model file CRC mismatch (corrupted or truncated)");
  }
  const uint32_t version = LoadU32(data + 4);
  if (version < kMinVersion || version > kMaxVersion) {
    throw IOError("Model version mismatch: got " + std::to_string(version) + " (supported: " +
                  std::to_string(kMinVersion) + ".." + std::to_string(kMaxVersion) + ")");
  }
  // Everything after the magic and version lies before the checksum.
  const size_t content_end = L - 4;
  // 12 bytes: magic, version and header length, so L must be at least 16 counting the checksum.
  if (content_end < 12) throw IOError("String read out of bounds");
  const uint32_t n = LoadU32(data + 8);
  // The header must fit between its length field and the checksum.
  if (static_cast<uint64_t>(n) > content_end - 12) throw IOError("String read out of bounds");
  const std::string header(reinterpret_cast<const char*>(data + 12), n);
  // Bounded at content_end, so no read can take the checksum as content.
  ByteReader in(data, content_end, 12 + static_cast<size_t>(n));
  Model model;
  // Version 4 takes its configuration from two header keys and everything else from the tier-5
  // body.
  if (version == 4) {
    ReadIclHeaderConfig(header, model.config);
    CheckStoredConfig(model.config);
    ReadIclBody(in, model);
    // ReadIclBody already required this section, with one mapper per snapshot column.
    ReadBinMapperSection(in, data, model);
    Log(Info, "ICL model loaded from %s (%zu params, context=%d rows)", path.c_str(),
        model.icl_saved->model.params.size(), model.icl_saved->context.n_rows);
    return model;
  }

  ReadHeaderConfig(header, model.config);
  CheckStoredConfig(model.config);
  const uint32_t num_outputs = in.U32("num_outputs");
  const uint32_t init_count = in.U32("init score count");
  // Example: 3 initial scores allow 1 to 3 outputs; 0 scores still allow 1 output.
  if (num_outputs < 1 || num_outputs > std::max<uint32_t>(init_count, 1)) {
    throw IOError("Invalid model file: num_outputs " + std::to_string(num_outputs) +
                  " does not fit its " + std::to_string(init_count) + " initial scores");
  }
  model.num_outputs = static_cast<int32_t>(num_outputs);
  // Checked before the resize, so the stored count cannot allocate beyond the bytes left.
  in.NeedItems(init_count, 8, "init_scores");
  model.init_scores.resize(init_count);
  for (uint32_t i = 0; i < init_count; ++i) model.init_scores[i] = in.F64("init_scores");
  // A non-finite start score would make every prediction non-finite, as a non-finite record value
  // would.
  const size_t bad_init = FirstNonFinite(model.init_scores.data(), model.init_scores.size());
  if (bad_init < model.init_scores.size()) {
    throw IOError("Invalid model file: " + NonFiniteText("init_scores", bad_init));
  }

  const uint32_t m = in.U32("record count");
  // m records need at least m * MinRecordBytes bytes, checked before m empty records are
  // allocated; with m below 2^32 and at most 79 bytes each, the product fits 64 bits.
  in.NeedItems(m, MinRecordBytes(version), "iteration records");
  model.iterations.resize(m);
  // Each record's K must equal model.num_outputs.
  for (uint32_t i = 0; i < m; ++i) ReadRecord(in, version, i, model.num_outputs, model.iterations[i]);

  if (version == 5) {
    // Row count and byte count, read unchecked after this test.
    if (in.remaining() < 8) throw IOError("Model context section out of bounds");
    const uint32_t rows = in.U32Unchecked();
    const uint32_t b = in.U32Unchecked();
    if (b > in.remaining()) throw IOError("Model context section out of bounds");
    if (rows > static_cast<uint32_t>(INT32_MAX)) {
      throw IOError("Invalid model file: num_context_rows " + std::to_string(rows) + " is out of range");
    }
    // The bytes must form equal rows of at least one feature: 10 rows accept 50 bytes (5 features)
    // but not 55 or 5; 0 rows accept any byte count.
    if (rows > 0 && (b < rows || b % rows != 0)) {
      throw IOError("Invalid model file: " + std::to_string(b) + " context bytes do not form " +
                    std::to_string(rows) + " context rows");
    }
    model.num_context_rows = static_cast<int32_t>(rows);
    // b was checked against remaining, so both the copy and the Skip stay in bounds.
    model.context_bins.assign(data + in.pos(), data + in.pos() + b);
    in.Skip(b, "context rows");
  }

  // Optional in versions 2, 3 and 5.
  ReadBinMapperSection(in, data, model);

  // Trees index the row's bins by feature: every split feature must be a feature the bins cover.
  if (!model.bin_mappers.empty()) {
    // Skipped when no mappers were stored.
    CheckRecordFeatures(model.iterations, model.bin_mappers.size(), "bin mappers");
  }
  if (model.num_context_rows > 0) {
    // Derived as described for Model: 50 bytes over 10 rows gives 5 features.
    const size_t context_features = model.context_bins.size() / static_cast<size_t>(model.num_context_rows);
    if (!model.bin_mappers.empty() && context_features != model.bin_mappers.size()) {
      throw IOError("Invalid model file: context rows hold " + std::to_string(context_features) +
                    " features but there are " + std::to_string(model.bin_mappers.size()) + " bin mappers");
    }
    // Tree splits must also lie within the width of the context rows.
    CheckRecordFeatures(model.iterations, context_features, "context rows");
  }

  Log(Info, "Model loaded from %s, %u blocks", path.c_str(), m);
  return model;
}

}  // namespace ferrowick
