// The cleanups' run logs set the start time that the daemon's end-of-run
// report reads, so they share the program's one session-log controller: made
// without it a cleanup refuses, naming itself, instead of reaching a
// process-wide one.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "daemon/cleanup/AutoSync.h"
#include "daemon/cleanup/EngineSyncSearch.h"
#include "daemon/cleanup/ListingRebuild.h"
#include "daemon/cleanup/periodic/PeriodicCleanup.h"
#include "daemon/cleanup/periodic/UnlimitedCleanup.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel {
namespace {

TEST(RequiredServices, ACleanupMadeWithoutTheSessionLogControllerIsRefusedAndNamed) {
  struct Case {
    std::string layer;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"PeriodicCleanup", [] { PeriodicCleanup c{CleanupServices{}}; }},
      {"AutoSync", [] { AutoSync a{CleanupServices{}}; }},
      {"UnlimitedCleanup", [] { UnlimitedCleanup u{CleanupServices{}}; }},
  };
  for (const auto& c : cases) test::expectRefused(c.make, c.layer + " was built without a session log controller");
}

// The cleanups that run the engine, the engine's listing search and the
// listing rebuild are handed the program's spawner: made without one they
// refuse, naming themselves.
TEST(RequiredServices, ACleanupThatRunsTheEngineMadeWithoutASpawnerIsRefusedAndNamed) {
  VirtualClock clock(VirtualClock::defaultStart());
  const auto logs = test::quietSessionLogs(clock);
  CleanupServices withLogs;
  withLogs.sessionLogs = logs.get();
  struct Case {
    std::string layer;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"PeriodicCleanup", [&] { PeriodicCleanup c{withLogs}; }},
      {"UnlimitedCleanup", [&] { UnlimitedCleanup u{withLogs}; }},
      {"EngineSyncSearch", [] { EngineSyncSearch s{CleanupServices{}}; }},
      {"ListingRebuild", [] { ListingRebuild r{ListingRebuild::Services{}}; }},
  };
  for (const auto& c : cases) test::expectRefused(c.make, c.layer + " was built without a spawner");
}

}  // namespace
}  // namespace tarsel
