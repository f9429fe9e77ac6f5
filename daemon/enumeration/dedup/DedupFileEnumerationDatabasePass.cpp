// DedupFileEnumeration: the database checksum pass. Rows of the backup
// database that still lack a checksum are paged out (4000 at a time), run
// through the engine's checksum mode without content hashing (runs of at
// most 4000 names; a longer list is cut into runs of 3999 and the rest) and
// written back as row updates. Type-1 accounts never need it: their walk
// makes the checksums itself.
#include "daemon/enumeration/dedup/DedupFileEnumerationDatabasePass.h"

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

// The registry's answer covers whichever controller is registered for this profile, user and type;
// the enumeration's own flag counts only when none is registered.
bool DedupFileEnumerationDatabasePass::enumerationRunsForPass() const {
  const DedupFileEnumeration::Identity id = e_.identity();
  if (e_.registry().getEnumerationControllerForProfile(id.profile, id.user, id.backupType))
    return e_.registry().isEnumerationInProgressForUser(id.user, id.profile, id.backupType);
  return e_.isEnumerationProgress_;
}

// Collects rows in `pending` and hands them to invokeCheckSumCalculationCommand, which passes the
// engine's output to parseCheckSumOutput. It blocks its caller while a walk runs, since new rows
// may still arrive. After a stop checksumCreationStatus_ is left at 1; a pass that gets to its end
// sets it to 2.
void DedupFileEnumerationDatabasePass::startCheckSumCalculation() {
  const std::int32_t type = e_.accountType();
  if (type == kUserTypeDedupBySettings) return;
  e_.checksumCreationStatus_ = 1;
  e_.fileCount_ = 0;
  e_.rowOffset_ = 0;
  const auto f = e_.files();
  {
    // A server root found earlier is kept, so it is read only while still empty. Without a file
    // service the pass goes on with hasWorkFolder_ false.
    MutexLock lock(e_.mu_);
    if (f && e_.serverRoot_.empty()) e_.serverRoot_ = f->serverRoot().value_or("");
    e_.executorPath_ =
        MVLocalizedString(type == kUserTypeDedupByLogin ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo");
    e_.hasWorkFolder_ = f && f->recreateChecksumFolder();
  }
  const DedupFileEnumeration::Identity id = e_.identity();
  auto db = e_.checksums();
  bool stopped = false;
  std::vector<std::string> pending;
  for (;;) {
    if (e_.stopEnum_) {
      stopped = true;
      break;
    }
    // Without a database the page stays empty, so the loop below just waits for the walk to finish
    // and then ends the pass.
    ChecksumPage page;
    if (db)
      page = db->fetchFilesFromDBForCheckSumCalculationWithOffSet(e_.rowOffset_, id.profile, "Online", e_.isCalForCDP_);
    bool ending = false;
    // An empty page is not the end while a walk runs: the same offset is asked again after each
    // wait. Once no walk runs, the names still held back go to the engine and the pass ends.
    while (page.paths.empty()) {
      if (!enumerationRunsForPass()) {
        if (!pending.empty()) invokeCheckSumCalculationCommand(pending);
        pending.clear();
        ending = true;
        break;
      }
      e_.waitUntil([this] { return e_.stopEnum_.load(); }, std::chrono::seconds(1));
      if (e_.stopEnum_) break;
      if (db)
        page =
            db->fetchFilesFromDBForCheckSumCalculationWithOffSet(e_.rowOffset_, id.profile, "Online", e_.isCalForCDP_);
    }
    e_.rowOffset_ = page.lastRowId.value_or(0);
    e_.mChecksumConsideredFileCount_ += static_cast<std::int64_t>(page.paths.size());
    pending.insert(pending.end(), page.paths.begin(), page.paths.end());
    // Short pages are held back while a walk runs, so the engine starts less often. With two pages
    // of 2500 the first waits; the second makes 5000, which the call cuts into 3999 and 1001. The
    // clear is needed because an early return in the call leaves names behind.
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
    e_.isCalForCDP_ = false;
    return;
  }
  e_.isBackupInitiatedChecksum_ = false;
  e_.checksumCreationStatus_ = 2;
  e_.notifyWaiters();
  if (e_.fileCount_ != 0)
    e_.trace("CHECKSUM UPDATED in mvfile for user: " + id.user + " profile : " + id.profile +
             " count : " + std::to_string(e_.fileCount_.load()) + " ");
  // Starting at -1 keeps a value that the call does not set from passing for 1.
  std::int64_t detailed = -1;
  if ((!e_.onlineBackupRuns(&detailed) || detailed == 1) && !e_.isEnumerationProgress_)
    e_.performCDPOperationOnBackupOrEnumerationCompletion();
  e_.removeCheckSumTempFilePaths();
  e_.cleanup();
  e_.isCalForCDP_ = false;
}

// Takes its names out of `paths` chunk by chunk; a stop or an early return leaves the rest there.
void DedupFileEnumerationDatabasePass::invokeCheckSumCalculationCommand(std::vector<std::string>& paths) {
  while (!paths.empty() && !e_.stopEnum_) {
    if (e_.stopWhenDedupStatusRefuses()) return;
    const auto f = e_.files();
    if (!f) return;
    std::vector<std::string> chunk;
    if (paths.size() <= kRunLimit) {
      chunk.swap(paths);
    } else {
      e_.trace("Processign 4k records for checksum");
      chunk.assign(paths.begin(), paths.begin() + (kRunLimit - 1));
      paths.erase(paths.begin(), paths.begin() + (kRunLimit - 1));
    }
    // Each chunk uses the number 0 and so the same file names, which is why its output is parsed
    // before the next chunk runs.
    const ChecksumRunFiles files = ChecksumRunFiles::of(f->checksumFolder(), 0);
    if (auto written = writeFileAtomically(files.input, checksumListText(chunk), 0600); !written)
      e_.traceError("Could not write the checksum list " + files.input + ": " + written.message());
    std::string root;
    std::shared_ptr<TSCommandExcecuter> runner;
    {
      // The runner is made once and kept for later chunks. The copied pointer keeps it alive while
      // the engine runs without mu_ held.
      MutexLock lock(e_.mu_);
      root = e_.serverRoot_;
      if (!e_.cmExecChecksumCreation_)
        e_.cmExecChecksumCreation_ = std::make_shared<TSCommandExcecuter>(*e_.clock_, *e_.services_.spawner);
      runner = e_.cmExecChecksumCreation_;
    }
    const DedupFileEnumeration::EngineRun result =
        e_.runEngine(checksumRunOptions(false, root, files, e_.proxyArgument()), runner);
    if (!result.ran) return;
    // Text in the error file is only logged and the output is still used, while an error reported
    // by the runner itself ends the call with the output unread.
    auto errors = readWholeFile(files.error);
    if (errors && !errors.value().empty())
      e_.traceError("CheckSum Calculation Error From CLU = " + errors.value() + "\n");
    if (result.standardError) {
      e_.traceError("CheckSum Calculation Error From TSCommandExecutor = " + *result.standardError);
      return;
    }
    ::unlink(files.input.c_str());
    ::unlink(files.error.c_str());
    if (!e_.stopEnum_) parseCheckSumOutput(files.output);
    if (!paths.empty() && !e_.stopEnum_) e_.trace("Create checksum for pending files " + std::to_string(paths.size()));
  }
}

void DedupFileEnumerationDatabasePass::parseCheckSumOutput(const std::string& outputPath) {
  if (outputPath.empty()) return;
  auto read = readWholeFile(outputPath);
  if (!read || read.value().empty()) return;
  const std::string& text = read.value();
  std::vector<ChecksumRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts: in "a\nb" the second search finds nothing, so
    // `end` becomes 3, "b" is read, and `start` moves to 4, past the text.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (e_.stopEnum_) break;  // what was read so far is still stored
    ChecksumLine parsed = parseChecksumLine(line);
    if (parsed.kind != ChecksumLine::Kind::Record) continue;
    records.push_back(std::move(parsed.record));
    if (records.size() % 500 == 0) std::this_thread::yield();
  }
  const DedupFileEnumeration::Identity id = e_.identity();
  auto db = e_.checksums();
  bool last = false;
  std::size_t stored = 0;
  for (std::size_t from = 0; from < records.size() && db; from += kStoreBatch) {
    const std::size_t to = std::min(records.size(), from + kStoreBatch);
    std::vector<ChecksumRecord> batch(records.begin() + static_cast<std::ptrdiff_t>(from),
                                      records.begin() + static_cast<std::ptrdiff_t>(to));
    e_.fileCount_ += static_cast<std::int64_t>(batch.size());
    last = db->updateChecksumConsideredAndBackupstatusInMvfile(batch, id.profile, "Online");
    ++stored;
  }
  // `stored` stays 0 when no line held a record or there is no database, so both cases are logged
  // as a failed update too.
  if (!last || stored == 0) e_.traceError("Checksum update failed for user: " + id.user + " \n");
}

}  // namespace tarsel
