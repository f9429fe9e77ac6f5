// Every message of the table, sent as a real frame over a loopback connection,
// reaches its handler; the ignored names reach none.
#include <gtest/gtest.h>

#include "daemon/core/messages/DaemonNotifications.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;
using test::Peer;

// Drives a running controller from the outside and judges it by two outputs: the call log shared
// by the fakes and the daemon's trace. The fixture builds the harness, lets its start-up finish,
// then connects one peer, over which a test sends its frames one after another. A test clears the
// log, sends a message and waits for the expected call. Where nothing may happen, a
// "StopSizeCalculation" message follows on the same connection. Its log entry proves that the
// message ahead of it has been dealt with, so the log can then be compared as a whole.
constexpr const char* kUser = "alice@example.com";

class MessageDispatchTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here returns early and the test body does not run, but GoogleTest
  // still calls TearDown(). The harness or the peer may then never have been created.
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the test peer must be root to act for every profile";
    h = std::make_unique<ControllerHarness>();
    // Turns the posted notification into a log line made of its name and its JSON, so the
    // "LogReports" and "RegisterAlerts" rows can wait for it like any call of a fake. The observer
    // is registered under the fixture's address, the key by which TearDown() removes it.
    h->notifications.addObserver(std::string(kLogOperationStatusNotification), this, [this](const Value& info) {
      h->fakes.log.add("notification.logOperationStatus" + info.toJson());
    });
    h->start();
    // The start-up's background work is done before the log is read.
    ASSERT_TRUE(h->fakes.log.waitFor("remote.startRemoteManage"));
    // Both start-up calls are awaited because a late one, logged after a test's clear(), would
    // break the checks that compare the whole log with a single entry.
    ASSERT_TRUE(h->fakes.log.waitFor("remote.startAdminChannel"));
    peer = std::make_unique<Peer>(h->port());
    ASSERT_TRUE(peer->connected());
  }
  // Also runs after a skipped set-up, hence the null check on the harness; resetting an empty peer
  // does nothing. The observer goes first because its lambda uses both the fixture and the
  // harness, and the peer is closed before the harness it is connected to is destroyed.
  void TearDown() override {
    if (h) h->notifications.removeObserver(this);
    peer.reset();
    h.reset();
  }
  std::unique_ptr<ControllerHarness> h;
  std::unique_ptr<Peer> peer;
};

// All rows share one harness and one connection, so what a row starts, such as the online backup
// of the "BackupRestore" row, is not undone before the next. A new handled message belongs here as
// a row with a call that shows its handler ran.
TEST_F(MessageDispatchTest, EveryHandledNameReachesItsHandler) {
  const Value who = dict({{"UserName", kUser}, {"Profile", "alice"}});
  // The same account and profile as above under other member names. Messages differ in which
  // spelling they read, so a row must use the pair its handler expects.
  const Value monitorWho = dict({{"tarselUserName", kUser}, {"profileName", "alice"}});
  struct Row {
    const char* type;
    Value data;
    const char* expected;  // a call of the fakes, or "trace:" and a daemon trace text
    // Seconds the harness clock is moved before the result is looked for; 0 leaves the clock
    // alone. "SetPermisson" needs 5, "FullDiskAccess" and "FDAMessage" 1 each, because their work
    // is delayed.
    int advanceSeconds = 0;
  };
  // A row proves that the handler was reached, not that the request was granted. "LocalReIndexing"
  // sends "/etc/shadow", a path the daemon refuses to open, and still passes, because the size
  // calculation it waits for follows a refusal too.
  const Row rows[] = {
      {"PingMessage", monitorWho, "core.sendProgressForOngoingCoreOperationToUser(alice@example.com,alice)"},
      {"SetPermisson", Value(""), "trace:Opening the application folder to the monitors", 5},
      {"BackupRestore",
       dict({{"JobType", "IntBackup"}, {"State", "Start"}, {"UserName", kUser}, {"Profile", "alice"}}),
       "online.backupInitialise"},
      {"StopLocalBackupAndRestartOnlineBackup", who,
       "enumeration.stopLocalBackupAndStartOnlineBackup(alice@example.com,alice)"},
      {"ScThrottlechanged", Value(40), "jobs.bandwidthThrottleVaclueChange40"},
      {"PingFromMonitor", monitorWho, "core.sendProgressForOngoingCoreOperationToUser(alice@example.com,alice)"},
      {"Logout", monitorWho, "size.StopSizeCalculationOfUIDisplay"},
      {"RemoteManage", dict({{"Profile", "alice"}, {"ChannelType", "Scheduler"}, {"UserName", kUser}}),
       "remote.invokeConnectedChannels"},
      {"AutoLogin", monitorWho, "remote.resetRemoteOnLoginForUser(alice@example.com,alice)"},
      {"NormalLogin", monitorWho, "remote.stopAndStartAdminChannelforUser(alice@example.com,alice,-)"},
      {"FullDiskAccess", dict({}), "requests.CheckFullDiskAccessPermissionOfDaemon", 1},
      {"LogReports", dict({{"userName", kUser}, {"profileName", "alice"}}),
       R"(notification.logOperationStatus{"ProfileName":"alice","Type":"LastActivity","UserName":"alice@example.com"})"},
      {"RegisterAlerts", dict({{"UserName", kUser}, {"Alerts", "on"}}),
       R"(notification.logOperationStatus{"Alerts":"on","Type":"RegisterAlerts","UserName":"alice@example.com"})"},
      {"Enumeration", dict({{"type", "NormalEnumeration"}, {"UserName", kUser}, {"Profile", "alice"}}),
       "enumeration.startEnumeration"},
      {"DeleteOperation", who, "enumeration.deleteFilesDB"},
      {"DeleteFilesFromDB", dict({{"Location", "Local"}, {"UserName", kUser}}), "ldb.deleteRecordInLocalDB"},
      {"ExcludeChanged", who, "enumeration.excludeSettingsChanged"},
      {"SaveRootDeviceInfo", dict({{"DeviceInfo", dict({{"device_id", "d1"}})}}),
       R"(enumeration.saveDeviceInfoWithDict{"device_id":"d1"})"},
      {"ArchiveCleanup", who, "enumeration.performArchiveCleanup"},
      {"FireBackupTimer", dict({{"profileName", "alice"}, {"userName", kUser}, {"isCDP", false}}),
       "enumeration.initiateBackupTimer"},
      {"BackupSetChanged", dict({{"ChangeType", "Online"}, {"UserName", kUser}, {"Profile", "alice"}}),
       "size.setShouldOnlineBackupsetChanged"},
      {"ResetBackupStatus", who, "enumeration.resetBackupStatusForAllFilesForUserProfile"},
      {"clientCoreOperation", dict({{"userName", kUser}, {"profileName", "alice"}, {"actionType", 1}}),
       "core.receivedCoreOperationMessageWithDetails"},
      {"bandwidthThrottleChanged", dict({{"userName", kUser}, {"profileName", "alice"}}),
       "core.receivedBandwidthThrottleChangedMessageWithDetails"},
      {"CDPTimer", dict({{"userName", kUser}, {"profileName", "alice"}, {"Enabled", true}}),
       "cdp.receivedCDPUpdateMessageWithDetails"},
      {"StopSizeCalculation", Value(""), "size.StopSizeCalculationOfUIDisplay"},
      {"CalculateSize", dict({{"tarselUserName", kUser}}),
       "size.CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(alice@example.com)"},
      {"RecreateArchiveCleanupDB", dict({{"UserName", kUser}, {"ProfileName", "alice"}}),
       "db.startArchiveCleanupDBRecreation"},
      {"LocalReIndexing", dict({{"DBPath", "/etc/shadow"}, {"UserName", kUser}, {"tarselUserName", kUser}}),
       "size.CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(alice@example.com)"},
      {"StopAllChannel", dict({{"UserName", kUser}}), "remote.stopAdminChannelForUser(alice@example.com)"},
      {"DeduplicationState", who, "serverdb.deduplicationCheckMethodWithDetails"},
      {"FDAMessage", dict({}), "requests.senndFDAMessageToMonitor", 1},
      {"MachineDelete", dict({{"tarselUserName", kUser}}), "remote.removeAllSettingFilesForUser(alice@example.com)"},
      {"StopSync", monitorWho, "requests.stopSyncForUser(alice@example.com,alice)"},
      {"CancelBackupCommand", Value(""), "jobs.cancelBackupProcess"},
      {"ShowProgressCommand", Value(""), "jobs.showProgress"},
  };
  for (const auto& row : rows) {
    // Needed between rows because some expect the same text: "PingMessage" and "PingFromMonitor"
    // both wait for the same progress call, and a line left by the first would satisfy the second.
    h->fakes.log.clear();
    ASSERT_TRUE(peer->send(row.type, row.data)) << row.type;
    if (row.advanceSeconds) {
      // Once a later message on the same connection is handled, this one has
      // been, and its delayed work waits on the clock.
      ASSERT_TRUE(peer->send("StopSizeCalculation", Value("")));
      ASSERT_TRUE(h->fakes.log.waitFor("size.StopSizeCalculationOfUIDisplay")) << row.type;
      // The clock moves only after the message has been handled. Moved earlier, it would pass
      // before the delayed work was scheduled, and that work would then wait for a time that never
      // comes.
      h->clock.advance(std::chrono::seconds(row.advanceSeconds));
    }
    const std::string expected = row.expected;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. substr(6) then drops the six characters of "trace:", leaving "Opening the application
    // folder to the monitors" for the one row that uses it.
    if (expected.rfind("trace:", 0) == 0) {
      EXPECT_TRUE(h->traceHas(expected.substr(6))) << row.type;
    } else {
      EXPECT_TRUE(h->fakes.log.waitFor(expected)) << row.type << " did not reach " << expected;
    }
  }
}

// Each name is sent with a plausible account and profile, so a missing call cannot be put down to
// empty data. "setpermisson" is the handled "SetPermisson" in lower case and shows that names are
// matched with their case.
TEST_F(MessageDispatchTest, TheIgnoredAndUnknownNamesReachNoHandler) {
  for (const char* name : {"OpenDesktopNotification", "ShowDesktopNotification", "SetToolTip",
                           "ScheduledBackupStatus", "OpenWindowforUpgrade", "OpenWindowToViewFile", "SetPauseState",
                           "SetResumeState", "InProgressLog", "FileEnumeration", "EnumerationNow",
                           "logoutOnMachineDelete", "setpermisson", "NoSuchMessage"}) {
    h->fakes.log.clear();
    ASSERT_TRUE(peer->send(name, dict({{"UserName", kUser}, {"Profile", "alice"}})));
    // A message that is handled, behind it on the same connection.
    ASSERT_TRUE(peer->send("StopSizeCalculation", Value("")));
    ASSERT_TRUE(h->fakes.log.waitFor("size.StopSizeCalculationOfUIDisplay")) << name;
    // The whole log is compared, not searched: a call caused by the name under test would stand
    // beside the marker's entry and make the lists differ.
    EXPECT_EQ(h->fakes.log.calls(), std::vector<std::string>{"size.StopSizeCalculationOfUIDisplay"}) << name;
  }
}

// The handlers are handed to the controller by the program's composition
// root; a controller left without them names what is missing for each message
// instead of failing, and still serves the script commands it answers itself.
TEST_F(MessageDispatchTest, AControllerLeftWithoutItsHandlersTracesAndSkipsEachMessage) {
  // The handlers are taken away on the main queue, and sync() returns only once that is done. The
  // frames sent next therefore meet a controller without handlers, and the lambda's captures by
  // reference stay valid while it runs.
  h->mainQueue.sync([&] { h->controller->setMessageHandlers(nullptr); });
  h->fakes.log.clear();
  ASSERT_TRUE(peer->send("StopSizeCalculation", Value("")));
  ASSERT_TRUE(peer->send("CancelBackupCommand", Value("")));
  // "StopSizeCalculation" cannot be the marker here, since it needs the missing handlers. The
  // script command sent behind it takes that part, and its entry standing alone in the log shows
  // that the first message was skipped.
  ASSERT_TRUE(h->fakes.log.waitFor("jobs.cancelBackupProcess"));
  EXPECT_EQ(h->fakes.log.calls(), std::vector<std::string>{"jobs.cancelBackupProcess"});
  EXPECT_TRUE(h->traceHas("Message StopSizeCalculation: not available in this program: message handlers; skipped"));
}

// Covers three depths of malformed input: a member of the wrong type, data that is no object, and
// a frame whose type is no text. The valid message behind them shows that none of these closes the
// connection or stops the ones that follow.
TEST_F(MessageDispatchTest, AMessageWithAWrongMemberTypeIsSkippedAndTheNextIsServed) {
  h->fakes.log.clear();
  ASSERT_TRUE(peer->send("CalculateSize", dict({{"tarselUserName", 42}})));
  ASSERT_TRUE(peer->send("PingFromMonitor", Value("alice")));
  // This frame is encoded by hand so that its "type" can be the number 14 instead of a message
  // name.
  ASSERT_TRUE(peer->sendBytes(encodeMessageFrame(dict({{"type", 14}, {"data", dict({})}}))));
  ASSERT_TRUE(peer->send("CalculateSize", dict({{"tarselUserName", kUser}})));
  ASSERT_TRUE(h->fakes.log.waitFor("size.CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(alice@example.com)"));
  // Two "CalculateSize" messages were sent, one naming the account as 42. A count of one means
  // that only the valid one got through.
  EXPECT_EQ(h->fakes.log.calls().size(), 1u);
  EXPECT_TRUE(h->traceHas("Message CalculateSize refused: member \"tarselUserName\" is not a string"));
  EXPECT_TRUE(h->traceHas("Message PingFromMonitor refused: \"data\" is not an object"));
  EXPECT_TRUE(h->traceHas("a message without a text \"type\" skipped"));
}

// A core-operation frame is read once, at the entry: a malformed one is
// refused there with a trace line and never reaches the pipeline.
TEST_F(MessageDispatchTest, AMalformedCoreOperationFrameIsRefusedAtTheEntryWithATraceLine) {
  struct Case {
    const char* what;
    Value data;
    const char* trace;
  };
  // Each case has a single fault, so the reason in the trace can come from nothing else. 12 is the
  // first value past the range 0-11, and the case with the extra "cancel" carries action 3, which
  // is still within 0-3.
  const Case cases[] = {
      {"an operation type as text",
       dict({{"userName", kUser}, {"profileName", "alice"}, {"operationType", "0"}, {"operationDetailedType", 0},
             {"operationStartType", 0}}),
       "member \"operationType\" is not an integer"},
      {"a start without its start type",
       dict({{"userName", kUser}, {"profileName", "alice"}, {"operationType", 0}, {"operationDetailedType", 0}}),
       "start request: missing operationStartType"},
      {"an unknown detailed type",
       dict({{"userName", kUser}, {"profileName", "alice"}, {"operationType", 0}, {"operationDetailedType", 12},
             {"operationStartType", 0}}),
       "member \"operationDetailedType\" is outside 0-11"},
      {"an unknown member", dict({{"userName", kUser}, {"profileName", "alice"}, {"actionType", 3}, {"cancel", 1}}),
       "unknown member \"cancel\""},
      {"an unknown action", dict({{"userName", kUser}, {"profileName", "alice"}, {"actionType", 7}}),
       "member \"actionType\" is outside 0-3"},
  };
  for (const auto& c : cases) {
    h->fakes.log.clear();
    ASSERT_TRUE(peer->send("clientCoreOperation", c.data)) << c.what;
    // A message that is handled, behind it on the same connection.
    ASSERT_TRUE(peer->send("StopSizeCalculation", Value("")));
    ASSERT_TRUE(h->fakes.log.waitFor("size.StopSizeCalculationOfUIDisplay")) << c.what;
    EXPECT_EQ(h->fakes.log.calls(), std::vector<std::string>{"size.StopSizeCalculationOfUIDisplay"}) << c.what;
    // The trace line repeats the refused data as JSON, which ties it to this case: no two cases
    // send the same data. The reason is looked for separately below.
    EXPECT_TRUE(h->traceHas("Refused clientCoreOperation " + c.data.toJson() + " : ")) << c.what;
    EXPECT_TRUE(h->traceHas(c.trace)) << c.what;
  }
}

// A "BackupRestore" frame is read into its typed request at the door: a
// malformed one is refused there with a trace line naming the member, and the
// requests around it (on the same connection, for the same operation) are
// served as if it had never come.
TEST_F(MessageDispatchTest, ABackupRestoreFrameIsReadAtTheDoorAndAMalformedOneIsRefusedAlone) {
  // Builds a complete request and then sets the extra members over it, so a case can replace a
  // valid member as well as add one: {"JobType", 1} turns the text "IntBackup" into a number. It
  // cannot leave a member out, which is why the case without "State" builds its own dictionary.
  auto frame = [](const char* job, const char* state, std::initializer_list<std::pair<const std::string, Value>> more) {
    Value data = dict({{"JobType", job}, {"State", state}, {"UserName", kUser}, {"Profile", "alice"}});
    for (const auto& [k, v] : more) data.set(k, v);
    return data;
  };
  struct Row {
    const char* what;
    Value data;
    const char* expected;  // the fake's call, or "refused:" and the trace's reason
  };
  // The order matters. The first row starts an online backup, and the later pause, throttle and
  // stop rows act on that same backup, so they pass only if the refused requests between them left
  // it running. Near misses are included: "Backup" for "IntBackup" and "stop" for "Stop".
  const Row rows[] = {
      {"an online backup starts", frame("IntBackup", "Start", {{"isRemoteStart", true}}), "online.backupInitialise"},
      {"a stop whose job type is a number", frame("IntBackup", "Stop", {{"JobType", 1}}),
       "refused:BackupRestore: member \"JobType\" is not a string"},
      {"a stop of no job", frame("Backup", "Stop", {}), "refused:BackupRestore: member \"JobType\" names no job"},
      {"a pause without its state", dict({{"JobType", "IntBackup"}, {"UserName", kUser}, {"Profile", "alice"}}),
       "refused:BackupRestore: member \"State\" is missing"},
      {"a stop in lower case", frame("IntBackup", "stop", {}), "refused:BackupRestore: member \"State\" names no state"},
      {"a stop with a flag as text", frame("IntBackup", "Stop", {{"isRemoteStart", "YES"}}),
       "refused:BackupRestore: member \"isRemoteStart\" is not a boolean"},
      {"the running backup still pauses", frame("IntBackup", "Pause", {}), "online.pauseProcess"},
      {"and takes a new throttle", frame("IntBackup", "BandwidthChanged", {{"Bandwidthvalue", 30}}),
       "online.bandwidthThrottleChange(30)"},
      {"a restore with a drag list that is not an object", frame("IntRestore", "Start", {{"dragDrop", Value("x")}}),
       "refused:BackupRestore: member \"dragDrop\" is not an object"},
      {"a restore of dragged items starts at their location",
       frame("IntRestore", "Start", {{"dragDrop", dict({{"restoreLocation", "/home/alice/Desktop"}})}}),
       R"(restore.initializeRestoreAtLocation("/home/alice/Desktop"))"},
      {"a version restore with its path as a number", frame("VersionRestore", "Start", {{"versionFilePath", 5}}),
       "refused:BackupRestore: member \"versionFilePath\" is not a string"},
      {"the running backup still stops", frame("IntBackup", "Stop", {}), "online.stopProcess"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    h->fakes.log.clear();
    ASSERT_TRUE(peer->send("BackupRestore", row.data));
    const std::string expected = row.expected;
    if (expected.rfind("refused:", 0) == 0) {
      // A message that is handled, behind it on the same connection.
      ASSERT_TRUE(peer->send("StopSizeCalculation", Value("")));
      ASSERT_TRUE(h->fakes.log.waitFor("size.StopSizeCalculationOfUIDisplay"));
      EXPECT_EQ(h->fakes.log.calls(), std::vector<std::string>{"size.StopSizeCalculationOfUIDisplay"});
      // substr(8) drops "refused:" and keeps the reason, which itself begins with the message
      // name. The case without a state thus looks for: Message BackupRestore refused:
      // BackupRestore: member "State" is missing.
      EXPECT_TRUE(h->traceHas("Message BackupRestore refused: " + expected.substr(8)));
    } else {
      EXPECT_TRUE(h->fakes.log.waitFor(expected)) << "did not reach " << expected;
    }
  }
  // The version restore's choice reaches its controller as typed.
  h->fakes.log.clear();
  // The restore started by the dragged-items row has not been stopped yet, so it is ended before a
  // version restore is requested.
  ASSERT_TRUE(peer->send("BackupRestore", frame("IntRestore", "Stop", {})));
  ASSERT_TRUE(h->fakes.log.waitFor("restore.stopProcess"));
  // The test itself reports the stopped restore as finished, with the account, job type and
  // profile it was started under. sync() makes sure the controller has taken this in before the
  // next frame is sent.
  h->mainQueue.sync([&] { h->controller->OperationFinishedForUser(kUser, "IntRestore", "alice"); });
  ASSERT_TRUE(peer->send("BackupRestore", frame("VersionRestore", "Start",
                                                {{"versionFilePath", "/Mac1/a.txt"}, {"versionSelected", 3},
                                                 {"mpcName", "Mac1"}})));
  EXPECT_TRUE(h->fakes.log.waitFor("restore.version(/Mac1/a.txt 3 Mac1)"));
}

// A well-formed announcement of either type logs a progress call, as the table of handled names
// shows. A log holding only the marker therefore means the refused announcement was not acted on.
TEST_F(MessageDispatchTest, AMalformedAnnouncementIsRefusedWithATraceLineAndRegistersNothing) {
  struct Case {
    const char* what;
    const char* type;
    Value data;
    const char* trace;
  };
  const Case cases[] = {
      {"a client's with an unknown member", "PingMessage",
       dict({{"profileName", "alice"}, {"tarselUserName", kUser}, {"admin", true}}), "unknown member \"admin\""},
      {"a monitor's with rows that are not text", "PingFromMonitor",
       dict({{"profileName", "alice"}, {"tarselUserName", kUser}, {"inProgress", Value::makeArray({Value(3)})}}),
       "inProgress"},
  };
  for (const auto& c : cases) {
    h->fakes.log.clear();
    ASSERT_TRUE(peer->send(c.type, c.data)) << c.what;
    ASSERT_TRUE(peer->send("StopSizeCalculation", Value("")));
    ASSERT_TRUE(h->fakes.log.waitFor("size.StopSizeCalculationOfUIDisplay")) << c.what;
    EXPECT_EQ(h->fakes.log.calls(), std::vector<std::string>{"size.StopSizeCalculationOfUIDisplay"}) << c.what;
    EXPECT_TRUE(h->traceHas(std::string("Refused ") + c.type + " " + c.data.toJson() + " : ")) << c.what;
    EXPECT_TRUE(h->traceHas(c.trace)) << c.what;
  }
}

// The request names the account; the daemon reopens only the drive database
// whose place it derives from the mounted volumes and that account, and hands
// the registry the derived path, never the one it was sent.
TEST_F(MessageDispatchTest, LocalReIndexingReopensOnlyTheDriveDatabaseTheDaemonDerives) {
  // Lists the mounted volumes under the harness root: the root itself and one drive at
  // /media/alice/Drive. The folder "NotMounted" used in a case below is absent from it, so a path
  // there belongs to no known drive.
  h->root.writeFile("proc/self/mountinfo", "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                           "36 21 8:17 / /media/alice/Drive rw,relatime shared:2 - ext4 /dev/sdb1 rw\n");
  const std::string drive = h->root.at("media/alice/Drive");
  const std::string folder = drive + "/TarselLocal/alice@example.com/LDB";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(h->root.at("var/lib/tarsel/users/alice@example.com/LDB"));
  RegistryFactories factories;
  // Stands in for opening a local database: it logs the path the registry passes and returns a
  // bare object. A "wrapper(" entry is thus the evidence that a database was opened, and it shows
  // under which path.
  factories.localDatabaseQueueWrapper = [this](const std::string& path, bool) {
    h->fakes.log.add("wrapper(" + path + ")");
    return std::make_shared<RegistryObject>();
  };
  h->registry->setFactories(factories);
  // A de-duplicating account's drive rows live in its computer folders, the
  // others' in the drive's LDB folder.
  const std::string inLdb = folder + "/alice@example.com.mvenc";
  const std::string inMac1 = drive + "/TarselLocal/alice@example.com/LDBNEW/Mac1/alice@example.com.mvenc";
  // Asked of the registry instead of assumed, so the test holds for either kind of account. The
  // layout that applies becomes the accepted path, and the other one joins the refused cases.
  const bool dedup = h->registry->isDedupServerForUserName(kUser);
  const std::string derived = dedup ? inMac1 : inLdb;
  std::string spaced = derived;
  // 13 is the length of "/TarselLocal/". The result names the same file by a different spelling,
  // with "/TarselLocal//./" in the middle. The request is accepted, but the path opened must be
  // the derived spelling, not the one sent.
  spaced.replace(spaced.find("/TarselLocal/"), 13, "/TarselLocal//./");
  struct Case {
    std::string path;
    std::string opened;  // the path handed to the registry; empty: refused
  };
  // The refused paths each miss the derived one in some way: the other layout, another file name,
  // a folder too deep, another account's folder, a drive that is not mounted, the daemon's own
  // data folder, the user's home, a system file and a relative path.
  const Case cases[] = {
      {derived, derived},
      {spaced, derived},
      {dedup ? inLdb : inMac1, ""},
      {folder + "/other.mvenc", ""},
      {drive + "/TarselLocal/alice@example.com/LDBNEW/Mac1/Deeper/alice@example.com.mvenc", ""},
      {drive + "/TarselLocal/bob@example.com/LDB/alice@example.com.mvenc", ""},
      {h->root.at("media/alice/NotMounted/TarselLocal/alice@example.com/LDB/alice@example.com.mvenc"), ""},
      {h->root.at("var/lib/tarsel/users/alice@example.com/LDB/alice@example.com.mvenc"), ""},
      {h->root.at("home/alice/.local/share/tarsel/Databases/Storage/alice@example.com/x.db"), ""},
      {"/etc/shadow", ""},
      {"relative/alice@example.com.mvenc", ""},
  };
  for (const auto& c : cases) {
    h->fakes.log.clear();
    ASSERT_TRUE(peer->send("LocalReIndexing", dict({{"DBPath", c.path}, {"UserName", kUser}, {"tarselUserName", kUser}})));
    // The size calculation follows accepted and refused paths alike, so it signals for every case
    // that the request has been taken up.
    ASSERT_TRUE(h->fakes.log.waitFor("size.CalculateSize")) << c.path;
    // The checks below look at the log once without waiting. Queued work has to finish first, or a
    // missing "wrapper(" entry could merely mean that the opening was still to come.
    h->drain();
    if (c.opened.empty()) {
      EXPECT_FALSE(h->fakes.log.contains("wrapper(")) << c.path;
      EXPECT_TRUE(h->traceHas("LocalReIndexing refused: \"" + c.path + "\"")) << c.path;
    } else {
      // Both accepted cases lead to the same path and the log is cleared between them, so the
      // second passes only if the database is opened anew for each request.
      EXPECT_TRUE(h->fakes.log.contains("wrapper(" + c.opened + ")")) << c.path;
    }
  }
}

}  // namespace
}  // namespace tarsel
