#pragma once
// TSSizeCalculator: measures the entries of a backup set, one walk at a time,
// on a thread of its own, and reports each entry's size to its delegate. The
// daemon keeps two, one per backup kind (online, local), for the life of the
// process.
//
// A walk takes the paths from the last to the first; before each one it checks
// that it is still wanted (state, stop and changed flags, and the kind's flag
// file still naming an account). A folder is walked without following
// symbolic links; the sizes of its regular files are added up, with a pause of
// one second (on the clock) after every 501 entries so a large folder does not
// load the machine.
//
// Rights: the daemon runs as root, but measures on behalf of the user at the
// console: the walk thread reaches the file system with that user's rights
// (ScopedUserRights), so a folder the user may not read counts as refused.
//
// Threads: the setters and queries may be called from any thread; the
// delegate is called on the walk thread. setShouldStopSizeCalculation blocks
// its caller for 3 s of the clock. Destroying the calculator stops and joins
// its walks.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TSSizeCalculatorDelegate {
 public:
  virtual ~TSSizeCalculatorDelegate() = default;
  virtual void didCalculateSize(std::int64_t size, std::int64_t count, const std::string& path, bool localBackup,
                                bool canBackup) = 0;
  virtual void didFinishSizeCalculation(bool localBackup) = 0;
};

// Whose rights a measurement uses.
struct MeasuringUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

class ConsoleWalkUser;

class TSSizeCalculator {
 public:
  // No user: nothing is measured, and a background walk ends at once (no
  // flag file names an account).
  struct Services {
    Clock* clock = nullptr;  // required
    std::shared_ptr<const ConsoleWalkUser> user;  // the user at the console (ConsoleWalkUser.h)
  };

  // The delegate is not owned and must outlive the calculator.
  TSSizeCalculator(TSSizeCalculatorDelegate* delegate, Services services);
  ~TSSizeCalculator();
  TSSizeCalculator(const TSSizeCalculator&) = delete;
  TSSizeCalculator& operator=(const TSSizeCalculator&) = delete;

  void setIsBackground(bool v) { isBackground_ = v; }
  bool isBackground() const { return isBackground_; }
  void setMIsLocalBackup(bool v) { mIsLocalBackup_ = v; }
  bool mIsLocalBackup() const { return mIsLocalBackup_; }
  void setShouldOnlineBackupsetChanged(bool v) { shouldOnlineBackupsetChanged_ = v; }
  bool shouldOnlineBackupsetChanged() const { return shouldOnlineBackupsetChanged_; }
  void setShouldLocalBackupsetChanged(bool v) { shouldLocalBackupsetChanged_ = v; }
  bool shouldLocalBackupsetChanged() const { return shouldLocalBackupsetChanged_; }
  // The exclusion rules of the next walks (the account's); none: nothing is
  // excluded.
  void setExclusionRule(std::function<bool(const std::string&)> rule);

  // Starts a walk over `paths` on a new thread; returns at once. A start while
  // a walk runs is dropped.
  void calculateSizeForFilePaths(const std::vector<std::string>& paths);
  bool isCalculatingSize() const;
  bool isBackupSetSizeCalculationGoingOn() const { return mCalState_.load() == 1; }
  void setShouldStopSizeCalculation(bool stop);
  // Waits until no walk runs (tests and shutdown).
  void waitUntilIdle();

  // One path: {"size", "count"[, "fileStatus"]}; size -1: no result.
  Value sizeOfFolder(const std::string& path);

 private:
  void calculateSIzeInBackground(std::vector<std::string> paths);
  void calculateSize(const std::string& path);
  bool flagFileHasAccount() const;
  bool exclusionSaysSkip(const std::string& path) const;

  TSSizeCalculatorDelegate* const delegate_;
  Services services_;
  Clock* clock_;
  std::atomic<std::int32_t> mCalState_{0};
  std::atomic<bool> shouldStopSizeCalculation_{false};
  std::atomic<bool> isBackground_{false};
  std::atomic<bool> mIsLocalBackup_{false};
  std::atomic<bool> shouldOnlineBackupsetChanged_{false};
  std::atomic<bool> shouldLocalBackupsetChanged_{false};
  std::atomic<bool> destroying_{false};

  mutable Mutex mu_;
  std::vector<std::string> filePaths_ TARSEL_GUARDED_BY(mu_);
  std::function<bool(const std::string&)> exclusion_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
