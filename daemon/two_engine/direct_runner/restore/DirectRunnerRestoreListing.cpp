// DirectRunnerRestoreListing: the direct runner's root listing of the account
// (this Mac's own server folder), the restore set's lists and the server
// search of its folders, and the restore list writers that deal the paths
// over the two engines, on the runner's state, lists and engines.
//
// Outside input is held to plain forms: the listing request's values are all
// percent-encoded (the password too) and its address, which holds the
// password, is never traced; the reply is read up to a size cap and its names
// that are not plain relative paths are dropped; restore-set and search names
// with a NUL, a line break or a ".." component are refused.

#include "daemon/two_engine/direct_runner/restore/DirectRunnerRestoreListing.h"

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/schedule_logs/reports/RemoteFolderName.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerListRules.h"
#include "foundation/engine/ListingLine.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/settings/MultipleComputerState.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

namespace rules = direct_runner_lists;
// The writers that pace themselves sleep this long before path 0, 50, 100 and so on, so 120 paths
// cost three pauses, or 300 ms.
constexpr auto kWriterPause = std::chrono::milliseconds(100);
// The multiple-Mac state file is read up to 1 MiB (1,048,576 bytes).
constexpr std::size_t kMaxStateBytes = 1u << 20;
// Placed in front of individually selected files of a storage-service account.
// writeRestoreSetToOperationFiles recognises it by comparing the first path, so it must stay at
// the front.
const std::string kMarker(engine_command_line::kRootMarker);

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }

// Leading slashes are skipped, so "/Users/docs/a" and "Users/docs/a" both give "Users", while ""
// and "///" give "".
std::string firstComponent(const std::string& path) {
  const std::size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return {};
  const std::size_t end = path.find('/', start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Reads a size that may be stored as an integer, a real or text. Text counts up to its first
// non-digit, so "12ab" gives 12 and "-5" gives 0; a null or any other kind gives 0.
std::int64_t numberOf(const Value* v) {
  if (!v) return 0;
  if (v->isInteger()) return v->integer();
  if (v->isReal()) return clampedInteger<std::int64_t>(v->real());
  if (!v->isString()) return 0;
  std::int64_t n = 0;
  for (char c : v->string()) {
    // The limit is tested before multiplying: at (INT64_MAX - 9) / 10 or below, even a following 9
    // fits. Past it the loop stops and keeps the digits read so far.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// ---- the root listing

void DirectRunnerRestoreListing::parseURL(const std::string& serverPath) {
  // The server and login are copied under the lock and the request is made after it is released,
  // so a slow reply does not block other users of the state.
  std::string host, user, password;
  {
    MutexLock lock(r_.mu_);
    host = r_.state_.gQuotaServerName;
    user = r_.state_.guserName;
    password = r_.state_.gPasswordString;
  }
  if (!r_.services_.webRequests || host.empty()) {
    daemonTrace("parseURL: no listing service to ask");
    return;
  }
  HttpRequest request(rules::listingRequestUrl(host, user, password, serverPath),
                      ControllerWebRequests::kScriptTimeoutSeconds);
  request.maxBodyBytes = rules::kMaxListingReplyBytes;
  std::optional<HttpError> error;
  const std::optional<std::string> reply = r_.services_.webRequests->executeAsynchronousRequest(request, &error);
  if (error || !reply) {
    daemonTrace("parseURL: the listing request failed");  // the address holds the password: never traced
    return;
  }
  // Only a listing of the server's root can decide the destination folder.
  if (serverPath == "/") remoteListingRoot(*reply);
}

// Decides whether this Mac backs up to the account's root or to a folder of its own, and records
// the answer under the account's name in the shared state file. Each early return on a failure
// leaves mDestinationPath as it was.
void DirectRunnerRestoreListing::remoteListingRoot(const std::string& reply) {
  const std::string account = r_.services_.job->tarselUserName();
  std::vector<std::string> names;
  if (!rules::isEmptyListingReply(reply))
    for (auto& entry : MVUtility::collectServerFiles(reply, account)) names.push_back(std::move(entry.filePath));
  const bool ownFolder = rules::rootNeedsOwnFolder(names);
  std::string folderName;
  if (ownFolder) {
    if (!r_.services_.machine) {
      daemonTrace("remoteListingRoot: no computer name; the multiple-Mac state is left alone");
      return;
    }
    folderName = getRemoteFolderName(MVUtility::currentMachineName(*r_.services_.machine));
  }
  const std::string path = MVLocalizedString("MultiplePCStateFilePath");
  // The lock is held until the function returns, so reading, changing and writing the file form
  // one step for everyone who takes the same lock.
  auto held = MultipleComputerState::lock(path, r_.clock_);
  if (!held) {
    daemonTrace("remoteListingRoot: the multiple-Mac state is not locked: " + held.status().message());
    return;
  }
  Value state = Value::makeDictionary();
  const bool exists = MVUtility::isFileExists(path);
  if (exists) {
    auto bytes = readUntrustedFile(path, kMaxStateBytes);
    auto parsed = bytes ? parsePlist(*bytes) : Result<Value>(bytes.status());
    if (parsed && parsed->isDictionary()) state = std::move(parsed).value();
  }
  // With no own folder and no state file there is nothing to record, so only the destination in
  // memory is set and no file is created.
  if (!ownFolder && !exists) {
    MutexLock lock(r_.mu_);
    r_.state_.mDestinationPath = "/";
    return;
  }
  const Value* stored = state.get(account);
  // The stored entry is copied and then changed, so its other keys survive. A missing entry, or
  // one that is not a dictionary, starts empty.
  Value entry = stored && stored->isDictionary() ? *stored : Value::makeDictionary();
  // "1" marks an own folder and "2" the plain root. With "2" a folder name stored earlier stays in
  // the entry.
  entry.set("EnableMultipleMacBackupKey", Value(ownFolder ? "1" : "2"));
  if (ownFolder) entry.set("MultipleMacFolderName", Value(folderName));
  state.set(account, std::move(entry));
  auto bytes = serializePlist(state);
  if (!bytes) {
    daemonTrace("remoteListingRoot: " + bytes.status().message());
    return;
  }
  if (Status st = writeFileAtomically(path, *bytes, 0644); !st) {
    daemonTrace("remoteListingRoot: the multiple-Mac state was not written: " + st.message());
    return;
  }
  // Reached only after the file was written, so the destination in memory does not run ahead of
  // the recorded one.
  MutexLock lock(r_.mu_);
  r_.state_.mDestinationPath = ownFolder ? folderName : "/";
}

// ---- the restore set

void DirectRunnerRestoreListing::writeRestoreSetObjectsToFile(const Value& restoreSet) {
  // Starts a restore listing from scratch. Selected files are written to lists at once, while
  // selected folders are queued and searched one after another: the first search starts at the end
  // of this method, and the later ones start from the callbacks as each search ends.
  r_.prepareListFolder(true);
  std::string names, session;
  if (restoreSet.isArray())
    for (const Value& e : restoreSet.array()) {
      if (!names.empty()) names += "; ";
      names += e.stringFor("FileName");
    }
  bool vexlo = false;
  {
    MutexLock lock(r_.mu_);
    DirectRunnerState& s = r_.state_;
    s.mBackupsetCountOnTheFly = s.mBackupsetCountOnTheFly_LessThan3MB = -1;
    s.restartListNumbers();
    s.presentFolderPath.clear();
    s.presentSnapshotFolderVersion.clear();
    s.mIsBackupRunning = true;
    s.mTotalFileCount = s.mFileInSyncCount = s.mSuccessCount = s.mFailureCount = 0;
    // writeRestoreSetList starts an engine when it writes a list while that engine's value is
    // still 0, so both must be reset before the first list.
    s.isEngine1Started = s.isEngine2Started = 0;
    s.mPermissionDeniedFoldersArr.clear();
    s.mFilesEnumerationDone = false;
    s.isSearchFinished = false;
    s.mTotalBytes = 0;
    s.mFolderSetForRelativeRestore.clear();
    s.mFolderCountForRelativeRestore = 0;
    s.mAllSelectedPaths.clear();
    vexlo = s.mIsVexloUser;
    session = s.mSessionFilePath.empty() ? r_.services_.job->sessionFilePath() : s.mSessionFilePath;
  }
  const std::string text = "Contents of the Restore set: \n" + names + "\n";
  logger().logDaemonSession(text, true);
  if (!session.empty()) logger().writeSessionLog(text, session, true);
  // Comes before any list is written, because the first list can already start an engine.
  r_.writeKeyFile();
  daemonTrace("Start of writeRestorsetObjectsToFile  ");
  {
    // selectedMu_ is taken before r_.mu_ wherever both are needed; the reverse order in one place
    // could deadlock. Changes to mSelectedFilePaths hold both, so holding either one is enough to
    // read it.
    MutexLock lock(selectedMu_);
    MutexLock state(r_.mu_);
    r_.state_.mSelectedFilePaths.clear();
  }
  if (restoreSet.isArray())
    for (const Value& e : restoreSet.array()) {
      {
        MutexLock lock(r_.mu_);
        // A cancel leaves at once: the names gathered so far are not written and
        // finishRestoreListing is not called.
        if (r_.state_.mIsBackupCancel) return;
      }
      const std::string type = e.stringFor("FileType");
      const std::string name = e.stringFor("FileName");
      // Only the two handled types are checked, since an entry of another type falls through both
      // branches below and adds nothing.
      if ((type == "Folder" || type == "File") && !rules::isSafeRestoreName(name)) {
        daemonTrace("A restore-set name with a NUL, a line break or a \"..\" component is refused");
        continue;
      }
      if (type == "Folder") {
        MutexLock lock(r_.mu_);
        r_.state_.mAllSelectedPaths.push_back(firstComponent(name));
        r_.state_.mFolderSetForRelativeRestore.push_back(name);
      } else if (type == "File") {
        MutexLock lock(selectedMu_);
        MutexLock state(r_.mu_);
        // The marker is added once, just before the first file. It tells the writer that the names
        // stand as selected and need no conversion relative to a searched folder.
        if (vexlo && r_.state_.mSelectedFilePaths.empty()) r_.state_.mSelectedFilePaths.push_back(kMarker);
        r_.state_.mSelectedFilePaths.push_back(name);
        r_.state_.mAllSelectedPaths.push_back(lastPathComponent(name));
        r_.state_.mTotalBytes += numberOf(e.get("fileSize"));
      }
    }
  std::vector<std::string> selected;
  {
    // The names are swapped out first because the writers lock r_.mu_ themselves and so must be
    // called with no lock held.
    MutexLock lock(selectedMu_);
    MutexLock state(r_.mu_);
    selected.swap(r_.state_.mSelectedFilePaths);
  }
  if (!selected.empty()) {
    if (vexlo) writeRestoreSetToOperationFiles(selected);
    else writeRestoreFiles(selected);
  }
  std::string first;
  {
    MutexLock lock(r_.mu_);
    if (!r_.state_.mFolderSetForRelativeRestore.empty()) first = r_.state_.mFolderSetForRelativeRestore.front();
  }
  // With no folder to search, or no means of searching, the files written above are the whole
  // restore, and the listing ends here.
  if (first.empty() || !r_.services_.startFolderSearch) {
    if (!first.empty()) daemonTrace("No server search here: the selected folders are not listed");
    finishRestoreListing(true);
    return;
  }
  // False means that no queued folder could be searched, so no callback will come to end the
  // listing.
  if (!startFolderSearchAt(0)) finishRestoreListing(true);
}

// ---- the search delegate operations

void DirectRunnerRestoreListing::searchDidStart(SearchControllerBase& controller) {
  daemonTrace("searchDidStart ...Started " + controller.rootPath() + " search IN TarselDaemonController");
}

void DirectRunnerRestoreListing::searchDidCancel(SearchControllerBase& /*controller*/) {
  daemonTrace("searchDidCancel...Canceled TarselDaemonController");
}

// Collects the files of one batch of results and writes lists early once enough have gathered, so
// the engines can work while the search goes on.
void DirectRunnerRestoreListing::searchDidReceiveData(const Value& entries, SearchControllerBase& /*controller*/) {
  bool vexlo = false;
  std::string parent;
  {
    std::shared_ptr<SearchControllerBase> givenUp;
    MutexLock lock(r_.mu_);
    if (r_.state_.mIsBackupCancel) {
      // The search making this call may be the one held in fetchFiles_. It is moved out under the
      // lock and passed on after unlocking, so it is not destroyed inside its own callback.
      givenUp = std::move(r_.fetchFiles_);
      lock.unlock();
      r_.releaseSearchLater(std::move(givenUp));
      return;
    }
    vexlo = r_.state_.mIsVexloUser;
    parent = r_.state_.searchParentFolder;
  }
  std::size_t pending = 0;
  if (entries.isArray())
    for (const Value& record : entries.array()) {
      const std::string name = record.stringFor("FileName");
      // Names ending in "/" are passed over, so they add neither a path nor bytes.
      if (name.empty() || name.back() == '/') continue;
      if (!rules::isSafeRestoreName(name)) {
        daemonTrace("A searched name with a NUL, a line break or a \"..\" component is refused");
        continue;
      }
      MutexLock lock(selectedMu_);
      MutexLock state(r_.mu_);
      // An rsync-module name is joined to the searched folder: parent "/docs" and name "a.txt"
      // give "/docs/a.txt".
      r_.state_.mSelectedFilePaths.push_back(vexlo ? name : parent + "/" + name);
      r_.state_.mTotalBytes += numberOf(record.get("FileSize"));
      pending = r_.state_.mSelectedFilePaths.size();
    }
  // Paths are dealt alternately to two engines, so twice the list size is enough for one full list
  // each. A batch with every record skipped leaves pending at 0.
  if (pending >= 2 * rules::kPathsPerList) writeListingPending();
}

// Takes all gathered paths together with the version they belong to under one lock, so results
// arriving during the slow write collect in a fresh list. With nothing gathered, no list number is
// used up.
void DirectRunnerRestoreListing::writeListingPending() {
  std::vector<std::string> taken;
  bool vexlo = false;
  std::string version;
  {
    MutexLock lock(selectedMu_);
    MutexLock state(r_.mu_);
    taken.swap(r_.state_.mSelectedFilePaths);
    vexlo = r_.state_.mIsVexloUser;
    version = r_.state_.presentSnapshotFolderVersion;
  }
  if (taken.empty()) return;
  if (vexlo) writeRestoreSetToOperationFiles(std::move(taken));
  else writeRestoreSet(taken, version);
}

void DirectRunnerRestoreListing::searchDidFinishSuccessfully(SearchControllerBase& controller) {
  std::string session;
  {
    MutexLock lock(r_.mu_);
    session = r_.state_.mSessionFilePath.empty() ? r_.services_.job->sessionFilePath() : r_.state_.mSessionFilePath;
  }
  if (controller.FileCount() == 0) {
    const std::string line = "Empty Folder encountered for restore: " + controller.rootPath();
    logger().logDaemonSession(line, true);
    if (!session.empty()) logger().writeSessionLog(line, session, true);
  }
  {
    MutexLock lock(r_.mu_);
    if (r_.state_.mIsBackupCancel) return;
  }
  // The remainder is written before the next folder begins, because nextRestoreFolder replaces the
  // folder and version that the writers read from the state.
  writeListingPending();
  if (nextRestoreFolder()) return;
  finishRestoreListing(true);
  // Looked at only after the last folder: if the whole set produced no list, no engine will finish
  // the run, so it is ended here.
  if (r_.state().mBackupsetFileCount == 0) r_.endEmptyRestore(true);
}

// Tells an error that concerns the account, which ends the whole run, from one that concerns a
// single folder, after which the next folder is searched.
void DirectRunnerRestoreListing::searchDidFailWithError(const std::string& error, SearchControllerBase& controller) {
  std::string session;
  std::size_t pending = 0;
  {
    MutexLock lock(r_.mu_);
    if (r_.state_.mIsBackupCancel) return;
    session = r_.state_.mSessionFilePath.empty() ? r_.services_.job->sessionFilePath() : r_.state_.mSessionFilePath;
    pending = r_.state_.mSelectedFilePaths.size();
  }
  if (pending >= 2 * rules::kPathsPerList) writeListingPending();
  if (controller.FileCount() == 0) {
    // An account error is looked for only when the search found nothing; after partial results the
    // listing carries on.
    if (const auto end = rules::searchAccountEnd(error)) {
      logger().logDaemonSession(end->daemonSessionText, true);
      if (!session.empty()) {
        logger().writeSessionLog(end->sessionText, session, true);
        logger().writeSessionLog(end->sessionText, session + ".summary", true);
      }
      daemonTrace("Encounterd error while searching for restore is : " + error);
      daemonTrace("searchDidFailWithError...Failed to search IN TarselDaemonController");
      {
        MutexLock lock(r_.mu_);
        daemonTrace("mBackupsetFileCount is (" + std::to_string(r_.state_.mBackupsetFileCount) + ")");
        if (end->row == 3) r_.state_.mAccountUnderMaintananceErrFlag = true;
      }
      r_.reportFailedRun(fillPlaceholders(end->notificationText, {r_.services_.job->tarselUserName()}),
                      end->row == 4 ? "sendNotificationReports 10" : "sendNotificationReports 9");
      // Rows 1 and 4 also drop the process file list, before the run is ended. After endStoppedRun
      // the remaining folders are not searched.
      if (end->row == 1 || end->row == 4) r_.deleteProcessFileList();
      r_.endStoppedRun(std::nullopt);
      return;
    }
    const std::string line = "Empty Folder encountered for restore: " + controller.rootPath();
    logger().logDaemonSession(line, true);
    if (!session.empty()) logger().writeSessionLog(line, session, true);
  }
  // The next folder, or the end of the listing without a progress notice.
  if (nextRestoreFolder()) return;
  finishRestoreListing(false);
  const DirectRunnerState s = r_.state();
  // The run ends as empty only if this search found nothing, no list was counted and at least one
  // engine has not started.
  if (controller.FileCount() == 0 && (s.isEngine1Started == 0 || s.isEngine2Started == 0) && s.mBackupsetFileCount == 0)
    r_.endEmptyRestore(true);
}

// Moves on to the following selected folder and answers whether a search was started. With three
// folders the index goes 1, 2, 3, and 3 answers false, as does a cancel. Folder 0 is started by
// writeRestoreSetObjectsToFile.
bool DirectRunnerRestoreListing::nextRestoreFolder() {
  std::size_t at = 0;
  {
    MutexLock lock(r_.mu_);
    DirectRunnerState& s = r_.state_;
    s.mFolderCountForRelativeRestore += 1;
    at = static_cast<std::size_t>(s.mFolderCountForRelativeRestore);
    if (at >= s.mFolderSetForRelativeRestore.size() || s.mIsBackupCancel) return false;
  }
  return startFolderSearchAt(at);
}

// The search of selected folder `at`: a storage-service account's first
// folder is searched with the key "/", every later one from "<folder>/";
// an rsync-module account's from "<version>/<inner path>/".
bool DirectRunnerRestoreListing::startFolderSearchAt(std::size_t at) {
  RestoreFolderSearch search;
  std::uint64_t start = 0;
  {
    MutexLock lock(r_.mu_);
    DirectRunnerState& s = r_.state_;
    if (at >= s.mFolderSetForRelativeRestore.size() || !r_.services_.startFolderSearch) return false;
    const std::string folder = s.mFolderSetForRelativeRestore[at];
    search.vexloAccount = s.mIsVexloUser;
    if (s.mIsVexloUser) {
      search.rootPath = at == 0 ? folder : folder + "/";
      search.searchKey = at == 0 ? "/" : "";
    } else {
      // A path that does not split into version and inner path is searched whole, with an empty
      // version.
      const auto parts = MVUtility::parentFolderAndFilePath(folder);
      search.snapshotVersion = parts ? (*parts)[0] : "";
      search.parentFolder = parts ? (*parts)[1] : folder;
      // "<version>/<inner path>/", the inner path's own leading "/" not doubled.
      const bool rooted = !search.parentFolder.empty() && search.parentFolder.front() == '/';
      // Version "v1" with "/docs" or with "docs" gives "v1/docs/" in both cases.
      search.rootPath = search.snapshotVersion + (rooted ? "" : "/") + search.parentFolder + "/";
    }
    // The callbacks and writers read these fields, possibly on the search's thread, so they are
    // set before the search starts.
    s.mFolderForRelativeRestoreWrite = folder;
    s.presentSnapshotFolderVersion = search.snapshotVersion;
    s.searchParentFolder = search.parentFolder;
    start = ++folderSearchStarts_;
  }
  // Called without r_.mu_, which the callbacks lock and which may be needed before this call
  // returns.
  auto controller = r_.services_.startFolderSearch(search, r_);
  if (!controller) {
    // No search could be made for the folder: it counts as an empty one.
    daemonTrace("Empty Folder encountered for restore: " + search.rootPath);
    // This leads back into startFolderSearchAt for the next index, so folders that cannot be
    // searched are passed over until one starts or the queue ends.
    return nextRestoreFolder();
  }
  // The search may have ended (and the next begun) before it was answered:
  // then it is not kept. A search let go is freed off its own callbacks.
  std::shared_ptr<SearchControllerBase> givenUp;
  {
    MutexLock lock(r_.mu_);
    // If search 1 ends early, its callback may start search 2 and raise the counter to 2. Back in
    // the first call, start is still 1, so the old search is let go instead of replacing the newer
    // one.
    if (folderSearchStarts_ == start && !r_.state_.isSearchFinished) {
      givenUp = std::move(r_.fetchFiles_);
      r_.fetchFiles_ = std::move(controller);
    } else {
      givenUp = std::move(controller);
    }
  }
  r_.releaseSearchLater(std::move(givenUp));
  return true;
}

// Closes the listing for either outcome. It only traces that nothing was written; ending such a
// run is left to the callers.
void DirectRunnerRestoreListing::finishRestoreListing(bool withProgressNotice) {
  if (withProgressNotice) r_.sendSizeCalculated();
  std::int64_t written = 0;
  std::shared_ptr<SearchControllerBase> givenUp;
  {
    MutexLock lock(r_.mu_);
    // isSearchFinished also stops startFolderSearchAt from keeping a search that is handed over
    // late, and the cleared queue makes a later nextRestoreFolder answer false.
    r_.state_.mFilesEnumerationDone = r_.state_.isSearchFinished = true;
    r_.state_.mFolderSetForRelativeRestore.clear();
    written = r_.state_.mBackupsetFileCount;
    givenUp = std::move(r_.fetchFiles_);
  }
  r_.releaseSearchLater(std::move(givenUp));
  daemonTrace(withProgressNotice ? "searchDidFinishSuccessfully...Done TarselDaemonController"
                           : "searchDidFailure: finished search in didFailure daemoncontroller");
  if (written == 0) daemonTrace("No list file was written: nothing to restore");
}

// ---- the restore list writers

void DirectRunnerRestoreListing::writeRestoreSetToOperationFiles(std::vector<std::string> paths) {
  std::string folder;
  {
    MutexLock lock(r_.mu_);
    r_.state_.mFilesEnumerationDone = false;
    folder = r_.state_.mFolderForRelativeRestoreWrite;
  }
  if (paths.empty()) return;
  const bool marked = paths.front() == kMarker;
  // The marker is taken out so that it is neither counted as a file nor shifts the alternation; it
  // is handed to the alternator separately.
  if (marked) paths.erase(paths.begin());
  // Index 0, 2, 4 ... to engine 2, the others to engine 1 (list 0 is engine 1's).
  TwoListAlternator lists(
      rules::kPathsPerList, 1,
      [&](std::vector<std::string>& entries, int list) {
        // The number is drawn first because it names the list file, and listWritten follows the
        // write. Alternator lists 0 and 1 become engines 1 and 2.
        const std::int64_t number = r_.numberNextList(false);
        r_.writeBackupSetList(entries, number, list + 1);
        r_.listWritten(number, false);
      },
      marked ? std::optional<std::string>(kMarker) : std::nullopt);
  for (auto& path : paths) {
    // Marked paths go in as selected; searched ones are rewritten relative to the folder being
    // restored. The count is locked only after add, as add may call the list writer.
    lists.add(marked ? std::move(path) : rules::relativeRestoreEntry(path, folder));
    MutexLock lock(r_.mu_);
    r_.state_.mTotalFileCount += 1;
  }
  lists.finish();
}

// Writes one list whose entries all lie under parentFolder, and starts the engine if this is its
// first list.
void DirectRunnerRestoreListing::writeRestoreSetList(const std::vector<std::string>& entries, const std::string& parentFolder,
                                       std::int64_t number, std::int64_t engine) {
  const std::string path = r_.listPath(number, false);
  std::vector<std::string> lines;
  for (const auto& e : entries)
    if (rules::isListLine(e)) lines.push_back(e);
  const std::string text = engine_command_line::joinLines(lines);
  if (path.empty() || !r_.writeFile(path, text, parentFolder)) return;  // an engine starts only on a written list
  bool start = false;
  {
    MutexLock lock(r_.mu_);
    std::int64_t& started = engine == 1 ? r_.state_.isEngine1Started : r_.state_.isEngine2Started;
    // An engine number other than 1 or 2 still gets its list but starts nothing. The decision is
    // made under the lock and the engine is started after it is released.
    if ((engine == 1 || engine == 2) && started == 0) start = true;
  }
  if (start) r_.startEngineOn(static_cast<int>(engine), path);
}

void DirectRunnerRestoreListing::writeRestoreSet(const std::vector<std::string>& paths, const std::string& parentFolder) {
  TwoListAlternator lists(rules::kPathsPerList, 1, [&](std::vector<std::string>& entries, int list) {
    const std::int64_t number = r_.numberNextList(false);
    writeRestoreSetList(entries, parentFolder, number, list + 1);
    r_.listWritten(number, false);
  });
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i % 50 == 0) r_.clock_.sleepFor(kWriterPause);
    lists.add(paths[i]);
    MutexLock lock(r_.mu_);
    r_.state_.mTotalFileCount += 1;
  }
  lists.finish();
}

// Writes individually selected files of an rsync-module account. Lists hold bare file names under
// one parent folder, so a list must never mix folders; files are grouped only while neighbours
// share a folder, and the input is not sorted.
void DirectRunnerRestoreListing::writeRestoreFiles(const std::vector<std::string>& paths) {
  std::string present;
  std::vector<std::string> held[2];
  // Writes under the folder in present, so it must run before present moves on. An empty list
  // returns without using a number.
  auto flush = [&](int list) {
    if (held[list].empty()) return;
    const std::int64_t number = r_.numberNextList(false);
    writeRestoreSetList(held[list], present, number, list + 1);
    r_.listWritten(number, false);
    held[list].clear();
  };
  // Version "v1" with inner path "/docs/a.txt" gives "v1/docs", and without a version "/docs". An
  // empty result becomes "/".
  auto folderOf = [](const std::string& path, const std::string& version) {
    const auto parts = MVUtility::parentFolderAndFilePath(path);
    std::string folder = deletingLastPathComponent(parts ? (*parts)[1] : path);
    if (!version.empty()) folder = version + folder;
    return folder.empty() ? std::string("/") : folder;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto parts = MVUtility::parentFolderAndFilePath(paths[i]);
    const std::string version = parts ? (*parts)[0] : "";
    const std::string inner = parts ? (*parts)[1] : paths[i];
    {
      MutexLock lock(r_.mu_);
      r_.state_.presentSnapshotFolderVersion = version;
      r_.state_.mTotalFileCount += 1;
    }
    // Index 0, 2, 4 ... to engine 2, the others to engine 1.
    held[i % 2 == 0 ? 1 : 0].push_back(lastPathComponent(inner));
    if (i % 50 == 0) r_.clock_.sleepFor(kWriterPause);
    present = folderOf(paths[i], version);
    {
      MutexLock lock(r_.mu_);
      r_.state_.presentFolderPath = present;
    }
    // Looks one path ahead to see whether the folder changes. The last path compares with itself,
    // leaving its names to the two flushes after the loop.
    const std::string next = i + 1 < paths.size() ? folderOf(paths[i + 1], snapshotVersion(paths[i + 1])) : present;
    // A full list is flushed alone, but a change of folder flushes both. For docs/a, docs/b,
    // pics/c of one version, a and b are written after b, and c is written at the end.
    for (int list = 0; list < 2; ++list)
      if (held[list].size() >= rules::kPathsPerList || present != next) flush(list);
  }
  flush(0);
  flush(1);
}

}  // namespace tarsel
