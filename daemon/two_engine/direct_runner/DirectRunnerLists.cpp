// DirectRunnerLists: the walk of the backup set into numbered engine lists,
// the list files and the engine starts on the first list of each engine.
//
// The list folder belongs to root and is open to root alone (0700), its lists
// too (0600): they name the user's files. No list line holds a line feed or a
// carriage return (such a path would be two entries for the engine); those
// paths are recorded as skipped.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/enumeration/DirectoryWalk.h"
#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/DirectRunnerLists.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerListRules.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

namespace rules = direct_runner_lists;
namespace fs = std::filesystem;

// The folder visitor and the top-level loop both sleep this long between portions of their work,
// with the runner's lock not held.
constexpr auto kPacingPause = std::chrono::milliseconds(100);
// The callers of startEngineOn sleep this long after it returns, on their own thread, so a caller
// that starts both engines is held up for two seconds.
constexpr auto kStartPacing = std::chrono::seconds(1);
constexpr mode_t kListFileMode = 0600;

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }

std::string joined(const std::vector<std::string>& lines) { return engine_command_line::joinLines(lines); }

// The entries that may stand on a list line; the others are traced.
std::vector<std::string> listLines(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (const auto& e : entries) {
    // joinLines puts the entries one to a line, so a path with a break inside would reach the
    // engine as two paths that were never chosen.
    if (rules::isListLine(e)) kept.push_back(e);
    else daemonTrace("writeBackupSetList: a path holding a line break is left out of the list");
  }
  return kept;
}

// A list this run wrote (the list folder is made anew at each walk).
bool isWrittenList(const std::string& path) {
  // lstat does not follow a symbolic link, so a link at the list's place fails the regular-file
  // test and counts as no list.
  struct stat facts {};
  return !path.empty() && ::lstat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

}  // namespace

// The account name becomes one component of the path. A name that is not a single component gives
// an empty string, which prepareListFolder reports as a failure.
std::string DirectRunnerLists::listFolder() const {
  const std::string account = r_.services_.job->tarselUserName();
  if (!isSinglePathComponent(account)) return {};
  return standardizePath(fillPlaceholders(MVLocalizedString("ScheduleBackupFolderPath"), {account}));
}

// Main and small-file lists have separate names and separate numbering, so number 0 can exist once
// for each kind. An empty result means the account name was refused, and callers test for it
// before they write.
std::string DirectRunnerLists::listPath(std::int64_t number, bool smallFiles) const {
  const std::string account = r_.services_.job->tarselUserName();
  if (!isSinglePathComponent(account)) return {};
  const char* key = smallFiles ? "ScheduleBackupProgressFilePath_ForLessThan3MB" : "ScheduleBackupProgressFilePath";
  return standardizePath(fillPlaceholders(MVLocalizedString(key), {account, std::to_string(number)}));
}

// The list folder, made (and with `removeFirst` made anew) as root's own
// folder, 0700; false when something else stands there.
bool DirectRunnerLists::prepareListFolder(bool removeFirst) {
  const std::string folder = listFolder();
  if (folder.empty()) {
    daemonTrace("The account name is not a plain name: no list folder");
    return false;
  }
  // The walk passes true once at its start, which clears the lists of an earlier run, so
  // isWrittenList cannot mistake an old list for a new one. writeFile passes false, because true
  // would delete the lists already written in this run. A failed removal is traced and the checks
  // below still decide.
  if (removeFirst)
    if (Status st = removeTreeWithoutLinks(folder); !st) daemonTrace("The list folder was not removed: " + st.message());
  std::error_code ec;
  // Only the parents are made here. The folder itself is left to mkdir, so that it has its narrow
  // mode from the first moment. An error in `ec` is not read, since mkdir then fails too.
  fs::create_directories(fs::path(folder).parent_path(), ec);
  // An existing folder is accepted at this point because the lstat below examines what really
  // stands there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    daemonTrace("The list folder could not be made: " + folder);
    return false;
  }
  struct stat st {};
  // With lstat, a link that points to a folder is still a link and is refused. The owner must be
  // the effective user of this process.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    daemonTrace("Something other than the runner's own folder stands at " + folder);
    return false;
  }
  // A folder that was already there may have a wider mode, and mkdir's mode is cut by the umask.
  // The mask 07777 also catches the set-id and sticky bits.
  if ((st.st_mode & 07777) != 0700) ::chmod(folder.c_str(), 0700);
  return true;
}

// Returns true only when the whole text was written, and each failure is traced here, so callers
// need only test the result before they start an engine. The state's lock is held just to copy one
// flag and never during the file work.
bool DirectRunnerLists::writeFile(const std::string& fileName, const std::string& contents,
                             const std::optional<std::string>& parentFolder) {
  bool vexlo = false;
  {
    MutexLock lock(r_.mu_);
    vexlo = r_.state_.mIsVexloUser;
  }
  const bool withParent = parentFolder && !vexlo;
  // The contents are many lines joined by line feeds, so only a carriage return can be tested for
  // here. Line feeds inside a path must be filtered out earlier, by listLines. The parent folder
  // is a single line and gets the full test.
  if (contents.find('\r') != std::string::npos || (withParent && !rules::isListLine(*parentFolder))) {
    daemonTrace(fillPlaceholders("In writeFile -- file (%@) couldn't be written due to following error (%@)",
                           {fileName, "a line holds a carriage return"}));
    return false;
  }
  // A parent folder becomes the first line: parent "/data" with contents "a\nb" gives
  // "/data\na\nb".
  const std::string text = withParent ? *parentFolder + "\n" + contents : contents;
  // The folder is checked again before each write, so a list is not written into something that
  // took its place since the walk began.
  Status st = prepareListFolder(false) ? writeFileAtomically(fileName, text, kListFileMode)
                                       : Status::error("no list folder", ENOENT);
  if (!st) {
    daemonTrace(fillPlaceholders("In writeFile -- file (%@) couldn't be written due to following error (%@)",
                           {fileName, st.message()}));
    return false;
  }
  return true;
}

// Callers must not hold the runner's lock, which is taken inside. Any engine number other than 1
// is treated as engine 2.
void DirectRunnerLists::startEngineOn(int engine, const std::string& path) {
  // An engine starts only on a list that was written: a list the writer
  // could not write must not leave the engine on what its list file held.
  if (!isWrittenList(path)) {
    daemonTrace(fillPlaceholders("Engine %@ is not started: no list at (%@)", {std::to_string(engine), path}));
    return;
  }
  {
    // The flag goes up before the engine is fired, so a later writeBackupSetList for the same
    // engine finds it set and only writes its list.
    MutexLock lock(r_.mu_);
    (engine == 1 ? r_.state_.isEngine1Started : r_.state_.isEngine2Started) = 1;
  }
  // The runner's own start: the rsync-module start hands a storage-service
  // account's list over to the storage-service start.
  if (engine == 1) r_.fireBackupProcessForEnginge1WithFile(path);
  else r_.fireBackupProcessForEnginge2WithFile(path);
}

// Writes one list whose number the caller chose, then starts the given engine if it has not been
// started yet. An engine value other than 1 or 2 writes the list and starts nothing.
void DirectRunnerLists::writeBackupSetList(const std::vector<std::string>& given, std::int64_t number,
                                      std::int64_t engine) {
  const std::string path = listPath(number, false);
  std::string text = joined(listLines(given));
  bool start = false;
  {
    MutexLock lock(r_.mu_);
    DirectRunnerState& s = r_.state_;
    // A restore that does not go to the mirror path needs its base folder as the first line,
    // unless the text already begins with the root marker; rfind with position 0 is a starts-with
    // test. For the folder "/r/a/b" the line added is "/r/a/".
    if (s.isRestore && !s.shouldRestoreMirrorPath &&
        text.rfind(std::string(engine_command_line::kRootMarker), 0) != 0)
      text = fs::path(s.mFolderForRelativeRestoreWrite).parent_path().string() + "/" + "\n" + text;
    // A job cancelled by now leaves no list behind and starts no engine.
    if (s.mIsBackupCancel) return;
  }
  if (path.empty() || !writeFile(path, text)) return;  // an engine starts only on a written list
  {
    MutexLock lock(r_.mu_);
    if (engine == 1 && r_.state_.isEngine1Started == 0) start = true;
    if (engine == 2 && r_.state_.isEngine2Started == 0) start = true;
  }
  if (!start) return;
  startEngineOn(static_cast<int>(engine), path);
  r_.clock_.sleepFor(kStartPacing);
}

// Writes no file: it only records, for a vexlo user, where the key file is. The walk calls it
// before any list is handed out, so the path is in the state before the first engine starts.
void DirectRunnerLists::writeKeyFile() {
  std::string user;
  bool vexlo = false;
  {
    MutexLock lock(r_.mu_);
    vexlo = r_.state_.mIsVexloUser;
    user = r_.state_.guserName.empty() ? r_.services_.job->tarselUserName() : r_.state_.guserName;
  }
  if (!vexlo) return;
  // The key file is the controller's session key file, never a copy beside the lists.
  const std::string path = r_.services_.privateKeySessionFile ? r_.services_.privateKeySessionFile(user) : std::string();
  if (path.empty()) {
    daemonTrace("No private key file of the account for the engines");
    return;
  }
  MutexLock lock(r_.mu_);
  r_.state_.mPrivateKeyFilePath = path;
}

// The session lines of a backup into this Mac's own server folder.
void DirectRunnerLists::multipleMacLines() {
  const std::string path = MVLocalizedString("MultiplePCStateFilePath");
  auto bytes = readUntrustedFile(path, 1u << 20);
  if (!bytes) return;
  auto parsed = parsePlist(*bytes);
  // `entry` points into `parsed`, which therefore has to live until the last use of `entry` below.
  const Value* entry = parsed && parsed->isDictionary() ? parsed->get(r_.services_.job->tarselUserName()) : nullptr;
  // A missing file, an unreadable plist, an account without an entry and a switch other than "1"
  // all end quietly, and the backup only goes without these log lines.
  if (!entry || !entry->isDictionary() || entry->stringFor("EnableMultipleMacBackupKey") != "1") return;
  std::string location, session;
  {
    MutexLock lock(r_.mu_);
    if (r_.state_.isRestore) return;
    location = r_.state_.mIsLocalBackup ? r_.state_.mVolumePathOfCurrentLocalBackup : entry->stringFor("MultipleMacFolderName");
    session = r_.state_.mSessionFilePath.empty() ? r_.services_.job->sessionFilePath() : r_.state_.mSessionFilePath;
  }
  if (!session.empty()) logger().writeSessionLog("Backup location: '" + location + "'", session, true);
  logger().logDaemonSession("Multiple Mac Backup option has been enabled : " + entry->stringFor("MultipleMacFolderName"),
                            true);
}

void DirectRunnerLists::sendSizeCalculated() {
  std::string op, user;
  bool toClients = false;
  {
    MutexLock lock(r_.mu_);
    op = r_.state_.ScheduleOpType;
    user = r_.state_.CurrentSchedulerUser;
    // From now on handleRecordLine adds "showPercentage" to the progress messages it builds.
    r_.state_.progressStarted = true;
    // The flag is only ever raised here. It also decides whether the later progress messages go to
    // the account's clients as well as to the monitors.
    if (!r_.state_.shouldSendScheduleProgress && r_.services_.job->consoleIsSchedulerUser())
      r_.state_.shouldSendScheduleProgress = true;
    toClients = r_.state_.shouldSendScheduleProgress;
  }
  // Without a message service the state changes above still stand.
  if (!r_.services_.messages) return;
  const Value message = Value::makeDictionary({{"type", Value("Progress")},
                                               {"data", Value("")},
                                               {"operation", Value(op)},
                                               {"State", Value("SizeCalculated")},
                                               {"UserName", Value(user)}});
  r_.services_.messages->toMonitors(message, 100, std::nullopt);
  if (toClients) r_.services_.messages->toClientsOfAccount(message, 100, r_.services_.job->tarselUserName());
}

// The failure report of a run that ends early: the progress display closed,
// the notification sent.
void DirectRunnerLists::reportFailedRun(const std::string& notification, const char* reportTrace) {
  {
    // Once this is false, checkCutOff no longer stops the job for its cut-off.
    MutexLock lock(r_.mu_);
    r_.state_.mIsBackupRunning = false;
  }
  daemonTrace("Close Progress window.7");
  if (auto c = r_.controls()) c->closeBackupProgressWindow();
  {
    MutexLock lock(r_.mu_);
    r_.state_.isFailureMessage = true;
  }
  if (r_.services_.scheduler) r_.services_.scheduler->sendNotificationReports(notification);
  daemonTrace(reportTrace);
}

// The flags of a run stopped before its engines ended it.
void DirectRunnerLists::endStoppedRun(std::optional<std::int32_t> totalFileCount) {
  std::shared_ptr<SearchControllerBase> givenUp;
  {
    MutexLock lock(r_.mu_);
    DirectRunnerState& s = r_.state_;
    s.mIsBackupRunning = s.mIsRunning = false;
    s.mIsErrorInTransferFlag = s.mEngineOneRetryFlag = s.mEngineTwoRetryFlag = false;
    s.mEngineOneRetryInProgress = s.mEngineTwoRetryInProgress = false;
    s.mRetryCountEngine1 = s.mRetryCountEngine2 = 0;
    s.mOperationStopedMidle = true;
    // Without a value the count already in the state is kept.
    if (totalFileCount) s.mTotalFileCount = *totalFileCount;
    s.mISCDPBackupRunning = false;
    // The controller is moved out under the lock but handed on after it, so its release does not
    // run while the lock is held.
    givenUp = std::move(r_.fetchFiles_);
  }
  r_.releaseSearchLater(std::move(givenUp));
  r_.writePermissionDeniedFoldersToLog();
}

// Runs the whole listing on the calling thread: folder made anew, log lines, key path, top-level
// filtering, the walk, the last lists, then engines for small files. Engines start while the walk
// is still going on, as soon as a main list of theirs is written.
void DirectRunnerLists::writeBackupsetObjectsToFile(const std::vector<std::string>& given) {
  // When the flows take the backup, nothing below runs and no list folder is touched.
  if (r_.handBackupToFlows(given)) return;
  const std::string account = r_.services_.job->tarselUserName();
  bool local = false, wifi = false, fat = false;
  std::string session;
  {
    MutexLock lock(r_.mu_);
    DirectRunnerState& s = r_.state_;
    // The listing is opened and the settings are copied under one lock, so both describe the same
    // moment.
    r_.startListing(s, given);
    // These copies stay fixed for the walk, so files are routed by the same settings from first to
    // last.
    local = s.mIsLocalBackup;
    wifi = s.isTarselWifiDevice;
    fat = s.isFatFS;
    session = s.mSessionFilePath.empty() ? r_.services_.job->sessionFilePath() : s.mSessionFilePath;
  }
  auto sessionLine = [&](const std::string& text) {
    if (!session.empty()) logger().writeSessionLog(text, session, true);
  };
  daemonTrace("Start of writeBackupsetObjectsToFile For Normal User ");
  // This must come before the first list, since it deletes the folder. Its result is not needed:
  // writeFile prepares the folder again and fails by itself.
  prepareListFolder(true);
  multipleMacLines();

  // The walk reads the user's folders with the user's rights.
  std::optional<MeasuringUser> rights;
  // Rights are narrowed only when the process runs as root and the profile is a known user other
  // than root. Otherwise `rights` stays empty.
  const std::string profile = r_.services_.job->scheduleProfile();
  if (r_.services_.accounts && ::geteuid() == 0)
    if (auto user = r_.services_.accounts->byName(profile); user && user->uid != 0)
      rights = MeasuringUser{user->name, user->uid, user->gid};
  const DirectoryWalk directory(rights);
  TarselOperationFileExcludeController exclusions({r_.services_.accounts, r_.services_.mounts});
  exclusions.setUserName(account);
  exclusions.setProfileName(profile);
  exclusions.initializeExcludeDictionary();

  const std::string setText = "\nContents of the Backup set: \n" + joined(given) + "\n";
  logger().logDaemonSession(setText, true);
  sessionLine(setText);
  writeKeyFile();

  // Top level: a repeated entry and an excluded one are left out.
  std::vector<std::string> unique, excluded;
  for (const auto& entry : given) {
    if (r_.CheckArray(unique, entry) == -1) excluded.push_back(entry);
    else unique.push_back(entry);
  }
  TarselOperationFileExcludeController::Skipped skipped;
  const std::vector<std::string> kept = exclusions.getBackupSetAfterFiltration(unique, &skipped);
  // With wholeBatch set, all of `unique` is recorded as excluded, and skipped.paths is not used.
  if (skipped.wholeBatch) excluded.insert(excluded.end(), unique.begin(), unique.end());
  else excluded.insert(excluded.end(), skipped.paths.begin(), skipped.paths.end());
  bool anyExcluded = !excluded.empty();
  {
    MutexLock lock(r_.mu_);
    // This replaces the stored list. Exclusions met during the walk are appended to it later, so
    // the assignment has to come first.
    r_.state_.mExcludedFiles = excluded;
    if (anyExcluded) r_.state_.mISFileExcluded = true;
    anyExcluded = r_.state_.mISFileExcluded;
  }

  // Counts the routed files. It also picks the list of the next file and becomes the job's total
  // file count.
  std::int32_t n = 0;
  bool inFolderWalk = false;
  bool mainWritten[2] = {false, false};
  // Writes a main list and starts engine 1 for list 0 or engine 2 for list 1, at the first list of
  // each that succeeds. If a list fails, mainWritten stays false and the next one written starts
  // the engine instead.
  auto writeMain = [&](std::vector<std::string>& entries, int list) {
    const std::int64_t number = r_.numberNextList(false);
    {
      MutexLock lock(r_.mu_);
      if (inFolderWalk) {
        r_.state_.didEnumerationWakeup = true;
        (list == 0 ? r_.state_.isEngine1EnumerationChecked : r_.state_.isEngine2EnumerationChecked) = true;
      }
    }
    const std::string path = listPath(number, false);
    const bool written = !path.empty() && writeFile(path, joined(listLines(entries)));
    // Called after a failed write too, so that each number taken from numberNextList is matched by
    // one report.
    r_.listWritten(number, false);
    if (!written) return;
    if (mainWritten[list]) return;
    mainWritten[list] = true;
    startEngineOn(list + 1, path);
    r_.clock_.sleepFor(kStartPacing);
  };
  std::int64_t smallWritten = 0;
  // Starts no engine: small-file lists are only counted here, and an engine without a main list is
  // given one after the walk.
  auto writeSmall = [&](std::vector<std::string>& entries, int /*list*/) {
    const std::int64_t number = r_.numberNextList(true);
    const std::string path = listPath(number, true);
    if (!path.empty() && writeFile(path, joined(listLines(entries)))) ++smallWritten;
    r_.listWritten(number, true);
  };
  rules::PickedTwoLists mainLists(rules::kPathsPerList, writeMain);
  rules::PickedTwoLists smallLists(rules::kPathsPerList, writeSmall);

  // Asked before each top-level entry and at each item of a walk, so a cancel takes effect within
  // one item plus any pause.
  auto stopRequested = [&] {
    if (r_.closing_) return true;  // the runner is going
    MutexLock lock(r_.mu_);
    return r_.state_.mIsBackupCancel || r_.state_.mAccountUnderMaintananceErrFlag;
  };
  auto fatSkip = [&](const std::string& path, std::uint64_t size) {
    sessionLine("[Skipped]: " + fillPlaceholders("File:%@, File size: %@ Description: The destination drive is of "
                                                 "FAT32 format and it can store files only less than 4 GB in size]",
                                                 {path, MVUtility::formatedFileSizeAsString(size)}));
  };
  // The file tests and the routing of one file; false when it was not routed.
  auto routeFile = [&](const std::string& path, const struct stat& facts) {
    const std::string last = lastPathComponent(path);
    if (last == "." || last == "..") return false;
    // listLines would drop such a path as well, but catching it here records it as skipped and
    // keeps it out of the file count.
    if (path.find('\r') != std::string::npos || path.find('\n') != std::string::npos) {
      MutexLock lock(r_.mu_);
      r_.state_.mSkippedFiles.push_back(path);
      return false;
    }
    if (exclusions.isPathExcluded(path, &facts)) {
      MutexLock lock(r_.mu_);
      r_.state_.mISFileExcluded = true;
      r_.state_.mExcludedFiles.push_back(path);
      return false;
    }
    const std::uint64_t size = facts.st_size > 0 ? static_cast<std::uint64_t>(facts.st_size) : 0;
    const rules::FileRoute route = rules::routeFile(size, local, wifi, fat);
    // A file too large for the drive goes to the session log alone; it is neither counted nor
    // entered among the excluded files.
    if (route == rules::FileRoute::SkippedOnFat) {
      fatSkip(path, size);
      return false;
    }
    // Files alternate: n = 0 goes to list 0, n = 1 to list 1, n = 2 to list 0. The counter is
    // shared by large and small files, so a strict large, small, large, small order puts all large
    // files under list 0. Engine 2 then has no main list and gets a small-file list at the end.
    const int list = n % 2;
    if (route == rules::FileRoute::Small) {
      {
        MutexLock lock(r_.mu_);
        r_.state_.shouldStartBackupForLessThan3MBSchB = true;
      }
      smallLists.add(list, path);
    } else {
      // Adding can run the writer, which takes the runner's lock, writes a file and may sleep, so
      // no lock may be held here.
      mainLists.add(list, path);
    }
    ++n;
    MutexLock lock(r_.mu_);
    // The total grows during the walk, so progress worked out meanwhile sees the files found so
    // far.
    r_.state_.mTotalFileCount = n;
    return true;
  };

  // A walk of one backup-set folder: folders are entered even when excluded
  // (each item below meets the tests itself); files are routed.
  class Walk final : public DirectoryWalk::Visitor {
   public:
    // A local class cannot capture the function's variables, so the lambdas are passed in by
    // reference. A Walk must not outlive this call.
    Walk(DirectRunner& runner, decltype(routeFile)& route, decltype(stopRequested)& stop, Clock& clock,
         TarselOperationFileExcludeController& exclusions)
        : runner_(runner), route_(route), stop_(stop), clock_(clock), exclusions_(exclusions) {}
    DirectoryWalk::Next visit(const DirectoryWalk::Item& item) override {
      // Fifty items pass freely and the fifty-first sleeps and resets the counter.
      if (pacing_ < 50) ++pacing_;
      else {
        pacing_ = 0;
        clock_.sleepFor(kPacingPause);
      }
      if (stop_()) {
        // Tells the caller that the walk was broken off, not finished.
        stopped = true;
        return DirectoryWalk::Next::Stop;
      }
      if (item.statError != 0) return DirectoryWalk::Next::Continue;
      if (item.isFolder()) {
        // An excluded folder raises the flag but is not entered in mExcludedFiles, because the
        // walk still goes into it.
        if (exclusions_.isPathExcluded(item.path, &item.facts)) runner_.updateState([](DirectRunnerState& s) {
            s.mISFileExcluded = true;
          });
        return DirectoryWalk::Next::Continue;
      }
      if (route_(item.path, item.facts)) ++routed;
      return DirectoryWalk::Next::Continue;
    }
    void listingFailed(const std::string& folder, int error) override {
      // Only refusals are kept, and endStoppedRun has them written to the log. Other listing
      // errors leave no record here.
      if (DirectoryWalk::isRefusal(error))
        runner_.updateState([&](DirectRunnerState& s) { s.mPermissionDeniedFoldersArr.push_back(folder); });
    }
    bool stopped = false;
    std::int64_t routed = 0;

   private:
    DirectRunner& runner_;
    decltype(routeFile)& route_;
    decltype(stopRequested)& stop_;
    Clock& clock_;
    TarselOperationFileExcludeController& exclusions_;
    int pacing_ = 0;
  };

  auto cancelStop = [&](bool folderWalk) {
    if (r_.anyEngineRunning()) return;  // the engines' completion ends the run
    daemonTrace(folderWalk ? "Close Progress window.6" : "Close Progress window.4");
    if (auto c = r_.controls()) c->closeBackupProgressWindow();
    daemonTrace(folderWalk ? "Retry count set to zero called from write Backup set objects to file1 function"
                     : "Retry count set to zero called from write Backup set objects to file function");
    r_.deleteProcessFileList();
    endStoppedRun(n);
  };

  int pacing = 0;
  for (const std::string& entry : kept) {
    // Entries 50, 100 and 101 pause, then the count begins again.
    if (pacing < 100) {
      ++pacing;
      if (pacing % 50 == 0) r_.clock_.sleepFor(kPacingPause);
    } else {
      pacing = 0;
      r_.clock_.sleepFor(kPacingPause);
    }
    if (stopRequested()) {
      cancelStop(false);
      return;
    }
    struct stat facts {};
    // An entry that cannot be examined is traced and passed over, and the remaining entries are
    // still listed.
    if (directory.statPath(entry, facts) != 0) {
      daemonTrace("backupsetFileFolderDoesNotExistDuringEnumeration: " + entry);
      continue;
    }
    if (!S_ISDIR(facts.st_mode)) {
      routeFile(entry, facts);
      continue;
    }
    // Unlike an excluded folder met inside a walk, an excluded top-level folder is not entered at
    // all.
    if (exclusions.isPathExcluded(entry, &facts)) {
      MutexLock lock(r_.mu_);
      r_.state_.mISFileExcluded = true;
      r_.state_.mExcludedFiles.push_back(entry);
      continue;
    }
    inFolderWalk = true;
    // A new visitor for each folder, so `routed` and `stopped` speak of this folder alone.
    Walk walk(r_, routeFile, stopRequested, r_.clock_, exclusions);
    directory.walk(entry, walk);
    inFolderWalk = false;
    if (walk.stopped) {
      cancelStop(true);
      return;
    }
    bool listFolderItself = false;
    {
      MutexLock lock(r_.mu_);
      // `routed` is 0 also when the folder holds nothing but empty folders. mISFileExcluded
      // belongs to the whole job, not to this folder. The folder's own line does not raise n.
      listFolderItself = walk.routed == 0 && !r_.state_.mISFileExcluded;
    }
    // An empty folder is backed up as itself.
    if (listFolderItself) mainLists.addWithoutCheck(0, entry);
  }

  daemonTrace("WriteBackupsetObjectsToFile : Enumeration Completed");
  bool cdp = false;
  {
    MutexLock lock(r_.mu_);
    cdp = r_.state_.mISCDPBackupRunning;
  }
  if (!cdp) sendSizeCalculated();
  {
    MutexLock lock(r_.mu_);
    r_.state_.mTotalFileCount = n;
    r_.state_.shouldDecreaseCount = true;
  }
  // Writes what is left below a full list. This can be the first main list of an engine, so
  // mainWritten is settled only after it.
  mainLists.finish();
  smallLists.finish();
  // No more lists come only once the last ones are written: an engine that
  // ends meanwhile waits for them, it does not end the job without them.
  {
    MutexLock lock(r_.mu_);
    r_.state_.mFilesEnumerationDone = true;
  }
  // Small files alone: the engines that have no main list take the first two
  // small-file lists, each only when it was written (list 0 may have failed
  // where list 1 did not).
  for (int engine = 1; engine <= 2; ++engine) {
    // Engine 1 looks for small-file list 0 and engine 2 for list 1. An engine that already has a
    // main list is passed over.
    if (mainWritten[engine - 1] || smallWritten == 0 || !isWrittenList(listPath(engine - 1, true))) continue;
    {
      MutexLock lock(r_.mu_);
      r_.state_.isLessThan3MBBackupStartedSchB = true;
    }
    startEngineOn(engine, listPath(engine - 1, true));
    r_.clock_.sleepFor(kStartPacing);
  }
  std::int64_t lists = 0;
  {
    MutexLock lock(r_.mu_);
    lists = r_.state_.mBackupsetFileCount + r_.state_.mBackupsetFileCount_LessThan3MB;
  }
  if (lists == 0) {
    // Nothing to back up.
    reportFailedRun("\nUnable to perform the Backup operation. \nReason : There are no files to backup",
                    "sendNotificationReports 9");
    r_.deleteProcessFileList();
    // No count is passed, so the total stored above stays.
    endStoppedRun(std::nullopt);
  }
  {
    MutexLock lock(r_.mu_);
    // Set after the small-file starts and their pauses, while mFilesEnumerationDone was set before
    // them.
    r_.state_.mFilesEnumerationComplete = true;
  }
  daemonTrace("WriteBackupsetObjectsToFile : Exit");
}

}  // namespace tarsel
