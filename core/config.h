#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ferrowick {

// Upper limits of the attention sizes and tree leaf counts that Validate enforces; the fixed-size
// arrays of the iteration records and of prediction rely on them.
constexpr int32_t kMaxNumTokens = 16;
constexpr int32_t kMaxNumHeads = 4;
constexpr int32_t kMaxDAttn = 8;
constexpr int32_t kMaxTreeLeaves = 64;

// Every training parameter, one field per key. Filled from a string map by
// FromMap (which never validates); Validate decides whether it may be trained.
struct Config {
  std::string objective = "";
  int32_t num_class = 1;
  int32_t num_iterations = 1000;
  double learning_rate = 0.05;
  int32_t tier = 2;
  int32_t num_tokens = 8;
  int32_t num_heads = 2;
  std::string attention_mode = "qk_leaf";
  int32_t d_attn = 4;
  double eta_attn = 0.5;
  std::string attn_mask = "full";
  int32_t token_num_leaves = 31;
  int32_t gate_num_leaves = 31;
  double token_feature_fraction = 0.7;
  std::string token_plan = "auto";
  std::string missing_token = "auto";
  bool prev_score_token = false;
  int32_t inner_refit_steps = 2;
  int32_t min_data_in_leaf = 20;
  int32_t max_depth = -1;
  double min_sum_hessian_in_leaf = 0.001;
  double huber_alpha = 0.9;
  double quantile_alpha = 0.5;
  double fair_c = 0.0;
  double cauchy_c = 0.0;
  double student_t_df = 4.0;
  double student_t_scale = 0.0;
  double lambda_l1 = 0.0;
  double lambda_v = 1.0;
  double lambda_q = 0.1;
  double lambda_k = 0.1;
  double lambda_z = 0.1;
  double lambda_ent = 0.001;
  double lambda_div = 0.001;
  double min_gain_to_split = 0.0;
  double h_min = 1e-6;
  double eps_damping = 1e-6;
  int32_t max_bin = 255;
  double bagging_fraction = 1.0;
  int32_t bagging_freq = 0;
  double feature_fraction = 1.0;
  int32_t early_stopping_rounds = 0;
  double sigma_rank = 1.0;
  int32_t ndcg_truncation = 10;
  int32_t max_pairs_per_group = 0;
  int32_t num_threads = 0;
  uint64_t seed = 0;
  bool force_deterministic = true;
  int32_t attn_warmup = 10;
  double beta_ls = 0.5;
  int32_t max_backtrack = 5;
  int32_t row_context_size = 1024;
  double row_tau = 1.0;
  bool row_tau_search = false;
  double attn_step_clip = 1.0;
  double beta_uniform_mix = 0.1;
  int32_t icl_d_model = 64;
  int32_t icl_row_dim = 128;
  int32_t icl_grid_layers = 3;
  int32_t icl_icl_layers = 4;
  int32_t icl_heads = 4;
  int32_t icl_ffn_mult = 2;
  int32_t icl_cls_queries = 4;
  int32_t context_size = 2048;
  int32_t icl_episode_rows = 1024;
  double icl_query_fraction = 0.25;
  int32_t icl_epochs = 30;
  double icl_lr = 0.0003;
  double icl_weight_decay = 0.01;
  double icl_warmup_frac = 0.05;
  double icl_grad_clip = 1.0;
  double icl_dropout = 0.1;

  Config() = default;

  // Parses every present key (aliases after their canonical keys, so an alias
  // wins). Unknown keys are ignored. Throws std::invalid_argument or
  // std::out_of_range on a malformed number; never validates.
  static Config FromMap(const std::map<std::string, std::string>& params);

  // Throws ConfigError with the message of the first failed check; may write
  // advisory log lines. Does not modify the Config.
  void Validate() const;

  // The checks of Validate for a configuration read back from a model file: the same ranges, no
  // advisory lines, and an empty objective passes (a booster saved before training stores none).
  void CheckStored() const;

 private:
  void Check(bool fresh) const;
};

// If `key` is present, parse its value into `out`; otherwise leave `out` alone.
void GetBoolParam(const std::map<std::string, std::string>& params, const std::string& key, bool& out);
void GetIntParam(const std::map<std::string, std::string>& params, const std::string& key, int32_t& out);
void GetDoubleParam(const std::map<std::string, std::string>& params, const std::string& key, double& out);
void GetUInt64Param(const std::map<std::string, std::string>& params, const std::string& key, uint64_t& out);
void GetStringParam(const std::map<std::string, std::string>& params, const std::string& key, std::string& out);

}  // namespace ferrowick
