/*
 * Keeps file change events in a journal table per backup set, folds them into the file rows of the
 * main database, and answers questions about those rows. Events are written to the journal, read
 * back by type, merged, and then removed, either together with the merge or by a separate call.
 * Journal writes and typed reads go straight to the journal's queue, while self-contained merges
 * and row checks go through the controller's background queue. Merges that take a DatabaseHandle
 * skip both queues and run within whatever the caller has open.
 */
#pragma once
// DataBaseControllerJournal: the change journal of continuous protection of
// one profile's backup database and the merges of its events into the file
// rows. Part of DataBaseController, which owns it and forwards these
// members; it works on the controller's queues, stop flag and databases
// through the reference it holds.
//
// Threads: as DataBaseController.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/database/backup/ChangeJournalRecords.h"
#include "daemon/database/backup/ChecksumRecords.h"

namespace tarsel {

class DataBaseController;
class DatabaseHandle;

class DataBaseControllerJournal {
 public:
  // Holds nothing but the reference, so the object is usable as long as the controller is; queued
  // blocks also use it through this, and it must therefore still exist when they run.
  explicit DataBaseControllerJournal(DataBaseController& owner) : c_(owner) {}
  DataBaseControllerJournal(const DataBaseControllerJournal&) = delete;
  DataBaseControllerJournal& operator=(const DataBaseControllerJournal&) = delete;

  // The two overloads differ in who provides the database: this one uses the caller's handle, the
  // list form finds the journal queue itself. The last string is unused in both.
  bool updateCDPChangesDuringBackupWithDetails(const ChangeEvent& event, const std::string& profile, DatabaseHandle& db,
                                               const std::string&);
  bool updateCDPChangesDuringBackupWithDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                               const std::string&);
  std::vector<JournalRecord> fetchCdp_tempDataForUpdateType(int updateType, const std::string& profile,
                                                            const std::string&);
  bool removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile, const std::string&);
  bool removeCdpAllTempRecordsForProfileName(const std::string& profile, const std::string&);
  // Declared void because the work is merely queued; read the rows back through a waiting call if
  // the outcome matters.
  void mergeCdpChangesIntoDbWithUpdateType(int updateType, const std::vector<ChangeEvent>& events,
                                           const std::string& profile, const std::string&);
  void mergeCdpChangesIntoMainDbForFileDetails(const std::vector<MixedChange>& changes, const std::string& profile,
                                               const std::string&);
  // The three deduplication merges block until their work is done and report its result, so they
  // should not be mixed up with the void merges above.
  bool mergeDedupCDPRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                  const std::string&);
  bool mergeDedupCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                        const std::string& profile, const std::string&);
  bool mergeDedupCDPDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                const std::string&);
  bool mergeCdpCreationChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                             DatabaseHandle& h, const std::string&);
  bool mergeCdpRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                             DatabaseHandle& h, const std::string&);
  bool mergeCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                   DatabaseHandle& h, const std::string&);
  bool mergeCdpContentModifiedChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                    DatabaseHandle& h, const std::string&);
  bool mergeCdpDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                           DatabaseHandle& h, const std::string&);
  bool checkIfFileExistsByName(const std::string& filePath, const std::string& profile, const std::string&);
  // Takes a whole record but looks at its path alone; use checkIfFileWithSameDataExists when the
  // contents matter.
  bool checkIfFileExists(const ChecksumRecord& record, const std::string& profile, const std::string&);
  bool checkIfFileWithSameDataExists(const ChecksumRecord& record, const std::string& profile, const std::string&);
  bool checkCDPChangesAvailablity(const std::string& profile, const std::string&);
  bool resetCDPConsideredState(const std::string& profile, const std::string&);
  std::map<std::string, int> fetchFilesFromDBForCDPExclude(std::int64_t offset, const std::string& profile,
                                                           const std::string&, const std::string& folderName);

 private:
  // The type must be rename, parent rename or delete, as the public wrappers pass.
  bool mergeDedup(int updateType, const std::vector<ChangeEvent>& events, const std::string& profile);
  // A null record asks for existence by name; otherwise the record's data must match too. The
  // pointer is borrowed, not owned.
  bool checkFileRow(const std::string& filePath, const ChecksumRecord* same, const std::string& profile);

  // Gives access to the controller's queues and stop flag, which other parts of the controller use
  // too, so a stop set there also reaches the work started here.
  DataBaseController& c_;
};

}  // namespace tarsel
