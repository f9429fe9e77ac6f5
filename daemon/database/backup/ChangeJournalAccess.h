#pragma once
// ChangeJournalAccess: the change journal of one profile's backup database,
// as continuous protection and the enumeration's change handling reach it:
// changes journalled while a backup runs, read back per update type, merged
// into the file rows and removed; the files excluded below a folder.
//
// A façade over the profile's DataBaseController, which stays the owner of
// the journal and main databases, their serial queue and stop flag: every
// operation runs exactly as the controller runs it (same statements, same
// queue and order, so a removal never takes rows a queued merge still has to
// remove), and a raised stop flag refuses the queued ones. Operations do
// nothing (false / empty) for a profile without a journal (accounts of type
// 0 and 3). The façade keeps its controller alive.
//
// Threads: any thread, as the controller; never from inside the controller's
// own queued work.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/BackupRecords.h"
#include "daemon/database/backup/ChangeJournalRecords.h"

namespace tarsel {

class DataBaseController;

class ChangeJournalAccess {
 public:
  // The façade of `owner`; null when `owner` is null.
  static std::shared_ptr<ChangeJournalAccess> of(std::shared_ptr<DataBaseController> owner);
  explicit ChangeJournalAccess(std::shared_ptr<DataBaseController> owner);

  const std::string& userName() const;
  const std::string& profileName() const;

  // Journals the events in order in one transaction; a raised stop flag drops
  // the rest. The outcome of the last write.
  bool updateCDPChangesDuringBackupWithDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                               const std::string& backupType);

  // The journal rows of one update type; whether there is any change at all.
  std::vector<JournalRecord> fetchCdp_tempDataForUpdateType(int updateType, const std::string& profile,
                                                            const std::string& backupType);
  bool checkCDPChangesAvailablity(const std::string& profile, const std::string& backupType);

  // Queued; return at once. A batch of one update type, or mixed entries each
  // merged as its own type; merged rows leave the journal.
  void mergeCdpChangesIntoDbWithUpdateType(int updateType, const std::vector<ChangeEvent>& events,
                                           const std::string& profile, const std::string& backupType);
  void mergeCdpChangesIntoMainDbForFileDetails(const std::vector<MixedChange>& changes, const std::string& profile,
                                               const std::string& backupType);

  // The de-duplicating merges; queued, the caller waits. Outcome of the last
  // statement.
  bool mergeDedupCDPRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                  const std::string& backupType);
  bool mergeDedupCdpParentRenamingChangesforFileDetails(const std::vector<ChangeEvent>& events,
                                                        const std::string& profile, const std::string& backupType);
  bool mergeDedupCDPDeleteChangesforFileDetails(const std::vector<ChangeEvent>& events, const std::string& profile,
                                                const std::string& backupType);

  // Removes the journal rows of one type, or every row (after the merges
  // queued before it).
  bool removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile, const std::string& backupType);
  bool removeCdpAllTempRecordsForProfileName(const std::string& profile, const std::string& backupType);

  // Clears the continuous-protection marks of the backup set's file rows.
  bool resetCDPConsideredState(const std::string& profile, const std::string& backupType);

  // Up to 5000 files in and below the folder, from `offset` (row-id order):
  // absolute path -> EXCLUDED; and the exclusion changes written back (queued).
  std::map<std::string, int> fetchFilesFromDBForCDPExclude(std::int64_t offset, const std::string& profile,
                                                           const std::string& backupType,
                                                           const std::string& folderName);
  bool updateExcludeStateinDBForFilePaths(const std::map<std::string, int>& changes, const std::string& profile,
                                          const std::string& backupType);

 private:
  const std::shared_ptr<DataBaseController> owner_;
};

}  // namespace tarsel
