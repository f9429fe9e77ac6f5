#pragma once
// StandInOperationManager: a manager for the tests of the operation pipeline
// and its logs, where the real managers' flows are not the subject. It is built
// on TarselCoreOperationManager, so an operation goes through the real set-up
// (operation folder, control files, throttle, operation set, the option
// dictionary of a backup) and the real completion report (statistics, the
// backup database's counts). What it does not have is an input-list creator:
//  - a backup whose operation set names files or folders that exist sends
//    one list of those files (folders walked, at most kMaxListedFiles) to
//    one run of the engine, with the option dictionary of the option table;
//  - any other operation reports a fixed number of files, one per step of
//    `Clock` time, and moves no data.
// Pause, resume and stop are honoured either way, so the whole road of an
// operation (admission, progress frames, pause file, completion, current-jobs
// record) runs for real.
//
// Threads: as CoreOperationManager.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/operations/TarselCoreOperationManager.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class StandInOperationManager : public TarselCoreOperationManager {
 public:
  struct Plan {
    int files = 3;                                    // files reported when no engine runs
    Clock::Duration step = std::chrono::seconds(1);   // Clock time per reported file
  };
  static constexpr std::size_t kMaxListedFiles = 10000;

  StandInOperationManager(Kind kind, TarselCoreOperationManagerServices services, Plan plan);

  void startOperationExecutionWithDetails(const OperationStartRequest& request) override;
  void pauseOperation() override;
  void resumeOperation() override;
  void cancelOperation() override;
  Value getLastProgressDictionary() override;
  void enginesControllerDidCompleteAllEnginesProcessing() override;

  Kind kind() const { return kind_; }
  // The regular files of `set` (folders walked, links not followed), at most `cap`.
  static std::vector<std::string> filesOfOperationSet(const std::vector<std::string>& set, std::size_t cap);

 private:
  void reportFixedFiles();
  void runOneEngine(const std::vector<std::string>& files);
  void complete();
  bool stopped() const;

  const Kind kind_;
  const Plan plan_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  bool enginesDone_ TARSEL_GUARDED_BY(mu_) = false;
  bool engineRan_ TARSEL_GUARDED_BY(mu_) = false;
  Value lastProgress_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
