// DedupFileEnumeration: the database checksum pass. Rows of the backup
// database that still lack a checksum are paged out (4000 at a time), run
// through the engine's checksum mode without content hashing (runs of at
// most 4000 names; a longer list is cut into runs of 3999 and the rest) and
// written back as row updates. Type-1 accounts never need it: their walk
// makes the checksums itself.
#include <unistd.h>

#include "daemon/database/backup/ChecksumAccess.h"
#include "daemon/enumeration/dedup/ChecksumOutput.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

constexpr std::size_t kRunLimit = 4000;
constexpr std::size_t kStoreBatch = 4000;

}  // namespace

bool DedupFileEnumeration::enumerationRunsForPass() const {
  const Identity id = identity();
  if (registry().getEnumerationControllerForProfile(id.profile, id.user, id.backupType))
    return registry().isEnumerationInProgressForUser(id.user, id.profile, id.backupType);
  return isEnumerationProgress_;
}

void DedupFileEnumeration::startCheckSumCalculation() {
  const std::int32_t type = accountType();
  if (type == kUserTypeDedupBySettings) return;
  checksumCreationStatus_ = 1;
  fileCount_ = 0;
  rowOffset_ = 0;
  const auto f = files();
  {
    MutexLock lock(mu_);
    if (f && serverRoot_.empty()) serverRoot_ = f->serverRoot().value_or("");
    executorPath_ = MVLocalizedString(type == kUserTypeDedupByLogin ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo");
    hasWorkFolder_ = f && f->recreateChecksumFolder();
  }
  const Identity id = identity();
  auto db = checksums();
  bool stopped = false;
  std::vector<std::string> pending;
  for (;;) {
    if (stopEnum_) {
      stopped = true;
      break;
    }
    ChecksumPage page;
    if (db) page = db->fetchFilesFromDBForCheckSumCalculationWithOffSet(rowOffset_, id.profile, "Online", isCalForCDP_);
    bool ending = false;
    while (page.paths.empty()) {
      if (!enumerationRunsForPass()) {
        if (!pending.empty()) invokeCheckSumCalculationCommand(pending);
        pending.clear();
        ending = true;
        break;
      }
      waitUntil([this] { return stopEnum_.load(); }, std::chrono::seconds(1));
      if (stopEnum_) break;
      if (db) page = db->fetchFilesFromDBForCheckSumCalculationWithOffSet(rowOffset_, id.profile, "Online", isCalForCDP_);
    }
    rowOffset_ = page.lastRowId.value_or(0);
    mChecksumConsideredFileCount_ += static_cast<std::int64_t>(page.paths.size());
    pending.insert(pending.end(), page.paths.begin(), page.paths.end());
    if (pending.size() >= kRunLimit) {
      invokeCheckSumCalculationCommand(pending);
      pending.clear();
    } else if (!pending.empty() && !enumerationRunsForPass()) {
      invokeCheckSumCalculationCommand(pending);
      pending.clear();
    }
    if (ending) break;
  }
  if (stopped) {
    isCalForCDP_ = false;
    return;
  }
  isBackupInitiatedChecksum_ = false;
  checksumCreationStatus_ = 2;
  notifyWaiters();
  if (fileCount_ != 0)
    trace("CHECKSUM UPDATED in mvfile for user: " + id.user + " profile : " + id.profile +
          " count : " + std::to_string(fileCount_.load()) + " ");
  std::int64_t detailed = -1;
  if ((!onlineBackupRuns(&detailed) || detailed == 1) && !isEnumerationProgress_)
    performCDPOperationOnBackupOrEnumerationCompletion();
  removeCheckSumTempFilePaths();
  cleanup();
  isCalForCDP_ = false;
}

void DedupFileEnumeration::invokeCheckSumCalculationCommand(std::vector<std::string>& paths) {
  while (!paths.empty() && !stopEnum_) {
    if (stopWhenDedupStatusRefuses()) return;
    const auto f = files();
    if (!f) return;
    std::vector<std::string> chunk;
    if (paths.size() <= kRunLimit) {
      chunk.swap(paths);
    } else {
      trace("Processign 4k records for checksum");
      chunk.assign(paths.begin(), paths.begin() + (kRunLimit - 1));
      paths.erase(paths.begin(), paths.begin() + (kRunLimit - 1));
    }
    const ChecksumRunFiles files = ChecksumRunFiles::of(f->checksumFolder(), 0);
    if (auto written = writeFileAtomically(files.input, checksumListText(chunk), 0600); !written)
      traceError("Could not write the checksum list " + files.input + ": " + written.message());
    std::string root;
    std::shared_ptr<TSCommandExcecuter> runner;
    {
      MutexLock lock(mu_);
      root = serverRoot_;
      if (!cmExecChecksumCreation_)
        cmExecChecksumCreation_ = std::make_shared<TSCommandExcecuter>(
            *clock_, *services_.spawner);
      runner = cmExecChecksumCreation_;
    }
    const EngineRun result = runEngine(checksumRunOptions(false, root, files, proxyArgument()), runner);
    if (!result.ran) return;
    auto errors = readWholeFile(files.error);
    if (errors && !errors.value().empty()) traceError("CheckSum Calculation Error From CLU = " + errors.value() + "\n");
    if (result.standardError) {
      traceError("CheckSum Calculation Error From TSCommandExecutor = " + *result.standardError);
      return;
    }
    ::unlink(files.input.c_str());
    ::unlink(files.error.c_str());
    if (!stopEnum_) parseCheckSumOutput(files.output);
    if (!paths.empty() && !stopEnum_) trace("Create checksum for pending files " + std::to_string(paths.size()));
  }
}

void DedupFileEnumeration::parseCheckSumOutput(const std::string& outputPath) {
  if (outputPath.empty()) return;
  auto read = readWholeFile(outputPath);
  if (!read || read.value().empty()) return;
  const std::string& text = read.value();
  std::vector<ChecksumRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (stopEnum_) break;  // what was read so far is still stored
    ChecksumLine parsed = parseChecksumLine(line);
    if (parsed.kind != ChecksumLine::Kind::Record) continue;
    records.push_back(std::move(parsed.record));
    if (records.size() % 500 == 0) std::this_thread::yield();
  }
  const Identity id = identity();
  auto db = checksums();
  bool last = false;
  std::size_t stored = 0;
  for (std::size_t from = 0; from < records.size() && db; from += kStoreBatch) {
    const std::size_t to = std::min(records.size(), from + kStoreBatch);
    std::vector<ChecksumRecord> batch(records.begin() + static_cast<std::ptrdiff_t>(from),
                                      records.begin() + static_cast<std::ptrdiff_t>(to));
    fileCount_ += static_cast<std::int64_t>(batch.size());
    last = db->updateChecksumConsideredAndBackupstatusInMvfile(batch, id.profile, "Online");
    ++stored;
  }
  if (!last || stored == 0) traceError("Checksum update failed for user: " + id.user + " \n");
}

}  // namespace tarsel
