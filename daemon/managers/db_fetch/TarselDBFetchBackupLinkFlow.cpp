// The link flow of the database-fetch creator (accounts of type 1): the
// fetch loop that sorts each page into uploads and links, the post-backup
// pass and the retry queue's replacement uploads.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/dedup/FileCountAccess.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/database/server/TSServerDatabaseUpdater.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupProcessFileCreator.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/users/RegistryEnumeration.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {
using State = TarselOperationDataModel;
constexpr const char* kOnline = "Online";
constexpr std::int32_t kLinkNone = 0;
constexpr std::int32_t kLinkPassRunning = State::kLinkFileCreationInProgress;  // 5001
// The post-backup pass stops when it finds this state, and sets it itself when it ends without
// telling the delegate.
constexpr std::int32_t kLinkListsDone = 5002;

template <typename Map>
std::vector<std::string> keysOf(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// The link folder is the daemon's own: a real folder, root's, 0700, made
// afresh (never following a link in its place).
bool recreatePrivateFolder(const std::string& folder) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) fs::remove(folder, ec);
    else fs::remove_all(folder, ec);
  }
  fs::create_directories(folder, ec);
  if (ec) return false;
  // create_directories also accepts a name that already leads to a folder through a link, so the
  // entry itself is looked at once more.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}
}  // namespace

// ---- fetch loop ----

void TarselDBFetchBackupProcessFileCreator::fetchRecordsFromDBForDedupAccountAndCreateFileList() {
  // Reads the master table page by page from rowOffset_, lets classifyPage split each page, and
  // turns full arrays into lists as it goes. The loop ends on a stop, on an exit request or after
  // the end has been seen twice; only the last case goes on to the totals, the remaining lists and
  // the completion call.
  auto& db = *sources_.batches;
  auto& counts = *sources_.counts;
  auto data = operationData();
  fetchInProgressOffSet_ = 0;
  if (data) data->setLinkEngineFileCreationState(kLinkNone);
  linkFileCreationIndex_ = 0;
  if (!recreatePrivateFolder(sources_.linkFolder))
    writeTraceWithString("LINK-FLOW:Link folder not made: " + sources_.linkFolder, true);
  totalFilesFetchFromDB_ = 0;
  // Taken once, before the loop; classifyPage chooses its checksum-table lookup by it even if the
  // checksums are completed meanwhile.
  isBackupInitiatedWhenEnumInProgress_ = !isEnumerationChecksumComplete();
  const bool nonSync = nonSyncFileCount_ != 0;
  bool totalsFromDatabase = false;
  bool endSeen = false;

  auto dropAll = [&] {
    backupArray_.clear();
    std::vector<LinkLine> lines;
    lines.swap(serverDBLinkArray_);
    std::vector<std::string> ids;
    for (auto& l : lines) ids.push_back(l.fullPathSeekId);
    // Unwritten link lines leave their records waiting for a later backup.
    if (!ids.empty()) (void)db.updateLinkConsideredForSeekIds(ids, 0);
  };

  while (!stopped() && !shouldExit()) {
    if (isBackupInitiatedWhenEnumInProgress_ && !isEnumerationInProgress() && !totalSizeCalculationUpdated_) {
      totalSizeCalculationUpdated_ = true;
      takeTotalsFromEnumerator();
    }
    waitWhilePaused();
    if (stopped()) break;
    MasterBatch page = db.fetchRecordsFromMasterDB(rowOffset_, profileName(), kOnline, detailedType_, startType_,
                                                   nonSync);
    std::vector<MasterRecord> upload = classifyPage(page);
    // Clamped before the cast, since a count of -1 would otherwise become 18446744073709551615.
    const std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(page.totalFileCount, 0));
    const std::uint64_t bytes = page.totalFileSize.value_or(0);
    if (!nonSync && !page.syncRecords.empty()) {
      if (auto* d = fetchDelegate_.load())
        d->showProgressUIForRecords(page.syncRecords,
                                    {totalFilesConsidered() + count, totalFileSizeConsidered() + bytes});
    }
    totalFilesFetchFromDB_ += count;
    if (count > 0 && page.rowId) {
      // This offset marks how far pages are settled, and moves along only if it had caught up and
      // syncRecords covers the whole page. With both offsets at 100 and a page of 50 ending at row
      // 150, 50 sync records move both to 150, while 49 leave the mark at 100 for a second look.
      if (fetchInProgressOffSet_ == rowOffset_ && page.syncRecords.size() == count) fetchInProgressOffSet_ = *page.rowId;
      rowOffset_ = *page.rowId;
      countPage(count, bytes, totalsFromDatabase);
      backupArray_.insert(backupArray_.end(), upload.begin(), upload.end());
      backupArray_.insert(backupArray_.end(), page.recordsWithNAChecksum.begin(), page.recordsWithNAChecksum.end());
      bool leave = false;
      while (backupArray_.size() >= kPageSize && !(leave = shouldExit())) startBackupForThresholdArray();
      while (!leave && serverDBLinkArray_.size() >= kPageSize && !(leave = shouldExit())) startLinkForServerDBMatch();
      if (leave) break;
      sleep(2.0);
    } else {
      listRecordsInHand();
      if (!serverDBLinkArray_.empty()) startLinkForServerDBMatch();
      if (isEnumerationChecksumComplete()) {
        // Rows may have been added between the empty fetch above and the completion check, so the
        // loop reads once more before it accepts the end.
        if (endSeen) break;
        endSeen = true;
      } else if (fetchInProgressOffSet_ < rowOffset_) {
        auto* d = fetchDelegate_.load();
        if (d && d->allEnginesLaunchedAnWaiting()) fetchMissedRecordsForLinkInPreviousBatch();
      }
      sleep(1.0);
    }
  }
  if (stopped() || shouldExit()) {
    dropAll();
    return;
  }
  if (!totalsFromDatabase && !totalSizeCalculationUpdated_) takeTotalsFromDatabase();
  finishTotals();
  if (data && data->operationErrorCode() == 0) {
    listRestOfRecords();
    while (!serverDBLinkArray_.empty() && !stopped()) startLinkForServerDBMatch();
    writeTraceWithString("================Backup Files Count " + std::to_string(totalFilesWriteIntoInputFile()) +
                             " Server Link file count:" + std::to_string(totalServerLinkFilesWriteIntoInputFile_) +
                             " ================",
                         false);
    writeTraceWithString("----------- Fetching files and creating file list completed :syncmodule skipped:0 Fetch "
                         "Flow type:" +
                             std::to_string(isBackupInitiatedWhenEnumInProgress_ ? 1 : 0) +
                             " didNonSyncSet:" + std::to_string(nonSync ? 1 : 0) + " -----------",
                         false);
    considered0_ = counts.getEmptyChecksumTotalFileCountForProfile(profileName(), kOnline);
    considered1_ = counts.getChecksumTotalFileCountForProfile(profileName(), kOnline);
    fetchSyncStatusForMissingFiles();
    if (auto* d = fetchDelegate_.load(); d && !stopped()) d->didCompleteFileListCreationWithDetails({});
  }
  // Catches link lines left over when an operation error skipped the final writing or a stop broke
  // it off.
  dropAll();
}

// ---- classifying a page ----

TarselDBFetchBackupProcessFileCreator::Targets TarselDBFetchBackupProcessFileCreator::serverTargets(
    const std::vector<std::string>& checksums, bool repository) {
  // The result maps a checksum to the file a link can point to. No run or no database gives an
  // empty map, which the callers take as no match, so the records go on to the next lookup.
  Targets out;
  if (checksums.empty()) return out;
  auto database = !sources_.run ? nullptr
                   : repository ? sources_.run->repoDatabase()
                                : sources_.run->accountDatabase();
  if (!database) return out;
  auto found = repository
                   ? database->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums(checksums, profileName(), kOnline)
                   : database->fetchRecordsFromAccountDBForChecksums(checksums, profileName(), kOnline);
  for (auto& [sum, r] : found) {
    dedup_lines::LinkTargetInfo t{r.filePath, r.version, std::nullopt};
    // An empty number still becomes a value, since linkLine derives its last field from whether
    // one is present: a repository match then ends in "NA$1", an account match in "NA$0".
    if (repository) t.repoNumber = r.repoNumber.empty() ? std::string("NA") : r.repoNumber;
    out.emplace(sum, std::move(t));
  }
  return out;
}

// Queues one link line per record, then marks the queued records as considered in one call. The
// mark is set before the line reaches a file, so whoever drops a line later has to set it back to
// 0. After a stop, the rest of the group gets neither line nor mark.
void TarselDBFetchBackupProcessFileCreator::linkGroup(const std::vector<MasterRecord>& records, const Targets& targets,
                                                      bool toServerArray) {
  std::vector<std::string> ids;
  for (const MasterRecord& r : records) {
    if (shouldStopProcessFilesCreation()) break;
    auto t = targets.find(r.checksum);
    std::optional<dedup_lines::LinkTargetInfo> target;
    if (t != targets.end()) target = t->second;
    LinkLine line{dedup_lines::linkLine(r, target), r.fullPathSeekId};
    ids.push_back(r.fullPathSeekId);
    if (toServerArray) {
      serverDBLinkArray_.push_back(std::move(line));
      ++totalServerLinkFilesWriteIntoInputFile_;
    } else {
      backupAssoiciatedLinkArray_.push_back(std::move(line));
      ++totalLinkFilesWriteIntoInputFile_;
    }
  }
  if (!ids.empty() && !sources_.batches->updateLinkConsideredForSeekIds(ids, 1))
    writeTraceWithString("LINK-FLOW:LINK_CONSIDERED 1 not stored for " + std::to_string(ids.size()) + " records",
                         true);
}

// Decides which checksums of the page are linked, and returns one record for each checksum left to
// upload. Matches leave the page's maps as they are found, so each lookup asks only about what
// remains. Duplicates of an unmatched checksum are neither listed nor marked here; they stay for
// the later link passes.
std::vector<MasterRecord> TarselDBFetchBackupProcessFileCreator::classifyPage(MasterBatch& page) {
  auto& unique = page.uniqueRecords;
  auto& dups = page.duplicateRecords;
  if (unique.empty()) return {};
  auto linkMatched = [&](const Targets& targets, bool toServer) {
    for (const auto& [sum, target] : targets) {
      auto u = unique.find(sum);
      if (u == unique.end()) continue;
      // The record and its duplicates share one target: one unique record with two duplicates
      // gives three link lines and no upload.
      std::vector<MasterRecord> group{u->second};
      if (auto d = dups.find(sum); d != dups.end()) {
        group.insert(group.end(), d->second.begin(), d->second.end());
        dups.erase(d);
      }
      linkGroup(group, targets, toServer);
      unique.erase(u);
    }
  };
  // The repository lookup comes first, so a checksum found there is linked with its repository
  // number and is not asked for again in the account database.
  linkMatched(serverTargets(keysOf(unique), /*repository=*/true), true);
  linkMatched(serverTargets(keysOf(unique), /*repository=*/false), true);
  auto& db = *sources_.batches;
  if (!unique.empty()) {
    if (isBackupInitiatedWhenEnumInProgress_) {
      // While enumeration overlaps the backup, the table tells two cases apart: a file already
      // backed up becomes a link target at once, while one not yet backed up only removes the
      // checksum from this upload, so the same content is not listed twice.
      ChecksumTableMatch m = db.fetchMatchingFilesInChecksumTableForChecksums(keysOf(unique), rowOffset_,
                                                                             profileName(), kOnline);
      if (!m.nonBackedUp.empty())
        writeTraceWithString("LINK-FLOW:Fetch Stage recieved non backup files matching in mvchecksumtable count:" +
                                 std::to_string(m.nonBackedUp.size()),
                             false);
      for (const auto& sum : m.nonBackedUp) unique.erase(sum);
      Targets targets;
      for (auto& [sum, t] : m.backedUp) targets.emplace(sum, dedup_lines::LinkTargetInfo{t.filePath, t.version, {}});
      linkMatched(targets, true);
    } else {
      // Here a match just drops the checksum from this page's upload; no link line is built and
      // the records stay unmarked.
      for (const auto& sum : db.fetchMatchedCheckSums(keysOf(unique), rowOffset_, profileName(), kOnline))
        unique.erase(sum);
    }
  }
  // Registered only after the lookups, so this page is not compared with its own entries. A
  // failure is traced and the files are uploaded all the same.
  if (!unique.empty() && !db.insertBackupHashValuesIntoCheckSumTable(keysOf(unique)))
    writeTraceWithString("LINK-FLOW:checksums of this page not registered as pending", true);
  std::vector<MasterRecord> upload;
  upload.reserve(unique.size());
  for (auto& [sum, r] : unique) upload.push_back(std::move(r));
  return upload;
}

// ---- link lists ----

bool TarselDBFetchBackupProcessFileCreator::writeLinkList(std::vector<LinkLine>& lines) {
  // Writes at most kPageSize lines from the front of the array into the next File_N and announces
  // it. False means that the batch was not written and its records were unmarked.
  if (lines.empty()) return true;
  const std::size_t take = std::min(kPageSize, lines.size());
  std::vector<LinkLine> batch(std::make_move_iterator(lines.begin()),
                              std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(take)));
  // The batch leaves the array before anything can fail, so callers that loop until the array is
  // empty make progress even when writing fails.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(take));
  auto unmark = [&] {
    std::vector<std::string> ids;
    for (auto& l : batch) ids.push_back(l.fullPathSeekId);
    (void)sources_.batches->updateLinkConsideredForSeekIds(ids, 0);
  };
  // The batch is already out of the array, so dropping it without unmarking would leave its
  // records marked as linked with no line in a file.
  if (shouldStopProcessFilesCreation()) {
    unmark();
    return false;
  }
  // The fetch loop and the link thread can both write lists; the lock spans reading the index,
  // writing the file and raising the index, so two lists cannot get the same number.
  MutexLock g(linkWriteMu_);
  const std::int64_t index = linkFileCreationIndex_.load();
  const std::string path = sources_.linkFolder + "/File_" + std::to_string(index);
  writeTraceWithString("LINK-FLOW:File_" + std::to_string(index) + " Write Link files number of inputFile " +
                           std::to_string(batch.size()),
                       false);
  std::string text;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) text += '\n';
    text += batch[i].line;
  }
  if (Status st = writeFileAtomically(path, text, 0600); !st.isOk()) {
    writeTraceWithString("LINK-FLOW:Error occured while creating file list: " + path + " error:" + st.message(), true);
    // The records wait for a later backup instead of being lost as "linked".
    unmark();
    return false;
  }
  if (batch.size() >= kListSize) sleep(2.0);
  // Announced only after the file has been written. The index rises last, so a failed write leaves
  // its number to the next list.
  if (auto* d = fetchDelegate_.load()) d->didCreateLinkFileWithIndex(index, statisticsForList(), "File");
  ++linkFileCreationIndex_;
  return true;
}

void TarselDBFetchBackupProcessFileCreator::startLinkForServerDBMatch() { writeLinkList(serverDBLinkArray_); }

void TarselDBFetchBackupProcessFileCreator::startLinkForBackupAssoicatedFiles() {
  writeLinkList(backupAssoiciatedLinkArray_);
}

// Links what can be linked by now and returns the number of checksums, not records, still without
// a target. Matches are erased from the caller's map, first by the account database, then by
// backed-up entries of the checksum table: of 5 checksums, 2 found in the first and 1 in the
// second leave 2.
std::size_t TarselDBFetchBackupProcessFileCreator::getPendingLinkRecords(
    std::map<std::string, std::vector<MasterRecord>>& records, bool toServerArray) {
  auto linkFound = [&](const Targets& targets) {
    std::size_t n = 0;
    for (const auto& [sum, t] : targets) {
      auto it = records.find(sum);
      if (it == records.end()) continue;
      linkGroup(it->second, targets, toServerArray);
      records.erase(it);
      ++n;
    }
    return n;
  };
  if (!records.empty()) {
    const auto n = linkFound(serverTargets(keysOf(records), /*repository=*/false));
    if (n) writeTraceWithString("LINK-FLOW:Post backup Account db match found count:" + std::to_string(n), false);
  }
  if (!records.empty()) {
    ChecksumTableMatch m =
        sources_.batches->fetchMatchingBackedUpFilesInChecksumTableForChecksums(keysOf(records), 0, profileName(),
                                                                                  kOnline);
    Targets targets;
    for (auto& [sum, t] : m.backedUp) targets.emplace(sum, dedup_lines::LinkTargetInfo{t.filePath, t.version, {}});
    const auto n = linkFound(targets);
    if (n) writeTraceWithString("LINK-FLOW:Post backup mvchecksum table match " + std::to_string(n), false);
  }
  return records.size();
}

// Takes a second look at the rows between fetchInProgressOffSet_ and rowOffset_ whose duplicates
// had no target when first read; uploads finished since then may now provide one.
void TarselDBFetchBackupProcessFileCreator::fetchMissedRecordsForLinkInPreviousBatch() {
  auto updater = sources_.run ? sources_.run->updater() : nullptr;
  if (updater && updater->hasPendingBackupRecords()) updater->completePedingBackupRecordsUpdates();
  auto* d = fetchDelegate_.load();
  if (!d) return;
  if (d->allConsideredFilesAccountedFor()) {
    fetchInProgressOffSet_ = rowOffset_;
    return;
  }
  if (shouldExit() || stopped()) return;
  PendingBatch page = sources_.batches->fetchMissedRecordsFromMasterDB(fetchInProgressOffSet_, rowOffset_,
                                                                        profileName(), kOnline, detailedType_,
                                                                        startType_);
  std::size_t left = getPendingLinkRecords(page.duplicateRecords, true);
  if (page.totalFileCount > 0) {
    if (left == 0) {
      // A fully matched page moves the mark by that page only: with offsets 100 and 400 and a page
      // ending at 250, the next look starts at 250.
      if (page.rowId) fetchInProgressOffSet_ = *page.rowId;
    } else if (updater && updater->hasPendingBackupRecords()) {
      // The mark stays where it is, so the same rows are tried again later. It also stays while
      // updates are still running, the case that has no branch here.
      updater->completePedingBackupRecordsUpdates();
    } else if (!(updater && updater->isBackupUpdatesRunning())) {
      // Nothing is queued or running that could bring a new target, so the mark jumps ahead and
      // the remaining rows are not looked at again here.
      fetchInProgressOffSet_ = rowOffset_;
    }
  } else {
    fetchInProgressOffSet_ = rowOffset_;
  }
  writeTraceWithString("LINK-FLOW:FETCH_IN_PROGRESS:Pending hashvalues count " + std::to_string(left) +
                           " fetchedRecordsCount: " + std::to_string(page.totalFileCount) +
                           " fetchInProgressOffSet: " + std::to_string(fetchInProgressOffSet_),
                       false);
  if (page.totalFileCount > 0 && !serverDBLinkArray_.empty()) startLinkForServerDBMatch();
}

// ---- post-backup pass ----

void TarselDBFetchBackupProcessFileCreator::startLinkFileGeneration() {
  // Assigning to a std::thread that is still joinable ends the process, so an earlier pass is
  // waited for first. The new thread uses this object, which must outlive it.
  if (linkThread_.joinable()) linkThread_.join();
  linkThread_ = std::thread([this] { fetchRecordsForLinkAfterBackupCompletion(); });
}

// Runs on linkThread_ and links duplicates whose content has been backed up meanwhile. Each round
// reads a page from pendingRecordsOffset_, matches it, writes at most one list while pages keep
// coming, and moves the offset only when the page has nothing more to gain.
void TarselDBFetchBackupProcessFileCreator::fetchRecordsForLinkAfterBackupCompletion() {
  writeTraceWithString("LINK-FLOW:Staring Link File generation", false);
  auto data = operationData();
  if (!data) return;
  data->setLinkEngineFileCreationState(kLinkPassRunning);
  pendingRecordsOffset_ = 0;
  auto dropLines = [&] {
    std::vector<std::string> ids;
    for (auto& l : backupAssoiciatedLinkArray_) ids.push_back(l.fullPathSeekId);
    backupAssoiciatedLinkArray_.clear();
    if (!ids.empty()) (void)sources_.batches->updateLinkConsideredForSeekIds(ids, 0);
  };
  bool abandoned = false;
  for (;;) {
    if (data->linkEngineFileCreationState() == kLinkListsDone) break;
    if (shouldStopProcessFilesCreation()) {
      writeTraceWithString("LINK-FLOW:Stop file creation 1", false);
      break;
    }
    if (shouldExit()) {
      dropLines();
      writeTraceWithString("LINK-FLOW:Should not continue the file list operation 0", false);
      break;
    }
    auto updater = sources_.run ? sources_.run->updater() : nullptr;
    // Both flags are read before the lookups. Read afterwards, an update ending in between would
    // look idle although the lookups had missed its result, and the page would be passed over too
    // early.
    const bool writing = updater && updater->isBackupUpdatesRunning();
    const bool queued = updater && updater->hasPendingBackupRecords();
    PendingBatch page = sources_.batches->fetchPendingRecordsFromMasterDB(pendingRecordsOffset_, profileName(),
                                                                           kOnline, detailedType_, startType_);
    const std::size_t left = getPendingLinkRecords(page.duplicateRecords, false);
    auto* d = fetchDelegate_.load();
    // A line still waiting to be written keeps the pass going, since leaving now would make
    // dropLines discard and unmark it.
    if (data->engineFileCreationState() == State::kEngineFileCreationComplete && d &&
        d->allConsideredFilesAccountedFor() && backupAssoiciatedLinkArray_.empty()) {
      writeTraceWithString("LINK-FLOW:All file processing completed 1", false);
      writeTraceWithString("LINK-FLOW:All file processing completed,stop link file generation", false);
      break;
    }
    if (page.totalFileCount == 0) {
      while (!backupAssoiciatedLinkArray_.empty()) {
        if (stopped()) {
          dropLines();
          abandoned = true;
          break;
        }
        startLinkForBackupAssoicatedFiles();
      }
      if (abandoned) break;
      writeTraceWithString("LINK-FLOW:Link File list creation is complete at this part", false);
      break;
    }
    if (!backupAssoiciatedLinkArray_.empty()) startLinkForBackupAssoicatedFiles();
    const std::string counts = std::to_string(left) + " fetchedRecordsCount: " + std::to_string(page.totalFileCount);
    if (left == 0) {
      pendingRecordsOffset_ = page.rowId.value_or(pendingRecordsOffset_);
      writeTraceWithString("LINK-FLOW:Post backup pending hashvalues count " + counts +
                               " nextOffset:" + std::to_string(pendingRecordsOffset_),
                           false);
    } else if (queued) {
      // The offset is left alone, so the next round reads this page again, now with the queued
      // results handed on. The branch for running updates below keeps it for the same reason.
      updater->completePedingBackupRecordsUpdates();
      writeTraceWithString("LINK-FLOW:Backup Updates not complted,Pending hashvalues count " + counts +
                               " nextOffset:" + std::to_string(pendingRecordsOffset_),
                           false);
    } else if (writing) {
      writeTraceWithString("LINK-FLOW:Backup Updates Running,Pending hashvalues count " + counts +
                               " nextOffset:" + std::to_string(pendingRecordsOffset_),
                           false);
    } else {
      // No update was queued or running when the round began, so the unmatched checksums are left
      // behind; keeping the offset would read this page again and again.
      pendingRecordsOffset_ = page.rowId.value_or(pendingRecordsOffset_);
      writeTraceWithString("LINK-FLOW:Backup Updates Completed,Pending hashvalues count " + counts +
                               " nextOffset:" + std::to_string(pendingRecordsOffset_),
                           false);
    }
    sleep(2.0);
  }
  // A stop came during the final writing. The lines are already dropped, so the finished state is
  // set without the summary or a call to the delegate.
  if (abandoned) {
    data->setLinkEngineFileCreationState(kLinkListsDone);
    return;
  }
  const bool go = !shouldExit() && !shouldStopProcessFilesCreation();
  writeTraceWithString("================Backup Associated link Files Count " +
                           std::to_string(totalLinkFilesWriteIntoInputFile_) +
                           " Should continue state :" + std::to_string(go ? 1 : 0) + " ================",
                       false);
  // After an early end, lines still queued would otherwise stay marked with no file holding them.
  dropLines();
  // Either the delegate learns of the end or the state is set to 5002; with neither, the state
  // would stay at 5001 as if the pass were still running.
  if (auto* d = fetchDelegate_.load(); go && d) d->didCompleteLinkFileCration();
  else data->setLinkEngineFileCreationState(kLinkListsDone);
}

// Registers a file's checksum when it has changed, so that later lookups in the checksum table can
// match it. Without a delegate or on an exit request nothing is stored.
void TarselDBFetchBackupProcessFileCreator::didCompleteBackupWithInfo(const PostBackupRecord& record,
                                                                      bool checksumChanged) {
  if (!fetchDelegate_.load() || shouldExit() || !checksumChanged) return;
  if (!sources_.batches->insertChangedChecksumIntoChekcksumTable(record))
    writeTraceWithString("LINK-FLOW:changed checksum not registered for " + record.filePath, true);
}

// ---- retry queue half ----

std::map<std::string, MasterRecord> TarselDBFetchBackupProcessFileCreator::getEligibleSecondMatchinFiles(
    const std::vector<std::string>& checksums, const std::vector<std::string>& fullSeekIds) {
  // Looks for another file with the same checksum to take the place of a failed upload; the map
  // holds at most one record per checksum.
  if (checksums.empty()) return {};
  auto found = sources_.batches->fetchSecondMatchinFileFromMainDBWithChecksums(checksums, fullSeekIds,
                                                                                profileName(), kOnline, startType_);
  writeTraceWithString("ERRORQUEUE-FLOW: Associated Backup items count " + std::to_string(found.size()), false);
  return found;
}

// Lists the replacements for upload and returns the checksums they cover, so the caller can tell
// which failures remain. With 3 checksums passed and 2 found, 2 files are handed on and 2
// checksums returned.
std::vector<std::string> TarselDBFetchBackupProcessFileCreator::didCompleteBackupWithFailedFilesWithChecksums(
    const std::vector<std::string>& checksums, const std::vector<std::string>& fullSeekIds) {
  auto found = getEligibleSecondMatchinFiles(checksums, fullSeekIds);
  if (found.empty()) return {};
  writeTraceWithString("ERRORQUEUE-FLOW: Found associated backup items count " + std::to_string(found.size()) +
                           " passed count:" + std::to_string(checksums.size()),
                       false);
  std::vector<MasterRecord> records;
  std::vector<std::string> served;
  for (auto& [sum, r] : found) {
    served.push_back(sum);
    records.push_back(r);
  }
  splitFileListWithFilesArray(records);
  return served;
}

// When replacements are found they are only listed, and the delegate is not told here; an empty
// result is what reports the error queue as complete. An empty checksum list leads there too,
// since the lookup returns nothing for it.
void TarselDBFetchBackupProcessFileCreator::completePendingFailedFileWithChecksums(
    const std::vector<std::string>& checksums, const std::vector<std::string>& fullSeekIds) {
  auto found = getEligibleSecondMatchinFiles(checksums, fullSeekIds);
  writeTraceWithString("ERRORQUEUE-FLOW: checksum count: " + std::to_string(found.size()), false);
  if (found.empty()) {
    writeTraceWithString("ERRORQUEUE-FLOW: Completing error queue operation from files creator", false);
    if (auto* d = fetchDelegate_.load()) d->didCompleteErrorFilesCration();
    return;
  }
  std::vector<MasterRecord> records;
  for (auto& [sum, r] : found) records.push_back(r);
  splitFileListWithFilesArray(records);
}

}  // namespace tarsel
