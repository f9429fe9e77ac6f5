/*
 * Derives the figures and labels shown for a running job from the engines' raw values, and decides
 * when its cut-off time has come. Each rule works on its arguments alone, so the caller keeps the
 * counters and passes them in anew. Odd input such as a zero size, wrapped counts or a cut-off
 * past midnight is settled here.
 */
#include "daemon/two_engine/direct_runner/rules/DirectRunnerProgressRules.h"

#include <algorithm>

namespace tarsel::direct_runner {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

constexpr std::uint64_t kSizeWhenUnknown = 2147483648ull;

}  // namespace

// The returned views point at string literals, so they stay valid after the record's text is gone.
std::string_view transferModeLabel(std::optional<std::string_view> trfType, bool restore) {
  if (!trfType) return "";
  const std::string_view t = *trfType;
  if (restore) {
    if (startsWith(t, "FULL") || startsWith(t, "Full Restore")) return "[Full Restore]";
    if (startsWith(t, "INCREMENTAL") || startsWith(t, "Incremental Restore")) return "[Incremental Restore]";
  } else {
    if (startsWith(t, "FULL") || startsWith(t, "Full Backup")) return "[Full Backup]";
    if (startsWith(t, "INCREMENTAL") || startsWith(t, "Incremental Backup")) return "[Incremental Backup]";
  }
  if (startsWith(t, "FILE IN SYNC") || startsWith(t, "Sync File")) return "[Sync File]";
  return "";
}

JobPercentage jobPercentage(std::uint64_t moved, std::uint64_t totalSize, bool localBackup) {
  JobPercentage p;
  // The base is never 0, which keeps the division below defined.
  p.base = totalSize != 0 ? totalSize : kSizeWhenUnknown;
  p.moved = moved;
  // With size 0, a job that is not a local backup shows 0 bytes and 0 %. A local backup keeps its
  // bytes: 1 GiB moved shows 50 % of the 2 GiB base, and 3 GiB is held at 100 % with 2 GiB shown.
  if (p.moved > totalSize && !(localBackup && totalSize == 0)) p.moved = totalSize;
  p.percentage = std::min(100.0, static_cast<double>(p.moved) / static_cast<double>(p.base) * 100.0);
  if (p.percentage >= 100.0) p.moved = p.base;
  return p;
}

DedupFileCounts dedupFileCounts(std::int32_t fileInSyncCount, std::int32_t successCount, std::int32_t totalFileCount,
                                std::uint64_t totaFileCount, std::uint64_t successFileCount, bool localBackup) {
  DedupFileCounts c;
  // The counts wrap as the runner's 32-bit figures do.
  c.completed = static_cast<std::int32_t>(static_cast<std::uint32_t>(fileInSyncCount) +
                                          static_cast<std::uint32_t>(successCount));
  std::uint32_t remaining = 0;
  // With 15 completed, a list count of 100, `totaFileCount` 80 and 20 done before, 100 - 15 - 20 =
  // 65 remain; with `totaFileCount` 120 it is 120 - 15 = 105. Unsigned arithmetic keeps a wrap
  // defined.
  if (totalFileCount == 0 || totaFileCount > static_cast<std::uint64_t>(static_cast<std::int64_t>(totalFileCount)))
    remaining = static_cast<std::uint32_t>(totaFileCount) - static_cast<std::uint32_t>(c.completed);
  else
    remaining = static_cast<std::uint32_t>(totalFileCount) - static_cast<std::uint32_t>(c.completed) -
                static_cast<std::uint32_t>(successFileCount);
  c.remaining = static_cast<std::int32_t>(remaining);
  c.negative = c.remaining < 0;
  if (c.negative && !localBackup) c.remaining = 0;
  return c;
}

bool cutOffDue(int startSecondOfDay, double elapsedSeconds, int cutOffSecondOfDay) {
  constexpr int kDay = 86400;
  // The remainder of a negative number is negative in C++, hence the added day. A start at 82800
  // and a cut-off at 3600 give -79200, then 7200, so the cut-off is due after 7170 s.
  const int untilCutOff = ((cutOffSecondOfDay - startSecondOfDay) % kDay + kDay) % kDay;
  return elapsedSeconds >= std::max(0, untilCutOff - 30);
}

}  // namespace tarsel::direct_runner
