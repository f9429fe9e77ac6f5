#pragma once
// TarselDBFetchBackupProcessFileCreator: the input lists of an online backup
// whose work comes from the backup database instead of a fresh walk. It
// reads the database in pages of at most 4000 rows while the enumeration may
// still fill it, splits each batch of 4000 records over four lists balanced
// by bytes (a list is written at 1000 entries) and keeps the manager's totals
// in step.
//
// Storage accounts (server type 0) list bare paths; de-duplicating accounts
// list one upload line per file (DedupListLines). For accounts of type 1 the
// link flow runs instead: per page, content the server or this backup
// already holds is linked (link lists for the link engines) instead of
// uploaded; further copies of content that this backup uploads first wait
// for the post-backup pass (startLinkFileGeneration), which links them once
// the uploads are recorded. The LINK_CONSIDERED marks of the database say
// which records went to an upload (-1) or a link list (1).
//
// The retry queue's half (DBFetchRetry): for checksums whose upload failed,
// another waiting file of the same content that never failed is uploaded.
//
// Every wait and loop ends on a stop, a cancel, a failure, or when the
// enumeration it waits for is gone.
//
// Threads: the fetch loop on the manager's thread; the post-backup pass on a
// thread of its own; retry batches on the manager's error queue. Upload
// splits are serialised by one lock, so two splits never interleave their
// lists. stopProcessFileCreation from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/database/dedup/DedupBatchRecords.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "daemon/managers/db_fetch/DedupListLines.h"
#include "daemon/managers/TarselOperationProcessesFilesCreator.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class DedupBatchAccess;
class FileCountAccess;
class RegistryEnumeration;
class TSServerDatabaseController;
class TSServerDatabaseUpdater;

// What the database-fetch creator tells its manager beyond the common protocol.
class TarselDBFetchCreatorDelegate : public TarselOperationProcessesFilesCreatorProtocol {
 public:
  virtual void didCreateLinkFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>& statistics,
                                          const std::string& fileName) = 0;
  // Records of a page that are already on the server.
  virtual void showProgressUIForRecords(const std::vector<MasterRecord>& records,
                                        const CreatorStatistics& statistics) = 0;
  virtual void updateSyncFilesCount(const MasterRecord& record) = 0;
  virtual void updateFileCountAndShowPercentage(const CreatorStatistics& statistics) = 0;
  virtual bool allEnginesLaunchedAnWaiting() = 0;
  virtual void didCompleteLinkFileCration() = 0;
  virtual void didCompleteErrorFilesCration() = 0;
  // The running-state test of the operation (states 2, 3, 4 or an error code).
  virtual bool shouldExitBackup() = 0;
  // Progress statistics: considered == success + failure + sync + sync fetched.
  virtual bool allConsideredFilesAccountedFor() = 0;
};

class TarselDBFetchBackupProcessFileCreator final : public TarselOperationProcessesFilesCreator {
 public:
  static constexpr std::size_t kPageSize = 4000;
  static constexpr std::size_t kListSize = 1000;

  struct Sources {
    // The backup database's batches and link marks, and its counts (required).
    std::shared_ptr<DedupBatchAccess> batches;
    std::shared_ptr<FileCountAccess> counts;
    // The running backup's enumeration and the account's server databases;
    // none: no enumeration, the database's counts, nothing downloaded.
    std::shared_ptr<DBFetchSourcesService> run;
    Clock* clock = nullptr;  // required
    int accountType = 0;     // typeOfUser
    int serverType = 0;
    std::string linkFolder;  // root-owned 0700; required for accounts of type 1
  };

  TarselDBFetchBackupProcessFileCreator(Services services, Sources sources);
  ~TarselDBFetchBackupProcessFileCreator() override;

  void setFetchDelegate(TarselDBFetchCreatorDelegate* delegate);
  void setNonSyncFileCount(std::uint64_t n) { nonSyncFileCount_ = n; }
  void setOperationTypes(int detailedType, int startType) {
    detailedType_ = detailedType;
    startType_ = startType;
  }

  void startProcessFileCreation() override;
  void stopProcessFileCreation() override;

  // --- upload pipeline ---
  void fetchRecordsFromDBAndCreateFileList();
  // Splits one batch (at most 4000) over four lists; type 1 flow marks -1.
  void splitFileListWithFilesArray(const std::vector<MasterRecord>& records);
  void splitFileListWithFilesArrayForDedupUser(const std::vector<MasterRecord>& records) {
    splitFileListWithFilesArray(records);
  }

  // --- link flow (accounts of type 1) ---
  void fetchRecordsFromDBForDedupAccountAndCreateFileList();
  // Starts the post-backup pass on a thread of its own.
  void startLinkFileGeneration();
  void fetchRecordsForLinkAfterBackupCompletion();
  // One uploaded file whose content changed while it went up.
  void didCompleteBackupWithInfo(const PostBackupRecord& record, bool checksumChanged);
  std::string linkOperationPath() const { return sources_.linkFolder; }

  // --- retry queue half ---
  std::map<std::string, MasterRecord> getEligibleSecondMatchinFiles(const std::vector<std::string>& checksums,
                                                                    const std::vector<std::string>& fullSeekIds);
  std::vector<std::string> didCompleteBackupWithFailedFilesWithChecksums(const std::vector<std::string>& checksums,
                                                                         const std::vector<std::string>& fullSeekIds);
  void completePendingFailedFileWithChecksums(const std::vector<std::string>& checksums,
                                              const std::vector<std::string>& fullSeekIds);

  // --- state checks ---
  bool isEnumerationInProgress() const;
  bool isCheckSumCreationComplete() const;
  bool isEnumerationChecksumComplete() const;
  bool isBackupInitiatedWhenEnumInProgress() const { return isBackupInitiatedWhenEnumInProgress_.load(); }

  // --- counters ---
  std::uint64_t totalFilesFetchFromDB() const { return totalFilesFetchFromDB_.load(); }
  std::uint64_t totalLinkFilesWriteIntoInputFile() const { return totalLinkFilesWriteIntoInputFile_.load(); }
  std::uint64_t totalServerLinkFilesWriteIntoInputFile() const {
    return totalServerLinkFilesWriteIntoInputFile_.load();
  }
  std::int64_t linkFileCreationIndex() const { return linkFileCreationIndex_.load(); }
  bool isFileListCreatedForbackup() const { return isFileListCreatedForbackup_.load(); }
  std::int32_t totalFilesWithConsideredValue0() const { return considered0_.load(); }
  std::int32_t totalFilesWithConsideredValue1() const { return considered1_.load(); }

  // --- missing backup-set files ---
  // The database rows of the backup-set files found missing before the run
  // ({"FILE_PATH", "BACKUP_STATUS"} each), taken when the lists are complete;
  // the manager base accounts for them after the backup.
  void fetchSyncStatusForMissingFiles();
  Value missingSyncFileBackupsetContentDetails() const override;

 private:
  struct LinkLine {
    std::string line;
    std::string fullPathSeekId;
  };
  using Targets = std::map<std::string, dedup_lines::LinkTargetInfo>;

  bool shouldExit() const;
  bool stopped() const;
  void waitWhilePaused();
  void sleep(double seconds);
  std::optional<CreatorStatistics> statisticsForList() const;
  void takeTotalsFromEnumerator();
  void takeTotalsFromDatabase();
  // Counts a fetched page of `files` and `bytes` in the totals, until the
  // database's totals can be taken instead (`totalsFromDatabase` then turns
  // true and later pages add nothing).
  void countPage(std::uint64_t files, std::uint64_t bytes, bool& totalsFromDatabase);
  void finishTotals();
  void startBackupForThresholdArray();
  // The records in hand when a fetch brought nothing new: fewer than a page
  // go out as they are, else one page.
  void listRecordsInHand();
  // Every record still in hand goes out (the end of the fetch).
  void listRestOfRecords();
  bool writeList(const std::vector<std::string>& entries);

  // Link flow.
  std::vector<MasterRecord> classifyPage(MasterBatch& page);
  Targets serverTargets(const std::vector<std::string>& checksums, bool repository);
  void linkGroup(const std::vector<MasterRecord>& records, const Targets& targets, bool toServerArray);
  void startLinkForServerDBMatch();
  void startLinkForBackupAssoicatedFiles();
  bool writeLinkList(std::vector<LinkLine>& lines);
  std::size_t getPendingLinkRecords(std::map<std::string, std::vector<MasterRecord>>& records, bool toServerArray);
  void fetchMissedRecordsForLinkInPreviousBatch();

  Sources sources_;
  Clock& clock_;
  std::atomic<TarselDBFetchCreatorDelegate*> fetchDelegate_{nullptr};
  std::uint64_t nonSyncFileCount_ = 0;
  int detailedType_ = 0;
  int startType_ = 1;

  // Fetch loop (manager's thread).
  std::uint64_t rowOffset_ = 0;
  std::uint64_t fetchInProgressOffSet_ = 0;
  std::vector<MasterRecord> backupArray_;
  std::vector<LinkLine> serverDBLinkArray_;
  std::atomic<bool> totalSizeCalculationUpdated_{false};
  std::atomic<bool> isBackupInitiatedWhenEnumInProgress_{false};
  std::atomic<bool> isFileListCreatedForbackup_{false};
  std::atomic<std::uint64_t> totalFilesFetchFromDB_{0};
  std::atomic<std::int32_t> considered0_{0};
  std::atomic<std::int32_t> considered1_{0};

  // Post-backup pass (its own thread).
  std::uint64_t pendingRecordsOffset_ = 0;
  std::vector<LinkLine> backupAssoiciatedLinkArray_;
  std::thread linkThread_;

  std::atomic<std::uint64_t> totalLinkFilesWriteIntoInputFile_{0};
  std::atomic<std::uint64_t> totalServerLinkFilesWriteIntoInputFile_{0};
  std::atomic<std::int64_t> linkFileCreationIndex_{0};

  Mutex mLockBackupFileWrite_;
  Mutex linkWriteMu_;
  mutable Mutex missingSyncMu_;
  Value missingSyncDetails_ TARSEL_GUARDED_BY(missingSyncMu_) = Value::makeArray();
};

}  // namespace tarsel
