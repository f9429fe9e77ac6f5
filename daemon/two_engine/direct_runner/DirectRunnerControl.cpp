// DirectRunnerControl: the direct runner's preparation and control of a job:
// the busy test, the counters, the exclusion patterns, the pause control, the
// progress display switch, the monitors' notices, the multiple-Mac folder and
// the local file database's backup details.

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
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

Value message(const std::string& type, Value data) {
  return Value::makeDictionary({{"type", Value(type)}, {"data", std::move(data)}});
}

Value messageData(const std::string& text) { return Value::makeDictionary({{"message", Value(text)}}); }

// The multiple-Mac state is read and written by several layers: one
// read-modify-write at a time, under its lock, never through a link.
constexpr std::size_t kMaxStateBytes = 1u << 20;
// The wait for the lock is bounded, so another holder can delay a job's preparation by five
// seconds at most. After that the callers carry on without the state.
constexpr auto kStateLockWait = std::chrono::seconds(5);

std::string multipleMacStatePath() { return standardizePath(MVLocalizedString("MultiplePCStateFilePath")); }

// The state's dictionary: nothing when it is missing (`missing` set), a link,
// too large or not a dictionary.
std::optional<Value> readMultipleMacState(const std::string& path, bool* missing) {
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present. `missing` then stays false, and loadMultipleMacBackupState does not put an empty
  // dictionary in its place.
  std::error_code ec;
  if (missing) *missing = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  auto bytes = readUntrustedFile(path, kMaxStateBytes);
  // A failed read and a failed parse below give the same empty result. Only `missing` tells a
  // caller that there was no file at all.
  if (!bytes.isOk()) return std::nullopt;
  auto parsed = parsePlist(bytes.value());
  if (!parsed.isOk() || !parsed.value().isDictionary()) return std::nullopt;
  return std::move(parsed).value();
}

Status writeMultipleMacState(const std::string& path, const Value& state) {
  // The state is serialized before the disk is touched, so a value that cannot be serialized
  // leaves the existing file as it was.
  auto bytes = serializePlist(state);
  if (!bytes.isOk()) return bytes.status();
  std::error_code ec;
  // The error code is not looked at: when the folder cannot be made, the write below fails and its
  // status reaches the caller.
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  return writeFileAtomically(path, bytes.value(), 0644);
}

// "MM/dd/yyyy hh:mm:ss a" read, "MMM dd, yyyy hh:mm:ss a" written; nothing
// when the text is not of that form.
std::optional<std::string> monitorStartTime(const std::string& operationStart) {
  // Only the form changes, not the time zone: "12/16/2026 03:46:39 PM" becomes "Dec 16, 2026
  // 03:46:39 PM".
  std::tm parts{};
  std::istringstream in(operationStart);
  // The classic locale keeps the reading of AM and PM independent of the program's global locale.
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, "%m/%d/%Y %I:%M:%S %p");
  if (in.fail()) return std::nullopt;
  char buf[64];
  // strftime returns 0 when the text does not fit, and the buffer's content is then undefined, so
  // it must not be used.
  if (std::strftime(buf, sizeof buf, "%b %d, %Y %I:%M:%S %p", &parts) == 0) return std::nullopt;
  return std::string(buf);
}

// An NSDate-style description of a wall time ("2026-12-16 15:46:39 +0000").
std::string dateDescription(Clock::WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  // The fields are taken in UTC, which is what makes the fixed "+0000" below true. The _r form
  // fills a local struct, so threads do not share a buffer.
  gmtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return buf;
}

}  // namespace

// Works on a snapshot of the state plus a direct question to the engines. When the flag says
// running but no engine, walk or search is active, the job is stale: it is cleaned up here, yet
// the answer is still true, so this start is refused. With the flags cleared, the next call leaves
// at the first test and answers false.
bool DirectRunnerControl::isJobAlreadyInProgress() {
  const DirectRunnerState s = r_.state();
  const bool enginesRun = r_.anyEngineRunning();
  // A finished restore leaves isRestore set until the next job's reset (which
  // comes after this test): with nothing running that is no job at all.
  if (!s.mIsBackupRunning && !enginesRun) return false;
  // A backup whose walk still writes its lists has no engine yet: it runs.
  const bool walking = s.mIsBackupRunning && !s.isRestore && !s.mFilesEnumerationDone;
  // So does a restore whose listing still searches its folders.
  const bool searching = s.mIsBackupRunning && s.isRestore && !s.isSearchFinished;
  if (!enginesRun && !walking && !searching) {
    if (auto c = r_.controls()) c->cleanUpSection();
    else daemonTrace("The stale job's clean-up is skipped: no job controls in this program");
    // The three flags fall in one update, so no reader finds the job half ended.
    r_.updateState([](DirectRunnerState& st) {
      st.mIsBackupRunning = false;
      st.mIsRunning = false;
      st.mISCDPBackupRunning = false;
    });
    // The online log keeps a continuous-backup mark of its own, which has to follow
    // mISCDPBackupRunning cleared above.
    r_.services_.onlineLog->setIsCDP(false);
  }
  scheduleTrace("ExecuteBackup : Job already in progress, return");
  return true;
}

// All four counters are cleared in a single update, so that a reader never mixes one job's totals
// with another's.
void DirectRunnerControl::resetBackupCountVariables() {
  r_.updateState([](DirectRunnerState& s) {
    s.mSuccessCount = 0;
    s.mFailureCount = 0;
    s.mTotalFileCount = 0;
    s.mFileInSyncCount = 0;
  });
}

// Rebuilds the escaped list in full from the dictionary's keys, so repeated calls do not pile up
// entries and an empty dictionary gives an empty list. It has to run again whenever the dictionary
// changes, because nothing here links the two.
void DirectRunnerControl::patternReformation() {
  r_.updateState([](DirectRunnerState& s) {
    std::vector<std::string> escaped;
    escaped.reserve(s.mUserPartialFilenameDict.size());
    for (const auto& [word, unused] : s.mUserPartialFilenameDict) escaped.push_back(MervoExtension::escapedPattern(word));
    s.mUserPartialFilenameDictEscaped = std::move(escaped);
  });
}

// The account name becomes part of a path, hence the plain-name test: a name with a slash in it
// would lead to another folder. When the test fails neither file is touched.
void DirectRunnerControl::writeThrottleFiles(const std::string& text) {
  const std::string account = r_.state().gTarselUserName;
  if (!isSinglePathComponent(account)) {
    daemonTrace("Throttle files not written: the account name is not a plain name");
    return;
  }
  const std::string throttle =
      standardizePath(fillPlaceholders(MVLocalizedString("BandwidthThrottleFilePathForVexlo"), {account}));
  // The engines read both; they are the daemon's, readable, never world-writable.
  for (const std::string& path : {throttle, deletingLastPathComponent(throttle) + "/TSThrottleB.txt"}) {
    // Each file is tried on its own: a failure with the first is traced and the second is still
    // written.
    std::error_code ec;
    std::filesystem::create_directories(deletingLastPathComponent(path), ec);
    if (auto st = writeControlFile(path, text, 0644); !st) daemonTrace("Throttle file not written: " + st.message());
  }
}

// A toggle whose state is the button title: a title of one space means the job runs, so the call
// pauses it and sets two spaces. With any other title it resumes and goes back to one space. Code
// that sets the title elsewhere therefore decides what the next call does.
void DirectRunnerControl::pauseResume() {
  scheduleTrace("Reset Pause states");
  const DirectRunnerState s = r_.state();
  const bool pause = s.mPauseButtonTitle == " ";
  auto c = r_.controls();
  if (c) c->setPauseState(pause);
  else daemonTrace("The engines' pause file is not changed: no job controls in this program");
  bool send = false;
  if (pause) {
    // The current throttle text must be read before "-1" is written over it further down, since
    // the resume writes this saved text back.
    std::optional<std::string> saved;  // nothing when the file cannot be read
    const std::string account = s.gTarselUserName;
    if (isSinglePathComponent(account)) {
      const std::string throttle =
          standardizePath(fillPlaceholders(MVLocalizedString("BandwidthThrottleFilePathForVexlo"), {account}));
      if (auto text = readUntrustedFile(throttle, 4096); text.isOk()) saved = text.value();
    }
    r_.updateState([&](DirectRunnerState& st) {
      st.isPause = true;
      st.mPauseButtonTitle = "  ";
      st.mCurrentThrottleValue = saved;
      // The notice goes out only if the tag was already 1 before this call. The old value has to
      // be read before the next line sets it, so a call made with tag 0 is silent and the one
      // after it is not.
      send = st.mPauseButtonTag == 1;
      st.mPauseButtonTag = 1;
      st.mPauseStarted = r_.clock_.now();
    });
    writeThrottleFiles("-1");
    // The notice is sent after the update has returned, so the runner's lock is not held by this
    // method while messages go out.
    if (send && r_.services_.messages) r_.services_.messages->toMonitors(message("SetPauseState", Value("")), 7, std::nullopt);
    return;
  }
  std::optional<std::string> restored;
  r_.updateState([&](DirectRunnerState& st) {
    st.isPause = false;
    st.mPauseButtonTitle = " ";
    restored = st.mCurrentThrottleValue;
    send = st.mPauseButtonTag == 1;
    st.mPauseButtonTag = 1;
    // Adds the length of this pause in seconds: paused at 100 s and resumed at 130 s adds 30.
    // Clearing the start keeps the same pause from being counted twice, and a resume without a
    // recorded pause adds nothing.
    if (st.mPauseStarted) {
      st.mTotalPausedTime += std::chrono::duration<double>(r_.clock_.now() - *st.mPauseStarted).count();
      st.mPauseStarted.reset();
    }
  });
  // With no saved text the throttle files are left as they are.
  if (restored) writeThrottleFiles(*restored);
  if (send && r_.services_.messages)
    r_.services_.messages->toMonitors(message("SetResumeState", messageData("")), 8, std::nullopt);
}

// Brings the control to the running state by way of pauseResume: the two-space title forces its
// resume branch and tag 0 suppresses the monitors' notice. Afterwards the title is one space and
// the tag is 1, so the next toggle pauses and is announced.
void DirectRunnerControl::resetPauseControl() {
  r_.updateState([](DirectRunnerState& s) {
    s.mPauseButtonTitle = "  ";
    s.mPauseButtonTag = 0;
  });
  // This must follow the update, because pauseResume takes its own snapshot and chooses its branch
  // by the title found there.
  pauseResume();
}

// The three places that hold the display switch are handled one after the other: the preferences
// file, the open window and the runner's state. A preferences write that fails is only traced, and
// the other two are still switched off.
void DirectRunnerControl::hideShowProgress() {
  const std::string path = standardizePath(MVLocalizedString("DeamonPreferencePath"));
  if (auto st = SharedSettingsFile::update(
          path, [](Value& prefs) { prefs.set("ShowProgressForScheduledJob", Value(false)); }, &r_.clock_);
      !st)
    daemonTrace("The daemon preferences are not written: " + st.message());
  if (auto c = r_.controls()) c->closeBackupProgressWindow();
  else daemonTrace("Progress display not closed: no job controls in this program");
  r_.updateState([](DirectRunnerState& s) { s.isProgressActivated = false; });
}

// The order of the tests is the rule: a restore wins over everything, and a continuous backup wins
// over a local one. sendProgressNotice later sends ScheduleOpType as the operation, so this has to
// run before the job's first progress notice.
std::string DirectRunnerControl::setJobLabel() {
  std::string label;
  r_.updateState([&](DirectRunnerState& s) {
    if (s.isRestore) {
      s.ScheduleOpType = "SchRestore";
      label = "Schedule Restore";
    } else if (s.mISCDPBackupRunning) {
      // A continuous backup has neither an operation type nor a label; clearing removes what an
      // earlier job left behind.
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

void DirectRunnerControl::postInProgressLogEntry(const std::string& label) {
  const DirectRunnerState s = r_.state();
  // Continuous backups make no entry in the monitor's log. A restore does, even while the
  // continuous flag is set.
  if (s.mISCDPBackupRunning && !s.isRestore) return;
  if (!r_.services_.postLogMsgToMonitor) {
    daemonTrace("The in-progress log entry is not sent: no monitor log in this program");
    return;
  }
  const std::string start = r_.services_.onlineLog->operationStartTime();
  // A restore hands the start time on as it stands.
  const std::optional<std::string> shown = s.isRestore ? std::optional<std::string>(start) : monitorStartTime(start);
  r_.services_.postLogMsgToMonitor(label, s.isRestore ? "Schedule Restore" : "Dummy Action", "Inprogress", shown,
                                "--:--:----");
}

// The monitors get each notice, the account's clients only when the progress is wanted. Once the
// console user is found to be the scheduler user, the wish is kept in the state, and later notices
// skip that question until something resets it.
void DirectRunnerControl::sendProgressNotice(const std::string& phase) {
  if (!r_.services_.messages) return;
  const DirectRunnerState s = r_.state();
  const Value notice = Value::makeDictionary({{"type", Value("Progress")},
                                              {"data", Value("")},
                                              {"operation", Value(s.ScheduleOpType)},
                                              {"State", Value(phase)},
                                              {"UserName", Value(s.CurrentSchedulerUser)}});
  r_.services_.messages->toMonitors(notice, 100, std::nullopt);
  bool toClients = s.shouldSendScheduleProgress;
  if (!toClients && r_.services_.job->consoleIsSchedulerUser()) {
    toClients = true;
    r_.updateState([](DirectRunnerState& st) { st.shouldSendScheduleProgress = true; });
  }
  if (!toClients) return;
  // The job service's account is the fallback for a runner without a name. If both are empty, no
  // client can be addressed and only the monitors have been told.
  const std::string account = !s.gTarselUserName.empty() ? s.gTarselUserName : r_.services_.job->tarselUserName();
  if (!account.empty()) r_.services_.messages->toClientsOfAccount(notice, 100, account);
}

void DirectRunnerControl::sendStatusNotice() {
  const DirectRunnerState s = r_.state();
  if (s.mISCDPBackupRunning && !s.isRestore) return;
  if (!r_.services_.messages) return;
  const std::string tip = s.isRestore ? fillPlaceholders("Scheduled Restore is in progress. Click the %@ icon for details.",
                                                         {MVLocalizedString("ApplicationName")})
                                      : std::string("Scheduled Backup is in progress.");
  r_.services_.messages->toMonitors(message("ScheduledBackupStatus", messageData("Start")), 4, std::nullopt);
  r_.services_.messages->toMonitors(message("SetToolTip", messageData(tip)), 2, std::nullopt);
}

// Starts from the root "/" and replaces it only when every condition holds. A lock timeout, an
// unreadable state, an empty account, a switched-off entry or an unfit folder name thus all send
// the backup to the root instead of stopping the job.
void DirectRunnerControl::multipleMacFolderForJob() {
  DirectRunnerState s = r_.state();
  const std::string account = s.mISCDPBackupRunning ? s.guserName : s.gTarselUserName;
  std::string destination = "/";
  const std::string path = multipleMacStatePath();
  // The lock is held until the method returns, covering both the read and the possible write, so
  // that another layer's change in between is not overwritten.
  auto lock = FileLock::lockWithTimeout(path, r_.clock_, kStateLockWait);
  if (!lock.isOk()) {
    daemonTrace("The multiple-Mac state is not read: " + lock.status().message());
  } else if (auto machines = readMultipleMacState(path, nullptr); machines && !account.empty()) {
    if (const Value* entry = machines->get(account);
        entry && entry->isDictionary() && entry->stringFor("EnableMultipleMacBackupKey") == "1") {
      std::string folder = entry->stringFor("MultipleMacFolderName");
      if (folder.empty()) {
        folder = "MYMAC_MAC";
        // `entry` points into `machines`, so the change is made on a copy: setting the account's
        // value below replaces what `entry` refers to.
        Value changed = *entry;
        changed.set("MultipleMacFolderName", Value(folder));
        machines->set(account, std::move(changed));
        // A failed write is only traced; this job still uses the default folder name.
        if (auto st = writeMultipleMacState(path, *machines); !st)
          daemonTrace("The multiple-Mac state is not written: " + st.message());
      }
      // The folder becomes one component of the server path.
      if (isSinglePathComponent(folder)) destination = folder;
      else daemonTrace("The multiple-Mac folder name is not a plain name; the backup goes to the root");
    }
  }
  r_.updateState([&](DirectRunnerState& st) { st.mDestinationPath = destination; });
}

// Reads the same entry as multipleMacFolderForJob but fills in no default name, so the result can
// be enabled with an empty folder. The account comes from the job service, not from the runner's
// state.
void DirectRunnerControl::loadMultipleMacBackupState() {
  const std::string account = r_.services_.job->tarselUserName();
  const std::string path = multipleMacStatePath();
  bool enabled = false;
  std::string folder;
  auto lock = FileLock::lockWithTimeout(path, r_.clock_, kStateLockWait);
  if (!lock.isOk()) {
    daemonTrace("The multiple-Mac state is not read: " + lock.status().message());
  } else {
    bool missing = false;
    auto machines = readMultipleMacState(path, &missing);
    // Only a missing file is created. One that exists but cannot be read or parsed is left alone,
    // so its content is not replaced by an empty dictionary.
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
  // Both fields are set on every path, a lock timeout included, so an earlier job's folder does
  // not linger when this account has none.
  r_.updateState([&](DirectRunnerState& s) {
    s.mIsMultipleMacBackup = enabled;
    s.mFolderNameForMultiplePCBackup = folder;
  });
}

// Reads the multiple-Mac fields from the runner's state, so loadMultipleMacBackupState has to run
// first for them to describe this job.
void DirectRunnerControl::recordBackupDetailsForLocalDatabase() {
  if (!r_.services_.localDatabaseState) {
    daemonTrace("The backup details are not recorded: no local file database in this program");
    return;
  }
  LDBSharedState& ldb = *r_.services_.localDatabaseState;
  const DirectRunnerState s = r_.state();
  ldb.setBackupUserDetail(Value(dateDescription(r_.clock_.now())), "BKPTimestamp");
  ldb.setBackupUserDetail(Value(s.mIsMultipleMacBackup), "ISMultiplePCEnabled");
  // The name is written only when the feature is on; otherwise whatever the details already hold
  // under that key is not touched here.
  if (s.mIsMultipleMacBackup) ldb.setBackupUserDetail(Value(s.mFolderNameForMultiplePCBackup), "MultiplePCName");
  ldb.setBackupUserDetail(Value(true), "IsScheduleBackupRun");
  const std::string account = !s.gTarselUserName.empty() ? s.gTarselUserName : r_.services_.job->tarselUserName();
  ldb.setBackupUserDetail(Value(ldb.isAutosyncEnabledForUser(account)), "ISAutosyncEnabled");
}

// Without job controls this does nothing but trace, and the caller gets no sign of it.
void DirectRunnerControl::killPreviousMervoSchRsyncExcutables() {
  if (auto c = r_.controls()) c->killPreviousMervoSchRsyncExcutables();
  else daemonTrace("Earlier engines are not stopped: no job controls in this program");
}

void DirectRunnerControl::cleanExecutables() {
  if (auto c = r_.controls()) c->cleanExecutables();
  else daemonTrace("The earlier tunnel is not stopped: no job controls in this program");
}

}  // namespace tarsel
