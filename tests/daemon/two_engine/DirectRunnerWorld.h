#pragma once
// The direct runner in-process for its engine starts: a temporary system root
// with the profile "alice" (uid 1000) of the account "acct", the stand-in
// engine with its server tree, the runner made with every service its starts
// use (no daemon controller), and the runner's reports recorded.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/logs/SessionLogController.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

// A file's whole content ("" when it cannot be read).
inline std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// alice's scheduled online backup of the account "acct"; `userType` is the
// account's kind (0 a storage-service account, 3 an rsync-module account).
class RunnerJob final : public ScheduledJobContextService {
 public:
  explicit RunnerJob(std::int32_t type = 0) : userType(type) {}
  std::string currentSchedulerUser() const override { return "alice"; }
  std::string scheduleOpType() const override { return "SchOnlineBackup"; }
  std::string scheduleProfile() const override { return "alice"; }
  std::string consoleUserName() const override { return "alice"; }
  std::string tarselUserName() const override { return "acct"; }
  std::string sessionFilePath() const override { return ""; }
  std::string schedulerStateFile() const override { return ""; }
  bool isCDPBackupRunning() const override { return false; }
  bool consoleIsSchedulerUser() const override { return false; }
  std::int32_t typeOfUser(const std::string&) const override { return userType; }
  std::int32_t userType;
};

// The scheduler's reports recorded in order ("report STATUS", "postSchedule",
// "upload STATUS"), with what else a recorder adds.
struct SchedulerRecorder : public SchedulerService {
  std::mutex mu;
  std::vector<std::string> calls;
  void record(const std::string& c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(c);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  // The calls that begin with `prefix`.
  std::size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // SchedulerService
  void inititalizeScheduler() override {}
  void startScheduleWatching() override {}
  void setDaemonController(TarselDaemonController*) override {}
  void setIsCDP(bool) override {}
  std::optional<std::string> operationStartTime() const override { return std::nullopt; }
  void removeAllSchJobFromAllProfileForAUserFromPlist(const std::string&, const std::string&) override {}
  void stopProgressChannel(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void sendNotificationReports(const std::string& status) override { record("report " + status); }
  void postScheduleSettings() override { record("postSchedule"); }
  void uploadSessionLog(const std::string& status) override { record("upload " + status); }
};

// The scheduler's reports and the job's controls, recorded.
struct RunnerReports final : public SchedulerRecorder, public DirectRunnerJobControls, public JobFollowUpService {
  // DirectRunnerJobControls
  void closeBackupProgressWindow() override { record("close"); }
  void killFileManagers() override {}
  void cleanUpSection() override { record("cleanUp"); }
  void markCleanUpDone() override {}
  void setPauseState(bool pause) override { record(pause ? "pause 1" : "pause 0"); }
  void killPreviousMervoSchRsyncExcutables() override { record("killPrevious"); }
  void cleanExecutables() override { record("cleanExecutables"); }
  void notifyLocalDatabaseUpdate() override { record("notify"); }
  // JobFollowUpService
  void stopEnumeration(const std::string&, const std::string&) override {}
  void resetChecksumTable(const std::string&, const std::string&) override {}
  void updateDatabaseAfterJob() override {}
  using SchedulerRecorder::stopProgressChannel;
  void stopProgressChannel(const Value&) override {}
  void endOfRunReport(const std::string&) override {}
  void clearSchedulerBackupStatus() override { record("clearStatus"); }
  void notifyLocalDatabaseUpdate(const std::string&, const std::string&) override {}
};

// The monitors' messages, the in-progress log entries and the job's schedule
// time, recorded for the backup entry's tests.
struct RunnerPeers final : public MonitorMessageService, public ScheduledJobStateService {
  std::mutex mu;
  std::vector<std::string> calls;  // "monitor TAG TYPE STATE" and "log LABEL STATUS"
  std::optional<Clock::WallTime> scheduleTime;
  std::function<void(const std::string& call)> onCall;  // runs inside each call, before it is recorded
  void record(const std::string& c) {
    if (onCall) onCall(c);
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(c);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::size_t count(const std::string& call) {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  void toMonitors(const Value& m, long tag, const std::optional<std::string>&) override {
    const Value* data = m.get("data");
    const std::string detail = m.stringFor("State", data && data->isDictionary() ? data->stringFor("message") : "");
    record("monitor " + std::to_string(tag) + " " + m.stringFor("type") + " " + detail);
  }
  void toClientsOfAccount(const Value& m, long tag, const std::string& a) override {
    record("clients " + std::to_string(tag) + " " + a + " " + m.stringFor("type") + " " + m.stringFor("State"));
  }
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  std::optional<Clock::WallTime> currentConsideredScheduleTime() const override { return scheduleTime; }
  bool isScheduledJobRunning() const override { return scheduleTime.has_value(); }
  void postLog(const std::string& label, const std::string& status) {
    record("log " + label + " " + status);
  }
};

class DirectRunnerWorld {
 public:
  // `engineVariables`: more of the stand-in's variables for the engines;
  // `moreServices`: the runner's services a test adds; `clock`: the runner's
  // clock (none: the real one).
  explicit DirectRunnerWorld(const std::map<std::string, std::string>& engineVariables = {},
                             const std::function<void(DirectRunner::Services&)>& moreServices = {},
                             Clock* clock = nullptr)
      : kovra((std::filesystem::create_directories(root.at("kovra")), root.at("kovra"))) {
    ::chmod(root.path().c_str(), 0755);
    kovra.openTo(1000, 1000);
    accounts.add("alice", 1000, root.at("home/alice"));
    std::filesystem::create_directories(root.at("home/alice"));
    (void)::chown(root.at("home/alice").c_str(), 1000, 1000);
    std::filesystem::create_directories(root.at("run/tarsel"));
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));
    SessionLogController::Services logs;
    logs.clock = &realClock();
    onlineLog = OnlineLogController::make(logs);
    DirectRunner::Services s;
    s.clock = clock ? clock : &realClock();
    s.spawner = &spawner;
    s.job = std::make_shared<RunnerJob>();
    s.onlineLog = onlineLog;
    s.scheduler = reports;
    s.accounts = std::shared_ptr<const Accounts>(&accounts, [](const Accounts*) {});
    s.engineEnvironment = kovra.environment().with(engineVariables);
    s.mounts = mounts;
    s.privateKeyValueForUser = [](const std::string&) -> std::optional<std::string> { return "PRIVATE-KEY"; };
    s.followUp = reports;
    s.messages = peers;
    s.scheduledJob = peers;
    s.postLogMsgToMonitor = [p = peers](const std::string& label, const std::string&, const std::string& status,
                                        const std::optional<std::string>&, const std::string&) { p->postLog(label, status); };
    if (moreServices) moreServices(s);
    runner = std::make_unique<DirectRunner>(std::move(s));
    runner->setJobControls(reports);
    runner->createEngineRunners();
    runner->updateState([](DirectRunnerState& st) {
      st.gTarselUserName = "acct";
      st.guserName = "Alice";
      st.gServerName = "server.example";
      st.gPasswordString = "Account-Password!";
      st.mMervoExecutorPath = kovraPath();
      st.mBackupsetCountOnTheFly = 0;
    });
  }

  // A list the runner's list writers would have written (numbered, root's).
  std::string writeList(int number, const std::vector<std::string>& entries) const {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "\n" : "") + entries[i];
    const std::string path = root.at("var/lib/tarsel/users/acct/ScheduleBackup/Progress_" + std::to_string(number) + ".txt");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    (void)writeFileAtomically(path, text, 0600);
    return path;
  }
  std::string engineList(int engine) const {
    return root.at(std::string("var/lib/tarsel/users/acct/Scheduler/") + (engine == 1 ? "SourceA.txt" : "SourceB.txt"));
  }
  // Both engines have ended.
  bool enginesEnd() const {
    return eventually([&] { return !runner->mEngineOne()->isRunning() && !runner->mEngineTwo()->isRunning(); },
                      std::chrono::seconds(30));
  }
  // alice's de-duplication status of the account "acct": "0" lets the backup
  // set be walked, "1" lets the account's enumeration run.
  bool writeDedupStatus(const std::string& enumerationStatus) const {
    const std::string status =
        fillPlaceholders(MVLocalizedString("UserStatusForDedup"), {root.at("home/alice"), "acct"});
    std::filesystem::create_directories(std::filesystem::path(status).parent_path());
    return writePlistFile(status, Value::makeDictionary({{"EnumerationStatus", Value(enumerationStatus)}})).isOk();
  }
  std::string scheduleTrace() const { return text("var/lib/tarsel/logs/ScheduleTrace.log"); }
  std::string daemonTrace() const { return text("var/lib/tarsel/logs/DaemonTrace.log"); }
  std::string text(const std::string& relative) const { return root.exists(relative) ? root.readFile(relative) : ""; }

  TempRoot root;
  KovraWorld kovra;
  FakeAccounts accounts;
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
  RealSpawner spawner;
  std::shared_ptr<RunnerReports> reports = std::make_shared<RunnerReports>();
  std::shared_ptr<RunnerPeers> peers = std::make_shared<RunnerPeers>();
  std::shared_ptr<OnlineLogController> onlineLog;
  std::unique_ptr<DirectRunner> runner;

  // ----- The Wi-Fi storage device's small files -----
  // A small-file list the walk would have written (numbered, root's).
  std::string writeSmallList(int number, const std::vector<std::string>& entries) const {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "\n" : "") + entries[i];
    const std::string path =
        root.at("var/lib/tarsel/users/acct/ScheduleBackup/ProgressSmall_" + std::to_string(number) + ".txt");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    (void)writeFileAtomically(path, text, 0600);
    return path;
  }
  // alice's local backup to a Wi-Fi storage device mounted at `volume`
  // (in the mount table), into its folder `destination` (alice's), with
  // every list of the walk written and the small-file pass begun.
  void wifiDeviceBackup(const std::string& volume, const std::string& destination) {
    std::filesystem::create_directories(destination);
    for (std::filesystem::path p = destination; p != std::filesystem::path(volume).parent_path(); p = p.parent_path())
      (void)::chown(p.c_str(), 1000, 1000);
    mounts->add(volume, "ext4", "/dev/sdw1");
    runner->updateState([&](DirectRunnerState& s) {
      s.mIsVexloUser = true;
      s.mIsLocalBackup = true;
      s.isTarselWifiDevice = true;
      s.mVolumePathOfCurrentLocalBackup = volume;
      s.mDestinationPath = destination;
      s.mIsBackupRunning = s.mIsRunning = true;
      s.mFilesEnumerationDone = s.mFilesEnumerationComplete = true;
      s.shouldStartBackupForLessThan3MBSchB = s.isLessThan3MBBackupStartedSchB = true;
      s.mBackupsetCountOnTheFly = -1;
    });
  }
  // ----- A whole job of the runner -----
  // The daemon's session log and the engines' runs (the quota checks' size runs left out).
  std::string sessionLog() const { return text("var/lib/tarsel/logs/ScheduledBackupSession.log"); }
  std::vector<nlohmann::json> engineRuns() const {
    std::vector<nlohmann::json> runs;
    for (auto& run : kovra.invocations())
      if (run.value("mode", "") != "size") runs.push_back(std::move(run));
    return runs;
  }
  std::size_t sizeRuns() const { return kovra.invocations().size() - engineRuns().size(); }
};

// ----- A whole run of a job: the runner on the test's clock, the scheduler's
// reports and the monitors' messages recorded in order -----

struct RunRecorder final : public SchedulerRecorder, public MonitorMessageService {
  // MonitorMessageService: "monitor TAG TYPE STATE USER" and "clients TAG ACCOUNT TYPE STATE".
  void toMonitors(const Value& m, long tag, const std::optional<std::string>&) override {
    record("monitor " + std::to_string(tag) + " " + m.stringFor("type") + " " + m.stringFor("State") + " " +
           m.stringFor("UserName"));
  }
  void toClientsOfAccount(const Value& m, long tag, const std::string& account) override {
    record("clients " + std::to_string(tag) + " " + account + " " + m.stringFor("type") + " " + m.stringFor("State"));
  }
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
};

// The world's services changed so that the runner and its engine runners wait
// on `clock`, and its reports and messages go to `recorder`.
inline std::function<void(DirectRunner::Services&)> onClockRecorded(Clock& clock,
                                                                    const std::shared_ptr<RunRecorder>& recorder) {
  return [&clock, recorder](DirectRunner::Services& s) {
    s.clock = &clock;
    s.scheduler = recorder;
    s.messages = recorder;
  };
}

// Path of list `number` of the normal pass (or of the small-file pass), as
// the list writers name it.
inline std::string numberedListPath(std::int64_t number, bool small = false) {
  return standardizePath(fillPlaceholders(
      MVLocalizedString(small ? "ScheduleBackupProgressFilePath_ForLessThan3MB" : "ScheduleBackupProgressFilePath"),
      {"acct", std::to_string(number)}));
}

}  // namespace tarsel::test
