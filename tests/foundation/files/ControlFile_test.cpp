#include "foundation/files/ControlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/files/UniqueFd.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// What a reader holding `fd` since before the write sees, read from the start
// as the engines read their cancel and throttle files.
std::string readFromStart(int fd) {
  char buffer[64];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// An engine holds the throttle file open from its start; a pause, a resume
// and a change of bandwidth must all reach it through that descriptor.
TEST(ControlFile, AReaderThatOpenedTheFileBeforeSeesEveryNewValue) {
  test::TempRoot root;
  const std::string path = root.at("/work/MVThrottle");
  std::filesystem::create_directories(root.at("/work"));
  ASSERT_TRUE(writeControlFile(path, "100", 0600).isOk());
  UniqueFd engine(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(engine.valid());
  struct stat before {};
  ASSERT_EQ(::fstat(engine.get(), &before), 0);
  for (const char* value : {"-1", "100", "50", "-1", "3", "0"}) {
    ASSERT_TRUE(writeControlFile(path, value, 0600).isOk()) << value;
    EXPECT_EQ(readFromStart(engine.get()), value);
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

TEST(ControlFile, ANewFileGetsItsModeWhateverTheUmask) {
  test::TempRoot root;
  std::filesystem::create_directories(root.at("/work"));
  const mode_t old = ::umask(077);
  const Status st = writeControlFile(root.at("/work/intCancel"), "0", 0644);
  ::umask(old);
  ASSERT_TRUE(st.isOk()) << st.message();
  struct stat s {};
  ASSERT_EQ(::stat(root.at("/work/intCancel").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
}

// A link or a FIFO put at the name is refused and what it points at is left alone.
TEST(ControlFile, ALinkOrAFifoAtTheNameIsRefusedUntouched) {
  test::TempRoot root;
  std::filesystem::create_directories(root.at("/work"));
  const std::string target = root.at("/work/elsewhere");
  std::ofstream(target) << "keep";
  const std::string link = root.at("/work/intCancel");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(writeControlFile(link, "3").isOk());
  std::ifstream in(target);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep");

  const std::string fifo = root.at("/work/MVThrottle");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(writeControlFile(fifo, "-1").isOk());
  EXPECT_FALSE(writeControlFile(root.at("/work/missing/MVThrottle"), "-1").isOk());
}

}  // namespace
}  // namespace tarsel
