/*
 * Checks that Log writes each message to stderr with a level prefix and a newline, and that the
 * error types keep their message and can be caught as std::runtime_error. Captured wraps gtest's
 * stderr capture around one call so the exact text can be compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/log.h"

namespace ferrowick {
namespace {

// Takes a plain function pointer, so only lambdas that capture nothing convert to it.
std::string Captured(void (*write)()) {
  testing::internal::CaptureStderr();
  write();
  return testing::internal::GetCapturedStderr();
}

TEST(Log, FormatsPrefixesAndLevels) {
  EXPECT_EQ(Captured([] { Log(1, "Dataset built: %d samples, %d features, %d tokens", 3, 2, 1); }),
            "[FERROWICK INFO]  Dataset built: 3 samples, 2 features, 1 tokens\n");
  EXPECT_EQ(Captured([] { Log(2, "%s=%zu", "n", size_t(5)); }), "[FERROWICK WARN]  n=5\n");
  EXPECT_EQ(Captured([] { Log(3, "x"); }), "[FERROWICK FATAL] x\n");
  // Level 0 is expected to print nothing at all, and a level outside 1 to 3, such as 7, prints the
  // bare message with no prefix.
  EXPECT_EQ(Captured([] { Log(0, "hidden"); }), "");
  EXPECT_EQ(Captured([] { Log(7, "x"); }), "x\n");
}

TEST(Errors, CarryTheirMessageAndAreRuntimeErrors) {
  try {
    throw DataError("num_data must be > 0");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "num_data must be > 0");
  }
  const IOError a(std::string("Cannot open"));
  const IOError b(a);
  EXPECT_STREQ(b.what(), "Cannot open");
  EXPECT_THROW(throw ConfigError("x"), std::runtime_error);
  EXPECT_THROW(throw TrainError("x"), std::runtime_error);
}

}  // namespace
}  // namespace ferrowick
