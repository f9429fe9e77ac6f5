/*
 * Turns a walk of the backup set into numbered lists of paths for the engines. The enumerator
 * calls back with each file it finds; didFoundFile buffers the path with its size, and a full
 * buffer is spread over four lists for a local backup or balanced over two for the other types.
 * The end of the walk flushes what remains and only then reports completion to the delegate. Paths
 * with line breaks are kept out of the lists and, for most backup types, recorded in a property
 * list. A list that cannot be written sets stopped_, after which no further list is written.
 */
#include "daemon/managers/TarselEnumerationBackupProcessesFilesCreator.h"

#include <unistd.h>

#include <filesystem>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/managers/TwoListBalancer.h"
#include "foundation/protocol/OperationTypes.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Either character counts, so "a\rb" is set aside just like "a\nb".
bool hasLineBreak(const std::string& path) { return path.find_first_of("\n\r") != std::string::npos; }

}  // namespace

// The mount table is borrowed: the shared pointer made for the enumerator has a deleter that does
// nothing. The table must therefore outlive this object.
TarselEnumerationBackupProcessesFilesCreator::TarselEnumerationBackupProcessesFilesCreator(Services services,
                                                                                           Options options)
    : TarselOperationProcessesFilesCreator(services),
      options_(options),
      backupsetEnumerator_({options.clock,
                            services.mounts ? std::shared_ptr<const MountTable>(services.mounts, [](const MountTable*) {})
                                         : nullptr,
                            options.rights, options.settings}) {}

// Empty when the home is not known, in which case the permission-denied file is not touched.
std::string TarselEnumerationBackupProcessesFilesCreator::homeFolder() const {
  if (!services().accounts) return {};
  return services().accounts->homeOf(profileName()).value_or("");
}

void TarselEnumerationBackupProcessesFilesCreator::startProcessFileCreation() {
  writeTraceWithString("Start process file creation for Enumerate type backup Process", false);
  auto data = operationData();
  if (!data) return;
  shouldConsiderForWebdavTransfer_ = data->operationDetailedType() == LocalBackupWifiOp &&
                                     data->localBackupDriveType() == 0 && options_.webdavTransferAvailable;
  // Runs before the walk because didConsiderBackupsetContentFileForBackup takes entries off the
  // missing list when the walk does find them.
  checkForMissingBackupsetContent();
  backupsetEnumerator_.setDelegate(this);
  backupsetEnumerator_.enumerateSet(operationSet());
}

// The walk has a stop flag of its own beside the base's: one ends the search for files, the other
// the splitting of those already buffered.
void TarselEnumerationBackupProcessesFilesCreator::stopProcessFileCreation() {
  TarselOperationProcessesFilesCreator::stopProcessFileCreation();
  backupsetEnumerator_.setShouldStopEnumeration(true);
  writeTraceWithString("Stop process file creation for enumerate fetch backup", false);
}

bool TarselEnumerationBackupProcessesFilesCreator::shouldExcludeFromEnumerationForFolder(const std::string& path,
                                                                                         const struct stat& facts) {
  return noteExclusion(excludeController().isPathExcluded(path, &facts));
}

bool TarselEnumerationBackupProcessesFilesCreator::shouldExcludeEntryFromEnumeration(const std::string& path,
                                                                                     std::size_t parentLength,
                                                                                     const struct stat& facts) {
  return noteExclusion(excludeController().isEntryExcluded(path, parentLength, facts));
}

// Passes the answer through unchanged. The first exclusion is reported to the delegate once,
// however many follow.
bool TarselEnumerationBackupProcessesFilesCreator::noteExclusion(bool excluded) {
  if (excluded && !isExcludeUpdated_) {
    isExcludeUpdated_ = true;
    if (delegate()) delegate()->updateOperationExtraDataWithKey("EDExcludeDuringEnumeration");
  }
  return excluded;
}

void TarselEnumerationBackupProcessesFilesCreator::didFoundFile(const std::string& path, const struct stat& facts) {
  auto data = operationData();
  if (!data || stopped_) return;
  // A negative size cast to an unsigned type would become enormous and pass the size limits below,
  // so it counts as 0.
  const std::uint64_t size = facts.st_size > 0 ? static_cast<std::uint64_t>(facts.st_size) : 0;
  // A file of exactly the limit is skipped too, since FAT32 holds at most 4 GiB minus one byte.
  // Skipped files never enter a buffer, so they are not counted as considered either.
  if (data->operationType() == LocalBackup && data->localBackupDriveFileSystem() == 0 && size >= kFatFileSizeLimit) {
    writeTraceWithString(fillPlaceholders("[Skipped] File: %@, File size: %@ Description: The destination drive "
                                          "format is of FAT32, so it can backup files only up to 4 GB in size.",
                                          {path, MVUtility::formatedFileSizeAsString(size)}),
                         false);
  } else if (shouldConsiderForWebdavTransfer_ && size <= kWifiSmallFileLimit) {
    if (!shouldStartBackupForLessThan3MB_ && delegate()) delegate()->encounteredLessThan3MBForTarselWifiDevice();
    shouldStartBackupForLessThan3MB_ = true;
    enumeratedFilePathsLessThan_3MB_ForWifiDevice_.emplace_back(path, size);
  } else {
    enumeratedFilePaths_.emplace_back(path, size);
  }
  // Ordinary files are gathered for several lists at once, which leaves room to spread them, while
  // small files are split as soon as one list's worth is there. std::exchange leaves the member
  // empty, ready for the next files.
  if (enumeratedFilePaths_.size() >= kListsPerBatch * kEntriesPerList)
    splitBatch(std::exchange(enumeratedFilePaths_, {}), false);
  if (enumeratedFilePathsLessThan_3MB_ForWifiDevice_.size() >= kEntriesPerList)
    splitBatch(std::exchange(enumeratedFilePathsLessThan_3MB_ForWifiDevice_, {}), true);
}

void TarselEnumerationBackupProcessesFilesCreator::splitBatch(std::vector<Entry> batch, bool smallFiles) {
  auto data = operationData();
  if (!data) return;
  if (data->operationType() == LocalBackup) rotateOverFourLists(batch, smallFiles);
  else balanceTwoLists(batch, smallFiles);
}

// An empty list uses up no number, so the numbering has no gaps from it. Small files have their
// own counter, and their indexes run separately from those of the ordinary lists. The list is
// cleared so that the caller can go on filling it.
void TarselEnumerationBackupProcessesFilesCreator::writeList(std::vector<std::string>& list, bool smallFiles) {
  if (list.empty() || stopped_) return;
  const std::uint64_t index = smallFiles ? processFilesCreatedLessThan3mbCount_++ : nextProcessFilesCreatedCount();
  if (!writeFileForEngineWithFileList(list, index, smallFiles ? "Wifi_File" : "File")) stopped_ = true;
  list.clear();
}

// Deals the files out in turn: files 0 to 5 go to lists 0, 1, 2, 3, 0 and 1. A path with a line
// break counts as considered but takes no turn, so the next file gets the list it would have had.
void TarselEnumerationBackupProcessesFilesCreator::rotateOverFourLists(std::vector<Entry>& batch, bool smallFiles) {
  std::vector<std::string> lists[4];
  std::size_t cursor = 0;
  for (auto& [path, size] : batch) {
    if (shouldStopProcessFilesCreation() || stopped_) return;
    addConsidered(1, size);
    if (hasLineBreak(path)) {
      writeTraceWithString("==== Adding newline files in plist for Local backup =====", false);
      recordLineBreakPath(path, "LocalNewlineFilesList");
      continue;
    }
    lists[cursor].push_back(std::move(path));
    // A list that fills up is written at once and then refilled, so one batch can yield more than
    // four lists.
    if (lists[cursor].size() >= kEntriesPerList) writeList(lists[cursor], smallFiles);
    cursor = (cursor + 1) % 4;
  }
  // After a stop the partly filled lists are dropped, not written.
  if (shouldStopProcessFilesCreation()) return;
  for (auto& list : lists) writeList(list, smallFiles);
}

void TarselEnumerationBackupProcessesFilesCreator::balanceTwoLists(std::vector<Entry>& batch, bool smallFiles) {
  auto data = operationData();
  // Names the member of the property list that takes paths with line breaks. It stays null for
  // types other than network drive and continuous online backups, whose paths are then only
  // traced.
  const char* member = nullptr;
  if (data->operationDetailedType() == OnlineBackupNetworkDriveOp) member = "NetworkDriveNewlineFilesList";
  else if (data->operationDetailedType() == OnlineBackupOp && data->operationStartType() == VexloCDPStartType)
    member = "CDPBackupeNewlineFilesList";
  TwoListBalancer lists(kEntriesPerList, [&](std::vector<std::string>& list, int) { writeList(list, smallFiles); });
  for (auto& [path, size] : batch) {
    if (shouldStopProcessFilesCreation() || stopped_) return;
    addConsidered(1, size);
    if (hasLineBreak(path)) {
      writeTraceWithString("==== Adding newline files in plist for Local/CDP/NW backup =====", false);
      if (member) recordLineBreakPath(path, member);
      continue;
    }
    lists.add(std::move(path), size);
  }
  if (shouldStopProcessFilesCreation()) return;
  // Hands over what is still in the two lists; without it the files of a batch that did not fill a
  // list would be lost.
  lists.finish();
}

// Reads the whole file, appends one path and writes it back, so the members of other backup types
// survive. A file that cannot be read or is no dictionary is started afresh. Paths are not
// compared with those already there, so a repeated one is added again.
void TarselEnumerationBackupProcessesFilesCreator::recordLineBreakPath(const std::string& path, const char* member) {
  if (!isSinglePathComponent(userName())) return;
  const std::string file = fillPlaceholders(MVLocalizedString("FilePathForNewineFilesList"), {userName()});
  auto read = readPlistFile(file);
  Value dict = read.isOk() && read.value().isDictionary() ? read.value() : Value::makeDictionary();
  Value list = dict.get(member) && dict.get(member)->isArray() ? *dict.get(member) : Value::makeArray();
  list.array().push_back(Value(path));
  // The list is a copy of the member, so it has to be put back before the dictionary is written.
  dict.set(member, list);
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (Status st = writePlistFile(file, dict); !st.isOk())
    writeTraceWithString("Line-feed list not written: " + st.message(), false);
}

void TarselEnumerationBackupProcessesFilesCreator::backupsetFileFolderDoesNotExistDuringEnumeration(
    const std::string& path) {
  const MountTable* mounts = services().mounts;
  if (!mounts) return;
  for (const auto& root : mounts->mountRoots()) {
    // For the root "/mnt", "/mnt/disk/a" passes because position 4 is a slash. "/mnt2/a" fails
    // there, and "/mnt/" is too short with 5 characters, as it names nothing below the root.
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
      continue;
    // Below a mount root: the entry lived on a volume. Gone or read-only now: ejected.
    const auto mount = mounts->mountContaining(path);
    // Once a volume is gone, the mount containing the path is one higher up, such as "/", which is
    // not below the root. If the volume is still mounted and writable, the entry is merely missing
    // and no ejection is reported.
    const bool onVolume = mount && mount->mountPoint.size() > root.size() + 1 &&
                          mount->mountPoint.compare(0, root.size() + 1, root + "/") == 0;
    if (!onVolume || ::access(mount->mountPoint.c_str(), W_OK) != 0) {
      if (delegate()) delegate()->updateOperationExtraDataWithKey("EDEjectedDriveDuringEnumeration");
    }
    return;
  }
}

void TarselEnumerationBackupProcessesFilesCreator::didConsiderBackupsetContentFileForBackup(const std::string& path) {
  if (removeMissingFile(path)) {
    writeTraceWithString(fillPlaceholders("Removing file %@ from missing backupset content as it exist during "
                                          "enumeration.",
                                          {path}),
                         false);
  }
}

void TarselEnumerationBackupProcessesFilesCreator::updateMissingPermissionFoldersInPlist() {
  // Without operation data the type is -1, which fails the type test below before data is
  // dereferenced.
  auto data = operationData();
  const auto type = data ? data->operationType() : -1;
  // Must be fetched before clearData at the end, which also runs when no file is written.
  const std::vector<std::string> denied = backupsetEnumerator_.permissionDeniedFolders();
  if ((type == OnlineBackup || type == LocalBackup) && data->operationStartType() != VexloCDPStartType &&
      isSinglePathComponent(userName())) {
    const char* key = type == LocalBackup ? "PermissionDeniedLocalFolderFilePath"
                      : data->operationDetailedType() == OnlineBackupNetworkDriveOp
                          ? "PermissionDeniedNetworkDriveFolderFilePath"
                          : "PermissionDeniedFolderFilePath";
    const std::string home = homeFolder();
    if (!home.empty()) {
      const std::string file = fillPlaceholders(MVLocalizedString(key), {home, userName()});
      // The file lies in the user's home: written with the user's rights.
      std::optional<ScopedUserRights> rights;
      if (::geteuid() == 0 && services().accounts)
        if (auto account = services().accounts->byName(profileName()))
          rights.emplace(account->uid, account->gid, account->name);
      std::error_code ec;
      // The old file goes even when no folder was denied this time, so the list of an earlier
      // backup does not linger.
      fs::remove(file, ec);
      if (!denied.empty()) {
        Value list = Value::makeArray();
        for (const auto& f : denied) list.array().push_back(Value(f));
        if (Status st = writePlistFile(file, list); !st.isOk())
          writeTraceWithString("Permission-denied folder file not written: " + st.message(), false);
        std::string text;
        for (const auto& f : denied) text += (text.empty() ? "" : ", ") + f;
        MVBackupProgressLogger::progressLogger().logDedupTrace("Permission denied local folder(s)(" + text + ")",
                                                               false);
      }
    }
  }
  backupsetEnumerator_.clearData();
}

// The order is binding: the delegate takes the completion report as the end of all lists, so both
// buffers are flushed first. The report is sent after a stop as well, and the manager ignores it
// when the operation is already cancelled or failed.
void TarselEnumerationBackupProcessesFilesCreator::didEndEnumeration() {
  updateMissingPermissionFoldersInPlist();
  if (!enumeratedFilePaths_.empty()) splitBatch(std::exchange(enumeratedFilePaths_, {}), false);
  if (!enumeratedFilePathsLessThan_3MB_ForWifiDevice_.empty())
    splitBatch(std::exchange(enumeratedFilePathsLessThan_3MB_ForWifiDevice_, {}), true);
  if (delegate()) delegate()->didCompleteFileListCreationWithDetails({});
}

}  // namespace tarsel
