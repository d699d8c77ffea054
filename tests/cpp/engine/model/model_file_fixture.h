/*
 * Builds model files byte by byte for tests. Bytes appends integers least significant byte first,
 * floats as raw bit patterns and length-prefixed strings. EncodeTree and EncodeRecord lay out one
 * iteration record, and EncodeModel wraps the records with magic, version, header, bin mappers and
 * a trailing CRC. The version picks the optional sections: version 2 adds four bytes per tree
 * node, version 3 and later add token masks, and version 5 adds row-context fields and context
 * bins. FixChecksum lets a test patch bytes and still pass the CRC check.
 */
#pragma once
// Test-side model-file encoder written straight from the byte layout (independent of the
// library's writer), plus a small but complete reference model.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/model/model.h"
#include "engine/model/model_file.h"

namespace ferrowick {
namespace testing_model {

// Every multi-byte value goes out least significant byte first, so u32(0x01020304) appends 04 03
// 02 01.
struct Bytes {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // memcpy copies the float's bit pattern unchanged, so NaN payloads and negative zero keep their
  // exact bytes.
  void f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    u32(u);
  }
  void f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    u64(u);
  }
  // The prefix counts bytes, and no terminator follows, so an empty string costs exactly four zero
  // bytes.
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  // A tag byte, a u32 element count, then the floats; an empty vector still writes five bytes, the
  // tag and a zero count.
  void tagged(uint8_t tag, const std::vector<float>& v) {
    u8(tag);
    u32(static_cast<uint32_t>(v.size()));
    for (float x : v) f32(x);
  }
};

// Nodes are walked by split_feature.size(), so a tree with no splits writes only its leaf count;
// every other node array must be at least that long.
inline void EncodeTree(Bytes& o, const Tree& t, uint32_t version) {
  o.u32(static_cast<uint32_t>(t.num_leaves));
  for (size_t k = 0; k < t.split_feature.size(); ++k) {
    o.i32(t.split_feature[k]);
    o.u8(t.threshold_bin[k]);
    o.u8(t.default_left[k]);
    o.u8(t.is_categorical[k]);
    // Version-2 files carry four extra bytes per node, written here as 0xAB.
    if (version == 2) {
      for (int i = 0; i < 4; ++i) o.u8(0xAB);
    }
    // An empty cat_mask is written as zero for every node instead of being indexed.
    o.u64(t.cat_mask.empty() ? 0 : t.cat_mask[k]);
    o.i32(t.left_child[k]);
    o.i32(t.right_child[k]);
  }
}

inline void EncodeRecord(Bytes& o, const IterationRecord& r, uint32_t version) {
  o.u32(static_cast<uint32_t>(r.num_tokens));
  o.u32(static_cast<uint32_t>(r.num_heads));
  o.u32(static_cast<uint32_t>(r.num_outputs));
  o.u32(static_cast<uint32_t>(r.d_attn));
  o.u32(static_cast<uint32_t>(r.tier));
  o.u32(static_cast<uint32_t>(r.gate_leaves));
  o.str(r.attention_mode);
  for (int32_t l : r.leaves_per_token) o.i32(l);
  for (const Tree& t : r.token_trees) EncodeTree(o, t, version);
  EncodeTree(o, r.gate_tree, version);
  o.tagged(1, r.leaf_values);
  o.tagged(2, r.gate_queries);
  o.tagged(3, r.token_keys);
  o.tagged(4, r.token_bias);
  o.tagged(5, r.pair_queries);
  o.tagged(6, r.pair_keys);
  o.tagged(7, r.pair_bias);
  // Exactly num_heads floats go out; heads from index 4 on are written as 0 without reading
  // head_weights.
  for (int32_t h = 0; h < r.num_heads; ++h) o.f32(h < 4 ? r.head_weights[h] : 0.0f);
  for (int32_t h = 0; h < r.num_heads; ++h) o.f32(h < 4 ? r.pair_head_weights[h] : 0.0f);
  if (version >= 3) {
    o.u32(static_cast<uint32_t>(r.token_masks.size()));
    for (uint32_t w : r.token_masks) o.u32(w);
  }
  if (version == 5) {
    o.f32(r.row_context_step);
    o.f32(r.row_context_tau);
  }
}

inline void AppendChecksum(std::vector<uint8_t>& file) {
  // The CRC covers every byte already in the file, magic included, and its four bytes go at the
  // end, low byte first.
  const uint32_t crc = ModelCrc32(file.data(), file.size());
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

// Replaces the last four bytes by the checksum of the rest.
inline void FixChecksum(std::vector<uint8_t>& file) {
  // Requires at least four bytes. Tests call it after patching a field, so the reader gets past
  // the CRC check and reaches the field checks.
  file.resize(file.size() - 4);
  AppendChecksum(file);
}

// Whole file of the given version (2, 3 or 5) with the given header text.
inline std::vector<uint8_t> EncodeModel(const Model& m, uint32_t version, const std::string& header) {
  Bytes o;
  o.b = {'F', 'W', 'K', 'M'};
  o.u32(version);
  o.str(header);
  o.u32(static_cast<uint32_t>(m.num_outputs));
  o.u32(static_cast<uint32_t>(m.init_scores.size()));
  for (double s : m.init_scores) o.f64(s);
  o.u32(static_cast<uint32_t>(m.iterations.size()));
  for (const IterationRecord& r : m.iterations) EncodeRecord(o, r, version);
  if (version == 5) {
    o.u32(static_cast<uint32_t>(m.num_context_rows));
    o.u32(static_cast<uint32_t>(m.context_bins.size()));
    o.b.insert(o.b.end(), m.context_bins.begin(), m.context_bins.end());
  }
  // The byte 0x42 comes before the bin-mapper count whatever the version.
  o.u8(0x42);
  o.u32(static_cast<uint32_t>(m.bin_mappers.size()));
  for (const BinMapper& bm : m.bin_mappers) {
    o.u8(static_cast<uint8_t>(bm.type));
    o.i32(bm.max_category);
    o.u32(static_cast<uint32_t>(bm.upper_bounds.size()));
    for (float x : bm.upper_bounds) o.f32(x);
    o.u32(static_cast<uint32_t>(bm.category_bins.size()));
    for (int32_t c : bm.category_bins) o.i32(c);
  }
  AppendChecksum(o.b);
  return o.b;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // trunc replaces any earlier file at the same path, so tests can reuse one name.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file gives an empty vector rather than an exception.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One split with two leaves, marked numerical with a zero mask; a caller may flip these
// afterwards, as the gate below does.
inline Tree NumericalNode(int32_t feature, uint8_t threshold, uint8_t default_left, int32_t left,
                          int32_t right) {
  Tree t;
  t.num_leaves = 2;
  t.split_feature = {feature};
  t.threshold_bin = {threshold};
  t.default_left = {default_left};
  t.left_child = {left};
  t.right_child = {right};
  t.is_categorical = {0};
  t.cat_mask = {0};
  return t;
}

// Two records: a tier-3 "qk_leaf" record with pairs, masks, a categorical gate node and a row
// context step, and a tier-1 "score_tree" record; three bin mappers and three context rows.
inline Model ReferenceModel() {
  // Record a fills every section that version 5 writes. Record b leaves the pair arrays and token
  // masks empty, so both filled and zero-count forms get encoded.
  Model m;
  m.num_outputs = 1;
  m.init_scores = {0.125};
  m.config.objective = "regression";
  m.config.tier = 3;
  m.config.num_tokens = 2;
  m.config.learning_rate = 0.0123456789;
  m.config.eta_attn = 0.25;

  IterationRecord a;
  a.num_tokens = 2;
  a.num_heads = 2;
  a.num_outputs = 1;
  a.d_attn = 2;
  a.attention_mode = "qk_leaf";
  a.tier = 3;
  Tree t0;
  t0.num_leaves = 3;
  t0.split_feature = {0, 1};
  t0.threshold_bin = {4, 2};
  t0.default_left = {1, 0};
  t0.left_child = {1, -3};
  t0.right_child = {-1, -2};
  t0.is_categorical = {0, 0};
  t0.cat_mask = {0, 0};
  // The second token tree is a default Tree, and the second entry of leaves_per_token is 1 to
  // match it.
  a.token_trees = {t0, Tree()};
  a.leaves_per_token = {3, 1};
  Tree gate = NumericalNode(2, 0, 0, -1, -2);
  gate.is_categorical = {1};
  gate.cat_mask = {0x0Aull};  // bins 1 and 3 go left
  a.gate_tree = gate;
  a.gate_leaves = 2;
  a.leaf_values = {0.5f, -1.25f, 2.0f, 3.5f};
  for (int i = 0; i < 8; ++i) a.gate_queries.push_back(0.01f * static_cast<float>(i + 1));
  for (int i = 0; i < 16; ++i) {
    a.token_keys.push_back(-0.02f * static_cast<float>(i));
    a.pair_queries.push_back(0.03f * static_cast<float>(i));
    a.pair_keys.push_back(0.04f * static_cast<float>(16 - i));
  }
  a.token_bias = {0.1f, 0.2f, 0.3f, 0.4f};
  a.pair_bias = {1, 2, 3, 4, 5, 6, 7, 8};
  // Four slots are filled because EncodeRecord reads head_weights[h] for each head below 4.
  a.head_weights = {0.6f, 0.4f, 0.0f, 0.0f};
  a.pair_head_weights = {0.3f, 0.7f, 0.0f, 0.0f};
  a.token_masks = {0x3u, 0x2u};
  a.row_context_step = 0.25f;
  a.row_context_tau = 0.5f;

  IterationRecord b;
  b.num_tokens = 1;
  b.num_heads = 1;
  b.num_outputs = 1;
  b.d_attn = 2;
  b.attention_mode = "score_tree";
  b.tier = 1;
  b.token_trees = {NumericalNode(1, 7, 2, -1, -2)};
  b.leaves_per_token = {2};
  b.gate_tree = Tree();
  b.gate_leaves = 1;
  b.leaf_values = {-0.5f, 0.75f};
  b.gate_queries = {1.5f};
  b.token_keys = {0, 0, 0, 0};
  b.token_bias = {-0.125f};
  b.head_weights = {1.0f, 0, 0, 0};
  b.pair_head_weights = {1.0f, 0, 0, 0};

  m.iterations = {a, b};

  BinMapper n0;
  n0.upper_bounds = {0.5f, 1.5f, 2.5f};
  BinMapper n1;
  n1.upper_bounds = {-1.0f};
  BinMapper c2;
  c2.type = BinType::Categorical;
  c2.category_bins = {0, 3, 1};
  c2.max_category = 2;
  m.bin_mappers = {n0, n1, c2};
  m.num_context_rows = 3;
  // Nine bytes, as many as three context rows times three bin mappers.
  m.context_bins = {1, 2, 3, 0, 1, 1, 4, 0, 2};
  return m;
}

}  // namespace testing_model
}  // namespace ferrowick
