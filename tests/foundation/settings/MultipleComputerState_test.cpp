/*
 * Checks that an update of the shared state file stops waiting for a held lock after a fixed
 * bound, leaves the file unchanged, and succeeds once the lock is free. The test stores one user's
 * entry, has another holder take the lock, runs the update under test::driven so that the wait
 * passes in virtual time, then releases the lock and repeats the same update. Each check reads the
 * file again, so it sees what was stored.
 */
#include "foundation/settings/MultipleComputerState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/files/AtomicFile.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/HeldFileLock.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// A file that does not parse gives an empty Value, so a missing "bob" alone proves little; finding
// "alice" as well shows that the file is still intact.
Value stateOf(const test::TempRoot& root) {
  auto parsed = parsePlist(root.readFile("/var/lib/tarsel/MultiplePCState.plist"));
  return parsed ? std::move(parsed).value() : Value();
}

TEST(MultipleComputerState, AWriteGivesUpAfterItsBoundWhileAnotherProcessHoldsTheLockAndGoesInOnceItIsFree) {
  test::TempRoot root;
  root.writeFile("/var/lib/tarsel/MultiplePCState.plist",
                 *serializePlist(Value::makeDictionary(
                     {{"alice", Value::makeDictionary({{"EnableMultipleMacBackupKey", "1"}})}})));
  const std::string path = MultipleComputerState::path();
  ASSERT_EQ(path, root.at("/var/lib/tarsel/MultiplePCState.plist"));
  const auto addBob = [](Value& state) {
    state.set("bob", Value::makeDictionary({{"EnableMultipleMacBackupKey", "1"}, {"MultipleMacFolderName", "B"}}));
    return true;
  };

  // A user's process holds the lock (the lock file is root's, readable).
  ASSERT_TRUE(writeFileAtomically(FileLock::lockPathFor(path), "", 0644));
  // The lock file was created just before with mode 0644, so a holder running as another user can
  // open it for reading but not write to it.
  test::HeldFileLock holder(FileLock::lockPathFor(path), 1000, 1000);
  ASSERT_TRUE(holder.held());

  VirtualClock clock(VirtualClock::defaultStart());
  const auto realStart = std::chrono::steady_clock::now();
  const Status refused = test::driven(clock, [&] { return MultipleComputerState::update(path, clock, addBob); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.errorNumber(), ETIMEDOUT);
  // Tried for the whole bound of the clock's time and no longer, without
  // waiting it out for real.
  EXPECT_GE(clock.uptime(), Clock::Duration(MultipleComputerState::kLockWait));
  // The clock began at zero, so its uptime is the length of the wait itself.
  EXPECT_LT(clock.uptime(), Clock::Duration(MultipleComputerState::kLockWait + 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 20s);
  EXPECT_EQ(stateOf(root).get("bob"), nullptr);
  ASSERT_NE(stateOf(root).get("alice"), nullptr);

  holder.release();
  const Status written = test::driven(clock, [&] { return MultipleComputerState::update(path, clock, addBob); });
  ASSERT_TRUE(written) << written.message();
  const Value state = stateOf(root);
  ASSERT_NE(state.get("alice"), nullptr);
  ASSERT_NE(state.get("bob"), nullptr);
  EXPECT_EQ(state.get("bob")->stringFor("MultipleMacFolderName"), "B");
}

}  // namespace
}  // namespace tarsel
