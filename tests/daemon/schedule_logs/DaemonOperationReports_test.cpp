// The reports of an operation beyond its own logs: the session log and its
// upload, the end time and counts, the dashboard summary (to the loopback
// stub of the account server), the administrator console's notification and
// the scheduled-job notification with its e-mail.
#include "daemon/schedule_logs/reports/DaemonOperationReports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>

#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/FakeConsoleUser.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture runs the operation logs against a loopback account server over TLS, with alice at
// the screen and her notification settings on disk. started() builds a logs controller whose
// reports write to the temporary root, the stub, the notification center and the world's monitors.
// A test then advances the clock, completes the operation and compares what reached each place.
// The web-service configuration is shared by the whole process, so the constructor points it at
// the stub and the destructor clears it.
class OperationReports : public ::testing::Test {
 protected:
  // The certificates are written below world.root, so world must be built first. Members are built
  // in the order of their declaration, which is why world stands before pki, and pki before the
  // stub that uses its files.
  OperationReports() : pki(world.root.at("/tmp/pki")) {
    test::StubServer::Options options;
    options.chainFile = pki.server.chainFile;
    options.keyFile = pki.server.keyFile;
    stub = std::make_unique<test::StubServer>(world.root.at("/tmp/stub"), options);
    WebServiceConfig::setCurrent(
        stub->config(pki.rootFile, pki.rootFile, world.root.at("/var/lib/tarsel/whitelist.plist")));
    console->set(std::string("alice"));
    // Notices are stored under the world's mutex. The registration is keyed by this, which the
    // destructor uses to remove it.
    observer = center.addObserver("logOperationStatus", this, [this](const Value& info) {
      std::lock_guard lock(world.mu);
      adminNotices.push_back(info);
    });
    // Alice's notification settings for the account: desktop and e-mail after every job.
    world.writeAliceFile(".local/share/tarsel/acct/NotificationDetails.plist",
                         "<plist version=\"1.0\"><dict><key>desktopNotfnState</key><true/>"
                         "<key>notifyMe</key><integer>0</integer><key>emailEnableState</key><integer>1</integer>"
                         "<key>emailIDs</key><string>a@x.test; b@x.test</string></dict></plist>");
  }
  ~OperationReports() override {
    center.removeObserver(this);
    // Without this, later tests in the same process would go on using a configuration for a stub
    // server that no longer exists.
    WebServiceConfig::setCurrent(std::nullopt);
  }

  // The returned reports hold raw pointers to the fixture's center and the world's clock, so they
  // must not outlive the fixture. A null dashboard leaves the operation without a remote client,
  // which is what most callers here want.
  std::shared_ptr<DaemonOperationReports> reports(std::shared_ptr<const RemoteDashboard> dashboard = nullptr) {
    DaemonOperationReports::Services s;
    s.dashboard = std::move(dashboard);
    s.center = &center;
    s.sessionLog.clock = world.clock.get();
    s.sessionLog.threads = std::make_shared<test::InlineThreads>();
    // The fake passes each request to the fixture's own upload(), so a test finds the uploaded
    // files under "server" with readFile.
    s.sessionLog.upload =
        std::make_shared<test::FakeAuxiliaryUpload>([this](const AuxiliaryUploadRequest& r) { return upload(r); });
    s.scheduleLogs.clock = world.clock.get();
    s.scheduleLogs.accounts = world.accounts;
    s.scheduleLogs.consoleUser = console;
    s.scheduleLogs.computer = test::LogsWorld::computer();
    s.scheduleLogs.monitors = std::make_shared<test::LogsWorld::Monitors>(world);
    s.scheduleLogs.forms = std::make_shared<PostedReportForm>();  // to the stub server
    return std::make_shared<DaemonOperationReports>(std::move(s));
  }

  // The engine's auxiliary upload: the listed files arrive under "server".
  AuxiliaryUploadResult upload(const AuxiliaryUploadRequest& r) {
    std::ifstream list(r.listFile);
    std::string line;
    while (std::getline(list, line)) {
      // A blank line has to be skipped, because taking substr(1) of the text would throw for an
      // empty line.
      if (line.empty()) continue;
      // Both leading slashes are cut, since an absolute right-hand side would replace the path
      // built so far. A session text ends up at
      // server/backup_restore_logs_do_not_delete/Alices-Mac/log/ under its own name.
      const fs::path to = fs::path(world.root.at("server")) / r.serverPath.substr(1) / line.substr(1);
      fs::create_directories(to.parent_path());
      fs::copy_file(r.sourceFolder + line.substr(1), to, fs::copy_options::overwrite_existing);
    }
    return {};
  }

  TarselUserData account() const {
    TarselUserData u = world.account();
    // The password is stored encrypted and the dashboard must receive it in plain form. It
    // contains "&" and "=" because those separate form fields: sent unescaped, "pa&ss=word" would
    // arrive as the password "pa" and a second field "ss".
    u.setPassword(MervoExtension::encryptedString("pa&ss=word"));
    return u;
  }

  // Type 0 is an online backup and type 2 a restore. Start 0 is an interactive run, 1 a scheduled
  // one and 2 a continuous backup.
  std::shared_ptr<TarselOperationLogsController> started(int type, int start,
                                                         std::shared_ptr<const RemoteDashboard> dashboard = nullptr) {
    auto services = world.services();
    services.reports = reports(std::move(dashboard));
    auto logs = std::make_shared<TarselOperationLogsController>(services);
    // The user data and the operation have to be set before the start status is written, since the
    // log names and headings depend on them.
    logs->initializeLogsInfoWithUserData(account(), "alice", test::LogsWorld::operation(type, type == 2 ? 2 : 0, start),
                                         std::nullopt);
    logs->updateTaskStartStatusInLogFiles();
    return logs;
  }



  // The folder name comes from the computer's name: "Alice's Mac" loses its apostrophe and gets a
  // hyphen for the space. The e-mail keeps the name as it is.
  std::string uploadFolder() const { return "var/lib/tarsel/users/acct/SessionUpload/Alices-Mac/"; }

  NotificationCenter center;
  test::LogsWorld world;
  test::TestPki pki;
  std::unique_ptr<test::StubServer> stub;
  // The reports share this object, so a test can change who is at the screen through the fixture.
  std::shared_ptr<FakeConsoleUser> console = std::make_shared<FakeConsoleUser>();
  NotificationCenter::ObserverId observer{};
  std::vector<Value> adminNotices;
};

TEST_F(OperationReports, AScheduledOnlineBackupReportsToEveryPlace) {
  auto logs = started(0, 1);
  // The line carries "&" and "=" to show that the session text keeps them as they are, without any
  // escaping.
  logs->updateProgressInLogsFileWithMsg(std::string("[Full Backup] File: /a&b=c File size: 1 bytes"), nullptr, true);
  // The start was at 21:07:03, so 65 seconds later the end is 21:08:08. The two moments differ so
  // that the checks below can tell a start time from an end time.
  world.clock->advance(65s);
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(3, 3));
  // Everything after this depends on the final word: it gives the letter "S" on the dashboard and
  // "Successful Backup" in the mail's subject.
  ASSERT_EQ(logs->logsDataModel().status, "Success");

  // The session text and the day record reach the account's log folder.
  const std::string server = "server/backup_restore_logs_do_not_delete/Alices-Mac/";
  // The session text is named after the start, 210703, while the day record below is named after
  // the end, 210808.
  const std::string session = world.root.readFile(server + "log/03-05-2024_03052024210703.txt");
  EXPECT_EQ(session.rfind("Backup set content:\n", 0), 0u) << session;
  // The progress line ends in a carriage return and a line feed, unlike the heading, which ends in
  // a line feed alone.
  EXPECT_NE(session.find("[Full Backup] File: /a&b=c File size: 1 bytes\r\n"), std::string::npos);
  EXPECT_NE(session.find("Bandwidth throttle value: "), std::string::npos);
  const std::string day = world.root.readFile(server + "03-05-2024_03052024210808.xml");
  EXPECT_EQ(day.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><records><record>", 0), 0u) << day;
  EXPECT_NE(day.find("<status>Success</status>"), std::string::npos);
  EXPECT_NE(day.find("<optype>Scheduled backup</optype>"), std::string::npos) << day;
  // The record points to its session text by file name, so this must match the name uploaded
  // above, with the start time in it.
  EXPECT_NE(day.find("<lpath><![CDATA[03-05-2024_03052024210703.txt]]></lpath>"), std::string::npos) << day;
  EXPECT_NE(day.find("<datetime>03-05-2024 21:08:08</datetime>"), std::string::npos);

  // End time and counts stay in the upload folder for the machine details.
  EXPECT_EQ(world.root.readFile(uploadFolder() + "BackupTime.txt"), "2024-03-05 21:08:08");
  auto counts = readPlistFile(world.root.at(uploadFolder() + "FileCountInfo.plist"));
  ASSERT_TRUE(counts);
  // The whole dictionary is compared, so an extra or missing key fails too. The counts are stored
  // as strings, not as numbers.
  EXPECT_EQ(*counts, Value::makeDictionary({{"opType", Value("Backup")},
                                            {"FileCount", Value("3")},
                                            {"totalSize", Value(MVUtility::formatedFileSizeAsString(0))},
                                            {"SuccessCount", Value("3")}}));

  // The dashboard summary, every value as the account server decodes it.
  const auto summaries = stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi");
  ASSERT_EQ(summaries.size(), 1u);
  // Comparing the complete form also catches an unexpected field. The password arrives whole,
  // which shows that its "&" and "=" were escaped on the way.
  EXPECT_EQ(*summaries[0].get("form"), Value::makeDictionary({{"username", Value("acct")},
                                                              {"password", Value("pa&ss=word")},
                                                              {"device_type", Value("2")},
                                                              {"backup_status", Value("S")},
                                                              {"backup_type", Value("1")},
                                                              {"backup_quota", Value(MVUtility::formatedFileSizeAsString(0))},
                                                              {"backup_date", Value("2024-03-05 21:08:08")},
                                                              {"device_name", Value("Alices-Mac")},
                                                              {"backup_file_count", Value("3")},
                                                              {"backup_success_file_count", Value("3")},
                                                              {"backup_failure_file_count", Value("0")},
                                                              {"existing_file_count", Value("0")}}));

  // The desktop notification to alice's monitor.
  std::optional<Value> shown;
  // Other messages may have been sent as well, so the loop picks out this type. The assertion
  // after it keeps an absent notification from being dereferenced.
  for (const auto& f : world.sent())
    if (f.message.stringFor("type") == "ShowDesktopNotification") {
      EXPECT_EQ(f.to, "monitor:alice");
      shown = *f.message.get("data");
    }
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->stringFor("Username"), "acct");
  EXPECT_EQ(shown->stringFor("SuccessCount"), "3");
  EXPECT_EQ(shown->stringFor("TotalCount"), "3");
  // With three of three files done the failure count is left out, not sent as zero.
  EXPECT_FALSE(shown->contains("FailureCount"));
  EXPECT_EQ(*shown->get("isLocalBackup"), Value(false));
  EXPECT_EQ(*shown->get("ShowDisableOption"), Value(true));
  EXPECT_EQ(shown->stringFor("PercentageQuota"), "0");

  // The e-mail report.
  const auto mails = stub->requestsTo("/cgi-bin/Notify_email_tarsel");
  ASSERT_EQ(mails.size(), 1u);
  const Value* form = mails[0].get("form");
  EXPECT_EQ(form->stringFor("EMAIL"), "a@x.test,,b@x.test");
  EXPECT_EQ(form->stringFor("SUBJECT"), "Backup Status Report [acct] [Backed up file(s): 3 of 3] [Successful Backup]");
  const std::string content = form->stringFor("CONTENT");
  EXPECT_EQ(content.rfind("\nDear Tarsel Backup User (acct),\n\nComputer name: Alice's Mac\n\n", 0), 0u) << content;
  // The mail adds the profile's name to the operation type; the day record above has "Scheduled
  // backup" without it.
  EXPECT_NE(content.find("Operation type: Scheduled backup_alice"), std::string::npos) << content;
  EXPECT_NE(content.find("\n\nRegards,\nTarsel Backup Support\nTarsel version: "), std::string::npos);

  // The administrator console.
  ASSERT_EQ(adminNotices.size(), 1u);
  EXPECT_EQ(adminNotices[0].stringFor("Type"), "BackupStatus");
  EXPECT_EQ(adminNotices[0].get("Data")->stringFor("Status"), "0_0");
  EXPECT_EQ(adminNotices[0].stringFor("ProfileName"), "alice");
}

// The profile's remote client as the operation's logs reach it.
class RecordingClient final : public RemoteProgressChannels, public RemoteDashboard {
 public:
  // Each call is stored as a word for its kind followed by the item, so a single list keeps the
  // order across all the methods.
  void replacePendingProgressItems(const std::string& item) override { record("replace " + item); }
  void appendProgressItem(const std::string& item) override { record("append " + item); }
  void emptyPendingProgressItems() override { record("empty"); }
  std::optional<std::string> serverTime() const override { return urlEncode::encryptServerTime(std::int64_t{1709672800}); }
  void sendBackupStatusPush(const std::string& request, std::function<void(bool)> answered) override {
    // The part after "?" is cut off, so the first and the final status push look the same in the
    // list.
    record("push " + request.substr(0, request.find('?')));
    // The answer is given at once, as for a server that took the push. The lock in record() is
    // already released, so the callback may call this client again.
    answered(true);
  }
  std::shared_ptr<RemoteProgressChannels> channelsForProfile(const std::string&) const override {
    // The method is const but has to give out a pointer that can be changed, hence the cast. Until
    // self is set, lock() gives null and the logs find no channel.
    return std::const_pointer_cast<RecordingClient>(self.lock());
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // An item is cut just after its desc value, because the rest may vary. The 6 skips the
    // characters of desc=" and the 1 keeps the closing quote, so an item described as "?stop" is
    // kept up to that quote. Events without an item, such as "empty", stay whole.
    for (const auto& e : events) out.push_back(e.substr(0, e.find(" <item desc=\"") == std::string::npos
                                                             ? e.size()
                                                             : e.find("\"", e.find("desc=\"") + 6) + 1));
    return out;
  }
  // The pointer is weak because a shared pointer to itself would keep the client alive for good.
  std::weak_ptr<RecordingClient> self;

 private:
  void record(const std::string& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// An online backup's logs drive its profile's remote dashboard: the status
// and the preparing item at the start, the progress handed over by the
// operation, the stop item and the final status at the end. A continuous
// backup sends none of it.
TEST_F(OperationReports, TheLogsDriveTheRemoteDashboardExceptForAContinuousBackup) {
  auto client = std::make_shared<RecordingClient>();
  // This must come before started(), since the first push and the preparing item are already sent
  // while the operation starts.
  client->self = client;
  auto logs = started(0, 0, client);
  world.clock->advance(6s);
  const Value progress = Value::makeDictionary(
      {{"progressData", Value::makeDictionary({{"filename", Value("/a")}, {"RemotePercentage", Value("10")}})},
       {"enumCompleted", Value(true)}});
  logs->sendRemoteOperationProgressWithData(progress);
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(3, 3));
  // The comparison fixes the order as well as the kinds: the stop item replaces what is pending,
  // and only then does the final status go out.
  EXPECT_EQ(client->kinds(), (std::vector<std::string>{"push /push", "append <item desc=\"MSG_PREP_FILE_LIST\"",
                                                       "empty", "append <item desc=\"\"", "replace <item desc=\"?stop\"",
                                                       "push /push"}));

  // A second client starts with an empty list, so nothing recorded by the interactive backup can
  // hide a call made here.
  auto quiet = std::make_shared<RecordingClient>();
  quiet->self = quiet;
  auto cdp = started(0, 2, quiet);
  world.clock->advance(6s);
  cdp->sendRemoteOperationProgressWithData(progress);
  cdp->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(3, 3));
  // The same steps as above leave no event at all, not even the status push at the start.
  EXPECT_TRUE(quiet->kinds().empty());
}

TEST_F(OperationReports, AnInteractiveRestoreSendsNoDashboardAndNoNotification) {
  auto logs = started(2, 0);
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(2, 2));
  EXPECT_TRUE(stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi").empty());
  EXPECT_TRUE(stub->requestsTo("/cgi-bin/Notify_email_tarsel").empty());
  EXPECT_TRUE(adminNotices.empty()) << "restores tell the console only for sub-accounts";
  const std::string session =
      world.root.readFile("server/backup_restore_logs_do_not_delete/Alices-Mac/log/03-05-2024_03052024210703.txt");
  // The heading shows that the session text is still written and uploaded for a restore, even
  // though nobody is notified.
  EXPECT_EQ(session.rfind("Restore set content:\n", 0), 0u);
}

TEST_F(OperationReports, NobodyAtTheScreenGetsNoDesktopNotificationButTheMailGoes) {
  // The screen is emptied before the operation starts, so no part of the run sees alice there. Her
  // settings file is still in place, and the mail is sent from it.
  console->set(std::nullopt);
  auto logs = started(0, 1);
  logs->updateCompleteStatusInInLogFiles(0, test::LogsWorld::completion(3, 3));
  for (const auto& f : world.sent()) EXPECT_NE(f.message.stringFor("type"), "ShowDesktopNotification");
  EXPECT_EQ(stub->requestsTo("/cgi-bin/Notify_email_tarsel").size(), 1u);
}

// The word is matched as a whole: "Success*" gives "C" and not "S", though it begins like
// "Success". The empty word gives "C" as well. The functions are called without an object, so no
// stub server or fixture is needed.
TEST(OperationReportsRules, DashboardStatusLetters) {
  const std::pair<const char*, const char*> cases[] = {
      {"Success", "S"}, {"Failure", "F"}, {"Success*", "C"}, {"Cancelled", "C"}, {"", "C"}};
  for (const auto& [word, letter] : cases) EXPECT_EQ(DaemonOperationReports::dashboardStatus(word), letter) << word;
  EXPECT_EQ(ClientOnlineLogController::getOperationType("Local Backup"), 0);
  EXPECT_EQ(ClientOnlineLogController::getOperationType("Continuous Backup"), 7);
  EXPECT_EQ(ClientOnlineLogController::getOperationType("Schedule Restore"), 11);
}

}  // namespace
}  // namespace tarsel
