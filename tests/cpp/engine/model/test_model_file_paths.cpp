// Model-file paths are used whole: a name with an embedded NUL is refused instead of being cut
// short at it, which would read or replace a different file. Only regular files are read or
// written: a pipe, a device or a directory is refused at once, without blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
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

// The IOError text of fn, run on another thread; a call that blocks fails the test and is released
// by opening the pipe's other end.
template <typename Fn>
std::string ErrorWithin(Fn fn, const std::string& fifo, int fifo_flags) {
  std::future<std::string> result = std::async(std::launch::async, [fn] {
    try {
      fn();
    } catch (const IOError& e) {
      return std::string(e.what());
    }
    return std::string("<no IOError>");
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked";
    const int fd = ::open(fifo.c_str(), fifo_flags | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return result.get();
}

TEST(ModelFilePaths, OnlyRegularFilesAreReadOrWritten) {
  const std::string fifo = ::testing::TempDir() + "fwk_paths_fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = ::testing::TempDir();
  const Model model = testing_model::ReferenceModel();
  for (const std::string& path : {fifo, std::string("/dev/null"), std::string("/dev/full"), dir}) {
    EXPECT_EQ(ErrorWithin([path] { (void)ReadModelFile(path); }, fifo, O_WRONLY),
              "Cannot open model file: " + path);
    EXPECT_EQ(ErrorWithin([path, &model] { WriteModelFile(model, path); }, fifo, O_RDONLY),
              "Cannot open file for writing: " + path);
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // still the pipe, not replaced by a file
  std::remove(fifo.c_str());
}

}  // namespace
}  // namespace ferrowick
