// VexloOperationManager: the backup set's walk, the batch files and the
// membership queries of the progress handling.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/database/dedup/DedupBatchRecords.h"
#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "daemon/managers/TarselEnumerationBackupProcessesFilesCreator.h"
#include "daemon/managers/TwoListBalancer.h"
#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;
using Creator = TarselEnumerationBackupProcessesFilesCreator;
constexpr auto kStartPacing = std::chrono::seconds(1);

// Hands the walk's callbacks (walk thread) to the manager.
class WalkDelegate final : public folderEnumeratorDelegateProtocol {
 public:
  explicit WalkDelegate(VexloOperationManager& m) : m_(m) {}
  void didFoundFile(const std::string& path, const struct stat& facts) override {
    m_.didFoundFile(path, facts.st_size > 0 ? static_cast<std::uint64_t>(facts.st_size) : 0);
  }
  void didCalculateSizeofFolder(const std::string&, std::uint64_t size) override { m_.didCalculateSizeofFolder(size); }
  void didEndCalculation() override { m_.didEndCalculation(); }
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) override {
    m_.backupsetFileFolderDoesNotExistDuringEnumeration(path);
  }

 private:
  VexloOperationManager& m_;
};

}  // namespace

VexloOperationManager::Flow VexloOperationManager::diskWalkFlow() {
  return [](VexloOperationManager& m) { m.startBackupSetWalk(); };
}

// On the queue (a flow of the backup start).
void VexloOperationManager::startBackupSetWalk() {
  State& s = *state_;
  if (s.walkRunning) {
    trace("The backup set is already being walked");
    return;
  }
  if (walkThread_.joinable()) walkThread_.join();  // an earlier run's walk, over
  // The walk reads the user's folders with the user's rights: a profile with
  // no local user is not walked at all (as root it would list what the
  // engines could never send).
  std::optional<MeasuringUser> rights;
  if (::geteuid() == 0) {
    const auto account = services_.accounts->byName(controller_.profile());
    if (!account) {
      trace("No local user for the profile " + controller_.profile() + ": its backup set is not walked");
      fail("The profile has no local user to run its engines.");
      return;
    }
    if (account->uid != 0) rights = MeasuringUser{account->name, account->uid, account->gid};
  }
  s.walkRunning = true;
  walkStop_ = false;
  walkFacts_.restore = s.isRestore;
  walkFacts_.wifiDevice = s.isWifiDevice;
  walkFacts_.batchSize = static_cast<std::size_t>(s.batchSize > 0 ? s.batchSize : 1);
  s.isFatFS = s.isLocalBackup && MVUtility::isFATFileSystem(s.destinationPath, *services_.mounts);
  walkFacts_.fatDestination = s.isFatFS;
  {
    MutexLock g(pendingMu_);
    pending_.clear();
    pendingSmall_.clear();
  }
  FolderEnumerator::Services walkServices;
  walkServices.clock = services_.clock;
  walkServices.mounts = services_.mounts;
  walkServices.rights = rights;
  walkServices.settings = EnumerationSettings{};
  walker_ = std::make_unique<FolderEnumerator>(walkServices);
  walkDelegate_ = std::make_unique<WalkDelegate>(*this);
  walker_->setDelegate(walkDelegate_.get());
  walker_->shouldEnumerateFolder(true);
  trace("Start of the backup set's walk");
  walkThread_ = std::thread([this, set = s.fileFolderSet] { walker_->getFolderSize(set); });
}

void VexloOperationManager::didFoundFile(const std::string& path, std::uint64_t size) {
  if (walkFacts_.fatDestination && size >= Creator::kFatFileSizeLimit) {
    onQueue([&] {
      // The user reads why the file is missing in the session log.
      const std::string line = fillPlaceholders(
          "[Skipped] File: %@, File size: %@ Description: The destination drive format is of "
          "FAT32, so it can backup files only up to 4 GB in size.",
          {path, MVUtility::formatedFileSizeAsString(size)});
      trace(line);
      writeSessionLog(line, false);
    });
  } else {
    const bool small = walkFacts_.wifiDevice && size <= Creator::kWifiSmallFileLimit;
    {
      MutexLock g(pendingMu_);
      (small ? pendingSmall_ : pending_).emplace_back(path, size);
    }
    if (small) onQueue([&] { state_->smallFiles = true; });
    totalBytes_ += size;
  }
  takePending(false, false);
  takePending(true, false);
}

void VexloOperationManager::didCalculateSizeofFolder(std::uint64_t size) {
  onQueue([&] { state_->totalBackupSize += size; });
}

// Takes a pending list (2×B ordinary paths, B small ones, or everything at
// the end), filters it and splits what is left. Walk or search thread.
void VexloOperationManager::takePending(bool smallFiles, bool flushAll) {
  std::vector<std::pair<std::string, std::uint64_t>> taken;
  {
    MutexLock g(pendingMu_);
    auto& list = smallFiles ? pendingSmall_ : pending_;
    const std::size_t trigger = smallFiles ? walkFacts_.batchSize : 2 * walkFacts_.batchSize;
    if (list.empty() || (!flushAll && list.size() < trigger)) return;
    taken.swap(list);
  }
  std::vector<std::string> paths;
  std::map<std::string, std::uint64_t> sizes;
  for (auto& [path, size] : taken) {
    sizes[path] = size;
    paths.push_back(path);
  }
  const std::vector<std::string> kept = getBackupSetAfterFiltration(paths);
  if (kept.empty()) return;
  std::vector<std::pair<std::string, std::uint64_t>> withSizes;
  withSizes.reserve(kept.size());
  for (const auto& path : kept) withSizes.emplace_back(path, sizes[path]);
  splitAndWrite(std::move(withSizes), smallFiles);
}

void VexloOperationManager::writeRestoreSetToOperationFiles(std::vector<std::string> paths, bool smallFiles) {
  std::vector<std::pair<std::string, std::uint64_t>> withSizes;
  withSizes.reserve(paths.size());
  for (auto& path : paths) {
    struct stat st {};
    const std::uint64_t size = ::lstat(path.c_str(), &st) == 0 && st.st_size > 0 ? st.st_size : 0;
    withSizes.emplace_back(std::move(path), size);
  }
  splitAndWrite(std::move(withSizes), smallFiles);
  bool searching = false;
  onQueue([&] { searching = state_->searchRunning; });
  // A search still adds entries: the set is whole only at its end.
  if (!searching) markSetWhole();
}

// A backup's batches are balanced by bytes, a restore's alternate entry by
// entry; each list goes out at B entries. Not on the queue.
void VexloOperationManager::splitAndWrite(std::vector<std::pair<std::string, std::uint64_t>> paths, bool smallFiles) {
  if (paths.empty()) return;
  bool restore = false;
  bool relative = false;
  bool localRestore = false;
  std::string folder;
  std::size_t limit = 1;
  onQueue([&] {
    const State& s = *state_;
    restore = s.isRestore;
    relative = s.isRestore && !s.shouldRestoreMirrorPath;
    localRestore = s.isLocalRestore;
    folder = s.folderForRelativeRestoreWrite;
    limit = static_cast<std::size_t>(s.batchSize > 0 ? s.batchSize : 1);
  });
  // Individually chosen files: the marker heads every batch of the set.
  bool marked = false;
  if (paths.front().first == kRootMarker) {
    paths.erase(paths.begin());
    marked = true;
  }
  bool ok = true;
  auto write = [&](std::vector<std::string>& entries, int list) {
    if (ok) ok = writeBackupSetList(entries, list + 1, smallFiles);
  };
  if (restore) {
    TwoListAlternator lists(limit, 0, write,
                            relative && marked ? std::optional<std::string>(kRootMarker) : std::nullopt);
    const std::string folderName = fs::path(folder).filename().string();
    for (std::size_t i = 0; i < paths.size() && ok; ++i) {
      std::string entry = std::move(paths[i].first);
      if (relative && !marked && !localRestore && !folder.empty()) {
        // Relative to the folder being restored: "<its name>/<the rest>".
        if (const auto at = entry.find(folder); at != std::string::npos) entry.erase(at, folder.size());
        entry = folderName + "/" + entry;
      }
      lists.add(std::move(entry));
    }
    if (ok) lists.finish();
  } else {
    TwoListBalancer balancer(limit, write);
    for (auto& [path, size] : paths) {
      if (walkStop_) break;
      balancer.add(std::move(path), size);
    }
    balancer.finish();
  }
  failWhenNothingWritten();
}

// On no thread of the queue: a set whose gathering has ended without a single
// batch file fails once.
void VexloOperationManager::failWhenNothingWritten() {
  onQueue([&] {
    State& s = *state_;
    if (s.batchesWritten == 0 && s.smallWritten == 0 && s.gatheringDone && !s.cancelled) {
      trace("No batch file was written for the set");
      if (!s.ownFailure) s.ownFailure = two_engine_outcome::kEmptyFileList;
      endRun();
    }
  });
}

void VexloOperationManager::writeBackupSetToOperationFiles(const std::vector<MasterRecord>& records) {
  writeRecords(records, true);
}

// `setWhole`: the records are the rest of the set (the flow that writes them
// in several calls says so with its last).
void VexloOperationManager::writeRecords(const std::vector<MasterRecord>& records, bool setWhole) {
  bool dedup = false;
  std::size_t limit = 1;
  auto stopped = [&] {
    bool v = false;
    onQueue([&] {
      const State& s = *state_;
      v = s.cancelled || s.criticalNoted || s.backupStopped;
      dedup = s.isDedupServer;
      limit = static_cast<std::size_t>(s.batchSize > 0 ? s.batchSize : 1);
    });
    return v;
  };
  if (stopped()) return;
  bool ok = true;
  TwoListBalancer balancer(limit, [&](std::vector<std::string>& entries, int list) {
    if (ok) ok = writeBackupSetList(entries, list + 1, false);
  });
  bool first = true;
  for (const MasterRecord& record : records) {
    if (!ok || walkStop_ || stopped()) return;  // nothing more is written
    MasterRecord r = record;
    if (first && r.filePath.rfind(kRootMarker, 0) == 0) r.filePath.erase(0, std::string(kRootMarker).size());
    first = false;
    const std::uint64_t size = r.fileSize > 0 ? static_cast<std::uint64_t>(r.fileSize) : 0;
    std::string entry = r.filePath;
    if (dedup) {
      if (r.backupStatus == 0) {
        // Already on the server: counted as in sync, listed nowhere.
        onQueue([&] {
          State& s = *state_;
          prepareOutputReading();
          s.progress->noteFileInSync(r.filePath, size);
          ++s.filesConsideredforOp;
        });
        continue;
      }
      if (!r.checksum.empty()) entry = dedup_lines::uploadLine(r);
    }
    balancer.add(std::move(entry), size);
  }
  if (!ok || stopped()) return;
  balancer.finish();
  if (setWhole) markSetWhole();
}

// Not on the queue: the writer of a set that is not walked has written all
// of it. An engine's end may now end the run; a set of which nothing was
// written ends here (a set that was wholly in sync is no failure).
void VexloOperationManager::markSetWhole() {
  onQueue([&] {
    State& s = *state_;
    s.gatheringDone = true;
    if (s.batchesWritten > 0 || s.smallWritten > 0 || s.cancelled || s.runEnded) return;
    if (s.filesConsideredforOp == 0) {
      failWhenNothingWritten();
      return;
    }
    trace("Every file of the set is in sync: nothing for the engines");
    s.backupRunning = false;
    endRun();
  });
}

void VexloOperationManager::setFolderForRelativeRestoreWrite(std::string folder) {
  onQueue([&] { state_->folderForRelativeRestoreWrite = std::move(folder); });
}
void VexloOperationManager::setShouldRestoreMirrorPath(bool on) {
  onQueue([&] { state_->shouldRestoreMirrorPath = on; });
}

bool VexloOperationManager::writeBackupSetList(const std::vector<std::string>& given, int engine, bool smallFiles) {
  // A path holding a line feed or a carriage return would become two entries
  // for the engine: it is left out of the list (traced), the rest goes on.
  std::vector<std::string> entries;
  entries.reserve(given.size());
  std::size_t leftOut = 0;
  for (const auto& entry : given) {
    if (entry.find_first_of("\r\n") == std::string::npos) entries.push_back(entry);
    else ++leftOut;
  }
  if (leftOut > 0)
    onQueue([&] {
      trace(fillPlaceholders("[Skipped] %@ paths holding a line break: an engine's list cannot name them",
                             {std::to_string(leftOut)}));
    });
  if (entries.empty()) return true;
  bool ok = false;
  std::optional<std::pair<int, std::string>> start;
  onQueue([&] {
    State& s = *state_;
    std::int32_t& written = smallFiles ? s.smallWritten : s.batchesWritten;
    const std::string base = s.workFolder + (smallFiles ? "File_Wifi" : "File");
    const std::string path = base + "_" + std::to_string(written);
    // A restore not to the files' own paths names its base folder first
    // (none before the marker of individually chosen files).
    std::vector<std::string> lines;
    if (s.isRestore && !s.shouldRestoreMirrorPath && !(!entries.empty() && entries.front() == kRootMarker))
      lines.push_back(s.isLocalRestore ? "//" : fs::path(s.folderForRelativeRestoreWrite).parent_path().string() + "/");
    lines.insert(lines.end(), entries.begin(), entries.end());
    if (!writeFile(path, lines, smallFiles)) {
      fail("The list of an engine could not be written.");
      return;
    }
    ok = true;
    ++written;
    if (s.forOB && !s.isRestore) s.filesConsideredforOp += entries.size();
    trace(fillPlaceholders("%@ holds %@ paths", {path, std::to_string(entries.size())}));
    if (s.cancelled || s.runEnded) return;
    const int i = engine - 1;
    if (i < 0 || i > 1 || s.engineStarted[i]) return;
    if (engine == 2 && !s.shouldStartEngineTwo) return;
    // Small files start an engine only once the whole set is gathered.
    if (smallFiles) {
      if (!s.gatheringDone && !s.lastBatchesWriting) return;
      s.lessThan3MBBackupStarted = true;
      controller_.smallFilePassDidStart(*this);
    }
    s.engineStarted[i] = true;
    std::int32_t& handed = smallFiles ? s.smallHandedOut : s.batchesHandedOut;
    start.emplace(engine, base + "_" + std::to_string(++handed));
  });
  if (start) {
    VexlofireBackupProcessForEngine(start->first, start->second);
    services_.clock->sleepFor(kStartPacing);
  }
  return ok;
}

void VexloOperationManager::didEndCalculation() {
  enumerationDone();
  bool stopped = false;
  bool cancelled = false;
  onQueue([&] {
    State& s = *state_;
    stopped = s.backupStopped;
    cancelled = s.cancelled;
    s.preparingListTimer = false;
    ++s.preparingListGeneration;
    s.lastBatchesWriting = true;
    // The file counts are final: files that vanish are taken out of them.
    s.shouldDecreaseCount = true;
  });
  if (stopped || cancelled) {
    MutexLock g(pendingMu_);
    pending_.clear();
    pendingSmall_.clear();
  } else {
    takePending(false, true);
    takePending(true, true);
  }
  // Only now is the set whole: an engine end decided while the last batches
  // were being written waits for them instead of ending the run without them.
  onQueue([&] {
    State& s = *state_;
    s.lastBatchesWriting = false;
    s.gatheringDone = true;
  });
  // Small batches wait for the end of the walk: engine one starts on the
  // first when no engine has started yet.
  std::optional<std::string> smallStart;
  bool noneStarted = false;
  onQueue([&] {
    State& s = *state_;
    if (!s.cancelled && !s.runEnded && s.smallWritten > 0 && !s.engineStarted[0] && !s.engineStarted[1]) {
      s.lessThan3MBBackupStarted = true;
      controller_.smallFilePassDidStart(*this);
      s.engineStarted[0] = true;
      smallStart = s.workFolder + "File_Wifi_" + std::to_string(++s.smallHandedOut);
    }
    noneStarted = !s.engineStarted[0] && !s.engineStarted[1];
  });
  if (smallStart) VexlofireBackupProcessForEngine(1, *smallStart);
  if (stopped || cancelled || noneStarted) {
    onQueue([&] {
      trace(cancelled ? "Exit backup formally from did end calculation 1"
                      : "Exit backup formally from did end calculation 3 (islessThan3mbBackupsetEmpty)");
    });
    exitBackupFormally();
  }
  onQueue([&] {
    State& s = *state_;
    s.walkRunning = false;
    if (!s.cancelled && !stopped) {
      controller_.backupsetSizeCalculationDidFinishSuccessfully();
      controller_.operationDidFinishFileListGeneration(totalBytes_.load());
    }
  });
}

void VexloOperationManager::enumerationDone() {
  onQueue([&] { controller_.setMEnumerationDone(true); });
}

void VexloOperationManager::exitBackupFormally() {
  onQueue([&] {
    state_->backupRunning = false;
    endRun();
  });
}

// The membership queries answer from the progress reader's lists: the files
// each engine completed in its current batch and the files found in sync.
bool VexloOperationManager::containsFileInBackupList(const std::string& path) const {
  bool v = false;
  onQueue([&] { v = state_->outputReadingReady && state_->progress->containsFileInBackupList(path); });
  return v;
}

bool VexloOperationManager::containsFileInBackupFileLists(const std::string& path, Engine engine) {
  bool v = false;
  onQueue([&] {
    prepareOutputReading();
    v = state_->progress->takeCompletedFile(path, engine == Engine::One ? 1 : 2);
  });
  return v;
}

bool VexloOperationManager::containsFileInSyncList(const std::string& path) const {
  bool v = false;
  onQueue([&] { v = state_->outputReadingReady && state_->progress->containsFileInSyncList(path); });
  return v;
}

std::int32_t VexloOperationManager::batchFilesWritten(bool smallFiles) const {
  std::int32_t v = 0;
  onQueue([&] { v = smallFiles ? state_->smallWritten : state_->batchesWritten; });
  return v;
}

std::uint64_t VexloOperationManager::totalBytes() const { return totalBytes_.load(); }

}  // namespace tarsel
