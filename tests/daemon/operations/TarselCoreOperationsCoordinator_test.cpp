// The coordinator's slots, waits, parked requests and current-jobs records,
// with real controllers and managers that the test finishes.
#include <gtest/gtest.h>

#include "foundation/runtime/DispatchQueue.h"
#include "tests/daemon/operations/CoordinatorWorld.h"

namespace tarsel {
namespace {

using test::CoordinatorWorld;
using test::eventually;

std::size_t recordsOf(const Value& jobs, const std::string& user) {
  const Value* list = jobs.get(user);
  return list && list->isArray() ? list->size() : 0;
}

TEST(Coordinator, SlotRulesPerAccount) {
  // first request runs; does the second one run beside it?
  struct Case {
    const char* what;
    std::string user2, profile2;
    int type2, detailed2;
    bool runsBeside;
  };
  const Case cases[] = {
      {"another account's backup", "b@x.com", "bob", 0, 0, true},
      {"a restore of the same account", "a@x.com", "alice", 2, 2, true},
      {"a local backup of the same account", "a@x.com", "alice", 1, 8, false},
      {"an online backup of the same account from another profile", "a@x.com", "bob", 0, 0, false},
  };
  for (const auto& c : cases) {
    CoordinatorWorld w;
    w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
    ASSERT_TRUE(w.coordinator->doesOperationExistForUser("a@x.com", 0)) << c.what;
    w.coordinator->startCoreOperationWithDetails(w.start(c.user2, c.profile2, c.type2, c.detailed2));
    EXPECT_EQ(w.managerCount(), c.runsBeside ? 2u : 1u) << c.what;
    EXPECT_EQ(w.coordinator->getAllOperationController().size(), c.runsBeside ? 2u : 1u) << c.what;
  }
}

TEST(Coordinator, ASecondBackupIsTriedThreeTimesASecondApartThenRefusedAndARestoreIsRefusedAtOnce) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 2, 2));
  const auto before = w.clock.uptime();
  EXPECT_TRUE(w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0)))
      << "taken: it waits for its slot";
  ASSERT_TRUE(eventually([&] { return w.trace().find("as already an operation exist") != std::string::npos; }));
  EXPECT_EQ(w.clock.uptime() - before, std::chrono::seconds(3));
  const auto restoreAt = w.clock.uptime();
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 3, 10));
  EXPECT_EQ(w.clock.uptime(), restoreAt) << "a restore does not wait";
  EXPECT_EQ(w.managerCount(), 2u);
  EXPECT_EQ(recordsOf(w.jobsFile(), "a@x.com"), 2u);
}

// The scheduler needs the outcome at once: its start waits, then answers.
TEST(Coordinator, ABlockingWaitAnswersWithTheRefusalAfterThreeSeconds) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  const auto before = w.clock.uptime();
  EXPECT_FALSE(w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0),
                                                            TarselCoreOperationsCoordinator::SlotWait::Blocking));
  EXPECT_EQ(w.clock.uptime() - before, std::chrono::seconds(3));
  EXPECT_NE(w.trace().find("as already an operation exist"), std::string::npos);
  EXPECT_EQ(w.managerCount(), 1u);
}

// The scheduler's start is tried once: a taken backup slot refuses at once
// and says so (the scheduler's own timer tries again); a restore's refusal is
// not a taken slot to wait for, and a free slot starts.
TEST(Coordinator, ATryWithoutWaitingAnswersAtOnceAndSaysWhetherTheSlotWasTaken) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 2, 2));
  ASSERT_EQ(w.managerCount(), 2u);
  struct Case {
    const char* name;
    OperationStartRequest request;
    bool taken;
    bool slotTaken;
  };
  for (const Case& c : {Case{"backup, slot taken", w.start("a@x.com", "alice", 0, 0), false, true},
                        Case{"restore, slot taken", w.start("a@x.com", "alice", 3, 10), false, false},
                        Case{"backup of another account", w.start("b@x.com", "bob", 0, 0), true, false}}) {
    SCOPED_TRACE(c.name);
    const auto before = w.clock.uptime();
    bool slotTaken = false;
    EXPECT_EQ(w.coordinator->startCoreOperationWithDetails(c.request, TarselCoreOperationsCoordinator::SlotWait::None,
                                                           &slotTaken),
              c.taken);
    EXPECT_EQ(slotTaken, c.slotTaken);
    EXPECT_EQ(w.clock.uptime(), before) << "no wait on the clock";
  }
  EXPECT_EQ(w.managerCount(), 3u);
}

// A backup waiting for its slot holds neither the account's queue nor the
// clock: the stop queued behind it runs at once, and the next try starts it.
TEST(Coordinator, AWaitingBackupLeavesItsQueueFreeAndStartsWhenTheSlotFreesWithinItsTries) {
  CoordinatorWorld w;
  w.stepper.reset();  // time moves only as this test says
  DispatchQueue account("core-operation-requests a@x.com", &w.clock);
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  ASSERT_EQ(w.managerCount(), 1u);
  ASSERT_TRUE(eventually([&] { return w.manager(0)->starts.load() == 1; })) << "the first is running";
  const auto before = w.clock.uptime();
  account.async([&] { w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0)); });
  account.async([&] { w.coordinator->stopCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0)); });
  account.sync([] {});
  EXPECT_EQ(w.clock.uptime(), before) << "the stop ran without time moving";
  EXPECT_EQ(w.manager(0)->cancels.load(), 1);
  // The first backup ends on its cancel; the waiting one starts at its next try.
  ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
  EXPECT_EQ(w.managerCount(), 1u) << "no try before its second";
  w.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return w.managerCount() == 2; }));
  EXPECT_TRUE(w.coordinator->doesOperationExistForUser("a@x.com", 0));
  EXPECT_EQ(w.trace().find("as already an operation exist"), std::string::npos);
}

// Start types outside the table never become a request (the protocol's frame
// refuses them); a request built in the daemon is still checked whole.
TEST(Coordinator, IncompleteRequestsLeaveNoState) {
  CoordinatorWorld w;
  OperationStartRequest incomplete = w.start("a@x.com", "alice", 0, 0);
  incomplete.detailedType.reset();
  w.coordinator->startCoreOperationWithDetails(incomplete);
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 1, 9));
  EXPECT_EQ(w.managerCount(), 0u);
  EXPECT_EQ(w.jobsFile().size(), 0u);
  EXPECT_FALSE(w.root.exists("var/lib/tarsel/CurrentJobs.plist"));
  const std::string trace = w.trace();
  std::size_t lines = 0;
  for (auto at = trace.find("Start Core Operation with type: "); at != std::string::npos;
       at = trace.find("Start Core Operation with type: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(trace.find("start request: missing operationDetailedType"), std::string::npos) << trace;
}

TEST(Coordinator, TheJobIsRecordedWhileItRunsAndRemovedAtItsEnd) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0, 1));
  const Value jobs = w.jobsFile();
  ASSERT_EQ(recordsOf(jobs, "a@x.com"), 1u) << jobs;
  EXPECT_EQ(jobs.get("a@x.com")->at(0).toJson(),
            R"({"operationDetailedType":0,"operationStartType":1,"operationType":0,"profileName":"alice"})");
  struct stat st{};
  ASSERT_EQ(::stat(w.root.at("var/lib/tarsel/CurrentJobs.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  w.manager(0)->finish(0);
  ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
  EXPECT_EQ(w.jobsFile().size(), 0u);
}

// A scheduled job ends for the scheduler before its completion is logged and
// sent: whatever holds up the writing of its logs into the user's files (his
// lock on a day file), the scheduler may start the next job meanwhile.
TEST(Coordinator, AScheduledJobEndsForTheSchedulerBeforeItsCompletionIsLogged) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0, ScheduleStartType));
  ASSERT_TRUE(eventually([&] { return w.managerCount() == 1 && w.manager(0)->starts.load() == 1; }));
  const std::size_t framesBeforeTheEnd = w.framesSnapshot().size();
  w.manager(0)->finish(0);
  ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
  EXPECT_EQ(w.schedulerSnapshot(), (std::vector<std::string>{
                                       "record reset",
                                       "job ended after " + std::to_string(framesBeforeTheEnd) + " frames",
                                       "completed"}));
  // The completion frame (sent with the logs) came after the job's end.
  EXPECT_GT(w.framesSnapshot().size(), framesBeforeTheEnd);
}

// An interactive job is none of the scheduler's business.
TEST(Coordinator, AnInteractiveJobsEndLeavesTheSchedulerAlone) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0, InteractiveStartType));
  w.manager(0)->finish(0);
  ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
  EXPECT_TRUE(w.schedulerSnapshot().empty());
}

TEST(Coordinator, AManagerThatCompletesAtOnceStillFreesItsSlot) {
  CoordinatorWorld w;
  w.immediate = true;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
  EXPECT_EQ(w.jobsFile().size(), 0u);
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  EXPECT_EQ(w.managerCount(), 2u);
}

TEST(Coordinator, ParkingARestoreKeepsAParkedBackupAndEachStartsAfterItsOwnSlot) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 2, 2));
  w.coordinator->startOperationOncePreviousCancelledOperationCompletesWithDetails(w.start("a@x.com", "alice", 1, 8));
  w.coordinator->startOperationOncePreviousCancelledOperationCompletesWithDetails(w.start("a@x.com", "alice", 3, 10));
  ASSERT_TRUE(w.coordinator->pendingOperationForUser("a@x.com", "Backup"));
  ASSERT_TRUE(w.coordinator->pendingOperationForUser("a@x.com", "Restore"));
  // A second parked backup replaces the first parked backup only.
  w.coordinator->startOperationOncePreviousCancelledOperationCompletesWithDetails(w.start("a@x.com", "alice", 0, 1));
  EXPECT_EQ(w.coordinator->pendingOperationForUser("a@x.com", "Backup")->detailed(), OnlineBackupNetworkDriveOp);

  w.manager(0)->finish(3);  // the backup ends: the parked backup starts on the main queue
  ASSERT_TRUE(eventually([&] { return w.managerCount() == 3; }));
  w.mainQueue.sync([] {});
  EXPECT_EQ(w.coordinator->getOperationControllerForUser("a@x.com", 0)->OperationDetailedType(), 1);
  EXPECT_FALSE(w.coordinator->pendingOperationForUser("a@x.com", "Backup"));
  EXPECT_TRUE(w.coordinator->pendingOperationForUser("a@x.com", "Restore")) << "still waits for the restore slot";
}

TEST(Coordinator, StopPauseAndResumeReachTheSlotControllerOnly) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0, 1));
  auto m = w.manager(0);
  ASSERT_TRUE(m) << w.trace();
  const OperationStartRequest pause = w.start("a@x.com", "alice", 0, 0, 1);
  w.coordinator->pauseResumeCoreOperationWithPauseState(true, pause);
  w.coordinator->pauseResumeCoreOperationWithPauseState(true, pause);  // already paused
  EXPECT_EQ(m->pauses.load(), 1);
  EXPECT_EQ(w.root.readFile("var/lib/tarsel/users/a@x.com/pause.txt"), "1");
  w.coordinator->pauseResumeCoreOperationWithPauseState(false, pause);
  EXPECT_EQ(m->resumes.load(), 1);
  EXPECT_EQ(w.root.readFile("var/lib/tarsel/users/a@x.com/pause.txt"), "0");
  // A stop of the restore slot, or of another account, reaches nobody.
  w.coordinator->stopCoreOperationWithDetails(w.start("a@x.com", "alice", 2, 2));
  w.coordinator->stopCoreOperationWithDetails(w.start("b@x.com", "bob", 0, 0));
  EXPECT_EQ(m->cancels.load(), 0);
  OperationStartRequest stop;
  stop.userName = "a@x.com";
  stop.action = EStopAction;
  stop.mutableData().cancelType = StopExclusionsChanged;
  w.coordinator->stopCoreOperationWithDetails(stop);
  w.coordinator->stopCoreOperationWithDetails(stop);
  EXPECT_EQ(m->cancels.load(), 1);
  ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
}

TEST(Coordinator, AWifiBackupRemovesItsRecordAsRequestedAndOneRecordGoesPerCompletion) {
  CoordinatorWorld w;
  ASSERT_TRUE(w.jobs->update([](Value& f) {
                     f.set("a@x.com", Value(Value::Array{
                                          Value::makeDictionary({{"operationDetailedType", Value(8)}}),
                                          Value::makeDictionary({{"operationDetailedType", Value(8)}}),
                                      }));
                     f.set("b@x.com", Value::makeDictionary({{"IntBackup", Value("bob")}}));
                   }).isOk());
  w.coordinator->removeCurrentJob("a@x.com", LocalBackupWifiOp);
  EXPECT_EQ(recordsOf(w.jobsFile(), "a@x.com"), 1u);
  // Beside the desktop application's job map, the records keep the map whole.
  w.coordinator->addCurrentJob(w.start("b@x.com", "bob", 0, 0));
  const Value bob = *w.jobsFile().get("b@x.com");
  EXPECT_EQ(bob.stringFor("IntBackup"), "bob");
  EXPECT_EQ(bob.get("coreOperations")->size(), 1u);
  w.coordinator->removeCurrentJob("b@x.com", OnlineBackupOp);
  EXPECT_EQ(w.jobsFile().get("b@x.com")->toJson(), R"({"IntBackup":"bob"})");
}

TEST(Coordinator, RestoreLocationsOutsideTheHomeOrNotWritableByTheUserAreRefused) {
  struct Case {
    std::string location;
    bool runs;
  };
  const Case cases[] = {
      {"home/alice/Restored/deep", true},
      {"home/alice", true},
      {"home/bob/Restored", false},          // another user's home
      {"home/alice/../bob/x", false},        // climbs out
      {"var/lib/tarsel/x", false},           // machine state
      {"relative/path", false},
  };
  for (const auto& c : cases) {
    CoordinatorWorld w;
    OperationStartRequest request = w.start("a@x.com", "alice", 2, 2);
    const std::string path = c.location[0] == 'r' ? c.location : w.root.at(c.location);
    request.operationData = OperationRequestData{};
    request.mutableData().restoreLocation = path;
    w.coordinator->startCoreOperationWithDetails(request);
    EXPECT_EQ(w.managerCount(), c.runs ? 1u : 0u) << c.location;
    EXPECT_EQ(w.jobsFile().size(), c.runs ? 1u : 0u) << c.location;
    if (c.runs) {
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.location;
      EXPECT_EQ(st.st_uid, 1000u) << "made as the profile's user";
    } else {
      EXPECT_FALSE(w.root.exists("home/bob/Restored"));
      EXPECT_FALSE(w.root.exists("var/lib/tarsel/x"));
    }
  }
}

}  // namespace
}  // namespace tarsel
