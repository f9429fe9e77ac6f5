// VexloOperationManagerSetLists: the backup set's walk and its batch files.

#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/database/dedup/DedupBatchRecords.h"
#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/two_engine/controllers/InteractiveExclusionRules.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "daemon/managers/TarselEnumerationBackupProcessesFilesCreator.h"
#include "daemon/managers/TwoListBalancer.h"
#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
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

std::vector<std::string> VexloOperationManagerSetLists::getBackupSetAfterFiltration(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  m_.onQueue([&] {
    State& s = *m_.state_;
    const auto rules = interactiveExclusionRules(m_.services_.accounts, m_.services_.mounts, m_.controller_);
    if (!rules.patterns().empty()) {
      if (s.excludeLoggingCount % 10 == 0) {
        std::string list = "Files/Folders exclusion based on full/partial name:";
        for (const auto& [path, value] : rules.userDict().dictionary()) list += "\n" + path;
        for (const auto& pattern : rules.patterns()) list += "\n" + pattern;
        m_.trace(list);
      }
      ++s.excludeLoggingCount;
    }
    TarselOperationFileExcludeController::Skipped skipped;
    kept = rules.getBackupSetAfterFiltration(paths, &skipped);
    s.skippedFiles = skipped.wholeBatch ? paths : skipped.paths;
    if (skipped.repeats > 0) {
      s.repeatedFilesCount += skipped.repeats;
      m_.trace(fillPlaceholders("getBackupSetAfterFiltration: %@ repeated entries dropped",
                             {std::to_string(skipped.repeats)}));
    }
    if (skipped.entries() > 0) {
      if (!s.isRestore) s.excludedFilesCount += skipped.entries();
      s.isExcludedFromBackupSet = true;
    }
  });
  return kept;
}

void VexloOperationManagerSetLists::startBackupSetWalk() {
  State& s = *m_.state_;
  if (s.walkRunning) {
    m_.trace("The backup set is already being walked");
    return;
  }
  if (m_.walkThread_.joinable()) m_.walkThread_.join();  // an earlier run's walk, over
  // The walk reads the user's folders with the user's rights: a profile with
  // no local user is not walked at all (as root it would list what the
  // engines could never send).
  std::optional<MeasuringUser> rights;
  if (::geteuid() == 0) {
    const auto account = m_.services_.accounts->byName(m_.controller_.profile());
    if (!account) {
      m_.trace("No local user for the profile " + m_.controller_.profile() + ": its backup set is not walked");
      m_.end_->fail("The profile has no local user to run its engines.");
      return;
    }
    if (account->uid != 0) rights = MeasuringUser{account->name, account->uid, account->gid};
  }
  s.walkRunning = true;
  m_.walkStop_ = false;
  m_.walkFacts_.restore = s.isRestore;
  m_.walkFacts_.wifiDevice = s.isWifiDevice;
  m_.walkFacts_.batchSize = static_cast<std::size_t>(s.batchSize > 0 ? s.batchSize : 1);
  s.isFatFS = s.isLocalBackup && MVUtility::isFATFileSystem(s.destinationPath, *m_.services_.mounts);
  m_.walkFacts_.fatDestination = s.isFatFS;
  {
    MutexLock g(m_.pendingMu_);
    m_.pending_.clear();
    m_.pendingSmall_.clear();
  }
  FolderEnumerator::Services walkServices;
  walkServices.clock = m_.services_.clock;
  walkServices.mounts = m_.services_.mounts;
  walkServices.rights = rights;
  walkServices.settings = EnumerationSettings{};
  m_.walker_ = std::make_unique<FolderEnumerator>(walkServices);
  m_.walkDelegate_ = std::make_unique<WalkDelegate>(m_);
  m_.walker_->setDelegate(m_.walkDelegate_.get());
  m_.walker_->shouldEnumerateFolder(true);
  m_.trace("Start of the backup set's walk");
  m_.walkThread_ = std::thread([this, set = s.fileFolderSet] { m_.walker_->getFolderSize(set); });
}

void VexloOperationManagerSetLists::didFoundFile(const std::string& path, std::uint64_t size) {
  if (m_.walkFacts_.fatDestination && size >= Creator::kFatFileSizeLimit) {
    m_.onQueue([&] {
      // The user reads why the file is missing in the session log.
      const std::string line = fillPlaceholders(
          "[Skipped] File: %@, File size: %@ Description: The destination drive format is of "
          "FAT32, so it can backup files only up to 4 GB in size.",
          {path, MVUtility::formatedFileSizeAsString(size)});
      m_.trace(line);
      m_.writeSessionLog(line, false);
    });
  } else {
    const bool small = m_.walkFacts_.wifiDevice && size <= Creator::kWifiSmallFileLimit;
    {
      MutexLock g(m_.pendingMu_);
      (small ? m_.pendingSmall_ : m_.pending_).emplace_back(path, size);
    }
    if (small) m_.onQueue([&] { m_.state_->smallFiles = true; });
    m_.totalBytes_ += size;
  }
  takePending(false, false);
  takePending(true, false);
}

// Takes a pending list (2×B ordinary paths, B small ones, or everything at
// the end), filters it and splits what is left. Walk or search thread.
void VexloOperationManagerSetLists::takePending(bool smallFiles, bool flushAll) {
  std::vector<std::pair<std::string, std::uint64_t>> taken;
  {
    MutexLock g(m_.pendingMu_);
    auto& list = smallFiles ? m_.pendingSmall_ : m_.pending_;
    const std::size_t trigger = smallFiles ? m_.walkFacts_.batchSize : 2 * m_.walkFacts_.batchSize;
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

void VexloOperationManagerSetLists::writeRestoreSetToOperationFiles(std::vector<std::string> paths, bool smallFiles) {
  std::vector<std::pair<std::string, std::uint64_t>> withSizes;
  withSizes.reserve(paths.size());
  for (auto& path : paths) {
    struct stat st {};
    const std::uint64_t size = ::lstat(path.c_str(), &st) == 0 && st.st_size > 0 ? st.st_size : 0;
    withSizes.emplace_back(std::move(path), size);
  }
  splitAndWrite(std::move(withSizes), smallFiles);
  bool searching = false;
  m_.onQueue([&] { searching = m_.state_->searchRunning; });
  // A search still adds entries: the set is whole only at its end.
  if (!searching) markSetWhole();
}

// A backup's batches are balanced by bytes, a restore's alternate entry by
// entry; each list goes out at B entries. Not on the queue.
void VexloOperationManagerSetLists::splitAndWrite(std::vector<std::pair<std::string, std::uint64_t>> paths, bool smallFiles) {
  if (paths.empty()) return;
  bool restore = false;
  bool relative = false;
  bool localRestore = false;
  std::string folder;
  std::size_t limit = 1;
  m_.onQueue([&] {
    const State& s = *m_.state_;
    restore = s.isRestore;
    relative = s.isRestore && !s.shouldRestoreMirrorPath;
    localRestore = s.isLocalRestore;
    folder = s.folderForRelativeRestoreWrite;
    limit = static_cast<std::size_t>(s.batchSize > 0 ? s.batchSize : 1);
  });
  // Individually chosen files: the marker heads every batch of the set.
  bool marked = false;
  if (paths.front().first == VexloOperationManager::kRootMarker) {
    paths.erase(paths.begin());
    marked = true;
  }
  bool ok = true;
  auto write = [&](std::vector<std::string>& entries, int list) {
    if (ok) ok = writeBackupSetList(entries, list + 1, smallFiles);
  };
  if (restore) {
    TwoListAlternator lists(limit, 0, write,
                            relative && marked ? std::optional<std::string>(VexloOperationManager::kRootMarker) : std::nullopt);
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
      if (m_.walkStop_) break;
      balancer.add(std::move(path), size);
    }
    balancer.finish();
  }
  failWhenNothingWritten();
}

// On no thread of the queue: a set whose gathering has ended without a single
// batch file fails once.
void VexloOperationManagerSetLists::failWhenNothingWritten() {
  m_.onQueue([&] {
    State& s = *m_.state_;
    if (s.batchesWritten == 0 && s.smallWritten == 0 && s.gatheringDone && !s.cancelled) {
      m_.trace("No batch file was written for the set");
      if (!s.ownFailure) s.ownFailure = two_engine_outcome::kEmptyFileList;
      m_.end_->endRun();
    }
  });
}

// `setWhole`: the records are the rest of the set (the flow that writes them
// in several calls says so with its last).
void VexloOperationManagerSetLists::writeRecords(const std::vector<MasterRecord>& records, bool setWhole) {
  bool dedup = false;
  std::size_t limit = 1;
  auto stopped = [&] {
    bool v = false;
    m_.onQueue([&] {
      const State& s = *m_.state_;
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
    if (!ok || m_.walkStop_ || stopped()) return;  // nothing more is written
    MasterRecord r = record;
    if (first && r.filePath.rfind(VexloOperationManager::kRootMarker, 0) == 0) r.filePath.erase(0, std::string(VexloOperationManager::kRootMarker).size());
    first = false;
    const std::uint64_t size = r.fileSize > 0 ? static_cast<std::uint64_t>(r.fileSize) : 0;
    std::string entry = r.filePath;
    if (dedup) {
      if (r.backupStatus == 0) {
        // Already on the server: counted as in sync, listed nowhere.
        m_.onQueue([&] {
          State& s = *m_.state_;
          m_.prepareOutputReading();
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
void VexloOperationManagerSetLists::markSetWhole() {
  m_.onQueue([&] {
    State& s = *m_.state_;
    s.gatheringDone = true;
    if (s.batchesWritten > 0 || s.smallWritten > 0 || s.cancelled || s.runEnded) return;
    if (s.filesConsideredforOp == 0) {
      failWhenNothingWritten();
      return;
    }
    m_.trace("Every file of the set is in sync: nothing for the engines");
    s.backupRunning = false;
    m_.end_->endRun();
  });
}

bool VexloOperationManagerSetLists::writeBackupSetList(const std::vector<std::string>& given, int engine, bool smallFiles) {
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
    m_.onQueue([&] {
      m_.trace(fillPlaceholders("[Skipped] %@ paths holding a line break: an engine's list cannot name them",
                             {std::to_string(leftOut)}));
    });
  if (entries.empty()) return true;
  bool ok = false;
  std::optional<std::pair<int, std::string>> start;
  m_.onQueue([&] {
    State& s = *m_.state_;
    std::int32_t& written = smallFiles ? s.smallWritten : s.batchesWritten;
    const std::string base = s.workFolder + (smallFiles ? "File_Wifi" : "File");
    const std::string path = base + "_" + std::to_string(written);
    // A restore not to the files' own paths names its base folder first
    // (none before the marker of individually chosen files).
    std::vector<std::string> lines;
    if (s.isRestore && !s.shouldRestoreMirrorPath && !(!entries.empty() && entries.front() == VexloOperationManager::kRootMarker))
      lines.push_back(s.isLocalRestore ? "//" : fs::path(s.folderForRelativeRestoreWrite).parent_path().string() + "/");
    lines.insert(lines.end(), entries.begin(), entries.end());
    if (!m_.writeFile(path, lines, smallFiles)) {
      m_.end_->fail("The list of an engine could not be written.");
      return;
    }
    ok = true;
    ++written;
    if (s.forOB && !s.isRestore) s.filesConsideredforOp += entries.size();
    m_.trace(fillPlaceholders("%@ holds %@ paths", {path, std::to_string(entries.size())}));
    if (s.cancelled || s.runEnded) return;
    const int i = engine - 1;
    if (i < 0 || i > 1 || s.engineStarted[i]) return;
    if (engine == 2 && !s.shouldStartEngineTwo) return;
    // Small files start an engine only once the whole set is gathered.
    if (smallFiles) {
      if (!s.gatheringDone && !s.lastBatchesWriting) return;
      s.lessThan3MBBackupStarted = true;
      m_.controller_.smallFilePassDidStart(m_);
    }
    s.engineStarted[i] = true;
    std::int32_t& handed = smallFiles ? s.smallHandedOut : s.batchesHandedOut;
    start.emplace(engine, base + "_" + std::to_string(++handed));
  });
  if (start) {
    m_.VexlofireBackupProcessForEngine(start->first, start->second);
    m_.services_.clock->sleepFor(kStartPacing);
  }
  return ok;
}

void VexloOperationManagerSetLists::didEndCalculation() {
  m_.enumerationDone();
  bool stopped = false;
  bool cancelled = false;
  m_.onQueue([&] {
    State& s = *m_.state_;
    stopped = s.backupStopped;
    cancelled = s.cancelled;
    s.preparingListTimer = false;
    ++s.preparingListGeneration;
    s.lastBatchesWriting = true;
    // The file counts are final: files that vanish are taken out of them.
    s.shouldDecreaseCount = true;
  });
  if (stopped || cancelled) {
    MutexLock g(m_.pendingMu_);
    m_.pending_.clear();
    m_.pendingSmall_.clear();
  } else {
    takePending(false, true);
    takePending(true, true);
  }
  // Only now is the set whole: an engine end decided while the last batches
  // were being written waits for them instead of ending the run without them.
  m_.onQueue([&] {
    State& s = *m_.state_;
    s.lastBatchesWriting = false;
    s.gatheringDone = true;
  });
  // Small batches wait for the end of the walk: engine one starts on the
  // first when no engine has started yet.
  std::optional<std::string> smallStart;
  bool noneStarted = false;
  m_.onQueue([&] {
    State& s = *m_.state_;
    if (!s.cancelled && !s.runEnded && s.smallWritten > 0 && !s.engineStarted[0] && !s.engineStarted[1]) {
      s.lessThan3MBBackupStarted = true;
      m_.controller_.smallFilePassDidStart(m_);
      s.engineStarted[0] = true;
      smallStart = s.workFolder + "File_Wifi_" + std::to_string(++s.smallHandedOut);
    }
    noneStarted = !s.engineStarted[0] && !s.engineStarted[1];
  });
  if (smallStart) m_.VexlofireBackupProcessForEngine(1, *smallStart);
  if (stopped || cancelled || noneStarted) {
    m_.onQueue([&] {
      m_.trace(cancelled ? "Exit backup formally from did end calculation 1"
                      : "Exit backup formally from did end calculation 3 (islessThan3mbBackupsetEmpty)");
    });
    m_.exitBackupFormally();
  }
  m_.onQueue([&] {
    State& s = *m_.state_;
    s.walkRunning = false;
    if (!s.cancelled && !stopped) {
      m_.controller_.backupsetSizeCalculationDidFinishSuccessfully();
      m_.controller_.operationDidFinishFileListGeneration(m_.totalBytes_.load());
    }
  });
}

}  // namespace tarsel
