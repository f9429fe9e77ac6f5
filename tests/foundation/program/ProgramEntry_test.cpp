/*
 * Checks how the name of the user at the console is found, waited for and used to start the
 * daemon. Each test scripts a fake console with its answers, one per look, and may add a login
 * history as the fallback. The waits run on a virtual clock moved by a driver, so they take no
 * real time and their length can be checked exactly. The last test registers a start function that
 * outlives a single call and has to be cleared again.
 */
#include "foundation/program/ProgramEntry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/runtime/VirtualClock.h"
#include "platform/FakeConsoleUser.h"
#include "tests/support/ClockDriver.h"

namespace tarsel {
namespace {

using Answers = std::vector<FakeConsoleUser::Answer>;

// A login history with one fixed answer.
class FixedLoginHistory final : public LoginHistoryService {
 public:
  explicit FixedLoginHistory(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> lastConsoleUserName() const override { return name_; }

 private:
  std::optional<std::string> name_;
};

TEST(CopyCurrentConsoleUsername, ConsoleFirstThenLoginHistory) {
  struct Case {
    FakeConsoleUser::Answer console;
    std::optional<std::optional<std::string>> history;  // outer nullopt: no fallback at all
    std::optional<std::string> expected;
  };
  // An empty console name counts as nobody and falls through to the history, while an empty name
  // from the history is handed back as it is.
  const Case cases[] = {
      {"alice", std::optional<std::string>("bob"), "alice"},
      {std::nullopt, std::optional<std::string>("bob"), "bob"},
      {"", std::optional<std::string>("bob"), "bob"},
      {std::nullopt, std::optional<std::string>(""), ""},
      {std::nullopt, std::optional<std::string>(), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeConsoleUser console({c.console});
    std::optional<FixedLoginHistory> history;
    if (c.history) history.emplace(*c.history);
    EXPECT_EQ(CopyCurrentConsoleUsername(console, history ? &*history : nullptr), c.expected);
  }
}

TEST(WaitForConsoleUser, SleepsInFiveSecondStepsOfTheClockUntilSomeoneIsThere) {
  FakeConsoleUser console(Answers{std::nullopt, std::string(""), std::nullopt, std::string("alice")});
  VirtualClock clock(VirtualClock::defaultStart());
  const auto before = clock.uptime();
  EXPECT_EQ(test::driven(clock, [&] { return waitForConsoleUser(console, nullptr, clock); }), "alice");
  EXPECT_EQ(console.calls(), 4);
  // The looks fall at 0, 5, 10 and 15 seconds: three sleeps of 5 between four looks, and none
  // after the name is found.
  EXPECT_EQ(clock.uptime() - before, std::chrono::seconds(15));
}

TEST(WaitForConsoleUser, LoginHistoryEndsTheWaitAtOnce) {
  FakeConsoleUser console;
  VirtualClock clock(VirtualClock::defaultStart());  // nothing may wait: time never moves
  const auto before = clock.uptime();
  const FixedLoginHistory history(std::string("bob"));
  EXPECT_EQ(waitForConsoleUser(console, &history, clock), "bob");
  EXPECT_EQ(clock.uptime(), before);
}

TEST(DaemonMain, RunsTheRegisteredApplicationOnceAConsoleUserIsThere) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  FakeConsoleUser console(Answers{std::nullopt, std::string("alice")});
  VirtualClock clock(VirtualClock::defaultStart());
  DaemonEntryServices services{console, nullptr, clock};
  char arg0[] = "TarselDaemon";
  char* argv[] = {arg0, nullptr};

  EXPECT_EQ(test::driven(clock, [&] { return daemonMain(1, argv, services); }), 0);  // nothing registered yet

  int seenArgc = 0;
  // The function captures locals by reference, so it must not stay registered past this test; the
  // EXPECT checks let the body run on to the reset below.
  setDaemonApplicationStart([&](int argc, char** av) {
    seenArgc = argc;
    EXPECT_EQ(av, argv);
    return 7;
  });
  EXPECT_EQ(test::driven(clock, [&] { return daemonMain(1, argv, services); }), 7);
  EXPECT_EQ(seenArgc, 1);
  setDaemonApplicationStart(nullptr);
}

}  // namespace
}  // namespace tarsel
