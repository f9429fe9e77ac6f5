#pragma once
// The one outcome of a two-engine run. Every way a run ends (the engines'
// end, used-up retries, a critical engine error, a cancel, a walk that wrote
// nothing, a failure of the manager itself) reaches the reporter, and the
// reporter tells the controller exactly once per run, by a fixed order of
// conditions, then queues the remote stop item.
//
// `decide` is the pure order of conditions; TwoEngineOutcomeReporter holds
// the once-per-run mark. Both serve the rsync-protocol twin and the direct
// runner as they serve VexloOperationManager.
//
// Threads: decide is pure. The reporter's mark is atomic: report may be
// called from any thread, and only the first call of a run tells anyone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarsel {

namespace two_engine_outcome {

inline constexpr const char* kConnectionFailed = "Connection Failed. Unable to connect to the server. Try later";
inline constexpr const char* kUnderMaintenance = "Account is under maintenance";
inline constexpr const char* kNoSpace = "No space left on device";
inline constexpr const char* kBlocked = "Account has been blocked";
inline constexpr const char* kQuotaExceeded = "Quota Exceeded";
inline constexpr const char* kWrongKey =
    "[Unable to continue the backup operation. Reason : encryption verification failed]";
inline constexpr const char* kUnauthorized = "Unexpected error";
inline constexpr const char* kPasswordMismatch = "Error: Password Mismatch";
inline constexpr const char* kEmptyFileList =
    "Unable to get the filelist due to following reasons:\n1. Empty folder(s) selected for restore.\n2. "
    "Intermittent internet connection.";

struct Facts {
  bool restore = false;
  // The manager's own failure (a list it could not write, a flow it lacks,
  // an empty file list): reported as it stands, before anything else.
  std::optional<std::string> ownFailure;
  bool cancelled = false;
  bool underMaintenance = false;
  bool noSpace = false;
  bool blocked = false;
  bool quotaExceeded = false;
  bool wrongKey = false;
  bool unauthorized = false;
  bool wrongPassword = false;
  bool backupStopped = false;        // the controller stopped the backup's walk and engines
  std::int32_t retryCountOne = 0;
  std::int32_t retryCountTwo = 0;
  std::int64_t failureCount = 0;     // files that failed
  std::int32_t errorCode = 0;        // a critical engine error (1001..1009), 0 when none
  std::string criticalDescription;   // its description for the user
  std::int64_t filesConsidered = 0;  // files counted into the backup
  std::int64_t filesAccounted = 0;   // backed up, already in sync, or in sync for the de-duplicating account
};

enum class Kind { Success, Failure, OverQuota, Cancel };

struct Outcome {
  Kind kind = Kind::Success;
  std::string message;     // the failure's text (may be empty: failed files)
  bool stopItem = true;    // queue the remote stop item after it
  std::string trace;       // the trace line that goes with it
};

Outcome decide(const Facts& facts);

}  // namespace two_engine_outcome

// Where an outcome goes: the controller's four ends, and the stop item.
struct TwoEngineOutcomeSinks {
  std::function<void()> finished;
  std::function<void(const std::string&)> failed;
  std::function<void(const std::string&)> overQuota;
  std::function<void()> cancelled;
  std::function<void()> stopItem;
  std::function<void(const std::string&)> trace;
};

class TwoEngineOutcomeReporter {
 public:
  // A new run: the next report tells again.
  void rearm() { reported_.store(false); }
  bool hasReported() const { return reported_.load(); }
  // Reports the outcome of `facts` when nothing was reported in this run;
  // false (nothing told) otherwise.
  bool report(const two_engine_outcome::Facts& facts, const TwoEngineOutcomeSinks& sinks);

 private:
  std::atomic<bool> reported_{false};
};

}  // namespace tarsel
