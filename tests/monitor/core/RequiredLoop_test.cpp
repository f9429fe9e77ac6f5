// The monitor's layers post onto the main thread's loop, which the monitor's
// start-up hands down: made without it a layer refuses, naming itself, instead
// of reaching a process-wide loop.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/runtime/VirtualClock.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/logs/LogManager.h"
#include "monitor/core/logs/LogViewController.h"
#include "monitor/core/preferences/AdvanceViewController.h"
#include "monitor/core/preferences/ExcludeViewController.h"
#include "monitor/core/preferences/ProxyController.h"
#include "monitor/core/report/ErrorReport.h"
#include "monitor/core/schedule/TarselSchedulerController.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel::monitor {
namespace {

// Builds monitor layers from services that hold no loop and checks that each construction is
// refused with a message naming the layer. A table pairs a layer's name with a function that
// builds it, and the closing loop hands each pair to expectRefused. NoMaster only fills the
// reference that LogManager's constructor demands, and ignores its calls.
class NoMaster final : public LogManagerMaster {
 public:
  void xmlParsed(const std::optional<LogNodeList>&) override {}
  void postLogRecordDeleted() override {}
};

TEST(RequiredLoop, EachMonitorLayerBuiltWithoutItsLoopIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  NoMaster master;
  struct Case {
    // Also the start of the expected message, so it must match the name the layer gives itself.
    std::string layer;
    // Deferred in a function so that the constructor runs inside expectRefused and not while the
    // table is being filled.
    std::function<void()> build;
  };
  const Case cases[] = {
      {"TarselMonitorController",
       [&clock] {
         // The clock is supplied so that the loop, not the clock, is the service found missing.
         TarselMonitorController::Services s;
         s.clock = &clock;
         TarselMonitorController c(s);
       }},
      {"ErrorReport", [] { ErrorReport r{ErrorReport::Services{}}; }},
      {"LogManager",
       [&clock, &master] {
         LogManager::Services s;
         s.clock = &clock;
         LogManager m("", master, s);
       }},
      {"LogViewController",
       [&clock] {
         LogViewController::Services s;
         s.clock = &clock;
         LogViewController v(s);
       }},
      {"TarselSchedulerController",
       [&clock] {
         TarselSchedulerController::Services s;
         s.clock = &clock;
         TarselSchedulerController c(s);
       }},
      {"ProxyController", [] { ProxyController p{PreferenceServices{}}; }},
      {"AdvanceViewController", [] { AdvanceViewController a{PreferenceServices{}}; }},
      {"ExcludeViewController", [] { ExcludeViewController e{PreferenceServices{}}; }},
  };
  // For LogManager, for example, the expected text is "LogManager was built without a loop".
  for (const auto& c : cases) tarsel::test::expectRefused(c.build, c.layer + " was built without a loop");
}

}  // namespace
}  // namespace tarsel::monitor
