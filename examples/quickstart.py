"""Ferrowick quickstart: build a parameter set and inspect it."""
import _ferrowick as fw

cfg = fw.Config.from_dict({"objective": "regression", "tier": "2", "num_iterations": "50"})
print("objective:", cfg.objective, "tier:", cfg.tier, "iterations:", cfg.num_iterations)
print("learning_rate:", cfg.learning_rate, "num_tokens:", cfg.num_tokens, "num_heads:", cfg.num_heads)
