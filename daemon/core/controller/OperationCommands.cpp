/*
 * Controls a running backup job from outside and finishes it: pause, throttle, cancel, and the
 * clean-up at the end. Much of this works through small files that hold a pause digit, a cancel
 * mark, shared preferences or the scheduler state, and the rest through services, whose absence
 * skips the step concerned. A cancel lifts the pause, records the reason, closes the progress
 * display, marks the job as cancelled, writes the cancel file and then runs cleanUpSection, which
 * reports the end and returns the scheduler to idle. The clean-up and the checksum reset run once
 * per job, so prepareForJob has to be called before each new one.
 */
#include "daemon/core/controller/OperationCommands.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/ControlFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/ProcessLookup.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJobCancelled = " The scheduled backup has been cancelled.";


Value message(const std::string& type, Value data) {
  return Value::makeDictionary({{"type", Value(type)}, {"data", std::move(data)}});
}

// The folder of the user's pause file (the folder of the throttle file).
std::string pauseFilePath(const char* key, const std::string& user) {
  const std::string filled = standardizePath(fillPlaceholders(MVLocalizedString(key), {user}));
  // This key names the folder itself. Another key is taken to name a file, whose last component is
  // dropped: "/a/b/throttle" gives "/a/b/pause.txt".
  if (std::string(key) == "RootUserFolder") return filled + "/pause.txt";
  return deletingLastPathComponent(filled) + "/pause.txt";
}

std::optional<std::int64_t> integerOf(const Value& data) {
  if (data.isInteger()) return data.integer();
  if (data.isReal()) return clampedInteger<std::int64_t>(data.real());
  if (data.isString()) {
    char* end = nullptr;
    const long long v = std::strtoll(data.string().c_str(), &end, 10);
    // An unmoved end pointer means that no digits were read, so "75 %" gives 75 while "fast" gives
    // nullopt. Digits beyond the range of long long saturate at its limits.
    if (end != data.string().c_str()) return v;
    return std::nullopt;
  }
  if (data.isBool()) return data.boolean() ? 1 : 0;
  return std::nullopt;
}

}  // namespace

// Kills the process only when the program it runs has the expected file name, since a pid taken
// from a file or a process table may by now belong to another program.
bool killProcessIfExecutable(pid_t pid, const std::string& executableName) {
  if (pid < 1 || executableName.empty()) return false;
  // The descriptor is opened before the name is read and stays tied to this one process. If the
  // process ends and its pid is reused in between, the signal below fails instead of hitting the
  // newcomer.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  // Linux appends this to the link text once the program's file has been removed, as happens when
  // an upgrade replaces it. Without the cut, "/opt/x/tool (deleted)" would not match "tool".
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  // A link that cannot be read sets ec, and the process is then spared.
  const bool same = !ec && fs::path(exe).filename().string() == executableName;
  // The signal is sent only after a match. True means that the kernel accepted it, not that the
  // process has already gone.
  const bool signalled = same && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  ::close(pidfd);
  return signalled;
}

// The clock comes from services_, not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so services_ must stay declared
// before clock_.
OperationCommands::OperationCommands(Services services)
    : services_(std::move(services)), clock_(&requireClock(services_.clock, "OperationCommands")) {}

// Call it before each job. With the flags of the last job still set, cleanUpSection and the
// checksum reset would return at once, and a job that ended normally would be reported as
// cancelled.
void OperationCommands::prepareForJob() {
  mCleanupCalledOnce_ = false;
  mResetDBFlagsCalledOnce_ = false;
  mIsBackupCancel_ = false;
}

void OperationCommands::setMCurrentBandWidthKey(std::string key) {
  MutexLock lock(mu_);
  mCurrentBandWidthKey_ = std::move(key);
}

// Returns a copy made under the lock, so the caller never reads the string while the setter
// replaces it.
std::string OperationCommands::mCurrentBandWidthKey() const {
  MutexLock lock(mu_);
  return mCurrentBandWidthKey_;
}

int OperationCommands::killProcessesNamed(const std::string& executableName) {
  if (!services_.processes || executableName.empty()) return 0;
  int killed = 0;
  // The list is a snapshot, so killProcessIfExecutable checks each pid again before signalling.
  // The daemon's own pid is left out in case it runs under the name searched for.
  for (const pid_t pid : getAllProcessIDsWithName(*services_.processes, executableName))
    if (pid != ::getpid() && killProcessIfExecutable(pid, executableName)) ++killed;
  return killed;
}

void OperationCommands::killFileManagerWithProcessID(pid_t pid) {
  if (pid < 1) return;
  // The helper also answers false for a process that has already ended, so the trace below appears
  // in that case too.
  if (!killProcessIfExecutable(pid, MVLocalizedString("FileManagerName")))
    daemonTrace("Process " + std::to_string(pid) + " is not the size-calculation tool; not killed");
}

// Ends after a pass that kills nothing, and after three passes at the latest, so a tool that keeps
// being restarted cannot hold the caller here.
void OperationCommands::killFileManagers() {
  const std::string tool = MVLocalizedString("FileManagerName");
  // A process that was starting while the table was read shows up on the next pass.
  for (int pass = 0; pass < 3; ++pass)
    if (killProcessesNamed(tool) == 0) break;
}

void OperationCommands::writeCancelFile() {
  const std::string path = standardizePath(MVLocalizedString("RSyncCancelFilePath"));
  // Only an absolute path is used; a relative one would depend on the daemon's working directory.
  if (path.empty() || path[0] != '/') return;
  std::error_code ec;
  fs::create_directories(deletingLastPathComponent(path), ec);
  // A failed write is traced and not returned, so a cancel or clean-up goes on with its remaining
  // steps.
  if (auto st = writeControlFile(path, "3", 0644); !st) daemonTrace("Engine cancel file not written: " + st.message());
}

// Sends no signal to the engines: the cancel file is what tells them to stop, and the one process
// that may be killed here is the restore tunnel.
void OperationCommands::killPreviousMervoSchRsyncExcutables() {
  writeCancelFile();
  cleanExecutables();
}

void OperationCommands::cleanExecutables() {
  // The restore tunnel is ended by the pid its pid file names, and only when
  // that pid runs the tunnel program: other tunnels of the machine are left.
  std::ifstream in(MVLocalizedString("SchedulerSTunnelPIDName"));
  long pid = 0;
  // A missing file, or one that does not begin with a number, fails the extraction and nothing is
  // killed. Zero, negative numbers, pid 1 and the daemon's own pid are refused as well.
  if (in >> pid && pid > 1 && pid != ::getpid())
    killProcessIfExecutable(static_cast<pid_t>(pid), MVLocalizedString("SchedulerSTunnelName"));
}

void OperationCommands::createEngineRunners() {
  if (services_.directRunner) services_.directRunner->createEngineRunners();
  else daemonTrace("createEngineRunners skipped: no direct runner in this program");
}

void OperationCommands::releaseRequiredDictionaryForBackup() {
  if (services_.directRunner) services_.directRunner->releaseRequiredDictionaryForBackup();
  else daemonTrace("releaseRequiredDictionaryForBackup skipped: no direct runner in this program");
}

void OperationCommands::setPauseState(bool pause) {
  const std::string user = services_.job ? services_.job->currentSchedulerUser() : std::string();
  if (user.empty()) return;
  // The user name becomes part of the path below, so a value such as "../x" would place the pause
  // file in another folder.
  if (!isSinglePathComponent(user)) {
    daemonTrace("setPauseState: scheduler user is not a plain name; nothing written");
    return;
  }
  const std::string path = pauseFilePath("BandwidthThrottleFilePathForVexlo", user);
  std::error_code ec;
  fs::create_directories(deletingLastPathComponent(path), ec);
  // The atomic replacement lets a reader find either the old digit or the new one, never an empty
  // file.
  if (auto st = writeFileAtomically(path, pause ? "1" : "0", 0644); !st)
    daemonTrace("Pause file not written: " + st.message());
}

void OperationCommands::bandwidthThrottleVaclueChange(const Value& data) {
  const auto value = integerOf(data);
  if (!value) {
    daemonTrace("ScThrottlechanged without a number; ignored");
    return;
  }
  // Copied once, so the test and the update below use the same key even if the setter runs in
  // between.
  const std::string key = mCurrentBandWidthKey();
  const std::string path = standardizePath(MVLocalizedString("DeamonPreferencePath"));
  // The preferences are shared with the monitors: a change is one
  // read-modify-write under the file's lock, 0660, and only to a file that is
  // there and readable.
  if (!key.empty() && SharedSettingsFile::read(path)) {
    if (auto st = SharedSettingsFile::update(path, [&](Value& prefs) { prefs.set(key, Value(*value)); }); !st)
      daemonTrace("Daemon preferences not written: " + st.message());
  }
  daemonTrace(std::to_string(*value) + " %");
}

void OperationCommands::showProgress() {
  const std::string path = standardizePath(MVLocalizedString("DeamonPreferencePath"));
  // Missing or unreadable preferences count as an empty dictionary; the flag is then unset and the
  // update below is attempted.
  const Value prefs = SharedSettingsFile::read(path).value_or(Value::makeDictionary());
  const Value* current = prefs.get("ShowProgressForScheduledJob");
  // Returning early spares the shared file a needless rewrite. Only a real boolean counts: a
  // string "true" falls through and is replaced by one.
  if (current && current->isBool() && current->boolean()) return;
  if (auto st = SharedSettingsFile::update(path, [](Value& p) { p.set("ShowProgressForScheduledJob", Value(true)); });
      !st)
    daemonTrace("Daemon preferences not written: " + st.message());
}

// A cancel calls this directly and, unless the clean-up has already run, a second time through
// cleanUpSection, so whatever is added here must bear repeating. While continuous protection is
// running, only the Terminate message goes out; pause file, progress and resume state are left
// alone.
void OperationCommands::closeBackupProgressWindow() {
  const auto& job = services_.job;
  const auto& messages = services_.messages;
  const bool cdp = job && job->isCDPBackupRunning();
  const std::string user = job ? job->currentSchedulerUser() : std::string();
  if (!cdp) {
    // An empty or unsuitable name skips only the pause file; the messages below are still sent.
    if (isSinglePathComponent(user)) {
      const std::string path = pauseFilePath("RootUserFolder", user);
      std::error_code ec;
      fs::create_directories(deletingLastPathComponent(path), ec);
      (void)writeFileAtomically(path, "0", 0644);
    }
    Value progress = message("Progress", Value(""));
    // These keys sit beside "type" and "data", not inside "data", which stays an empty string.
    progress.set("operation", Value(job ? job->scheduleOpType() : std::string()));
    progress.set("State", Value("Success"));
    progress.set("UserName", Value(user));
    if (messages) messages->toMonitors(progress, 100, std::nullopt);
    // This only ever switches the flag on: once the job's user has been seen at the console, later
    // calls keep sending to the account's clients even if someone else has taken the console
    // since.
    if (!shouldSendScheduleProgress_ && job && job->consoleIsSchedulerUser()) shouldSendScheduleProgress_ = true;
    if (shouldSendScheduleProgress_ && messages)
      messages->toClientsOfAccount(progress, 100, job ? job->tarselUserName() : std::string());
  }
  if (messages) {
    messages->toMonitors(message("ScheduledBackupStatus", Value::makeDictionary({{"message", Value("Terminate")}})), 4,
                         std::nullopt);
    if (!cdp)
      messages->toMonitors(message("SetResumeState", Value::makeDictionary({{"message", Value("")}})), 8, std::nullopt);
  }
}

void OperationCommands::writeCancelReason() {
  JobStopReasonService* r = services_.reasons.get();
  // Can be true only when there is a reasons service. The branches that use r without testing it
  // are reached only when this is true.
  const bool backupSetChanged = r && r->backupSetChanged(false);
  std::string session;
  std::string summary;
  // The order decides which reason is named: an ejected disk counts only while the backup set is
  // unchanged. With a changed set, Verify Now is asked about first, then the exclude settings, and
  // the plain change of the set is what remains.
  if (!backupSetChanged && r && r->diskEjected()) {
    session = summary =
        "\nBackup failed since the selected disk for local backup was ejected. Kindly load the disk again to continue "
        "backups.\n";
  } else if (!backupSetChanged) {
    session = "\nBackup operation cancelled by the user";
    summary = "Backup operation cancelled by the user\n";
  } else if (r->verifyNowPressed(true)) {
    const std::string text =
        "Unable to continue the backup operation. Reason : Backup operation cancelled since user clicked on Verify Now "
        "button .";
    session = "\n" + text;
    summary = text + "\n";
  } else if (r->excludeSettingsModified(true)) {
    const std::string text =
        "Unable to continue the backup operation. Reason : Backup operation cancelled since exclude settings are "
        "modified.";
    session = "\n" + text;
    summary = text + "\n";
  } else {
    session = "\nBackup operation cancelled since backup set is changed during on going backup";
    summary = "Backup operation cancelled since backup set is changed during on going backup\n";
  }
  const std::string path = services_.job ? services_.job->sessionFilePath() : std::string();
  if (path.empty()) return;
  auto& logger = MVBackupProgressLogger::progressLogger();
  logger.writeSessionLog(session, path, true);
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // The extension is cut only when its dot comes after the last slash. "/logs/run.txt" gives
  // "/logs/run.summary", while "/logs/a.b/run" is kept whole and gives "/logs/a.b/run.summary".
  const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? path.substr(0, dot) : path;
  logger.writeSessionLog(summary, stem + ".summary", true);
}

void OperationCommands::cancelBackupProcess() {
  const auto& job = services_.job;
  const auto& followUp = services_.followUp;
  std::string profile = job ? job->scheduleProfile() : std::string();
  // A job without a profile of its own falls back to the console user, so that the enumeration
  // stop and the channel message at the end have someone to address.
  if (profile.empty() && job) profile = job->consoleUserName();
  const std::string account = job ? job->tarselUserName() : std::string();
  // Without a job the type is -1, which matches none of the cases below, so the steps that depend
  // on the type are left out.
  const std::int32_t type = job ? job->typeOfUser(account) : -1;
  if (type == 0 && followUp) followUp->stopEnumeration(profile, account);

  // The pause is kept in two places, the file and isPause_. Both are cleared, so the cancelled job
  // does not leave its pause to the next one.
  setPauseState(false);
  isPause_ = false;
  if (services_.messages)
    services_.messages->toMonitors(message("SetResumeState", Value::makeDictionary({{"message", Value("")}})), 8, std::nullopt);

  scheduleTrace("Start of cancelBackups  ");
  MVBackupProgressLogger::progressLogger().logDaemonSession("\n Backup cancelled", true);
  writeCancelReason();

  closeBackupProgressWindow();
  // Must be set before cleanUpSection reads it; otherwise the clean-up would take its closing text
  // from the direct runner instead of reporting a cancel.
  mIsBackupCancel_ = true;
  // The engines of the job belong to the operation pipeline: the cancel file
  // stops them, and the finishing step runs here.
  writeCancelFile();
  // Returns at once when this job has already been cleaned up. The cancel file written just before
  // does not depend on it.
  cleanUpSection();

  if (type == 1) stopExecutionAndResetDBForBackupCancellation();
  else if (type == 2 && followUp) followUp->updateDatabaseAfterJob();
  scheduleTrace("End of CancelBackupProcess  ");

  // cleanUpSection sends the same message, but only for the job's own profile. Here the profile
  // may be the console user's, so a job without one still gets its channel stopped.
  if (!profile.empty() && followUp) {
    followUp->stopProgressChannel(Value::makeDictionary({{"BackupType", Value("online")},
                                                     {"UserName", Value(account)},
                                                     {"ChannelType", Value("Scheduler")},
                                                     {"Profile", Value(profile)}}));
  }
}

void OperationCommands::stopExecutionAndResetDBForBackupCancellation() {
  // exchange sets the flag and returns its old value in one step, so of two threads arriving
  // together only one resets the table. The flag stays set even when a missing service means that
  // nothing was reset.
  if (mResetDBFlagsCalledOnce_.exchange(true)) {
    daemonTrace("stopExecutionAndResetDBForBackupCancellation---- already Called");
    return;
  }
  if (services_.followUp && services_.job)
    services_.followUp->resetChecksumTable(services_.job->tarselUserName(), services_.job->scheduleProfile());
  else daemonTrace("stopExecutionAndResetDBForBackupCancellation: no backup database in this program; skipped");
}

void OperationCommands::clearSchedulerBackupStatus() {
  if (services_.followUp) services_.followUp->clearSchedulerBackupStatus();
  else daemonTrace("clearSchedulerBackupStatus skipped: no scheduler status in this program");
}

void OperationCommands::notifyLocalDatabaseUpdate() {
  const std::string account = services_.job ? services_.job->tarselUserName() : std::string();
  const std::string profile = services_.job ? services_.job->scheduleProfile() : std::string();
  // An empty account, as when there is no job, is not a path component either, so this one test
  // covers both cases.
  if (services_.followUp && isSinglePathComponent(account)) services_.followUp->notifyLocalDatabaseUpdate(account, profile);
}

void OperationCommands::cleanUpSection() {
  // A job can reach its end both by a cancel and by finishing; the second caller stops here, even
  // while the first is still at work.
  if (mCleanupCalledOnce_.exchange(true)) return;
  const auto& job = services_.job;
  const auto& followUp = services_.followUp;
  // Account and profile are read once at the start, so the steps below that use them agree even if
  // the job's data changes during the clean-up.
  const std::string account = job ? job->tarselUserName() : std::string();
  const std::string profile = job ? job->scheduleProfile() : std::string();
  closeBackupProgressWindow();
  // The run's error texts and the account's engine error files, reported.
  if (services_.directRunner) services_.directRunner->parseError();
  else daemonTrace("cleanUpSection: error report skipped: no direct runner in this program");
  // A job the storage service refused more data: the quota texts.
  const bool hardLimit = services_.directRunner && services_.directRunner->hardLimitReached();
  // hardLimit is true only when there is a runner, so the pointer needs no second test.
  if (hardLimit) services_.directRunner->writeHardLimitDetailsToLogSendnotification();
  writeCancelFile();
  killFileManagers();
  if (followUp) followUp->clearSchedulerBackupStatus();
  else daemonTrace("cleanUpSection: clearSchedulerBackupStatus skipped: no scheduler status in this program");
  if (followUp) followUp->updateDatabaseAfterJob();
  else daemonTrace("cleanUpSection: database update skipped: no backup database in this program");
  // Comes after updateDatabaseAfterJob, so that the update has been asked for before anyone is
  // told about it.
  if (followUp && isSinglePathComponent(account)) followUp->notifyLocalDatabaseUpdate(account, profile);
  // The job's process files.
  if (services_.directRunner) services_.directRunner->deleteProcessFileList();
  else daemonTrace("cleanUpSection: the job's list folder stays: no direct runner in this program");
  // What ended the job, as its reports carry it: the cancel, or what the
  // runner saw end it. A job that ended none of these ways has reported its
  // own end; the quota has been reported by the step above.
  std::string status = kJobCancelled;
  // The cancel text stands after a cancel and also when there is no runner to ask. Otherwise the
  // runner's text replaces it, and an empty one writes no session line.
  if (!mIsBackupCancel_ && services_.directRunner) status = services_.directRunner->cleanUpStatus();
  if (!status.empty()) MVBackupProgressLogger::progressLogger().logDaemonSession(status, true);
  // Cleared only after the session line above has been written, so the log keeps the quota text
  // while the end-of-run report is still called, with an empty status.
  if (hardLimit && status == kQuotaExceededStatus) status.clear();
  if (followUp) followUp->endOfRunReport(status);
  else daemonTrace("cleanUpSection: end-of-run report skipped: no scheduling layer in this program");
  cleanExecutables();
  // The scheduler's state goes back to idle.
  const std::string stateFile = job ? job->schedulerStateFile() : std::string();
  // The state file lies in the job's user's state folder: it stays the user's.
  if (!stateFile.empty()) (void)UserStateFolder::writeAsFolderOwner(stateFile, "0");
  daemonTrace("Cleanup Section Exit : backup type 0");
  // Comes last, once the report has been made and the scheduler state written. A job without a
  // profile sends nothing here.
  if (!profile.empty() && followUp)
    followUp->stopProgressChannel(Value::makeDictionary({{"BackupType", Value("online")},
                                                     {"UserName", Value(account)},
                                                     {"ChannelType", Value("Scheduler")},
                                                     {"Profile", Value(profile)}}));
}

}  // namespace tarsel
