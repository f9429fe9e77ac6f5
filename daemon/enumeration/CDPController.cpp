/*
 * Reports file changes in a user's backup set to an owner. startCDP reads the set and starts a
 * thread that pauses, gives the folders to the watcher, rescans for changes made meanwhile and
 * then starts monitoring. Events enter through eventOccured, which queues them; on the queue,
 * filterEvents drops each one or makes a typed record of it, and updateCDP hands that to the
 * owner. Rescans use the same queue, so they keep their order with the events. mu_ guards the
 * owner, the watch list and the queue pointer, and stopCDP ends the work through isCDPStopped_.
 */
#include "daemon/enumeration/CDPController.h"

#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/enumeration/DirectoryWalk.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireLoop.h"

namespace tarsel {

namespace {

constexpr auto kPauseBeforeWatching = std::chrono::seconds(2);

// File times come from the kernel's own (coarse) clock, not from the
// daemon's Clock: a rescan compares them with the kernel's time, taken a
// little early so that a stamp a tick behind the moment still counts.
struct timespec fileSystemTimeAgo(std::chrono::seconds slack) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= static_cast<time_t>(slack.count());
  return now;
}

bool changedSince(const struct stat& st, const struct timespec& since) {
  // Equality counts as changed: with since at 100 s and 500 ns, a stamp of exactly that passes and
  // one of 100 s and 499 ns does not.
  auto atOrAfter = [&](const struct timespec& t) {
    return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
  };
  // The change time too: a copy that keeps the source's modification time
  // still changes the file's inode.
  return atOrAfter(st.st_mtim) || atOrAfter(st.st_ctim);
}

// Hands the callback each visited regular file whose stamps are recent enough; folders, links and
// items that could not be examined are passed over. The stop flag is held by reference, so a stop
// set during the walk takes effect at the next item.
class ChangedFilesWalk final : public DirectoryWalk::Visitor {
 public:
  ChangedFilesWalk(const struct timespec& since, const std::atomic<bool>& stopped,
                   std::function<void(const std::string&)> changed)
      : since_(since), stopped_(stopped), changed_(std::move(changed)) {}
  DirectoryWalk::Next visit(const DirectoryWalk::Item& item) override {
    if (stopped_) return DirectoryWalk::Next::Stop;
    if (item.statError == 0 && S_ISREG(item.facts.st_mode) && changedSince(item.facts, since_)) changed_(item.path);
    return DirectoryWalk::Next::Continue;
  }
  void listingFailed(const std::string& folder, int error) override {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "CDP rescan could not list " + folder + ": " + std::strerror(error), false);
  }

 private:
  const struct timespec since_;
  const std::atomic<bool>& stopped_;
  std::function<void(const std::string&)> changed_;
};

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string_view lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The root keeps its slash: "/a/b" gives "/a", "/a" gives "/", and a path without a slash gives an
// empty string.
std::string parentOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Value record(const char* type, Value details) {
  return Value::makeDictionary({{"Type", Value(type)}, {"data", std::move(details)}});
}

}  // namespace

CDPController::CDPController(std::string userName, std::string profileName, std::string bckUpType, bool fromVexlo,
                             Services services)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      bckUpType_(std::move(bckUpType)),
      isCDPFromVexloAccount_(fromVexlo),
      services_(std::move(services)),
      clock_(&requireClock(services_.clock, "CDPController")) {
  (void)requireLoop(services_.watcher.deliveryLoop, "CDPController");
  if (services_.mounts)
    for (std::string root : services_.mounts->mountRoots()) {
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      // Roots are kept without a trailing slash because isInsideVolumeFolder looks for the slash
      // right after them. "/" is left out, since every absolute path would otherwise count as
      // lying on another volume.
      if (!root.empty() && root != "/") volumeFolders_.push_back(std::move(root));
    }
  // The system's temporary folders, where applications save before moving
  // the result into place.
  for (const char* area : {"/tmp/", "/var/tmp/"}) temporaryAreas_.push_back(underRoot(area));
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      "CDP controller initializing " + userName_ + " " + profileName_ + " " + bckUpType_, false);
}

// The watch thread and the queued blocks use this object, so both must have ended before its
// members are destroyed.
CDPController::~CDPController() {
  stopCDP();
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      "CDP controller releasing " + userName_ + " " + profileName_ + " " + bckUpType_, false);
}

void CDPController::setMainController(CDPControllerOwner* owner) {
  MutexLock lock(mu_);
  mainController_ = owner;
}

std::vector<std::string> CDPController::folderWatchList() const {
  MutexLock lock(mu_);
  return folderWatchList_;
}

// Gives an empty list when the account store or home is missing, the user name is not a plain path
// component, or the plist cannot be read or is not an array; startCDP then watches nothing.
// Entries that are not strings, or are empty, are skipped. Any backup type other than "Online"
// reads the local set.
std::vector<std::string> CDPController::readBackupSet() const {
  std::vector<std::string> entries;
  if (!services_.accounts || !UserFiles::isNameComponent(userName_)) return entries;
  const auto home = services_.accounts->homeOf(profileName_);
  if (!home) return entries;
  const char* key = bckUpType_ == "Online" ? "BackupsetPath" : "LocalBackupsetPath";
  const auto file = UserFiles::readPlist(fillPlaceholders(MVLocalizedString(key), {*home, userName_}));
  if (!file || file->type() != Value::Type::Array) return entries;
  for (const auto& v : file->array())
    if (v.isString() && !v.string().empty()) entries.push_back(v.string());
  return entries;
}

// Sorts the entries into folders and files only when "/" is among them, for checkForVolume.
// Without "/" the flag alone makes checkForVolume return false, so the two sets are not consulted.
// This runs before the watch thread starts, which is why the later reads take no lock.
void CDPController::createFileAndFolderlist(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
  MVBackupProgressLogger::progressLogger().logDaemonTrace("In CDP controller set watch list for backup set:(" + list +
                                                              ")| isVexlo: " + (isCDPFromVexloAccount_ ? "1" : "0"),
                                                          false);
  if (std::find(entries.begin(), entries.end(), "/") == entries.end()) {
    mRootVolIsInBackupSet_ = false;
    return;
  }
  mFoldersInBackupSet_.clear();
  mFilesInBackupSet_.clear();
  mRootVolIsInBackupSet_ = true;
  for (const auto& e : entries) {
    if (e == "/") continue;
    if (FSWatcher::isDirectory(e)) mFoldersInBackupSet_.insert(e);
    else mFilesInBackupSet_.insert(e);
  }
}

void CDPController::startCDP() {
  if (watchThread_.joinable()) return;  // a controller watches once
  isCDPStopped_ = false;
  // Taken before the set is read and before the pause, so that the first rescan covers changes
  // made during both.
  rescanSince_ = fileSystemTimeAgo(std::chrono::seconds(1));
  mWatcher_ = std::make_unique<FSWatcher>(services_.watcher);
  const auto entries = readBackupSet();
  createFileAndFolderlist(entries);
  if (entries.empty()) return;
  {
    // The list and the queue must be in place before the thread starts, because its first rescan
    // uses them. With an empty set neither is made, and eventOccured drops what it gets.
    MutexLock lock(mu_);
    folderWatchList_ = entries;
    filesystemEventQueue_ = std::make_unique<DispatchQueue>("eventQueue", clock_);
  }
  watchThread_ = std::thread([this, entries] { startFolderWatch(entries, {".DS_Store"}); });
}

void CDPController::startFolderWatch(std::vector<std::string> folders, std::vector<std::string> excludes) {
  {
    MutexLock lock(mu_);
    // The wait ends early when stopCDP sets the flag and notifies, so a stop does not have to sit
    // out the two seconds.
    const bool stopped = clock_->waitFor(lock.native(), stopCv_, kPauseBeforeWatching,
                                         [this] { return isCDPStopped_.load(); });
    if (stopped) return;
  }
  mWatcher_->addPaths(folders);
  mWatcher_->SetExcludeFiles(excludes);
  // Set before monitoring starts, so that the first events already have a receiver.
  mWatcher_->setDelegate(this);
  if (isCDPStopped_) return;
  // The kernel reports changes from here on (it keeps them until they are
  // read); what changed since startCDP (a sign-in, the pause above) is found
  // by a walk, in order with the events. A stop ends the walk; the queue
  // outlives it (stopCDP waits for this thread before it lets the queue go).
  DispatchQueue* queue = nullptr;
  {
    MutexLock lock(mu_);
    queue = filesystemEventQueue_.get();
  }
  // Blocks this thread until the rescan has run, so monitoring starts only after it. mu_ is free
  // by now, as it has to be: the rescan locks it itself through folderWatchList() and updateCDP().
  if (queue) queue->sync([this] { rescanChanges("the watch was being set up"); });
  if (isCDPStopped_) return;
  (void)mWatcher_->startMonitoring();
}

// The order matters: set the flag, take the queue away, stop the watcher, join the thread, and
// only then destroy the queue. The thread may still be inside sync() on that queue, so it has to
// be joined first. A second call finds nothing left to join or release.
void CDPController::stopCDP() {
  std::unique_ptr<DispatchQueue> queue;
  {
    MutexLock lock(mu_);
    if (!isCDPStopped_)
      MVBackupProgressLogger::progressLogger().logDaemonTrace("Stop CDP controller", false);
    // Set under mu_, so startFolderWatch cannot miss the notification between testing the flag and
    // going to sleep.
    isCDPStopped_ = true;
    stopCv_.notify_all();
    // Moved to a local so that it can be destroyed with mu_ unlocked; queued blocks take that lock
    // and would otherwise never finish.
    queue = std::move(filesystemEventQueue_);
  }
  if (mWatcher_) {
    mWatcher_->addPaths({});
    mWatcher_->stopMonitoring();
  }
  // A thread cannot join itself, so the join is skipped when the stop comes from the watch thread.
  if (watchThread_.joinable() && watchThread_.get_id() != std::this_thread::get_id()) watchThread_.join();
  // Only after the join, because startFolderWatch sets the delegate on that thread and could put
  // it back.
  if (mWatcher_) mWatcher_->setDelegate(nullptr);
  // Lets queued events run (each sees the stop and drops itself) and waits
  // for an owner call in progress.
  queue.reset();
}

// Only queues a copy of the event, which keeps the file checks off the watcher's delivery. The
// stop test and the queueing share one lock, so stopCDP cannot take the queue away between them.
void CDPController::eventOccured(const FSData& data) {
  MutexLock lock(mu_);
  if (isCDPStopped_ || !filesystemEventQueue_) return;
  filesystemEventQueue_->async([this, data] { filterEvents(data); });
}

bool CDPController::isInsideVolumeFolder(const std::string& path) const {
  return std::any_of(volumeFolders_.begin(), volumeFolders_.end(), [&](const std::string& root) {
    // The character after the root must be a slash or the end: "/mnt/a" covers "/mnt/a" and
    // "/mnt/a/x" but not "/mnt/ab".
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
  });
}

bool CDPController::isTemporaryArea(const std::string& path) const {
  return std::any_of(temporaryAreas_.begin(), temporaryAreas_.end(),
                     [&](const std::string& area) { return path.compare(0, area.size(), area) == 0; });
}

// True when a path is to be dropped because it lies on another mounted volume and was not chosen
// there. With "/" and "/mnt/a/docs" in the set and "/mnt/a" mounted, "/mnt/a/music/y" is dropped
// and "/mnt/a/docs/x" is kept.
bool CDPController::checkForVolume(const std::string& path) const {
  if (!mRootVolIsInBackupSet_ || !isInsideVolumeFolder(path) || mFilesInBackupSet_.count(path)) return false;
  return std::none_of(mFoldersInBackupSet_.begin(), mFoldersInBackupSet_.end(), [&](const std::string& folder) {
    return !folder.empty() && path.compare(0, folder.size(), folder) == 0;
  });
}

bool CDPController::shouldExcludeFile(const std::string& path) const {
  const std::string_view name = lastComponent(path);
  if (name.substr(0, 2) == ".~" || endsWith(path, ".DS_Store") || endsWith(path, "..namedfork/rsrc") ||
      name.find(".sb-") != std::string_view::npos || endsWith(path, "Icon\r") || endsWith(path, "Spotlight"))
    return true;
  // Other volumes, when the whole startup disk is protected: only what lies
  // in an entry chosen on them counts.
  return checkForVolume(path);
}

// Without an owner nothing is excluded. For user types 1 and 2 the enumeration service decides,
// and no answer counts as not excluded; other types, and any type once stopped, fall back to the
// name and volume rules of shouldExcludeFile.
bool CDPController::shouldExcludeFromEnumeration(const std::string& path) {
  {
    MutexLock lock(mu_);
    if (!mainController_) return false;
  }
  const std::int32_t type = services_.accountKinds ? services_.accountKinds->typeOfUser(userName_) : 0;
  if ((type == 1 || type == 2) && !isCDPStopped_) {
    if (!services_.enumerations) return false;
    return services_.enumerations->shouldExcludeFromEnumerationForFolder(profileName_, userName_, bckUpType_, path)
        .value_or(false);
  }
  return shouldExcludeFile(path);
}

// True only when a rename takes a folder from an excluded path to one that is not excluded and
// matches a watched entry. filterEvents then reports "FolderMove" in place of the type it would
// have used.
bool CDPController::shouldReenumerateForExcludedFolder(const Value& details) {
  const std::string newPath = details.stringFor("newPath");
  const std::string filePath = details.stringFor("filePath");
  if (shouldExcludeFromEnumeration(newPath) || !shouldExcludeFromEnumeration(filePath)) return false;
  for (const auto& entry : folderWatchList()) {
    if (!entry.empty() && contains(newPath, entry)) {
      MVBackupProgressLogger::progressLogger().logDedupTrace(
          "Start enumeration to update renamed folder " + newPath + " isRenamedFolderNotExcluded 1", false);
      return true;
    }
  }
  return false;
}

// Uses lstat to judge the item itself and not a link's target; sockets are refused as well. An
// item that no longer exists gives false, so this check does not hold back its event.
bool CDPController::shouldExcludeSymbolicLink(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Names are compared byte for byte by the file system here, so an item that
// exists under the path exists under exactly that name.
bool CDPController::isCaseSenstiveFileExist(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike the lstat checks around it. When the item is already gone the record is
// still complete, with an empty date, size 0 and isFolder false.
Value CDPController::getFileDetails(const std::string& path) {
  struct stat st{};
  Value d = Value::makeDictionary({{"filePath", Value(path)}});
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    d.set("LMD", Value(MVUtility::convertDateFormatToGMT(std::to_string(static_cast<long long>(st.st_mtime)))));
    d.set("fileSize", Value(static_cast<std::int64_t>(st.st_size)));
    d.set("isFolder", Value(S_ISDIR(st.st_mode)));
  } else {
    d.set("LMD", Value(""));
    d.set("fileSize", Value(std::int64_t{0}));
    d.set("isFolder", Value(false));
  }
  return d;
}

void CDPController::rescanChanges(const char* why) {
  if (isCDPStopped_) return;
  const struct timespec since = rescanSince_;
  // The next rescan starts where this one starts: changes made while it
  // walks are seen by it or by the next.
  rescanSince_ = fileSystemTimeAgo(std::chrono::seconds(1));
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      std::string("CDP rescan of the watched folders: ") + why, false);
  std::optional<MeasuringUser> rights;
  // The walk is given the profile user's name, uid and gid when the account is found, and goes
  // without them otherwise.
  if (services_.accounts)
    if (auto user = services_.accounts->byName(profileName_)) rights = MeasuringUser{user->name, user->uid, user->gid};
  const DirectoryWalk walk(rights);
  std::size_t reported = 0;
  auto report = [&](const std::string& path) {
    if (isCDPStopped_ || shouldExcludeFile(path) || shouldExcludeSymbolicLink(path)) return;
    // A rescan sees only the present state of a file, so new and altered files are both reported
    // as "Content_Modified". Deleted items leave nothing to find and give no record.
    Value rec = record("Content_Modified", getFileDetails(path));
    rec.set("backUpType", Value(bckUpType_));
    updateCDP(std::move(rec));
    ++reported;
  };
  ChangedFilesWalk visitor(since, isCDPStopped_, report);
  for (const auto& entry : folderWatchList()) {
    if (isCDPStopped_) return;
    // The whole startup disk is not walked: the entries chosen on it are.
    if (entry == "/") continue;
    struct stat st {};
    // Entries that are gone are skipped. Since lstat does not follow links, an entry that is
    // itself a link is neither walked nor reported.
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk.walk(entry, visitor);
    else if (S_ISREG(st.st_mode) && changedSince(st, since)) report(entry);
  }
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      "CDP rescan reported " + std::to_string(reported) + " changed file(s)", false);
}

// Runs on the event queue. An overflow leads to a rescan; any other event goes down the chain
// below, where the first matching branch decides, so moving a branch changes the result.
void CDPController::filterEvents(const FSData& data) {
  if (isCDPStopped_) return;
  if (data.type == FileSystemEvent::kOverflow) {
    rescanChanges("the kernel dropped file-system events");
    return;
  }
  std::string path1 = data.path1, path2 = data.path2;
  // Drops one slash of a doubled start, "//home/a" becoming "/home/a", because the checks below
  // compare path prefixes.
  if (path1.rfind("//", 0) == 0) path1.erase(0, 1);
  if (path2.rfind("//", 0) == 0) path2.erase(0, 1);
  if (checkForVolume(path1)) return;
  // Looked up once, so that the rename branch and the code 12 branch judge by the same answer.
  const bool path1Exists = isCaseSenstiveFileExist(path1);
  const std::int32_t code = data.type;
  // Stays empty when no branch matches or the item is a link or socket; nothing is then sent.
  std::optional<Value> rec;

  // Details of the new path of a rename, with the old one as "filePath".
  auto renameDetails = [&](bool folder) {
    // Date and size are read from the new path, where the item now is; "filePath" is then changed
    // to the old one.
    Value details = getFileDetails(path2);
    details.set("filePath", Value(path1));
    details.set("newPath", Value(path2));
    details.set("isFolder", Value(folder));
    return details;
  };

  if (code == 0 && !shouldExcludeSymbolicLink(path1)) {
    rec = record("Creation", getFileDetails(path1));
  } else if (code == 7 && !path1.empty() && !shouldExcludeSymbolicLink(path1)) {
    rec = record("Creation", getFileDetails(path1));
  } else if ((code == 4 || code == 6 || code == 9) && path2.empty() && !path1.empty() &&
             !shouldExcludeSymbolicLink(path1)) {
    rec = record("Content_Modified", getFileDetails(path1));
  } else if (code == 11 && !path2.empty() && isTemporaryArea(path1)) {
    // This branch has to stand before the general rename below. A file saved as "/tmp/x" and moved
    // to "/home/a/doc" is then reported as the creation of "doc", without naming the temporary
    // path.
    if (!shouldExcludeSymbolicLink(path2)) {
      if (FSWatcher::isDirectory(path2)) rec = record("FolderMove", renameDetails(true));
      else rec = record("Creation", getFileDetails(path2));
    }
  } else if ((code == 3 || code == 11) && isCaseSenstiveFileExist(path2) && !path1Exists) {
    if (!shouldExcludeSymbolicLink(path2)) {
      // Reached when the new path exists and the old one is gone, which marks a completed rename.
      if (FSWatcher::isDirectory(path2)) {
        Value details = renameDetails(true);
        // "FolderMove" stands when the folder has to be enumerated again. Otherwise code 3 gives
        // "Rename", and code 11 gives "Rename" if the new path is excluded and "FolderMove" if it
        // is not.
        const char* type = "FolderMove";
        if (!shouldReenumerateForExcludedFolder(details))
          type = code == 3 ? "Rename" : (shouldExcludeFromEnumeration(path2) ? "Rename" : "FolderMove");
        rec = record(type, std::move(details));
      } else if (code == 3) {
        rec = record("Rename", renameDetails(false));
      } else if (!(shouldExcludeFile(path1) && shouldExcludeFile(path2))) {
        // With code 11 a file counts as new at its destination. It is dropped only when both names
        // are excluded, so a rename from an excluded name to an ordinary one is still reported.
        rec = record("Creation", getFileDetails(path2));
      }
    }
  } else if (code == 3) {
    // Takes the code 3 events left over: the new path does not exist or the old one still does.
    if (!shouldExcludeSymbolicLink(path2)) rec = record("Rename", renameDetails(FSWatcher::isDirectory(path2)));
  } else if ((code == 1 || code == 12) && !path1.empty()) {
    // Filled in by hand, since path1 is expected to be gone and has no date or size to read.
    Value details = Value::makeDictionary({{"LMD", Value("")}, {"filePath", Value(path1)}, {"fileSize", Value("0")}});
    if (!path2.empty()) details.set("newPath", Value(path2));
    details.set("isFolder", Value(FSWatcher::isDirectory(path2)));
    // Something exists at the old path again, so a "Delete" record would be wrong for it.
    if (code == 12 && path1Exists) {
      MVBackupProgressLogger::progressLogger().logDedupTrace(
          "Ignore rename delete case if file exist at given path: " + path1 + "\n", false);
      return;
    }
    const char* type = "Delete";
    // A new name in the same folder, "/a/x" to "/a/y", stays a plain "Delete". A changed parent,
    // "/a/x" to "/b/x", is checked for enumeration and may become "FolderMove".
    if (code == 12 && !path2.empty() &&
        !(lastComponent(path1) != lastComponent(path2) && parentOf(path1) == parentOf(path2))) {
      MVBackupProgressLogger::progressLogger().logDedupTrace(
          "Parent Rename case to consider for re-enuemration: " + path1 + " -> " + path2 + "\n", false);
      if (shouldReenumerateForExcludedFolder(details)) type = "FolderMove";
    }
    rec = record(type, std::move(details));
  }
  if (!rec) return;
  rec->set("backUpType", Value(bckUpType_));
  if (!isCDPStopped_) updateCDP(std::move(*rec));
}

void CDPController::updateCDP(Value rec) {
  CDPControllerOwner* owner = nullptr;
  {
    MutexLock lock(mu_);
    owner = mainController_;
  }
  // Called with mu_ released, so the owner can call back into methods that lock it, such as
  // folderWatchList().
  if (owner && !isCDPStopped_) owner->updateCDP(rec);
}

}  // namespace tarsel
