#pragma once
// OnlineLogController: the daemon's one shared session-log controller, used by
// its own flows (the end-of-run session record, the machine details). Lines
// end with "\r\n"; failed uploads are not re-queued.
//
// The flows share one configuration: each configures and uploads inside
// withFlow, under one lock, so no account's logs go out with another
// account's settings. The upload of AppendMessageSessionUpload runs on its
// own thread with the configuration it was started with.
//
// Ownership: SharedOnlineLogController() makes it on the first call (services
// given by the program with setSharedServices before that call; none: no
// upload) and keeps it for the life of the process.

#include <functional>
#include <memory>

#include "daemon/schedule_logs/SessionLogController.h"

namespace tarsel {

class OnlineLogController final : public SessionLogController {
 public:
  static OnlineLogController& SharedOnlineLogController();
  // The services of the shared controller; only before its first use.
  static void setSharedServices(Services services);
  // A controller of its own (tests).
  static std::shared_ptr<OnlineLogController> make(Services services);

  // Runs `flow` (configure, then upload) while no other flow runs.
  void withFlow(const std::function<void(OnlineLogController&)>& flow);

 protected:
  std::string lineEnding(const std::string&) const override { return "\r\n"; }
  bool requeuesFailedUploads() const override { return false; }
  bool lastListLineEndsWithNewline() const override { return false; }

 private:
  explicit OnlineLogController(Services services) : SessionLogController(std::move(services)) {}
  Mutex flow_;
};

}  // namespace tarsel
