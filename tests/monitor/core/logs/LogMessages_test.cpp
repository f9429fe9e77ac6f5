// The monitor's routes to the log viewer: the daemon's "RemoteManage"
// "DeleteLog" deletes the record it names from the user's store, and
// "InProgressLog" feeds the viewer's live rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/logs/DayFileAccess.h"
#include "foundation/logs/DayFileRecords.h"
#include "foundation/logs/DayRecordFile.h"
#include "monitor/core/logs/LogViewController.h"
#include "tests/monitor/core/MonitorHarness.h"

namespace tarsel::monitor {
namespace {

// Sends a monitor controller IPC messages, each an array of a name and a dictionary, and checks
// what they do to the log viewer. The first test writes day files and session logs to disk, has
// one record deleted by message and reads the store back; the others send progress rows and look
// at the viewer's slot flags. existingLogViewer() may be null, while logViewer() hands out a
// viewer to work with, so whether notices come before or after that call matters. Each test builds
// its own harness and calls makeController() before it sends anything.
TEST(LogMessages, TheDaemonsDeleteLogRemovesTheNamedRecord) {
  test::MonitorHarness h;
  h.makeController();
  const std::string store = LogManager::currentStorePath(h.home());
  const std::string logs = h.home() + "/.local/share/tarsel/SessionLogsNew/Restore";
  std::filesystem::create_directories(store);
  std::filesystem::create_directories(logs);
  const std::string today = LogManager::dayString(h.clock.now());
  for (const char* name : {"first", "second"}) {
    DayRecord r;
    // The two records differ in time as well as in log file, so the one left over can be told
    // apart.
    r.datetime = today + (std::string(name) == "first" ? " 09:00:00" : " 10:00:00");
    r.optype = "3";
    r.logfile = logs + "/" + name;
    r.logname = today;
    std::ofstream(r.logfile) << "restored\n";
    // Both records go into the same day file, so the deletion has to take one out and keep the
    // other, not just remove the file.
    ASSERT_TRUE(DayRecordFile::appendRecordText(OwnRightsDayFiles(), store + "/" + today + ".xml",
                                                DayRecordFile::recordText(r), false)
                    .isOk());
  }
  // The message names the log by its last path component, "second", while the record holds the
  // full path under the Restore folder.
  h.controller->didReceiveIPCMessage(Value::makeArray(
      {Value("RemoteManage"), Value::makeDictionary({{"ChannelType", Value("DeleteLog")},
                                                     {"logFile", Value("second")},
                                                     {"operation", Value("Restore")}})}));
  // Nothing in this test asked for a viewer, so the message itself must have made one. The
  // assertion also guards the pointer used in the next line.
  ASSERT_NE(h.controller->existingLogViewer(), nullptr);
  // The deletion finishes on the run loop, not inside the call above. The flag falls once the
  // record is deleted, so the day file may only be read after this wait.
  ASSERT_TRUE(h.runUntil([&] { return !h.controller->existingLogViewer()->isDeleteFromWeb(); }));
  std::ifstream in(store + "/" + today + ".xml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto left = readDayFileRecords(text);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(*left->front().field("logfile"), logs + "/first");
  EXPECT_FALSE(std::filesystem::exists(logs + "/second"));

  // A running restore's notice keeps the viewer when its window closes.
  h.controller->didReceiveIPCMessage(Value::makeArray(
      {Value("InProgressLog"), Value::makeDictionary({{"logfile", Value(today)},
                                                      {"logFilePath", Value(logs + "/third")},
                                                      {"OperationCode", Value("3")},
                                                      {"opType", Value("Restore")},
                                                      {"StartTime", Value(today + " 11:00:00")},
                                                      {"Status", Value("Inprogress")}})}));
  // Slot 1 is the restore's; a running backup takes slot 0, as the next test shows.
  EXPECT_TRUE(h.controller->existingLogViewer()->slotFlag(1));
  h.controller->clearLog();
  EXPECT_NE(h.controller->existingLogViewer(), nullptr);
}

// A running operation's notice reached the viewer only when the viewer was
// open: one opened during a backup showed no running row.
TEST(LogMessages, AViewerMadeDuringARunningOperationShowsItsRow) {
  test::MonitorHarness h;
  h.makeController();
  const std::string today = LogManager::dayString(h.clock.now());
  auto notice = [&](const char* logfile, const char* code, const char* opType, const char* status) {
    return Value::makeArray({Value("InProgressLog"),
                             Value::makeDictionary({{"logfile", Value(logfile)},
                                                    {"logFilePath", Value(h.home() + "/" + logfile)},
                                                    {"OperationCode", Value(code)},
                                                    {"opType", Value(opType)},
                                                    {"StartTime", Value(today + " 11:00:00")},
                                                    {"Status", Value(status)}})});
  };
  h.controller->didReceiveIPCMessage(notice("backup", "1", "Backup", "Inprogress"));
  h.controller->didReceiveIPCMessage(notice("restore", "3", "Restore", "Inprogress"));
  // Same log file and code as the notice before it, now with an end status: it ends the restore
  // and must leave the backup alone.
  h.controller->didReceiveIPCMessage(notice("restore", "3", "Restore", "Success"));
  // With a viewer already there, the notices could have reached it directly and the checks below
  // would not show that a later one catches up.
  ASSERT_EQ(h.controller->existingLogViewer(), nullptr) << "no viewer yet";
  // The flags are read straight after this call, with no run of the loop between, so the viewer
  // must get the running operations while it is being made.
  LogViewController& viewer = h.controller->logViewer();
  EXPECT_TRUE(viewer.slotFlag(0)) << "the running backup";
  EXPECT_FALSE(viewer.slotFlag(1)) << "the restore has ended";
  EXPECT_TRUE(viewer.isAnyBackupOrRestoreRunning());
}

// A row that is not one (a count as a number, a member the protocol does not
// know) is refused whole: the viewer shows no row for it.
TEST(LogMessages, AMalformedRowIsRefusedAndShowsNothing) {
  test::MonitorHarness h;
  h.makeController();
  const Value rows[] = {
      Value::makeDictionary({{"logfile", Value("backup")}, {"opType", Value("Backup")}, {"Status", Value("Inprogress")},
                             {"TotalFileCount", Value(3)}}),
      Value::makeDictionary({{"logfile", Value("backup")}, {"opType", Value("Backup")}, {"Status", Value("Inprogress")},
                             {"command", Value("rm -rf /")}}),
  };
  for (const auto& row : rows) h.controller->didReceiveIPCMessage(Value::makeArray({Value("InProgressLog"), row}));
  // The count is read before a viewer exists, so the refusal has to happen where the controller
  // keeps its live operations and not in the viewer.
  EXPECT_EQ(h.controller->liveOperations().runningCount(), 0u);
  LogViewController& viewer = h.controller->logViewer();
  EXPECT_FALSE(viewer.isAnyBackupOrRestoreRunning());
}

}  // namespace
}  // namespace tarsel::monitor
