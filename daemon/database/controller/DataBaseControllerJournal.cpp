// DataBaseController: the change journal of continuous protection and the
// merges of its events into the file rows.
#include <memory>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/backup/BackupRecordWriter.h"
#include "daemon/database/backup/BackupValueForms.h"
#include "daemon/database/backup/ChangeJournalMerger.h"
#include "daemon/database/backup/ChangeJournalTable.h"
#include "daemon/database/controller/DataBaseController.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

constexpr std::int64_t kExcludePage = 5000;
// Above this size two files are compared by checksum and seek ids alone.
constexpr std::int64_t kCompareDateAndSizeUpTo = 1048576;

}  // namespace

bool DataBaseController::waitForQueuedWork(DatabaseWorkQueue& queue, const std::atomic<bool>& stop,
                                           std::function<void()> work) {
  if (queue.isCurrentThread()) {
    MVBackupProgressLogger::progressLogger().logDedupTrace(
        "DataBaseController: a queued operation asked for more queued work; refused", true);
    return false;
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto op = queue.addOperation([&stop, ran, work = std::move(work)] {
    if (stop.load()) return;
    work();
    ran->store(true);
  });
  op->waitUntilDone(services_.clock, kLongestWait);
  return ran->load();
}

bool DataBaseController::readMainDatabase(const std::function<void(DatabaseHandle&)>& read) {
  auto q = databaseq();
  return q && q->inDatabase(read);
}

// --- journal -------------------------------------------------------------------------------------

bool DataBaseController::updateCDPChangesDuringBackupWithDetails(const ChangeEvent& event, const std::string& profile,
                                                                 DatabaseHandle& db, const std::string&) {
  return ChangeJournalTable(db, dbforms::backupSetName(profile)).write(event);
}

bool DataBaseController::updateCDPChangesDuringBackupWithDetails(const std::vector<ChangeEvent>& events,
                                                                 const std::string& profile, const std::string&) {
  auto q = cdpDatabaseQ();
  if (!q) return false;
  bool result = false;
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    result = ChangeJournalTable(h, dbforms::backupSetName(profile)).writeAll(events, shouldStopDBOperation_);
  });
  return result;
}

std::vector<JournalRecord> DataBaseController::fetchCdp_tempDataForUpdateType(int updateType,
                                                                              const std::string& profile,
                                                                              const std::string&) {
  auto q = cdpDatabaseQ();
  std::vector<JournalRecord> out;
  if (!q) return out;
  q->inDatabase([&](DatabaseHandle& h) { out = ChangeJournalTable(h, dbforms::backupSetName(profile)).read(updateType); });
  return out;
}

bool DataBaseController::removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile,
                                                           const std::string&) {
  auto q = cdpDatabaseQ();
  if (!q) return false;
  bool result = false;
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    result = ChangeJournalTable(h, dbforms::backupSetName(profile)).removeType(updateType);
  });
  return result;
}

bool DataBaseController::removeCdpAllTempRecordsForProfileName(const std::string& profile, const std::string&) {
  if (!cdpDatabaseQ()) return false;
  auto result = std::make_shared<bool>(false);
  waitForQueuedWork(*backgroundQueue_, shouldStopDBOperation_, [this, profile, result] {
    auto q = cdpDatabaseQ();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = ChangeJournalTable(h, dbforms::backupSetName(profile)).removeAll();
    });
  });
  return *result;
}

// --- merges ---------------------------------------------------------------------------------------

void DataBaseController::mergeCdpChangesIntoDbWithUpdateType(int updateType, const std::vector<ChangeEvent>& events,
                                                             const std::string& profile, const std::string&) {
  queuedWithoutWait(*backgroundQueue_, shouldStopDBOperation_, [this, updateType, events, profile] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChangeJournalMerger(db, writerContext(profile, shouldStopDBOperation_)).mergeStandard(updateType, events);
      // Only the merged batch leaves the journal, inside the main transaction.
      if (auto journal = cdpDatabaseQ()) {
        journal->inTransaction([&](DatabaseHandle& jh, bool&) {
          ChangeJournalTable(jh, dbforms::backupSetName(profile)).removeMerged(updateType, events);
        });
      }
    });
  });
}

void DataBaseController::mergeCdpChangesIntoMainDbForFileDetails(const std::vector<MixedChange>& changes,
                                                                 const std::string& profile, const std::string&) {
  queuedWithoutWait(*backgroundQueue_, shouldStopDBOperation_, [this, changes, profile] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChangeJournalMerger merger(db, writerContext(profile, shouldStopDBOperation_));
      for (const MixedChange& c : changes) {
        if (shouldStopDBOperation_.load()) break;
        if (c.type < kCdpCreation || c.type > kCdpDelete) continue;
        merger.mergeStandard(c.type, {c.data});
      }
    });
  });
}

bool DataBaseController::mergeDedup(int updateType, const std::vector<ChangeEvent>& events,
                                    const std::string& profile) {
  auto result = std::make_shared<bool>(false);
  waitForQueuedWork(*backgroundQueue_, shouldStopDBOperation_, [this, updateType, &events, profile, result] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChangeJournalMerger merger(db, writerContext(profile, shouldStopDBOperation_));
      switch (updateType) {
        case kCdpRename: *result = merger.mergeRenames(events, ChangeJournalMerger::Set::Dedup); break;
        case kCdpParentRename: *result = merger.mergeMoves(events, ChangeJournalMerger::Set::Dedup); break;
        default: *result = merger.mergeDeletions(events); break;
      }
    });
  });
  return *result;
}

bool DataBaseController::mergeDedupCDPRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                    const std::string& profile, const std::string&) {
  return mergeDedup(kCdpRename, events, profile);
}

bool DataBaseController::mergeDedupCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                          const std::string& profile,
                                                                          const std::string&) {
  return mergeDedup(kCdpParentRename, events, profile);
}

bool DataBaseController::mergeDedupCDPDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                  const std::string& profile, const std::string&) {
  return mergeDedup(kCdpDelete, events, profile);
}

bool DataBaseController::mergeCdpCreationChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                               const std::string& profile, DatabaseHandle& h,
                                                               const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, writerContext(profile, shouldStopDBOperation_)).mergeCreations(events);
}

bool DataBaseController::mergeCdpRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                               const std::string& profile, DatabaseHandle& h,
                                                               const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, writerContext(profile, shouldStopDBOperation_))
      .mergeRenames(events, ChangeJournalMerger::Set::Standard);
}

bool DataBaseController::mergeCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                     const std::string& profile, DatabaseHandle& h,
                                                                     const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, writerContext(profile, shouldStopDBOperation_))
      .mergeMoves(events, ChangeJournalMerger::Set::Standard);
}

bool DataBaseController::mergeCdpContentModifiedChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                      const std::string& profile, DatabaseHandle& h,
                                                                      const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, writerContext(profile, shouldStopDBOperation_)).mergeContentChanges(events);
}

bool DataBaseController::mergeCdpDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                             const std::string& profile, DatabaseHandle& h,
                                                             const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, writerContext(profile, shouldStopDBOperation_)).mergeDeletions(events);
}

// --- existence and state queries -----------------------------------------------------------------

bool DataBaseController::checkFileRow(const std::string& filePath, const ChecksumRecord* same,
                                      const std::string& profile) {
  if (filePath.size() < 2 || filePath[0] != '/') return false;
  auto result = std::make_shared<bool>(false);
  waitForQueuedWork(*backgroundQueue_, shouldStopDBOperation_, [this, filePath, same, profile, result] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      auto dir = db.folderDirId(dbforms::folderName(dbforms::parentPath(filePath)));
      if (!dir) return;
      const std::string name = dbforms::fileName(filePath);
      const std::string set = dbforms::backupSetName(profile);
      if (!same) {
        *result = db.fileRowCount(*dir, name, set) > 0;
        return;
      }
      BackupDatabase::SameData data{same->checksum, same->fileSeekId, same->fullPathSeekId, std::nullopt};
      if (same->fileSize <= kCompareDateAndSizeUpTo) data.lmdAndSize.emplace(same->lmd, same->fileSize);
      *result = db.sameDataRowCount(*dir, name, set, data) > 0;
    });
  });
  return *result;
}

bool DataBaseController::checkIfFileExistsByName(const std::string& filePath, const std::string& profile,
                                                 const std::string&) {
  return checkFileRow(filePath, nullptr, profile);
}

bool DataBaseController::checkIfFileExists(const ChecksumRecord& record, const std::string& profile,
                                           const std::string&) {
  return checkFileRow(record.fileName, nullptr, profile);
}

bool DataBaseController::checkIfFileWithSameDataExists(const ChecksumRecord& record, const std::string& profile,
                                                       const std::string&) {
  return checkFileRow(record.fileName, &record, profile);
}

bool DataBaseController::checkCDPChangesAvailablity(const std::string& profile, const std::string&) {
  auto result = std::make_shared<bool>(false);
  waitForQueuedWork(*backgroundQueue_, shouldStopDBOperation_, [this, profile, result] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = BackupDatabase(h).changedForCdpCount(dbforms::backupSetName(profile)) > 0;
    });
  });
  return *result;
}

bool DataBaseController::resetCDPConsideredState(const std::string& profile, const std::string&) {
  auto result = std::make_shared<bool>(false);
  waitForQueuedWork(*backgroundQueue_, shouldStopDBOperation_, [this, profile, result] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = BackupDatabase(h).resetChangedForCdp(dbforms::backupSetName(profile));
    });
  });
  return *result;
}

std::map<std::string, int> DataBaseController::fetchFilesFromDBForCDPExclude(std::int64_t offset,
                                                                             const std::string& profile,
                                                                             const std::string&,
                                                                             const std::string& folderName) {
  auto out = std::make_shared<std::map<std::string, int>>();
  waitForQueuedWork(*backgroundQueue_, shouldStopDBOperation_, [this, offset, profile, folderName, out] {
    auto q = databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *out = BackupDatabase(h).exclusionPageOfFolderTree(dbforms::backupSetName(profile),
                                                         dbforms::folderSubtreeRange(folderName), kExcludePage, offset);
    });
  });
  return *out;
}

}  // namespace tarsel
