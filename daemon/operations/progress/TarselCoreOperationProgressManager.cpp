/*
 * Derives the displayed figures of one operation from its latest file record and counters. Each
 * showProgressDetailsForBackedUpData call stores both and recomputes the figures in a fixed order.
 * progressDetailsForOperation only formats the stored members, so its totals are those of the last
 * such call. For a file without an engine, setProgressDetailsForfileName fills just the record;
 * the totals wait for the next update.
 */
#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "daemon/operations/progress/OperationEstimate.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

constexpr const char* kZeroRate = "0.00kB/s";

std::string sizeText(double bytes) {
  // The negated test catches NaN too: converting NaN or a negative double to an unsigned integer
  // is undefined.
  if (!(bytes > 0)) return MVUtility::formatedFileSizeAsString(std::uint64_t{0});
  return MVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(bytes));
}

std::string percentText(double value) {
  char buf[64];
  // Rounds to a whole number, so 64.6 gives "65"; progressDetailsForOperation also writes the byte
  // count with it, as plain digits.
  std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

}  // namespace

TarselCoreOperationProgressManager::TarselCoreOperationProgressManager(Clock& clock,
                                                                       std::shared_ptr<const AccountTypeService> accountTypes)
    : clock_(&clock), accountTypes_(std::move(accountTypes)), operationStartTime_(clock.now()) {}

std::string TarselCoreOperationProgressManager::formatDuration(std::uint64_t seconds) {
  char buf[64];
  // 3725 seconds give "01:02:05" and 360000 give "100:00:00", since two digits are a minimum
  // width, not a limit.
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>((seconds % 3600) / 60), static_cast<unsigned long long>(seconds % 60));
  return buf;
}

std::string TarselCoreOperationProgressManager::formatRate(double bytesPerSecond) {
  // NaN, infinity, zero and negative rates all become the zero text, so "nan" or "inf" is not
  // displayed.
  if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond)) return kZeroRate;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fkB/s", bytesPerSecond / 1000.0);
  return buf;
}

double TarselCoreOperationProgressManager::elapsedSeconds() const {
  const double e = std::chrono::duration<double>(clock_->now() - operationStartTime_).count();
  // At least one second, so that a rate divided by it stays sensible at the start, or if the wall
  // clock is set back.
  return std::max(e, 1.0);
}

void TarselCoreOperationProgressManager::showProgressDetailsForBackedUpData(
    const TarselCoreOperationProgressModel& progressModelData, const TarselCoreOperationStatsModel& statsModelData,
    const std::string& engineNumber) {
  // The argument may be this object's own record, obtained from progressModel(); it is then
  // already current and needs no copy.
  if (&progressModelData != &progressModel_) progressModel_ = progressModelData;
  statsModel_ = statsModelData;
  // The order matters: the percentage sums the bytes stored here, and the rate and times read the
  // totalSize_ and cumulativeTransferredSize_ that it sets.
  updateBytesTransferredDetailsforEngine(engineNumber);
  calculatePercentageCompeltion();
  if (totalSize_ != 0 && progressModel_.transferSpeed) calculateAndUpdateTransferSpeedWithTotalSize();
  calculatedEstimatedAndElapsedTimeForBackup();
  calculateCompletedRemainingFileCounts();
}

void TarselCoreOperationProgressManager::updateBytesTransferredDetailsforEngine(const std::string& engineNumber) {
  const double bytes = progressModel_.totalBytesTransferred;
  if (!(bytes > 0)) return;
  auto it = totalBytesTransferredDict_.find(engineNumber);
  const double stored = it == totalBytesTransferredDict_.end() ? 0.0 : it->second;
  // A stored figure can only grow: after 500, a report of 300 is ignored, so it cannot pull this
  // engine's share back.
  if (bytes > stored) totalBytesTransferredDict_[engineNumber] = bytes;
}

void TarselCoreOperationProgressManager::removeBytesTransferredDetailsforEngine(const std::string& engineNumber) {
  // Bytes already moved into the previous-session sum would be counted twice if the entry stayed.
  // An unknown engine number changes nothing.
  totalBytesTransferredDict_.erase(engineNumber);
}

void TarselCoreOperationProgressManager::calculatePercentageCompeltion() {
  const auto& s = statsModel_;
  double e = 0;
  for (const auto& [engine, bytes] : totalBytesTransferredDict_) e += bytes;
  // Two views of the bytes done are compared and the larger wins. With 300 from ended runs, 200
  // from running engines, 100 in sync and 550 counted as transferred, c is 600 and a is 650; of a
  // total of 1000 that makes 65 percent.
  double c = cumulativePreviousSessionTransferredSize_ + e + static_cast<double>(s.totalSyncFileSizeForEngine());
  const double a =
      static_cast<double>(s.totalSyncFileSizeForEngine()) + static_cast<double>(s.totalBackedUpSizeConsideredForEngine());
  if (a > c) c = a;
  double p = 0;
  const std::uint64_t t = s.totalBackedUpFileSizeForEngine();
  const double td = static_cast<double>(t);
  // This cap also makes c zero while the total is zero; the percentage then stays 0 and no
  // division takes place.
  if (c > td) c = td;
  if (t != 0) p = c / td * 100.0;
  if (p > 100) p = 100;
  // percentText would round 99.6 to "100"; holding it at 99 keeps 100 for an operation whose bytes
  // are all done.
  if (p > 99 && p < 100) p = 99;
  if (p >= 100) c = td;
  totalSize_ = t;
  cumulativeTransferredSize_ = c;
  cumulativePercentage_ = p;
}

void TarselCoreOperationProgressManager::calculateAndUpdateTransferSpeedWithTotalSize() {
  // An engine that reports no rate of its own ("0.00kB/s": a file found in
  // sync, a small file done within a tick) is shown with the operation's
  // average: bytes counted as done over the elapsed time.
  transferRate_ = formatRate(cumulativeTransferredSize_ / elapsedSeconds());
  if (progressModel_.transferSpeed && *progressModel_.transferSpeed == kZeroRate) {
    progressModel_.transferSpeed = transferRate_;
  }
}

void TarselCoreOperationProgressManager::calculatedEstimatedAndElapsedTimeForBackup() {
  const double e = elapsedSeconds();
  timeElapsedSeconds_ = e;
  const double wholeE = std::floor(e);
  const double c = cumulativeTransferredSize_;
  // Remaining bytes at the operation's rate (c / e bytes per second).
  estimatedTimeString_ =
      formatDuration(operation_estimate::secondsLeft(static_cast<double>(totalSize_) - c, c, e, 0));
  elapsedtime_ = formatDuration(static_cast<std::uint64_t>(wholeE));
}

void TarselCoreOperationProgressManager::calculateCompletedRemainingFileCounts() {
  const auto& s = statsModel_;
  const std::uint64_t d = s.fileCountSuccessForEngine() + s.fileCountSyncForEngine();
  const std::uint64_t f = s.fileCountSyncFetchedFromDB();
  const std::int32_t type = accountTypes_ ? accountTypes_->typeOfUser(userName_) : 0;
  const bool dedup = type == 1 || type == 2;
  // With 10 transferred, 5 in sync and 20 from the database, types 1 and 2 show 35 and other types
  // 15.
  completedFileCount_ = std::to_string(dedup ? d + f : d);
  const std::uint64_t n = s.fileCountConsideredForEngine();
  std::uint64_t remaining = 0;
  if (n != 0) {
    // Here the database files count as done for every account type: of 50 considered, 10 + 5 + 20
    // leave 15.
    const std::uint64_t done = d + f;
    if (n >= done) {
      remaining = n - done;
    } else if (dedup) {
      remaining = n > d ? n - d : 0;
    } else {
      // More files accounted for than considered: nothing is left to do.
      remaining = 0;
    }
  }
  remainingFileCount_ = std::to_string(remaining);
}

void TarselCoreOperationProgressManager::setProgressDetailsForfileName(const std::string& path, std::uint64_t size) {
  auto& r = progressModel_;
  r.totalQuotaSize = 0;
  r.transferedFilePath = path;
  r.filename = path;
  r.fileTransferedStatus = "Done";
  r.tansferMode = "[Sync File]";
  r.filesize = static_cast<double>(size);
  // The zero rate makes the next update show the operation's average instead, provided the total
  // is not zero.
  r.transferSpeed = kZeroRate;
  r.fileSizeString = MVUtility::formatedFileSizeAsString(size);
  r.fileVersionNumber = "-1";
  r.percentageStr = "100%";
  // Zero bytes keep updateBytesTransferredDetailsforEngine from storing an entry; the file's size
  // can reach the totals only through the statistics.
  r.totalBytesTransferred = 0;
}

std::optional<Value> TarselCoreOperationProgressManager::progressDetailsForOperation() {
  const auto& r = progressModel_;
  if (!r.filename) return std::nullopt;
  Value d = Value::makeDictionary();
  const double c = cumulativeTransferredSize_;
  const std::uint64_t t = totalSize_;
  d.set("totalsize", Value(static_cast<unsigned long long>(t)));
  d.set("cumulativetransfersize", sizeText(c));
  d.set("percentage", percentText(cumulativePercentage_));
  d.set("RemoteCumulativeSize", percentText(c));
  d.set("RemotePercentage", percentText(cumulativePercentage_));
  d.set("RemoteTotalSize", std::to_string(t));
  d.set("transferSpeed", sizeText(c) + " out of " + MVUtility::formatedFileSizeAsString(t));
  const std::string speed = r.transferSpeed.value_or("");
  d.set("speed", speed);
  d.set("RemoteTransferSpeed", speed);
  // Both times are empty until the first update and are left out until then.
  if (!estimatedTimeString_.empty()) d.set("estimatedTime", estimatedTimeString_);
  if (!elapsedtime_.empty()) d.set("elapsedtime", elapsedtime_);
  d.set("dedupCompletedFiles", completedFileCount_);
  d.set("dedupRemainingFiles", remainingFileCount_);
  auto setText = [&d](const char* key, const TarselCoreOperationProgressModel::Text& v) {
    if (v) d.set(key, *v);
  };
  setText("encFilename", r.encFilename);
  setText("mpcName", r.mpcName);
  setText("folderID", r.folderID);
  setText("checkSum", r.checkSum);
  setText("Remotefilesize", r.fileSizeString);
  setText("VersionNumber", r.fileVersionNumber);
  setText("currentFilePercent", r.percentageStr);
  setText("fileTransferedStatus", r.fileTransferedStatus);
  d.set("filename", *r.filename);
  if (r.filesize) {
    const auto bytes = *r.filesize > 0 ? static_cast<std::uint64_t>(*r.filesize) : 0;
    d.set("filesize", MVUtility::formatedFileSizeAsString(bytes));
  }
  setText("tansferMode", r.tansferMode);
  if (r.filesize) d.set("fileSizeInBytes", Value(*r.filesize));
  if (statsModel_.fileCountConsideredForEngine() != 0) {
    d.set("totalFileCount", Value(static_cast<unsigned long long>(statsModel_.fileCountConsideredForEngine())));
  }
  setText("version", r.version);
  setText("complete_seekid", r.complete_seekid);
  setText("soft_link", r.soft_link);
  setText("checksum_changed", r.checksum_changed);
  setText("initial_checksum", r.initial_checksum);
  d.set("totalsize", Value(static_cast<unsigned long long>(t)));
  return d;
}

}  // namespace tarsel
