/*
 * Little-endian encoding and decoding for the model-file image. ByteWriter appends to a vector it
 * references and never limits its growth. ByteReader walks a byte range up to a fixed end and
 * throws IOError before any read, skip or sized allocation that would cross it. Trees, bin mappers
 * and tagged float vectors use one layout on both sides, so a field added to one must be added to
 * the other at the same position.
 */
#pragma once
// Little-endian appends to a model-file image and bounded reads from one, with the encodings of
// trees, bin mappers and tagged float vectors.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bin_mapper.h"
#include "core/config.h"
#include "core/errors.h"
#include "engine/trees/tree.h"

namespace ferrowick {

// Bin mapper records with more upper bounds than this are refused on read.
constexpr uint32_t kMaxBinBounds = 255;

// memcpy takes the bit pattern without breaking aliasing rules; NaN payloads and the sign of zero
// pass through unchanged.
inline uint32_t FloatBits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof(u));
  return u;
}

inline uint64_t DoubleBits(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof(u));
  return u;
}

// Appends little-endian values to the file image being built.
class ByteWriter {
 public:
  // Holds a reference, so the vector must outlive the writer.
  explicit ByteWriter(std::vector<uint8_t>& buf) : buf_(buf) {}

  std::vector<uint8_t>& buffer() { return buf_; }

  void WriteU8(uint8_t v) { buf_.push_back(v); }
  // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
  void WriteU32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Low word first, matching ByteReader::U64.
  void WriteU64(uint64_t v) {
    WriteU32(static_cast<uint32_t>(v));
    WriteU32(static_cast<uint32_t>(v >> 32));
  }
  void WriteI32(int32_t v) { WriteU32(static_cast<uint32_t>(v)); }
  void WriteF32(float v) { WriteU32(FloatBits(v)); }
  void WriteF64(double v) { WriteU64(DoubleBits(v)); }
  void WriteBytes(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
  }
  // u32 length prefix followed by the raw bytes, with no terminator.
  void WriteString(const std::string& s) {
    WriteU32(static_cast<uint32_t>(s.size()));
    WriteBytes(s.data(), s.size());
  }
  // Tag byte, u32 count, then count floats; ReadTaggedVector reads this layout but ignores the
  // tag.
  void WriteTaggedVector(uint8_t tag, const std::vector<float>& v) {
    WriteU8(tag);
    WriteU32(static_cast<uint32_t>(v.size()));
    for (float x : v) WriteF32(x);
  }

  void WriteTree(const Tree& tree) {
    // A one-leaf tree is only its leaf count; the reader expects exactly leaves - 1 node records
    // after it.
    WriteU32(static_cast<uint32_t>(tree.num_leaves));
    if (tree.num_leaves < 2) return;
    const size_t nodes = static_cast<size_t>(tree.num_leaves) - 1;
    // A tree without categorical masks writes 0 as every node's mask.
    const bool has_mask = !tree.cat_mask.empty();
    if (tree.split_feature.size() < nodes || tree.threshold_bin.size() < nodes ||
        tree.default_left.size() < nodes || tree.is_categorical.size() < nodes ||
        tree.left_child.size() < nodes || tree.right_child.size() < nodes ||
        (has_mask && tree.cat_mask.size() < nodes)) {
      throw IOError("Cannot write model: a tree's node arrays are shorter than its leaf count needs");
    }
    // 23 bytes per node: i32 feature, three u8 fields, u64 mask and two i32 children, the layout
    // ReadTree expects outside version 2.
    for (size_t k = 0; k < nodes; ++k) {
      WriteI32(tree.split_feature[k]);
      WriteU8(tree.threshold_bin[k]);
      WriteU8(tree.default_left[k]);
      WriteU8(tree.is_categorical[k]);
      WriteU64(has_mask ? tree.cat_mask[k] : 0);
      WriteI32(tree.left_child[k]);
      WriteI32(tree.right_child[k]);
    }
  }

  void WriteBinMapperRecord(const BinMapper& mapper) {
    // One type byte; ReadBinMapperRecord maps 1 to categorical and every other value to numerical.
    WriteU8(static_cast<uint8_t>(static_cast<uint32_t>(mapper.type) & 0xFFu));
    WriteI32(mapper.max_category);
    WriteU32(static_cast<uint32_t>(mapper.upper_bounds.size()));
    for (float b : mapper.upper_bounds) WriteF32(b);
    WriteU32(static_cast<uint32_t>(mapper.category_bins.size()));
    for (int32_t c : mapper.category_bins) WriteI32(c);
  }

 private:
  std::vector<uint8_t>& buf_;
};

// Bounded little-endian reads over the file image. Every read checks that its bytes lie before
// `end`, so no count taken from the file can make it read or allocate beyond what the file holds.
class ByteReader {
 public:
  // pos and end are offsets into data; end may lie before the buffer's own end, for example to
  // exclude a trailing checksum.
  ByteReader(const uint8_t* data, size_t end, size_t pos) : data_(data), end_(end), pos_(pos) {}

  size_t pos() const { return pos_; }
  // Returns 0 instead of wrapping once pos has passed end.
  size_t remaining() const { return pos_ <= end_ ? end_ - pos_ : 0; }
  void Skip(size_t n, const char* what) {
    Need(n, what);
    pos_ += n;
  }

  // Throws unless n more bytes (counted as `count` items of `size` bytes) can follow.
  void Need(uint64_t n, const std::string& what) const {
    if (n > remaining()) throw IOError("Model file truncated: " + what + " runs past the end of the file");
  }
  void NeedItems(uint64_t count, uint64_t size, const std::string& what) const {
    // count < 2^32 and size < 2^32 here, so the product cannot overflow.
    Need(count * size, what);
  }

  uint8_t U8(const char* what) {
    Need(1, what);
    return data_[pos_++];
  }
  uint32_t U32(const char* what) {
    Need(4, what);
    return U32Unchecked();
  }
  // No bounds check: callers must first prove that 4 bytes remain, as U32 and U64 do.
  uint32_t U32Unchecked() {
    const uint8_t* p = data_ + pos_;
    pos_ += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  // Reinterprets the two's-complement bits, the inverse of ByteWriter::WriteI32.
  int32_t I32(const char* what) { return static_cast<int32_t>(U32(what)); }
  float F32(const char* what) {
    const uint32_t u = U32(what);
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
  }
  uint64_t U64(const char* what) {
    Need(8, what);
    const uint64_t lo = U32Unchecked();
    const uint64_t hi = U32Unchecked();
    return lo | (hi << 32);
  }
  double F64(const char* what) {
    const uint64_t u = U64(what);
    double d;
    std::memcpy(&d, &u, sizeof(d));
    return d;
  }
  // Copies n bytes into a string, keeping any embedded zero bytes.
  std::string Bytes(size_t n, const char* what) {
    Need(n, what);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

  // Tag byte (not checked), count, count floats.
  std::vector<float> ReadTaggedVector(const char* what) {
    // The tag is consumed but not compared. NeedItems runs before the vector is built, so a count
    // from the file cannot allocate more floats than the bytes left.
    U8(what);
    const uint32_t count = U32(what);
    NeedItems(count, 4, what);
    std::vector<float> v(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = F32(what);
    return v;
  }

  Tree ReadTree(uint32_t version, const std::string& what) {
    Tree tree;
    const uint32_t leaves = U32("tree leaf count");
    // A leaf count of 0 is refused, so nodes = leaves - 1 below never wraps.
    if (leaves < 1 || leaves > static_cast<uint32_t>(kMaxTreeLeaves)) {
      throw IOError("Invalid model file: " + what + " has " + std::to_string(leaves) +
                    " leaves (must be 1 to " + std::to_string(kMaxTreeLeaves) + ")");
    }
    tree.num_leaves = static_cast<int32_t>(leaves);
    const size_t nodes = leaves - 1;
    // Version-2 nodes have four extra bytes after the three flag bytes, which are skipped below:
    // 4+1+1+1+4+8+4+4 = 27, against 23 otherwise.
    const size_t node_bytes = version == 2 ? 27 : 23;
    NeedItems(nodes, node_bytes, what + " nodes");
    tree.split_feature.resize(nodes);
    tree.threshold_bin.resize(nodes);
    tree.default_left.resize(nodes);
    tree.is_categorical.resize(nodes);
    // On read, cat_mask is always sized to the node count, although the writer accepts it empty.
    tree.cat_mask.resize(nodes);
    tree.left_child.resize(nodes);
    tree.right_child.resize(nodes);
    for (size_t k = 0; k < nodes; ++k) {
      tree.split_feature[k] = I32("tree node");
      tree.threshold_bin[k] = U8("tree node");
      tree.default_left[k] = U8("tree node");
      tree.is_categorical[k] = U8("tree node");
      if (version == 2) Skip(4, "tree node");
      tree.cat_mask[k] = U64("tree node");
      tree.left_child[k] = I32("tree node");
      tree.right_child[k] = I32("tree node");
    }
    // Children must stay inside the tree and node children must come after their parent, so
    // every walk from the root ends at a leaf.
    for (size_t k = 0; k < nodes; ++k) {
      if (tree.split_feature[k] < 0) {
        throw IOError("Invalid model file: " + what + " node " + std::to_string(k) +
                      " splits on negative feature " + std::to_string(tree.split_feature[k]));
      }
      const int32_t children[2] = {tree.left_child[k], tree.right_child[k]};
      for (int32_t v : children) {
        // Widened so that -c - 1 cannot overflow for the lowest int32 value. A non-negative child
        // is a later node index, and a negative child c names leaf -c - 1. With 3 leaves and 2
        // nodes, node 0 may point to 1 and -1 (leaf 0); node 1 may not point to 1 or 0, and -4
        // (leaf 3) is refused.
        const int64_t c = v;
        const bool ok = c >= 0 ? (c > static_cast<int64_t>(k) && c < static_cast<int64_t>(nodes))
                               : (-c - 1 < static_cast<int64_t>(leaves));
        if (!ok) {
          throw IOError("Invalid model file: " + what + " node " + std::to_string(k) + " has child " +
                        std::to_string(v) + " outside the tree");
        }
      }
    }
    return tree;
  }

  BinMapper ReadBinMapperRecord(size_t index) {
    BinMapper m;
    const uint8_t type = U8("bin mapper");
    // Any type byte other than 1 reads as numerical.
    m.type = type == 1 ? BinType::Categorical : BinType::Numerical;
    m.max_category = I32("bin mapper");
    const uint32_t nb = U32("bin mapper");
    if (nb > kMaxBinBounds) {
      throw IOError("Invalid model file: bin mapper " + std::to_string(index) + " has " +
                    std::to_string(nb) + " bounds (at most " + std::to_string(kMaxBinBounds) + ")");
    }
    NeedItems(nb, 4, "bin mapper bounds");
    m.upper_bounds.resize(nb);
    for (uint32_t i = 0; i < nb; ++i) m.upper_bounds[i] = F32("bin mapper");
    // The category count has no cap of its own; NeedItems bounds it by the bytes left.
    const uint32_t nc = U32("bin mapper");
    NeedItems(nc, 4, "bin mapper categories");
    m.category_bins.resize(nc);
    for (uint32_t i = 0; i < nc; ++i) m.category_bins[i] = I32("bin mapper");
    return m;
  }

 private:
  const uint8_t* data_;
  size_t end_;
  size_t pos_;
};

}  // namespace ferrowick
