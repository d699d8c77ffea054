// Model-file paths are used whole: a name with an embedded NUL is refused instead of being cut
// short at it, which would read or replace a different file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/errors.h"
#include "engine/model/model_file.h"
#include "model_file_fixture.h"

namespace ferrowick {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ModelFilePaths, EmbeddedNulIsRefusedByReaderAndWriter) {
  const Model model = testing_model::ReferenceModel();
  const std::string path = ::testing::TempDir() + "fwk_paths_victim.fwk";
  WriteModelFile(model, path);
  const std::string before = Slurp(path);
  ASSERT_FALSE(before.empty());
  const std::string with_nul = path + std::string(1, '\0') + ".bak";

  try {
    WriteModelFile(Model(), with_nul);
    FAIL() << "a path with an embedded NUL was written";
  } catch (const IOError& e) {
    // what() is a C string, so the message reads up to the NUL.
    EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + path);
  }
  EXPECT_EQ(Slurp(path), before);  // the file named by the part before the NUL is untouched

  try {
    (void)ReadModelFile(with_nul);
    FAIL() << "a path with an embedded NUL was read";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open model file: " + path);
  }
  // The whole name still reads.
  EXPECT_EQ(ReadModelFile(path).iterations.size(), model.iterations.size());
}

}  // namespace
}  // namespace ferrowick
