/*
 * Checks Config::FromMap, which copies a string map into Config fields, and Config::Validate and
 * CheckStored, which reject bad settings with a ConfigError message. Parsing is checked per key
 * and alias, for integer, double, unsigned and boolean reading, for the error each malformed
 * number raises, and for unknown keys being skipped. FromMap does no range checking. Validation
 * runs a table of cases, each starting from Valid(tier) with one change, and compares the first
 * failure's message, "" for a pass. Standard error is captured to check the INFO and WARN lines
 * Validate writes and CheckStored never writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/errors.h"

namespace ferrowick {
namespace {

using Params = std::map<std::string, std::string>;

// ---------------------------------------------------------------- parsing

// Every key and alias must reach its own field with its own parser: a value
// that only the right parser reads correctly is written through each name.
TEST(ConfigFromMap, EveryNameWritesItsField) {
  // Each name is paired with a pointer to the member it must set; an alias points at the same
  // member as its key.
  const std::vector<std::pair<const char*, int32_t Config::*>> ints = {
      {"num_class", &Config::num_class}, {"num_iterations", &Config::num_iterations},
      {"n_estimators", &Config::num_iterations}, {"tier", &Config::tier},
      {"num_tokens", &Config::num_tokens}, {"num_heads", &Config::num_heads},
      {"d_attn", &Config::d_attn}, {"token_num_leaves", &Config::token_num_leaves},
      {"gate_num_leaves", &Config::gate_num_leaves}, {"inner_refit_steps", &Config::inner_refit_steps},
      {"min_data_in_leaf", &Config::min_data_in_leaf}, {"min_child_samples", &Config::min_data_in_leaf},
      {"max_depth", &Config::max_depth}, {"max_bin", &Config::max_bin},
      {"bagging_freq", &Config::bagging_freq}, {"early_stopping_rounds", &Config::early_stopping_rounds},
      {"ndcg_truncation", &Config::ndcg_truncation}, {"max_pairs_per_group", &Config::max_pairs_per_group},
      {"num_threads", &Config::num_threads}, {"attn_warmup", &Config::attn_warmup},
      {"max_backtrack", &Config::max_backtrack}, {"row_context_size", &Config::row_context_size},
      {"icl_d_model", &Config::icl_d_model}, {"icl_row_dim", &Config::icl_row_dim},
      {"icl_grid_layers", &Config::icl_grid_layers}, {"icl_icl_layers", &Config::icl_icl_layers},
      {"icl_heads", &Config::icl_heads}, {"icl_ffn_mult", &Config::icl_ffn_mult},
      {"icl_cls_queries", &Config::icl_cls_queries}, {"context_size", &Config::context_size},
      {"icl_episode_rows", &Config::icl_episode_rows}, {"icl_epochs", &Config::icl_epochs},
  };
  const std::vector<std::pair<const char*, double Config::*>> doubles = {
      {"learning_rate", &Config::learning_rate}, {"lr", &Config::learning_rate},
      {"eta_attn", &Config::eta_attn}, {"token_feature_fraction", &Config::token_feature_fraction},
      {"min_sum_hessian_in_leaf", &Config::min_sum_hessian_in_leaf},
      {"min_child_weight", &Config::min_sum_hessian_in_leaf}, {"huber_alpha", &Config::huber_alpha},
      {"quantile_alpha", &Config::quantile_alpha}, {"alpha", &Config::quantile_alpha},
      {"fair_c", &Config::fair_c}, {"cauchy_c", &Config::cauchy_c},
      {"student_t_df", &Config::student_t_df}, {"student_t_scale", &Config::student_t_scale},
      {"lambda_l1", &Config::lambda_l1}, {"reg_alpha", &Config::lambda_l1},
      {"lambda_v", &Config::lambda_v}, {"reg_lambda", &Config::lambda_v},
      {"lambda_q", &Config::lambda_q}, {"lambda_k", &Config::lambda_k}, {"lambda_z", &Config::lambda_z},
      {"lambda_ent", &Config::lambda_ent}, {"lambda_div", &Config::lambda_div},
      {"min_gain_to_split", &Config::min_gain_to_split}, {"h_min", &Config::h_min},
      {"eps_damping", &Config::eps_damping}, {"bagging_fraction", &Config::bagging_fraction},
      {"subsample", &Config::bagging_fraction}, {"feature_fraction", &Config::feature_fraction},
      {"colsample_bytree", &Config::feature_fraction}, {"sigma_rank", &Config::sigma_rank},
      {"beta_ls", &Config::beta_ls}, {"row_tau", &Config::row_tau},
      {"attn_step_clip", &Config::attn_step_clip}, {"beta_uniform_mix", &Config::beta_uniform_mix},
      {"icl_query_fraction", &Config::icl_query_fraction}, {"icl_lr", &Config::icl_lr},
      {"icl_weight_decay", &Config::icl_weight_decay}, {"icl_warmup_frac", &Config::icl_warmup_frac},
      {"icl_grad_clip", &Config::icl_grad_clip}, {"icl_dropout", &Config::icl_dropout},
  };
  const std::vector<std::pair<const char*, std::string Config::*>> strings = {
      {"objective", &Config::objective}, {"attention_mode", &Config::attention_mode},
      {"attn_mask", &Config::attn_mask}, {"token_plan", &Config::token_plan},
      {"missing_token", &Config::missing_token},
  };
  const std::vector<std::pair<const char*, bool Config::*>> bools = {
      {"prev_score_token", &Config::prev_score_token}, {"row_tau_search", &Config::row_tau_search},
  };

  // -77 tells the parsers apart: an unsigned parser would wrap it, and "0.375" below would read as
  // 0 through an integer parser.
  for (const auto& [key, field] : ints) {
    EXPECT_EQ(Config::FromMap({{key, "-77"}}).*field, -77) << key;
  }
  for (const auto& [key, field] : doubles) {
    EXPECT_EQ(Config::FromMap({{key, "0.375"}}).*field, 0.375) << key;
  }
  for (const auto& [key, field] : strings) {
    // Strings are stored as given, keeping spaces and case.
    EXPECT_EQ(Config::FromMap({{key, " Some Text "}}).*field, " Some Text ") << key;
  }
  for (const auto& [key, field] : bools) {
    // "True" is one of the accepted true spellings, so every bool field must read it as true.
    EXPECT_TRUE(Config::FromMap({{key, "True"}}).*field) << key;
  }
  // force_deterministic and seed sit outside the four tables; they are the 2 in the total below.
  EXPECT_FALSE(Config::FromMap({{"force_deterministic", "false"}}).force_deterministic);
  // seed holds the full unsigned 64-bit range, beyond what a signed 64-bit parse could read.
  EXPECT_EQ(Config::FromMap({{"seed", "12345678901234567890"}}).seed, 12345678901234567890ull);
  // 81 names in all: a key added to FromMap without a line here, or dropped from it, changes the
  // count the test expects.
  EXPECT_EQ(ints.size() + doubles.size() + strings.size() + bools.size() + 2, 81u);
}

// When a key and its alias both appear, the alias value wins in every pair, whatever the map's
// ordering.
TEST(ConfigFromMap, AliasWinsOverItsKey) {
  const Config c = Config::FromMap({{"learning_rate", "0.2"}, {"lr", "0.1"},
                                    {"quantile_alpha", "0.7"}, {"alpha", "0.3"},
                                    {"num_iterations", "50"}, {"n_estimators", "70"},
                                    {"bagging_fraction", "0.9"}, {"subsample", "0.4"},
                                    {"min_data_in_leaf", "5"}, {"min_child_samples", "9"}});
  EXPECT_EQ(c.learning_rate, 0.1);
  EXPECT_EQ(c.quantile_alpha, 0.3);
  EXPECT_EQ(c.num_iterations, 70);
  EXPECT_EQ(c.bagging_fraction, 0.4);
  EXPECT_EQ(c.min_data_in_leaf, 9);
}

TEST(ConfigFromMap, UnknownAndMiscasedKeysAreIgnored) {
  // "Tier" and " tier" would throw or set tier if matched; they leave the defaults, so keys are
  // matched exactly and case-sensitively.
  const Config c = Config::FromMap({{"Tier", "abc"}, {"no_such_key", "x"}, {" tier", "9"}});
  const Config d;
  EXPECT_EQ(c.tier, d.tier);
  EXPECT_EQ(c.objective, d.objective);
  EXPECT_EQ(c.num_iterations, d.num_iterations);
}

// One parsed key and value, with a check of the field it must produce.
struct NumberCase {
  const char* key;
  const char* value;
  std::function<void(const Config&)> check;
};

TEST(ConfigFromMap, NumberSemantics) {
  const double inf = std::numeric_limits<double>::infinity();
  // Integers skip leading whitespace, accept a sign, stop at the first non-digit ("3abc" gives 3,
  // "1.9" gives 1, "0x10" gives 0). Doubles also read hex floats, inf, Infinity and nan. A
  // negative seed wraps: "-1" becomes 2^64 - 1.
  const std::vector<NumberCase> cases = {
      {"tier", "3abc", [](const Config& c) { EXPECT_EQ(c.tier, 3); }},
      {"tier", "  \t12", [](const Config& c) { EXPECT_EQ(c.tier, 12); }},
      {"tier", "1.9", [](const Config& c) { EXPECT_EQ(c.tier, 1); }},
      {"tier", "0x10", [](const Config& c) { EXPECT_EQ(c.tier, 0); }},
      {"tier", "+7", [](const Config& c) { EXPECT_EQ(c.tier, 7); }},
      {"num_class", "-2147483648", [](const Config& c) { EXPECT_EQ(c.num_class, INT32_MIN); }},
      {"num_class", "2147483647", [](const Config& c) { EXPECT_EQ(c.num_class, INT32_MAX); }},
      {"learning_rate", "0x1p-2", [](const Config& c) { EXPECT_EQ(c.learning_rate, 0.25); }},
      {"learning_rate", "0.5abc", [](const Config& c) { EXPECT_EQ(c.learning_rate, 0.5); }},
      {"learning_rate", " 1e-3", [](const Config& c) { EXPECT_EQ(c.learning_rate, 1e-3); }},
      {"row_tau", "inf", [inf](const Config& c) { EXPECT_EQ(c.row_tau, inf); }},
      {"row_tau", "-Infinity", [inf](const Config& c) { EXPECT_EQ(c.row_tau, -inf); }},
      {"learning_rate", "nan", [](const Config& c) { EXPECT_TRUE(std::isnan(c.learning_rate)); }},
      {"learning_rate", "NaN", [](const Config& c) { EXPECT_TRUE(std::isnan(c.learning_rate)); }},
      {"seed", "-1", [](const Config& c) { EXPECT_EQ(c.seed, 18446744073709551615ull); }},
      {"seed", "18446744073709551615",
       [](const Config& c) { EXPECT_EQ(c.seed, 18446744073709551615ull); }},
      {"seed", " 42xyz", [](const Config& c) { EXPECT_EQ(c.seed, 42u); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.value);
    tc.check(Config::FromMap({{tc.key, tc.value}}));
  }
}

// Only "true", "True" and "1" are true; there is no trimming, so "1 " and " 1" are false, as is
// "".
TEST(ConfigFromMap, BooleansAreTrueOnlyForThreeSpellings) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"true", true}, {"True", true}, {"1", true}, {"TRUE", false}, {"yes", false},
      {"1 ", false}, {" 1", false}, {"", false}, {"0", false}, {"false", false}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(Config::FromMap({{"row_tau_search", value}}).row_tau_search, expected) << value;
    // force_deterministic defaults to true, so this shows a false value is stored.
    EXPECT_EQ(Config::FromMap({{"force_deterministic", value}}).force_deterministic, expected) << value;
  }
}

// An empty string is stored, not replaced by the default.
TEST(ConfigFromMap, EmptyStringField) {
  EXPECT_EQ(Config::FromMap({{"attention_mode", ""}}).attention_mode, "");
}

struct ErrorCase {
  Params params;
  bool invalid;  // invalid_argument when true, out_of_range otherwise
  const char* message;
};

TEST(ConfigFromMap, MalformedNumbersThrow) {
  // Each message names the standard conversion that failed: stoi for int fields, stod for doubles,
  // stoull for seed. "3000000000" and "2147483648" exceed int32_t, and "1e400" exceeds double.
  const std::vector<ErrorCase> cases = {
      {{{"tier", "abc"}}, true, "invalid stoi argument"},
      {{{"tier", ""}}, true, "invalid stoi argument"},
      {{{"tier", "   "}}, true, "invalid stoi argument"},
      {{{"tier", "-"}}, true, "invalid stoi argument"},
      {{{"num_iterations", "3000000000"}}, false, "stoi argument out of range"},
      {{{"num_class", "2147483648"}}, false, "stoi argument out of range"},
      {{{"num_class", "-2147483649"}}, false, "stoi argument out of range"},
      {{{"n_estimators", "99999999999999999999"}}, false, "stoi argument out of range"},
      {{{"learning_rate", "x1"}}, true, "invalid stod argument"},
      {{{"learning_rate", ""}}, true, "invalid stod argument"},
      {{{"lr", "1e400"}}, false, "stod argument out of range"},
      {{{"seed", "abc"}}, true, "invalid stoull argument"},
      {{{"seed", ""}}, true, "invalid stoull argument"},
      {{{"seed", "18446744073709551616"}}, false, "stoull argument out of range"},
      // The fixed parse order decides which bad value raises: tier before seed,
      // seed before the late aliases.
      {{{"seed", "bad"}, {"tier", "bad"}}, true, "invalid stoi argument"},
      {{{"lr", "bad"}, {"seed", "bad"}}, true, "invalid stoull argument"},
      {{{"alpha", "1e999"}, {"seed", "bad"}}, false, "stod argument out of range"},
  };
  for (const auto& tc : cases) {
    // The map is sorted by key, so in the multi-key cases this names the alphabetically first key,
    // not necessarily the one that threw.
    const std::string where = tc.params.begin()->first + "=" + tc.params.begin()->second;
    try {
      Config::FromMap(tc.params);
      ADD_FAILURE() << "no exception for " << where;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(tc.invalid) << where;
      EXPECT_STREQ(e.what(), tc.message) << where;
    } catch (const std::out_of_range& e) {
      EXPECT_FALSE(tc.invalid) << where;
      EXPECT_STREQ(e.what(), tc.message) << where;
    }
  }
}

// FromMap keeps out-of-range values; rejecting them is left to Validate.
TEST(ConfigFromMap, OutOfRangeValuesAreStoredUnchecked) {
  const Config c = Config::FromMap({{"max_bin", "1000"}, {"num_tokens", "-3"}, {"tier", "4"}});
  EXPECT_EQ(c.max_bin, 1000);
  EXPECT_EQ(c.num_tokens, -3);
  EXPECT_EQ(c.tier, 4);
}

// ------------------------------------------------------------- validation

std::string ValidationMessage(const Config& c) {
  // Returns the ConfigError text, or "" when validation passes.
  try {
    c.Validate();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

// Returns what Validate wrote to standard error; the error message goes out through message.
std::string ValidateCapturingLog(const Config& c, std::string* message) {
  testing::internal::CaptureStderr();
  *message = ValidationMessage(c);
  return testing::internal::GetCapturedStderr();
}

// A default Config has no objective and fails, so every case starts from this passing one.
Config Valid(int tier = 1) {
  Config c;
  c.objective = "regression";
  c.tier = tier;
  return c;
}

struct ValidationCase {
  const char* name;
  int tier;
  std::function<void(Config&)> change;
  const char* message;  // "" means the Config must pass
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ConfigValidate, MessagesAndBoundaries) {
  // Limits are probed on both sides, such as learning_rate 1 passing and 1.0000001 failing. A NaN
  // must fail each range it is set on, and tier-specific checks run only for their tier.
  const std::vector<ValidationCase> cases = {
      {"base tier 1", 1, [](Config&) {}, ""},
      {"no objective", 1, [](Config& c) { c.objective = ""; }, "objective must be set"},
      {"num_iterations 0", 1, [](Config& c) { c.num_iterations = 0; }, "num_iterations must be >= 1"},
      {"lr 0", 1, [](Config& c) { c.learning_rate = 0; }, "learning_rate must be in (0, 1]"},
      {"lr 1", 1, [](Config& c) { c.learning_rate = 1; }, ""},
      {"lr >1", 1, [](Config& c) { c.learning_rate = 1.0000001; }, "learning_rate must be in (0, 1]"},
      {"lr nan", 1, [](Config& c) { c.learning_rate = kNaN; }, "learning_rate must be in (0, 1]"},
      {"tier 4", 4, [](Config&) {}, "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {"tier -1", -1, [](Config&) {}, "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {"tier 0", 0, [](Config&) {}, ""},

      {"tier3 lambdarank", 3, [](Config& c) { c.objective = "lambdarank"; },
       "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
       "documents, violating the candidate-set leak invariant I5"},
      {"tier3 rank", 3, [](Config& c) { c.objective = "rank"; c.num_iterations = 10; }, ""},
      {"tier3 row_context_size", 3, [](Config& c) { c.row_context_size = 0; },
       "row_context_size must be >= 1"},
      {"tier3 row_tau 1e-6", 3, [](Config& c) { c.row_tau = 1e-6; c.num_iterations = 10; }, ""},
      {"tier3 row_tau small", 3, [](Config& c) { c.row_tau = 9.99e-7; }, "row_tau must be >= 1e-6 (finite)"},
      {"tier3 row_tau inf", 3, [](Config& c) { c.row_tau = kInf; }, "row_tau must be >= 1e-6 (finite)"},
      {"tier3 row_tau nan", 3, [](Config& c) { c.row_tau = kNaN; }, "row_tau must be >= 1e-6 (finite)"},
      {"tier1 ignores row keys", 1, [](Config& c) { c.row_context_size = 0; c.row_tau = kNaN; }, ""},

      {"tier5 default", 5, [](Config&) {}, ""},
      {"tier5 rank passes", 5, [](Config& c) { c.objective = "rank"; }, ""},
      {"tier5 lambdarank", 5, [](Config& c) { c.objective = "lambdarank"; },
       "tier=5 (beta) does not support lambdarank: row-wise attention would attend across "
       "documents, violating the candidate-set leak invariant I5-\xCE\xB2 (T27)"},
      {"icl_heads 0", 5, [](Config& c) { c.icl_heads = 0; }, "icl_heads must be in [1, 8]"},
      {"icl_heads 9", 5, [](Config& c) { c.icl_heads = 9; }, "icl_heads must be in [1, 8]"},
      {"icl_heads 3", 5, [](Config& c) { c.icl_heads = 3; },
       "icl_d_model must be in [8, 256] and divisible by icl_heads"},
      {"icl_d_model 264", 5, [](Config& c) { c.icl_d_model = 264; },
       "icl_d_model must be in [8, 256] and divisible by icl_heads"},
      {"icl_row_dim 130", 5, [](Config& c) { c.icl_row_dim = 130; },
       "icl_row_dim must be in [8, 512] and divisible by icl_heads"},
      {"icl_row_dim 516", 5, [](Config& c) { c.icl_row_dim = 516; },
       "icl_row_dim must be in [8, 512] and divisible by icl_heads"},
      {"icl_grid_layers", 5, [](Config& c) { c.icl_grid_layers = 9; }, "icl_grid_layers must be in [1, 8]"},
      {"icl_icl_layers", 5, [](Config& c) { c.icl_icl_layers = 13; }, "icl_icl_layers must be in [1, 12]"},
      {"icl_ffn_mult", 5, [](Config& c) { c.icl_ffn_mult = 0; }, "icl_ffn_mult must be in [1, 4]"},
      {"icl_cls_queries", 5, [](Config& c) { c.icl_cls_queries = 17; }, "icl_cls_queries must be in [1, 16]"},
      {"context_size 65536", 5, [](Config& c) { c.context_size = 65536; }, ""},
      {"context_size 65537", 5, [](Config& c) { c.context_size = 65537; }, "context_size must be in [8, 65536]"},
      {"context_size 7", 5, [](Config& c) { c.context_size = 7; }, "context_size must be in [8, 65536]"},
      {"icl_episode_rows", 5, [](Config& c) { c.icl_episode_rows = 7; }, "icl_episode_rows must be >= 8"},
      {"icl_query_fraction 0.5", 5, [](Config& c) { c.icl_query_fraction = 0.5; }, ""},
      {"icl_query_fraction 0", 5, [](Config& c) { c.icl_query_fraction = 0; },
       "icl_query_fraction must be in (0, 0.5]"},
      {"icl_query_fraction nan", 5, [](Config& c) { c.icl_query_fraction = kNaN; },
       "icl_query_fraction must be in (0, 0.5]"},
      {"icl_epochs", 5, [](Config& c) { c.icl_epochs = 0; }, "icl_epochs must be >= 1"},
      {"icl_lr 0", 5, [](Config& c) { c.icl_lr = 0; }, "icl_lr must be > 0"},
      {"icl_lr nan", 5, [](Config& c) { c.icl_lr = kNaN; }, "icl_lr must be > 0"},
      {"icl_dropout 0.5", 5, [](Config& c) { c.icl_dropout = 0.5; }, "icl_dropout must be in [0, 0.5)"},
      {"icl_dropout 0", 5, [](Config& c) { c.icl_dropout = 0; }, ""},
      {"icl_dropout nan", 5, [](Config& c) { c.icl_dropout = kNaN; }, "icl_dropout must be in [0, 0.5)"},
      {"icl_grad_clip", 5, [](Config& c) { c.icl_grad_clip = 0; }, "icl_grad_clip must be > 0"},
      {"icl_grad_clip nan", 5, [](Config& c) { c.icl_grad_clip = kNaN; }, "icl_grad_clip must be > 0"},
      {"icl_warmup_frac 0.5", 5, [](Config& c) { c.icl_warmup_frac = 0.5; }, ""},
      {"icl_warmup_frac neg", 5, [](Config& c) { c.icl_warmup_frac = -0.01; },
       "icl_warmup_frac must be in [0, 0.5]"},
      {"icl_warmup_frac nan", 5, [](Config& c) { c.icl_warmup_frac = kNaN; },
       "icl_warmup_frac must be in [0, 0.5]"},
      {"tier1 ignores icl keys", 1, [](Config& c) { c.icl_heads = 0; c.icl_lr = kNaN; }, ""},
      {"tier5 num_tokens", 5, [](Config& c) { c.num_tokens = 40; }, "num_tokens must be in [1, 16]"},

      {"num_tokens 0", 1, [](Config& c) { c.num_tokens = 0; }, "num_tokens must be in [1, 16]"},
      {"num_tokens 16", 1, [](Config& c) { c.num_tokens = 16; }, ""},
      {"num_heads 5", 1, [](Config& c) { c.num_heads = 5; }, "num_heads must be in [1, 4]"},
      {"d_attn 9", 1, [](Config& c) { c.d_attn = 9; }, "d_attn must be in [1, 8]"},
      {"heads before d_attn", 1, [](Config& c) { c.num_heads = 0; c.d_attn = 0; }, "num_heads must be in [1, 4]"},
      {"token_num_leaves 1", 1, [](Config& c) { c.token_num_leaves = 1; }, "token_num_leaves must be in [2, 64]"},
      {"token_num_leaves 65", 1, [](Config& c) { c.token_num_leaves = 65; }, "token_num_leaves must be in [2, 64]"},
      {"gate_num_leaves", 1, [](Config& c) { c.gate_num_leaves = 65; }, "gate_num_leaves must be in [2, 64]"},
      {"max_bin 1", 1, [](Config& c) { c.max_bin = 1; }, "max_bin must be in [2, 256]"},
      {"max_bin 256", 1, [](Config& c) { c.max_bin = 256; }, ""},
      {"max_bin 257", 1, [](Config& c) { c.max_bin = 257; }, "max_bin must be in [2, 256]"},
      {"max_depth 0", 1, [](Config& c) { c.max_depth = 0; }, "max_depth must be -1 (unlimited) or >= 1"},
      {"max_depth -2", 1, [](Config& c) { c.max_depth = -2; }, "max_depth must be -1 (unlimited) or >= 1"},
      {"max_depth 1", 1, [](Config& c) { c.max_depth = 1; }, ""},
      {"lambda_l1", 1, [](Config& c) { c.lambda_l1 = -1e-9; }, "lambda_l1/reg_alpha must be >= 0"},
      {"lambda_l1 nan", 1, [](Config& c) { c.lambda_l1 = kNaN; }, "lambda_l1/reg_alpha must be >= 0"},
      {"min_sum_hessian", 1, [](Config& c) { c.min_sum_hessian_in_leaf = -1; },
       "min_sum_hessian_in_leaf/min_child_weight must be >= 0"},
      {"min_sum_hessian nan", 1, [](Config& c) { c.min_sum_hessian_in_leaf = kNaN; },
       "min_sum_hessian_in_leaf/min_child_weight must be >= 0"},
      {"huber_alpha 1", 1, [](Config& c) { c.huber_alpha = 1; }, ""},
      {"huber_alpha 0", 1, [](Config& c) { c.huber_alpha = 0; }, "huber_alpha must be in (0, 1]"},
      {"huber_alpha nan", 1, [](Config& c) { c.huber_alpha = kNaN; }, "huber_alpha must be in (0, 1]"},
      {"quantile_alpha 1", 1, [](Config& c) { c.quantile_alpha = 1; }, "quantile_alpha/alpha must be in (0, 1)"},
      {"quantile_alpha nan", 1, [](Config& c) { c.quantile_alpha = kNaN; },
       "quantile_alpha/alpha must be in (0, 1)"},
      {"fair_c 0", 1, [](Config& c) { c.fair_c = 0; }, ""},
      {"fair_c neg", 1, [](Config& c) { c.fair_c = -1; }, "fair_c must be >= 0 (0 = adaptive MAD scale)"},
      {"fair_c inf", 1, [](Config& c) { c.fair_c = kInf; }, "fair_c must be >= 0 (0 = adaptive MAD scale)"},
      {"fair_c nan", 1, [](Config& c) { c.fair_c = kNaN; }, "fair_c must be >= 0 (0 = adaptive MAD scale)"},
      {"cauchy_c inf", 1, [](Config& c) { c.cauchy_c = kInf; }, "cauchy_c must be >= 0 (0 = adaptive MAD scale)"},
      {"student_t_scale nan", 1, [](Config& c) { c.student_t_scale = kNaN; },
       "student_t_scale must be >= 0 (0 = adaptive MAD scale)"},
      {"student_t_df 0", 1, [](Config& c) { c.student_t_df = 0; }, "student_t_df must be > 0 (finite)"},
      {"student_t_df inf", 1, [](Config& c) { c.student_t_df = kInf; }, "student_t_df must be > 0 (finite)"},
      {"attn_step_clip", 1, [](Config& c) { c.attn_step_clip = -0.5; }, "attn_step_clip must be >= 0 (0 = off)"},
      {"attn_step_clip 0", 1, [](Config& c) { c.attn_step_clip = 0; }, ""},
      {"attn_step_clip nan", 1, [](Config& c) { c.attn_step_clip = kNaN; }, "attn_step_clip must be >= 0 (0 = off)"},
      {"beta_uniform_mix", 1, [](Config& c) { c.beta_uniform_mix = 1.5; }, "beta_uniform_mix must be in [0, 1]"},
      {"beta_uniform_mix nan", 1, [](Config& c) { c.beta_uniform_mix = kNaN; }, "beta_uniform_mix must be in [0, 1]"},
      {"inner_refit_steps 0", 1, [](Config& c) { c.inner_refit_steps = 0; }, "inner_refit_steps must be in [1, 3]"},
      {"inner_refit_steps 4", 1, [](Config& c) { c.inner_refit_steps = 4; }, "inner_refit_steps must be in [1, 3]"},
      {"num_class", 1, [](Config& c) { c.num_class = 0; }, "num_class must be >= 1"},
      {"bagging_fraction", 1, [](Config& c) { c.bagging_fraction = 0; }, "bagging_fraction/subsample must be in (0, 1]"},
      {"bagging_fraction nan", 1, [](Config& c) { c.bagging_fraction = kNaN; },
       "bagging_fraction/subsample must be in (0, 1]"},
      {"feature_fraction", 1, [](Config& c) { c.feature_fraction = 1.01; },
       "feature_fraction/colsample_bytree must be in (0, 1]"},
      {"feature_fraction nan", 1, [](Config& c) { c.feature_fraction = kNaN; },
       "feature_fraction/colsample_bytree must be in (0, 1]"},
      {"eta_attn", 1, [](Config& c) { c.eta_attn = -0.1; }, "eta_attn must be in [0, 1]"},
      {"eta_attn nan", 1, [](Config& c) { c.eta_attn = kNaN; }, "eta_attn must be in [0, 1]"},
      {"lambda_v", 1, [](Config& c) { c.lambda_v = -1; }, "lambda_v/q/k/z/ent/div must be >= 0"},
      {"lambda_div", 1, [](Config& c) { c.lambda_div = -1; }, "lambda_v/q/k/z/ent/div must be >= 0"},
      {"lambda_ent nan", 1, [](Config& c) { c.lambda_ent = kNaN; }, "lambda_v/q/k/z/ent/div must be >= 0"},
      {"attention_mode", 1, [](Config& c) { c.attention_mode = "QK_LEAF"; },
       "attention_mode must be 'qk_leaf' or 'score_tree'"},
      {"attention_mode score_tree", 1, [](Config& c) { c.attention_mode = "score_tree"; }, ""},
      {"attn_mask", 1, [](Config& c) { c.attn_mask = "local"; }, "attn_mask must be 'full' or 'feature_local'"},
      {"attn_mask feature_local", 1, [](Config& c) { c.attn_mask = "feature_local"; }, ""},
      {"token_plan", 1, [](Config& c) { c.token_plan = "manual"; },
       "token_plan='manual' is not supported (only 'auto' is implemented)"},
      {"token_feature_fraction", 1, [](Config& c) { c.token_feature_fraction = 0; },
       "token_feature_fraction must be in (0, 1]"},
      {"token_feature_fraction nan", 1, [](Config& c) { c.token_feature_fraction = kNaN; },
       "token_feature_fraction must be in (0, 1]"},
      {"unchecked keys", 1,
       [](Config& c) {
         // These fields have no check, so negative or NaN values here still pass.
         c.min_data_in_leaf = -5; c.min_gain_to_split = kNaN; c.h_min = -1; c.eps_damping = kNaN;
         c.bagging_freq = -1; c.early_stopping_rounds = -1; c.sigma_rank = kNaN; c.num_threads = -4;
         c.missing_token = "whatever"; c.beta_ls = kNaN; c.max_backtrack = -1; c.icl_weight_decay = kNaN;
       },
       ""},
      {"first failure wins", 1, [](Config& c) { c.max_bin = 1; c.token_plan = "x"; }, "max_bin must be in [2, 256]"},
  };
  // Validate's stderr is captured only to keep the run quiet; its lines are checked in the tests
  // below.
  for (const auto& tc : cases) {
    Config c = Valid(tc.tier);
    tc.change(c);
    std::string message;
    ValidateCapturingLog(c, &message);
    EXPECT_EQ(message, tc.message) << tc.name;

    // A configuration read back from a model file meets the same checks, silently, and may lack
    // an objective.
    testing::internal::CaptureStderr();
    std::string stored;
    try {
      // CheckStored applies the same checks as Validate.
      c.CheckStored();
    } catch (const ConfigError& e) {
      stored = e.what();
    }
    // CheckStored writes no INFO or WARN line in any case.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << tc.name;
    // The only case with an empty objective ("no objective") must pass CheckStored, which does not
    // require an objective.
    EXPECT_EQ(stored, c.objective.empty() ? "" : tc.message) << tc.name;
  }
}

// --------------------------------------------------------- advisory lines

TEST(ConfigValidate, DefaultConfigNeedsObjective) {
  // Checking objective comes first, since a default Config fails on it.
  EXPECT_EQ(ValidationMessage(Config()), "objective must be set");
}

TEST(ConfigValidate, LookupTableMemoryWarning) {
  std::string message;
  // Default tier 2: E = 31 x (31 x 8 + 31) = 8649; 1000 x 8 x 2 x 4 x 8649 bytes = 527 MiB.
  EXPECT_EQ(ValidateCapturingLog(Valid(2), &message),
            "[FERROWICK WARN]  Estimated LUT memory ~527 MB > 512 MB. Consider feature_local mask or "
            "smaller L, P.\n");
  // The warning is advice: validation still passes.
  EXPECT_EQ(message, "");
  // Tier 1 uses only token x gate leaves: 58 MiB, no line.
  EXPECT_EQ(ValidateCapturingLog(Valid(1), &message), "");
  // Tier 5 returns before the estimate.
  Config icl = Valid(5);
  // So many iterations would raise the memory estimate if tier 5 reached it.
  icl.num_iterations = 100000;
  const std::string log = ValidateCapturingLog(icl, &message);
  EXPECT_EQ(message, "");
  EXPECT_EQ(log.find("LUT"), std::string::npos);
}

TEST(ConfigValidate, Tier0InfoLine) {
  std::string message;
  const std::string log = ValidateCapturingLog(Valid(0), &message);
  EXPECT_EQ(message, "");
  // The log must begin with the INFO prefix and hold exactly one line.
  EXPECT_EQ(log.rfind("[FERROWICK INFO]  ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(ConfigValidate, Tier5InfoLineStaysWhenALaterCheckFails) {
  const std::string line =
      "[FERROWICK INFO]  tier=5 (beta): ICL engine \xE2\x80\x94 GBDT/attention parameters "
      "(num_iterations, num_tokens, ...) are ignored\n";
  std::string message;
  EXPECT_EQ(ValidateCapturingLog(Valid(5), &message), line);
  EXPECT_EQ(message, "");

  Config c = Valid(5);
  c.num_tokens = 40;
  // The tier-5 line is written before the common checks, so it stays when num_tokens fails after
  // it.
  EXPECT_EQ(ValidateCapturingLog(c, &message), line);
  EXPECT_EQ(message, "num_tokens must be in [1, 16]");

  // A tier-5 check failing comes before the line.
  c = Valid(5);
  c.icl_epochs = 0;
  EXPECT_EQ(ValidateCapturingLog(c, &message), "");
  EXPECT_EQ(message, "icl_epochs must be >= 1");
}

TEST(ConfigValidate, Tier3CostWarning) {
  // The exact tier-3 warning for a given context size and iteration count.
  const auto line = [](int context, int iterations) {
    return "[FERROWICK WARN]  tier=3: row_context_size(" + std::to_string(context) +
           ") x num_iterations(" + std::to_string(iterations) +
           ") is large \xE2\x80\x94 worst-case cross-sample mixing cost is O(N x row_context_size) per "
           "block. Consider a smaller row_context_size for large N/num_iterations.\n";
  };
  std::string message;
  // Exactly 2e9 is not above the threshold; one more iteration is.
  Config c = Valid(3);
  // Tiny token and leaf counts keep the lookup-table estimate from writing its own warning, so
  // only the tier-3 line can appear.
  c.num_tokens = 1;
  c.num_heads = 1;
  c.token_num_leaves = 2;
  c.gate_num_leaves = 2;
  // 1953125 x 1024 is exactly 2,000,000,000; the warning needs a product strictly above it.
  c.num_iterations = 1953125;
  c.row_context_size = 1024;
  EXPECT_EQ(ValidateCapturingLog(c, &message), "");
  EXPECT_EQ(message, "");
  c.num_iterations = 1953126;
  EXPECT_EQ(ValidateCapturingLog(c, &message), line(1024, 1953126));
  EXPECT_EQ(message, "");
  // The line is written before the common checks and stays when one fails.
  c.max_bin = 0;
  EXPECT_EQ(ValidateCapturingLog(c, &message), line(1024, 1953126));
  EXPECT_EQ(message, "max_bin must be in [2, 256]");
}

}  // namespace
}  // namespace ferrowick
