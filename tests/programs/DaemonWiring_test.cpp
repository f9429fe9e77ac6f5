// The built TarselDaemon with the layers it has wired together, in a sandbox
// root: a scheduled online backup (the database-fed backup of a storage
// account: a new enumeration, then the lists) runs one engine with the
// option table's options, its completion reaches the backup
// database of the pair and the scheduler's hook, a cancel command writes
// its reason into the job's session log, and a client's frame and the
// scheduler's due item reach the pipeline as the same request and the engine
// as the same command line; the session texts of the backup are unreadable
// to another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/values/Plist.h"
#include "platform/events/RealNetworkEvents.h"
#include "tests/programs/UsersKeptApartFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// BACKUP_STATUS of the file `name` (any folder) in a backup database; "none" without a row.
std::string backupStatusOf(const std::string& database, const std::string& name) {
  DatabaseHandle h(database, test::realClock());
  h.setMaxBusyRetryTimeInterval(std::chrono::seconds(20));  // the daemon may be writing
  if (!h.openWithOutKey()) return "not opened";
  ResultSet rs = h.executeQuery("SELECT BACKUP_STATUS FROM mvfile WHERE NAME = ?", {SqlValue("'" + name + "'")});
  return rs.next() ? rs.text(0) : "none";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DaemonWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    root.addUser("alice", 1000);
    root.setConsoleUser("alice");
    fs::create_directories(root.at("var/lib/tarsel/logs"));
    fs::create_directories(root.at("world"));
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    kovra->exportToProcess();  // the daemon and its engines inherit it
    home = root.at("home/alice");
    const std::string support = home + "/.local/share/tarsel/a@x.com";
    fs::create_directories(support);
    (void)writePlistFile(support + "/LoginDetails.plist",
                         Value::makeDictionary({{"isVexlo", Value(true)},
                                                {"Username", Value("a@x.com")},
                                                {"serverName", Value("backup.example")}}));
    source = kovra->sourceRoot() + kovra->addSourceFile("/Users/alice/report.txt", "quarterly figures");
    Value set = Value::makeArray();
    set.array().push_back(Value(source));
    (void)writePlistFile(support + "/backupReferenceFile.plist", set);
    // The backup's enumeration walks the set in order with alice's rights.
    (void)writePlistFile(support + "/DedupBackupsetOrder.plist", Value::makeDictionary({{"0", Value(source)}}));
    for (const auto& folder : {root.path(), root.at("world")}) ::chmod(folder.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(kovra->sourceRoot()))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    ::chmod(kovra->sourceRoot().c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(home)) (void)::lchown(e.path().c_str(), 1000, 1000);
    (void)::chown(home.c_str(), 1000, 1000);
    // alice's engines run as alice: the stand-in's server folder is hers and
    // she may add to its log.
    kovra->openTo(1000, 1000);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  void startDaemon() {
    const std::string program = test::buildDir() + "/TarselDaemon";
    pid = fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(121);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(portFile()); }, std::chrono::seconds(30))) << "no port file";
  }
  std::string portFile() const { return root.at("run/tarsel/TCPPort.plist"); }
  // Sends frames as a monitor of alice; returns every line the client printed.
  std::string send(const std::string& frames, const std::string& waitFor, int timeout) {
    const std::string client = test::buildDir() + "/tools/socket-client/tarsel-socket-client";
    const std::string command = client + " --port-file " + portFile() + frames + " --wait-for " + waitFor +
                                " --timeout " + std::to_string(timeout);
    FILE* out = popen(command.c_str(), "r");
    if (!out) return "";
    std::string all;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, out) != nullptr) all += buffer;
    pclose(out);
    return all;
  }
  // Sends frames as a monitor of alice and leaves the client connected (it
  // waits for an answer that never comes); the test ends it once it has seen
  // what the frames caused. Its pid.
  pid_t sendAndStay(const std::string& frames) {
    const std::string client = test::buildDir() + "/tools/socket-client/tarsel-socket-client";
    const std::string command =
        "exec " + client + " --port-file " + portFile() + frames + " --wait-for none --timeout 120 >/dev/null";
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    return child;
  }
  static void endClient(pid_t client) {
    if (client <= 0) return;
    kill(client, SIGTERM);
    int status = 0;
    waitpid(client, &status, 0);
  }
  std::string trace() const { return readAll(root.at("var/lib/tarsel/logs/InteractiveTrace.log")); }
  std::string daemonTrace() const { return readAll(root.at("var/lib/tarsel/logs/DaemonTrace.log")); }
  std::string scheduleTrace() const { return readAll(root.at("var/lib/tarsel/logs/ScheduleTrace.log")); }

  test::TempRoot root;
  std::unique_ptr<test::KovraWorld> kovra;
  std::string home;
  std::string source;
  pid_t pid = -1;
  // a@x.com is alice's by a confirmed sign-in: its login details count from
  // her home, and the children of its jobs (the session-log upload among
  // them) run with her rights.
  void bindAccountToAlice() {
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", Value::makeDictionary({{"account", Value("a@x.com")},
                                                                                       {"credential", Value("d")},
                                                                                       {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
  }
};

TEST_F(DaemonWiring, AScheduledBackupRunsTheTableOptionsAndItsCompletionReachesTheDatabaseAndTheScheduler) {
  bindAccountToAlice();
  // alice's storage server answers on a port of its own, recorded at her
  // last sign-in: the user registry finds it through her home.
  (void)writePlistFile(home + "/.local/share/tarsel/LastUserLoginDetails.plist",
                       Value::makeDictionary({{"TarselUsername", Value("a@x.com")}, {"vexlosrvrport", Value("4437")}}));
  (void)::chown((home + "/.local/share/tarsel/LastUserLoginDetails.plist").c_str(), 1000, 1000);
  // The computer's name, which names its folder on the account's server.
  root.writeFile("etc/machine-info", "PRETTY_HOSTNAME=\"Alice's Laptop\"\n");
  startDaemon();
  const std::string frames =
      " --send '{\"type\":\"PingFromMonitor\",\"data\":{\"profileName\":\"alice\",\"tarselUserName\":\"a@x.com\"}}'"
      " --send '{\"type\":\"clientCoreOperation\",\"data\":{\"userName\":\"a@x.com\",\"profileName\":\"alice\","
      "\"operationType\":0,\"operationDetailedType\":0,\"operationStartType\":1,\"serverType\":0,\"actionType\":0}}'";
  const std::string out = send(frames, "operationProgress", 10);
  ASSERT_NE(out.find("operationProgress"), std::string::npos) << out;

  // The engine backed up once over the backup set, with the options the table
  // builds (the enumeration's checksum runs come before it).
  auto backups = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& r : kovra->invocations())
      if (r.value("mode", "") == "backup") out.push_back(r);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return backups().size() == 1; }, std::chrono::seconds(60))) << trace();
  const auto run = backups().front();
  // The daemon's work files live in the account's root-owned folder, not in
  // the home, and reach alice's engine only as descriptors it inherits: its
  // options name "/dev/fd/N", and they come through a handed argument file.
  std::vector<std::string> options;
  for (const auto& o : run["options"]) options.push_back(o.get<std::string>());
  auto handed = [&](const std::string& option) {
    return std::any_of(options.begin(), options.end(),
                       [&](const std::string& o) { return o.rfind(option + "/dev/fd/", 0) == 0; });
  };
  for (const char* option : {"--files-from=", "--bw-file=", "--chk-cancel=", "--o=", "--e="})
    EXPECT_TRUE(handed(option)) << option << " " << run.dump();
  ASSERT_EQ(run["argv"].size(), 1u) << run.dump();
  EXPECT_EQ(run["argv"][0].get<std::string>().rfind("--utf8-cmd=/dev/fd/", 0), 0u) << run.dump();
  for (const auto& o : options) EXPECT_EQ(o.find(home), std::string::npos) << o;
  // The storage port of the account's server, from the user registry.
  EXPECT_NE(std::find(options.begin(), options.end(), "--port=4437"), options.end()) << run.dump();

  // Completion: the backup database of the pair exists (a storage account's:
  // her login details carry no de-duplication flag), and the scheduler took
  // the scheduled operation's end.
  EXPECT_TRUE(eventually([&] {
    return scheduleTrace().find("Resetting Scheduler Plist After Schedule Operation With Details") != std::string::npos;
  }, std::chrono::seconds(30))) << scheduleTrace();
  const std::string database = home + "/.local/share/tarsel/Databases/Storage/a@x.com/a@x.com.mv";
  EXPECT_TRUE(fs::exists(database)) << trace();
  EXPECT_NE(trace().find("Operation Did Complete With Status 0"), std::string::npos) << trace();
  // The end of the job hands the engine's records of it to the backup
  // database: the file backed up is in sync there, so the next backup does
  // not take it again.
  EXPECT_TRUE(eventually([&] { return backupStatusOf(database, "report.txt") == "0"; }, std::chrono::seconds(30)))
      << backupStatusOf(database, "report.txt") << "\n" << trace();
  // The file went into this computer's folder of the account.
  const std::string stored = kovra->serverRoot() + "/a@x.com/home/AlicesLaptop" + source;
  EXPECT_EQ(readAll(stored), "quarterly figures") << stored;

  // The session texts name alice's files: another user (uid 1001) reads none.
  std::vector<std::string> texts;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root.at("var/lib/tarsel/users/a@x.com/SessionUpload"), ec))
    if (e.is_regular_file()) texts.push_back(e.path().string());
  EXPECT_FALSE(texts.empty()) << "no session text written";
  for (const auto& text : texts) EXPECT_EQ(test::canRead(1001, text), 1) << text;
}

TEST_F(DaemonWiring, ACancelCommandWritesItsReasonIntoTheJobsSessionLog) {
  startDaemon();
  // The client stays connected until the command has had its effect, so the
  // daemon still finds the peer (root) when it checks who sent the command.
  const pid_t client = sendAndStay(" --send '{\"type\":\"CancelBackupCommand\",\"data\":{}}'");
  ASSERT_GT(client, 0);
  const std::string session = root.at("var/lib/tarsel/logs/ScheduledBackupSession.log");
  EXPECT_TRUE(eventually([&] {
    return readAll(session).find("Backup operation cancelled by the user") != std::string::npos;
  }, std::chrono::seconds(20))) << readAll(session);
  // The summary is written just after the session log's line.
  const std::string summary = root.at("var/lib/tarsel/logs/ScheduledBackupSession.summary");
  EXPECT_TRUE(eventually([&] {
    return readAll(summary).find("Backup operation cancelled by the user\n") != std::string::npos;
  }, std::chrono::seconds(20))) << readAll(summary);
  // The cleanup's own line follows the reason once the job's files are gone.
  EXPECT_TRUE(eventually([&] {
    return readAll(session).find(" The scheduled backup has been cancelled.") != std::string::npos;
  }, std::chrono::seconds(20))) << readAll(session);
  endClient(client);
}

// A client's frame for a scheduled backup, as the monitor sends it for this
// account, and the scheduler's due item for the same account reach the
// pipeline as the same start request, and the engine as the same command
// line. The account is a storage-service one, whose database-fed backup runs
// an engine each time a file of the set has changed.
TEST_F(DaemonWiring, AClientFrameAndTheSchedulersDueItemReachThePipelineAsTheSameRequestAndTheEngineAsTheSameArgv) {
  // alice's earlier confirmed sign-in, as the daemon recorded it: the scheduler takes
  // items of a@x.com only from her state folder.
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                             Value::makeDictionary({{"alice", Value::makeDictionary({{"account", Value("a@x.com")},
                                                                                     {"credential", Value("d")},
                                                                                     {"confirmed", Value(true)}})}}),
                             PlistFormat::Xml, 0600)
                  .isOk());
  // The account's record says it does not de-duplicate: both paths take it as
  // a storage-service account (server type 0).
  fs::create_directories(root.at("var/lib/tarsel/users/a@x.com"));
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/users/a@x.com/UserInfo.plist"),
                             Value::makeDictionary({{"dedup", Value("off")}}))
                  .isOk());
  startDaemon();
  // The request as the pipeline's entry traced it, after `marker`.
  auto requestAfter = [&](const std::string& marker) -> std::string {
    const std::string all = trace();
    const auto at = all.find(marker);
    if (at == std::string::npos) return "";
    const auto from = at + marker.size();
    return all.substr(from, all.find('\n', from) - from);
  };
  auto completions = [&] {
    const std::string all = trace();
    std::size_t n = 0;
    for (auto at = all.find("Operation Did Complete With Status"); at != std::string::npos;
         at = all.find("Operation Did Complete With Status", at + 1))
      ++n;
    return n;
  };
  // The engine's backup runs of alice's files (not the uploads of her
  // session logs, marked --backup-log): its name, then what it was given
  // (the options come through the argument file, the command line names only
  // that file).
  auto backups = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& r : kovra->invocations()) {
      if (r.value("mode", "") != "backup") continue;
      const auto options = test::optionsOf(r);
      if (std::find(options.begin(), options.end(), "--backup-log") == options.end()) out.push_back(r);
    }
    return out;
  };
  auto commandLine = [](const nlohmann::json& run) {
    std::vector<std::string> line{run.value("name", "")};
    for (const auto& a : run["argv"]) line.push_back(a.get<std::string>());
    line.emplace_back("|");
    for (const auto& o : test::optionsOf(run)) line.push_back(o);
    return line;
  };

  // 1. The client's frame (a storage account, as her login details say:
  // server type 0).
  const std::string frames =
      " --send '{\"type\":\"PingFromMonitor\",\"data\":{\"profileName\":\"alice\",\"tarselUserName\":\"a@x.com\"}}'"
      " --send '{\"type\":\"clientCoreOperation\",\"data\":{\"userName\":\"a@x.com\",\"profileName\":\"alice\","
      "\"operationType\":0,\"operationDetailedType\":0,\"operationStartType\":1,\"serverType\":0,\"actionType\":0,"
      "\"operationData\":{}}}'";
  ASSERT_NE(send(frames, "operationProgress", 10).find("operationProgress"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return completions() == 1; }, std::chrono::seconds(60))) << trace();
  const std::string fromClient = requestAfter("from client With details ");
  ASSERT_FALSE(fromClient.empty()) << trace();
  ASSERT_EQ(backups().size(), 1u) << trace();

  // 2. The same job as a due item of alice's schedule; the pass comes every
  // 30 s. The file changed since, so the backup has it to send again.
  {
    std::ofstream(source, std::ios::trunc) << "quarterly figures, revised";
  }
  TarselScheduleItem item(std::chrono::system_clock::now());
  item.username = "a@x.com: alice";
  item.TarselUserName = "a@x.com";
  item.profileName = "alice";
  item.frequency = TarselScheduleItem::Daily;
  ScheduleFile schedule(UserStateFolder::file("alice", "Schedules.plist"));
  schedule.setOwner(1000, 1000);
  ASSERT_TRUE(schedule.write({item}).isOk());
  ASSERT_TRUE(eventually([&] { return !requestAfter("Scheduled start request ").empty(); }, std::chrono::seconds(90)))
      << scheduleTrace() << trace();
  auto parsed = [](const std::string& json) {
    auto value = Value::fromJson(json);
    EXPECT_TRUE(value) << json;
    auto request = OperationStartRequest::fromValue(value ? *value : Value());
    EXPECT_TRUE(request.isOk()) << json;
    return request.isOk() ? request.value() : OperationStartRequest{};
  };
  const OperationStartRequest scheduled = parsed(requestAfter("Scheduled start request "));
  EXPECT_EQ(scheduled, parsed(fromClient)) << requestAfter("Scheduled start request ") << "\n" << fromClient;
  EXPECT_EQ(scheduled.start(), ScheduleStartType);
  EXPECT_EQ(scheduled.type(), OnlineBackup);

  ASSERT_TRUE(eventually([&] { return backups().size() == 2; }, std::chrono::seconds(60))) << trace();
  const auto runs = backups();
  EXPECT_EQ(commandLine(runs[1]), commandLine(runs[0])) << runs[0].dump() << "\n" << runs[1].dump();
  EXPECT_EQ(runs[1].value("uid", -1), runs[0].value("uid", -2));
  EXPECT_EQ(runs[1]["list"], runs[0]["list"]) << runs[0].dump() << "\n" << runs[1].dump();
  EXPECT_GT(test::optionsOf(runs[0]).size(), 5u) << runs[0].dump();
  // An engine run with the user's rights is never pointed at the daemon's
  // own (root's) folder for its temporary files.
  EXPECT_NE(runs[0].value("uid", 0), 0) << runs[0].dump();
  for (const auto& run : runs) {
    if (run.value("uid", 0) == 0) continue;
    for (const auto& option : test::optionsOf(run)) EXPECT_NE(option.rfind("--temp=", 0), 0u) << run.dump();
  }
}

// The program builds its whole graph at start-up and refuses to start when a
// required service is missing; started in a root, it names every one it set.
// The services named here were each left unset once, and the layer behind
// them then did nothing in the program.
TEST_F(DaemonWiring, TheProgramStartsWithEveryRequiredServiceSet) {
  startDaemon();
  std::string line;
  ASSERT_TRUE(eventually([&] {
    const std::string all = daemonTrace();
    const auto at = all.find("Required services set: ");
    if (at == std::string::npos) return false;
    line = all.substr(at, all.find('\n', at) - at);
    return true;
  }, std::chrono::seconds(20))) << daemonTrace();
  EXPECT_EQ(daemonTrace().find("required services missing"), std::string::npos) << daemonTrace();
  for (const char* name :
       {"DedupFileEnumeration.operations", "DedupFileEnumeration.syncCheck.accountDatabase",
        "DedupFileEnumeration.syncCheck.cleanupTable", "DedupFileEnumeration.schedules",
        "DedupFileEnumeration.spawner", "DedupFileEnumeration.objects",
        "RunningOperationService.pipeline", "CleanupServices.devices", "LocalBackupUsage.database",
        "DaemonScheduler.logs.scheduledJob", "LocalDatabaseServices.sessionLogProfile",
        "DaemonServices.accountCheck", "DaemonServices.localDatabase", "UserDS.services",
        "CleanupServices.sessionLogs", "DaemonScheduler.sessionLogs", "MachineDetailsReport.sessionLogs",
        "LocalDatabaseServices.mainLoop", "FSWatcher.deliveryLoop", "ConsoleUserWatcher.loginRecords",
        "TarselScheduleLogsController.forms", "TarselVexloCDPBackupController.backups",
        "ControllerServiceRequests.cache", "ControllerServiceRequests.adoption",
        "VexloOperationManager.flows.stopEnumeration", "DirectRunner.followUp"})
    EXPECT_NE(line.find(name), std::string::npos) << name << " not in: " << line;
}

// The start-up's reachability test asks the machine's routes: with the
// program's test left unset the network always counted as unreachable, and
// the start-up said it skipped the check.
TEST_F(DaemonWiring, TheStartUpReachabilityTestAnswersWhatTheMachinesRoutesSay) {
  startDaemon();
  const std::string expected = RealNetworkEvents().isReachable() ? "reachable" : "unreachable";
  std::string line;
  ASSERT_TRUE(eventually([&] {
    const std::string all = daemonTrace();
    const auto at = all.find("Start-up reachability test: ");
    if (at == std::string::npos) return false;
    line = all.substr(at, all.find('\n', at) - at);
    return true;
  }, std::chrono::seconds(20))) << daemonTrace();
  line.erase(line.find_last_not_of(" \t\r") + 1);  // trace lines end in a blank
  EXPECT_EQ(line, "Start-up reachability test: the network is " + expected);
  EXPECT_EQ(daemonTrace().find("internet check"), std::string::npos) << daemonTrace();
}

// Root's cancel with nothing running: the clean-up reports what the account's
// engine error files hold, once, in the daemon's session log and the shared
// online log, and removes the job's list folder; a second cancel adds nothing.
// The runner's quota flag is not set, so the clean-up writes no quota text.
TEST_F(DaemonWiring, ACancelReportsTheAccountsEngineErrorFilesOnceAndRemovesItsListFolder) {
  bindAccountToAlice();
  (void)writePlistFile(home + "/.local/share/tarsel/LastUserLoginDetails.plist",
                       Value::makeDictionary({{"TarselUsername", Value("a@x.com")}}));
  (void)::chown((home + "/.local/share/tarsel/LastUserLoginDetails.plist").c_str(), 1000, 1000);
  const std::string account = "var/lib/tarsel/users/a@x.com/";
  root.writeFile(account + "Scheduler/Engine1Error.txt",
                 "IOERROR: \"/Users/alice/report.txt\", Input/output error (5)\nsent 12 bytes\n");
  root.writeFile(account + "Scheduler/Engine2Error.txt",
                 "IOERROR: \"/Users/alice/plan.txt\", Permission denied (13)\n");
  root.writeFile(account + "ScheduleBackup/File_0", "/Users/alice/report.txt\n");
  startDaemon();
  const std::string session = root.at("var/lib/tarsel/logs/ScheduledBackupSession.log");
  // The shared online log's session texts: in the account's folder until the
  // end-of-run record takes them to the server (the stand-in's world).
  auto filesUnder = [&](const std::string& folder, bool& uploading) {
    std::string all;
    std::error_code ec;
    // The daemon moves these files while the walk runs: a walk that loses its
    // place counts as an upload still going, and the caller looks again.
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return all;  // not made yet
    while (it != end) {
      if (it->path().filename().string().rfind("TEMP", 0) == 0) uploading = true;
      if (it->is_regular_file(ec) && !ec) all += readAll(it->path().string());
      it.increment(ec);
      if (ec) {
        uploading = true;
        break;
      }
    }
    return all;
  };
  auto onlineLog = [&] {
    std::string all;
    const bool done = eventually([&] {
      bool uploading = false;
      all = filesUnder(root.at(account + "SessionUpload"), uploading) + filesUnder(root.at("world"), uploading);
      return !uploading;
    }, std::chrono::seconds(20));
    return done ? all : std::string("an upload did not end");
  };
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const std::string lines[] = {"\"/Users/alice/report.txt  Input/output error (5)",
                               "\"/Users/alice/plan.txt  Permission denied (13)"};

  const pid_t client = sendAndStay(" --send '{\"type\":\"CancelBackupCommand\",\"data\":{}}'");
  ASSERT_GT(client, 0);
  EXPECT_TRUE(eventually([&] {
    return readAll(session).find(" The scheduled backup has been cancelled.") != std::string::npos;
  }, std::chrono::seconds(20))) << readAll(session);
  endClient(client);
  for (const auto& line : lines) {
    EXPECT_EQ(count(readAll(session), line), 1u) << line << "\n" << readAll(session);
    // The end-of-run record is made after the session's cancel line: before
    // it is, there is no upload to wait for.
    std::string online;
    EXPECT_TRUE(eventually([&] { return count(online = onlineLog(), line) > 0; }, std::chrono::seconds(20)))
        << line << "\n" << online;
    EXPECT_EQ(count(online, line), 1u) << line << "\n" << online;
  }
  EXPECT_FALSE(fs::exists(root.at(account + "ScheduleBackup")));
  EXPECT_TRUE(fs::exists(root.at(account + "Scheduler/Engine1Error.txt")));  // error text never moves a file
  // The storage service refused nothing in this job: no quota text.
  EXPECT_EQ(readAll(session).find("You have exceeded the allocated quota limit"), std::string::npos)
      << readAll(session);

  // A second cancel writes its reason again, and nothing more of the errors.
  const pid_t again = sendAndStay(" --send '{\"type\":\"CancelBackupCommand\",\"data\":{}}'");
  ASSERT_GT(again, 0);
  EXPECT_TRUE(eventually([&] {
    return count(readAll(session), "Backup operation cancelled by the user") == 2;
  }, std::chrono::seconds(20))) << readAll(session);
  endClient(again);
  for (const auto& line : lines) {
    EXPECT_EQ(count(readAll(session), line), 1u) << line << "\n" << readAll(session);
    EXPECT_EQ(count(onlineLog(), line), 1u) << line << "\n" << onlineLog();
  }
  EXPECT_EQ(readAll(session).find("You have exceeded the allocated quota limit"), std::string::npos)
      << readAll(session);
}

}  // namespace
}  // namespace tarsel
