// The direct runner's engine starts: a written list becomes one engine run
// (the list moved into the engine's list file, the argument vector from the
// runner's tables of TwoEngineCommandLine, the child's environment and
// rights), the restarts of load sharing, the elapsed-time clock, the
// multiple-Mac test and the two ends a launch can reach (no list left, the
// local backup's volume gone).
//
// Secrets: the account password reaches an engine only in that engine's own
// environment (RSYNC_PASSWORD or VEXLO_PASSWORD); the key and password-file
// options go to the engine in its private argument file (ProcessRun) and are
// left out of every trace line. The engines run with the job profile's
// rights; their list, error and cancel files stay root's and reach them as
// descriptors.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "daemon/core/accounts/EncryptionKeyChecksums.h"
#include "daemon/managers/SecureTunnel.h"
#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/operations/RequestPaths.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/settings/MultipleComputerState.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace cl = two_engine_command_line;
namespace fs = std::filesystem;

namespace {

// Turns a written list into one run of engine one or two, restarts engines for load sharing, and
// closes the job when a launch finds nothing left to run or the local volume gone. A start moves
// the list into the engine's own list file, gathers the launch facts from a copy of the runner's
// state, and gives the engine its environment, rights and arguments before it starts. Accounts
// with mIsVexloUser go through launchStorageEngine, the others through launchRsyncEngine and
// processLoadSharingForEngine. A restart reuses the list file as it lies there. Both closing paths
// claim a flag under the lock first, so two engines arriving together close the job once.
MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }

// The port the engines of an rsync-module account reach the module on:
// through the tunnel, localhost on the accept port of the runner's tunnel;
// without it, the server on the key table's plain port.
std::string rsyncPortOption(bool tunnel) {
  if (tunnel) return engineOption(EngineOption::Port, std::to_string(SecureTunnel::kBackupAcceptPort));
  // A key without an entry comes back as the key itself, so both an empty text and the bare key
  // fall back to kPlainPort.
  const std::string plain = MVLocalizedString("NonSSLPort");
  return engineOption(EngineOption::Port,
                      plain.empty() || plain == "NonSSLPort" ? std::to_string(SecureTunnel::kPlainPort) : plain);
}

// Looks at the entry itself and does not follow a link: a link whose target is gone still exists
// here. An empty path does not.
bool exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// The arguments for a trace line: the password-file and key options left out,
// any other secret masked.
std::string tracedWithoutSecrets(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  // Built without a value, each option is only its leading text. Used as a prefix it drops the
  // whole argument, path included.
  const std::string password = engineOption(EngineOption::PasswordFile), key = engineOption(EngineOption::PrivateKey);
  for (const auto& a : args)
    if (!a.starts_with(password) && !a.starts_with(key)) shown.push_back(a);
  return cl::tracedCommandLine(shown);
}

// Writes an engine list (root's, 0600 in a 0700 folder).
Status writeEngineList(const std::string& path, const std::string& text) {
  std::error_code ec;
  const std::string folder = folderOf(path);
  // The 0700 mode is set only on a folder made here; a folder that is already there keeps its
  // mode.
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (!ec) ::chmod(folder.c_str(), 0700);
  }
  return writeFileAtomically(path, text, 0600);
}

// Gives at least one line, so callers may take front() even of an empty file. "a\nb" gives two
// lines, and "a\n" gives "a" and an empty one.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (;;) {
    const auto nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return lines;
}

// Joins the lines from index `from` on. With "base", "x", "y" and from 1 the result is "x\ny"; an
// index past the end gives an empty text. The empty last line that splitLines makes of a closing
// newline brings that newline back.
std::string joinLines(const std::vector<std::string>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + lines[i];
  return out;
}

// Moves the finished session into the totals: 300 before and 200 in this session become 500 and 0.
// The additions must come before the zeroing, or the session would be lost.
void foldSessionCounters(TarselProcessLib& r) {
  r.setCumulativeSizeTillPrevSession(r.cumulativeSizeTillPrevSession() + r.cumulativeSizeForSession());
  r.setCumulativeIncrimaentalSkipSizeTillPrevSession(r.cumulativeIncrimaentalSkipSizeTillPrevSession() +
                                                      r.cumalativeIncrimaentalSkipSize());
  r.setCumulativeSizeForSession(0);
  r.setCumalativeIncrimaentalSkipSize(0);
}

// The facts of an rsync-module account's engine run (a first start, or a restart).
cl::Facts rsyncFacts(const DirectRunnerState& s, int engine, bool restart, const std::string& listFile,
                     const std::string& errorFile, bool multipleMac) {
  // Filled from the caller's copy of the state. The restore base and target are left to the
  // callers, because a first start and a restart take the base from different places.
  cl::Facts f;
  f.kind = s.isRestore ? cl::Kind::RunnerRsyncRestore : cl::Kind::RunnerRsyncBackup;
  f.laterBatch = restart;
  f.engine = engine;
  f.executable = s.mMervoExecutorPath;
  f.engineListFile = listFile;
  f.errorFile = errorFile;
  f.cancelFile = standardizePath(MVLocalizedString("RSyncCancelFilePath"));
  f.tunnel = s.mIsUseSSL;
  f.portOption = rsyncPortOption(s.mIsUseSSL);
  f.bandwidthLimit = 32765;
  f.userName = s.guserName;
  f.server = s.gServerName;
  f.dedupAccount = s.isDedupAccount;
  // The multiple-Mac setting counts only when a destination folder is set.
  f.multipleMac = multipleMac && !s.mDestinationPath.empty();
  f.destinationFolder = s.mDestinationPath;
  return f;
}

// An engine's list file holds a list that no quota check has measured yet.
void markListHandedOver(DirectRunner& runner, int engine) {
  runner.updateState([&](DirectRunnerState& s) { (engine == 1 ? s.engineOneListUnmeasured : s.engineTwoListUnmeasured) = true; });
}

// The quota check of an rsync-module backup's list, once after each hand-over:
// a retry runs the list it holds without measuring it again (its size would
// count against the free quota twice), and a restore's list is no upload.
void checkHandedOverList(DirectRunner& runner, int engine) {
  bool due = false;
  // Reading and clearing the mark is one locked step, so two calls cannot both measure the same
  // list. A restore clears it too, without a check.
  runner.updateState([&](DirectRunnerState& s) {
    bool& unmeasured = engine == 1 ? s.engineOneListUnmeasured : s.engineTwoListUnmeasured;
    due = unmeasured && !s.isRestore;
    unmeasured = false;
  });
  // The check itself runs after the update, with the lock free again.
  TarselProcessLib* engineRunner = engine == 1 ? runner.mEngineOne() : runner.mEngineTwo();
  if (due && engineRunner) runner.checkforBackupQuotaLimitForEngine(*engineRunner);
}

// Shared by every runner in the process. It starts at 1 and is raised before use, so the first
// restart gets 2.
std::atomic<std::int64_t> gLoadSharingRunNumber{1};

// A restore through the tunnel starts the runner's tunnel when none runs. A
// running one is kept: starting it anew would cut the other engine's
// connection through it.
void startRestoreTunnel(DirectRunner& runner, const DirectRunnerState& s) {
  if (s.mIsUseSSL && !runner.isStunnelRunning()) runner.launchStunnel();
}

// The run stopped before its lists were done: nothing runs, nothing is retried.
void runEndedMidway(DirectRunnerState& st) {
  // Changes a state the caller has already locked, so it is to be run inside updateState.
  // mOperationStopedMidle is the lasting mark: launchStorageEngine refuses any later start of this
  // run because of it.
  st.mIsBackupRunning = false;
  st.mIsRunning = false;
  st.mIsErrorInTransferFlag = false;
  st.mEngineOneRetryFlag = st.mEngineTwoRetryFlag = false;
  st.mEngineOneRetryInProgress = st.mEngineTwoRetryInProgress = false;
  st.mRetryCountEngine1 = st.mRetryCountEngine2 = 0;
  st.mOperationStopedMidle = true;
}

}  // namespace

// ----- Files -----

std::string DirectRunnerLaunch::runnerFile(const char* key) const {
  // An account name that is not a single path component gives an empty path, since the name is
  // filled into the path text. Callers must test for empty before they append to the result or
  // open it.
  const std::string account = r_.services_.job->tarselUserName();
  if (!isSinglePathComponent(account)) return std::string();
  return standardizePath(fillPlaceholders(MVLocalizedString(key), {account}));
}

// Here and in the functions below, any number other than 1 means engine two.
std::string DirectRunnerLaunch::engineListFile(int engine) const {
  return runnerFile(engine == 1 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath");
}

std::string DirectRunnerLaunch::engineErrorFile(int engine) const {
  return runnerFile(engine == 1 ? "SchedulerEngine1ErrorPath" : "SchedulerEngine2ErrorPath");
}

// ----- List hand-overs -----

void DirectRunnerLaunch::setSourceFileContents(const std::string& listPath, int engine) {
  // Moves a written list into the engine's list file. Without a target name or a source file
  // nothing changes, and the engine's present list stays.
  const std::string target = engineListFile(engine);
  if (target.empty() || !exists(listPath)) return;
  // The limit is 256 MiB (268435456 bytes). The source is read before the old target is removed,
  // so a list that cannot be read leaves the target untouched.
  auto text = readWholeFile(listPath, 256u << 20);
  if (!text) {
    daemonTrace("setSourceFileContents: " + text.status().message());
    return;
  }
  ::unlink(target.c_str());
  std::string contents = *text;
  const DirectRunnerState s = r_.state();
  // In such a restore the first line is the folder the other lines are relative to. "/Users\na\nb"
  // stores "/Users" in the state and leaves "a\nb" as the engine's list.
  if (s.isRestore && !s.shouldRestoreMirrorPath) {
    const auto lines = splitLines(contents);
    r_.updateState([&](DirectRunnerState& st) { st.mFolderForRelativeRestoreRead = lines.front(); });
    contents = joinLines(lines, 1);
  }
  if (auto st = writeEngineList(target, contents); !st) daemonTrace("setSourceFileContents: " + st.message());
  ::unlink(listPath.c_str());
  // Marks the list as not yet measured, which makes the next quota check look at it once.
  markListHandedOver(r_, engine);
}

// Like setSourceFileContents, but it returns the restore base and leaves the source list in place.
// For a first line "/a" and an entry "b", a storage account gets the entry "/a/b" and the base
// "/"; any other account keeps "b" and gets the base "/a".
std::string DirectRunnerLaunch::setRestoreSourceFileContents(const std::string& listPath, int engine) {
  const bool storage = r_.state().mIsVexloUser;
  const std::string target = engineListFile(engine);
  if (target.empty() || !exists(listPath)) return storage ? "/" : std::string();
  auto text = readWholeFile(listPath, 256u << 20);
  if (!text) {
    daemonTrace("setRestoreSourceFileContents: " + text.status().message());
    return storage ? "/" : std::string();
  }
  ::unlink(target.c_str());
  auto lines = splitLines(*text);
  // Valid for an empty file too, since splitLines gives at least one line.
  const std::string base = lines.front();
  lines.erase(lines.begin());
  if (storage)
    for (auto& line : lines) line = base + "/" + line;
  if (auto st = writeEngineList(target, joinLines(lines, 0)); !st)
    daemonTrace("setRestoreSourceFileContents: " + st.message());
  markListHandedOver(r_, engine);
  return storage ? "/" : base;
}

// ----- Rights, environment, destination -----

std::optional<std::optional<ChildCredentials>> DirectRunnerLaunch::engineRights() const {
  // A daemon that is not root runs everything with its own rights already.
  if (::geteuid() != 0) return std::optional<ChildCredentials>{};
  // From here on the daemon is root. The outer optional tells whether an engine may start at all,
  // the inner one whose rights it takes.
  const std::string profile = r_.services_.job->scheduleProfile();
  const auto account = r_.services_.accounts ? r_.services_.accounts->byName(profile) : std::nullopt;
  // Without a local user the engine must not start, for it would otherwise run as root on behalf
  // of an unknown profile.
  if (!account) {
    daemonTrace("No local user for the profile " + profile + ": no engine is started for it");
    return std::nullopt;
  }
  // A root profile needs no change of rights: the empty inner value keeps the daemon's own.
  if (account->uid == 0) return std::optional<ChildCredentials>{};
  return std::optional<ChildCredentials>{ChildCredentials::forUser(account->uid, account->gid, account->name)};
}

Environment DirectRunnerLaunch::engineEnvironment(const char* passwordVariable, const std::string& password) const {
  // A set environment from the services comes first, the daemon's own second. The additions go
  // into a new environment, and this one stays as it is.
  const Environment base = r_.services_.engineEnvironment ? *r_.services_.engineEnvironment : Environment::current();
  return base.with({{"SHELL", "/bin/sh"}, {passwordVariable, password}});
}

// Finds the folder a restore writes to: first the one named in the user's RestorePath file, then
// the default location. An empty answer means there is none, and the launches then start no
// engine.
std::string DirectRunnerLaunch::restoreDestination() {
  const std::string profile = r_.services_.job->scheduleProfile();
  const auto user = r_.services_.accounts ? r_.services_.accounts->byName(profile) : std::nullopt;
  if (!user || user->home.empty()) {
    daemonTrace("No local user for the profile " + profile + ": the restore has no destination");
    return std::string();
  }
  // The home and the mounted volumes are the roots a destination is resolved against. Without a
  // mounts service only the home remains.
  std::vector<std::string> roots{user->home};
  if (r_.services_.mounts)
    for (const auto& m : r_.services_.mounts->volumes()) roots.push_back(m.mountPoint);
  // Resolved with the user's ids rather than the daemon's. Only the default location is asked for
  // with create set; a folder the user named must already be there.
  auto resolve = [&](const std::string& path, bool create) -> std::optional<std::string> {
    auto r = resolveRequestPath(path, roots, user->uid, user->gid, create);
    if (!r) {
      daemonTrace("Restore destination " + path + " refused: " + r.status().message());
      return std::nullopt;
    }
    return *r;
  };
  // The restore location file lies in the user's home: read without following a link.
  const std::string account = r_.services_.job->tarselUserName();
  if (isSinglePathComponent(account)) {
    const std::string file =
        standardizePath(fillPlaceholders(MVLocalizedString("UserFolder"), {user->home, account})) + "/RestorePath";
    if (auto text = readUntrustedFile(file, 64 * 1024); text && !text->empty()) {
      // Line ends at the end of the file are cut, so "/Volumes/Disk\n" becomes "/Volumes/Disk";
      // with the newline kept, no such folder would be found. A path that is then empty or refused
      // leads on to the default location.
      std::string path = *text;
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      if (!path.empty())
        if (auto resolved = resolve(path, false)) return *resolved;
    }
  }
  daemonTrace("Considering restore destination path to default location");
  const std::string fallback = standardizePath(fillPlaceholders(MVLocalizedString("DefaultRestoreLocation"), {user->home}));
  return resolve(fallback, true).value_or(std::string());
}

// Any obstacle counts as off: no state file, a lock not gained in time, an unreadable file, no
// entry for the account. Only the exact value "1" turns it on.
bool DirectRunnerLaunch::isMultipleMacEnabled() const {
  const std::string path = MVLocalizedString("MultiplePCStateFilePath");
  if (!exists(path)) return false;
  // Its writers replace it atomically under this lock; a lock any user can
  // hold is tried for a bounded time only.
  auto lock = MultipleComputerState::lock(path, r_.clock_, FileLock::Mode::Shared);
  if (!lock) {
    daemonTrace("The multiple-Mac state is not read: " + lock.status().message());
    return false;
  }
  auto plist = readPlistFile(path);
  if (!plist) return false;
  const Value* entry = plist->get(r_.services_.job->tarselUserName());
  if (!entry) return false;
  const Value* flag = entry->get("EnableMultipleMacBackupKey");
  return flag && flag->asString() == "1";
}

// ----- rsync-module starts -----

void DirectRunnerLaunch::fireBackupProcessForEnginge1WithFile(const std::string& listPath) { launchRsyncEngine(1, listPath); }

void DirectRunnerLaunch::fireBackupProcessForEnginge2WithFile(const std::string& listPath) { launchRsyncEngine(2, listPath); }

// The shared start of both engines for rsync-module accounts: move the list, measure it, gather
// the facts, start. Each refusal on the way leaves without a process.
void DirectRunnerLaunch::launchRsyncEngine(int engine, const std::string& listPath) {
  const std::string name = std::string("fireBackupProcessForEnginge") + (engine == 1 ? "1" : "2") + "WithFile";
  const std::string account = r_.services_.job->tarselUserName();
  if (r_.state().bNoBackup2GBLimit) (void)r_.isQuotaExceededforUser(account);
  r_.updateState([](DirectRunnerState& s) { s.mBackupRestoreProgressDisplayed = false; });
  // Storage accounts branch off before the list is touched, because their own start moves it.
  if (r_.state().mIsVexloUser) {
    VexlofireBackupProcessForEngine(engine, listPath);
    return;
  }
  const bool restore = r_.state().isRestore;
  std::string base;
  // A restore's base folder comes from the first line of its list, so it is known only once the
  // list has been moved.
  if (restore) base = setRestoreSourceFileContents(listPath, engine);
  else setSourceFileContents(listPath, engine);
  // Must stand between the hand-over and the start: it measures the list just moved, and the
  // engine then runs what the check left of it.
  checkHandedOverList(r_, engine);
  daemonTrace("Start of " + name + "  ");
  r_.updateState([](DirectRunnerState& s) {
    // The small-file pass has a counter of its own. Raising the ordinary one for it would upset
    // the sum by which enginesIdle tells whether lists are left.
    ++(s.isLessThan3MBBackupStartedSchB ? s.mBackupsetCountOnTheFly_LessThan3MB : s.mBackupsetCountOnTheFly);
    s.mRsyncListingStr.clear();
  });
  const std::string errorFile = engineErrorFile(engine);
  // The old error file goes first, so that what is read from it later belongs to this run.
  if (!errorFile.empty()) ::unlink(errorFile.c_str());

  const DirectRunnerState s = r_.state();
  cl::Facts f = rsyncFacts(s, engine, false, engineListFile(engine), errorFile, isMultipleMacEnabled());
  if (restore) {
    f.restoreBase = base;
    f.restoreTarget = restoreDestination();
    daemonTrace("Destination Path " + f.restoreTarget);
    // Tested before the tunnel starts, so a restore without a destination leaves no tunnel behind.
    if (f.restoreTarget.empty()) {
      daemonTrace(name + ": no restore destination; the engine is not started");
      return;
    }
    startRestoreTunnel(r_, s);
  }
  const auto args = cl::arguments(f);
  if (engine == 1) logger().logDaemonSession(name + "  --- string is (" + tracedWithoutSecrets(args) + ")", true);
  TarselProcessLib* runner = engine == 1 ? r_.mEngineOne() : r_.mEngineTwo();
  // Without its list file or its process object the engine has nothing to run. The launch gives up
  // quietly here and does not end the job.
  if (!exists(f.engineListFile) || !runner) {
    daemonTrace(name + ": " + std::to_string(engine) + " source file not exist");
    daemonTrace("Exit of " + name + "  ");
    return;
  }
  daemonTrace("PC Flag is (" + std::to_string(s.mIsUseSSL ? 1 : 0) + ")");
  daemonTrace(tracedWithoutSecrets(args));
  const auto rights = engineRights();
  // No local user for the profile; engineRights has already traced the reason.
  if (!rights) return;
  // The password in this engine's environment only, never in the daemon's.
  runner->setEnvironment(engineEnvironment("RSYNC_PASSWORD", s.gPasswordString));
  runner->setRunAs(*rights);
  runner->setArguments(args);
  // Environment, rights and arguments must be set before this call, for the child receives them at
  // its start.
  runner->startProcess();
  // Engine one carries the elapsed-time clock for this kind of account. A later start finds the
  // timer running and leaves it alone.
  if (engine == 1) startBackUpRestoreTimer();
  daemonTrace("Exit of " + name + "  ");
}

// ----- Storage-service starts -----

void DirectRunnerLaunch::VexlofireBackupProcessForEngine(int engine, const std::string& listPath) {
  scheduleTrace("FireBackupProcessForEngine : " + std::to_string(engine) +
                " backupFilePath : " + fs::path(listPath).filename().string());
  // The port option is stored also when engine two is not to start.
  const std::string port = storagePortOption();
  r_.updateState([&](DirectRunnerState& s) { s.portNumber = port; });
  // Engine two starts only when the state allows it; until then its list stays where it was
  // written. Engine one is not held back.
  if (engine != 1 && !r_.state().shouldStartEngineTwo) return;
  // Comes before the launch, which reads the port and the bandwidth file from the state.
  selectStorageEngine(engine, port);
  setSourceFileContents(listPath, engine);
  launchStorageEngine(engine, false);
}

// Looks up the port by the job's profile. Without an accounts service it falls back to 443.
std::string DirectRunnerLaunch::storagePortOption() const {
  const std::string profile = r_.services_.job->scheduleProfile();
  return engineOption(EngineOption::Port,
                      r_.services_.accounts ? MVUtility::getVexloSrvPort(profile, *r_.services_.accounts) : "443");
}

std::string DirectRunnerLaunch::proxyOption() const {
  return r_.services_.engineSettings ? r_.services_.engineSettings->proxyArgument()
                                     : engineOption(EngineOption::EmptyProxy);
}

// Both engines share portNumber and mBandwidthFilePath in the state, so these hold the values of
// the engine selected last. The launch that uses them must follow directly.
void DirectRunnerLaunch::selectStorageEngine(int engine, const std::string& portOption) {
  r_.updateState([&](DirectRunnerState& s) {
    s.portNumber = portOption;
    s.mIsUseSSL = false;
    s.mBandwidthFilePath = engine == 1 ? s.mBandwidthFilePath1 : s.mBandwidthFilePath2;
  });
}

// A restart moves no list: it selects the engine again and runs what its list file holds.
void DirectRunnerLaunch::VexloProcessLoadsharing(int engine) {
  selectStorageEngine(engine, storagePortOption());
  scheduleTrace("Start of processLoadSharingForEngine:");
  launchStorageEngine(engine, true);
}

std::int64_t DirectRunnerLaunch::nextLoadSharingRunNumber() {
  // Raised before every restart; after 9999 comes 2 (10000 is never used).
  std::int64_t now = gLoadSharingRunNumber.load();
  std::int64_t next;
  // When another thread was faster, the exchange loads the new value into `now` and the number is
  // worked out again, so two restarts at once get different numbers. From 9998 comes 9999; from
  // 9999 the sum reaches 10000 and 2 is taken.
  do {
    next = now + 1 >= 10000 ? 2 : now + 1;
  } while (!gLoadSharingRunNumber.compare_exchange_weak(now, next));
  return next;
}

// Starts one storage engine on the list in its list file. With restart false it is the first run
// of a list just handed over; with restart true it is a load-sharing run, which takes its number
// from another counter and folds the session's sizes before it starts.
void DirectRunnerLaunch::launchStorageEngine(int engine, bool restart) {
  const std::string account = r_.services_.job->tarselUserName();
  const std::string listFile = engineListFile(engine);
  const std::string errorFile = engineErrorFile(engine);
  if (listFile.empty()) {
    daemonTrace("FireBackupProcessForEngine: the account name is not a plain name; no engine is started");
    return;
  }
  // The number goes into the names of the run's output and error files. A first start takes the
  // count of lists handed out, a restart the process-wide run number.
  std::int64_t number = 0;
  if (restart) {
    if (!errorFile.empty()) ::unlink(errorFile.c_str());
    number = nextLoadSharingRunNumber();
  } else {
    r_.updateState([&](DirectRunnerState& s) {
      // A reference into the locked state: raising it here both counts the list and gives the run
      // its number in one step.
      auto& counter = s.isLessThan3MBBackupStartedSchB ? s.mBackupsetCountOnTheFly_LessThan3MB : s.mBackupsetCountOnTheFly;
      number = ++counter;
      s.mRsyncListingStr.clear();
    });
  }
  const auto listText = readWholeFile(listFile, 256u << 20);
  // The text is read only to learn whether there is any. An unreadable list counts as empty, and
  // an empty list switches the multiple-Mac option off below.
  const bool listEmpty = !listText || listText->empty();
  const std::string tempFolder =
      r_.state().isRestore ? runnerFile("ScheduleBackupFolderPath") : runnerFile("RootUserFolder") + "/";

  // The engine's key file: written once from the account's key, root's 0600.
  {
    std::string keyPath = r_.state().mPrivateKeyFilePath;
    // A stored path whose file is gone is treated like no path: the key file is written again in
    // the backup folder.
    if (keyPath.empty() || !exists(keyPath)) {
      keyPath = runnerFile("ScheduleBackupFolderPath") + "/mvkey.txt";
      const std::string user = r_.state().guserName;
      const auto key = r_.services_.privateKeyValueForUser ? r_.services_.privateKeyValueForUser(user) : std::nullopt;
      if (!key) {
        daemonTrace("No private key for the engine's key file of " + user);
      } else {
        std::error_code ec;
        fs::create_directories(folderOf(keyPath), ec);
        if (auto st = writeFileAtomically(keyPath, *key, 0600); !st) daemonTrace("Engine key file: " + st.message());
      }
      r_.updateState([&](DirectRunnerState& s) { s.mPrivateKeyFilePath = keyPath; });
    }
  }

  // Copied only now, because the steps above may have changed the list counter and the key file's
  // path.
  const DirectRunnerState s = r_.state();
  const bool dedup = s.isDedupAccount;
  cl::Facts f;
  f.laterBatch = restart;
  // Restore is tested first, so a state that also has the local flag set still gets the restore
  // arguments.
  if (s.isRestore) f.kind = cl::Kind::RunnerRestore;
  else if (s.mIsLocalBackup) f.kind = dedup ? cl::Kind::RunnerLocalDedupBackup : cl::Kind::RunnerLocalBackup;
  else f.kind = dedup ? cl::Kind::RunnerOnlineDedupBackup : cl::Kind::RunnerOnlineBackup;
  f.engine = engine;
  f.executable = s.mMervoExecutorPath;
  f.engineListFile = listFile;
  const std::string workFolder = folderOf(listFile);
  f.outputFile = cl::outputFileFor(workFolder, number);
  f.errorFile = errorFile;
  f.cancelFile = standardizePath(MVLocalizedString("RSyncCancelFilePath"));
  // The engine's bandwidth option is kept whole ("--bw-file=" and the path).
  const std::string throttle = engineOption(EngineOption::BandwidthFile);
  // "--bw-file=/x/bw" gives "/x/bw". A stored text without that beginning gives an empty path, and
  // the bare option is then taken out of the arguments below.
  f.throttleFile =
      s.mBandwidthFilePath.starts_with(throttle) ? s.mBandwidthFilePath.substr(throttle.size()) : std::string();
  f.temporaryFolder = tempFolder;
  f.portOption = s.portNumber;
  f.privateKeyFile = s.mPrivateKeyFilePath;
  f.passwordFile = s.mPasswordFilePath;
  f.isDefaultKey = s.isDefaultKey;
  f.userName = s.guserName;
  f.server = s.gServerName;
  f.dedupAccount = dedup;
  f.destinationFolder = s.mDestinationPath;
  f.temporaryDestination = s.tempDestinationPath;
  f.smallFilePhase = s.isLessThan3MBBackupStartedSchB;
  f.multipleMac = isMultipleMacEnabled() && !listEmpty;
  f.seekId = s.seekId;
  f.nickName = s.nickName;
  f.deviceId = s.deviceId;
  const std::string encl = runnerFile("EncKeyPath") + "ENCL";
  // The presence of the ENCL file alone decides; its content is not read here.
  f.encode = !account.empty() && exists(encl);
  r_.updateState([&](DirectRunnerState& st) { st.mEncoded = f.encode; });
  if (s.isRestore) {
    // An empty folder is passed on as no base at all, not as an empty path.
    f.restoreBase = s.mFolderForRelativeRestoreRead.empty() ? std::nullopt
                                                            : std::optional<std::string>(s.mFolderForRelativeRestoreRead);
    f.restoreTarget = restoreDestination();
    daemonTrace("Destination Path " + f.restoreTarget);
    if (f.restoreTarget.empty()) return;
  }
  if (!s.isRestore && s.mIsLocalBackup) {
    // The volume first: a gone volume ends the run (once).
    if (r_.services_.mounts && !MVUtility::isVolume(s.mVolumePathOfCurrentLocalBackup, *r_.services_.mounts)) {
      // Leaves before any process is prepared. The restart flag picks the wording of the traces
      // and the extra state mark.
      endRunForEjectedDestination(restart);
      return;
    }
    const std::string keyPath = runnerFile("EncKeyPath");
    const std::string rootFolder = runnerFile("RootUserFolder");
    (void)encryption_key_checksums::createTempCheckSums(keyPath, rootFolder, account);
    f.checkSumsValid = encryption_key_checksums::validateCheckSums(keyPath, rootFolder, account);
  } else {
    // Restores and online backups go over the network and need the proxy option; a local backup
    // gets none.
    f.proxyArgument = proxyOption();
  }
  auto args = cl::arguments(f);
  // No bandwidth file for this engine: no bandwidth option.
  std::erase(args, engineOption(EngineOption::BandwidthFile));

  TarselProcessLib* runner = engine == 1 ? r_.mEngineOne() : r_.mEngineTwo();
  if (!runner) {
    daemonTrace("FireBackupProcessForEngine: no engine runners");
    return;
  }
  runner->setOutDataText(f.outputFile);
  runner->setErrorDataText(cl::errorFileFor(workFolder, number));
  scheduleTrace(tracedWithoutSecrets(args));
  // A first start is dropped once the job is cancelled. The list count raised above stays raised.
  if (!restart && s.mIsBackupCancel) return;
  // A run that already ended midway (its local volume gone, cancelled, cut
  // off) starts nothing more: the gone volume's end clears the local flag, so
  // a later start of the same run would otherwise send the local backup's
  // list to the server.
  if (s.mOperationStopedMidle) {
    scheduleTrace("FireBackupProcessForEngine: " + std::to_string(engine) + " the run has ended; no engine is started");
    return;
  }
  if (!exists(listFile)) {
    // For a restart, a missing list file means that this engine has no work left, and that may end
    // the job. A first start without one is only traced.
    if (restart) {
      scheduleTrace("ProcessLoadSharingForEngine: " + std::to_string(engine) + " source file not exist");
      clearTheBackupStatusDueToErrors(engine);
      scheduleTrace("Exit of processLoadSharingForEngine:");
    } else {
      scheduleTrace("FireBackupProcessForEngine: " + std::to_string(engine) + " source file not exist");
    }
    return;
  }
  const auto rights = engineRights();
  if (!rights) return;
  if (restart) {
    // The session is folded only after every test above has passed, so a refused restart keeps its
    // counters. The transferred size goes to this engine's total in the state, the skipped size to
    // the process object's own total.
    const double session = runner->cumulativeSizeForSession();
    r_.updateState([&](DirectRunnerState& st) {
      (engine == 1 ? st.mCumulativeSizeTillPreviousSession1 : st.mCumulativeSizeTillPreviousSession2) += session;
    });
    runner->setCumulativeSizeForSession(0);
    runner->setCumulativeIncrimaentalSkipSizeTillPrevSession(runner->cumulativeIncrimaentalSkipSizeTillPrevSession() +
                                                             runner->cumalativeIncrimaentalSkipSize());
    runner->setCumalativeIncrimaentalSkipSize(0);
  }
  runner->setEnvironment(engineEnvironment("VEXLO_PASSWORD", s.gPasswordString));
  runner->setRunAs(*rights);
  runner->setArguments(args);
  runner->startProcess();
  // A first start of either engine asks for the clock; the second request finds it running and
  // changes nothing.
  if (restart) scheduleTrace("Exit of processLoadSharingForEngine:");
  else startBackUpRestoreTimer();
}

// ----- Load sharing -----

void DirectRunnerLaunch::processLoadSharingForEngine(int engine) {
  // Storage accounts have their own restart with its own run number and output files; the rest
  // below is for rsync-module accounts.
  if (r_.state().mIsVexloUser) {
    VexloProcessLoadsharing(engine);
    return;
  }
  scheduleTrace("Start of processLoadSharingForEngine:  ");
  const std::string errorFile = engineErrorFile(engine);
  if (!errorFile.empty()) ::unlink(errorFile.c_str());
  // The engine then runs the list as the check left it (cut to the free quota).
  checkHandedOverList(r_, engine);
  const DirectRunnerState s = r_.state();
  cl::Facts f = rsyncFacts(s, engine, true, engineListFile(engine), errorFile, isMultipleMacEnabled());
  if (s.isRestore) {
    // A restart reads no list heading, so the base folder comes from the state and not from a
    // first line.
    f.restoreBase = s.mLoadSharerParentPathFolder;
    f.restoreTarget = restoreDestination();
    daemonTrace("Destination path is " + f.restoreTarget);
    if (f.restoreTarget.empty()) return;
    startRestoreTunnel(r_, s);
  }
  const auto args = cl::arguments(f);
  if (!s.isRestore) scheduleTrace(tracedWithoutSecrets(args));
  TarselProcessLib* runner = engine == 1 ? r_.mEngineOne() : r_.mEngineTwo();
  if (!exists(f.engineListFile) || !runner) {
    scheduleTrace("ProcessLoadSharingForEngine: " + std::to_string(engine) + " source file not exist");
    // No list is left for this engine. The call ends the job only if the other engine is idle as
    // well.
    clearTheBackupStatusDueToErrors(engine);
    scheduleTrace("Exit of processLoadSharingForEngine:");
    return;
  }
  const auto rights = engineRights();
  // Returns before the counters are folded, so a start that does not happen leaves the session's
  // figures as they were.
  if (!rights) return;
  // A retried list keeps its session counters; a new list folds them.
  if ((engine == 1 ? s.mRetryCountEngine1 : s.mRetryCountEngine2) == 0) foldSessionCounters(*runner);
  runner->setEnvironment(engineEnvironment("RSYNC_PASSWORD", s.gPasswordString));
  runner->setRunAs(*rights);
  runner->setArguments(args);
  runner->startProcess();
  scheduleTrace("Exit of processLoadSharingForEngine:");
}

// ----- The ends a launch reaches -----

void DirectRunnerLaunch::clearTheBackupStatusDueToErrors(int engine) {
  (void)engine;
  // While the other engine still runs the job goes on, and that engine's own end leads to the
  // finish.
  if (r_.anyEngineRunning()) return;
  bool go = false;
  DirectRunnerState s;
  r_.updateState([&](DirectRunnerState& st) {
    // The lists are all written and the run not yet closed: it ends once.
    go = st.mFilesEnumerationDone && !st.mIsProgressClosedFlag;
    // Set in the same locked step as the test. When both engines arrive together, the first gets
    // `go` and the second finds the run closed.
    if (go) st.mIsProgressClosedFlag = true;
    s = st;
  });
  if (!go) return;
  // Comes before the message is logged, since that text sends the reader to the log entries above
  // it.
  r_.parseError();
  const std::string text = s.isRestore
                               ? "Unable to continue restore operation. Verify the log information above for more details."
                               : "Unable to continue backup operation. Verify the log information above for more details.";
  logger().logDaemonSession(text, true);
  if (!s.mSessionFilePath.empty()) logger().writeSessionLog(text, s.mSessionFilePath, true);
  // Retries and running flags are cleared before the notices go out, so nothing takes the run for
  // a live one during the closing steps.
  r_.updateState([](DirectRunnerState& st) {
    st.isFailureMessage = true;
    runEndedMidway(st);
  });
  stopBackUpRestoreTimer();
  if (auto c = r_.controls()) c->closeBackupProgressWindow();
  else daemonTrace("Progress display not closed: no job controls in this program");
  if (r_.services_.scheduler) r_.services_.scheduler->sendNotificationReports(text);
  else daemonTrace("Notification report not sent: no scheduler in this program");
  if (r_.services_.followUp) r_.services_.followUp->clearSchedulerBackupStatus();
  else daemonTrace("The scheduler's backup status is not cleared: no job follow-up in this program");
  r_.deleteProcessFileList();
  // Counts and logout come last, after the notice has been sent and the list files are gone.
  if (r_.services_.scheduler) {
    r_.services_.scheduler->logFileTransferCounts();
    r_.services_.scheduler->logoutStr();
  }
}

void DirectRunnerLaunch::endRunForEjectedDestination(bool restart) {
  // At most once per run; no lock is held while the steps below wait.
  bool first = false;
  DirectRunnerState s;
  r_.updateState([&](DirectRunnerState& st) {
    // The first caller is the one that finds the flag unset. Later callers only get their copy of
    // the state and leave, so the volume's notice is sent once.
    first = !st.mCleanupCalledOnce;
    st.mCleanupCalledOnce = true;
    if (first) {
      st.mIsDiskEjectedWhileBackupIsInprogress = true;
      st.isFailureMessage = true;
      if (restart) st.mResetDBFlagsCalledOnce = true;
    }
    s = st;
  });
  if (!first) return;
  if (restart) scheduleTrace("start file doesnot exitst " + s.mVolumePathOfCurrentLocalBackup);
  logger().logDaemonSession("Error : device is not conected.", true);
  if (!s.mSessionFilePath.empty()) {
    std::string summary = s.mSessionFilePath;
    const auto dot = summary.rfind('.');
    const auto slash = summary.rfind('/');
    // Only a dot after the last slash starts an extension. "/a/x.log" gives "/a/x.summary", while
    // "/a/b.c/log" has no extension and gives "/a/b.c/log.summary".
    summary = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? summary.substr(0, dot) : summary) +
              ".summary";
    logger().writeSessionLog(std::string(restart ? "\n" : "") +
                                 "\nBackup failed since the selected disk for local backup was ejected. Kindly load the "
                                 "disk again to continue backups.\n",
                             summary, true);
  }
  if (restart) scheduleTrace("Close Progress window.LB 7");
  if (auto c = r_.controls()) c->closeBackupProgressWindow();
  const std::string text =
      "Unable to perform scheduled local backup as destination volume has been ejected or lack proper permissions. "
      "Please choose another volume.";
  if (restart) scheduleTrace(text);
  if (r_.services_.scheduler) r_.services_.scheduler->sendNotificationReports(text);
  else daemonTrace("Notification report not sent: no scheduler in this program");
  if (restart) {
    scheduleTrace("sendNotificationReports LocalBakcup 1");
    scheduleTrace("END file doesnot exitst " + s.mVolumePathOfCurrentLocalBackup);
    scheduleTrace("sendNotificationReports 9");
  } else {
    scheduleTrace("FireBackupProcessForEngine : " + text);
  }
  r_.deleteProcessFileList();
  // Must precede the clearing of mIsLocalBackup further down. Between the two steps a late start
  // already finds mOperationStopedMidle set and gives up.
  r_.updateState(runEndedMidway);
  if (r_.services_.scheduler) r_.services_.scheduler->logFileTransferCounts();
  if (r_.services_.followUp) r_.services_.followUp->clearSchedulerBackupStatus();
  else daemonTrace("The scheduler's backup status is not cleared: no job follow-up in this program");
  r_.writePermissionDeniedFoldersToLog();
  if (r_.services_.scheduler) r_.services_.scheduler->logoutStr();
  stopBackUpRestoreTimer();
  // The run's kind is cleared last, because the steps above still belong to the local backup.
  r_.updateState([](DirectRunnerState& st) {
    st.mISCDPBackupRunning = false;
    st.mIsLocalBackup = false;
    st.userNameForValidAccount.clear();
  });
  r_.services_.onlineLog->setIsCDP(false);
}

// ----- Elapsed time -----

std::string DirectRunnerLaunch::elapsedTimeText(double seconds) {
  // Cut to whole seconds and never below zero: 3725.9 gives "01:02:05" and -3 gives "00:00:00".
  // Hours do not wrap at a day, so 360000 seconds give "100:00:00".
  const auto t = static_cast<std::int64_t>(std::max(0.0, std::floor(seconds)));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(t / 3600),
                static_cast<long long>((t % 3600) / 60), static_cast<long long>(t % 60));
  return text;
}

void DirectRunnerLaunch::startBackUpRestoreTimer() {
  // The timer lives on the runner's queue and ticks on the Clock.
  r_.onQueue(Clock::Duration::zero(), [this] {
    DispatchQueue* queue = r_.runnerQueue();
    // A timer id other than 0 means the clock already runs. Starts for later lists end here, so
    // the elapsed time is not set back to zero.
    if (!queue || r_.state().backupRestoreElapsedTimer != 0) return;
    const auto id = queue->runLoop().scheduleTimer(std::chrono::seconds(1), true,
                                                     [this] { updateBackupRestoreScreenTime(); }, &r_);
    // The id is stored together with the reset time, and stopBackUpRestoreTimer needs it to find
    // the timer again.
    r_.updateState([&](DirectRunnerState& s) {
      s.timeElapsedSeconds = 0;
      s.elapsedtimestr = elapsedTimeText(0);
      s.backupRestoreElapsedTimer = id;
      s.mElapsedStartDate = r_.clock_.now();  // the job's start, from which its cut-off is the first to come
    });
  });
}

// Runs once a second and adds one for each tick. The time shown is a count of ticks, not a
// difference of two clock readings.
void DirectRunnerLaunch::updateBackupRestoreScreenTime() {
  r_.updateState([](DirectRunnerState& s) {
    s.timeElapsedSeconds += 1.0;
    s.elapsedtimestr = elapsedTimeText(s.timeElapsedSeconds);
  });
}

void DirectRunnerLaunch::stopBackUpRestoreTimer() {
  // Posted to the same queue as the start, so a stop asked for after a start is also handled after
  // it.
  r_.onQueue(Clock::Duration::zero(), [this] {
    std::uint64_t id = 0;
    r_.updateState([&](DirectRunnerState& s) {
      // Taken and zeroed in one locked step: a second stop finds 0 and does nothing, and a later
      // start may set a new timer.
      id = s.backupRestoreElapsedTimer;
      s.backupRestoreElapsedTimer = 0;
    });
    DispatchQueue* queue = r_.runnerQueue();
    if (id != 0 && queue) queue->runLoop().invalidateTimer(id);
  });
}

}  // namespace tarsel
