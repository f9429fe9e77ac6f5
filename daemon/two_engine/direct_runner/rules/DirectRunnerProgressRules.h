#pragma once
// The direct runner's pure rules for its engines' output records: the
// transfer-mode label of a record, the job's percentage, and the remaining
// file count of a de-duplicating account. DirectRunner applies them while it
// parses a chunk of output; they read and change nothing else.
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarsel::direct_runner {

// The label of a record's transfer kind (`trf_type`, tested at its start):
// "FULL"/"Full Restore" and "INCREMENTAL"/"Incremental Restore" of a restore,
// "FULL"/"Full Backup" and "INCREMENTAL"/"Incremental Backup" of a backup,
// "FILE IN SYNC"/"Sync File" of either; "" for anything else (none too).
std::string_view transferModeLabel(std::optional<std::string_view> trfType, bool restore);

// The job's share done: `moved` bytes of `totalSize` (2 GiB stands in for a
// size of 0). Moved bytes above the size are cut to it, except for a local
// backup whose size is 0; the percentage never passes 100, and at 100 the
// bytes shown are the base.
struct JobPercentage {
  double percentage = 0;
  std::uint64_t moved = 0;  // the bytes shown as moved
  std::uint64_t base = 0;   // the bytes that make 100 %
};
JobPercentage jobPercentage(std::uint64_t moved, std::uint64_t totalSize, bool localBackup);

// The files a de-duplicating account has left, in the runner's 32-bit
// counts: the files found in sync plus those done make the completed count;
// it is taken from `totaFileCount` when the list count is 0 or smaller than
// it, else from the list count less the files done before. A negative count
// is kept for a local backup and becomes 0 otherwise (`negative` tells).
struct DedupFileCounts {
  std::int32_t completed = 0;
  std::int32_t remaining = 0;
  bool negative = false;
};
DedupFileCounts dedupFileCounts(std::int32_t fileInSyncCount, std::int32_t successCount, std::int32_t totalFileCount,
                                std::uint64_t totaFileCount, std::uint64_t successFileCount, bool localBackup);

// Whether the cut-off has come for a job started at `startSecondOfDay`, now
// `elapsedSeconds` later: the cut-off is the first time of day
// `cutOffSecondOfDay` at or after the start, and it comes 30 s before that
// (a cut-off within 30 s of the start comes at once). A cut-off earlier in
// the day than the start is the next day's.
bool cutOffDue(int startSecondOfDay, double elapsedSeconds, int cutOffSecondOfDay);

}  // namespace tarsel::direct_runner
