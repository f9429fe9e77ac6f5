/*
 * Drives whole log sessions through the controller and judges them by what they leave behind:
 * files under a temporary root, frames collected by the fake services, and the controller's own
 * data models. A typical test builds a world, starts an operation, feeds it log lines or moves the
 * virtual clock, then reports completion and reads the results. Start has to come before
 * completion, since the session log and the first monitor frame already exist when completion is
 * reported. The clock moves only when a test advances it, so file names, times and durations can
 * be compared as exact strings.
 */
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/schedule_logs/logs/LogParseOperation.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"
#include "tests/support/AccountSettingsFiles.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// Builds one success entry without a line break. The name is followed by " File size:", so
// searching for the entry of /f1 cannot match that of /f1.txt.
std::string successLine(const std::string& name) {
  return " [Full Backup] [03-05-2024 21:07:03] File: " + name + " File size: 1 bytes";
}

// The limit is tested to the character. Each message costs its length plus one line break, so
// 51,198 letters make 51,199 and stay in memory, and an empty message adds the one character that
// brings the buffer to 51,200 and sends all of it to the file.
TEST(TarselOperationLogsController, DetailsLogBufferIsWrittenPastItsLimitOrOnFlush) {
  test::LogsWorld world;
  auto logs = world.started(test::LogsWorld::operation(0, 0, 0));
  const std::string rel = world.logsFolder() + "/Backup/03-05-2024-21-07-03";
  // The header is on disk as soon as the operation has started, so its size is the base from which
  // buffered text is measured.
  const std::size_t header = world.root.readFile(rel).size();
  logs->updateProgressInLogsFileWithMsg(std::string(51198, 'a'), nullptr, false);  // 51,199 characters
  EXPECT_EQ(world.root.readFile(rel).size(), header);
  logs->updateProgressInLogsFileWithMsg(std::string(), nullptr, false);  // 51,200
  EXPECT_EQ(world.root.readFile(rel).size(), header + 51200);
  // Six characters are far below the limit; the last argument forces the write. The line break
  // before "short" is the one left by the empty message.
  logs->updateProgressInLogsFileWithMsg(std::string("short"), nullptr, true);
  EXPECT_TRUE(world.root.readFile(rel).ends_with("\nshort\n"));
  // Error records gather in the companion file; a line without error text
  // writes the error buffer with it.
  TarselOperationErrorDataModel error;
  // Exact equality below means that the companion file holds the description and one line break,
  // with no header before them.
  error.setErrorDescription("Permission denied: /a");
  logs->updateProgressInLogsFileWithMsg(std::nullopt, &error, false);
  EXPECT_EQ(world.root.readFile(rel + "_info"), "Permission denied: /a\n");
}

// Removing entries is deferred: names collect until ten are waiting, and the test looks at the
// file after a write caused by size. With nine names the entries must still be there; the tenth
// releases the whole batch.
TEST(TarselOperationLogsController, SuccessLinesLeaveInBatchesOfTenOrAtTheEnd) {
  test::LogsWorld world;
  auto logs = world.started(test::LogsWorld::operation(0, 0, 0));
  const std::string rel = world.logsFolder() + "/Backup/03-05-2024-21-07-03";
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("/f" + std::to_string(i));
  for (const auto& n : names) logs->updateProgressInLogsFileWithMsg(successLine(n), nullptr, false);
  // This name begins with /f1, one of the names to be removed, so it shows that names are compared
  // whole. The forced write puts all eleven entries on disk before any removal is asked for.
  logs->updateProgressInLogsFileWithMsg(successLine("/f1.txt"), nullptr, true);
  // Passes /f0 to /f8, nine names, one short of a batch.
  logs->removeSuccessFileEntries({names.begin(), names.begin() + 9});
  logs->updateProgressInLogsFileWithMsg(std::string(51300, 'b'), nullptr, false);  // a size-caused write
  EXPECT_NE(world.root.readFile(rel).find(successLine("/f1")), std::string::npos) << "nine names wait";
  // The tenth name, /f9, completes the batch. The next 51,301 characters pass the limit and cause
  // the write after which the ten entries must be gone.
  logs->removeSuccessFileEntries({names[9]});
  logs->updateProgressInLogsFileWithMsg(std::string(51300, 'c'), nullptr, false);
  const std::string text = world.root.readFile(rel);
  for (const auto& n : names) EXPECT_EQ(text.find(successLine(n) + "\n"), std::string::npos) << n;
  EXPECT_NE(text.find(successLine("/f1.txt")), std::string::npos);
}

// Fixes the order and addressees of the three frames: the in-progress entry for alice's monitor at
// the start, then at completion the result for the clients of the account, and last the finished
// entry for the monitor again.
TEST(TarselOperationLogsController, InteractiveBackupTellsTheMonitorAndTheAccountClients) {
  test::LogsWorld world;
  auto logs = world.started(test::LogsWorld::operation(0, 0, 0));
  // 21:07:03 plus 65 seconds gives the end time 21:08:08 and the duration 00:01:05 expected below.
  world.clock->advance(65s);
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(3, 3));
  const auto frames = world.sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].to, "monitor:alice");
  EXPECT_EQ(frames[0].message.stringFor("type"), "InProgressLog");
  // The pointer is asserted before use, because a missing member would otherwise end the test
  // program instead of failing one test.
  const Value* start = frames[0].message.get("data");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->stringFor("Status"), "Inprogress");
  EXPECT_EQ(start->stringFor("OperationCode"), "1");
  EXPECT_EQ(start->stringFor("duration"), "--:--:--");
  EXPECT_EQ(start->stringFor("logfile"), "03-05-2024");
  EXPECT_EQ(frames[1].to, "account:acct");
  const Value* data = frames[1].message.get("operationData");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->contains("errorData"));
  EXPECT_EQ(data->stringFor("shouldShowDisplaySummary"), "1");
  // The default of -1 keeps a missing member from passing as the success code 0.
  EXPECT_EQ(data->integerFor("completionStatus", -1), 0);
  EXPECT_EQ(data->get("statsData")->stringFor("fileCountConsideredForEngine"), "3");
  EXPECT_EQ(data->get("statsData")->stringFor("endTime"), "03-05-2024 21:08:08");
  // With no failed file the count is left out of the frame, not sent as zero, so a receiver has to
  // accept a missing key.
  EXPECT_FALSE(data->get("statsData")->contains("fileCountFailureForEngine"));
  EXPECT_EQ(frames[2].to, "monitor:alice");
  EXPECT_EQ(frames[2].message.get("data")->stringFor("Status"), "Success");
  EXPECT_EQ(frames[2].message.get("data")->stringFor("duration"), "00:01:05");
  EXPECT_EQ(logs->logsDataModel().status, "Success");
}

// The manager ends a backup that considered no file without an error; the
// result rule calls it a failure, and the completion frame says the same as
// the day record.
TEST(TarselOperationLogsController, CompletionFrameOfABackupWithNoFilesAgreesWithTheDayRecord) {
  test::LogsWorld world;
  auto logs = world.started(test::LogsWorld::operation(0, 0, 0));
  // The caller reports code 0, but nothing was considered, so the frame must carry completion
  // status 1.
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(0, 0));
  const auto frames = world.sent();
  ASSERT_EQ(frames.size(), 3u);
  const Value* data = frames[1].message.get("operationData");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->integerFor("completionStatus", -1), 1);

  // The day record is read back through the parser, so the check covers the stored status and not
  // only the model in memory.
  daemon::LogParseOperation reader(world.root.readFile(world.logsFolder() + "/LOGXML/03-05-2024.xml"),
                                   world.root.at("home/alice"));
  ASSERT_TRUE(reader.parsedData().has_value());
  ASSERT_EQ(reader.parsedData()->size(), 1u);
  EXPECT_EQ(reader.parsedData()->front().status, "Failure");
  EXPECT_NE(logs->logsDataModel().finalStatusStr.find("There are no files to backup."), std::string::npos);
}

// Compares the two other start types with the interactive case. A scheduled job sends one frame
// more, addressed to "monitors", ahead of the account frame, and tells the account clients not to
// show the summary. A continuous session sends nothing, neither at its start nor at its end.
TEST(TarselOperationLogsController, ScheduledCompletionReachesEveryMonitorContinuousSendsNothing) {
  test::LogsWorld world;
  auto scheduled = world.started(test::LogsWorld::operation(2, 2, 1));
  scheduled->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(1, 1));
  auto frames = world.sent();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].to, "monitors");
  EXPECT_EQ(frames[2].to, "account:acct");
  EXPECT_EQ(frames[2].message.get("operationData")->stringFor("shouldShowDisplaySummary"), "0");

  test::LogsWorld quiet;
  auto cdp = quiet.started(test::LogsWorld::operation(0, 0, 2));
  cdp->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(1, 1));
  EXPECT_TRUE(quiet.sent().empty());
}

// Both sessions write to one file, and the later one goes in front of the earlier one as a
// complete block from header to end. The start times 21:07:03 and 22:07:03 tell the blocks apart.
TEST(TarselOperationLogsController, TwoContinuousSessionsOfADayShareOneLogNewestFirst) {
  test::LogsWorld world;
  auto first = world.started(test::LogsWorld::operation(0, 0, 2));
  first->updateProgressInLogsFileWithMsg(successLine("/one"), nullptr, false);
  first->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(1, 1));
  world.clock->advance(1h);
  auto second = world.started(test::LogsWorld::operation(0, 0, 2));
  second->updateProgressInLogsFileWithMsg(successLine("/two"), nullptr, false);
  second->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(1, 1));

  // The shared name has a leading space and a time of zeros, so it does not depend on when a
  // session starts; that is how the second session finds the file of the first.
  const std::string text = world.root.readFile(world.logsFolder() + "/Backup/ 03-05-2024-00-00-00");
  const auto header2 = text.find("Start time: 03-05-2024 22:07:03");
  const auto line2 = text.find(successLine("/two"));
  const auto end2 = text.find("End time: 03-05-2024 22:07:03");
  const auto header1 = text.find("Start time: 03-05-2024 21:07:03");
  const auto line1 = text.find(successLine("/one"));
  // npos is the largest position. Once the earlier header is known to be found, the less-than
  // checks leading up to it also prove that the three positions before it were found.
  ASSERT_NE(header1, std::string::npos);
  EXPECT_LT(header2, line2);
  EXPECT_LT(line2, end2);
  EXPECT_LT(end2, header1);
  EXPECT_LT(header1, line1);
  EXPECT_EQ(text.find("Tarsel version"), 0u);
  // Each block closes with a space, fifty hyphens and an empty line, and the next header follows
  // directly. The same ending closes the file.
  const std::string hyphens = "\n " + std::string(50, '-') + "\n";
  EXPECT_NE(text.find(hyphens + "\nTarsel version"), std::string::npos) << "the second session ends before the first";
  EXPECT_TRUE(text.ends_with(hyphens + "\n"));

  // The two sessions also share one day record, kept apart from other operations by the _cdp
  // suffix. Its content includes the later start time, so the second session went into the
  // existing record.
  daemon::LogParseOperation reader(world.root.readFile(world.logsFolder() + "/LOGXML/03-05-2024_cdp.xml"),
                                   world.root.at("home/alice"));
  ASSERT_TRUE(reader.parsedData().has_value());
  ASSERT_EQ(reader.parsedData()->size(), 1u);
  EXPECT_EQ(reader.parsedData()->front().optype, "7");
  EXPECT_EQ(reader.parsedData()->front().logname, "03-05-2024_cdp");
  EXPECT_NE(reader.parsedData()->front().content.find("Start time: 03-05-2024 22:07:03!!!"), std::string::npos);
}

// The session log, its companion, the summary, the day record and their
// folders name alice's files: they are hers alone, whatever the umask.
TEST(TarselOperationLogsController, LogFilesBelongToTheProfileUserAndNoOtherUserReadsThem) {
  test::LogsWorld world;
  // A zero umask removes no permission bits, so the modes found on disk are those the code asked
  // for. The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early.
  const mode_t umaskBefore = ::umask(0);
  auto logs = world.started(test::LogsWorld::operation(0, 0, 0));
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(1, 1));
  ::umask(umaskBefore);
  struct Case {
    const char* rel;
    mode_t mode;
  } cases[] = {
      {"/Backup/03-05-2024-21-07-03", 0600},          // the session log
      {"/Backup/03-05-2024-21-07-03_info", 0600},     // its companion
      {"/Backup/03-05-2024-21-07-03.summary", 0600},  // the summary
      {"/LOGXML/03-05-2024.xml", 0600},               // the day record
      {"/Backup", 0700},
      {"/LOGXML", 0700},
      {"", 0700},  // SessionLogsNew
  };
  for (const Case& c : cases) {
    // lstat does not follow a symbolic link, so a link in place of a file or folder would be
    // judged itself and not by its target.
    struct stat st{};
    ASSERT_EQ(::lstat(world.root.at(world.logsFolder() + c.rel).c_str(), &st), 0) << c.rel;
    // 1000 is the user id these tests use for alice.
    EXPECT_EQ(st.st_uid, 1000u) << c.rel;
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so an extra special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.rel;
  }
  // The end block of an online backup names the throttle; the companion file
  // gains its one line break.
  const std::string text = world.root.readFile(world.logsFolder() + "/Backup/03-05-2024-21-07-03");
  EXPECT_NE(text.find("Bandwidth throttle value: 100\n " + std::string(50, '-') + "\n\n"), std::string::npos);
  EXPECT_EQ(world.root.readFile(world.logsFolder() + "/Backup/03-05-2024-21-07-03_info"), "\n");
}

TEST(TarselOperationLogsController, LogFolderLinkedOutOfTheHomeGetsNothingTheUserCouldNotWrite) {
  test::LogsWorld world;
  // Writing a placeholder creates the SessionLogsNew folder, so that the Backup link can be
  // planted in it before the controller first looks there.
  world.writeAliceFile(".local/share/tarsel/SessionLogsNew/placeholder", "");
  std::filesystem::create_directories(world.root.at("etc/secret"));
  std::filesystem::create_symlink(world.root.at("etc/secret"), world.root.at(world.logsFolder() + "/Backup"));
  auto logs = world.started(test::LogsWorld::operation(0, 0, 0));
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(1, 1));
  // The session log, its companion and the summary would all land in this folder if the link were
  // followed, so it must stay empty through both start and completion.
  EXPECT_TRUE(std::filesystem::is_empty(world.root.at("etc/secret")));
}

// One call does the work of a whole session: it writes the start and end entries and a failure
// record carrying the given reason, with no separate start or completion call by the test.
TEST(TarselOperationLogsController, SkippedScheduledJobLeavesAFailureRecordAndNoCompletionFrame) {
  test::LogsWorld world;
  world.writeAliceFile(".local/share/tarsel/acct/LoginDetails.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>isVexlo</key><false/><key>TarselUsername</key><string>acct</string>"
                       "<key>Username</key><string>acct</string></dict></plist>");
  TarselOperationLogsController logs(world.services());
  ScheduleItemFacts item;
  item.profileName = "alice";
  // The item names account and profile together, while the day record must hold the account alone,
  // "acct".
  item.username = "acct: alice";
  logs.displayScheduleLogs(item, "Backup skipped: battery low", true);
  const auto frames = world.sent();
  ASSERT_EQ(frames.size(), 2u);  // the in-progress entry at the start and the end, no completion frame
  for (const auto& f : frames) EXPECT_EQ(f.message.stringFor("type"), "InProgressLog");
  daemon::LogParseOperation reader(world.root.readFile(world.logsFolder() + "/LOGXML/03-05-2024.xml"),
                                   world.root.at("home/alice"));
  // The size is looked at only if parsing gave a value; otherwise the assertion fails without
  // touching an empty optional.
  ASSERT_TRUE(reader.parsedData() && reader.parsedData()->size() == 1u);
  const auto& node = reader.parsedData()->front();
  EXPECT_EQ(node.status, "Failure");
  EXPECT_EQ(node.alert, "Backup skipped: battery low");
  EXPECT_EQ(node.optype, "2");
  EXPECT_EQ(node.uname, "acct");

  test::LogsWorld other;
  other.writeAliceFile(".local/share/tarsel/acct/LoginDetails.plist",
                       world.root.readFile("home/alice/.local/share/tarsel/acct/LoginDetails.plist"));
  TarselOperationLogsController precheck(other.services());
  // The update type has to be set before the call. It silences even the two in-progress frames
  // that the same item produced above; a second world keeps those frames out of this count.
  precheck.logsDataModel().LogsUpdateType = TarselLogsDataModel::kSkippedByPreStartCheck;
  precheck.displayScheduleLogs(item, "No network", true);
  EXPECT_TRUE(other.sent().empty());
}

TEST(TarselOperationLogsController, ScheduledOnlineBackupFailureCountsInTheRepeatedFailureRecord) {
  test::LogsWorld world;
  auto services = world.services();
  auto job = std::make_shared<test::FakeScheduledJobState>();
  job->considered = world.clock->now() - 1h;
  // The job state goes into the services before the controller is built from them.
  services.scheduledJob = job;
  auto logs = std::make_shared<TarselOperationLogsController>(services);
  logs->initializeLogsInfoWithUserData(world.account(), "alice", test::LogsWorld::operation(0, 0, 1), std::nullopt);
  logs->updateTaskStartStatusInLogFiles();
  ProgressFrame progress = test::LogsWorld::completion(0, 0);
  progress.operationData->errorData =
      Value::makeDictionary({{"errorDescription", Value("Server down.\nTry later")}, {"errorCode", Value(5)}});
  logs->updateCompleteStatusInInLogFiles(2, progress);
  const auto record = readPlistFile(world.root.at("var/lib/tarsel/users/acct/BackupFailCount.plist"));
  ASSERT_TRUE(record.isOk());
  EXPECT_EQ(record->integerFor("BackuoFailCount"), 1);
  // The record keeps the message on one line, with the line break turned into a space, while the
  // error model below keeps the text as it came.
  EXPECT_EQ(record->stringFor("BackupFailureMsg"), "Server down. Try later");
  ASSERT_TRUE(logs->errorDataModel().has_value());
  EXPECT_EQ(logs->errorDataModel()->errorDescription(), "Server down.\nTry later");
}

TEST(TarselOperationLogsController, ReplacedComputerErrorIsReworded) {
  test::LogsWorld world;
  auto logs = world.started(test::LogsWorld::operation(0, 0, 0));
  ProgressFrame progress = test::LogsWorld::completion(0, 0);
  // Only the code is supplied, so the sentence expected in both models has to come from the
  // controller's own handling of 1007.
  progress.operationData->errorData = Value::makeDictionary({{"errorCode", Value(1007)}});
  logs->updateCompleteStatusInInLogFiles(2, progress);
  ASSERT_TRUE(logs->errorDataModel().has_value());
  EXPECT_EQ(logs->errorDataModel()->errorDescription(), "This computer has been replaced by another computer.");
  EXPECT_EQ(logs->logsDataModel().errorStr, "This computer has been replaced by another computer.");
}

TEST(TarselOperationLogsController, CutOffStopShowsTheTimeInTheUsersClockAndTheEditHintOnlyInTheSummary) {
  // Each clock style gets a world of its own, so the log and summary of the first pass cannot
  // satisfy the second.
  for (const bool hours24 : {true, false}) {
    SCOPED_TRACE(hours24 ? "24-hour clock" : "12-hour clock");
    test::LogsWorld world;
    // 22:30:00 UTC on the day of the operation.
    test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, "acct",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                               "<key>CutoffTimeKey</key><date>2024-03-05T22:30:00Z</date></dict></plist>");
    auto services = world.services();
    auto computer = test::LogsWorld::computer();
    computer->hours24 = hours24;
    services.computer = computer;
    auto logs = std::make_shared<TarselOperationLogsController>(services);
    auto op = test::LogsWorld::operation(0, 0, 1);
    logs->initializeLogsInfoWithUserData(world.account(), "alice", op, std::nullopt);
    logs->updateTaskStartStatusInLogFiles();
    // The cancellation type is set after the start and before completion, as when a running job is
    // stopped; completion picks the cut-off wording from it.
    op->setOperationCancellationType(1);
    logs->updateCompleteStatusInInLogFiles(3, test::LogsWorld::completion(4, 1));
    // The same stored moment is shown in both styles: 22:30 less twelve hours is 10:30 PM.
    const std::string time = hours24 ? "22:30:00" : "10:30:00 PM";
    EXPECT_EQ(logs->logsDataModel().finalStatusStr,
              "Backup operation cancelled due to cut off time (" + time +
                  ") set by you.\nSome files selected for backup may not have been backed up.");
    const std::string rel = world.logsFolder() + "/Backup/03-05-2024-21-07-03";
    // The edit hint takes the place of the sentence about files not backed up, and belongs in the
    // summary alone; the model and the session log must stay free of it.
    EXPECT_NE(world.root.readFile(rel + ".summary")
                  .find("Backup operation cancelled due to cut off time (" + time +
                        ") set by you. Click here to edit the cut-off time.\n"),
              std::string::npos);
    EXPECT_EQ(world.root.readFile(rel).find("Click here"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarsel
