// The operation controllers between the coordinator and the manager: what the
// manager is handed, the operation data filled from the request, the
// completion frame and the follow-ups of other layers at completion.
#include <gtest/gtest.h>

#include "tests/daemon/operations/CoordinatorWorld.h"

namespace tarsel::test {
namespace {

// Returns the first frame with the given progressType, or null. The -1 fallback keeps a frame
// without that key from matching a real type. The pointer leads into the vector passed in and is
// valid only as long as that vector, so callers copy the frame within the same expression as the
// snapshot.
const Value* frameOfType(const std::vector<Value>& frames, std::int64_t progressType) {
  for (const auto& f : frames)
    if (f.integerFor("progressType", -1) == progressType) return &f;
  return nullptr;
}

// Follows one restore through the coordinator: the request's version fields must arrive in the
// operation data the manager gets, and the completion frame must take its location from the
// manager's engine arguments, not from the request.
TEST(OperationControllers, AVersionRestoreHandsTheManagerItsFilledDataAndReportsTheEnginesRestoreLocation) {
  CoordinatorWorld w;
  OperationStartRequest request = w.start("a@x.com", "alice", OnlineRestore, ERestoreVersionOp);
  OperationRequestData& data = request.mutableData();
  data.versionRestoreType = 1;
  data.versionForRestore = 7;
  data.versionRestoreFileName = "plan.txt";
  // The size travels as a floating-point Value and is compared exactly below; 2048.0 has an exact
  // binary form, so no tolerance is needed.
  data.versionFileSizeInBytes = Value(2048.0);
  w.coordinator->startCoreOperationWithDetails(request);
  auto manager = w.manager(0);
  const auto in = w.input(0);
  EXPECT_EQ(in.kind, CoreOperationManager::Kind::Restore);
  EXPECT_EQ(in.profile, "alice");
  ASSERT_TRUE(in.userObject && in.operationData);
  EXPECT_TRUE(in.notifySpecialFailureState);
  const auto& d = *in.operationData;
  EXPECT_EQ(d.operationType(), OnlineRestore);
  EXPECT_EQ(d.operationDetailedType(), ERestoreVersionOp);
  EXPECT_EQ(d.operationNameForTrace(), "OnlineRestore");
  EXPECT_EQ(d.destinationForEngine(), "/");
  EXPECT_EQ(d.restoreDestinationPath(), w.root.at("home/alice/Restored"));
  EXPECT_EQ(d.versionModel()->versionRestoreType(), 1);
  EXPECT_EQ(d.versionModel()->version(), 7);
  EXPECT_EQ(d.versionModel()->fileName(), "plan.txt");
  EXPECT_EQ(d.versionModel()->mSizeinBytes(), 2048.0);

  // The engine was pointed elsewhere than the request said: the frame tells where.
  manager->arguments.setText(EngineOption::RestoreLocation, "/elsewhere/plan.txt");
  // Must come after the argument is changed, because the completion frame is built from the engine
  // arguments as they then stand.
  manager->finish(0);
  // The completion frame may arrive after finish returns, so the test polls for it instead of
  // reading the frames once.
  ASSERT_TRUE(eventually([&] { return frameOfType(w.framesSnapshot(), ProgressCompleted) != nullptr; }));
  const Value done = *frameOfType(w.framesSnapshot(), ProgressCompleted);
  const Value* out = done.get("operationData");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stringFor("restoreLocation"), "/elsewhere/plan.txt");
  // The fallback of -1 makes a missing completionStatus fail, where a fallback of 0 would pass for
  // success.
  EXPECT_EQ(out->integerFor("completionStatus", -1), 0);
  // The statistics as the clients read them: texts, with the log's times.
  const Value* stats = out->get("statsData");
  ASSERT_TRUE(stats && stats->isDictionary()) << done;
  EXPECT_EQ(stats->stringFor("fileCountConsideredForEngine"), "0");
  EXPECT_FALSE(stats->stringFor("endTime").empty());
  // No engine ran here: the considered count is still sent as the text "0", while the failure
  // count is left out altogether.
  EXPECT_FALSE(stats->contains("fileCountFailureForEngine"));
  EXPECT_FALSE(out->contains("errorData"));
}

TEST(OperationControllers, BackupCompletionsRunTheirFollowUpsByKind) {
  struct Case {
    int type, detailed, startType;
    std::vector<std::string> followUps;
  };
  const Case cases[] = {
      // A scheduled online backup: the logs hear about power-off, the local database catches up.
      {OnlineBackup, OnlineBackupOp, ScheduleStartType, {"powerOff 0", "bckp a@x.com alice"}},
      // A network-drive backup: no local-database update.
      {OnlineBackup, OnlineBackupNetworkDriveOp, InteractiveStartType, {}},
  };
  for (const auto& c : cases) {
    // Each case gets a world of its own, so follow-ups recorded for one kind can't show up in the
    // next comparison.
    CoordinatorWorld w;
    w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", c.type, c.detailed, c.startType));
    w.manager(0)->finish(0);
    // The follow-ups are read only once the coordinator has let go of the operation; read earlier,
    // the list could still be incomplete.
    ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
    // The whole list is compared, order included, so the empty list of the network-drive case
    // proves that no follow-up was recorded.
    EXPECT_EQ(w.followUpsSnapshot(), c.followUps) << c.detailed;
  }
}

TEST(OperationControllers, AStopWithAReasonReachesTheOperationData) {
  CoordinatorWorld w;
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  auto manager = w.manager(0);
  const auto in = w.input(0);
  OperationStartRequest stop;
  stop.userName = "a@x.com";
  stop.operationType = OnlineBackup;
  stop.mutableData().cancelType = StopExclusionsChanged;
  w.coordinator->stopCoreOperationWithDetails(stop);
  // Checked without polling: the reason has to be in the operation data by the time the stop call
  // returns. The input taken before the stop sees it because it points at the same data object.
  EXPECT_EQ(in.operationData->operationCancellationType(), StopExclusionsChanged);
  // Nothing calls finish in this test, so the stop alone has to bring the operation to its end.
  ASSERT_TRUE(eventually([&] { return !w.coordinator->doesOperationExistForUser("a@x.com", 0); }));
}

// The frames a backup's controller sends, byte for byte as the clients have
// always read them: started, lists written, a retry, a file, paused, resumed,
// the resent last state and the completion.
TEST(OperationControllers, TheProgressFramesOfABackupKeepTheirBytes) {
  CoordinatorWorld w;
  // Without the stepper the clock moves only where the test advances it, which keeps the pacing of
  // file frames predictable.
  w.stepper.reset();
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", OnlineBackup, OnlineBackupOp));
  auto manager = w.manager(0);
  std::shared_ptr<TarselCoreOperationManagerProtocols> controller;
  // The manager's delegate can still be null just after the start, so it is polled for and kept
  // from the same call that found it.
  ASSERT_TRUE(eventually([&] { return (controller = manager->delegate()) != nullptr; }));
  auto main = std::dynamic_pointer_cast<TarselCoreOperationMainController>(controller);
  ASSERT_TRUE(main);
  // The started frame has to be out before the controller is driven by hand, or the order of the
  // expected frames would not hold.
  ASSERT_TRUE(eventually([&] { return w.framesSnapshot().size() == 1; }));
  // The start sets the file frames' pacing; the clock moves on only after it.
  ASSERT_TRUE(eventually([&] { return manager->starts.load() == 1; }));
  controller->operationDidCompleteEngineFileGeneration();
  controller->operationDidStartRetry();
  // File frames are paced from the start, so a second has to pass before this one is sent.
  w.clock.advance(std::chrono::seconds(1));
  controller->operationDidReceiveSuccessFileData(Value::makeDictionary(
      {{"filename", Value("/home/alice/a.txt")}, {"filesize", Value("12 B")}, {"percentage", Value(50)}}));
  OperationStartRequest same = w.start("a@x.com", "alice", OnlineBackup, OnlineBackupOp);
  main->pauseResumeOperationWithPauseState(true, same);
  // Resent while paused: the last state goes out as a ProgressStarted frame with pauseState true,
  // not as a second ProgressPaused frame.
  main->resendLastProgress();
  main->pauseResumeOperationWithPauseState(false, same);
  manager->finish(0);
  ASSERT_TRUE(eventually([&] { return frameOfType(w.framesSnapshot(), ProgressCompleted) != nullptr; }));
  const std::string head =
      R"({"operationData":%s,"operationDetailedType":0,"operationStartType":0,"operationType":0,)"
      R"("profileName":"alice","progressType":%d,"type":"operationProgress","userName":"a@x.com"})";
  // Fills the data first, then the type. The data stands before %d in the template, so it must not
  // contain "%d" itself, or the number would land inside it.
  auto frame = [&](const std::string& data, int type) {
    std::string out = head;
    out.replace(out.find("%s"), 2, data);
    out.replace(out.find("%d"), 2, std::to_string(type));
    return out;
  };
  const std::string file = R"({"filename":"/home/alice/a.txt","filesize":"12 B","percentage":50})";
  const std::vector<std::string> expected = {
      frame("{}", ProgressStarted),
      frame("{}", ProgressListsWritten),
      frame("{}", ProgressRetry),
      frame(R"({"enumCompleted":true,"progressData":)" + file + "}", ProgressFile),
      frame("{}", ProgressPaused),
      frame(R"({"enumCompleted":true,"pauseState":true})", ProgressStarted),
      frame("{}", ProgressResumed),
  };
  const auto frames = w.framesSnapshot();
  // One more than expected, for the completion frame, which is checked apart because of its times.
  // The lambda that lists all frames runs only if the counts differ.
  ASSERT_EQ(frames.size(), expected.size() + 1) << [&] {
    std::string all;
    for (const auto& f : frames) all += f.toJson() + "\n";
    return all;
  }();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(frames[i].toJson(), expected[i]) << i;
  // The completion: statistics as texts (times of the virtual clock), no error record.
  Value done = frames.back();
  // The nested dictionaries are edited as copies and put back from the inside out, stats into data
  // and data into done; without that the frame would keep its real times.
  Value data = *done.get("operationData");
  Value stats = *data.get("statsData");
  EXPECT_FALSE(stats.stringFor("endTime").empty());
  stats.set("endTime", Value("E"));
  stats.set("startTime", Value("S"));
  data.set("statsData", stats);
  done.set("operationData", data);
  EXPECT_EQ(done.toJson(),
            frame(R"({"completionStatus":0,"shouldShowDisplaySummary":"1","statsData":{"DidFailureCountMismatchOccur":false,)"
                  R"("endTime":"E","fileCountConsideredForEngine":"0","fileCountSuccessForEngine":"0",)"
                  R"("startTime":"S","totalBackedUpFileSizeForEngine":"0"}})",
                  ProgressCompleted));
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

TEST(OperationControllers, AnUnmountedVolumeOfTheStoredBackupSetIsNotedForTheBackup) {
  CoordinatorWorld w;
  const std::string support = w.root.at("home/alice/.local/share/tarsel/a@x.com");
  std::filesystem::create_directories(support);
  Value set = Value::makeArray();
  set.array().push_back(Value("/media/alice/Photos/2024"));
  // The stored set has to exist before the operation starts. It names a folder inside the Photos
  // volume, not the volume itself.
  ASSERT_TRUE(writePlistFile(support + "/backupReferenceFile.plist", set).isOk());
  w.coordinator->startCoreOperationWithDetails(w.start("a@x.com", "alice", 0, 0));
  auto manager = w.manager(0);
  auto controller = w.coordinator->getOperationControllerForUser("a@x.com", 0);
  ASSERT_TRUE(controller);
  // No path of the set lies under Music, so the key stays absent; Photos is a parent of the stored
  // /media/alice/Photos/2024 and sets it to 1.
  controller->volumeUnmountNotificationForVolumeName("/media/alice/Music");
  EXPECT_FALSE(controller->operationExtraData().contains("EDEjectedDriveDuringEnumeration"));
  controller->volumeUnmountNotificationForVolumeName("/media/alice/Photos");
  EXPECT_EQ(controller->operationExtraData().integerFor("EDEjectedDriveDuringEnumeration", 0), 1);
  manager->finish(0);
}

}  // namespace
}  // namespace tarsel::test
