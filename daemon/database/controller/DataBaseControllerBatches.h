/*
 * Serves de-duplication and linking in batches: the fetches take an offset or a list of checksums
 * and hand back a batch by value, and the bool methods write marks, backup results and checksum
 * rows. The class has no state of its own besides the reference to its controller, so the position
 * in a paged walk has to travel through the arguments and is not remembered between calls. Some
 * walks also take a maxRowId next to the offset. Several parameters are unnamed in these
 * declarations, yet callers must still supply them in order.
 */
#pragma once
// DataBaseControllerBatches: the de-duplication and link batches of one
// profile's backup database (main database, its checksum table) and the
// local copy of the account's server file list. Part of DataBaseController,
// which owns it and forwards these members; it works on the controller's
// queues, stop flag and database through the reference it holds.
//
// Threads: as DataBaseController.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/database/dedup/DedupBatchRecords.h"

namespace tarsel {

// A forward declaration is enough because only a reference to the controller is held, which keeps
// the controller's header out of this one and avoids an include cycle.
class DataBaseController;
class DatabaseHandle;

class DataBaseControllerBatches {
 public:
  // Binds the reference and calls nothing on the owner, so it can run while the controller itself
  // is still being constructed.
  explicit DataBaseControllerBatches(DataBaseController& owner) : c_(owner) {}
  // A copy would be a second object working on the same controller; assignment could not work in
  // any case, since a reference member cannot be rebound.
  DataBaseControllerBatches(const DataBaseControllerBatches&) = delete;
  DataBaseControllerBatches& operator=(const DataBaseControllerBatches&) = delete;

  std::string accountServerDatabasePath() const;
  // The offset is unsigned, so there is no negative "from the start" value: passing -1 would
  // arrive as 18446744073709551615.
  SyncCheckBatch fetchConsideredFilesFromDBwithOffSetForDedup(std::uint64_t offset, const std::string& profile,
                                                              const std::string&, bool);
  bool updateMasterDB(const std::string& profile, const std::string&, const std::vector<std::uint64_t>& rowIds);
  MasterBatch fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile, const std::string&, int opType,
                                       int opStartType, bool isNonSync);
  PendingBatch fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile, const std::string&,
                                               int opType, int opStartType);
  PendingBatch fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId, const std::string& profile,
                                              const std::string&, int opType, int opStartType);
  // Static, so the answer can depend only on the path and not on a controller or its database; it
  // can be called without an instance.
  static bool containsLinkUnSupportedChars(const std::string& path);
  LinkChecksumBatch fetchMissedLinkRecordsInPreviousBatch(std::uint64_t offset, std::uint64_t maxRowId,
                                                          const std::string&, const std::string&, int, int opStartType);
  // Takes no maxRowId, unlike fetchMissedLinkRecordsInPreviousBatch, so the caller sets no upper
  // row limit here.
  LinkChecksumBatch fetchRemainingLinkRecods(std::uint64_t offset, const std::string&, const std::string&, int,
                                             int opStartType);
  std::vector<MasterRecord> fetchAllFilesForChecksums(const std::vector<std::string>& checksums,
                                                      const std::string& profile, const std::string&);
  // Overload of the method above, told apart by its arguments: this one adds an offset, a maxRowId
  // and an opStartType.
  std::vector<MasterRecord> fetchAllFilesForChecksums(const std::vector<std::string>& checksums, std::uint64_t offset,
                                                      std::uint64_t maxRowId, const std::string& profile,
                                                      const std::string&, int opStartType);
  ChecksumTableMatch fetchMatchingFilesInChecksumTableForChecksums(const std::vector<std::string>& checksums,
                                                                   std::uint64_t, const std::string&,
                                                                   const std::string&);
  std::vector<std::string> fetchMatchedCheckSums(const std::vector<std::string>& checksums, std::uint64_t,
                                                 const std::string&, const std::string&);
  ChecksumTableMatch fetchMatchingBackedUpFilesInChecksumTableForChecksums(const std::vector<std::string>& checksums,
                                                                           std::uint64_t, const std::string&,
                                                                           const std::string&);
  bool updateLinkConsideredForSeekIds(const std::vector<std::string>& fullPathSeekIds, int value);
  bool resetLinkConsideredForNonBackedUpFiles();
  bool updateBackupDetailsIntoChekcksumTable(const std::vector<PostBackupRecord>& records);
  bool updateBackupDetailsInChekcksumTable(const PostBackupRecord& record);
  bool insertChangedChecksumIntoChekcksumTable(const PostBackupRecord& r);
  bool deleteAllHashValuesFromMvChecksumTable();
  bool updateMasterDBBackupStatusForFailedBackup(const std::string& profile, const std::string&,
                                                 const std::vector<std::string>& checksums,
                                                 const std::vector<std::string>& seekIds);
  // A map holds one record per key, so two records with the same key cannot both be returned.
  std::map<std::string, MasterRecord> fetchSecondMatchinFileFromMainDBWithChecksums(
      const std::vector<std::string>& checksums, const std::vector<std::string>& seekIds, const std::string& profile,
      const std::string&, int opStartType);
  HashValuePage fetchHashValuesFromMvCheckSumTable(std::uint64_t offset);
  SingleRecords fetchSingleRecordsMatchingFor(const std::vector<std::string>& checksums, const std::string& profile,
                                              const std::string&);

 private:
  // Must outlive this object; it can be neither null nor changed after construction.
  DataBaseController& c_;
};

}  // namespace tarsel
