#pragma once
// StandInOperationManager: the manager the controllers use while the managers
// of the backup and restore flows are not yet part of the daemon. It moves no
// data: it reports a fixed number of files, one per step of `Clock` time, and
// honours pause, resume and stop, so that the whole road of an operation
// (admission, progress frames, pause file, completion, current-jobs record)
// runs for real.
//
// Threads: as CoreOperationManager.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/operations/CoreOperationManager.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class StandInOperationManager : public CoreOperationManager {
 public:
  struct Plan {
    int files = 3;                                    // files reported before completion
    Clock::Duration step = std::chrono::seconds(1);   // Clock time per file
  };
  StandInOperationManager(Kind kind, Clock& clock, Plan plan);

  void setControllerDelegate(std::weak_ptr<TarselCoreOperationManagerProtocols> delegate) override;
  void startOperationExecutionWithDetails(const Value& request) override;
  void pauseOperation() override;
  void resumeOperation() override;
  void cancelOperation() override;
  void resetBandwidthThrottle() override {}
  Value getLastProgressDictionary() const override;

  Kind kind() const { return kind_; }

 private:
  const Kind kind_;
  Clock& clock_;
  const Plan plan_;
  std::weak_ptr<TarselCoreOperationManagerProtocols> delegate_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ TARSEL_GUARDED_BY(mu_) = false;
  bool cancelled_ TARSEL_GUARDED_BY(mu_) = false;
  Value lastProgress_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
