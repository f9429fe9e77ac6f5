// The parsers over the files the stand-in engine really writes: a backup run
// of the stand-in, then its OutData and ErrorData files handed to the parsers
// in small pieces, as the runner's reads would.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/operations/errors/TarselCoreOperationErrorParserController.h"
#include "daemon/operations/progress/TarselCoreOperationOutputParserController.h"
#include "tests/support/RealTestSpawner.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/operations/FakeParserDelegate.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Each test gets a fresh temporary root, engine world and pair of parsers. runBackup() leaves the
// engine's two files in the op folder, read() loads them, and the parsers report what they find to
// the one delegate, where the tests look.
class StandInEngineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useUtc();
    std::filesystem::create_directories(root.at("op"));
    engine.account = 1;
    output.setOpDelegate(&engine);
    errors.setOpDelegate(&engine);
  }

  // Runs one backup of the stand-in; returns its exit status.
  int runBackup(const std::vector<std::string>& entries, const std::string& faults = "") {
    // The runner removes the engine's files after each run; the engine appends.
    std::filesystem::remove(root.at("op/OutData_1.txt"));
    // Without the removal a second run in the same test would append to the first one's errors,
    // and the name lookup parser would also be fed the critical fault.
    std::filesystem::remove(root.at("op/ErrorData_1.txt"));
    std::string list = world.writeList("op/File_1", entries);
    SpawnRequest req;
    req.executable = test::kovraDedupPath();
    req.arguments = {"--files-from=" + list, "--o=" + root.at("op/OutData_1.txt"),
                     "--e=" + root.at("op/ErrorData_1.txt"), "--relative", "--xml-output", "--add-progress",
                     world.sourceRoot(), "--port=443", "alice@backup.example::home/"};
    req.environment = world.environment(faults);
    auto child = test::realSpawner().spawn(req);
    EXPECT_TRUE(child.isOk());
    // A fatal assertion cannot be used in a function that returns a value, so a failed spawn is
    // recorded above and answered with -1.
    if (!child.isOk()) return -1;
    (*child)->waitForExit();
    // The wait comes first: the status exists, and the files are complete, only once the process
    // has ended.
    return (*child)->exitStatus().terminationStatus();
  }

  // A file that cannot be opened reads as an empty string, so a missing engine file shows up as
  // missing records in the test.
  std::string read(const std::string& name) const {
    std::ifstream in(root.at("op/" + name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Hands a file's text over in pieces of `piece` bytes.
  template <typename F>
  static void inPieces(const std::string& text, std::size_t piece, F&& f) {
    // The last piece may be shorter: 100 bytes in pieces of 37 are handed over as 37, 37 and 26.
    // Empty text gives no call at all. The views point into the text, which must outlive the
    // calls.
    for (std::size_t at = 0; at < text.size(); at += piece) f(std::string_view(text).substr(at, piece));
  }

  // The order of the members matters. The world takes its path from root, the parsers take the
  // clock, and the delegate, declared before the parsers that are pointed at it, is destroyed
  // after them.
  test::TempRoot root;
  test::KovraWorld world{root.at("world")};
  VirtualClock clock{VirtualClock::defaultStart()};
  test::FakeParserDelegate engine;
  TarselCoreOperationOutputParserController output{clock};
  TarselCoreOperationErrorParserController errors{clock};
};

TEST_F(StandInEngineFiles, BackupRecordsAndMissingFileInPiecesOfAnySize) {
  std::vector<std::string> entries;
  for (int i = 0; i < 5; ++i) {
    // The sizes run from 1000 to 1004 bytes, so the last record can be known by its size. The
    // folder name has an ampersand, which must come out of the XML records as a plain one.
    entries.push_back(world.addSourceFile("Users/alice/Docs & Notes/file-" + std::to_string(i) + ".txt",
                                          std::string(1000 + i, 'x')));
  }
  // This file is never created, so the run has exactly one error to report beside five good files.
  entries.push_back("/Users/alice/missing.txt");
  int status = runBackup(entries);

  // The parser paces its records with pauses on the clock: they are stepped through.
  test::driven(clock, [&] {
    inPieces(read("OutData_1.txt"), 37, [&](std::string_view p) { output.parseOutputForEngine(p); });
  });
  // The pieces go in with status 0; the run's real exit status is given only at the end, by
  // finishErrorString(). Pieces of 11 bytes are shorter than the file name looked for below, so it
  // has to be joined again.
  inPieces(read("ErrorData_1.txt"), 11, [&](std::string_view p) { errors.parseErrorString(p, 0); });
  errors.finishErrorString(status);

  std::vector<std::string> finished;
  for (const auto& p : engine.progress) {
    if (p.syncFile == false) finished.push_back(*p.record.filename);
  }
  ASSERT_EQ(finished.size(), 5u);
  EXPECT_EQ(finished[0], "/Users/alice/Docs & Notes/file-0.txt");
  // Five finished files were asserted above, so there is a last progress entry to refer to.
  const auto& last = engine.progress.back().record;
  EXPECT_EQ(last.tansferMode, "[Full Backup]");
  EXPECT_EQ(last.filesize, 1004.0);
  // The quota size is that of this one file, 1004, and not the sum of the five, which would be
  // 5010.
  EXPECT_EQ(last.totalQuotaSize, 1004.0);
  EXPECT_EQ(last.soft_link, "0");
  EXPECT_TRUE(last.checkSum && last.checkSum->size() == 32);

  auto c = engine.classified();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].FailureType(), 3);
  EXPECT_EQ(c[0].errorCode(), 3001);
  EXPECT_NE(c[0].errorFileName().find("missing.txt"), std::string::npos);
}

TEST_F(StandInEngineFiles, CriticalAndNameLookupFaults) {
  std::string f = world.addSourceFile("Users/alice/a.txt", "a");
  int status = runBackup({f}, "critical");
  errors.parseErrorString(read("ErrorData_1.txt"), status);
  auto c = engine.classified();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].FailureType(), 1);
  EXPECT_EQ(c[0].errorCode(), 1006);

  // The second fault gets its own delegate and parser, or the entry from the critical run would
  // still be there and the count would not be one.
  test::FakeParserDelegate second;
  TarselCoreOperationErrorParserController p(clock);
  p.setOpDelegate(&second);
  status = runBackup({f}, "getaddrinfo");
  EXPECT_NE(status, 0);
  p.parseErrorString(read("ErrorData_1.txt"), status);
  auto r = second.classified();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].FailureType(), 2);
  EXPECT_EQ(r[0].errorDescription(), "Reason: nodename nor servname provided, or not known");
}

}  // namespace
}  // namespace tarsel
