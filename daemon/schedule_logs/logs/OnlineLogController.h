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
// Ownership: the program makes one at start-up and hands it to every layer
// that shares its state (the cleanups' run logs set the start time that the
// scheduler's end-of-run report reads; the local-database start-up names its
// profile). Those layers take it as a required service.

#include <functional>
#include <memory>

#include "daemon/schedule_logs/logs/SessionLogController.h"

namespace tarsel {

class OnlineLogController final : public SessionLogController {
 public:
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
