// DataBaseController: the change journal of continuous protection and the
// merges of its events into the file rows.
#include "daemon/database/controller/DataBaseControllerJournal.h"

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

// Upper bound of one page of exclusion states; a caller that wants the whole folder tree has to
// ask again with a further offset.
constexpr std::int64_t kExcludePage = 5000;
// Above this size two files are compared by checksum and seek ids alone.
constexpr std::int64_t kCompareDateAndSizeUpTo = 1048576;

}  // namespace

// --- journal -------------------------------------------------------------------------------------

bool DataBaseControllerJournal::updateCDPChangesDuringBackupWithDetails(const ChangeEvent& event,
                                                                        const std::string& profile, DatabaseHandle& db,
                                                                        const std::string&) {
  // Writes on the handle it is given, with no queue or transaction of its own, so it can be called
  // from inside a block that already holds the journal database. The backup set name derived from
  // the profile selects whose journal is written.
  return ChangeJournalTable(db, dbforms::backupSetName(profile)).write(event);
}

// Writes the whole list in one journal transaction on the calling thread, without going through
// the background queue. The stop flag is handed to writeAll so that a long list can react to a
// stop.
bool DataBaseControllerJournal::updateCDPChangesDuringBackupWithDetails(const std::vector<ChangeEvent>& events,
                                                                        const std::string& profile,
                                                                        const std::string&) {
  auto q = c_.cdpDatabaseQ();
  // An unavailable journal database gives the same false as a failed write; the caller cannot tell
  // the two apart.
  if (!q) return false;
  bool result = false;
  // The block fills a local variable by reference, which relies on inTransaction returning after
  // the block has run.
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    result = ChangeJournalTable(h, dbforms::backupSetName(profile)).writeAll(events, c_.shouldStopDBOperation_);
  });
  return result;
}

std::vector<JournalRecord> DataBaseControllerJournal::fetchCdp_tempDataForUpdateType(int updateType,
                                                                                     const std::string& profile,
                                                                                     const std::string&) {
  // The queue is fetched once into a local shared handle, so the null test and the use below
  // concern the same queue even if the controller swaps its own meanwhile.
  auto q = c_.cdpDatabaseQ();
  std::vector<JournalRecord> out;
  if (!q) return out;
  // Reading needs no transaction, hence inDatabase here where the writers use inTransaction. An
  // empty list means either no matching events or no journal database.
  q->inDatabase([&](DatabaseHandle& h) { out = ChangeJournalTable(h, dbforms::backupSetName(profile)).read(updateType); });
  return out;
}

// Clears one kind of event for the profile and leaves the other kinds waiting in the journal. To
// drop just a merged batch, mergeCdpChangesIntoDbWithUpdateType uses removeMerged instead, which
// spares events of the same kind that arrived later.
bool DataBaseControllerJournal::removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile,
                                                                  const std::string&) {
  auto q = c_.cdpDatabaseQ();
  if (!q) return false;
  bool result = false;
  q->inTransaction([&](DatabaseHandle& h, bool&) {
    result = ChangeJournalTable(h, dbforms::backupSetName(profile)).removeType(updateType);
  });
  return result;
}

bool DataBaseControllerJournal::removeCdpAllTempRecordsForProfileName(const std::string& profile, const std::string&) {
  // Tested before queueing so that a missing journal costs no wait. The test is repeated inside
  // the block because the queue can be taken away, as recreateTempCDPDB does, while the work is
  // waiting its turn.
  if (!c_.cdpDatabaseQ()) return false;
  // The flag is shared between this call and the queued block, and stays false if the block finds
  // no database or does not run.
  auto result = std::make_shared<bool>(false);
  c_.waitForQueuedWork(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, profile, result] {
    auto q = c_.cdpDatabaseQ();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = ChangeJournalTable(h, dbforms::backupSetName(profile)).removeAll();
    });
  });
  return *result;
}

// --- merges ---------------------------------------------------------------------------------------

void DataBaseControllerJournal::mergeCdpChangesIntoDbWithUpdateType(int updateType,
                                                                    const std::vector<ChangeEvent>& events,
                                                                    const std::string& profile, const std::string&) {
  // Returns before the merge has run, so the event list and profile are copied into the block; the
  // caller's own objects may be gone by then. No outcome is reported back.
  c_.queuedWithoutWait(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, updateType, events, profile] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChangeJournalMerger(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).mergeStandard(updateType, events);
      // Only the merged batch leaves the journal, inside the main transaction.
      if (auto journal = c_.cdpDatabaseQ()) {
        // The journal transaction is nested in the main one, so the order is main queue first,
        // journal queue second. Code that nests them the other way round could deadlock with this
        // block.
        journal->inTransaction([&](DatabaseHandle& jh, bool&) {
          ChangeJournalTable(jh, dbforms::backupSetName(profile)).removeMerged(updateType, events);
        });
      }
    });
  });
}

// Applies a list in which each change carries its own type. The changes are merged one at a time
// in list order, so a creation followed by a rename of the same file is seen in that sequence.
// Unlike mergeCdpChangesIntoDbWithUpdateType, it does not remove anything from the journal.
void DataBaseControllerJournal::mergeCdpChangesIntoMainDbForFileDetails(const std::vector<MixedChange>& changes,
                                                                        const std::string& profile,
                                                                        const std::string&) {
  c_.queuedWithoutWait(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, changes, profile] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChangeJournalMerger merger(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
      for (const MixedChange& c : changes) {
        // Stopping ends the loop but does not ask for a rollback: changes merged before the stop
        // remain part of the transaction, and the remaining ones are skipped.
        if (c_.shouldStopDBOperation_.load()) break;
        // This range test depends on creation being the lowest and delete the highest of the type
        // constants; a new type outside that span would be dropped here. An unknown type skips
        // that one change and the loop goes on.
        if (c.type < kCdpCreation || c.type > kCdpDelete) continue;
        // mergeStandard takes a list, so the single event is wrapped in a list of one.
        merger.mergeStandard(c.type, {c.data});
      }
    });
  });
}

// Common path of the three deduplication merges below: queue the work, wait for it, and run one
// merge in one main database transaction. False covers a missing database as well as a failed
// merge.
bool DataBaseControllerJournal::mergeDedup(int updateType, const std::vector<ChangeEvent>& events,
                                           const std::string& profile) {
  auto result = std::make_shared<bool>(false);
  c_.waitForQueuedWork(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, updateType, &events, profile, result] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      ChangeJournalMerger merger(db, c_.writerContext(profile, c_.shouldStopDBOperation_));
      // Anything but the two rename types falls to the default and is merged as a deletion, so
      // creations or content changes must not be sent through here.
      switch (updateType) {
        case kCdpRename: *result = merger.mergeRenames(events, ChangeJournalMerger::Set::Dedup); break;
        case kCdpParentRename: *result = merger.mergeMoves(events, ChangeJournalMerger::Set::Dedup); break;
        default: *result = merger.mergeDeletions(events); break;
      }
    });
  });
  return *result;
}

bool DataBaseControllerJournal::mergeDedupCDPRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                           const std::string& profile,
                                                                           const std::string&) {
  return mergeDedup(kCdpRename, events, profile);
}

// A parent rename goes to mergeMoves rather than mergeRenames, because the file's folder changes
// and not just its own name.
bool DataBaseControllerJournal::mergeDedupCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                                 const std::string& profile,
                                                                                 const std::string&) {
  return mergeDedup(kCdpParentRename, events, profile);
}

// mergeDeletions takes no Set argument: the deduplication and the standard path make the same
// call, and differ in that this one queues and waits while the other uses the caller's handle.
bool DataBaseControllerJournal::mergeDedupCDPDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                         const std::string& profile,
                                                                         const std::string&) {
  return mergeDedup(kCdpDelete, events, profile);
}

// This and the four merges after it run directly on the caller's handle. They open no transaction
// and queue nothing, so they suit a caller already inside a main database block, and whether
// several of them commit together is up to that caller.
bool DataBaseControllerJournal::mergeCdpCreationChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                      const std::string& profile, DatabaseHandle& h,
                                                                      const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).mergeCreations(events);
}

// The Standard set is what separates this from the deduplication rename, which passes Set::Dedup
// to the same mergeRenames.
bool DataBaseControllerJournal::mergeCdpRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                      const std::string& profile, DatabaseHandle& h,
                                                                      const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
      .mergeRenames(events, ChangeJournalMerger::Set::Standard);
}

bool DataBaseControllerJournal::mergeCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                            const std::string& profile,
                                                                            DatabaseHandle& h, const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, c_.writerContext(profile, c_.shouldStopDBOperation_))
      .mergeMoves(events, ChangeJournalMerger::Set::Standard);
}

// Content changes have a standard form but no deduplication counterpart in this class.
bool DataBaseControllerJournal::mergeCdpContentModifiedChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                             const std::string& profile,
                                                                             DatabaseHandle& h, const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).mergeContentChanges(events);
}

bool DataBaseControllerJournal::mergeCdpDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                                    const std::string& profile, DatabaseHandle& h,
                                                                    const std::string&) {
  BackupDatabase db(h);
  return ChangeJournalMerger(db, c_.writerContext(profile, c_.shouldStopDBOperation_)).mergeDeletions(events);
}

// --- existence and state queries -----------------------------------------------------------------

bool DataBaseControllerJournal::checkFileRow(const std::string& filePath, const ChecksumRecord* same,
                                             const std::string& profile) {
  // The path must be absolute and name something below the root: "/" and "docs/a" are refused at
  // once, "/a" is accepted. Refusal gives false without queueing any work.
  if (filePath.size() < 2 || filePath[0] != '/') return false;
  auto result = std::make_shared<bool>(false);
  c_.waitForQueuedWork(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, filePath, same, profile, result] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      BackupDatabase db(h);
      // File rows are found through their folder's row id, so the folder is looked up first.
      // Without a folder row there is nothing the file could hang under, and the answer stays
      // false.
      auto dir = db.folderDirId(dbforms::folderName(dbforms::parentPath(filePath)));
      if (!dir) return;
      const std::string name = dbforms::fileName(filePath);
      const std::string set = dbforms::backupSetName(profile);
      // With no record to compare, a row of that name in the folder and backup set is enough.
      if (!same) {
        *result = db.fileRowCount(*dir, name, set) > 0;
        return;
      }
      // The date and size part starts out empty, which leaves it out of the comparison unless the
      // next line fills it.
      BackupDatabase::SameData data{same->checksum, same->fileSeekId, same->fullPathSeekId, std::nullopt};
      // The limit itself is included: a file of 1048576 bytes must also match in date and size,
      // while one of 1048577 bytes is judged by checksum and the two seek ids.
      if (same->fileSize <= kCompareDateAndSizeUpTo) data.lmdAndSize.emplace(same->lmd, same->fileSize);
      *result = db.sameDataRowCount(*dir, name, set, data) > 0;
    });
  });
  return *result;
}

bool DataBaseControllerJournal::checkIfFileExistsByName(const std::string& filePath, const std::string& profile,
                                                        const std::string&) {
  return checkFileRow(filePath, nullptr, profile);
}

// The record's fileName is treated as a full path, so a bare name without a leading slash gives
// false. The checksum and other fields are ignored here.
bool DataBaseControllerJournal::checkIfFileExists(const ChecksumRecord& record, const std::string& profile,
                                                  const std::string&) {
  return checkFileRow(record.fileName, nullptr, profile);
}

// Passing the record switches checkFileRow from a name match to a data match; false can therefore
// mean a changed file as well as an absent one.
bool DataBaseControllerJournal::checkIfFileWithSameDataExists(const ChecksumRecord& record, const std::string& profile,
                                                              const std::string&) {
  return checkFileRow(record.fileName, &record, profile);
}

// True when at least one row of the profile's backup set is marked as changed. It looks at the
// main database, so events still waiting in the journal do not count.
bool DataBaseControllerJournal::checkCDPChangesAvailablity(const std::string& profile, const std::string&) {
  auto result = std::make_shared<bool>(false);
  c_.waitForQueuedWork(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, profile, result] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = BackupDatabase(h).changedForCdpCount(dbforms::backupSetName(profile)) > 0;
    });
  });
  return *result;
}

// Clears the mark that checkCDPChangesAvailablity counts, for the whole backup set of the profile;
// call it once those changes have been dealt with, or they are no longer reported.
bool DataBaseControllerJournal::resetCDPConsideredState(const std::string& profile, const std::string&) {
  auto result = std::make_shared<bool>(false);
  c_.waitForQueuedWork(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, profile, result] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *result = BackupDatabase(h).resetChangedForCdp(dbforms::backupSetName(profile));
    });
  });
  return *result;
}

// Reads one page of paths with their exclusion state, limited to the given folder and what lies
// beneath it through a subtree range. An empty map means the page holds nothing or the database
// was unavailable, so it is not proof that the last page was reached.
std::map<std::string, int> DataBaseControllerJournal::fetchFilesFromDBForCDPExclude(std::int64_t offset,
                                                                                    const std::string& profile,
                                                                                    const std::string&,
                                                                                    const std::string& folderName) {
  auto out = std::make_shared<std::map<std::string, int>>();
  c_.waitForQueuedWork(*c_.backgroundQueue_, c_.shouldStopDBOperation_, [this, offset, profile, folderName, out] {
    auto q = c_.databaseq();
    if (!q) return;
    q->inTransaction([&](DatabaseHandle& h, bool&) {
      *out = BackupDatabase(h).exclusionPageOfFolderTree(dbforms::backupSetName(profile),
                                                         dbforms::folderSubtreeRange(folderName), kExcludePage, offset);
    });
  });
  return *out;
}

}  // namespace tarsel
