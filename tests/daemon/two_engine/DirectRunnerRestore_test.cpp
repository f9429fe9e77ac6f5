// The direct runner's scheduled restore from its start (ExecuteRestore): two
// files and a folder restored by the stand-in engine into the location of the
// account's "RestorePath" file (the folder's files found by a real server
// search), the ends of a location that cannot be written or is missing and of
// an empty restore set, the end of a restore that finds nothing to restore,
// and a restore that leaves a running job alone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/managers/TarselRsyncBackupManager.h"
#include "daemon/two_engine/direct_runner/restore/DirectRunnerFolderSearch.h"
#include "tests/daemon/database/search/SearchTestSupport.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 1000;

// What the monitors were told, in order: "<type> <State>".
struct MonitorRecorder final : public MonitorMessageService {
  std::mutex mu;
  std::vector<std::string> sent;
  void toMonitors(const Value& m, long, const std::optional<std::string>&) override {
    std::lock_guard<std::mutex> g(mu);
    sent.push_back(m.stringFor("type") + " " + m.stringFor("State"));
  }
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  bool holds(const std::string& message) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(sent.begin(), sent.end(), message) != sent.end();
  }
};

Value item(const std::string& name, const char* type, std::int64_t size = 0) {
  return Value::makeDictionary({{"FileName", Value(name)}, {"FileType", Value(type)}, {"fileSize", Value(size)}});
}

class DirectRunnerRestore : public ::testing::Test {
 protected:
  DirectRunnerRestore()
      : w({}, [this](DirectRunner::Services& s) {
          s.messages = monitors;
          DirectRunnerFolderSearchServices search;
          search.clock = &test::realClock();
          search.spawner = &spawner;
          search.environment = s.engineEnvironment;  // the stand-in's server
          search.databases = std::make_shared<test::FakeSearchDatabases>();
          search.job = s.job;
          search.accounts = s.accounts;
          search.accountUser = [](const std::string&) {
            ClientUser user;
            user.setUserName("Alice");
            user.setVexloServerIP("server.example");
            return user;
          };
          search.privateKeyFile = [this](const std::string& account) {
            const std::string path = keyFolder() + "/" + account + "-" + std::to_string(keyFilesMade.size()) + "_k.txt";
            fs::create_directories(keyFolder());
            (void)writeFileAtomically(path, "KEY", 0600);
            keyFilesMade.push_back(path);
            return path;
          };
          search.removePrivateKeyFile = [this](const std::string& path) {
            std::lock_guard<std::mutex> g(keyMu);
            keyFilesRemoved.push_back(path);
            fs::remove(path);
          };
          s.startFolderSearch = makeDirectRunnerFolderSearch(std::move(search));
        }) {
    test::installKovra(w.root.path());
    fs::create_directories(target());
    (void)::chown(target().c_str(), kAlice, kAlice);
    w.runner->updateState([this](DirectRunnerState& s) {
      s.mIsVexloUser = true;
      s.CurrentSchedulerUser = "alice";
      s.mSessionFilePath = session();
    });
  }

  // The location the account's "RestorePath" file names.
  void restoreInto(const std::string& location) const {
    w.root.writeFile("home/alice/.local/share/tarsel/acct/RestorePath", location + "\n");
  }
  std::string target() const { return w.root.at("home/alice/Restored"); }
  std::string session() const { return w.root.at("var/lib/tarsel/logs/job-session.txt"); }
  std::string keyFolder() const { return w.root.at("var/lib/tarsel/users/acct/keys"); }
  std::string listFolder() const { return w.root.at("var/lib/tarsel/users/acct/ScheduleBackup"); }
  // A file of the account on the stand-in server ("/Docs/a.txt"): in the
  // module its searches list and in the one the runner's restores read.
  void onServer(const std::string& path, const std::string& content) const {
    w.kovra.addServerFile("alice", path.substr(1), content);
    const fs::path restored = w.kovra.serverRoot() + "/alice/mervo" + path;
    fs::create_directories(restored.parent_path());
    (void)writeFileAtomically(restored.string(), content, 0644);
  }
  void restoreSet(Value set) {
    w.runner->updateState([&](DirectRunnerState& s) { s.mSelectedRestoreFilePaths = std::move(set); });
  }
  std::vector<std::string> reportsOf() {
    std::vector<std::string> reports;
    for (const auto& c : w.reports->all())
      if (c.rfind("report ", 0) == 0) reports.push_back(c.substr(7));
    return reports;
  }
  bool untilIdle() {
    return test::eventually(
        [&] {
          const DirectRunnerState s = w.runner->state();
          return !s.mIsBackupRunning && !w.runner->mEngineOne()->isRunning() && !w.runner->mEngineTwo()->isRunning();
        },
        std::chrono::seconds(60));
  }

  RealSpawner spawner;
  std::shared_ptr<MonitorRecorder> monitors = std::make_shared<MonitorRecorder>();
  std::vector<std::string> keyFilesMade;
  std::mutex keyMu;
  std::vector<std::string> keyFilesRemoved;
  test::DirectRunnerWorld w;
};

TEST_F(DirectRunnerRestore, TwoFilesAndAFolderAreRestoredIntoTheRestorePathLocation) {
  onServer("/Docs/a.txt", "alpha");
  onServer("/Docs/b.bin", std::string(200000, 'b'));
  onServer("/Pics/x.jpg", "picture");
  onServer("/Pics/deep/y.txt", "deep text");
  w.kovra.openTo(kAlice, kAlice);
  restoreInto(target());
  restoreSet(Value::makeArray(
      {item("/Docs/a.txt", "File", 5), item("/Docs/b.bin", "File", 200000), item("/Pics", "Folder")}));

  w.runner->ExecuteRestore();
  ASSERT_TRUE(test::eventually([&] { return monitors->holds("Progress Success"); }, std::chrono::seconds(60)))
      << w.scheduleTrace() << w.daemonTrace();
  ASSERT_TRUE(untilIdle());

  EXPECT_EQ(test::contentOf(target() + "/a.txt"), "alpha");
  EXPECT_TRUE(test::contentOf(target() + "/b.bin") == std::string(200000, 'b'));
  EXPECT_EQ(test::contentOf(target() + "/Pics/x.jpg"), "picture");
  EXPECT_EQ(test::contentOf(target() + "/Pics/deep/y.txt"), "deep text");
  struct stat st {};
  ASSERT_EQ(::stat((target() + "/Pics/deep/y.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice) << "restored files belong to the profile's user";

  // The monitors saw the job start, its size known and its success.
  EXPECT_TRUE(monitors->holds("Progress Start"));
  EXPECT_TRUE(monitors->holds("Progress SizeCalculated"));
  // The completion's line follows its success notice.
  EXPECT_TRUE(test::eventually(
      [&] { return test::contentOf(session()).find("Restore completed successfully") != std::string::npos; }))
      << test::contentOf(session());
  EXPECT_NE(test::contentOf(session()).find("Contents of the Restore set: "), std::string::npos);
  EXPECT_TRUE(reportsOf().empty()) << "a restore that succeeds sends no failure report";
  const DirectRunnerState s = w.runner->state();
  EXPECT_TRUE(s.isSearchFinished);
  EXPECT_EQ(s.mTotalFileCount, 4);
  EXPECT_EQ(s.mTotalBytes, 200005 + 7 + 9);
  EXPECT_EQ(s.ScheduleOpType, "SchRestore");
  // The search's key file was made for it and removed once it was let go.
  ASSERT_EQ(keyFilesMade.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(keyFilesMade[0]); }));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(listFolder()); })) << "the job's lists are removed at its end";
  EXPECT_NE(w.scheduleTrace().find("Exit of ExecuteRestore  "), std::string::npos);
}

// An rsync-module account's folder is listed by its own search, which the
// runner lets go off that search's callbacks (the search still reads its
// own members once the runner's callback returns).
TEST_F(DirectRunnerRestore, AnRsyncModuleAccountsFolderIsListedAndRestored) {
  TunnelPreference::storeSSLEnabled(false);  // straight to the server: no tunnel here
  for (const auto& [path, content] : {std::pair<std::string, std::string>{"/Docs/a.txt", "alpha"},
                                      {"/Docs/sub/b.txt", "beta"}}) {
    const fs::path file = w.kovra.serverRoot() + "/Alice/mervo" + path;
    fs::create_directories(file.parent_path());
    (void)writeFileAtomically(file.string(), content, 0644);
  }
  w.kovra.openTo(kAlice, kAlice);
  restoreInto(target());
  w.runner->updateState([](DirectRunnerState& s) { s.mIsVexloUser = false; });
  restoreSet(Value::makeArray({item("/Docs", "Folder")}));

  w.runner->ExecuteRestore();
  ASSERT_TRUE(test::eventually([&] { return monitors->holds("Progress Success"); }, std::chrono::seconds(60)))
      << w.scheduleTrace() << w.daemonTrace();
  ASSERT_TRUE(untilIdle());
  EXPECT_EQ(test::contentOf(target() + "/Docs/a.txt"), "alpha");
  EXPECT_EQ(test::contentOf(target() + "/Docs/sub/b.txt"), "beta");
  EXPECT_TRUE(keyFilesMade.empty()) << "an rsync-module search has no key file";
  EXPECT_TRUE(test::eventually(
      [&] { return test::contentOf(session()).find("Restore completed successfully") != std::string::npos; }))
      << test::contentOf(session());
}

// A location that cannot be written, one that does not exist and an empty
// restore set each end the restore before anything is listed, with their texts.
TEST_F(DirectRunnerRestore, ARestoreThatCannotStartEndsWithTheTextsOfItsCause) {
  const std::string lockedAway = w.root.at("home/alice/Locked");
  fs::create_directories(lockedAway);
  ::chmod(lockedAway.c_str(), 0755);  // root's: alice may not write into it
  struct Case {
    const char* name;
    std::string location;
    Value set;
    std::string session, daemonSession, report;
    bool destinationNotFound, setNil;
  };
  const Case cases[] = {
      {"not writable", lockedAway, Value::makeArray({item("/Docs/a.txt", "File")}),
       "Unable to perform the Restore operation, Reason : Restore location does not have write permissions.",
       "Unable to perform the Restore operation, Reason : Restore location does not have write permissions.",
       "Unable to perform the Restore operation. Reason :  Restore location does not have write permissions.", false,
       false},
      {"outside the user's home and volumes", w.root.at("var/lib/tarsel"),
       Value::makeArray({item("/Docs/a.txt", "File")}),
       "Unable to perform the Restore operation, Reason : Restore location does not have write permissions.",
       "Unable to perform the Restore operation, Reason : Restore location does not have write permissions.",
       "Unable to perform the Restore operation. Reason :  Restore location does not have write permissions.", false,
       false},
      {"missing", w.root.at("home/alice/Gone"), Value::makeArray({item("/Docs/a.txt", "File")}),
       "Unable to perform the Restore operation, Reason: Restore location does not exist.",
       "Unable to perform the Restore operation, Reason: Restore location does not exist.",
       "Unable to perform the Restore operation. Reason: Restore location does not exist.", true, false},
      {"empty set", target(), Value::makeArray(),
       "Unable to perform the Restore operation, Reason : There are no items found in the Restore set. Please check "
       "the contents of the Restore set.",
       "Unable to perform the Restore operation, Reason : There are no items found in the Restore set . Please check "
       "the contents of the Restore set.",
       "Unable to perform the Restore operation, as there are no items found in the Restore set. Check the contents of "
       "the Restore set.",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reports->calls.clear();
    const std::size_t logged = test::contentOf(session()).size();
    restoreInto(c.location);
    restoreSet(c.set);
    w.runner->ExecuteRestore();
    EXPECT_EQ(reportsOf(), std::vector<std::string>{c.report});
    EXPECT_NE(test::contentOf(session()).find(c.session, logged), std::string::npos) << test::contentOf(session());
    EXPECT_NE(w.text("var/lib/tarsel/logs/ScheduledBackupSession.log").find(c.daemonSession), std::string::npos);
    const DirectRunnerState s = w.runner->state();
    EXPECT_EQ(s.mDestinationNotFound, c.destinationNotFound);
    EXPECT_EQ(s.isBackupSetNil, c.setNil);
    EXPECT_TRUE(s.isFailureMessage);
    EXPECT_FALSE(s.mIsRunning);
    EXPECT_FALSE(s.mIsBackupRunning);
    const auto calls = w.reports->all();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "clearStatus"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "close"), calls.end());
  }
  EXPECT_FALSE(fs::exists(w.root.at("home/alice/Gone"))) << "a missing location is not made";
  EXPECT_EQ(w.kovra.invocationCount(), 0u) << "nothing was searched or restored";
  EXPECT_NE(w.scheduleTrace().find("sendNotificationReports 6"), std::string::npos);
}

// Without a "RestorePath" file of its own (a link to another file is none)
// the restore goes to the default location, made with the user's rights when
// it is missing.
TEST_F(DirectRunnerRestore, WithoutALocationFileTheDefaultLocationIsMadeAndUsed) {
  w.root.writeFile("elsewhere.txt", w.root.at("home/alice/Gone") + "\n");
  fs::create_directories(w.root.at("home/alice/.local/share/tarsel/acct"));
  fs::create_symlink(w.root.at("elsewhere.txt"), w.root.at("home/alice/.local/share/tarsel/acct/RestorePath"));
  restoreSet(Value::makeArray({item("/Docs", "Other")}));  // lists nothing
  w.runner->ExecuteRestore();
  const std::string fallback = w.root.at("home/alice/Restored Files");
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);
  EXPECT_EQ(reportsOf(), std::vector<std::string>{" "}) << "the restore went on past its location";
  EXPECT_FALSE(fs::exists(w.root.at("home/alice/Gone"))) << "the linked file's location was not read";
}

// A restore whose selection yields no list and no folder, and one whose only
// folder holds no file, end as an empty restore: a report with a single
// blank as its reason, once, and the job's lists removed.
TEST_F(DirectRunnerRestore, ARestoreThatFindsNothingEndsAsAnEmptyRestore) {
  fs::create_directories(w.kovra.serverRoot() + "/alice/home/Hollow");
  w.kovra.openTo(kAlice, kAlice);
  struct Case {
    const char* name;
    Value set;
    const char* traceFile;
  };
  const Case cases[] = {
      {"no list and no folder", Value::makeArray({item("/Docs/link", "Alias")}), "var/lib/tarsel/logs/ScheduleTrace.log"},
      {"an empty folder", Value::makeArray({item("/Hollow", "Folder")}), "var/lib/tarsel/logs/DaemonTrace.log"},
  };
  restoreInto(target());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reports->calls.clear();
    const std::size_t traced = w.text(c.traceFile).size();
    restoreSet(c.set);
    w.runner->ExecuteRestore();
    ASSERT_TRUE(test::eventually([&] { return !reportsOf().empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(untilIdle());
    // The end goes on after its report (the list folder, the traces, the
    // clean-up): its last step is the executables' clean-up.
    ASSERT_TRUE(test::eventually([&] {
      const auto calls = w.reports->all();
      return std::find(calls.begin(), calls.end(), "cleanExecutables") != calls.end();
    }));
    EXPECT_EQ(reportsOf(), std::vector<std::string>{" "});
    const DirectRunnerState s = w.runner->state();
    EXPECT_TRUE(s.isSearchFinished);
    EXPECT_TRUE(s.mOperationStopedMidle);
    EXPECT_TRUE(s.isFailureMessage);
    EXPECT_FALSE(s.mIsRunning);
    EXPECT_EQ(s.mBackupsetFileCount, 0);
    EXPECT_FALSE(fs::exists(listFolder()));
    const std::string trace = w.text(c.traceFile).substr(traced);
    EXPECT_NE(trace.find("Close Progress window.7"), std::string::npos) << trace;
    EXPECT_NE(trace.find("sendNotificationReports 9"), std::string::npos) << trace;
  }
  EXPECT_NE(w.text("var/lib/tarsel/logs/ScheduledBackupSession.log").find("Empty Folder encountered for restore: /Hollow"),
            std::string::npos);
}

// A restore asked for while a backup still writes its lists changes nothing
// of that backup.
TEST_F(DirectRunnerRestore, ARunningJobIsLeftAlone) {
  restoreInto(target());
  restoreSet(Value::makeArray({item("/Docs/a.txt", "File")}));
  w.runner->updateState([](DirectRunnerState& s) {
    s.mIsBackupRunning = true;
    s.isRestore = false;
    s.mFilesEnumerationDone = false;
    s.mSuccessCount = 7;
    s.ScheduleOpType = "SchOnlineBackup";
  });
  w.runner->ExecuteRestore();
  const DirectRunnerState s = w.runner->state();
  EXPECT_TRUE(s.mIsBackupRunning);
  EXPECT_FALSE(s.isRestore);
  EXPECT_EQ(s.mSuccessCount, 7);
  EXPECT_EQ(s.ScheduleOpType, "SchOnlineBackup");
  EXPECT_TRUE(reportsOf().empty());
  EXPECT_EQ(w.kovra.invocationCount(), 0u);
  EXPECT_NE(w.scheduleTrace().find("ExecuteRestore : Job already in progress, return"), std::string::npos);
}

}  // namespace
}  // namespace tarsel
