// The direct runner's preparation and control of a job: the busy test, the
// counters, the exclusion patterns, the pause control, the progress display
// switch, the monitors' notices, the multiple-Mac folder and the local file
// database's backup details.

#include "daemon/two_engine/direct_runner/DirectRunner.h"

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/ControlFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }
void daemonTrace(const std::string& line) { logger().logDaemonTrace(line, true); }
void scheduleTrace(const std::string& line) { logger().logScheduleTrace(line, true); }

Value message(const std::string& type, Value data) {
  return Value::makeDictionary({{"type", Value(type)}, {"data", std::move(data)}});
}

Value messageData(const std::string& text) { return Value::makeDictionary({{"message", Value(text)}}); }

// The multiple-Mac state is read and written by several layers: one
// read-modify-write at a time, under its lock, never through a link.
constexpr std::size_t kMaxStateBytes = 1u << 20;
constexpr auto kStateLockWait = std::chrono::seconds(5);

std::string multipleMacStatePath() { return standardizePath(MVLocalizedString("MultiplePCStateFilePath")); }

// The state's dictionary: nothing when it is missing (`missing` set), a link,
// too large or not a dictionary.
std::optional<Value> readMultipleMacState(const std::string& path, bool* missing) {
  std::error_code ec;
  if (missing) *missing = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  auto bytes = readUntrustedFile(path, kMaxStateBytes);
  if (!bytes.isOk()) return std::nullopt;
  auto parsed = parsePlist(bytes.value());
  if (!parsed.isOk() || !parsed.value().isDictionary()) return std::nullopt;
  return std::move(parsed).value();
}

Status writeMultipleMacState(const std::string& path, const Value& state) {
  auto bytes = serializePlist(state);
  if (!bytes.isOk()) return bytes.status();
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  return writeFileAtomically(path, bytes.value(), 0644);
}

// "MM/dd/yyyy hh:mm:ss a" read, "MMM dd, yyyy hh:mm:ss a" written; nothing
// when the text is not of that form.
std::optional<std::string> monitorStartTime(const std::string& operationStart) {
  std::tm parts{};
  std::istringstream in(operationStart);
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, "%m/%d/%Y %I:%M:%S %p");
  if (in.fail()) return std::nullopt;
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%b %d, %Y %I:%M:%S %p", &parts) == 0) return std::nullopt;
  return std::string(buf);
}

// An NSDate-style description of a wall time ("2026-12-16 15:46:39 +0000").
std::string dateDescription(Clock::WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return buf;
}

}  // namespace

bool DirectRunner::isJobAlreadyInProgress() {
  const DirectRunnerState s = state();
  const bool enginesRun = anyEngineRunning();
  // A finished restore leaves isRestore set until the next job's reset (which
  // comes after this test): with nothing running that is no job at all.
  if (!s.mIsBackupRunning && !enginesRun) return false;
  // A backup whose walk still writes its lists has no engine yet: it runs.
  const bool walking = s.mIsBackupRunning && !s.isRestore && !s.mFilesEnumerationDone;
  // So does a restore whose listing still searches its folders.
  const bool searching = s.mIsBackupRunning && s.isRestore && !s.isSearchFinished;
  if (!enginesRun && !walking && !searching) {
    if (auto c = controls()) c->cleanUpSection();
    else daemonTrace("The stale job's clean-up is skipped: no job controls in this program");
    updateState([](DirectRunnerState& st) {
      st.mIsBackupRunning = false;
      st.mIsRunning = false;
      st.mISCDPBackupRunning = false;
    });
    services_.onlineLog->setIsCDP(false);
  }
  scheduleTrace("ExecuteBackup : Job already in progress, return");
  return true;
}

void DirectRunner::resetBackupCountVariables() {
  updateState([](DirectRunnerState& s) {
    s.mSuccessCount = 0;
    s.mFailureCount = 0;
    s.mTotalFileCount = 0;
    s.mFileInSyncCount = 0;
  });
}

void DirectRunner::patternReformation() {
  updateState([](DirectRunnerState& s) {
    std::vector<std::string> escaped;
    escaped.reserve(s.mUserPartialFilenameDict.size());
    for (const auto& [word, unused] : s.mUserPartialFilenameDict) escaped.push_back(MervoExtension::escapedPattern(word));
    s.mUserPartialFilenameDictEscaped = std::move(escaped);
  });
}

void DirectRunner::writeThrottleFiles(const std::string& text) {
  const std::string account = state().gTarselUserName;
  if (!isSinglePathComponent(account)) {
    daemonTrace("Throttle files not written: the account name is not a plain name");
    return;
  }
  const std::string throttle =
      standardizePath(fillPlaceholders(MVLocalizedString("BandwidthThrottleFilePathForVexlo"), {account}));
  // The engines read both; they are the daemon's, readable, never world-writable.
  for (const std::string& path : {throttle, deletingLastPathComponent(throttle) + "/TSThrottleB.txt"}) {
    std::error_code ec;
    std::filesystem::create_directories(deletingLastPathComponent(path), ec);
    if (auto st = writeControlFile(path, text, 0644); !st) daemonTrace("Throttle file not written: " + st.message());
  }
}

void DirectRunner::pauseResume() {
  scheduleTrace("Reset Pause states");
  const DirectRunnerState s = state();
  const bool pause = s.mPauseButtonTitle == " ";
  auto c = controls();
  if (c) c->setPauseState(pause);
  else daemonTrace("The engines' pause file is not changed: no job controls in this program");
  bool send = false;
  if (pause) {
    std::optional<std::string> saved;  // nothing when the file cannot be read
    const std::string account = s.gTarselUserName;
    if (isSinglePathComponent(account)) {
      const std::string throttle =
          standardizePath(fillPlaceholders(MVLocalizedString("BandwidthThrottleFilePathForVexlo"), {account}));
      if (auto text = readUntrustedFile(throttle, 4096); text.isOk()) saved = text.value();
    }
    updateState([&](DirectRunnerState& st) {
      st.isPause = true;
      st.mPauseButtonTitle = "  ";
      st.mCurrentThrottleValue = saved;
      send = st.mPauseButtonTag == 1;
      st.mPauseButtonTag = 1;
      st.mPauseStarted = clock_.now();
    });
    writeThrottleFiles("-1");
    if (send && services_.messages) services_.messages->toMonitors(message("SetPauseState", Value("")), 7, std::nullopt);
    return;
  }
  std::optional<std::string> restored;
  updateState([&](DirectRunnerState& st) {
    st.isPause = false;
    st.mPauseButtonTitle = " ";
    restored = st.mCurrentThrottleValue;
    send = st.mPauseButtonTag == 1;
    st.mPauseButtonTag = 1;
    if (st.mPauseStarted) {
      st.mTotalPausedTime += std::chrono::duration<double>(clock_.now() - *st.mPauseStarted).count();
      st.mPauseStarted.reset();
    }
  });
  if (restored) writeThrottleFiles(*restored);
  if (send && services_.messages)
    services_.messages->toMonitors(message("SetResumeState", messageData("")), 8, std::nullopt);
}

void DirectRunner::resetPauseControl() {
  updateState([](DirectRunnerState& s) {
    s.mPauseButtonTitle = "  ";
    s.mPauseButtonTag = 0;
  });
  pauseResume();
}

void DirectRunner::hideShowProgress() {
  const std::string path = standardizePath(MVLocalizedString("DeamonPreferencePath"));
  if (auto st = SharedSettingsFile::update(
          path, [](Value& prefs) { prefs.set("ShowProgressForScheduledJob", Value(false)); }, &clock_);
      !st)
    daemonTrace("The daemon preferences are not written: " + st.message());
  if (auto c = controls()) c->closeBackupProgressWindow();
  else daemonTrace("Progress display not closed: no job controls in this program");
  updateState([](DirectRunnerState& s) { s.isProgressActivated = false; });
}

std::string DirectRunner::setJobLabel() {
  std::string label;
  updateState([&](DirectRunnerState& s) {
    if (s.isRestore) {
      s.ScheduleOpType = "SchRestore";
      label = "Schedule Restore";
    } else if (s.mISCDPBackupRunning) {
      s.ScheduleOpType.clear();
    } else if (s.mIsLocalBackup) {
      s.ScheduleOpType = "SchLocalBackup";
      label = "Schedule Local Backup";
    } else {
      s.ScheduleOpType = "SchOnlineBackup";
      label = "Schedule Backup";
    }
  });
  return label;
}

void DirectRunner::postInProgressLogEntry(const std::string& label) {
  const DirectRunnerState s = state();
  if (s.mISCDPBackupRunning && !s.isRestore) return;
  if (!services_.postLogMsgToMonitor) {
    daemonTrace("The in-progress log entry is not sent: no monitor log in this program");
    return;
  }
  const std::string start = services_.onlineLog->operationStartTime();
  // A restore hands the start time on as it stands.
  const std::optional<std::string> shown = s.isRestore ? std::optional<std::string>(start) : monitorStartTime(start);
  services_.postLogMsgToMonitor(label, s.isRestore ? "Schedule Restore" : "Dummy Action", "Inprogress", shown,
                                "--:--:----");
}

void DirectRunner::sendProgressNotice(const std::string& phase) {
  if (!services_.messages) return;
  const DirectRunnerState s = state();
  const Value notice = Value::makeDictionary({{"type", Value("Progress")},
                                              {"data", Value("")},
                                              {"operation", Value(s.ScheduleOpType)},
                                              {"State", Value(phase)},
                                              {"UserName", Value(s.CurrentSchedulerUser)}});
  services_.messages->toMonitors(notice, 100, std::nullopt);
  bool toClients = s.shouldSendScheduleProgress;
  if (!toClients && services_.job->consoleIsSchedulerUser()) {
    toClients = true;
    updateState([](DirectRunnerState& st) { st.shouldSendScheduleProgress = true; });
  }
  if (!toClients) return;
  const std::string account = !s.gTarselUserName.empty() ? s.gTarselUserName : services_.job->tarselUserName();
  if (!account.empty()) services_.messages->toClientsOfAccount(notice, 100, account);
}

void DirectRunner::sendStatusNotice() {
  const DirectRunnerState s = state();
  if (s.mISCDPBackupRunning && !s.isRestore) return;
  if (!services_.messages) return;
  const std::string tip = s.isRestore ? fillPlaceholders("Scheduled Restore is in progress. Click the %@ icon for details.",
                                                         {MVLocalizedString("ApplicationName")})
                                      : std::string("Scheduled Backup is in progress.");
  services_.messages->toMonitors(message("ScheduledBackupStatus", messageData("Start")), 4, std::nullopt);
  services_.messages->toMonitors(message("SetToolTip", messageData(tip)), 2, std::nullopt);
}

void DirectRunner::multipleMacFolderForJob() {
  DirectRunnerState s = state();
  const std::string account = s.mISCDPBackupRunning ? s.guserName : s.gTarselUserName;
  std::string destination = "/";
  const std::string path = multipleMacStatePath();
  auto lock = FileLock::lockWithTimeout(path, clock_, kStateLockWait);
  if (!lock.isOk()) {
    daemonTrace("The multiple-Mac state is not read: " + lock.status().message());
  } else if (auto machines = readMultipleMacState(path, nullptr); machines && !account.empty()) {
    if (const Value* entry = machines->get(account);
        entry && entry->isDictionary() && entry->stringFor("EnableMultipleMacBackupKey") == "1") {
      std::string folder = entry->stringFor("MultipleMacFolderName");
      if (folder.empty()) {
        folder = "MYMAC_MAC";
        Value changed = *entry;
        changed.set("MultipleMacFolderName", Value(folder));
        machines->set(account, std::move(changed));
        if (auto st = writeMultipleMacState(path, *machines); !st)
          daemonTrace("The multiple-Mac state is not written: " + st.message());
      }
      // The folder becomes one component of the server path.
      if (isSinglePathComponent(folder)) destination = folder;
      else daemonTrace("The multiple-Mac folder name is not a plain name; the backup goes to the root");
    }
  }
  updateState([&](DirectRunnerState& st) { st.mDestinationPath = destination; });
}

void DirectRunner::loadMultipleMacBackupState() {
  const std::string account = services_.job->tarselUserName();
  const std::string path = multipleMacStatePath();
  bool enabled = false;
  std::string folder;
  auto lock = FileLock::lockWithTimeout(path, clock_, kStateLockWait);
  if (!lock.isOk()) {
    daemonTrace("The multiple-Mac state is not read: " + lock.status().message());
  } else {
    bool missing = false;
    auto machines = readMultipleMacState(path, &missing);
    if (missing) {
      if (auto st = writeMultipleMacState(path, Value::makeDictionary()); !st)
        daemonTrace("The multiple-Mac state is not created: " + st.message());
    }
    const Value* entry = machines && !account.empty() ? machines->get(account) : nullptr;
    if (entry && entry->isDictionary() && entry->stringFor("EnableMultipleMacBackupKey") == "1") {
      enabled = true;
      folder = entry->stringFor("MultipleMacFolderName");
    }
  }
  updateState([&](DirectRunnerState& s) {
    s.mIsMultipleMacBackup = enabled;
    s.mFolderNameForMultiplePCBackup = folder;
  });
}

void DirectRunner::recordBackupDetailsForLocalDatabase() {
  if (!services_.localDatabaseState) {
    daemonTrace("The backup details are not recorded: no local file database in this program");
    return;
  }
  LDBSharedState& ldb = *services_.localDatabaseState;
  const DirectRunnerState s = state();
  ldb.setBackupUserDetail(Value(dateDescription(clock_.now())), "BKPTimestamp");
  ldb.setBackupUserDetail(Value(s.mIsMultipleMacBackup), "ISMultiplePCEnabled");
  if (s.mIsMultipleMacBackup) ldb.setBackupUserDetail(Value(s.mFolderNameForMultiplePCBackup), "MultiplePCName");
  ldb.setBackupUserDetail(Value(true), "IsScheduleBackupRun");
  const std::string account = !s.gTarselUserName.empty() ? s.gTarselUserName : services_.job->tarselUserName();
  ldb.setBackupUserDetail(Value(ldb.isAutosyncEnabledForUser(account)), "ISAutosyncEnabled");
}

void DirectRunner::killPreviousMervoSchRsyncExcutables() {
  if (auto c = controls()) c->killPreviousMervoSchRsyncExcutables();
  else daemonTrace("Earlier engines are not stopped: no job controls in this program");
}

void DirectRunner::cleanExecutables() {
  if (auto c = controls()) c->cleanExecutables();
  else daemonTrace("The earlier tunnel is not stopped: no job controls in this program");
}

}  // namespace tarsel
