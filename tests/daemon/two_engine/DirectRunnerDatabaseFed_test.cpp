// The direct runner's scheduled backups carried by the flows fed from the
// account's backup database, run whole in-process (no daemon controller): a
// real backup database, the stand-in engine's content checks, link runs and
// uploads against its server tree, the runner's own lists and engines, and
// the job's one end through the engines' completion.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/database/backup/ChecksumRecords.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/dedup/FileTableAccess.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "tests/daemon/two_engine/DedupFixtures.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/Occurrences.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::occurrences;

// The account's backup database, made once the world's accounts stand; none:
// the account has none.
class AccountDatabase final : public BackupDatabaseLookupService {
 public:
  BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    return db && user == "acct" && profile == "alice" ? BackupDatabaseAreas::of(db) : BackupDatabaseAreas{};
  }
  std::shared_ptr<DataBaseController> db;
};

// alice's scheduled online backup of the account "acct" of kind `type`, whose
// dedup status lets the enumeration run: the runner with the account's
// backup database and enumerations.
class DirectRunnerDatabaseFed : public ::testing::Test {
 protected:
  explicit DirectRunnerDatabaseFed(int type)
      : type_(type),
        info(type),
        w({}, [this](DirectRunner::Services& s) {
          s.job = std::make_shared<test::RunnerJob>(type_);
          s.backupDatabases = databases;
          s.enumerations = enumerations;
          s.enumerationRuns = enumerations;
        }) {
    w.root.writeFile("/sessions/job.log", "");
    EXPECT_TRUE(w.writeDedupStatus("1"));
    db = std::make_shared<DataBaseController>("acct", "alice",
                                              DataBaseControllerServices(info, w.accounts, test::realClock()));
    db->initializeMainDataBase(true);
    databases->db = db;
  }
  ~DirectRunnerDatabaseFed() override {
    if (!HasFailure()) return;
    for (const auto& call : w.peers->all()) std::cerr << "  peer: " << call << "\n";
    for (const auto& call : w.reports->all()) std::cerr << "  report: " << call << "\n";
    std::cerr << w.scheduleTrace() << "\n" << w.daemonTrace() << "\n";
  }

  void describeJob(const std::vector<std::string>& entries) {
    w.runner->updateState([&](DirectRunnerState& s) {
      s.mIsVexloUser = true;
      s.isDefaultKey = true;
      s.CurrentSchedulerUser = "alice";
      s.mSessionFilePath = w.root.at("sessions/job.log");
      s.mSelectedFilePaths = entries;
      s.mIsLocalBackup = s.mISCDPBackupRunning = false;
      s.isDedupAccount = type_ == 1 || type_ == 2;
    });
  }
  // The job has ended: nothing runs, the runner is idle, its final status is out.
  bool jobEnded() const {
    return test::eventually(
        [&] {
          const DirectRunnerState s = w.runner->state();
          return s.mLogOnce && !s.mIsBackupRunning && !w.runner->mEngineOne()->isRunning() &&
                 !w.runner->mEngineTwo()->isRunning();
        },
        std::chrono::seconds(180));
  }
  std::string onServer(const std::string& path) const { return w.kovra.serverRoot() + "/alice/mervo" + path; }
  std::vector<nlohmann::json> runsOf(const std::string& mode) const {
    std::vector<nlohmann::json> out;
    for (const auto& run : w.kovra.invocations())
      if (run.value("mode", "") == mode) out.push_back(run);
    return out;
  }
  // The paths of a run's list (a de-duplicating line's path ends at its last ':').
  static std::vector<std::string> listedPaths(const nlohmann::json& run) {
    std::vector<std::string> lines;
    if (run.contains("list")) {
      for (const auto& l : run["list"]) lines.push_back(l.get<std::string>());
    } else {
      for (const auto& o : test::optionsOf(run))
        if (o.rfind("--files-from=", 0) == 0) {
          std::istringstream in(test::contentOf(o.substr(13)));
          for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        }
    }
    std::vector<std::string> out;
    for (const auto& line : lines) {
      const auto colon = line.rfind(':');
      out.push_back(colon == std::string::npos ? line : line.substr(0, colon));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> uploaded() const {
    std::vector<std::string> out;
    for (const auto& run : runsOf("backup"))
      for (const auto& p : listedPaths(run)) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
  }

  int type_;
  test::AccountType info;
  std::shared_ptr<AccountDatabase> databases = std::make_shared<AccountDatabase>();
  std::shared_ptr<test::Enumerations> enumerations = std::make_shared<test::Enumerations>();
  test::DirectRunnerWorld w;
  std::shared_ptr<DataBaseController> db;
};

class DirectRunnerChecksumFlow : public DirectRunnerDatabaseFed {
 protected:
  DirectRunnerChecksumFlow() : DirectRunnerDatabaseFed(1) {}

  // Files of the set as the enumeration records them (`onServer`: status 0,
  // and the server holds them at their paths).
  std::vector<std::string> addFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                    bool inSync = false) {
    std::vector<ChecksumRecord> records;
    std::vector<std::string> out;
    for (const auto& [rel, content] : files) {
      ChecksumRecord r;
      r.fileName = w.kovra.sourceRoot() + w.kovra.addSourceFile(rel, content);
      r.checksum = content.empty() ? test::kZeroBytes : test::md5(content);
      r.lmd = "03-01-2024 09:15:00";
      r.fileSize = static_cast<std::int64_t>(content.size());
      r.fileSeekId = "f" + std::to_string(fileNumber_++);
      r.folderSeekId = "d1";
      r.fullPathSeekId = "p-" + rel;
      r.backupStatus = inSync ? 0 : 1;
      r.considered = 1;
      records.push_back(r);
      out.push_back(r.fileName);
      if (inSync) serverFile(r.fileName, content);
    }
    EXPECT_TRUE(db->insertChecksumConsideredAndBackupstatusInMvfile(records, "alice", "Online", false, false));
    return out;
  }
  // Content the server holds at `path` of the account's module (the engines' user's).
  void serverFile(const std::string& path, const std::string& content) {
    const std::string file = onServer(path);
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << content;
    for (const auto& e : fs::recursive_directory_iterator(w.kovra.serverRoot())) (void)::lchown(e.path().c_str(), 1000, 1000);
  }

  int fileNumber_ = 0;
};

// Content new to the server goes up once through the runner's lists and
// engines; files of content the server holds, and the copies of what was
// uploaded, are linked there by the flow's check and link runs; every file
// ends byte-identical on the server and the job ends once as a success.
TEST_F(DirectRunnerChecksumFlow, ADeDuplicatingAccountsJobGoesThroughTheChecksumFlowAndEndsOnce) {
  serverFile("/elsewhere/old-alpha.txt", "alpha");
  const auto a = addFiles({{"/set/a.txt", "alpha"}, {"/set/copies/a2.txt", "alpha"}});
  const auto b = addFiles({{"/set/b.txt", "beta"}, {"/set/copies/b2.txt", "beta"}, {"/set/copies/b3.txt", "beta"}});
  const auto z = addFiles({{"/set/empty.txt", ""}});
  const auto kept = addFiles({{"/set/kept.txt", "gamma"}}, /*inSync=*/true);
  describeJob({w.kovra.sourceRoot() + "/set"});

  w.runner->ExecuteBackup();
  ASSERT_TRUE(jobEnded());

  const std::string trace = w.scheduleTrace();
  EXPECT_EQ(occurrences(trace, "the checksum flow of acct carries the backup"), 1u) << trace;
  // The check of the two contents to back up (the empty file is never
  // checked), then the link runs: each as the profile's user, the secrets
  // only in its argument file and environment.
  const auto checks = runsOf("dedup-check");
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(listedPaths(checks[0]).size(), 2u);
  for (const auto& run : checks) {
    EXPECT_EQ(run.value("uid", -1), 1000);
    EXPECT_FALSE(run.value("argumentFile", "").empty());
    for (const auto& arg : run["argv"]) EXPECT_EQ(arg.get<std::string>().find("Account-Password!"), std::string::npos);
  }
  // "beta" went up once (one of its three files), the empty file as a plain
  // path; nothing else went through the engines.
  const auto up = uploaded();
  ASSERT_EQ(up.size(), 2u) << ::testing::PrintToString(up);
  EXPECT_EQ(std::count_if(up.begin(), up.end(), [&](const std::string& p) { return std::find(b.begin(), b.end(), p) != b.end(); }),
            1);
  EXPECT_NE(std::find(up.begin(), up.end(), z[0]), up.end());
  for (const auto& run : runsOf("backup")) EXPECT_EQ(run.value("uid", -1), 1000);
  // Every file of the set is on the server with its own bytes.
  for (const auto* files : {&a, &b, &z, &kept})
    for (const auto& p : *files) EXPECT_EQ(test::contentOf(onServer(p)), test::contentOf(p)) << p;
  EXPECT_TRUE(fs::exists(onServer(z[0])));
  EXPECT_EQ(w.runner->dedupFilesFoundOnServer(), 4) << "a, a2 and the two copies of beta";

  // The job ended once, through the runner's completion.
  EXPECT_EQ(w.peers->count("monitor 100 Progress Success"), 1u);
  EXPECT_EQ(w.reports->count("upload Backup completed successfully."), 1u);
  EXPECT_EQ(occurrences(w.text("sessions/job.log"), "Backup completed successfully"), 1u);
  EXPECT_EQ(w.runner->state().mFailureCount, 0);
}

// A set wholly on the server: no engine runs, the completion ends the job
// once as a success all the same.
TEST_F(DirectRunnerChecksumFlow, ASetWhollyOnTheServerEndsOnceWithoutAnEngine) {
  addFiles({{"/set/a.txt", "alpha"}, {"/set/b.txt", "beta"}}, /*inSync=*/true);
  describeJob({w.kovra.sourceRoot() + "/set"});
  w.runner->ExecuteBackup();
  ASSERT_TRUE(jobEnded());
  EXPECT_TRUE(runsOf("backup").empty());
  EXPECT_TRUE(runsOf("dedup-check").empty());
  EXPECT_EQ(w.peers->count("monitor 100 Progress Success"), 1u);
  EXPECT_EQ(w.reports->count("upload Backup completed successfully."), 1u);
  EXPECT_EQ(w.runner->state().mFileInSyncCount, 2);
}

class DirectRunnerDatabaseFlow : public DirectRunnerDatabaseFed {
 protected:
  DirectRunnerDatabaseFlow() : DirectRunnerDatabaseFed(0) {}
};

// An ordinary account: the backup database is emptied, a fresh enumeration
// fills it, and the runner's engines take its files from the database pages;
// every file ends byte-identical on the server, and the job ends once.
TEST_F(DirectRunnerDatabaseFlow, AnOrdinaryAccountsJobGoesThroughTheDatabaseFlowAndEndsOnce) {
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i)
    files.push_back(w.kovra.sourceRoot() +
                    w.kovra.addSourceFile("/set/f" + std::to_string(i) + ".txt", "bytes of " + std::to_string(i)));
  auto table = FileTableAccess::of(db);
  enumerations->walk = [&] {
    std::vector<EnumeratedRecord> records;
    for (const auto& f : files) {
      struct stat st {};
      ::stat(f.c_str(), &st);
      records.push_back(EnumeratedRecord{f, "03-01-2024 09:15:00", st.st_size, 0});
    }
    ASSERT_TRUE(table->addFilestoDBWithFilePathDetails(records, "alice", "Online"));
  };
  describeJob({w.kovra.sourceRoot() + "/set"});

  w.runner->ExecuteBackup();
  ASSERT_TRUE(jobEnded());

  EXPECT_EQ(occurrences(w.scheduleTrace(), "the database flow of acct carries the backup"), 1u);
  EXPECT_EQ(enumerations->made, std::vector<std::string>{"acct/alice"});
  EXPECT_TRUE(runsOf("dedup-check").empty());
  auto expected = files;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uploaded(), expected);
  for (const auto& f : files) EXPECT_EQ(test::contentOf(onServer(f)), test::contentOf(f)) << f;
  EXPECT_EQ(w.peers->count("monitor 100 Progress Success"), 1u);
  EXPECT_EQ(w.reports->count("upload Backup completed successfully."), 1u);
}

// Without the account's backup database the flow fails the job once with
// its failure report; no engine runs.
TEST_F(DirectRunnerDatabaseFlow, WithoutABackupDatabaseTheJobFailsOnce) {
  databases->db.reset();
  w.kovra.addSourceFile("/set/one.txt", "one");
  describeJob({w.kovra.sourceRoot() + "/set"});
  w.runner->ExecuteBackup();
  ASSERT_TRUE(test::eventually([&] { return w.reports->count("report ") > 0 && !w.runner->state().mIsBackupRunning; },
                               std::chrono::seconds(60)));
  EXPECT_EQ(w.reports->count("report Unable to continue backup operation."), 1u);
  EXPECT_EQ(w.kovra.invocationCount(), 0u);
  EXPECT_NE(w.scheduleTrace().find("no backup database or enumeration for acct"), std::string::npos);
  EXPECT_EQ(w.peers->count("monitor 100 Progress Success"), 0u);
}

}  // namespace
}  // namespace tarsel
