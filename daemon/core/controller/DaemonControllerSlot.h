#pragma once
// DaemonControllerSlot: the daemon controller, for the services made before
// it. The composition root makes one slot, hands it to every service that
// reaches the controller, and to the controller through DaemonServices; the
// controller binds itself at the start-up step where it becomes reachable
// from plain callbacks, and unbinds itself when it goes. Before that,
// `controller()` is null and each service acts as its comment says.
//
// Threads: any thread.

#include <atomic>

namespace tarsel {

class TarselDaemonController;

class DaemonControllerSlot {
 public:
  void bind(TarselDaemonController* controller) { controller_.store(controller); }
  // Clears the slot if it still holds `controller`.
  void unbind(TarselDaemonController* controller) { controller_.compare_exchange_strong(controller, nullptr); }
  TarselDaemonController* controller() const { return controller_.load(); }

 private:
  std::atomic<TarselDaemonController*> controller_{nullptr};
};

}  // namespace tarsel
