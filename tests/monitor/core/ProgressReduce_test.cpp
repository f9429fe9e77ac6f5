// The progress window as a function of the daemon's frames: frames in, model
// out, no socket and no controller.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "monitor/core/status/ProgressReduce.h"

namespace tarsel::monitor {
namespace {

// Feeds progress frames to reduce and checks the window model that comes out. Each frame starts as
// JSON text built by of, is parsed by frame, and is then folded into the model that the previous
// frame produced, so the order of frames in a case is part of what it tests. A frame that cannot
// be read marks the test as failed and is replaced by an empty one, which lets the remaining
// checks still run. The table covers single frames and whole sequences; the last test compares
// complete models with each other.
ProgressFrame frame(const std::string& json) {
  auto value = Value::fromJson(json);
  EXPECT_TRUE(value) << json;
  auto read = ProgressFrame::fromValue(value ? *value : Value());
  EXPECT_TRUE(read.isOk()) << json << ": " << read.status().message();
  return read.isOk() ? read.value() : ProgressFrame{};
}

// A frame of alice's online backup of the given progress type and data.
std::string of(int type, const std::string& data = "{}", int operationType = 0, int detailed = 0) {
  // data is pasted in as raw JSON without quoting, so it must itself be a valid JSON value. With
  // the defaults, of(ProgressRetry) gives operationType 0, operationDetailedType 0 and an empty
  // operationData, the pair that the cases below see titled "scheduled online backup".
  return R"({"type":"operationProgress","userName":"alice@example.com","operationType":)" +
         std::to_string(operationType) + R"(,"operationDetailedType":)" + std::to_string(detailed) +
         R"(,"progressType":)" + std::to_string(type) + R"(,"operationData":)" + data + "}";
}

// The percentage is a number while the other values are strings, already formatted for display.
// The key tansferMode must keep this spelling: it is the only place in the frame that holds the
// "Uploading" expected in the file line.
const std::string kFile = R"({"progressData":{"percentage":42,"elapsedtime":"00:01:02","estimatedTime":"00:03:00",)"
                          R"("transferSpeed":"1 MB/s","dedupRemainingFiles":"7","dedupCompletedFiles":"3",)"
                          R"("filename":"/Users/a.txt","filesize":"10 KB","tansferMode":"Uploading"}})";

TEST(ProgressReduce, FramesInModelOut) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    ProgressWindowModel start;
    // Sees only the model left after the last frame; states in between need a case of their own,
    // as with paused and resumed below.
    std::function<void(const ProgressWindowModel&)> expect;
  };
  const Case cases[] = {
      {"a started online backup: de-duplicating layout, pause offered, bar not yet counting", {of(ProgressStarted)}, {},
       [](const ProgressWindowModel& m) {
         EXPECT_TRUE(m.job.running);
         EXPECT_EQ(m.title, "alice@example.com: scheduled online backup");
         // Until the lists are written there is nothing to count against, so the animated bar
         // stands in for the level.
         EXPECT_TRUE(m.indeterminateVisible);
         EXPECT_TRUE(m.indeterminateAnimating);
         EXPECT_FALSE(m.levelVisible);
         EXPECT_TRUE(m.dedupGroupVisible);
         EXPECT_FALSE(m.plainTimesVisible);
         EXPECT_TRUE(m.pauseVisible);
         EXPECT_EQ(m.statusLine, "");
       }},
      {"a started restore: plain layout, no pause", {of(ProgressStarted, "{}", OnlineRestore, OnlineRestoreOp)}, {},
       [](const ProgressWindowModel& m) {
         EXPECT_FALSE(m.pauseVisible);
         EXPECT_TRUE(m.plainTimesVisible);
         EXPECT_FALSE(m.dedupGroupVisible);
       }},
      {"started paused with percentages", {of(ProgressStarted, R"({"pauseState":true,"showPercentage":1})")}, {},
       [](const ProgressWindowModel& m) {
         EXPECT_TRUE(m.job.paused);
         EXPECT_EQ(m.pauseTitle, "Resume");
         // The tag goes with the title: 0 with "Resume" here, 1 with "Pause" in the resumed case.
         EXPECT_EQ(m.pauseTag, 0);
         EXPECT_TRUE(m.levelVisible);
         EXPECT_FALSE(m.indeterminateVisible);
       }},
      {"lists written, then a file: the bar counts and every text is filled",
       {of(ProgressStarted), of(ProgressListsWritten), of(ProgressFile, kFile)}, {},
       [](const ProgressWindowModel& m) {
         EXPECT_EQ(m.statusLine, "Scheduled Backup progress");
         EXPECT_EQ(m.percentageText, "42 %");
         // The one percentage, 42, feeds both the text and the bar's level.
         EXPECT_EQ(m.level, 42);
         EXPECT_EQ(m.elapsedDedup, "Elapsed Time: 00:01:02");
         EXPECT_EQ(m.estimatedDedup, "Estimated Time: 00:03:00");
         EXPECT_EQ(m.remainingDedup, "Remaining Files: 7");
         EXPECT_EQ(m.completedDedup, "Completed Files: 3");
         EXPECT_EQ(m.speed, "1 MB/s");
         EXPECT_EQ(m.fileLine, "Uploading /Users/a.txt  (10 KB)");
         EXPECT_FALSE(m.indeterminateVisible);
       }},
      {"a file before the lists are written moves no bar",
       {of(ProgressStarted), of(ProgressFile, kFile)}, {},
       [](const ProgressWindowModel& m) {
         // The frame carries 42, but without a ProgressListsWritten before it the number is left
         // out, while the file line is still filled.
         EXPECT_EQ(m.percentageText, "");
         EXPECT_EQ(m.level, 0);
         EXPECT_EQ(m.fileLine, "Uploading /Users/a.txt  (10 KB)");
       }},
      {"a drive backup's file shows the drive's elapsed time",
       {of(ProgressStarted, "{}", LocalBackup, LocalBackupOp), of(ProgressFile, kFile, LocalBackup, LocalBackupOp)}, {},
       [](const ProgressWindowModel& m) {
         EXPECT_TRUE(m.elapsedNetworkDriveVisible);
         EXPECT_EQ(m.elapsedNetworkDrive, "Elapsed Time: 00:01:02");
         EXPECT_FALSE(m.completedDedupVisible);
         EXPECT_EQ(m.title, "alice@example.com: scheduled local backup");
       }},
      {"a monitor started mid-job sets the window up at the first file",
       {of(ProgressFile, kFile)}, [] {
         // Built by a lambda called on the spot, because this case needs a start model that
         // differs from the default: launched but not yet running. The first file has to clear
         // launched, set running and supply the title, since no started frame came before it.
         ProgressWindowModel m;
         m.job.launched = true;
         return m;
       }(),
       [](const ProgressWindowModel& m) {
         EXPECT_TRUE(m.job.running);
         EXPECT_FALSE(m.job.launched);
         EXPECT_EQ(m.title, "alice@example.com: scheduled online backup");
         EXPECT_EQ(m.fileLine, "Uploading /Users/a.txt  (10 KB)");
       }},
      {"a retry", {of(ProgressStarted), of(ProgressRetry)}, {},
       [](const ProgressWindowModel& m) { EXPECT_EQ(m.statusLine, "Retrying..."); }},
      {"paused, then resumed", {of(ProgressStarted), of(ProgressPaused)}, {},
       [](const ProgressWindowModel& m) {
         EXPECT_TRUE(m.job.paused);
         EXPECT_EQ(m.pauseToolTip, "Resume backup operation");
       }},
      {"resumed", {of(ProgressStarted), of(ProgressPaused), of(ProgressResumed)}, {},
       [](const ProgressWindowModel& m) {
         EXPECT_FALSE(m.job.paused);
         EXPECT_EQ(m.pauseTitle, "Pause");
         EXPECT_EQ(m.pauseTag, 1);
       }},
      {"completion empties and hides the window",
       {of(ProgressStarted), of(ProgressListsWritten), of(ProgressFile, kFile), of(ProgressPaused),
        of(ProgressCompleted, R"({"completionStatus":0})")},
       {},
       [](const ProgressWindowModel& m) {
         EXPECT_FALSE(m.job.running);
         // The sequence pauses the job before completing it, so this shows that completion also
         // clears a pause left standing.
         EXPECT_FALSE(m.job.paused);
         EXPECT_FALSE(m.visible);
         EXPECT_EQ(m.fileLine, "");
         EXPECT_EQ(m.percentageText, "");
         EXPECT_EQ(m.level, 0);
         EXPECT_FALSE(m.pauseVisible);
         // Resets to a labelled zero time, unlike the file line and the percentage, which become
         // empty.
         EXPECT_EQ(m.elapsed, "Elapsed Time: 00:00:00");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressWindowModel m = c.start;
    // Each result is the input of the next step; reduce returns a new model, so the case's start
    // value stays as it was.
    for (const auto& f : c.frames) m = reduce(m, frame(f));
    c.expect(m);
  }
}

TEST(ProgressReduce, TheSameFramesGiveTheSameWindow) {
  const std::vector<std::string> frames = {of(ProgressStarted), of(ProgressListsWritten), of(ProgressFile, kFile)};
  ProgressWindowModel a, b;
  for (const auto& f : frames) a = reduce(a, frame(f));
  for (const auto& f : frames) b = reduce(b, frame(f));
  // Compares the whole model, so a field that depended on anything but the frames would show up
  // here.
  EXPECT_EQ(a, b);
  // A retry changes the status line alone.
  ProgressWindowModel retried = reduce(a, frame(of(ProgressRetry)));
  // With the status line put back, equality proves that the retry touched no other compared field.
  retried.statusLine = a.statusLine;
  EXPECT_EQ(retried, a);
}

}  // namespace
}  // namespace tarsel::monitor
