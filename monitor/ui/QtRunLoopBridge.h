#pragma once
// QtRunLoopBridge: lets Qt's event loop serve a RunLoop on the same thread.
// The loop's wake hook (called from any thread when work is posted or a timer
// is added) queues one pump into Qt's loop; the pump runs what is due and arms
// a single-shot Qt timer for the loop's next timer. No polling tick.
//
// Make and destroy on the thread that runs QApplication, with the loop's
// owner alive for the bridge's life.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <memory>

#include "foundation/runtime/RunLoop.h"

namespace tarsel::monitor {

class QtRunLoopBridge {
 public:
  explicit QtRunLoopBridge(RunLoop& loop);
  ~QtRunLoopBridge();
  QtRunLoopBridge(const QtRunLoopBridge&) = delete;
  QtRunLoopBridge& operator=(const QtRunLoopBridge&) = delete;

  // Runs what is due now and re-arms the timer (also called by the hook).
  void pump();

 private:
  RunLoop& loop_;
  QObject context_;  // lives on the Qt thread; queued pumps target it
  QTimer timer_;
  std::shared_ptr<std::atomic<bool>> pumpQueued_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarsel::monitor
