/*
 * Exercises the functions that put log text on disk: appending, reading the first byte and
 * creating a file. Appending keeps old content, leaves the file readable by its owner alone, and
 * quietly does nothing when the path can't be used. The C-prefixed functions are expected to act
 * like their plain namesakes.
 */
#include "foundation/logging/LogFileWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

class LogFileWriterTest : public ::testing::Test {
 protected:
  test::TempRoot root;
};

TEST_F(LogFileWriterTest, CreatesThenAppends) {
  const std::string file = root.at("tmp/a.log");
  writeToFile(file, "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "traces name users' files: the writer's alone";
  CwriteToFile(file, "two\n");
  // Empty data must leave the file as it is, neither truncating it nor adding a line.
  writeToFile(file, "");
  EXPECT_EQ(root.readFile("tmp/a.log"), "one\ntwo\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.at("tmp")), {}), 1);  // no temporary left
}

TEST_F(LogFileWriterTest, ATraceLeftReadableToOthersIsClosedUp) {
  const std::string file = root.at("tmp/old.log");
  root.writeFile("tmp/old.log", "old\n");
  ::chmod(file.c_str(), 0644);
  // The append itself must tighten the mode from 0644 to 0600, since the file already exists and
  // creation modes no longer apply.
  writeToFile(file, "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(root.readFile("tmp/old.log"), "old\nnew\n");
}

TEST_F(LogFileWriterTest, MissingFolderOrEmptyPathWritesNothing) {
  writeToFile(root.at("no/such/folder/a.log"), "x");
  writeToFile("", "x");
  EXPECT_FALSE(root.exists("no"));
}

TEST_F(LogFileWriterTest, RefusesToAppendThroughASymbolicLink) {
  root.writeFile("tmp/target", "kept");
  std::filesystem::create_symlink(root.at("tmp/target"), root.at("tmp/link.log"));
  // Following the link would let a log call change a file elsewhere, so the target must keep its
  // content.
  writeToFile(root.at("tmp/link.log"), "x");
  EXPECT_EQ(root.readFile("tmp/target"), "kept");
}

TEST_F(LogFileWriterTest, WritersCreatingOneFileTogetherLoseNothing) {
  const std::string file = root.at("tmp/race.log");
  std::vector<std::thread> threads;
  // All the threads start without the file, so creation races with appending. Nothing may be lost:
  // 8 threads times 20 lines of 5 bytes is 800 bytes.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&file] {
      for (int i = 0; i < 20; ++i) writeToFile(file, "line\n");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(root.readFile("tmp/race.log").size(), 8u * 20u * 5u);
}

TEST_F(LogFileWriterTest, ReadFileAndFlushFileData) {
  root.writeFile("tmp/empty", "");
  root.writeFile("tmp/letter", "A rest");
  // The result is 0 for a missing file, -1 for an empty one, and otherwise the first byte.
  EXPECT_EQ(readFile(root.at("tmp/missing").c_str()), 0);
  EXPECT_EQ(readFile(root.at("tmp/empty").c_str()), -1);
  EXPECT_EQ(CreadFile(root.at("tmp/letter").c_str()), 'A');
  root.writeFile("tmp/high", "\xE9");
  // The byte comes back unsigned, as 233; sign extension would make it negative, like the answer
  // for an empty file.
  EXPECT_EQ(readFile(root.at("tmp/high").c_str()), 0xE9);
  // Creates a missing file empty, but must not truncate an existing one, as the letter file shows.
  flushFileData(root.at("tmp/created").c_str());
  CflushFileData(root.at("tmp/letter").c_str());
  EXPECT_TRUE(root.exists("tmp/created"));
  EXPECT_EQ(root.readFile("tmp/created"), "");
  EXPECT_EQ(root.readFile("tmp/letter"), "A rest");
}

}  // namespace
}  // namespace tarsel
