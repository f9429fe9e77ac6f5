// The direct runner's local backup to a Wi-Fi storage device: the engines
// back the small files up into the staging folder, each finished one goes
// into the zip batches, the batches are unpacked on the device, and the job
// ends once nothing is on its way.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/daemon/two_engine/EngineRecordLine.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::contentOf;

class DirectRunnerFlows : public ::testing::Test {
 protected:
  ~DirectRunnerFlows() override {
    if (!HasFailure()) return;
    for (const auto& call : w.reports->all()) std::cerr << "  call: " << call << "\n";
    std::cerr << w.scheduleTrace() << "\n";
  }

  // Every regular file below `folder` (path relative to it) with its content.
  static std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = contentOf(e.path().string());
    return out;
  }
  // The job's ends (each closes the job's progress display once).
  std::size_t jobEnds() {
    const auto calls = w.reports->all();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), std::string("close")));
  }
  bool jobEnded() {
    return test::eventually([&] { return jobEnds() > 0 && !w.runner->state().mIsBackupRunning; },
                            std::chrono::seconds(60));
  }

  test::DirectRunnerWorld w{{{"KOVRA_PORTABLE_LAYOUT", "encoded-chk"}}};
  std::string volume = w.root.at("media/wifidisk");
  std::string destination = volume + "/TarselLocal/alice/Mac1";
  std::string staging = w.root.at("var/lib/tarsel/users/acct/TempWifvOrodovLocation/Mac1");
};

TEST_F(DirectRunnerFlows, SmallFilesReachTheDeviceInZipBatchesAndTheJobEndsOnce) {
  w.wifiDeviceBackup(volume, destination);
  // The walk's start readies the pass (and the walk itself goes on).
  EXPECT_FALSE(w.runner->handBackupToFlows({}));
  ASSERT_EQ(w.runner->state().tempDestinationPath, staging);
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);  // lent to the engines' user
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::set<std::string> contents;
  std::vector<std::string> lists[2];
  for (int i = 0; i < 7; ++i) {
    const std::string body = "small file " + std::to_string(i);
    lists[i % 2].push_back(w.kovra.sourceRoot() + w.kovra.addSourceFile("/small/f" + std::to_string(i) + ".txt", body));
    contents.insert(body);
  }
  w.runner->updateState([](DirectRunnerState& s) {
    s.mBackupsetFileCount_LessThan3MB = 2;
    s.mBackupsetCountOnTheFly_LessThan3MB = 1;  // both lists are handed to an engine below
  });
  w.runner->VexlofireBackupProcessForEngine(1, w.writeSmallList(0, lists[0]));
  w.runner->VexlofireBackupProcessForEngine(2, w.writeSmallList(1, lists[1]));
  ASSERT_TRUE(jobEnded());

  // Both engines backed the files up into the staging folder.
  const auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_NE(run.dump().find("--portable-dest=" + staging), std::string::npos);
  // Each file and its checksum file on the device at <folder id>/<encoded
  // name>, where the engine would have put it; no zip left there.
  std::set<std::string> files;
  std::size_t checksums = 0;
  for (const auto& [path, body] : tree(destination)) {
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), fs::path()) << path;
    EXPECT_EQ(path.find("zipFile_"), std::string::npos) << path;
    if (path.ends_with("_.chk")) ++checksums;
    else files.insert(body);
  }
  EXPECT_EQ(files, contents);
  EXPECT_EQ(checksums, contents.size());
  // A file counts once it is on the device.
  const DirectRunnerState s = w.runner->state();
  EXPECT_EQ(s.mSuccessCount, 7);
  EXPECT_EQ(s.scheduleCleanupTimer, 0u);
  // The staging and batch folders went with the end; the job ended once.
  EXPECT_FALSE(fs::exists(fs::path(staging).parent_path()));
  EXPECT_FALSE(fs::exists(s.wifiBatchFolder));
  EXPECT_EQ(jobEnds(), 1u);
}

// Which engine lines of the small-file pass put a file into a batch: only a
// finished file's record whose folder id and encoded name are plain names
// of a prepared file of the engines' user.
TEST_F(DirectRunnerFlows, OnlyAFinishedRecordOfAPreparedFileGoesIntoABatch) {
  w.wifiDeviceBackup(volume, destination);
  ASSERT_TRUE(w.runner->prepareWifiSmallFilePass());
  struct Case {
    const char* name;
    std::string per, folderId, encName;
    bool onDevice;
  };
  const std::vector<Case> cases = {
      {"finished", "100", "F1", "E1", true},
      {"half done", "50", "F1", "E2", false},
      {"folder id climbing out", "100", "..", "E3", false},
      {"encoded name with a slash", "100", "F1", "x/E4", false},
      {"empty folder id", "100", "", "E5", false},
  };
  std::string chunk;
  for (const Case& c : cases) {
    // The prepared file, where the record says, as the engines' user's.
    if (!c.folderId.empty() && c.folderId != ".." && c.encName.find('/') == std::string::npos) {
      const std::string file = staging + "/" + c.folderId + "/" + c.encName;
      fs::create_directories(fs::path(file).parent_path());
      std::ofstream(file) << c.name;
      ASSERT_EQ(::chown(fs::path(file).parent_path().c_str(), 1000, 1000), 0);
      ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
    }
    test::RecordLine l;
    l.fname = std::string("/src/") + c.name;
    l.per = c.per;
    l.more = " enc_name=\"" + c.encName + "\" mpc=\"Mac1\" folder_id=\"" + c.folderId + "\"";
    chunk += test::recordLine(l);
  }
  // A line too short for a record is passed over.
  chunk += "<item per=\"100\"/>\n";
  w.runner->parseOutput(chunk, 1);
  w.runner->finishSmallFilePass(*w.runner->mEngineOne());
  ASSERT_TRUE(jobEnded());
  const auto landed = tree(destination);
  for (const Case& c : cases)
    EXPECT_EQ(landed.count(c.folderId + "/" + c.encName) == 1, c.onDevice) << c.name;
  EXPECT_EQ(landed.size(), 1u);
  EXPECT_EQ(w.runner->state().mSuccessCount, 1);
}

// An engine that ends while the other still sends small files closes the
// batch early: the files after it go in a batch of their own, never into the
// closed batch's zip again.
TEST_F(DirectRunnerFlows, FilesAfterAnEarlyCloseGoInABatchOfTheirOwn) {
  w.wifiDeviceBackup(volume, destination);
  ASSERT_TRUE(w.runner->prepareWifiSmallFilePass());
  auto stage = [&](const std::string& enc) {
    const std::string file = staging + "/F1/" + enc;
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << "body of " << enc;
    EXPECT_EQ(::chown(fs::path(file).parent_path().c_str(), 1000, 1000), 0);
    EXPECT_EQ(::chown(file.c_str(), 1000, 1000), 0);
    test::RecordLine l;
    l.fname = "/src/" + enc;
    l.more = " enc_name=\"" + enc + "\" mpc=\"Mac1\" folder_id=\"F1\"";
    return test::recordLine(l);
  };
  const std::string first = stage("E1"), second = stage("E2");
  w.runner->parseOutput(first, 1);
  w.runner->finishSmallFilePass(*w.runner->mEngineOne());  // engine one is done
  w.runner->parseOutput(second, 2);
  w.runner->finishSmallFilePass(*w.runner->mEngineTwo());  // engine two is done
  ASSERT_TRUE(jobEnded());
  const std::string traced = w.scheduleTrace();
  EXPECT_NE(traced.find("Wi-Fi device backup: batch 0 is on the device"), std::string::npos);
  EXPECT_NE(traced.find("Wi-Fi device backup: batch 1 is on the device"), std::string::npos);
  const auto landed = tree(destination);
  EXPECT_EQ(landed.count("F1/E1"), 1u);
  EXPECT_EQ(landed.count("F1/E2"), 1u);
  EXPECT_EQ(w.runner->state().mSuccessCount, 2);
}

// Outside the small-file pass the engines' lines are the progress itself.
TEST_F(DirectRunnerFlows, OutsideTheSmallFilePassLinesAreProgressNotBatches) {
  w.wifiDeviceBackup(volume, destination);
  ASSERT_TRUE(w.runner->prepareWifiSmallFilePass());
  w.runner->updateState([](DirectRunnerState& s) { s.isLessThan3MBBackupStartedSchB = false; });
  const std::string file = staging + "/F1/E1";
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "large";
  test::RecordLine l;
  l.fname = "/src/large.bin";
  l.more = " enc_name=\"E1\" mpc=\"Mac1\" folder_id=\"F1\"";
  w.runner->parseOutput(test::recordLine(l), 1);
  EXPECT_EQ(w.runner->state().mSuccessCount, 1);
  w.runner->finishSmallFilePass(*w.runner->mEngineOne());
  ASSERT_TRUE(jobEnded());
  EXPECT_TRUE(tree(destination).empty());
}

// The walk's start reads the account's dedup status in the profile's home:
// a stopped enumeration keeps the walk; otherwise a storage-service account's
// online backup is one for the database flow, which needs the account's
// backup database: without one in the program the walk carries it (traced).
TEST_F(DirectRunnerFlows, TheWalksStartReadsTheDedupStatusOfTheProfilesHome) {
  const std::string status = w.root.at("home/alice/.local/share/tarsel/acct/UserStatusForDedup.plist");
  struct Case {
    const char* name;
    std::optional<std::string> enumerationStatus;
    std::string traced;
  };
  const Case cases[] = {
      {"no status file", std::nullopt,
       "WriteBackupsetObjectsToFile : the database flow of acct has no backup database in this program: the walk "
       "carries the backup"},
      {"enumeration on", "1",
       "WriteBackupsetObjectsToFile : the database flow of acct has no backup database in this program: the walk "
       "carries the backup"},
      {"enumeration stopped", "0",
       "WriteBackupsetObjectsToFile : Backup is following old production flow For User : acct mISCDPBackupRunning :0"},
  };
  for (const Case& c : cases) {
    fs::remove(status);
    if (c.enumerationStatus) {
      fs::create_directories(fs::path(status).parent_path());
      std::ofstream(status) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>EnumerationStatus</key><string>"
                            << *c.enumerationStatus << "</string></dict></plist>\n";
    }
    const std::size_t before = w.scheduleTrace().size();
    // The walk carries the backup whatever the flow.
    EXPECT_FALSE(w.runner->handBackupToFlows({})) << c.name;
    EXPECT_NE(w.scheduleTrace().substr(before).find(c.traced), std::string::npos) << c.name;
  }
}

// Which flow carries a backup of the runner.
TEST(DirectRunnerBackupFlow, TheWalkOrAFlowFedFromTheBackupDatabase) {
  using F = DirectRunner::BackupFlow;
  struct Case {
    const char* name;
    std::int32_t userType;
    bool local, cdp, statusOn;
    F flow;
  };
  const Case cases[] = {
      {"de-duplicating online backup", 1, false, false, true, F::Checksum},
      {"second de-duplicating kind", 2, false, false, true, F::Checksum},
      {"de-duplicating, continuous protection", 1, false, true, true, F::Checksum},
      {"de-duplicating, enumeration stopped", 1, false, false, false, F::Walk},
      {"de-duplicating local backup", 1, true, false, true, F::Walk},
      {"storage-service online backup", 0, false, false, true, F::Database},
      {"storage-service, enumeration stopped", 0, false, false, false, F::Walk},
      {"storage-service, continuous protection", 0, false, true, true, F::Walk},
      {"storage-service local backup", 0, true, false, true, F::Walk},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectRunner::backupFlowOf(c.userType, c.local, c.cdp, c.statusOn), c.flow) << c.name;
}

}  // namespace
}  // namespace tarsel
