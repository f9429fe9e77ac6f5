// The scheduled job's progress window and its pause, resume and stop.
#include <gtest/gtest.h>

#include "tests/monitor/core/MonitorHarness.h"

namespace tarsel::monitor {
namespace {

using test::json;
using test::MonitorHarness;

// Takes a scheduled job through its life by handing the monitor's controller progress messages,
// then reads the result from the progress window's model, the tool tip and the two small state
// files under alice's user-state folder. Each message is built here from one template, in which
// only the progress type, the operation type and the data vary. Requests in the other direction,
// such as pause, resume and stop, are read from the frames the fake daemon has recorded. The
// harness must have its link up before the first message, since those frames could not arrive
// otherwise.
Value progress(int type, const char* data = "{}", int operationType = 0) {
  Value m = json(R"({"type":"operationProgress","userName":"alice@example.com","operationDetailedType":0})");
  m.set("progressType", Value(type));
  m.set("operationType", Value(operationType));
  m.set("operationData", json(data));
  return m;
}

// The login details and the schedule are on disk before the controller starts, and the constructor
// returns only once the daemon has received a first ping. A test may therefore expect frames as
// soon as it has its harness.
struct ProgressHarness : MonitorHarness {
  ProgressHarness() {
    writeLoginDetails();
    writeSchedule("alice@example.com: alice", 1);
    startDaemon();
    start();
    waitForFrames("PingFromMonitor", 1);
  }
  const ProgressWindowModel& window() { return controller->progressWindow(); }
  std::string schedulerStatus() { return readOr("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt"); }
  std::string pauseFile() { return readOr("var/lib/tarsel/user-state/alice/alice@example.com-pause.txt"); }
};

TEST(ScheduledProgress, FollowsAJobFromStartToCompletion) {
  ProgressHarness h;
  auto& c = *h.controller;
  // Type 0 opens the window. The data is empty here, so the bar stays indeterminate; the test of a
  // job started paused passes "showPercentage":1 and gets the level bar instead.
  c.didReceiveIPCMessageOperationForProgress(progress(0));
  EXPECT_TRUE(c.scheduleBackupRunning());
  EXPECT_EQ(h.window().title, "alice@example.com: scheduled online backup");
  EXPECT_TRUE(h.window().indeterminateVisible);
  EXPECT_FALSE(h.window().levelVisible);
  EXPECT_EQ(h.window().statusLine, "");
  // Online backup: the de-duplicating fields, not the plain ones; a pause button.
  EXPECT_TRUE(h.window().dedupGroupVisible);
  EXPECT_FALSE(h.window().plainTimesVisible);
  EXPECT_TRUE(h.window().pauseVisible);

  c.didReceiveIPCMessageOperationForProgress(progress(2));
  c.didReceiveIPCMessageOperationForProgress(progress(1, R"({"progressData":{"percentage":42,"elapsedtime":"00:01:02",
      "estimatedTime":"00:03:00","transferSpeed":"1 MB/s","dedupRemainingFiles":"7","dedupCompletedFiles":"3",
      "filename":"/Users/a.txt","filesize":"10 KB","tansferMode":"SYNCING"}})"));
  // The status line is read only after both messages, so the test does not settle which of types 2
  // and 1 writes it.
  EXPECT_EQ(h.window().statusLine, "Scheduled Backup progress");
  EXPECT_EQ(h.window().percentageText, "42 %");
  EXPECT_EQ(h.window().level, 42);
  EXPECT_EQ(h.window().elapsedDedup, "Elapsed Time: 00:01:02");
  EXPECT_EQ(h.window().estimatedDedup, "Estimated Time: 00:03:00");
  EXPECT_EQ(h.window().remainingDedup, "Remaining Files: 7");
  EXPECT_EQ(h.window().completedDedup, "Completed Files: 3");
  // A mode with "sync" in any case leaves an empty prefix and its blank.
  EXPECT_EQ(h.window().fileLine, " /Users/a.txt  (10 KB)");

  // A zero percentage moves the bar but leaves the text.
  c.didReceiveIPCMessageOperationForProgress(progress(1, R"({"progressData":{"percentage":0,"filename":"b",
      "filesize":"1 KB","tansferMode":"Uploading"}})"));
  EXPECT_EQ(h.window().percentageText, "42 %");
  EXPECT_EQ(h.window().level, 0);
  EXPECT_EQ(h.window().fileLine, "Uploading b  (1 KB)");

  c.didReceiveIPCMessageOperationForProgress(progress(3));
  EXPECT_EQ(h.window().statusLine, "Retrying...");

  // Type 6 ends the job: besides closing the window it must put the pause file to "0" and forget
  // the current schedule user.
  c.didReceiveIPCMessageOperationForProgress(progress(6));
  EXPECT_FALSE(c.scheduleBackupRunning());
  EXPECT_FALSE(h.window().visible);
  EXPECT_EQ(h.schedulerStatus(), "1");
  EXPECT_EQ(h.pauseFile(), "0");
  EXPECT_EQ(c.scheduleState().currentscheduleuser(), "");
}

TEST(ScheduledProgress, PauseAndResumeSendTheActionsAndWriteTheSharedFiles) {
  ProgressHarness h;
  auto& c = *h.controller;
  c.didReceiveIPCMessageOperationForProgress(progress(0));
  // The window's own tag decides what the call means. The same line pauses now and, once the tag
  // has become 0, resumes further down.
  c.SCpauseresume(h.window().pauseTag);  // offers "Pause"
  EXPECT_TRUE(c.isSchedulePaused());
  EXPECT_EQ(h.window().pauseTitle, "Resume");
  EXPECT_EQ(h.window().pauseTag, 0);
  // In the switch file "2" stands for paused and "1" for scheduling on; "0", used in the stop
  // test, means the user switched schedules off.
  EXPECT_EQ(h.schedulerStatus(), "2");
  EXPECT_EQ(h.pauseFile(), "1");
  EXPECT_EQ(c.iconState(), 2);
  EXPECT_EQ(c.toolTip(), "Your scheduled job is paused.");
  EXPECT_EQ(c.menu().itemWithTag(MenuTag::kPauseResumeSchedule)->title, "Resume the scheduled job");

  // The daemon confirms the pause: still paused.
  c.didReceiveIPCMessageOperationForProgress(progress(4));
  EXPECT_TRUE(c.isSchedulePaused());

  c.SCpauseresume(h.window().pauseTag);  // offers "Resume"
  EXPECT_FALSE(c.isSchedulePaused());
  EXPECT_EQ(h.schedulerStatus(), "1");
  EXPECT_EQ(h.pauseFile(), "0");

  auto requests = h.waitForFrames("clientCoreOperation", 2);
  // Exactly two: the pause and the resume. The daemon's confirmation in between must not be
  // answered with a request of its own.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].get("data"), json(R"({"profileName":"alice","userName":"alice@example.com",
      "operationStartType":1,"actionType":1,"operationType":0,"serverType":0})"));
  EXPECT_EQ(requests[1].get("data")->integerFor("actionType"), 2);

  // The daemon's "SetPauseState" while paused changes nothing; while running it pauses.
  c.socketDidReadMessage(json(R"({"type":"SetResumeState","data":{}})"));
  EXPECT_FALSE(c.isSchedulePaused());
  c.socketDidReadMessage(json(R"({"type":"SetPauseState","data":{}})"));
  EXPECT_TRUE(c.isSchedulePaused());
  c.socketDidReadMessage(json(R"({"type":"SetPauseState","data":{}})"));
  // The third request comes from the first "SetPauseState"; the one sent while already paused must
  // add none.
  EXPECT_EQ(h.waitForFrames("clientCoreOperation", 3).size(), 3u);
  // That no further frame was sent can be checked only after everything sent so far has reached
  // the daemon.
  ASSERT_TRUE(h.framesSentSoFarArrived());
  EXPECT_EQ(h.daemon->receivedOfType("clientCoreOperation").size(), 3u);
}

TEST(ScheduledProgress, AJobStartedPausedAndOtherAccountsAndRestores) {
  ProgressHarness h;
  auto& c = *h.controller;
  // Another account's progress while this account's job is known: dropped.
  Value other = progress(0);
  other.set("userName", Value("bob@example.com"));
  // "pauseState" in the start message makes the job begin paused, and the pause file must say so
  // without any click.
  c.didReceiveIPCMessageOperationForProgress(progress(0, R"({"pauseState":true,"showPercentage":1})"));
  EXPECT_TRUE(c.isSchedulePaused());
  EXPECT_EQ(h.pauseFile(), "1");
  EXPECT_TRUE(h.window().levelVisible);
  c.didReceiveIPCMessageOperationForProgress(other);
  EXPECT_EQ(h.window().title, "alice@example.com: scheduled online backup");

  // A restore hides the pause button.
  c.didReceiveIPCMessageOperationForProgress(progress(0, "{}", 2));
  EXPECT_FALSE(h.window().pauseVisible);
  EXPECT_TRUE(h.window().plainTimesVisible);
}

TEST(ScheduledProgress, StopAsksFirstThenWritesTheStateAndSendsActionThree) {
  ProgressHarness h;
  auto& c = *h.controller;
  c.didReceiveIPCMessageOperationForProgress(progress(0));
  // A refused question must send nothing at all.
  h.presenter.answer = false;
  c.SCstop();
  ASSERT_TRUE(h.framesSentSoFarArrived());
  EXPECT_TRUE(h.daemon->receivedOfType("clientCoreOperation").empty());
  h.presenter.answer = true;
  c.SCstop();
  auto requests = h.waitForFrames("clientCoreOperation", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get("data")->integerFor("actionType"), 3);
  EXPECT_EQ(h.schedulerStatus(), "1");
  EXPECT_EQ(h.presenter.calls.front(), "confirm:Are you sure you wish to stop the scheduled job operation?");
  // Schedules the user switched off stay off after a stop.
  h.root.writeFile("var/lib/tarsel/user-state/alice/SchedulerSwitch.txt", "0");
  c.SCstop();
  EXPECT_EQ(h.waitForFrames("clientCoreOperation", 2).size(), 2u);
  // The stop request still went out, but the file keeps "0"; writing "1" here would switch the
  // user's schedules back on.
  EXPECT_EQ(h.schedulerStatus(), "0");
}

}  // namespace
}  // namespace tarsel::monitor
