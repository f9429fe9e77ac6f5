// The monitor's layers that start programs (the engine's quota and encoding
// runs, xdg-open, the default launcher) are handed the monitor's spawner:
// made without one they refuse, naming themselves.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "monitor/core/status/QuotaQueries.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel::monitor {
namespace {

TEST(RequiredSpawner, EachMonitorLayerThatStartsProgramsBuiltWithoutOneIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  RunLoop loop(&clock);
  struct Case {
    std::string layer;
    std::function<void()> build;
  };
  const Case cases[] = {
      {"TarselMonitorController",
       [&] {
         TarselMonitorController::Services s;
         s.clock = &clock;
         s.loop = &loop;
         TarselMonitorController c(s);
       }},
      {"QuotaQueries",
       [&] {
         QuotaQueries::Services s;
         s.clock = &clock;
         s.loop = &loop;
         QuotaQueries q(s);
       }},
  };
  for (const auto& c : cases) tarsel::test::expectRefused(c.build, c.layer + " was built without a spawner");
}

}  // namespace
}  // namespace tarsel::monitor
