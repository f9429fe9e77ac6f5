// DataBaseController: the cleanup table of the cleanup database, the cleanup
// list files, the periodic selection with its missing-since dates, and the
// check that a backup-set root is really there before any of its files can be
// listed as deleted.
//
// Folders and their subtrees are selected by byte ranges of NAME and files by
// equality, never by LIKE: a cleanup of "/a_b/" must not reach "/axb/".

#include "daemon/database/controller/DataBaseControllerCleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/backup/CleanupTable.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/controller/DataBaseControllerWork.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Paths held in memory before a list is flushed to disk. With 12000 selected files the full list
// is written as 5000, 5000 and a final 2000.
constexpr std::size_t kListBatch = 5000;

// Uses lstat so that a symbolic link counts as present even when its target is gone; the link
// itself is what was backed up under that path.
bool existsOnDisk(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// True when `inner` is `outer` or lies below it (component-wise).
bool isAtOrBelow(std::string_view inner, std::string_view outer) {
  while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  // The root needs its own case. For "/home" the general test below would look at index 1, find
  // 'h' instead of a slash, and wrongly report that it is not below "/".
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  if (inner.substr(0, outer.size()) != outer) return false;
  // A shared prefix is not enough: "/a/bc" starts with "/a/b", but the character at index 4 is
  // 'c', so it is a sibling and not a child.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

// Mount points that /etc/fstab names (under the system root), "\040" and the
// other octal escapes undone; "/" and swap are left out.
std::vector<std::string> fstabMountPoints() {
  std::vector<std::string> out;
  // If the table cannot be opened, the loop never runs and the empty result adds no condition to
  // the availability check.
  std::ifstream in(underRoot("/etc/fstab"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, point;
    // Drops lines with fewer than two fields, which includes blank ones, and comment lines.
    if (!(fields >> source >> point) || source.empty() || source[0] == '#') continue;
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size() && std::isdigit(static_cast<unsigned char>(point[i + 1]))) {
        // For "/mnt/My\040Disk" the three digits "040" read in base 8 give 32, a space. The step
        // of 3 together with the loop's own increment passes over all four characters of the
        // escape.
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    // Mount points such as "none" have no leading slash and are dropped here, since no backup path
    // can lie below them.
    if (decoded.empty() || decoded[0] != '/' || decoded == "/") continue;
    out.push_back(underRoot(decoded));
  }
  return out;
}

}  // namespace

// --- services ------------------------------------------------------------------------------------

void DataBaseControllerCleanup::setMountTable(std::shared_ptr<const MountTable> mounts) {
  // The lock covers only the pointer swap. Readers take their own shared_ptr under the same mutex,
  // so a table that is in use stays alive after it is replaced.
  std::lock_guard<std::mutex> g(c_.cleanupServicesMu_);
  c_.mountTable_ = std::move(mounts);
}

// May be left unset or set to null; removeCleanupRows then changes only the cleanup table.
void DataBaseControllerCleanup::setAccountDatabaseRemoval(std::shared_ptr<AccountDatabaseRemovalService> removal) {
  std::lock_guard<std::mutex> g(c_.cleanupServicesMu_);
  c_.accountDatabaseRemoval_ = std::move(removal);
}

// Answers false whenever there is doubt, because callers read a missing file below an available
// root as a deletion. The path must pass the mount-root test, the fstab test and the access test
// in turn; true says nothing about whether the path itself exists.
bool DataBaseControllerCleanup::isBackupSetRootAvailable(const std::string& rawPath) const {
  std::shared_ptr<const MountTable> mounts;
  {
    // Copies the pointer and releases the lock at once, so the mount queries and disk access below
    // do not hold up the setters.
    std::lock_guard<std::mutex> g(c_.cleanupServicesMu_);
    mounts = c_.mountTable_;
  }
  if (!mounts) return false;  // no mount table: nothing can be judged deleted
  // Brings the path to the standard form before the prefix comparisons, which work on plain text
  // and do not resolve anything.
  const std::string path = DatabaseLocations::standardize(rawPath);
  if (path.empty() || path[0] != '/') return false;
  const auto holder = mounts->mountContaining(path);
  if (!holder) return false;  // no mount table: nothing can be judged deleted
  // A path inside a mount root belongs to a volume that must be mounted.
  for (const auto& root : mounts->mountRoots()) {
    // Skips roots that do not contain the path, and also the root itself. With root "/media/u",
    // the path "/media/u" is not tested, while "/media/u/disk/docs" needs a volume mounted at or
    // above it.
    if (!isAtOrBelow(path, root) || path.size() <= DatabaseLocations::standardize(root).size()) continue;
    bool onVolume = false;
    for (const auto& v : mounts->volumes())
      if (isAtOrBelow(path, v.mountPoint)) onVolume = true;
    // Without this, an unplugged disk's leftover folder would be judged by the volume underneath
    // it, and its files would all look deleted.
    if (!onVolume) return false;
  }
  // A drive that /etc/fstab mounts at or above the path must be mounted
  // there: its empty mount point would make every file look deleted.
  for (const auto& point : fstabMountPoints())
    if (isAtOrBelow(path, point) && !isAtOrBelow(holder->mountPoint, point)) return false;
  // The volume that holds the path must be readable and writable. The path
  // itself may be gone: a file or folder the user deleted on a mounted volume
  // is exactly what the cleanup is for.
  return ::access(holder->mountPoint.c_str(), R_OK | W_OK) == 0;
}

// --- list files ------------------------------------------------------------------------------------

std::string DataBaseControllerCleanup::cleanupListPath(const char* key) const {
  // An unknown account or one without a home gives an empty path. Callers take that as "no list":
  // nothing is unlinked and nothing is appended.
  auto entry = c_.services_.accounts.byName(c_.profileName_);
  if (!entry || entry->home.empty()) return {};
  return fillPlaceholders(c_.services_.keyLookup(key), {entry->home, c_.userName_});
}

// Appends one path per line, creating the file on the first batch. A false result comes only from
// an empty path or from a failed creation; a file that exists but cannot be opened still gives
// true.
bool DataBaseControllerCleanup::appendToListFile(const std::string& path, const std::vector<std::string>& lines) {
  // Tested before the path, so an empty batch succeeds even when no list path could be formed.
  if (lines.empty()) return true;
  if (path.empty()) return false;
  // Joins the batch into one buffer so that a full batch normally costs one write call instead of
  // thousands.
  std::string bytes;
  for (const auto& l : lines) {
    bytes += l;
    bytes += '\n';
  }
  auto entry = c_.services_.accounts.byName(c_.profileName_);
  const std::string folder = dbforms::parentPath(path);
  if (!existsOnDisk(folder)) {
    // The error_code overload keeps a failure from throwing. If the folder is still missing, the
    // open below fails and the creation step reports it.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Only root can give the folder away. Without this a daemon running as root would leave a
    // folder in the user's home that the user does not own.
    if (entry && ::geteuid() == 0) (void)::lchown(folder.c_str(), entry->uid, entry->gid);
  }
  // The list lies in the user's folder: never follow a link planted there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may accept fewer bytes than asked, so the loop moves the pointer on and tries the
    // rest.
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
  }
  // The open has no O_CREAT, so ENOENT simply means that this is the first batch. A symbolic link
  // in the last component fails with a different error and therefore never reaches the creation
  // below.
  if (errno != ENOENT) return true;  // cannot be opened: the batch is lost, as before
  // The owner is passed along only when running as root with a known account; otherwise the new
  // file belongs to the running user anyway.
  Status s = entry && ::geteuid() == 0 ? writeFileAtomically(path, bytes, 0644, entry->uid, entry->gid)
                                       : writeFileAtomically(path, bytes, 0644);
  if (!s) dedupTrace("writeToCleanupFile: " + s.message());
  return s.isOk();
}

bool DataBaseControllerCleanup::writeToCleanupFile(const std::vector<std::string>& paths) {
  return appendToListFile(cleanupListPath("ArchiveCleanupFileList"), paths);
}

// The result is dropped on purpose: only the full list decides what the selection reports.
void DataBaseControllerCleanup::writeToDeletedCleanupFile(const std::vector<std::string>& paths) {
  (void)appendToListFile(cleanupListPath("ArchiveCleanupNewDBDeletedFileList"), paths);
}

// Works from the name alone and writes at once, without the batching used for the other lists.
// "/p/a.jpg" adds three lines, starting with "/p/a.jpg_THINT"; a video adds a fourth.
void DataBaseControllerCleanup::getThumbnailFilesIfSupported(const std::string& serverPath) {
  const bool image = MVUtility::isSupportedImageFile(serverPath, false);
  const bool video = MVUtility::isSupportedImageFile(serverPath, true);
  if (!image && !video) return;
  std::vector<std::string> names{serverPath + "_THINT", serverPath + "_THSML", serverPath + "_THTIN"};
  if (video) names.push_back(serverPath + "_THVID");
  (void)appendToListFile(cleanupListPath("ArchiveCleanupNewDbThumbnailList"), names);
}

// Returns the server-side path of a file that is gone from disk, or nullopt when there is nothing
// to delete. It also appends the thumbnail names to their list, so calling it twice for one path
// writes those lines twice.
std::optional<std::string> DataBaseControllerCleanup::getFileToDelete(const std::string& rawPath,
                                                                      const std::optional<std::string>& mpcName) {
  std::string path = rawPath;
  // Gives the path a leading slash first, because the comparison and the disk check below both
  // expect an absolute path.
  if (path.empty() || path[0] != '/') path = "/" + path;
  // Strips the computer name without regard to case. With the name "/PC1", "/pc1/home/a.txt"
  // becomes "/home/a.txt". A name without a leading slash cannot match, since the path starts with
  // one, and the path is then left whole.
  if (mpcName && !mpcName->empty() && path.size() >= mpcName->size()) {
    bool same = true;
    for (std::size_t i = 0; i < mpcName->size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(path[i])) ==
             std::tolower(static_cast<unsigned char>((*mpcName)[i]));
    if (same) path = path.substr(mpcName->size());
  }
  // Anything still on disk is not a deletion. This must follow the stripping, because the local
  // file system does not know the computer prefix.
  if (existsOnDisk(path)) return std::nullopt;
  std::string serverPath;
  // Account type 0 uses the local path unchanged; other types put the computer name in front and
  // so cannot answer without one.
  if (c_.accountType() == 0) {
    serverPath = path;
  } else {
    if (!mpcName) return std::nullopt;
    // Dropping the leading slash avoids a double separator: "PC1" and "/home/a.txt" give
    // "PC1/home/a.txt". The empty test is needed because substr(1) on an empty string throws.
    serverPath = *mpcName + "/" + (path.empty() ? path : path.substr(1));
  }
  // Reached with account type 0 when the path was exactly the computer name and stripping left
  // nothing.
  if (serverPath.empty()) return std::nullopt;
  getThumbnailFilesIfSupported(serverPath);
  return serverPath;
}

// --- writing the cleanup lists ---------------------------------------------------------------------

bool DataBaseControllerCleanup::fetchAndWriteFilesForCleanupForProfile(const std::string& profile, const std::string&,
                                                                       const std::vector<std::string>& backupSet) {
  return writeCleanupSelection(profile, backupSet, false);
}

bool DataBaseControllerCleanup::fetchAndWriteFilesForProductionCleanupForProfile(
    const std::string& profile, const std::string&, const std::vector<std::string>& backupSet) {
  return writeCleanupSelection(profile, backupSet, true);
}

// Rebuilds the list files from the cleanup table. All selected files go to the full list, and
// those missing on disk also go to the deleted list. The production form limits the selection to
// the current computer name.
bool DataBaseControllerCleanup::writeCleanupSelection(const std::string& profile,
                                                      const std::vector<std::string>& backupSet, bool production) {
  // The lists are only ever appended to, so the old ones must go before the queued work begins;
  // otherwise lines of an earlier run would be mixed in.
  for (const char* key : {"ArchiveCleanupNewDBDeletedFileList", "ArchiveCleanupFileList",
                          "ArchiveCleanupNewDbThumbnailList"}) {
    const std::string p = cleanupListPath(key);
    if (!p.empty()) ::unlink(p.c_str());
  }
  return c_.queuedWithWait<bool>(
      *c_.cleanupBackgroundQueue_, c_.shouldStopCleanupDBOperation_, false,
      [this, profile, backupSet, production]() -> std::optional<bool> {
        // The database is fetched inside the task, on the queue. Without it the task yields
        // nullopt instead of a result, as it does when the transaction fails.
        auto q = c_.cleanupDatabaseQ();
        if (!q) return std::nullopt;
        bool result = true;
        const std::string set = dbforms::backupSetName(profile);
        const std::string mpc = c_.services_.accountInfo.currentMPCNameForUser(c_.userName_);
        if (!q->inTransaction([&](DatabaseHandle& h, bool&) {
              std::vector<std::string> full;
              std::vector<std::string> deleted;
              for (const std::string& path : backupSet) {
                // Skips this root but goes on with the rest. Without the check, each file on an
                // absent volume would fail the disk test and be listed as deleted.
                if (!isBackupSetRootAvailable(path)) {
                  dedupTrace("fetchAndWriteFilesForCleanup: " + path + " is on a volume that is not mounted or not writable; skipped");
                  continue;
                }
                CleanupTable(h).forEachListedFile(
                    CleanupTable::PathSelection::of(path), set,
                    production ? std::optional<std::string>(mpc) : std::nullopt, [&](std::string filePath) {
                      // The returned server path serves only as a yes or no; the list receives the
                      // path as stored in the table. This copy must come before the next line,
                      // which moves the string away.
                      if (getFileToDelete(filePath, mpc)) deleted.push_back(filePath);
                      full.push_back(std::move(filePath));
                      if (full.size() >= kListBatch) {
                        result = writeToCleanupFile(full);
                        full.clear();
                      }
                      // The two buffers fill at different speeds, so each has its own flush.
                      // Clearing after the write is what keeps the lines from appearing twice.
                      if (deleted.size() >= kListBatch) {
                        writeToDeletedCleanupFile(deleted);
                        deleted.clear();
                      }
                    });
              }
              // Writes what is left below the batch size, for all roots together, since the
              // buffers are not emptied between roots.
              result = writeToCleanupFile(full);
              if (!deleted.empty()) writeToDeletedCleanupFile(deleted);
              if (!production) dedupTrace("fetchAndWriteFilesForCleanup Completed");
              if (h.hadError())
                dedupTrace(std::string(production ? "fetchAndWriteFilesForProductionCleanupForProfile"
                                                  : "fetchAndWriteFilesForCleanupForProfile") +
                           "  error " + h.lastErrorMessage() + " for path " + h.databasePath());
            }))
          return std::nullopt;
        return result;
      });
}

// --- adding and removing rows ----------------------------------------------------------------------

bool DataBaseControllerCleanup::addEntriesToCleanupTableWithFilePaths(const std::vector<std::string>& paths,
                                                                      const std::string& profile, DatabaseHandle& h,
                                                                      const std::string&) {
  // Opens no transaction of its own: the rows belong to whatever the caller has open on the
  // handle.
  BackupDatabase db(h);
  return BackupRecordWriter(db, c_.writerContext(profile, c_.shouldStopCleanupDBOperation_)).addCleanupEntries(paths);
}

void DataBaseControllerCleanup::updateCleanupTableForSyncFilePaths(const std::vector<std::string>& paths,
                                                                   const std::string& profile,
                                                                   const std::string& backupType) {
  // Captures copies, because the call returns without waiting and the caller's vectors may be gone
  // when the task runs. The captured this means the controller has to outlive its queue.
  c_.queuedWithoutWait(*c_.cleanupBackgroundQueue_, c_.shouldStopCleanupDBOperation_,
                       [this, paths, profile, backupType] {
                         auto q = c_.cleanupDatabaseQ();
                         if (!q) return;
                         q->inTransaction([&](DatabaseHandle& h, bool&) {
                           addEntriesToCleanupTableWithFilePaths(paths, profile, h, backupType);
                           if (h.hadError())
                             dedupTrace("UpdateCleanupTableForSyncFilePaths  error " + h.lastErrorMessage() +
                                        " for path " + h.databasePath());
                           h.ShrinkMemory();
                         });
                       });
}

// Queues the copy and returns a constant false, so the value tells nothing about the outcome;
// errors appear only in the trace.
bool DataBaseControllerCleanup::updateCleanupTableForProfile(const std::string& profile, const std::string&) {
  c_.queuedWithoutWait(*c_.cleanupBackgroundQueue_, c_.shouldStopCleanupDBOperation_, [this, profile] {
    auto q = c_.cleanupDatabaseQ();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      if (!CleanupTable(h).copyBackedUpFiles(dbforms::backupSetName(profile)))
        dedupTrace("updateCleanupTableForProfile  error " + h.lastErrorMessage() + " for path " + h.databasePath());
    });
  });
  return false;
}

// Removes the rows in two places: the cleanup table through the queue, and the account databases
// through the removal service. The second call does not wait for the first, so no order between
// them may be assumed.
void DataBaseControllerCleanup::removeCleanupRows(const std::vector<std::string>& paths, const std::string& profile,
                                                  const std::optional<std::string>& mpcName) {
  c_.queuedWithoutWait(*c_.cleanupBackgroundQueue_, c_.shouldStopCleanupDBOperation_, [this, paths, profile, mpcName] {
    auto q = c_.cleanupDatabaseQ();
    if (!q) return;
    const std::string set = dbforms::backupSetName(profile);
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      CleanupTable table(h);
      for (const std::string& path : paths) {
        // An empty path names no file or folder, so it is passed over before a selection is built
        // from it.
        if (path.empty()) continue;
        // A failure is traced and the loop goes on, so one bad path does not keep the others from
        // being removed.
        const bool ok = table.removeSelected(CleanupTable::PathSelection::of(path), set, mpcName);
        if (!ok) dedupTrace("deleteFilesFromFileTableWithFilePaths 1 error " + h.lastErrorMessage() + " ");
      }
    });
    if (mpcName)
      dedupTrace("removeDeletedFilesFromProductionMvfile_cleanup for file count: " + std::to_string(paths.size()));
  });
  std::shared_ptr<AccountDatabaseRemovalService> removal;
  {
    // Takes a copy under the lock and calls the service after releasing it, so a long removal does
    // not block the setters or the availability check.
    std::lock_guard<std::mutex> g(c_.cleanupServicesMu_);
    removal = c_.accountDatabaseRemoval_;
  }
  if (removal) removal->removeDeletedFiles(paths, profile, mpcName);
}

void DataBaseControllerCleanup::removeDeletedFilesFromMvfile_cleanup(const std::vector<std::string>& paths,
                                                                     const std::string& profile, const std::string&) {
  // No computer name is given, so the removal is not narrowed to one computer; the production form
  // below passes one.
  removeCleanupRows(paths, profile, std::nullopt);
}

void DataBaseControllerCleanup::removeDeletedFilesFromProductionMvfile_cleanup(const std::vector<std::string>& paths,
                                                                               const std::string& profile,
                                                                               const std::string&,
                                                                               const std::string& mpcName) {
  removeCleanupRows(paths, profile, mpcName);
}

// --- multi-computer folders ---------------------------------------------------------------------

std::optional<std::string> DataBaseControllerCleanup::fetchDiridProductionUserForParentFolderName(
    const std::string& folderPath, const std::string& mpcName, DatabaseHandle& h) {
  // Both names are bound: quotes in them are plain characters.
  auto id = BackupDatabase(h).folderDirIdForComputer(dbforms::folderName(folderPath), mpcName);
  if (!id) return std::nullopt;
  // Id 0 becomes "0", which stays distinct from nullopt for an unknown folder.
  return std::to_string(*id);
}

void DataBaseControllerCleanup::insertFolderNameInProductionDBWithName(const std::string& folderPath,
                                                                       const std::string& mpcName, DatabaseHandle& h) {
  if (folderPath.empty()) return;
  BackupDatabase db(h);
  // No profile is passed in, so the writer context uses the controller's own. The ancestors are
  // inserted along with the folder.
  BackupRecordWriter(db, c_.writerContext(c_.profileName_, c_.shouldStopCleanupDBOperation_))
      .insertFolderWithAncestorsForComputer(folderPath, mpcName);
}

// --- periodic selection and missing-since dates -------------------------------------------------------

std::vector<PeriodicCleanupRecord> DataBaseControllerCleanup::fetchFilesForPeriodicCleanupFromDBWithBackupset(
    const std::vector<std::string>& backupSet, const std::string& profile, const std::string& backupType,
    const std::string& backupTimeStamp) {
  // Holds the whole selection in memory. The visitor form below hands over one record at a time
  // and suits large sets better.
  std::vector<PeriodicCleanupRecord> out;
  forEachFileForPeriodicCleanup(backupSet, profile, backupType, backupTimeStamp,
                                [&](PeriodicCleanupRecord&& r) { out.push_back(std::move(r)); });
  return out;
}

// Calls visit once per candidate while the read is still going on, and passes an rvalue, so the
// visitor may move the record out. It should not keep a reference to it.
void DataBaseControllerCleanup::forEachFileForPeriodicCleanup(
    const std::vector<std::string>& backupSet, const std::string& profile, const std::string&,
    const std::string& backupTimeStamp, const std::function<void(PeriodicCleanupRecord&&)>& visit) {
  // Here the account type decides whether the computer name limits the selection, whereas the list
  // writers are told by their caller.
  const bool production = c_.accountType() == 0;
  const std::string mpc = c_.services_.accountInfo.currentMPCNameForUser(c_.userName_);
  const std::string set = dbforms::backupSetName(profile);
  (void)c_.directReadOn<bool>(c_.cleanupDatabaseQ(), false, [&](DatabaseHandle& h) {
    for (const std::string& path : backupSet) {
      // Same guard as for the list files: records from an absent volume must not reach the visitor
      // as candidates.
      if (!isBackupSetRootAvailable(path)) {
        dedupTrace("fetchFilesForPeriodicCleanup: " + path + " is on a volume that is not mounted or not writable; skipped");
        continue;
      }
      CleanupTable(h).forEachPeriodicCandidate(CleanupTable::PathSelection::of(path), backupTimeStamp, set,
                                               production ? std::optional<std::string>(mpc) : std::nullopt, visit);
    }
    return true;
  });
}

// Sets the date of each item by folder id and file name, creating folder rows that are missing.
// All items share one transaction on the cleanup queue.
void DataBaseControllerCleanup::updateSyncDates(const std::vector<SyncDateUpdate>& items, const std::string& profile,
                                                bool production) {
  c_.queuedWithoutWait(
      *c_.cleanupBackgroundQueue_, c_.shouldStopCleanupDBOperation_, [this, items, profile, production] {
        auto q = c_.cleanupDatabaseQ();
        if (!q) return;
        const std::string mpc = c_.services_.accountInfo.currentMPCNameForUser(c_.userName_);
        q->inTransaction([&](DatabaseHandle& h, bool&) {
          BackupDatabase db(h);
          BackupRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopCleanupDBOperation_));
          // Remembers folder ids for this task only. For 300 files in one folder, the lookup runs
          // once and the other 299 items use the map.
          std::map<std::string, std::int64_t> dirIds;
          for (const auto& item : items) {
            if (item.fileName.empty()) continue;
            const std::string folder = dbforms::parentPath(item.fileName);
            std::optional<std::int64_t> dirId;
            if (auto it = dirIds.find(folder); it != dirIds.end()) {
              dirId = it->second;
            } else {
              dirId = production ? writer.lookupFolderForComputer(folder, mpc) : writer.lookupFolder(folder);
              // The insert does not hand back the id, so the folder is looked up a second time
              // after it. Both lookups and the insert must use the same form, with or without
              // computer name, or the new row would not be found.
              if (!dirId) {
                if (production)
                  writer.insertFolderWithAncestorsForComputer(folder, mpc);
                else
                  writer.insertFolderWithAncestors(folder);
                dirId = production ? writer.lookupFolderForComputer(folder, mpc) : writer.lookupFolder(folder);
              }
              // The item is skipped and the failure is not stored, so the next file in that folder
              // tries again.
              if (!dirId) continue;
              dirIds.emplace(folder, *dirId);
            }
            if (!CleanupTable(h).setSyncDate(item.syncStatus, dbforms::fileName(item.fileName),
                                             dbforms::backupSetName(profile), *dirId))
              dedupTrace("deleteFilesFromFileTableWithFilePaths 1 error " + h.lastErrorMessage() + " ");
          }
        });
      });
}

void DataBaseControllerCleanup::updateSyncDateInMvfilescleanupForFiles(const std::vector<SyncDateUpdate>& items,
                                                                       const std::string& profile, const std::string&) {
  updateSyncDates(items, profile, false);
}

void DataBaseControllerCleanup::updateSyncDateInProductionMvfilescleanupForFiles(
    const std::vector<SyncDateUpdate>& items, const std::string& profile, const std::string&) {
  updateSyncDates(items, profile, true);
}

std::int64_t DataBaseControllerCleanup::fetchTotalFileCountFromMvfiles_cleanupforProfile(const std::string& profile,
                                                                                         const std::string&) {
  return c_.directReadOn<std::int64_t>(c_.cleanupDatabaseQ(), 0, [&](DatabaseHandle& h) {
    return CleanupTable(h).rowCount(dbforms::backupSetName(profile));
  });
}

bool DataBaseControllerCleanup::insertRecordsToProductionCleanupTableWithFilePathDetails(
    const std::vector<std::string>& paths, const std::string& profile, const std::string&) {
  // Read on the caller's thread and captured by value, so the whole batch uses the name that was
  // current at the time of the call.
  const std::string mpc = c_.services_.accountInfo.currentMPCNameForUser(c_.userName_);
  c_.queuedWithoutWait(*c_.cleanupBackgroundQueue_, c_.shouldStopCleanupDBOperation_, [this, paths, profile, mpc] {
    if (paths.empty()) return;
    auto q = c_.cleanupDatabaseQ();
    if (!q) return;
    // This one value fills two columns of the traced record: empty for account type 0, "NA" for
    // other types.
    const std::string marker = c_.accountType() == 0 ? "" : "NA";
    const std::string set = dbforms::backupSetName(profile);
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      BackupRecordWriter writer(db, c_.writerContext(profile, c_.shouldStopCleanupDBOperation_));
      CleanupTable table(h);
      for (const std::string& path : paths) {
        // Rejects an empty path, a bare "/" and relative paths, none of which can give both a
        // folder and a file name.
        if (path.size() < 2 || path[0] != '/') continue;
        const std::string folder = dbforms::parentPath(path);
        // Inserts folders from the innermost outwards. For "/home/u/a.txt" it tries "/home/u",
        // then "/home", and stops at "/" because its length is 1.
        for (std::string p = folder; p.size() > 1; p = dbforms::parentPath(p)) {
          if (db.insertFolderForComputer(dbforms::folderName(p), dbforms::folderAttributes(p, c_.services_.clock), mpc))
            continue;
          // The first failed insert ends the climb. Codes 5, 6 and 14 are traced and others pass
          // silently; the lookup after the loop then decides whether the folder can be used.
          const int code = h.lastErrorCode();
          if (code == 5 || code == 6 || code == 14)
            dedupTrace("insertRecords   " + std::to_string(code) + " path-" + h.databasePath());
          break;
        }
        // Asks the table instead of relying on the inserts, so a folder row that was already there
        // works as well as a new one.
        auto dirId = writer.lookupFolderForComputer(folder, mpc);
        if (!dirId) continue;
        const std::string name = dbforms::fileName(path);
        const bool thumb = dbforms::isSupportedImage(path);
        if (!table.insertPathOnlyEntry(*dirId, name, marker, set, thumb)) {
          const int code = h.lastErrorCode();
          // Code 19 is passed over without a trace, and the loop continues with the next path;
          // other codes log the error and the values of the row.
          if (code != 19) {
            dedupTrace("Cleanup DB InsertRecords Error code - " + std::to_string(code) + " ");
            dedupTrace("Record values: (" + std::to_string(*dirId) + ", " + name + ", , , , " + marker + ", " +
                       marker + ", 1, " + set + ", , " + (thumb ? "1" : "0") + ", , , 0) ");
          }
        }
      }
    });
  });
  // True means only that the work was queued; an empty list or a database that cannot be had ends
  // the task without a sign to the caller.
  return true;
}

}  // namespace tarsel
