/*
 * Decides from a marker file whether this daemon start follows the last recorded one too closely,
 * and if so puts the caller's pass off on the run loop. The run state's flag and the delayed
 * request change together: both are set inside the window, and the request clears the flag when it
 * fires.
 */
#include "daemon/remote/RestartWindow.h"

#include <cmath>
#include <stdexcept>

#include "daemon/core/RestartRule.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {

RestartWindow::RestartWindow(Services services, std::string markerPath)
    : services_(services), markerPath_(std::move(markerPath)) {
  if (!services_.clock) throw std::invalid_argument("RestartWindow needs a clock");
  if (!services_.runState) throw std::invalid_argument("RestartWindow needs the daemon's run state");
  if (!services_.loop) throw std::invalid_argument("RestartWindow needs the remote run loop");
}

// The delayed pass is registered under this object's address, so it is withdrawn before that
// address can belong to something else.
RestartWindow::~RestartWindow() { services_.loop->cancelPreviousPerformRequestsWithTarget(this); }

bool RestartWindow::begin(std::function<void()> deferred) {
  auto& logger = MVBackupProgressLogger::progressLogger();
  services_.runState->setStartedWithinFiveMinutes(false);
  const Clock::WallTime now = services_.clock->now();
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto last = RestartRule::lastStart(markerPath_);
  // A marker dated after now (a clock set back) is no recent start: it is
  // rewritten, or every later start would wait out the window.
  const double elapsed = last ? std::trunc(nowSeconds - last->secondsSince1970) : -1;
  const bool within =
      last && elapsed >= 0 &&
      elapsed <= static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
  if (!within) {
    Value marker = Value::makeDictionary({{"lastTimeDaemonStarted", Value::dateFromSeconds1970(nowSeconds)}});
    // A failed write is only traced. The pass still runs now, and the next start measures from
    // whatever marker is left.
    if (Status s = writePlistFile(markerPath_, marker, PlistFormat::Xml, 0644); !s)
      logger.logRemoteTrace("Could not write the restart marker: " + s.message(), true);
    return false;
  }
  services_.runState->setStartedWithinFiveMinutes(true);
  logger.logRemoteTrace("Daemon restarted within  2 mins.", true);
  logger.logRemoteTrace("Skipping Remote Manage due to Daemon Quit within  2 mins.", true);
  // The closure takes the run state pointer instead of `this`, so it touches no member of the
  // window.
  DaemonRunState* runState = services_.runState;
  services_.loop->performAfterDelay(this, kWindow, [runState, deferred = std::move(deferred)] {
    auto& log = MVBackupProgressLogger::progressLogger();
    log.logRemoteTrace("Resetting isDaemonStartedWithin5mins to NO for login script call ", true);
    runState->setStartedWithinFiveMinutes(false);
    if (deferred) deferred();
  });
  return true;
}

}  // namespace tarsel::remote
