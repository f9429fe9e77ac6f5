/*
 * Checks before a run which backup-set entries are absent, and writes the numbered path lists that
 * the engine reads. The names set by the manager are passed to the exclude controller first,
 * because the absence check asks that controller whether a missing path was excluded anyway. The
 * operation's record is reached through the delegate, so without one the check returns at once and
 * leaves the missing lists as they were. Those two lists are shared under mu_, and the accessors
 * hand out copies. Writing a list ends in one delegate call, for success or for failure.
 */
#include "daemon/managers/TarselOperationProcessesFilesCreator.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "daemon/enumeration/dedup/DedupEnumerationFiles.h"
#include "foundation/protocol/OperationTypes.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Non-owning handles of the program's services (they outlive every operation).
template <typename T>
std::shared_ptr<const T> borrowed(const T* p) {
  // The deleter does nothing, so dropping the last shared_ptr leaves the service alive. A null
  // service stays a null pointer.
  return p ? std::shared_ptr<const T>(p, [](const T*) {}) : nullptr;
}

// Judges by the name alone, since the entry may no longer exist on disk. "photo.jpg" gives true;
// "Makefile", ".profile" (dot at position 0) and "archive." (nothing after the dot) give false.
bool hasExtension(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && dot + 1 < name.size();
}

}  // namespace

TarselOperationProcessesFilesCreator::TarselOperationProcessesFilesCreator(Services services)
    : services_(services), excludeController_({borrowed(services.accounts), borrowed(services.mounts)}) {}

std::shared_ptr<TarselOperationDataModel> TarselOperationProcessesFilesCreator::operationData() const {
  return delegate_ ? delegate_->operationData() : nullptr;
}

// The controller keeps the names it is given here, so a later setUserName or setProfileName
// reaches it only through another call.
void TarselOperationProcessesFilesCreator::initializeExcludeController() {
  excludeController_.setUserName(userName_);
  excludeController_.setProfileName(profileName_);
  excludeController_.initializeExcludeDictionary();
}

void TarselOperationProcessesFilesCreator::writeTraceWithString(const std::string& text,
                                                                bool shouldWriteImmediately) const {
  auto data = operationData();
  const std::string name = data ? data->operationNameForTrace() : "";
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(fillPlaceholders("[%@] %@ ", {name, text}),
                                                               shouldWriteImmediately);
}

void TarselOperationProcessesFilesCreator::checkForMissingBackupsetContent() {
  std::vector<std::string> files, folders;
  auto data = operationData();
  if (!data) return;
  const auto type = data->operationType();
  const bool networkDrive = data->operationDetailedType() == OnlineBackupNetworkDriveOp;
  bool excluded = false;
  // An entry that does not exist: excluded, or missing as a file or a folder.
  auto missing = [&](const std::string& entry, bool isFile) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
    // present.
    if (::lstat(entry.c_str(), &st) == 0) return;
    if (excludeController_.isPathExcluded(entry)) {
      excluded = true;
      return;
    }
    (isFile ? files : folders).push_back(entry);
  };
  // An online backup's size file records, for each backup-set entry, whether
  // it is a file ("IsFile" "1") or a folder ("0"); without that file (or for
  // a local or network-drive backup) the operation set stands for it, an
  // entry with an extension counting as a file.
  Value sizes;
  if (type == OnlineBackup && !networkDrive) {
    auto entry = services_.accounts ? services_.accounts->byName(profileName_) : std::nullopt;
    if (entry && !entry->home.empty()) sizes = DedupEnumerationFiles(entry->home, std::nullopt, userName_).readSizeFile();
  }
  if (sizes.isDictionary() && !sizes.dictionary().empty()) {
    // Anything other than "0" counts as a file, so only an explicit "0" puts a missing path among
    // the folders.
    for (const auto& [path, record] : sizes.dictionary()) missing(path, record.stringFor("IsFile") != "0");
  } else if (type == OnlineBackup || type == LocalBackup) {
    for (const auto& entry : operationSet_) missing(entry, hasExtension(entry));
  }
  if (excluded && delegate_) delegate_->updateOperationExtraDataWithKey("EDExcludeDuringEnumeration");
  if (!folders.empty()) {
    auto join = [](const std::vector<std::string>& v) {
      std::string s = "(";
      for (const auto& p : v) s += "\n    \"" + p + "\",";
      // Drops the comma after the last item. An empty list has none, and popping there would
      // remove the opening bracket.
      if (!v.empty()) s.pop_back();
      return s + "\n)";
    };
    writeTraceWithString(fillPlaceholders("Backupset content missing before starting creating engine files, folder "
                                          "missing content %@, missing file contents %@",
                                          {join(folders), join(files)}),
                         false);
    if (delegate_) delegate_->updateOperationExtraDataWithKey("EDMissingBackupsetContent");
  }
  // Locked only for the handover: the disk look-ups and delegate calls above run without mu_, so a
  // delegate may call the accessors from them without deadlock.
  MutexLock lock(mu_);
  missingFileBackupsetContent_ = std::move(files);
  missingFolderBackupsetContent_ = std::move(folders);
}

std::vector<std::string> TarselOperationProcessesFilesCreator::missingFileBackupsetContent() const {
  MutexLock lock(mu_);
  return missingFileBackupsetContent_;
}

std::vector<std::string> TarselOperationProcessesFilesCreator::missingFolderBackupsetContent() const {
  MutexLock lock(mu_);
  return missingFolderBackupsetContent_;
}

// Search and erase share one lock, so of two callers with the same path and a single matching
// entry, just one gets true. The comparison is exact, and one occurrence is removed per call.
bool TarselOperationProcessesFilesCreator::removeMissingFile(const std::string& path) {
  MutexLock lock(mu_);
  auto it = std::find(missingFileBackupsetContent_.begin(), missingFileBackupsetContent_.end(), path);
  if (it == missingFileBackupsetContent_.end()) return false;
  missingFileBackupsetContent_.erase(it);
  return true;
}

bool TarselOperationProcessesFilesCreator::writeFileForEngineWithFileList(const std::vector<std::string>& entries,
                                                                          std::uint64_t index,
                                                                          const std::string& name) {
  std::string text;
  std::size_t written = 0;
  for (const auto& entry : entries) {
    if (entry.find_first_of("\n\r") != std::string::npos) {
      writeTraceWithString("Entry with a line break left out of the list: " + entry, false);
      continue;
    }
    // The separator goes before each entry but the first one kept, so dropped entries leave no
    // blank line: "a", "b\nc", "d" become "a\nd" with written at 2.
    if (written++) text += '\n';
    text += entry;
  }
  totalFilesWriteIntoInputFile_ += written;
  writeTraceWithString(fillPlaceholders("%@_%@ number of inputFile %@",
                                        {name, std::to_string(index), std::to_string(written)}),
                       false);
  // The operation folder ends with "/".
  const std::string clean = TransferEngine::inputListPath(pathForOperationFolder_, name, static_cast<std::int64_t>(index));
  // Returning here keeps didCreateFileWithIndex from announcing a list that was not written.
  if (Status st = writeFileAtomically(clean, text, 0600); !st.isOk()) {
    writeTraceWithString(fillPlaceholders("Error occured while creating file list: %@ error:%@", {clean, st.message()}),
                         true);
    if (delegate_) delegate_->didFailToWriteFileList(clean, st.message());
    return false;
  }
  if (delegate_) delegate_->didCreateFileWithIndex(static_cast<std::int64_t>(index), statistics(), name);
  return true;
}

}  // namespace tarsel
