#pragma once
// The library's own failure types. Each carries only its message; bindings turn them into RuntimeError.
#include <stdexcept>
#include <string>

namespace ferrowick {

// Parameters that cannot be used.
struct ConfigError : public std::runtime_error {
  explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
  explicit ConfigError(const char* message) : std::runtime_error(message) {}
  ConfigError(const ConfigError&) = default;
};

// Input data that does not fit.
struct DataError : public std::runtime_error {
  explicit DataError(const std::string& message) : std::runtime_error(message) {}
  explicit DataError(const char* message) : std::runtime_error(message) {}
  DataError(const DataError&) = default;
};

// A failure during training or while using a trained state.
struct TrainError : public std::runtime_error {
  explicit TrainError(const std::string& message) : std::runtime_error(message) {}
  explicit TrainError(const char* message) : std::runtime_error(message) {}
  TrainError(const TrainError&) = default;
};

// Model-file input and output.
struct IOError : public std::runtime_error {
  explicit IOError(const std::string& message) : std::runtime_error(message) {}
  explicit IOError(const char* message) : std::runtime_error(message) {}
  IOError(const IOError&) = default;
};

}  // namespace ferrowick
