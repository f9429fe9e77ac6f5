#pragma once
// TarselCoreOperationStatsModel: the file and byte counters of an operation or
// of one engine run. Each engine keeps one for its run; the operation's manager
// keeps the operation's and hands it on with the completion report, from where
// the logs and reports read it.
//
// A plain value with a getter and a setter per field and no behaviour: the
// rules that keep the counters consistent belong to the manager. Not
// thread-safe: an engine's model is touched only on that engine's thread (and
// read by the manager during the engine's calls); the operation's model only
// under the manager's lock.

#include <cstdint>

namespace tarsel {

class TarselCoreOperationStatsModel {
 public:
  // Files to account for (operation) — not used by an engine run.
  std::uint64_t fileCountConsideredForEngine() const { return fileCountConsideredForEngine_; }
  void setFileCountConsideredForEngine(std::uint64_t v) { fileCountConsideredForEngine_ = v; }
  // Files transferred.
  std::uint64_t fileCountSuccessForEngine() const { return fileCountSuccessForEngine_; }
  void setFileCountSuccessForEngine(std::uint64_t v) { fileCountSuccessForEngine_ = v; }
  // Files found already in sync on the server.
  std::uint64_t fileCountSyncForEngine() const { return fileCountSyncForEngine_; }
  void setFileCountSyncForEngine(std::uint64_t v) { fileCountSyncForEngine_ = v; }
  // Files that failed.
  std::uint64_t fileCountFailureForEngine() const { return fileCountFailureForEngine_; }
  void setFileCountFailureForEngine(std::uint64_t v) { fileCountFailureForEngine_ = v; }
  // Operation: bytes handed to the engines; engine run: bytes it transferred.
  std::uint64_t totalBackedUpFileSizeForEngine() const { return totalBackedUpFileSizeForEngine_; }
  void setTotalBackedUpFileSizeForEngine(std::uint64_t v) { totalBackedUpFileSizeForEngine_ = v; }
  // Bytes of in-sync files.
  std::uint64_t totalSyncFileSizeForEngine() const { return totalSyncFileSizeForEngine_; }
  void setTotalSyncFileSizeForEngine(std::uint64_t v) { totalSyncFileSizeForEngine_ = v; }
  // Files taken as in sync from the backup database (operation only).
  std::uint64_t fileCountSyncFetchedFromDB() const { return fileCountSyncFetchedFromDB_; }
  void setFileCountSyncFetchedFromDB(std::uint64_t v) { fileCountSyncFetchedFromDB_ = v; }
  // Bytes of files counted as transferred (operation only).
  std::uint64_t totalBackedUpSizeConsideredForEngine() const { return totalBackedUpSizeConsideredForEngine_; }
  void setTotalBackedUpSizeConsideredForEngine(std::uint64_t v) { totalBackedUpSizeConsideredForEngine_ = v; }
  // Bytes of linked files (operation only).
  std::uint64_t totalLinkedUpSizeConsideredForEngine() const { return totalLinkedUpSizeConsideredForEngine_; }
  void setTotalLinkedUpSizeConsideredForEngine(std::uint64_t v) { totalLinkedUpSizeConsideredForEngine_ = v; }
  // Storage the transferred files add to the used quota, in bytes (operation only).
  double totalQuotaSize() const { return totalQuotaSize_; }
  void setTotalQuotaSize(double v) { totalQuotaSize_ = v; }
  // Failures that are missing files (operation only).
  std::uint64_t fileCountSpecialErrorForEngine() const { return fileCountSpecialErrorForEngine_; }
  void setFileCountSpecialErrorForEngine(std::uint64_t v) { fileCountSpecialErrorForEngine_ = v; }
  // The failure count was corrected at the end (operation only).
  bool didFailureCountMismatchOccur() const { return didFailureCountMismatchOccur_; }
  void setDidFailureCountMismatchOccur(bool v) { didFailureCountMismatchOccur_ = v; }
  // Files the run was refused access to (engine run only).
  std::uint64_t permissionDeniedErrorForFiles() const { return permissionDeniedErrorForFiles_; }
  void setPermissionDeniedErrorForFiles(std::uint64_t v) { permissionDeniedErrorForFiles_ = v; }

  bool operator==(const TarselCoreOperationStatsModel&) const = default;

 private:
  std::uint64_t fileCountConsideredForEngine_ = 0;
  std::uint64_t fileCountSuccessForEngine_ = 0;
  std::uint64_t fileCountSyncForEngine_ = 0;
  std::uint64_t fileCountFailureForEngine_ = 0;
  std::uint64_t totalBackedUpFileSizeForEngine_ = 0;
  std::uint64_t totalSyncFileSizeForEngine_ = 0;
  std::uint64_t fileCountSyncFetchedFromDB_ = 0;
  std::uint64_t totalBackedUpSizeConsideredForEngine_ = 0;
  std::uint64_t totalLinkedUpSizeConsideredForEngine_ = 0;
  double totalQuotaSize_ = 0;
  std::uint64_t fileCountSpecialErrorForEngine_ = 0;
  bool didFailureCountMismatchOccur_ = false;
  std::uint64_t permissionDeniedErrorForFiles_ = 0;
};

}  // namespace tarsel
