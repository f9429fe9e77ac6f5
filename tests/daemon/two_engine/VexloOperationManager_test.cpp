// The two-engine manager's state, work files and controls: the services it
// requires, the work folder and its modes, the throttle file following the
// shared preferences and the idle marker on the manager's clock, pause and
// resume, the destination's form.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel {
namespace {

using test::TwoEngineWorld;

// Uses lstat, so a symbolic link is judged by itself and not by its target. The mask keeps the
// setuid, setgid and sticky bits beside the permissions, so 0700 matches only when none of them is
// set. A missing path fails the expectation but still returns 0, because the struct starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file that can't be read gives "<missing>" instead of failing, so one comparison can check
// either a file's content or its absence.
std::string textOf(const std::string& path) {
  auto r = readWholeFile(path);
  return r.isOk() ? r.value() : "<missing>";
}

TEST(VexloOperationManagerServices, RefusesWithoutARequiredService) {
  TwoEngineWorld w;
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*drop)(VexloOperationManager::Services&);
    std::string message;
  };
  const Case cases[] = {
      {[](VexloOperationManager::Services& s) { s.clock = nullptr; }, "VexloOperationManager was built without a clock"},
      {[](VexloOperationManager::Services& s) { s.spawner = nullptr; },
       "VexloOperationManager was built without a spawner (spawner)"},
      {[](VexloOperationManager::Services& s) { s.accountTypes = nullptr; },
       "VexloOperationManager was built without the account types (accountTypes)"},
      {[](VexloOperationManager::Services& s) { s.accounts = nullptr; },
       "VexloOperationManager was built without the local accounts (accounts)"},
      {[](VexloOperationManager::Services& s) { s.mounts = nullptr; },
       "VexloOperationManager was built without the mount table (mounts)"},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, so exactly one service is missing and the message can only be
    // about that one.
    auto services = w.services();
    c.drop(services);
    // The refusal has to come from the constructor itself; no method is called on the manager.
    test::expectRefused([&] { VexloOperationManager m(services, w.controller); }, c.message);
  }
}

TEST(VexloOperationManagerWorkFiles, ABackupsWorkFolderIsPrivateAndHoldsCancelAndThrottle) {
  TwoEngineWorld w;
  auto m = w.backupManager();
  const std::string folder = w.accountFolder() + "/Operation/Interactive/Backup/";
  EXPECT_EQ(m->workFolder(), folder);
  for (const std::string& f : {w.accountFolder() + "/Operation", w.accountFolder() + "/Operation/Interactive", folder})
    EXPECT_EQ(modeOf(f), 0700u) << f;
  // "0" stands in the file until a cancel is requested; setCancel(true) below turns it into "3".
  EXPECT_EQ(textOf(folder + "intCancel"), "0");
  EXPECT_EQ(modeOf(folder + "intCancel"), 0600u);
  EXPECT_EQ(textOf(folder + "MVThrottle"), "100");
  EXPECT_EQ(modeOf(folder + "MVThrottle"), 0600u);
  // The first throttle always reaches the controller.
  EXPECT_EQ(w.controller.callsStartingWith("bandwidthThrottleValueDidChanged"),
            std::vector<std::string>{"bandwidthThrottleValueDidChanged 100 BandwidthThrottleKey"});
  m->setCancel(true);
  EXPECT_EQ(textOf(folder + "intCancel"), "3");
  // Nothing of the user's home is used.
  EXPECT_FALSE(std::filesystem::exists(w.root.at("home/mac/.local")));
  // Removes the folder itself along with the files in it.
  m->removeTempFilePaths();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(VexloOperationManagerWorkFiles, ARestoreNeverHasAThrottleFile) {
  TwoEngineWorld w;
  auto m = w.backupManager(/*restore=*/true);
  const std::string folder = w.accountFolder() + "/Operation/Interactive/Restore/";
  EXPECT_EQ(m->workFolder(), folder);
  // These three calls would touch the throttle in a backup. The running state has to be set before
  // the pause, since a pause outside a run is ignored and the check would then prove nothing.
  m->initBandwidthThrottle();
  m->setRunningState(true);
  m->pause(true);
  EXPECT_EQ(textOf(folder + "intCancel"), "0");
  EXPECT_FALSE(std::filesystem::exists(folder + "MVThrottle"));
  EXPECT_TRUE(w.controller.callsStartingWith("bandwidthThrottleValueDidChanged").empty());
}

TEST(VexloOperationManagerWorkFiles, EachManagerEmptiesOnlyItsOwnFolder) {
  TwoEngineWorld w;
  // The core pipeline's work folder of the same account.
  const std::string core = w.accountFolder() + "/Operation/Backup/File_0";
  // writeFile takes a path below the test root, so the root's own prefix is cut off the absolute
  // path first.
  w.root.writeFile(core.substr(w.root.path().size()), "/a\n");
  auto m = w.backupManager();
  // The other pipeline's file lies under Operation/Backup, beside and not below
  // Operation/Interactive, so emptying and recreating the manager's folder must leave it alone.
  m->deleteTempFilePaths();
  m->createTempFilePaths();
  EXPECT_EQ(textOf(core), "/a\n");
}

TEST(VexloOperationManagerWorkFiles, BatchFilesAndTheEnginesListFiles) {
  // One batch text and the list the engine must get from it. A backup's text arrives unchanged. In
  // the restore row the entry for the folder is dropped and only the file below it, x.txt, is
  // left.
  struct Case {
    bool restore;
    int engine;
    std::string batch;
    std::string list;
  };
  const Case cases[] = {
      {false, 1, "/a\n/b", "/a\n/b"},
      {false, 2, "/a", "/a"},
      {true, 1, "/Users/anna/Documents\n/Users/anna/Documents/x.txt", "/Users/anna/Documents/x.txt"},
  };
  for (const Case& c : cases) {
    // A world for each case, so a list file written for an earlier row can't satisfy a later one.
    TwoEngineWorld w;
    auto m = w.backupManager(c.restore);
    const std::string batch = m->batchFileBase(false) + "_3";
    ASSERT_TRUE(m->writeFile(batch, c.batch, false));
    EXPECT_EQ(modeOf(batch), 0600u);
    // Consumes the batch: its entries end up in the engine's own list file and the batch file is
    // gone afterwards. That is why the second call below meets a missing batch.
    m->setSourceFileContents(batch, c.engine);
    const auto engine = c.engine == 1 ? VexloOperationManager::Engine::One : VexloOperationManager::Engine::Two;
    EXPECT_EQ(textOf(m->sourceFile(engine)), c.list);
    EXPECT_FALSE(std::filesystem::exists(batch));
    // A missing batch changes nothing.
    m->setSourceFileContents(batch, c.engine);
    // The earlier list must survive the second call; a list emptied here would leave the engine
    // nothing to work on.
    EXPECT_EQ(textOf(m->sourceFile(engine)), c.list);
  }
  TwoEngineWorld w;
  auto m = w.backupManager();
  // In the form that takes one whole text, a line feed separates entries and is accepted, as in
  // the first row above, but a carriage return makes the write fail.
  EXPECT_FALSE(m->writeFile(m->batchFileBase(false) + "_0", "/a\r\n/b", false));
}

// A list given entry by entry: no entry may hold a line break, or it would
// become two entries for the engine.
TEST(VexloOperationManagerWorkFiles, NoListEntryHoldsALineBreak) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // When present, the entries joined by line feeds, with none after the last.
    std::optional<std::string> written;  // none: refused, nothing written
  };
  const Case cases[] = {
      {"plain entries", {"/a", "/b c"}, "/a\n/b c"},
      {"a line feed inside an entry", {"/a", "/b\n/etc/shadow"}, std::nullopt},
      {"a carriage return inside an entry", {"/a\r", "/b"}, std::nullopt},
      {"a line feed at an entry's end", {"/a\n"}, std::nullopt},
  };
  TwoEngineWorld w;
  auto m = w.backupManager();
  const std::string batch = m->batchFileBase(false) + "_1";
  for (const Case& c : cases) {
    // Without this the first row's file would still be there, and "<missing>" in the later rows
    // would not show that the refused write left nothing behind.
    std::filesystem::remove(batch);
    EXPECT_EQ(m->writeFile(batch, c.lines, false), c.written.has_value()) << c.name;
    // The fallback is the same word textOf gives for an absent file, so a refused row checks that
    // no file was created.
    EXPECT_EQ(textOf(batch), c.written.value_or("<missing>")) << c.name;
  }
  EXPECT_TRUE(w.traced("writeFile: a list entry holds a line break: " + batch));
}

TEST(VexloOperationManagerControls, TheDestinationAlwaysStartsWithASlash) {
  TwoEngineWorld w;
  auto m = w.backupManager();
  for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
           {"Mac1", "/Mac1"}, {"/Mac1", "/Mac1"}, {"", "/"}}) {
    // A slash is added only where none leads: "Mac1" becomes "/Mac1", "/Mac1" stays as it is, and
    // an empty path becomes "/".
    m->setDestinationPath(given);
    EXPECT_EQ(m->DestinationPath(), stored) << given;
  }
}

// The throttle follows the preferences and the idle marker on the manager's
// one-second clock, once the run's clock goes.
class ThrottleClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values sit under the account "anna" and none at the top level. Until a run is on they
    // don't apply, so the first throttle is 100 and not anna's 40.
    w.writeDaemonPreferences(Value::makeDictionary(
        {{"anna", Value::makeDictionary({{"EnableBandwidthThrottleKey", false}, {"BandwidthThrottleKey", 40},
                                         {"BandwidthThrottleAutoPauseKey", 20},
                                         {"BandwidthThrottleForIdleKey", 90}})}}));
    m = w.backupManager();
    m->initBandwidthThrottle();
  }

  // Steps the clock until the controller heard `count` throttle changes.
  bool untilChanges(std::size_t count) {
    // Waits for at least `count`, so a surplus change ends the wait too; callers compare the exact
    // number afterwards.
    return test::runClockUntil(*w.clock, [&] { return changes().size() >= count; }, std::chrono::seconds(30));
  }
  std::vector<std::string> changes() const { return w.controller.callsStartingWith("bandwidthThrottleValueDidChanged"); }

  // Declared before the manager and so destroyed after it: the manager uses the world's clock,
  // controller and services until its own end.
  TwoEngineWorld w;
  std::unique_ptr<VexloOperationManager> m;
};

TEST_F(ThrottleClock, APreferenceChangeAndTheIdleMarkerReachTheFileWithinOneTick) {
  // Before the run names the account the top level applies.
  EXPECT_EQ(changes().back(), "bandwidthThrottleValueDidChanged 100 BandwidthThrottleKey");
  m->setRunningState(true);
  // A launch starts the run's clock, also when its batch file is missing.
  m->VexlofireBackupProcessForEngine(1, m->batchFileBase(false) + "_0");
  // The steps build on each other and must keep their order: the idle marker set in the third
  // still holds in the fourth. Each value also differs from the one before it (100, 55, 20, 90,
  // 100), so each step has a change to report.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string call;
    std::string file;
  };
  const Step steps[] = {
      {"the preference", [&] { w.writeDaemonPreferences(Value::makeDictionary({{"BandwidthThrottleKey", 55}})); },
       "bandwidthThrottleValueDidChanged 55 BandwidthThrottleKey", "55"},
      {"the automatic throttle, Mac in use",
       [&] {
         w.writeDaemonPreferences(Value::makeDictionary({{"EnableBandwidthThrottleKey", true},
                                                         {"BandwidthThrottleAutoPauseKey", 20},
                                                         {"BandwidthThrottleForIdleKey", 90}}));
       },
       "bandwidthThrottleValueDidChanged 20 BandwidthThrottleAutoPauseKey", "20"},
      {"the Mac becomes idle", [&] { w.setIdle(true); },
       "bandwidthThrottleValueDidChanged 90 BandwidthThrottleForIdleKey", "90"},
      {"a value out of range", [&] {
         // 900 is out of range and comes out as 100, still reported under the idle key because the
         // Mac is idle since the step before.
         w.writeDaemonPreferences(Value::makeDictionary({{"EnableBandwidthThrottleKey", true},
                                                         {"BandwidthThrottleForIdleKey", 900}}));
       },
       "bandwidthThrottleValueDidChanged 100 BandwidthThrottleForIdleKey", "100"},
  };
  for (const Step& s : steps) {
    // The count and the time are both taken before the change, as the base for "one more call" and
    // "within one tick".
    const std::size_t before = changes().size();
    const double at = m->timeElapsedSeconds();
    s.change();
    // Stops the test on failure, since the later steps start from this step's state.
    ASSERT_TRUE(untilChanges(before + 1)) << s.name;
    EXPECT_EQ(changes().back(), s.call) << s.name;
    EXPECT_EQ(textOf(m->throttleFile()), s.file) << s.name;
    EXPECT_LE(m->timeElapsedSeconds(), at + 1.0) << s.name;
    // Nothing changed since: no further call on the next ticks.
    ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return m->timeElapsedSeconds() >= at + 3.0; })) << s.name;
    EXPECT_EQ(changes().size(), before + 1) << s.name;
  }
  EXPECT_EQ(m->elapsedtime().size(), 8u);  // "HH:MM:SS"
  // The clock stops itself on the first tick after the run is over.
  const double last = m->timeElapsedSeconds();
  // Ending the run doesn't stop the clock at once. It ticks one last time, to last + 1.0, and then
  // leaves no waiter behind, so the five seconds added below no longer count.
  m->setRunningState(false);
  ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return m->timeElapsedSeconds() >= last + 1.0; }));
  EXPECT_EQ(w.clock->waiterCount(), 0u);
  w.clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(m->timeElapsedSeconds(), last + 1.0);
}

TEST_F(ThrottleClock, PauseKeepsTheValueToRestoreAndResumeWritesItBack) {
  struct Step {
    const char* name;
    std::optional<bool> pause;  // none: the run ends
    std::string file;
    bool paused;
  };
  // Pausing works only during a run. No engine is launched here, so the run's clock stays off and
  // the throttle moves only through the calls made below.
  m->setRunningState(true);
  const Step steps[] = {
      {"resume without a pause changes nothing", false, "100", false},
      {"pause", true, "-1", true},
      {"a second pause keeps the value to restore", true, "-1", true},
      {"resume", false, "100", false},
      {"a second resume changes nothing", false, "100", false},
      {"pause again", true, "-1", true},
      {"resume again", false, "100", false},
  };
  // A pause saves the current value and writes -1; a resume puts the saved value back. If the
  // second pause saved again, it would store -1 and the resume would write that instead of 100. Of
  // the three pause rows only two take effect, which is why the pending items are emptied twice.
  for (const Step& s : steps) {
    m->pause(*s.pause);
    EXPECT_EQ(textOf(m->throttleFile()), s.file) << s.name;
    EXPECT_EQ(m->isPaused(), s.paused) << s.name;
  }
  // Every pause emptied the profile's pending progress items.
  EXPECT_EQ(w.channel->emptied.load(), 2);
  // While paused a preference change waits for the resume.
  m->pause(true);
  w.writeDaemonPreferences(Value::makeDictionary({{"BandwidthThrottleKey", 30}}));
  // Asks for the new value directly instead of waiting for a tick; while paused the file must keep
  // its -1.
  m->setBandwidthThrottle();
  EXPECT_EQ(textOf(m->throttleFile()), "-1");
  // The resume writes back the value saved at the pause, 100, not the new preference. The 30
  // arrives with the next setBandwidthThrottle.
  m->pause(false);
  EXPECT_EQ(textOf(m->throttleFile()), "100");
  m->setBandwidthThrottle();
  EXPECT_EQ(textOf(m->throttleFile()), "30");
}

TEST_F(ThrottleClock, PauseOnlyWhileRunningAndPausedTimeIsCounted) {
  // No run is on yet, so this pause is ignored: the state and the file both stay as they were.
  m->pause(true);
  EXPECT_FALSE(m->isPaused());
  EXPECT_EQ(textOf(m->throttleFile()), "100");
  m->setRunningState(true);
  m->pause(true);
  // The test clock is moved by hand, so the time between pause and resume is exactly seven seconds
  // and can be compared without tolerance.
  w.clock->advance(std::chrono::seconds(7));
  m->pause(false);
  EXPECT_DOUBLE_EQ(m->totalPausedSeconds(), 7.0);
}

}  // namespace
}  // namespace tarsel
