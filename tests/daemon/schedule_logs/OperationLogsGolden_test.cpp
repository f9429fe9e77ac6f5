// Operations run through the real coordinator with the stand-in manager, in
// virtual time and UTC, leave the logs of the golden files beside this test
// (details log, "_info", ".summary", day record). The folder of the test's
// root reads "@ROOT@", the version and release date "@VERSION@" and
// "@RELEASE@". TARSEL_UPDATE_GOLDEN=1 writes the files anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/core/accounts/CurrentJobsFile.h"
#include "tests/daemon/operations/StandInOperationManager.h"
#include "daemon/operations/TarselCoreOperationsCoordinator.h"
#include "daemon/operations/controllers/TarselIntercativeBackupOperationController.h"
#include "daemon/operations/controllers/TarselInteractiveRestoreOperationController.h"
#include "foundation/runtime/DispatchQueue.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/operations/FakeOperationObjects.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"

namespace tarsel {
namespace {

// Replaces every occurrence from left to right. The search resumes after the inserted text, so a
// replacement that contains the pattern is not matched again: "aa" with "a" to "ba" becomes "baa",
// then "baba", and stops. An empty pattern would match at every position and the loop would never
// end, hence the early return.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Holds one complete run: a request goes to the coordinator, which asks the Pipeline for a
// controller, a manager and the logs, while the virtual clock paces the work. The tests then
// compare the files left under the logs folder with the golden ones.
class OperationLogsGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before the jobs file is placed in it.
    std::filesystem::create_directories(world.root.at("var/lib/tarsel"));
    jobs = std::make_unique<CurrentJobsFile>(world.root.at("var/lib/tarsel/CurrentJobs.plist"));
    TarselCoreOperationsCoordinator::Services s;
    s.clock = world.clock.get();
    // The coordinator gets plain pointers to the jobs file and the clock, so both must live longer
    // than it does; the order of the fixture's members sees to that.
    s.currentJobs = jobs.get();
    s.owner = std::make_shared<Pipeline>(*this);
    coordinator = std::make_unique<TarselCoreOperationsCoordinator>(std::move(s));
    // One entry has a leading slash and the other has none, so both spellings pass through the
    // backup.
    world.writeAliceFile(".local/share/tarsel/acct/backupReferenceFile.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>"
                         "<string>/data/Documents</string><string>data/Pictures</string></array></plist>");
    // Writing a placeholder file creates the folder that the restore test names as its
    // destination.
    world.writeAliceFile("Restored/.keep", "");
    world.writeAliceFile(".local/share/tarsel/acct/LoginDetails.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                         "<key>isVexlo</key><true/><key>Username</key><string>acct</string>"
                         "<key>serverName</key><string>storage.example</string></dict></plist>");
  }
  void TearDown() override {
    // The queue is synced before the joins because work still waiting there could call launch, and
    // growing the vector while the loop walks it would invalidate the iteration. A std::thread
    // left unjoined would end the process when the vector is destroyed.
    mainQueue.sync([] {});
    for (auto& t : threads) t.join();
  }

  // The controllers' side of the test: alice's account, the stand-in
  // manager on a thread the test joins, the real operation logs.
  class Pipeline final : public OperationControllerService,
                         public OperationMachineService,
                         public OperationAccountService,
                         public OperationRunService,
                         public OperationLogsService,
                         public std::enable_shared_from_this<Pipeline> {
   public:
    explicit Pipeline(OperationLogsGolden& t) : t_(t), makeLogs_(makeOperationLogsFactory(t.world.services())) {}
    std::shared_ptr<TarselCoreOperationMainController> makeController(const OperationStartRequest& r) override {
      // Only the operation type is looked at, not how the operation was started, so the scheduled
      // restore runs through the same controller class as an interactive one would.
      if (isRestoreOperation(r.type()))
        return std::make_shared<TarselInteractiveRestoreOperationController>(services(), t_.coordinator.get());
      return std::make_shared<TarselIntercativeBackupOperationController>(services(), t_.coordinator.get());
    }
    void postToMain(std::function<void()> work) override { t_.mainQueue.async(std::move(work)); }
    void postToMainAfter(Clock::Duration delay, std::function<void()> work) override {
      t_.mainQueue.asyncAfter(delay, std::move(work));
    }
    std::optional<AccountEntry> profileAccount(const std::string& profile) const override {
      return t_.world.accounts->byName(profile);
    }
    std::vector<std::string> volumes() const override { return {}; }
    bool isFATFileSystem(const std::string&) const override { return false; }
    bool isWifiDiskForUser(const std::string&) const override { return false; }
    bool isTarselWifiDiskForProfile(const std::string&) const override { return false; }
    bool isDesktopApplicationRunning(const std::string&) const override { return false; }
    std::int32_t typeOfUser(const std::string&) const override { return 0; }
    std::string vexloServerPort(const std::string&) const override { return "443"; }
    std::string mpcName(const std::string&) const override { return "Alices-Mac"; }
    std::shared_ptr<CoreOperationManager> makeManager(const CoreOperationManagerInputs& in) override {
      TarselCoreOperationManagerServices services;
      services.accounts = t_.world.accounts.get();
      services.mounts = &t_.mounts;
      services.clock = t_.world.clock.get();
      services.accountTypes = std::make_shared<test::FixedAccountType>(0);
      // The plan's pauses are taken on the virtual clock, so changing these values would shift the
      // times recorded in the golden files.
      auto m = std::make_shared<StandInOperationManager>(in.kind, services,
                                                         StandInOperationManager::Plan{3, std::chrono::seconds(1)});
      m->setUserObject(in.userObject);
      m->setProfile(in.profile);
      m->setOperationData(in.operationData);
      return m;
    }
    // The thread is kept in the fixture rather than detached, since the work uses objects that the
    // fixture owns.
    void launch(std::function<void()> work) override { t_.threads.emplace_back(std::move(work)); }
    std::shared_ptr<OperationLogsController> makeLogs() override { return makeLogs_(); }

   private:
    TarselCoreOperationMainController::Services services() {
      // shared_from_this works only while a shared_ptr owns the object, which SetUp arranges with
      // make_shared; called from the constructor it would throw.
      auto self = shared_from_this();
      TarselCoreOperationMainController::Services s;
      s.clock = t_.world.clock.get();
      s.machine = self;
      s.accounts = self;
      s.run = self;
      s.logs = self;
      return s;
    }
    OperationLogsGolden& t_;
    OperationLogsFactory makeLogs_;
  };

  // Builds the request in its untyped dictionary form, so that each run also passes through
  // OperationStartRequest::fromValue.
  Value request(int type, int detailed, int start, Value data) {
    return Value::makeDictionary({{"userName", Value("acct")},
                                  {"profileName", Value("alice")},
                                  {"operationType", Value(type)},
                                  {"operationDetailedType", Value(detailed)},
                                  {"operationStartType", Value(start)},
                                  {"actionType", Value(0)},
                                  {"operationData", data}});
  }

  // Parses the request, starts it and drives the clock until the coordinator has no controller
  // left. The start argument repeats the value in the request and checks that it survived the
  // parsing. A failed ASSERT leaves only this function; the calling test goes on to its
  // comparisons.
  void runToEnd(const Value& request, std::int64_t start) {
    auto typed = OperationStartRequest::fromValue(request);
    ASSERT_TRUE(typed.isOk()) << typed.status().message();
    ASSERT_EQ(typed.value().start(), start);
    coordinator->startCoreOperationWithDetails(typed.value());
    // The stand-in manager's steps pause on the clock: time moves from one
    // step's end to the next, so the logs' times and durations are exact.
    ASSERT_TRUE(test::runClockUntil(*world.clock, [&] { return coordinator->getAllOperationController().empty(); },
                                    std::chrono::seconds(30)));
  }

  // Compares a file of the logs folder with its golden file.
  void expectGolden(const std::string& relative, const std::string& golden) {
    std::string actual = world.root.readFile(world.logsFolder() + "/" + relative);
    // The temporary root differs from run to run, so it is replaced by a fixed marker before the
    // comparison.
    actual = replaceAll(actual, world.root.path(), "@ROOT@");
    // The label is part of the pattern, so the same digits elsewhere in a log stay as they are.
    actual = replaceAll(actual, std::string("version: ") + TARSEL_BUNDLE_VERSION, "version: @VERSION@");
    // The same text also occurs percent-encoded, where ": " is written "%3A%20", and the plain
    // pattern would miss it.
    actual = replaceAll(actual, std::string("version%3A%20") + TARSEL_BUNDLE_VERSION, "version%3A%20@VERSION@");
    actual = replaceAll(actual, std::string("Release date: ") + TARSEL_RELEASE_DATE, "Release date: @RELEASE@");
    const std::string path = test::sourceDir() + "/tests/daemon/schedule_logs/golden/" + golden;
    // Any value of the variable counts, even an empty one. The temporary stream closes at the end
    // of its statement, so the new content is on disk before it is read back below.
    if (std::getenv("TARSEL_UPDATE_GOLDEN")) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << actual;
    }
    // A golden file that does not exist reads as empty text, so the comparison fails for any log
    // with content.
    std::ifstream in(path, std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << relative << " differs from " << golden;
  }

  // Members are destroyed from the bottom up. The world comes first because the queue and the
  // coordinator use its clock, and the jobs file stands before the coordinator that points to it.
  test::LogsWorld world;
  DispatchQueue mainQueue{"golden-main", world.clock.get()};
  FakeMountTable mounts;
  std::unique_ptr<CurrentJobsFile> jobs;
  std::unique_ptr<TarselCoreOperationsCoordinator> coordinator;
  std::vector<std::thread> threads;
};

TEST_F(OperationLogsGolden, InteractiveBackup) {
  // The file names below carry the virtual time 21:07:03 on 5 March 2024, so they are the same on
  // every run.
  runToEnd(request(0, 0, 0, Value(Value::Dictionary{})), 0);
  expectGolden("Backup/03-05-2024-21-07-03", "interactive-backup.log");
  expectGolden("Backup/03-05-2024-21-07-03_info", "interactive-backup.log_info");
  expectGolden("Backup/03-05-2024-21-07-03.summary", "interactive-backup.log.summary");
  expectGolden("LOGXML/03-05-2024.xml", "interactive-backup.xml");
}

TEST_F(OperationLogsGolden, ScheduledRestore) {
  // The two restore items again differ in the leading slash, and the destination lies inside the
  // temporary root, which the comparison masks.
  const Value data = Value::makeDictionary(
      {{"restoreLocation", Value(world.root.at("home/alice/Restored"))},
       {"restoreSetDictionary", Value::makeDictionary({{"/data/Documents/a.txt", Value(1)}, {"data/b.txt", Value(1)}})}});
  runToEnd(request(2, 2, 1, data), 1);
  expectGolden("Restore/03-05-2024-21-07-03", "scheduled-restore.log");
  expectGolden("Restore/03-05-2024-21-07-03_info", "scheduled-restore.log_info");
  expectGolden("Restore/03-05-2024-21-07-03.summary", "scheduled-restore.log.summary");
  expectGolden("LOGXML/03-05-2024.xml", "scheduled-restore.xml");
}

// No operation runs here: the logs controller is called directly, and a skipped job still has to
// leave the same four files as a real backup, in the Backup folder.
TEST_F(OperationLogsGolden, SkippedScheduledJob) {
  TarselOperationLogsController logs(world.services());
  ScheduleItemFacts item;
  item.profileName = "alice";
  item.username = "acct: alice";
  logs.displayScheduleLogs(item, "Scheduled backup skipped as the system is running on battery.", true);
  expectGolden("Backup/03-05-2024-21-07-03", "skipped-job.log");
  expectGolden("Backup/03-05-2024-21-07-03_info", "skipped-job.log_info");
  expectGolden("Backup/03-05-2024-21-07-03.summary", "skipped-job.log.summary");
  expectGolden("LOGXML/03-05-2024.xml", "skipped-job.xml");
}

}  // namespace
}  // namespace tarsel
