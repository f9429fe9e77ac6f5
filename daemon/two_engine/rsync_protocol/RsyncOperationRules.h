#pragma once
// The decisions of the rsync-protocol twin of the two-engine manager, each a
// pure function over text and numbers: how its sets become engine lists, how
// a progress line of its engines reads, what its engines' error text means,
// how a backup list is trimmed to the account's free quota, and when a run
// leaves the TLS tunnel. The manager carries them out; the end of an engine
// and the one outcome are the shared decisions (TwoEngineEndDecision,
// TwoEngineOutcome) fed with this manager's facts.
//
// Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsel::rsync_operation {

// ----- Sets -----
// Paths per engine list, and how many gathered paths trigger a batch.
inline constexpr std::size_t kPathsPerList = 950;
inline constexpr std::size_t kBatchAt = 1901;

struct EngineList {
  int engine = 2;  // 1 or 2
  std::vector<std::string> entries;
  bool operator==(const EngineList&) const = default;
};
// The paths dealt by the two-list alternator: the k-th path (from 1) goes to
// engine two when k is odd, to engine one when even; a list that reaches
// `perList` is cut at once; what is left follows, engine one's and then
// engine two's.
std::vector<EngineList> splitIntoLists(const std::vector<std::string>& paths, std::size_t perList = kPathsPerList);

// ----- Progress -----
enum class Mode { Full, Incremental, Sync };
// From the beginning of the transfer-type column: "FULL"/"Full Backup",
// "INCREMENTAL"/"Incremental Backup", anything else is a file in sync.
Mode modeOf(std::string_view transferType);
// "[Full Backup]", "[Incremental Restore]", "[Sync File]", ...
std::string modeText(Mode mode, bool restore);

struct ProgressLine {
  std::string path;            // "/" and the engine's name of the file
  std::uint64_t size = 0;      // bytes of the file
  double sessionBytes = 0;     // bytes of the engine's current list so far
  double cumulativeSize = 0;
  double percent = 0;          // of the current file
  std::optional<std::string> rate;  // "12.5kB/s"; none when the line has none
  Mode mode = Mode::Sync;
  bool complete() const { return percent == 100.0; }
};
// One bracketed progress line (column option 0 for a backup, 7 for a
// restore). None for a line under 76 characters, one the parser refuses, or
// one naming the file "(null)".
std::optional<ProgressLine> readProgressLine(std::string_view line, bool restore);
// Overall percentage for `done` of `total` bytes (1053741824 when `total` is
// 0), at most 100; at 100 the bytes shown are the total.
struct Shown {
  double percentage = 0;
  double bytes = 0;
};
Shown shownPercentage(double done, std::uint64_t total);
// Seconds left: elapsed × remaining / done, whole; 5 when below 1; at most
// 43,200 (no made-up figure beyond).
std::int64_t estimatedSeconds(std::int64_t elapsedSeconds, double remaining, double done);

// ----- Engine error text -----
// The texts that never make an engine retry.
bool isNoRetryText(std::string_view text);
// Whether an engine's text asks for a retry: it ended with a nonzero status
// or says "rsync error:", holds no no-retry text, and the account is not
// under maintenance.
bool asksForRetry(std::string_view text, int terminationStatus, bool maintenance);
// The session-log reason of an error text (matched in any case); the text
// itself when no row matches.
std::string errorDescription(std::string_view text);
// A standard-error piece written at once to the session log (not for
// verification failures, missing files, permissions, files not transferred).
std::optional<std::string> sessionLineForStandardError(std::string_view text);
// Every "rsync" (any case) of an engine text replaced.
std::string replaceEngineName(std::string_view text, std::string_view replacement);
// The text between the first opening and the last closing character
// ("[" and "]", or the delimiter's first character twice).
std::optional<std::string> pathInBack(std::string_view text, std::optional<char> delimiter);

struct ErrorPass {
  std::int32_t failures = 0;
  std::int32_t verificationFailures = 0;
  bool maintenance = false;
  // Path -> reason, in the order first seen (a later reason replaces).
  std::vector<std::pair<std::string, std::string>> reasons;
};
// The pass over the collected error text at the end of the operation.
ErrorPass parseErrorText(std::string_view text);

// ----- Backup-size limit -----
// The size run's byte count as MiB; 0 for an empty or unreadable text.
double sizeInMiB(std::string_view sizeFileText);
struct Trim {
  std::vector<std::string> kept;  // IncList entries, then the List entries that fit
  double available = 0;           // MiB left
  std::size_t dropped = 0;        // List entries left out (counted as skipped)
};
// The list cut to `availableMiB`: every IncList entry stays; each List
// entry (a "/" put in front) costs its size in whole MiB and stays while the
// figure stays at 0 or more; an entry whose size cannot be read is dropped.
Trim trimToQuota(std::string_view listText, std::string_view incListText, double availableMiB,
                 const std::function<std::optional<std::uint64_t>(const std::string&)>& sizeOf);

// ----- Tunnel -----
// The retry that leaves the tunnel: the count before it is 3 or more.
inline bool leavesTunnel(std::int32_t countBeforeRetry, bool tunnel) { return tunnel && countBeforeRetry >= 3; }

}  // namespace tarsel::rsync_operation
