// The engines controller over the stand-in engine, run for real: an operation
// folder of numbered lists through 2 and 4 engines, cancellation, and the
// command lines of running engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <nlohmann/json.hpp>

#include "daemon/operations/engine/TarselCoreOperationEngineOperation.h"
#include "tests/daemon/operations/EngineOperationWorld.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

using test::EngineWorld;

// Samples the engine processes that run at the same moment, until stopped.
class ConcurrencyWatch {
 public:
  // The thread starts in the constructor body, when the stop flag, the lock and the containers
  // already exist. It keeps using the controller by reference, so a watch has to be declared after
  // its EngineWorld and is then joined before that world goes.
  explicit ConcurrencyWatch(TarselCoreOperationEnginesController& c) : controller_(c) {
    thread_ = std::thread([this] {
      while (!stop_) {
        int live = 0;
        for (auto& e : controller_.engineOperations()) {
          const pid_t pid = e->processId();
          if (test::isKovraRunning(pid)) {
            ++live;
            std::lock_guard<std::mutex> g(mu_);
            pids_.insert(pid);
            cmdlines_.push_back(cmdline(pid));
          }
        }
        // Only this thread writes the maximum, so the separate load and store lose nothing. A
        // sample comes about every 2 ms, so an overlap shorter than that can be missed and the
        // maximum can read low.
        max_ = std::max(max_.load(), live);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ConcurrencyWatch() { finish(); }
  // May be called twice: the tests call it to settle the samples before they check them, and the
  // destructor calls it again, when the thread is no longer joinable.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int max() const { return max_.load(); }
  std::set<pid_t> pids() {
    std::lock_guard<std::mutex> g(mu_);
    return pids_;
  }
  std::vector<std::string> cmdlines() {
    std::lock_guard<std::mutex> g(mu_);
    return cmdlines_;
  }

 private:
  static std::string cmdline(pid_t pid) { return test::readProcFile(pid, "cmdline"); }
  TarselCoreOperationEnginesController& controller_;
  std::atomic<bool> stop_{false};
  std::atomic<int> max_{0};
  std::mutex mu_;
  std::set<pid_t> pids_;
  std::vector<std::string> cmdlines_;
  std::thread thread_;
};

// The parameter is the number of engines the controller may run at once; the six lists stay the
// same.
class SixLists : public ::testing::TestWithParam<int> {};

TEST_P(SixLists, EachListRunsExactlyOnceThroughTheEngines) {
  const int engines = GetParam();
  EngineWorld w;
  std::set<std::string> sourceFiles;
  for (int n = 0; n < 6; ++n)
    for (const auto& f : w.writeBackupList(n, 2)) sourceFiles.insert(f);
  w.setUpController(engines, "slow=150");
  // Sampling begins before the first announcement, so the first engines are seen too. The slowed
  // engines leave time for a sample to find two of them alive together.
  ConcurrencyWatch watch(w.controller);
  for (int n = 0; n < 6; ++n) w.announce(n);  // all announced at once
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  watch.finish();

  auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 6u);
  // A multiset keeps duplicates: a list run twice would count 2 here, where a set would hide it.
  // With the total of six runs, a count of 1 for each list also rules out a missing one.
  std::multiset<std::string> lists;
  for (const auto& r : runs) lists.insert(test::listOf(r));
  for (int n = 0; n < 6; ++n)
    EXPECT_EQ(lists.count(TransferEngine::inputListPath(w.folder, "File", n)), 1u) << "list " << n;
  // Every file reached the server and was reported once, as transferred.
  std::multiset<std::string> expected;
  for (const auto& f : sourceFiles) {
    expected.insert(f);
    EXPECT_TRUE(std::filesystem::exists(w.kovra.serverRoot() + "/alice/home" + f)) << f;
  }
  // Six lists of two files make twelve expected reports. Comparing multisets fails on a missing
  // file as well as on one reported twice.
  EXPECT_EQ(w.manager.finishedFiles(), expected);
  // The first engines took the numbers 1..N and their successors kept them.
  std::set<std::int64_t> numbers;
  for (int i = 1; i <= engines; ++i) numbers.insert(i);
  // With two engines the six lists must report under the numbers 1 and 2 alone. A successor that
  // took a fresh number, such as 3, would break the equality.
  EXPECT_EQ(w.manager.engineNumbers(), numbers);
  EXPECT_LE(watch.max(), engines);
  // The upper bound is exact, but the lower one stays at 2 even for four engines, because sampling
  // may never catch all four at the same moment.
  EXPECT_GE(watch.max(), 2);
  EXPECT_EQ(w.controller.numberOfEnginesLaunched(), 6);
  EXPECT_EQ(w.controller.numberOfEnginesCompletedProcessing(), 6);
  EXPECT_EQ(w.controller.totalPerEngineRetryCount(), 100);
  EXPECT_EQ(w.manager.allDone, 1);
  EXPECT_TRUE(w.controller.didAllEnginesCompletedProcessingAndWaiting());
  // The lists and the engines' files are gone.
  for (int n = 0; n < 6; ++n) {
    EXPECT_FALSE(std::filesystem::exists(TransferEngine::inputListPath(w.folder, "File", n)));
    EXPECT_FALSE(std::filesystem::exists(TransferEngine::outputFilePath(w.folder, n)));
  }
  // No engine ever showed the password or the key on its command line.
  for (const auto& c : watch.cmdlines()) {
    EXPECT_EQ(c.find("EncodedPasswordSecret"), std::string::npos);
    EXPECT_EQ(c.find("EncodedPrivateKeySecret"), std::string::npos);
  }
  for (const auto& r : runs) {
    ASSERT_EQ(r["argv"].size(), 1u);
    // rfind with position 0 looks at the start only, so this is a prefix test. The single argument
    // names the options file, which keeps every other option off the process list.
    EXPECT_EQ(r["argv"][0].get<std::string>().rfind("--utf8-cmd=", 0), 0u);
    EXPECT_EQ(r["argumentFileMode"], "0600");
    EXPECT_EQ(r["argumentFolderMode"], "0700");
  }
}

INSTANTIATE_TEST_SUITE_P(TwoAndFourEngines, SixLists, ::testing::Values(2, 4));

TEST(EnginesControllerRuns, ListsAnnouncedWhileEnginesRunStartAsEnginesEnd) {
  EngineWorld w;
  for (int n = 0; n < 5; ++n) w.writeBackupList(n, 1);
  w.setUpController(2, "slow=100");
  w.announce(0);
  w.announce(1);
  w.announce(2);  // the queue is full: starts nothing now
  // Start decisions are made apart from the announcing call. Waiting for them makes the count of 2
  // a settled result, not one read before the third list was considered.
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(w.controller.numberOfEnginesLaunched(), 2);
  w.announce(3);
  w.announce(4);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  EXPECT_EQ(w.kovra.invocationCount(), 5u);
  EXPECT_EQ(w.controller.numberOfEnginesCompletedProcessing(), 5);
  EXPECT_EQ(w.manager.allDone, 1);
}

TEST(EnginesControllerRuns, AnEngineEndingWhileListsAreWrittenWaitsForTheNextAnnouncement) {
  EngineWorld w;
  w.writeBackupList(0, 1);
  w.writeBackupList(1, 1);
  w.setUpController(2);
  w.announce(0);
  // The first engine ends while the creators are still at work: nothing completes.
  ASSERT_TRUE(
      test::eventually([&] { return w.controller.numberOfEnginesCompletedProcessing() >= 1; }, std::chrono::seconds(60)));
  // The completed count can rise before the decision that follows it has run. Only after this wait
  // does a zero in allDone prove that an idle controller keeps waiting while lists may still come.
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(w.manager.allDone, 0);
  // No engine is left whose end could start this list, so the announcement itself has to start it.
  w.announce(1);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  EXPECT_EQ(w.kovra.invocationCount(), 2u);
}

TEST(EnginesControllerRuns, CancelMidRunStopsEveryEngine) {
  EngineWorld w;
  for (int n = 0; n < 6; ++n) w.writeBackupList(n, 3);
  w.setUpController(2, "hang-after=1");  // each engine hangs after its first record
  ConcurrencyWatch watch(w.controller);
  for (int n = 0; n < 6; ++n) w.announce(n);
  w.allListsWritten();
  // Both engines run and have written a record.
  ASSERT_TRUE(test::eventually(
      [&] {
        // The manager's lock is held while pids() takes the watch's own lock. The sampling thread
        // does not take the manager's lock inside its own, so the two cannot block each other. As
        // each engine hangs after one record, two records mean two engines.
        std::lock_guard<std::mutex> g(w.manager.mu);
        return w.manager.progress.size() >= 2 && watch.pids().size() >= 2;
      },
      std::chrono::seconds(60)));
  // The ids are copied before the cancel, so the processes can still be checked by id after their
  // engines have ended.
  const std::set<pid_t> pids = watch.pids();
  // The flag falls before the cancel, so an engine that ends because of it already finds an
  // operation that no longer continues, and none of the four waiting lists is started.
  w.manager.keepGoing = false;  // the manager's stop
  w.controller.cancelEngineOperations();
  ASSERT_TRUE(w.manager.waitForAllDone());
  watch.finish();
  for (pid_t pid : pids) EXPECT_FALSE(test::isKovraRunning(pid)) << pid;
  EXPECT_EQ(w.kovra.invocationCount(), 2u);  // no further list started
  EXPECT_EQ(w.controller.numberOfEnginesLaunched(), 2);
  EXPECT_EQ(w.controller.numberOfEnginesCompletedProcessing(), 2);
  // A second completion could still be pending after the first one arrived. Once the decisions are
  // drained, it would show as 2.
  w.controller.waitForPendingDecisions();
  EXPECT_EQ(w.manager.allDone, 1);
}

TEST(EnginesControllerRuns, CancelWithNoEngineLaunchedCompletesAtOnce) {
  EngineWorld w;
  w.setUpController(2);
  // No list was announced and allListsWritten was not called, so no engine's end can bring the
  // completion; the cancel has to do it.
  w.controller.cancelEngineOperations();
  ASSERT_TRUE(w.manager.waitForAllDone());
  EXPECT_EQ(w.kovra.invocationCount(), 0u);
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

TEST(EnginesControllerRuns, ARestoreRunsFromItsArgumentFileWhichNeverOutlivesTheEngine) {
  test::EngineWorld w("restorer", 0);
  w.kovra.addServerFile("restorer", "Users/anna/Documents/a.txt", "alpha");
  w.kovra.addServerFile("restorer", "Users/anna/Documents/sub/b.txt", "beta");
  const std::string list = TransferEngine::inputListPath(w.folder, "File", 0);
  // The first line is the common folder and the following lines are paths below it. The folder
  // becomes the source on the engine's command, and a.txt and sub/b.txt land directly under the
  // restore location.
  std::ofstream(list) << "/Users/anna/Documents\na.txt\nsub/b.txt";
  w.data->setOperationType(OnlineRestore);
  w.data->setOperationDetailedType(OnlineRestoreOp);
  w.data->setOperationNameForTrace("OnlineRestore");
  w.manager.userAtServer = "restorer@backup.example::home";
  ::chmod(w.folder.c_str(), 0755);  // as another part might have made it
  w.setUpController(2, "slow=200");
  auto options = w.backupOptions();  // storage-service options, with the password and key
  // Without this entry the options carry no server address, so the one expected in the engine's
  // arguments cannot come from them; the manager was given the same text above.
  options.erase(EngineOption::UserAtServer);
  options.setText(EngineOption::RestoreLocation, w.root.at("Restored"));
  w.controller.setEngineArguments(options);

  std::atomic<bool> stop{false};
  std::vector<std::string> cmdlines;
  std::thread watch([&] {
    while (!stop) {
      for (auto& e : w.controller.engineOperations())
        if (test::isKovraRunning(e->processId())) cmdlines.push_back(test::readProcFile(e->processId(), "cmdline"));
      std::this_thread::sleep_for(2ms);
    }
  });
  w.announce(0);
  w.allListsWritten();
  ASSERT_TRUE(w.manager.waitForAllDone());
  stop = true;
  // The vector of command lines has no lock. Joining the thread first makes it readable here.
  watch.join();

  EXPECT_EQ(w.root.readFile("Restored/a.txt"), "alpha");
  EXPECT_EQ(w.root.readFile("Restored/sub/b.txt"), "beta");
  auto runs = w.kovra.invocations();
  ASSERT_EQ(runs.size(), 1u);
  const std::string argumentFile = TransferEngine::argumentFilePath(w.folder, 0);
  EXPECT_EQ(runs[0]["argv"], nlohmann::json::array({"--utf8-cmd=" + argumentFile}));
  EXPECT_EQ(runs[0]["argumentFileMode"], "0600");
  // The folder was opened to 0755 above, so 0700 shows that it was narrowed before the engine read
  // its arguments.
  EXPECT_EQ(runs[0]["argumentFolderMode"], "0700");
  const auto options2 = test::optionsOf(runs[0]);
  ASSERT_GE(options2.size(), 3u);
  // The order matters here: the source comes before the destination, and both close the list. The
  // double slash is the address, a separator and the absolute folder, joined as they are.
  EXPECT_EQ(std::vector<std::string>(options2.end() - 3, options2.end()),
            (std::vector<std::string>{"--port=443", "restorer@backup.example::home//Users/anna/Documents/",
                                      w.root.at("Restored")}));
  // The password did reach the engine through the file. Without this check, its absence from the
  // command lines below could just mean that it was not passed at all.
  EXPECT_NE(std::find(options2.begin(), options2.end(), "--password-file=EncodedPasswordSecret"), options2.end());
  EXPECT_FALSE(std::filesystem::exists(argumentFile));
  EXPECT_FALSE(std::filesystem::exists(list));
  // With no sample taken, the loop below would pass without checking anything. The word it looks
  // for ends both the password and the key text.
  ASSERT_FALSE(cmdlines.empty());
  for (const auto& c : cmdlines) EXPECT_EQ(c.find("Secret"), std::string::npos) << c;
}

}  // namespace
}  // namespace tarsel
