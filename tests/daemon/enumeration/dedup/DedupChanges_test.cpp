// Continuous protection of a de-duplicating account in its enumeration: the
// change records of real file changes applied through the stand-in engine
// while the account is idle, journalled while a backup runs and replayed in
// code order after it, a stop part-way through a replay, the change timer,
// and the names of folders moved during a backup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/enumeration/CDPController.h"
#include "tests/daemon/enumeration/dedup/DedupWorld.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

Value record(const std::string& type, const std::string& path, const std::string& newPath = "") {
  Value data = CDPController::getFileDetails(newPath.empty() ? path : newPath);
  data.set("filePath", Value(path));
  if (!newPath.empty()) data.set("newPath", Value(newPath));
  if (type == "Delete") data.set("fileSize", Value("0"));
  return Value::makeDictionary({{"Type", Value(type)}, {"data", data}, {"backUpType", Value("Online")}});
}

struct ChangeWorld {
  explicit ChangeWorld(int type) : w(type, &test::realClock()) {
    a = w.file("data/a.txt", "hello");
    b = w.file("data/b.txt", "second file");
    d = w.file("data/d.txt", "to be deleted");
    w.openFolders();
    w.setBackupSet({w.home() + "/data"});
    // Continuous protection is on for the account, every 10 minutes.
    test::writeAccountSettings("CDPFilePath", "anna", 1000, "alice",
                               R"(<?xml version="1.0"?><plist version="1.0"><dict><key>Enabled</key><string>1</string>)"
                       R"(<key>Frequency</key><string>10</string><key>Username</key><string>alice</string>)"
                       R"(</dict></plist>)");
    auto s = w.services();
    auto operations = std::make_shared<FakeRunningOperations>();
    operations->current = [this](const std::string&, std::int64_t type, const std::string&) -> std::optional<Value> {
      if (!backupRuns || type != 0) return std::nullopt;
      return Value::makeDictionary({{"operationDetailedType", Value(0)}});
    };
    s.operations = operations;
    auto steps = std::make_shared<FakeEnumerationSteps>();
    steps->replayed = [this](int code) {
      replayed.push_back(code);
      if (code == stopAfterCode) e->stopEnumeration();
    };
    // The walk's end replays the journal and starts the countdown on its own
    // threads after the checksum status reads 2: the test makes its changes
    // and replays them only once both of those ends have run.
    steps->stepRan = [this](const std::string& step) {
      if (step == "walk") walkEnded = true;
      if (step == "completion") completionEnded = true;
    };
    s.steps = steps;
    e = w.make(s);
    e->startEnumeration();
    EXPECT_TRUE(eventually([&] { return e->checksumCreationStatus() == 2 && walkEnded && completionEnded; }));
    e->endCDPTimer();  // the test runs the passes itself
  }

  // Create, modify, rename and delete, as real changes on disk.
  void change() {
    c = w.file("data/c.txt", "new content");
    std::ofstream(a, std::ios::trunc) << "hello again";
    b2 = w.home() + "/data/b2.txt";
    fs::rename(b, b2);
    fs::remove(d);
    for (const auto& r : {record("Creation", c), record("Content_Modified", a), record("Rename", b, b2),
                          record("Delete", d)})
      e->updateCDP(r);
  }
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (int code = 0; code <= 4; ++code)
      for (const auto& r : w.db().fetchCdp_tempDataForUpdateType(code, "anna", "Online"))
        out.push_back(std::to_string(code) + " " + fs::path(r.path).filename().string() +
                      (r.updatedName.empty() ? "" : " -> " + fs::path(r.updatedName).filename().string()));
    return out;
  }
  // The rows once the changes are applied: name and checksum.
  std::vector<std::string> rows() { return w.fileRows(); }
  static std::vector<std::string> namesAndSums(const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.substr(0, r.find('|', r.find('|') + 1)));
    return out;
  }
  std::vector<std::string> expectedAfterChanges() const {
    return {"'a.txt'|" + md5Hex("hello again"), "'b2.txt'|" + md5Hex("second file"), "'c.txt'|" + md5Hex("new content")};
  }
  bool cdpBackupAsked() {
    for (const auto& call : w.host().calls())
      if (call.kind == "cdpBackup") return true;
    return false;
  }

  DedupWorld w;
  std::string a, b, b2, c, d;
  std::atomic<bool> backupRuns{false};
  std::atomic<bool> walkEnded{false}, completionEnded{false};
  int stopAfterCode = -1;
  std::vector<int> replayed;
  std::shared_ptr<DedupFileEnumeration> e;
};

// Idle type-1 account: the changes reach the rows with the stand-in's
// checksums (a new file, new content, a new name, a row gone), and a
// continuous backup is asked for.
TEST(DedupChanges, IdleChangesFollowInTheRowsWithTheEnginesChecksums) {
  ChangeWorld t(1);
  ASSERT_EQ(ChangeWorld::namesAndSums(t.rows()).size(), 3u);
  t.change();
  t.e->CDP();
  ASSERT_TRUE(eventually([&] { return ChangeWorld::namesAndSums(t.rows()) == t.expectedAfterChanges(); }))
      << ::testing::PrintToString(t.rows());
  EXPECT_TRUE(eventually([&] { return t.cdpBackupAsked(); }));
  EXPECT_TRUE(t.journal().empty());
}

// While a backup runs the changes go to the journal in their journal form;
// after it the replay applies them in code order and empties the journal.
TEST(DedupChanges, BusyChangesAreJournalledAndReplayedAfterTheBackup) {
  ChangeWorld t(1);
  const auto before = t.rows();
  t.backupRuns = true;
  t.change();
  t.e->CDP();
  EXPECT_EQ(t.journal(), (std::vector<std::string>{"0 c.txt", "1 b.txt -> b2.txt", "3 a.txt", "4 d.txt"}));
  EXPECT_EQ(t.rows(), before);

  t.backupRuns = false;
  t.e->performCDPOperationOnBackupOrEnumerationCompletion();
  EXPECT_EQ(t.replayed, (std::vector<int>{0, 1, 3, 4}));
  ASSERT_TRUE(eventually([&] { return ChangeWorld::namesAndSums(t.rows()) == t.expectedAfterChanges(); }))
      << ::testing::PrintToString(t.rows());
  EXPECT_TRUE(t.journal().empty());
}

// A stop part-way through a replay: the codes handed on leave the journal,
// the others stay for the next replay.
TEST(DedupChanges, AStopDuringTheReplayKeepsTheCodesNotYetApplied) {
  ChangeWorld t(1);
  t.backupRuns = true;
  t.change();
  t.e->CDP();
  t.backupRuns = false;
  t.stopAfterCode = 1;
  t.e->performCDPOperationOnBackupOrEnumerationCompletion();
  EXPECT_EQ(t.replayed, (std::vector<int>{0, 1}));
  EXPECT_EQ(t.journal(), (std::vector<std::string>{"3 a.txt", "4 d.txt"}));
}

// The enumeration's change timer: one per enumeration; a pass meeting a stop
// ends it.
TEST(DedupChanges, OneChangeTimerPerEnumerationEndedByAStop) {
  DedupWorld w(1);
  w.file("data/a.txt", "hello");
  w.openFolders();
  w.setBackupSet({w.home() + "/data"});
  auto e = w.make();
  e->startCDPTimer();
  e->startCDPTimer();  // the first timer thread ends
  ASSERT_TRUE(eventually([&] { return e->hasChangeTimer(); }));
  e->stopEnumeration();
  EXPECT_FALSE(e->hasChangeTimer());
}

TEST(DedupChanges, PresentNameOfAFolderMovedDuringABackup) {
  const std::vector<std::pair<std::string, std::string>> renames = {{"/h/A", "/h/B"}, {"/h/B/x", "/h/B/y"}};
  struct Case {
    const char* old;
    const char* now;
  };
  for (const Case c : {Case{"/h/A/in", "/h/B/in"}, Case{"/h/AB/in", "/h/AB/in"}, Case{"/h/A", "/h/B"},
                       Case{"/h/C/in", "/h/C/in"}})
    EXPECT_EQ(DedupFileEnumeration::getNewFolderNameWithOldName(c.old, renames), c.now) << c.old;
}

}  // namespace
}  // namespace tarsel::test
