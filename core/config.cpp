/*
 * Turns a string-to-string parameter map into a Config and decides whether that Config may be
 * used. FromMap walks a fixed list of keys, and each Get*Param helper parses a present value into
 * its field with converters built on strtol, strtod and strtoull; an absent key leaves the field's
 * default. Check, reached through Validate for a new configuration or CheckStored for one read
 * back from a model file, tests ranges in a fixed order and throws ConfigError at the first
 * failure. Only the fresh path requires an objective and writes the Info and Warn lines.
 */
#include "core/config.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

#include "core/errors.h"
#include "core/log.h"

namespace ferrowick {

namespace {

using ParamMap = std::map<std::string, std::string>;

// The conversions below follow the standard string-to-number functions
// (leading blanks skipped, trailing text ignored) but carry messages that
// name the conversion, so a Python caller sees which kind of value was bad.

int32_t ParseInt32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno only on failure, so a leftover ERANGE from an earlier call would make a
  // valid value throw unless errno is cleared first.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // No characters consumed means no number at all: "", "abc" or only blanks. "12abc" parses as 12
  // because trailing text is ignored.
  if (end == begin) throw std::invalid_argument("invalid stoi argument");
  // Where long is 64 bits, strtol returns "3000000000" without ERANGE, so the explicit INT32
  // bounds catch it; where long is 32 bits, ERANGE does.
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<int32_t>(value);
}

double ParseDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtod also accepts "inf" and "nan", so a NaN can reach Check; Check's negated comparisons are
  // what reject it.
  const double value = std::strtod(begin, &end);
  if (end == begin) throw std::invalid_argument("invalid stod argument");
  // ERANGE is set on overflow, and depending on the C library also on underflow, so "1e-400" may
  // throw here as well.
  if (errno == ERANGE) throw std::out_of_range("stod argument out of range");
  return value;
}

uint64_t ParseUInt64(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("invalid stoull argument");
  if (errno == ERANGE) throw std::out_of_range("stoull argument out of range");
  return static_cast<uint64_t>(value);
}

}  // namespace

// A present key always overwrites out: "true", "True" and "1" give true, and any other text,
// including "TRUE" or "yes", gives false without an error.
void GetBoolParam(const ParamMap& params, const std::string& key, bool& out) {
  auto it = params.find(key);
  if (it == params.end()) return;
  const std::string& v = it->second;
  out = (v == "true" || v == "True" || v == "1");
}

void GetIntParam(const ParamMap& params, const std::string& key, int32_t& out) {
  auto it = params.find(key);
  if (it != params.end()) out = ParseInt32(it->second);
}

void GetDoubleParam(const ParamMap& params, const std::string& key, double& out) {
  auto it = params.find(key);
  if (it != params.end()) out = ParseDouble(it->second);
}

void GetUInt64Param(const ParamMap& params, const std::string& key, uint64_t& out) {
  auto it = params.find(key);
  if (it != params.end()) out = ParseUInt64(it->second);
}

void GetStringParam(const ParamMap& params, const std::string& key, std::string& out) {
  auto it = params.find(key);
  if (it != params.end()) out = it->second;
}

// A parse exception propagates out of FromMap, so the first malformed value in this list order is
// the one reported and no partial Config is returned.
Config Config::FromMap(const ParamMap& p) {
  Config c;
  // The order matters: it decides which malformed value raises first, and
  // every alias comes after its canonical key so that the alias wins.
  GetStringParam(p, "objective", c.objective);
  GetIntParam(p, "num_class", c.num_class);
  GetIntParam(p, "num_iterations", c.num_iterations);
  GetDoubleParam(p, "learning_rate", c.learning_rate);
  GetIntParam(p, "tier", c.tier);
  GetIntParam(p, "num_tokens", c.num_tokens);
  GetIntParam(p, "num_heads", c.num_heads);
  GetStringParam(p, "attention_mode", c.attention_mode);
  GetIntParam(p, "d_attn", c.d_attn);
  GetDoubleParam(p, "eta_attn", c.eta_attn);
  GetStringParam(p, "attn_mask", c.attn_mask);
  GetIntParam(p, "token_num_leaves", c.token_num_leaves);
  GetIntParam(p, "gate_num_leaves", c.gate_num_leaves);

  GetDoubleParam(p, "token_feature_fraction", c.token_feature_fraction);
  GetStringParam(p, "token_plan", c.token_plan);
  GetStringParam(p, "missing_token", c.missing_token);
  GetBoolParam(p, "prev_score_token", c.prev_score_token);
  GetIntParam(p, "inner_refit_steps", c.inner_refit_steps);
  GetIntParam(p, "min_data_in_leaf", c.min_data_in_leaf);
  GetIntParam(p, "max_depth", c.max_depth);
  GetDoubleParam(p, "min_sum_hessian_in_leaf", c.min_sum_hessian_in_leaf);
  GetDoubleParam(p, "huber_alpha", c.huber_alpha);
  GetDoubleParam(p, "quantile_alpha", c.quantile_alpha);
  GetDoubleParam(p, "fair_c", c.fair_c);
  GetDoubleParam(p, "cauchy_c", c.cauchy_c);
  GetDoubleParam(p, "student_t_df", c.student_t_df);
  GetDoubleParam(p, "student_t_scale", c.student_t_scale);
  GetDoubleParam(p, "lambda_l1", c.lambda_l1);
  GetDoubleParam(p, "lambda_v", c.lambda_v);
  GetDoubleParam(p, "lambda_q", c.lambda_q);
  GetDoubleParam(p, "lambda_k", c.lambda_k);
  GetDoubleParam(p, "lambda_z", c.lambda_z);
  GetDoubleParam(p, "lambda_ent", c.lambda_ent);
  GetDoubleParam(p, "lambda_div", c.lambda_div);
  GetDoubleParam(p, "min_gain_to_split", c.min_gain_to_split);
  GetDoubleParam(p, "h_min", c.h_min);
  GetDoubleParam(p, "eps_damping", c.eps_damping);
  GetIntParam(p, "max_bin", c.max_bin);
  GetDoubleParam(p, "bagging_fraction", c.bagging_fraction);
  GetIntParam(p, "bagging_freq", c.bagging_freq);
  GetDoubleParam(p, "feature_fraction", c.feature_fraction);

  // These aliases write the same fields as the canonical keys above them; with both
  // "bagging_fraction=0.5" and "subsample=0.8" present, the result is 0.8.
  GetDoubleParam(p, "subsample", c.bagging_fraction);
  GetDoubleParam(p, "colsample_bytree", c.feature_fraction);
  GetDoubleParam(p, "reg_alpha", c.lambda_l1);
  GetDoubleParam(p, "reg_lambda", c.lambda_v);
  GetDoubleParam(p, "min_child_weight", c.min_sum_hessian_in_leaf);
  GetIntParam(p, "min_child_samples", c.min_data_in_leaf);
  // "alpha" sets quantile_alpha only; huber_alpha has no alias.
  GetDoubleParam(p, "alpha", c.quantile_alpha);

  GetIntParam(p, "early_stopping_rounds", c.early_stopping_rounds);
  GetDoubleParam(p, "sigma_rank", c.sigma_rank);
  GetIntParam(p, "ndcg_truncation", c.ndcg_truncation);
  GetIntParam(p, "max_pairs_per_group", c.max_pairs_per_group);
  GetIntParam(p, "num_threads", c.num_threads);
  GetUInt64Param(p, "seed", c.seed);
  GetBoolParam(p, "force_deterministic", c.force_deterministic);
  GetIntParam(p, "attn_warmup", c.attn_warmup);
  GetDoubleParam(p, "beta_ls", c.beta_ls);
  GetIntParam(p, "max_backtrack", c.max_backtrack);

  GetDoubleParam(p, "attn_step_clip", c.attn_step_clip);
  GetDoubleParam(p, "beta_uniform_mix", c.beta_uniform_mix);
  GetIntParam(p, "row_context_size", c.row_context_size);
  GetDoubleParam(p, "row_tau", c.row_tau);
  GetBoolParam(p, "row_tau_search", c.row_tau_search);

  GetIntParam(p, "icl_d_model", c.icl_d_model);
  GetIntParam(p, "icl_row_dim", c.icl_row_dim);
  GetIntParam(p, "icl_grid_layers", c.icl_grid_layers);
  GetIntParam(p, "icl_icl_layers", c.icl_icl_layers);
  GetIntParam(p, "icl_heads", c.icl_heads);
  GetIntParam(p, "icl_ffn_mult", c.icl_ffn_mult);
  GetIntParam(p, "icl_cls_queries", c.icl_cls_queries);
  GetIntParam(p, "context_size", c.context_size);
  GetIntParam(p, "icl_episode_rows", c.icl_episode_rows);
  GetDoubleParam(p, "icl_query_fraction", c.icl_query_fraction);
  GetIntParam(p, "icl_epochs", c.icl_epochs);
  GetDoubleParam(p, "icl_lr", c.icl_lr);
  GetDoubleParam(p, "icl_weight_decay", c.icl_weight_decay);
  GetDoubleParam(p, "icl_warmup_frac", c.icl_warmup_frac);
  GetDoubleParam(p, "icl_grad_clip", c.icl_grad_clip);
  GetDoubleParam(p, "icl_dropout", c.icl_dropout);

  // Read last, so "n_estimators" and "lr" override "num_iterations" and "learning_rate" when both
  // are given.
  GetIntParam(p, "n_estimators", c.num_iterations);
  GetDoubleParam(p, "lr", c.learning_rate);
  return c;
}

namespace {

// Bounds are inclusive: OutOfRange(v, 1, 8) rejects 0 and 9 and accepts 1 and 8.
bool OutOfRange(int32_t v, int32_t lo, int32_t hi) { return v < lo || v > hi; }

}  // namespace

void Config::Validate() const { Check(true); }

void Config::CheckStored() const { Check(false); }

// Every double check is written as "fail unless the valid condition holds",
// so a value that is not a number fails the check it reaches instead of
// slipping through ordered comparisons. A new configuration (`fresh`) must name
// its objective and gets the advisory lines; a stored one gets neither.
void Config::Check(bool fresh) const {
  // Only a new configuration needs an objective; a stored one with an empty objective continues to
  // the range checks.
  if (fresh && objective.empty()) throw ConfigError("objective must be set");
  if (num_iterations < 1) throw ConfigError("num_iterations must be >= 1");
  // Written as a negated valid range so that NaN, which fails every comparison, is rejected here.
  if (!(learning_rate > 0.0 && learning_rate <= 1.0)) {
    throw ConfigError("learning_rate must be in (0, 1]");
  }
  // Any other value, for example 4 or -1, is refused before any tier-specific check.
  if (tier != 0 && tier != 1 && tier != 2 && tier != 3 && tier != 5) {
    throw ConfigError("tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)");
  }

  // The tier 3 block runs before the general range checks, so a tier 3 config with a bad row_tau
  // reports that even if num_tokens is also out of range.
  if (tier == 3) {
    if (objective == "lambdarank") {
      throw ConfigError(
          "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
          "documents, violating the candidate-set leak invariant I5");
    }
    if (row_context_size < 1) throw ConfigError("row_context_size must be >= 1");
    // The isfinite test is needed because +inf passes the >= 1e-6 comparison.
    if (!(row_tau >= 1e-6) || !std::isfinite(row_tau)) {
      throw ConfigError("row_tau must be >= 1e-6 (finite)");
    }
    // The product is taken in double so that it cannot overflow int32; the defaults give 1000 x
    // 1024 = 1,024,000, far below the 2e9 threshold.
    if (fresh && static_cast<double>(num_iterations) * static_cast<double>(row_context_size) > 2e9) {
      Log(Warn,
          "tier=3: row_context_size(%d) x num_iterations(%d) is large \xE2\x80\x94 worst-case "
          "cross-sample mixing cost is O(N x row_context_size) per block. Consider a smaller "
          "row_context_size for large N/num_iterations.",
          row_context_size, num_iterations);
    }
  }

  if (tier == 5) {
    if (objective == "lambdarank") {
      throw ConfigError(
          "tier=5 (beta) does not support lambdarank: row-wise attention would attend across "
          "documents, violating the candidate-set leak invariant I5-\xCE\xB2 (T27)");
    }
    // icl_heads is checked first so that the modulo tests below never divide by zero.
    if (OutOfRange(icl_heads, 1, 8)) throw ConfigError("icl_heads must be in [1, 8]");
    if (OutOfRange(icl_d_model, 8, 256) || icl_d_model % icl_heads != 0) {
      throw ConfigError("icl_d_model must be in [8, 256] and divisible by icl_heads");
    }
    if (OutOfRange(icl_row_dim, 8, 512) || icl_row_dim % icl_heads != 0) {
      throw ConfigError("icl_row_dim must be in [8, 512] and divisible by icl_heads");
    }
    if (OutOfRange(icl_grid_layers, 1, 8)) throw ConfigError("icl_grid_layers must be in [1, 8]");
    if (OutOfRange(icl_icl_layers, 1, 12)) throw ConfigError("icl_icl_layers must be in [1, 12]");
    if (OutOfRange(icl_ffn_mult, 1, 4)) throw ConfigError("icl_ffn_mult must be in [1, 4]");
    if (OutOfRange(icl_cls_queries, 1, 16)) throw ConfigError("icl_cls_queries must be in [1, 16]");
    if (OutOfRange(context_size, 8, 65536)) throw ConfigError("context_size must be in [8, 65536]");
    if (icl_episode_rows < 8) throw ConfigError("icl_episode_rows must be >= 8");
    if (!(icl_query_fraction > 0.0 && icl_query_fraction <= 0.5)) {
      throw ConfigError("icl_query_fraction must be in (0, 0.5]");
    }
    if (icl_epochs < 1) throw ConfigError("icl_epochs must be >= 1");
    if (!(icl_lr > 0.0)) throw ConfigError("icl_lr must be > 0");
    if (!(icl_dropout >= 0.0 && icl_dropout < 0.5)) {
      throw ConfigError("icl_dropout must be in [0, 0.5)");
    }
    if (!(icl_grad_clip > 0.0)) throw ConfigError("icl_grad_clip must be > 0");
    if (!(icl_warmup_frac >= 0.0 && icl_warmup_frac <= 0.5)) {
      throw ConfigError("icl_warmup_frac must be in [0, 0.5]");
    }
    if (fresh) {
      Log(Info,
          "tier=5 (beta): ICL engine \xE2\x80\x94 GBDT/attention parameters (num_iterations, "
          "num_tokens, ...) are ignored");
    }
  }

  // These general checks run for every tier, tier 5 included, even though tier 5 ignores these
  // parameters.
  if (OutOfRange(num_tokens, 1, kMaxNumTokens)) {
    throw ConfigError(std::string("num_tokens must be in [1, ") + std::to_string(kMaxNumTokens) + "]");
  }
  if (OutOfRange(num_heads, 1, kMaxNumHeads)) {
    throw ConfigError(std::string("num_heads must be in [1, ") + std::to_string(kMaxNumHeads) + "]");
  }
  if (OutOfRange(d_attn, 1, kMaxDAttn)) {
    throw ConfigError(std::string("d_attn must be in [1, ") + std::to_string(kMaxDAttn) + "]");
  }
  if (OutOfRange(token_num_leaves, 2, kMaxTreeLeaves)) throw ConfigError("token_num_leaves must be in [2, 64]");
  if (OutOfRange(gate_num_leaves, 2, kMaxTreeLeaves)) throw ConfigError("gate_num_leaves must be in [2, 64]");
  if (OutOfRange(max_bin, 2, 256)) throw ConfigError("max_bin must be in [2, 256]");
  // Accepted values are -1 and every value from 1 up; 0 and anything below -1 fail.
  if (max_depth == 0 || max_depth < -1) {
    throw ConfigError("max_depth must be -1 (unlimited) or >= 1");
  }
  if (!(lambda_l1 >= 0.0)) throw ConfigError("lambda_l1/reg_alpha must be >= 0");
  if (!(min_sum_hessian_in_leaf >= 0.0)) {
    throw ConfigError("min_sum_hessian_in_leaf/min_child_weight must be >= 0");
  }
  if (!(huber_alpha > 0.0 && huber_alpha <= 1.0)) throw ConfigError("huber_alpha must be in (0, 1]");
  if (!(quantile_alpha > 0.0 && quantile_alpha < 1.0)) {
    throw ConfigError("quantile_alpha/alpha must be in (0, 1)");
  }
  // Zero passes and selects the adaptive scale; the isfinite test rejects +inf, which the >=
  // comparison lets through.
  if (!(fair_c >= 0.0) || !std::isfinite(fair_c)) {
    throw ConfigError("fair_c must be >= 0 (0 = adaptive MAD scale)");
  }
  if (!(cauchy_c >= 0.0) || !std::isfinite(cauchy_c)) {
    throw ConfigError("cauchy_c must be >= 0 (0 = adaptive MAD scale)");
  }
  if (!(student_t_scale >= 0.0) || !std::isfinite(student_t_scale)) {
    throw ConfigError("student_t_scale must be >= 0 (0 = adaptive MAD scale)");
  }
  if (!(student_t_df > 0.0) || !std::isfinite(student_t_df)) {
    throw ConfigError("student_t_df must be > 0 (finite)");
  }
  // Zero is allowed; NaN fails through the negated comparison.
  if (!(attn_step_clip >= 0.0)) throw ConfigError("attn_step_clip must be >= 0 (0 = off)");
  if (!(beta_uniform_mix >= 0.0 && beta_uniform_mix <= 1.0)) {
    throw ConfigError("beta_uniform_mix must be in [0, 1]");
  }
  if (OutOfRange(inner_refit_steps, 1, 3)) throw ConfigError("inner_refit_steps must be in [1, 3]");
  if (num_class < 1) throw ConfigError("num_class must be >= 1");
  if (!(bagging_fraction > 0.0 && bagging_fraction <= 1.0)) {
    throw ConfigError("bagging_fraction/subsample must be in (0, 1]");
  }
  if (!(feature_fraction > 0.0 && feature_fraction <= 1.0)) {
    throw ConfigError("feature_fraction/colsample_bytree must be in (0, 1]");
  }
  if (!(eta_attn >= 0.0 && eta_attn <= 1.0)) throw ConfigError("eta_attn must be in [0, 1]");
  // All six regularization weights share one message, so the error does not say which of them
  // failed.
  if (!(lambda_v >= 0.0) || !(lambda_q >= 0.0) || !(lambda_k >= 0.0) || !(lambda_z >= 0.0) ||
      !(lambda_ent >= 0.0) || !(lambda_div >= 0.0)) {
    throw ConfigError("lambda_v/q/k/z/ent/div must be >= 0");
  }
  // Exact, case-sensitive comparison: "QK_LEAF" is rejected.
  if (attention_mode != "qk_leaf" && attention_mode != "score_tree") {
    throw ConfigError("attention_mode must be 'qk_leaf' or 'score_tree'");
  }
  if (attn_mask != "full" && attn_mask != "feature_local") {
    throw ConfigError("attn_mask must be 'full' or 'feature_local'");
  }
  // Only "auto" passes; the rejected value is echoed in the message.
  if (token_plan != "auto") {
    throw ConfigError("token_plan='" + token_plan + "' is not supported (only 'auto' is implemented)");
  }
  if (!(token_feature_fraction > 0.0 && token_feature_fraction <= 1.0)) {
    throw ConfigError("token_feature_fraction must be in (0, 1]");
  }

  // A stored configuration ends here, after the same range checks, with no log lines.
  if (!fresh) return;
  if (tier == 0) {
    Log(Info,
        "tier=0: degenerate mode (one token, one head, uniform attention), equivalent to plain "
        "gradient-boosted trees");
  }
  // Tier 5 gets no lookup-table memory estimate.
  if (tier == 5) return;

  // Rough size of the prediction lookup tables; token-to-token mixing from
  // tier 2 on multiplies it.
  const int64_t tl = token_num_leaves;
  const int64_t gl = gate_num_leaves;
  // With the defaults (tier 2, 31 leaves in both trees, 8 tokens) entries = 31 x (31 x 8 + 31) =
  // 8649; below tier 2 it would be 31 x 31 = 961.
  const int64_t entries = tier < 2 ? tl * gl : tl * (tl * static_cast<int64_t>(num_tokens) + gl);
  // num_iterations is widened to int64 first, so the whole product is computed in 64 bits. With
  // the defaults (1000 iterations, 8 tokens, 2 heads), bytes = 1000 x 8 x 2 x 4 x 8649 =
  // 553,536,000.
  const int64_t bytes = static_cast<int64_t>(num_iterations) * num_tokens * num_heads * 4 * entries;
  // Shifting by 20 truncates to whole mebibytes: 553,536,000 >> 20 = 527, so the default
  // configuration already exceeds 512 and logs this warning.
  const int64_t mb = bytes >> 20;
  if (mb > 512) {
    // mb is cast to size_t to match the %zu conversion.
    Log(Warn, "Estimated LUT memory ~%zu MB > 512 MB. Consider feature_local mask or smaller L, P.",
        static_cast<size_t>(mb));
  }
}

}  // namespace ferrowick
