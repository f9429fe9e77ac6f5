// The direct runner's engine command lines (its rsync-module and its
// storage-service tables), its engine starts on written lists with the real
// stand-in engine (two engines at once, the password only in each engine's
// environment, the key and password options only in the argument file, the
// engine with the profile's rights), the restart of load sharing on what an
// engine's list file holds, the ends a launch reaches (no list left, the
// local volume gone) and the elapsed-time clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/two_engine/DirectRunnerWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/HeldFileLock.h"

namespace tarsel {
namespace {

namespace cl = two_engine_command_line;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// ----- The runner's tables -----

cl::Facts runnerFacts(cl::Kind kind) {
  // Base facts for the table tests. Each value is a short token that shows up unchanged in an
  // expected line ("LIST" in --files-from=LIST, "B" in --bw-file=B), so a mismatch points straight
  // at the fact it came from.
  cl::Facts f;
  f.kind = kind;
  f.executable = "E";
  f.engineListFile = "LIST";
  f.errorFile = "ERR";
  f.outputFile = "OUT";
  f.cancelFile = "C";
  f.temporaryFolder = "T/";
  f.portOption = "--port=443";
  f.privateKeyFile = "K";
  f.passwordFile = "P";
  f.throttleFile = "B";
  // The capital letter matters: some lines are expected to name "alice" and others "Alice", and a
  // lower-case name here would hide the difference.
  f.userName = "Alice";
  f.server = "srv";
  f.restoreTarget = "/home/alice/Restored";
  f.bandwidthLimit = 32765;
  return f;
}

// The expected arguments leave out the executable, which expectTable puts in front.
struct TableCase {
  const char* name;
  cl::Facts facts;
  Args expected;
};

// Whole vectors are compared, so a wrong order, a doubled option or an extra empty entry fails
// just as a missing option does. A failed case doesn't stop the ones after it, and the trace names
// the case.
void expectTable(const std::vector<TableCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args expected{"E"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(cl::arguments(c.facts), expected);
  }
}

// Builds the base facts anew for each call and lets the case change its own copy, so no case sees
// what another one set.
template <typename F>
cl::Facts with(cl::Kind kind, F change) {
  cl::Facts f = runnerFacts(kind);
  change(f);
  return f;
}

TEST(DirectRunnerCommandLine, RsyncModuleLines) {
  using K = cl::Kind;
  const Args head{"--relative", "-z", "--compress", "-v", "-t", "--inplace", "--bwlimit=32765", "--timeout=900"};
  // The source is "/" because the paths in the list file are taken relative to it, and --relative
  // keeps those paths below the destination.
  auto backup = [&](const char* port, const char* dest) {
    Args a = head;
    a.insert(a.end(), {port, "--errlog-from=ERR", "--progress", "--block-size=30720", "--files-from=LIST", "/", dest});
    return a;
  };
  // A restore turns the direction round: the module is the source and the local folder comes last.
  // Unlike the backup it has no --relative and no --bwlimit, and it carries the cancel file.
  auto restore = [](const char* port, const char* source) {
    return Args{"--compress", "-v", "-t", "--timeout=900", port, "--errlog-from=ERR", "--progress",
                "--block-size=30720", "--files-from=LIST", "--chk-cancel=C", source, "/home/alice/Restored"};
  };
  expectTable({
      {"engine one names the user lower-case",
       with(K::RunnerRsyncBackup, [](cl::Facts& f) { f.portOption = "--port=65368"; }),
       backup("--port=65368", "alice@srv::mervo")},
      {"engine two names the user as it stands",
       with(K::RunnerRsyncBackup, [](cl::Facts& f) { f.engine = 2; f.portOption = "--port=65368"; }),
       backup("--port=65368", "Alice@srv::mervo")},
      {"through the tunnel: localhost on the tunnel's accept port",
       with(K::RunnerRsyncBackup, [](cl::Facts& f) { f.tunnel = true; f.portOption = "--port=43721"; }),
       backup("--port=43721", "Alice@localhost::mervo")},
      {"this Mac's folder",
       with(K::RunnerRsyncBackup, [](cl::Facts& f) {
         f.portOption = "--port=65368";
         f.multipleMac = true;
         // On a first start the folder follows the module with no closing "/": mervo/Mac1. The
         // restart through the tunnel further down expects mervo/Mac1/ from the same folder.
         f.destinationFolder = "/Mac1";
       }),
       backup("--port=65368", "alice@srv::mervo/Mac1")},
      {"a restart without the tunnel names no folder of a de-duplicating account",
       with(K::RunnerRsyncBackup, [](cl::Facts& f) {
         // Two rules meet here. A restart writes the user lower-case even on engine two, and the
         // de-duplicating account drops "/Mac1", which leaves just the closing "/" after the
         // module.
         f.laterBatch = true;
         f.engine = 2;
         f.portOption = "--port=65368";
         f.multipleMac = true;
         f.destinationFolder = "/Mac1";
         f.dedupAccount = true;
       }),
       backup("--port=65368", "alice@srv::mervo/")},
      {"a restart through the tunnel names the folder",
       with(K::RunnerRsyncBackup, [](cl::Facts& f) {
         // The same account facts as in the case before, but through the tunnel: the folder stays
         // although the account de-duplicates, and the user keeps its capital.
         f.laterBatch = true;
         f.tunnel = true;
         f.portOption = "--port=43721";
         f.multipleMac = true;
         f.destinationFolder = "/Mac1";
         f.dedupAccount = true;
       }),
       backup("--port=43721", "Alice@localhost::mervo/Mac1/")},
      {"restore, engine one through the tunnel",
       with(K::RunnerRsyncRestore, [](cl::Facts& f) {
         // The tunnel doesn't decide the spelling of the user in a restore: engine one still
         // writes "alice", whereas the backup through the tunnel writes "Alice". The base folder
         // gets a closing "/".
         f.tunnel = true;
         f.portOption = "--port=43721";
         f.restoreBase = "/Documents";
       }),
       restore("--port=43721", "alice@localhost::mervo/Documents/")},
      {"restore, engine two through the tunnel: localhost on the tunnel's accept port",
       with(K::RunnerRsyncRestore, [](cl::Facts& f) {
         f.engine = 2;
         f.tunnel = true;
         f.portOption = "--port=43721";
         f.restoreBase = "/Documents";
       }),
       restore("--port=43721", "Alice@localhost::mervo/Documents/")},
      {"a restore restart through the tunnel: localhost on the tunnel's accept port",
       with(K::RunnerRsyncRestore, [](cl::Facts& f) {
         // Engine two isn't set here, yet the user stands as "Alice": a restore restart keeps the
         // spelling that engine one's first restore start lower-cases.
         f.laterBatch = true;
         f.tunnel = true;
         f.portOption = "--port=43721";
         f.restoreBase = "/Documents";
       }),
       restore("--port=43721", "Alice@localhost::mervo/Documents/")},
      {"restore, engine two straight to the module",
       with(K::RunnerRsyncRestore, [](cl::Facts& f) {
         f.engine = 2;
         f.portOption = "--port=65368";
         f.restoreBase = "/Documents";
       }),
       restore("--port=65368", "Alice@srv::mervo/Documents/")},
      {"a restore restart without a recorded base folder",
       with(K::RunnerRsyncRestore, [](cl::Facts& f) {
         f.laterBatch = true;
         f.portOption = "--port=65368";
         // An empty base must still give a usable module path, so "mervo" is followed by a single
         // "/" and nothing else.
         f.restoreBase = "";
       }),
       restore("--port=65368", "Alice@srv::mervo/")},
  });
}

TEST(DirectRunnerCommandLine, StorageServiceLines) {
  using K = cl::Kind;
  const Args localHead{"--relative", "--no-versions", "--encode", "--enc-opt", "--add-progress", "--xml-output",
                       "--portable"};
  // The parts that differ between local cases are the options between the log files and the fixed
  // head, and the tail after the password file. All the rest must be the same for both kinds of
  // local backup.
  auto local = [&](Args before, Args tail) {
    Args a{"--o=OUT", "--e=ERR"};
    a.insert(a.end(), before.begin(), before.end());
    a.insert(a.end(), localHead.begin(), localHead.end());
    // The destination folder "/media/usb/Backup" appears here with a closing "/" added. The module
    // path at the end of the line doesn't name it.
    a.insert(a.end(), {"--portable-dest=/media/usb/Backup/", "--temp=T/", "--port=443", "--pvt-key=K",
                       "--password-file=P"});
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  auto localFacts = [](K kind, bool checksumsValid, bool later) {
    return with(kind, [&](cl::Facts& f) {
      // The default key doesn't remove --pvt-key=K from a local line, as it does online. What it
      // adds is --def-local=1, and in the de-duplicating case that is missing when the checksums
      // don't match.
      f.isDefaultKey = true;
      f.checkSumsValid = checksumsValid;
      f.laterBatch = later;
      f.destinationFolder = "/media/usb/Backup";
      // A proxy is set on purpose: the expected local lines have no --proxy entry, so the table
      // shows that it is left out even when there is one.
      f.proxyArgument = "--proxy=proxy.example:3128";
    });
  };
  const Args chkTail{"--chk-cancel=C", "--files-from=LIST", "/", "alice@srv::mervo"};
  // The tail of a first de-duplicating start, which has no --chk-cancel. A restart of the same
  // kind is expected with chkTail instead.
  const Args dedupTail{"--files-from=LIST", "/", "alice@srv::mervo"};
  expectTable({
      {"online, default key: no key option, no empty encode entry",
       with(K::RunnerOnlineBackup, [](cl::Facts& f) { f.isDefaultKey = true; }),
       {"--o=OUT", "--e=ERR", "--relative", "--add-progress", "--xml-output", "--timeout=900", "--temp=T/",
        "--port=443", "--bw-file=B", "--proxy=", "--chk-cancel=C", "--files-from=LIST", "/", "alice@srv::mervo/"}},
      {"online, own key, encoded, this Mac's folder",
       with(K::RunnerOnlineBackup, [](cl::Facts& f) {
         // Without the default key the line gains --pvt-key=K, and encoding adds --encode. The
         // module's own "/" is followed by "/Mac1" and a closing "/", which gives the double slash
         // in mervo//Mac1/.
         f.encode = true;
         f.multipleMac = true;
         f.destinationFolder = "/Mac1";
       }),
       {"--o=OUT", "--e=ERR", "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900",
        "--temp=T/", "--port=443", "--bw-file=B", "--proxy=", "--pvt-key=K", "--chk-cancel=C", "--files-from=LIST",
        "/", "alice@srv::mervo//Mac1/"}},
      {"online de-duplicating: no folder, seek id, nick name and device",
       with(K::RunnerOnlineDedupBackup, [](cl::Facts& f) {
         f.isDefaultKey = true;
         f.dedupAccount = true;
         // The folder is set but must not reach the destination, which stays "mervo/" for a
         // de-duplicating account. The seek id, nick name and device options come after the
         // destination, at the very end.
         f.multipleMac = true;
         f.destinationFolder = "/Mac1";
         f.seekId = true;
         f.nickName = "Studio";
         f.deviceId = "D1";
       }),
       {"--o=OUT", "--e=ERR", "--relative", "--add-progress", "--xml-output", "--timeout=900", "--temp=T/",
        "--port=443", "--bw-file=B", "--proxy=", "--chk-cancel=C", "--files-from=LIST", "/", "alice@srv::mervo/",
        "--seekid", "--nick-name=Studio", "--device-id=D1"}},
      {"local: the default-key option once, the cancel file, no proxy",
       localFacts(K::RunnerLocalBackup, true, false), local({"--def-local=1", "--bw-file=B"}, chkTail)},
      {"local de-duplicating: the default-key option twice, no cancel file",
       localFacts(K::RunnerLocalDedupBackup, true, false),
       local({"--def-local=1", "--bw-file=B", "--def-local=1"}, dedupTail)},
      {"local de-duplicating without matching checksums: no default-key option",
       localFacts(K::RunnerLocalDedupBackup, false, false), local({"--bw-file=B"}, dedupTail)},
      {"a local restart uses the non-de-duplicating order",
       localFacts(K::RunnerLocalDedupBackup, true, true), local({"--def-local=1", "--bw-file=B"}, chkTail)},
      {"a restart of the small-file pass goes to the staging folder",
       with(K::RunnerOnlineBackup, [](cl::Facts& f) {
         f.isDefaultKey = true;
         f.laterBatch = true;
         f.smallFilePhase = true;
         // Both folders are set to show which one wins: the destination is mervo/Stage/, with one
         // slash before the folder, and "/Mac1" appears nowhere.
         f.multipleMac = true;
         f.destinationFolder = "/Mac1";
         f.temporaryDestination = "/Stage";
       }),
       {"--o=OUT", "--e=ERR", "--relative", "--add-progress", "--xml-output", "--timeout=900", "--temp=T/",
        "--port=443", "--bw-file=B", "--proxy=", "--chk-cancel=C", "--files-from=LIST", "/", "alice@srv::mervo/Stage/"}},
      {"restore of absolute paths (root marker)",
       with(K::RunnerRestore, [](cl::Facts& f) { f.restoreBase = std::string(engine_command_line::kRootMarker); }),
       {"--o=OUT", "--e=ERR", "--no-relative", "--type", "--add-progress", "--xml-output", "--encode", "--temp=T/",
        "--port=443", "--timeout=900", "--proxy=", "--pvt-key=K", "--password-file=P", "--chk-cancel=C",
        "--files-from=LIST", "alice@srv::mervo//", "/home/alice/Restored"}},
      {"restore below a base folder",
       with(K::RunnerRestore, [](cl::Facts& f) { f.restoreBase = "/Docs"; }),
       {"--o=OUT", "--e=ERR", "--relative", "--type", "--add-progress", "--xml-output", "--encode", "--temp=T/",
        "--port=443", "--timeout=900", "--proxy=", "--pvt-key=K", "--password-file=P", "--chk-cancel=C",
        "--files-from=LIST", "alice@srv::mervo//Docs", "/home/alice/Restored"}},
  });
}

// ----- Elapsed time -----

TEST(DirectRunnerElapsedTime, WholeSecondsAsHoursMinutesSeconds) {
  // Fractions are cut, not rounded: 125.9 gives 125 = 2 * 60 + 5. Negative time shows as zero, and
  // hours run on past a day: 90061 = 25 * 3600 + 61 gives 25:01:01.
  const std::pair<double, const char*> cases[] = {{0, "00:00:00"}, {125.9, "00:02:05"}, {3600, "01:00:00"},
                                                  {-3, "00:00:00"}, {90061, "25:01:01"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(DirectRunner::elapsedTimeText(seconds), text) << seconds;
}

// ----- Starts with the real engine -----

class DirectRunnerLaunch : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so lists, server tree, state and recorded
  // engine runs start fresh every time.
  test::DirectRunnerWorld w;

  // A backup keeps the full source path below the module, so the entry is the absolute local path
  // and must begin with "/".
  std::string onServer(const std::string& entry) const {
    return w.kovra.serverRoot() + "/alice/mervo" + entry;
  }
  // Returns the absolute path, which serves both as the line in a written list and as the entry
  // for onServer.
  std::string source(const std::string& relative, const std::string& content) const {
    w.kovra.addSourceFile(relative, content);
    return w.kovra.sourceRoot() + relative;
  }
};

TEST_F(DirectRunnerLaunch, TwoListsRunOnTwoEnginesOfAStorageServiceAccount) {
  w.runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    // An own key is what makes --pvt-key= appear in the argument file. With the default key the
    // check on the options below would have nothing to find.
    s.isDefaultKey = false;
    s.mPasswordFilePath = "/var/lib/tarsel/users/acct/pw";
  });
  const std::string a = source("/docs/a.txt", "alpha");
  const std::string b = source("/docs/deep/b.bin", std::string(300000, 'b'));
  const std::string c = source("/music/c.txt", "gamma");
  const std::string first = w.writeList(1, {a, b});
  const std::string second = w.writeList(2, {c});
  // The rsync-module entry hands a storage-service account over.
  w.runner->fireBackupProcessForEnginge1WithFile(first);
  // The second list is handed over without waiting for the first engine to end. The wait comes
  // after both starts.
  w.runner->fireBackupProcessForEnginge2WithFile(second);
  ASSERT_TRUE(w.enginesEnd());
  ASSERT_TRUE(test::eventually([&] { return w.kovra.invocationCount() == 2; }));

  // The contents are compared through the full path, so a file stored under a shortened path or
  // cut short fails here.
  for (const auto& path : {a, b, c}) EXPECT_EQ(test::contentOf(onServer(path)), test::contentOf(path)) << path;
  // The written lists were moved into the engines' list files.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  // One count per list started, so two lists on two engines give 2.
  EXPECT_EQ(w.runner->state().mBackupsetCountOnTheFly, 2);

  // Both runs get the same checks, so the order in which the engines were recorded doesn't matter.
  for (const auto& run : w.kovra.invocations()) {
    const std::string argv = run["argv"].dump();
    const std::string options = run["options"].dump();
    // Key and password options only in the argument file; the password only
    // in the engine's environment, never in the daemon's.
    EXPECT_EQ(argv.find("--password-file="), std::string::npos) << argv;
    EXPECT_EQ(argv.find("--pvt-key="), std::string::npos) << argv;
    EXPECT_NE(options.find("--pvt-key="), std::string::npos) << options;
    // The empty default turns a missing variable into a failed comparison with the recorded value
    // printed, instead of an exception.
    EXPECT_EQ(run["env"].value("VEXLO_PASSWORD", ""), "Account-Password!");
    EXPECT_EQ(run["env"].value("SHELL", ""), "/bin/sh");
    EXPECT_EQ(run["uid"].get<int>(), 1000);
    // The quotes belong to the dumped JSON, so this matches a whole entry: nothing may follow
    // "mervo/".
    EXPECT_NE(options.find("\"alice@server.example::mervo/\""), std::string::npos) << options;
  }
  // The runner lives in this process, so its own environment is the one to look at.
  EXPECT_EQ(std::getenv("VEXLO_PASSWORD"), nullptr);
  EXPECT_EQ(w.scheduleTrace().find("Account-Password!"), std::string::npos);
  EXPECT_EQ(w.scheduleTrace().find("--pvt-key="), std::string::npos);
  EXPECT_NE(w.scheduleTrace().find("FireBackupProcessForEngine : 1 backupFilePath : Progress_1.txt"), std::string::npos);
}

TEST_F(DirectRunnerLaunch, ARestartRunsWhatTheEnginesListFileHoldsAndFoldsTheSessionSize) {
  w.runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    s.isDefaultKey = true;
  });
  const std::string a = source("/a.txt", "first list");
  w.runner->VexlofireBackupProcessForEngine(1, w.writeList(1, {a}));
  // The first run has to be over before the next list goes into the same engine's list file, or
  // the two runs would share one file.
  ASSERT_TRUE(w.enginesEnd());
  // The continuation hands the next list over; load sharing restarts the engine.
  const std::string d = source("/later/d.txt", "next list");
  w.runner->setSourceFileContents(w.writeList(3, {d}), 1);
  // A session size set by hand, so that the fold can be seen: the restart must carry these 10 into
  // the state's total for engine one.
  w.runner->mEngineOne()->setCumulativeSizeForSession(10);
  w.runner->processLoadSharingForEngine(1);
  ASSERT_TRUE(w.enginesEnd());
  ASSERT_TRUE(test::eventually([&] { return w.kovra.invocationCount() == 2; }));
  EXPECT_EQ(test::contentOf(onServer(d)), "next list");
  EXPECT_EQ(w.runner->state().mCumulativeSizeTillPreviousSession1, 10);
  EXPECT_EQ(w.runner->state().mBackupsetCountOnTheFly, 1) << "a restart leaves the list counters";
  // The restart's data files are numbered by the restarts, not by the lists.
  const std::string trace = w.scheduleTrace();
  // Cuts the trace at the last load-sharing entry, so the search below can't hit the first start's
  // data file. If the entry is missing, substr throws and the test fails.
  const std::string restart = trace.substr(trace.rfind("Start of processLoadSharingForEngine:"));
  const auto out = restart.find("/OutData_");
  ASSERT_NE(out, std::string::npos) << restart;
  // Fifteen characters cover "/OutData_1.txt" and the blank after it, so the whole file name is
  // compared and not just its beginning.
  EXPECT_NE(restart.substr(out, 15), "/OutData_1.txt ") << restart;
  EXPECT_NE(trace.find("/OutData_1.txt"), std::string::npos) << "the first start's: " << trace;
}

TEST_F(DirectRunnerLaunch, NoListLeftEndsTheRunOnceWhenNothingRuns) {
  w.runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = false;
    // With the enumeration done no further list can come, so a missing list means the end of the
    // run and not a wait for the next one.
    s.mFilesEnumerationDone = true;
    s.mIsBackupRunning = true;
  });
  w.runner->processLoadSharingForEngine(1);
  // Engine two reaches the same end after engine one has already closed the run. The report and
  // the status clearing must still be counted once.
  w.runner->processLoadSharingForEngine(2);
  const auto calls = w.reports->all();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "report Unable to continue backup operation. Verify the log information above for more details."),
            1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "clearStatus"), 1);
  EXPECT_FALSE(w.runner->state().mIsBackupRunning);
  EXPECT_EQ(w.kovra.invocationCount(), 0u);
  // Shows that the second call really got as far as looking for its list. Without this, a single
  // report could also mean that the call returned early.
  EXPECT_NE(w.scheduleTrace().find("ProcessLoadSharingForEngine: 2 source file not exist"), std::string::npos);
}

TEST_F(DirectRunnerLaunch, AGoneLocalVolumeEndsTheRunOnceForBothEngines) {
  w.runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    s.mIsLocalBackup = true;
    // Nothing in this test creates this volume, so each start below meets a destination that is
    // gone.
    s.mVolumePathOfCurrentLocalBackup = "/media/alice/USB";
    s.mDestinationPath = "/media/alice/USB/Backup";
    s.mIsBackupRunning = true;
  });
  const std::string a = source("/a.txt", "alpha");
  w.runner->VexlofireBackupProcessForEngine(1, w.writeList(1, {a}));
  w.runner->VexlofireBackupProcessForEngine(2, w.writeList(2, {a}));
  // Load sharing is the third way to meet the missing volume after the two starts, and the message
  // must still have been reported once in all.
  w.runner->VexloProcessLoadsharing(1);
  const auto calls = w.reports->all();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.find("destination volume has been ejected") != std::string::npos; }),
            1);
  // Counted once no engine runs: an engine started by mistake has recorded its run by then.
  ASSERT_TRUE(w.enginesEnd());
  EXPECT_EQ(w.kovra.invocationCount(), 0u);
  // One copy of the state, so the three flags are read from the same moment.
  const DirectRunnerState s = w.runner->state();
  EXPECT_TRUE(s.mCleanupCalledOnce);
  EXPECT_TRUE(s.mIsDiskEjectedWhileBackupIsInprogress);
  EXPECT_FALSE(s.mIsBackupRunning);
}

TEST_F(DirectRunnerLaunch, ARestoreWithoutALocationFileGoesToTheDefaultFolderAsTheUser) {
  w.runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = true;
    s.isRestore = true;
  });
  // The file on the server, below the base folder of the restore list.
  const std::string onTheServer = w.kovra.serverRoot() + "/alice/mervo/Docs/r.txt";
  fs::create_directories(fs::path(onTheServer).parent_path());
  { std::ofstream(onTheServer) << "restored text"; }
  w.kovra.openTo(1000, 1000);
  // The first line of a restore list is the base folder and the others are relative to it: "/Docs"
  // and "r.txt" name the file placed at mervo/Docs/r.txt.
  w.runner->VexlofireBackupProcessForEngine(1, w.writeList(1, {"/Docs", "r.txt"}));
  ASSERT_TRUE(w.enginesEnd());
  const std::string target = w.root.at("home/alice/Restored Files");
  struct stat st{};
  // The owner is read from st only after stat has succeeded. A zeroed st would otherwise report
  // uid 0 and hide that the folder is missing.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u) << "the default folder is made with the user's rights";
  EXPECT_EQ(w.runner->state().mFolderForRelativeRestoreRead, "/Docs");
  // The file lies directly in the target: the base folder is taken off and not made again below
  // it.
  EXPECT_EQ(test::contentOf(target + "/r.txt"), "restored text");
}

TEST_F(DirectRunnerLaunch, TheListHandOversMoveAListIntoTheEnginesListFile) {
  struct Case {
    const char* name;
    bool restore, mirror;
    // What the engine's list file and the recorded base folder must hold after the hand-over.
    std::string engineList, folder;
  };
  const Case cases[] = {{"a backup list, whole", false, false, "/Docs\na.txt\nb.txt", "before"},
                        {"a restore list without its base folder", true, false, "a.txt\nb.txt", "/Docs"},
                        {"a mirror restore keeps its first line", true, true, "/Docs\na.txt\nb.txt", "before"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.runner->updateState([&](DirectRunnerState& s) {
      s.isRestore = c.restore;
      s.shouldRestoreMirrorPath = c.mirror;
      // A marker value: if it is still "before" afterwards, the hand-over didn't touch the base
      // folder. Setting it in each round keeps one case's "/Docs" from passing for the next one's.
      s.mFolderForRelativeRestoreRead = "before";
    });
    const std::string list = w.writeList(1, {"/Docs", "a.txt", "b.txt"});
    w.runner->setSourceFileContents(list, 2);
    EXPECT_EQ(test::contentOf(w.engineList(2)), c.engineList);
    EXPECT_EQ(w.runner->state().mFolderForRelativeRestoreRead, c.folder);
    EXPECT_FALSE(fs::exists(list));
  }
  // A path that names no file leaves the engine's list as it was.
  w.runner->setSourceFileContents(w.root.at("nothing-here"), 2);
  // This is the text the last case of the table left behind, so adding or reordering cases changes
  // what is expected here.
  EXPECT_EQ(test::contentOf(w.engineList(2)), "/Docs\na.txt\nb.txt");

  // The restore hand-over: a storage-service account's lines under the base folder.
  for (const bool storage : {true, false}) {
    SCOPED_TRACE(storage ? "storage service" : "rsync module");
    w.runner->updateState([&](DirectRunnerState& s) { s.mIsVexloUser = storage; });
    const std::string list = w.writeList(3, {"/Docs", "a.txt", "deep/b.txt"});
    // The return value is the base the engine's paths start from. A storage-service account gets
    // "/" and lines made full, so "deep/b.txt" becomes "/Docs/deep/b.txt"; an rsync-module account
    // gets "/Docs" and the lines as written.
    EXPECT_EQ(w.runner->setRestoreSourceFileContents(list, 1), storage ? "/" : "/Docs");
    EXPECT_EQ(test::contentOf(w.engineList(1)), storage ? "/Docs/a.txt\n/Docs/deep/b.txt" : "a.txt\ndeep/b.txt");
    EXPECT_TRUE(fs::exists(list)) << "the restore hand-over leaves the written list";
    // With no list to read, the storage-service answer is still "/", while the rsync module has no
    // first line to take a base from and gives an empty text.
    EXPECT_EQ(w.runner->setRestoreSourceFileContents(w.root.at("nothing-here"), 1), storage ? "/" : "");
  }
}

TEST_F(DirectRunnerLaunch, TheMultipleMacStateNamesThisMacsFolder) {
  const std::string file = w.root.at("var/lib/tarsel/MultiplePCState.plist");
  EXPECT_FALSE(w.runner->isMultipleMacEnabled()) << "no state file";
  struct Case {
    const char* name;
    Value state;
    bool expected;
  };
  // The flag is stored as text below the account's name, and the folder name is the same in each
  // state, so the answer depends on the account and the flag alone.
  auto entry = [](const char* account, const char* flag) {
    return Value::makeDictionary(
        {{account, Value::makeDictionary({{"EnableMultipleMacBackupKey", Value(flag)}, {"MultipleMacFolderName", Value("Mac1")}})}});
  };
  const Case cases[] = {{"this account, 1", entry("acct", "1"), true},
                        {"this account, 0", entry("acct", "0"), false},
                        {"this account, 2", entry("acct", "2"), false},
                        {"another account only", entry("other", "1"), false},
                        {"no flag", Value::makeDictionary({{"acct", Value::makeDictionary()}}), false}};
  for (const auto& c : cases) {
    // The same file is written over in each round. The answers follow it, so the runner has to
    // read the state again on each call instead of keeping an earlier answer.
    ASSERT_TRUE(writePlistFile(file, c.state).isOk());
    EXPECT_EQ(w.runner->isMultipleMacEnabled(), c.expected) << c.name;
  }
}

// The multiple-Mac state's lock is one any user can hold (its lock file sits
// beside a file everyone may read): the launch's look at the state waits for
// it a bounded time of the clock, then takes the state as not enabled.
TEST(DirectRunnerMultipleMacLock, TheLaunchWaitsABoundedTimeForALockAUserHolds) {
  // Declared before the world that holds a pointer to it, so it is destroyed after it.
  VirtualClock clock;
  test::DirectRunnerWorld w({}, {}, &clock);
  const std::string file = w.root.at("var/lib/tarsel/MultiplePCState.plist");
  // The state says enabled, so an answer of false can come only from the lock that wasn't
  // obtained.
  ASSERT_TRUE(writePlistFile(file, Value::makeDictionary({{"acct", Value::makeDictionary({{"EnableMultipleMacBackupKey",
                                                                                          Value("1")}})}}))
                  .isOk());
  ASSERT_TRUE(writePlistFile(file + ".lock", Value::makeDictionary()).isOk());
  test::HeldFileLock bob(file + ".lock", 1001, 1001);
  ASSERT_TRUE(bob.held());
  const auto started = clock.uptime();
  // The call blocks until the clock has moved on, and it is this thread that moves the clock, so
  // the call needs a thread of its own.
  auto answer = std::async(std::launch::async, [&] { return w.runner->isMultipleMacEnabled(); });
  const bool answered = test::runClockUntil(
      clock, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60));
  bob.release();  // a blocked look ends here, so the test ends either way
  ASSERT_TRUE(answered) << "the look at the state waits on a lock a user holds";
  EXPECT_FALSE(answer.get());
  // The wait is between five and six seconds of the clock. The lower bound shows that the lock was
  // waited for, the upper one that the waiting stopped soon after the limit.
  EXPECT_GE(clock.uptime() - started, Clock::Duration(std::chrono::seconds(5)));
  EXPECT_LT(clock.uptime() - started, Clock::Duration(std::chrono::seconds(6)));
  // Once the lock is free the same file answers true, so the earlier false wasn't kept.
  EXPECT_TRUE(test::driven(clock, [&] { return w.runner->isMultipleMacEnabled(); }));
}

// An rsync-module account's engines against the stand-in's own server tree
// (the module "mervo" as a folder): a new list folds the engine's session
// counters, a retried list (retry count 3) keeps them.
TEST_F(DirectRunnerLaunch, AnRsyncModuleRestartFoldsTheSessionCountersOnlyForANewList) {
  w.runner->updateState([](DirectRunnerState& s) {
    s.mIsVexloUser = false;
    s.guserName = "Alice";
  });
  const std::string a = source("/r/a.txt", "alpha");
  w.runner->fireBackupProcessForEnginge2WithFile(w.writeList(1, {a}));
  ASSERT_TRUE(w.enginesEnd());
  // Engine two's first start names the user as it stands, so the file lies under "Alice". The
  // restarts below are expected to name "alice".
  EXPECT_EQ(test::contentOf(w.kovra.serverRoot() + "/Alice/mervo" + a), "alpha");

  struct Case {
    std::int64_t retryCount;
    double tillPrevious;  // after the restart, from 7 before
  };
  // Both rounds start from 0 carried over and 7 in the session. Retry count 3 leaves the carried
  // size at 0; retry count 0 means a new list and gives 0 + 7 = 7.
  for (const Case& c : {Case{3, 0}, Case{0, 7}}) {
    SCOPED_TRACE(c.retryCount);
    TarselProcessLib& two = *w.runner->mEngineTwo();
    // Both counters are set again in each round, so the second case doesn't build on what the
    // first left.
    two.setCumulativeSizeTillPrevSession(0);
    two.setCumulativeSizeForSession(7);
    w.runner->updateState([&](DirectRunnerState& s) { s.mRetryCountEngine2 = c.retryCount; });
    w.runner->setSourceFileContents(w.writeList(2, {a}), 2);
    w.runner->processLoadSharingForEngine(2);
    // The counters are folded (or not) before the engine starts.
    EXPECT_EQ(two.cumulativeSizeTillPrevSession(), c.tillPrevious);
    // The engine must have ended before the next round replaces its list file and sets its
    // counters.
    ASSERT_TRUE(w.enginesEnd());
  }
  // The engine's runs (each handed-over list's quota check is a size run of its own).
  std::vector<nlohmann::json> runs;
  // Runs recorded without a mode count as engine runs, since the default is an empty text.
  for (const auto& run : w.kovra.invocations())
    if (run.value("mode", "") != "size") runs.push_back(run);
  // One first start and two restarts. The check also has to stop the test when it fails, because
  // back() on an empty vector is undefined.
  ASSERT_EQ(runs.size(), 3u);
  // A restart names the module with its closing "/", the user lower-case.
  EXPECT_EQ(test::optionsOf(runs.back()).back(), "alice@server.example::mervo/");
  EXPECT_EQ(runs.back()["env"].value("RSYNC_PASSWORD", ""), "Account-Password!");
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
}

TEST(DirectRunnerElapsedTimeClock, TicksOnTheRunnersQueueOnTheClock) {
  test::TempRoot root;
  // The clock and the spawner are handed over as plain pointers, so they are declared before the
  // runner and outlive it.
  VirtualClock clock;
  RealSpawner spawner;
  SessionLogController::Services logs;
  logs.clock = &clock;
  DirectRunner::Services s;
  s.clock = &clock;
  s.spawner = &spawner;
  s.job = std::make_shared<test::RunnerJob>();
  s.onlineLog = OnlineLogController::make(logs);
  DirectRunner runner(std::move(s));
  runner.startBackUpRestoreTimer();
  runner.startBackUpRestoreTimer();  // a second start keeps the running timer
  ASSERT_TRUE(test::runClockUntil(clock, [&] { return runner.state().timeElapsedSeconds >= 125; }));
  // One timer: one second of the clock per second counted.
  EXPECT_EQ(runner.state().elapsedtimestr, DirectRunner::elapsedTimeText(runner.state().timeElapsedSeconds));
  // A second timer would count about twice as fast as the clock: 125 counted seconds after roughly
  // 63 real ones would break this bound. The 1 allows for a tick at the edge.
  EXPECT_LE(runner.state().timeElapsedSeconds,
            static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(clock.uptime()).count()) + 1);
  runner.stopBackUpRestoreTimer();
  // The stop is waited for, not assumed: the count is read only after the timer's handle is back
  // at 0, so a late tick can't change it.
  ASSERT_TRUE(test::eventually([&] { return runner.state().backupRestoreElapsedTimer == 0; }));
  const double stopped = runner.state().timeElapsedSeconds;
  // Ten more seconds of the clock would give a timer that was still running plenty of ticks to
  // show itself.
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(runner.state().timeElapsedSeconds, stopped);
}

}  // namespace
}  // namespace tarsel
