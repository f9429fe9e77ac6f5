/*
 * Checks what a user is told about a scheduled job: the desktop notification, the e-mail form, the
 * language of the texts and the next scheduled item. Each test sets up account files, statistics
 * and the log model, has the fixture build a controller from them, and reads back what was shown
 * or posted. State that must outlast a controller lies in files under the temporary root, while
 * the log model is shared by pointer, so results written to it are visible to the test. Inputs
 * therefore have to be in place before the controller is built.
 */
#include "daemon/schedule_logs/logs/TarselScheduleLogsController.h"

#include <gtest/gtest.h>

#include "foundation/schedule/ScheduleFile.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/FakeConsoleUser.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"
#include "tests/support/AccountSettingsFiles.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// Holds one job's data and collects what the controller sends. make() may be called repeatedly:
// every controller gets the statistics and error as they stand at that moment, but they all write
// into the same log model and the same two lists. The fixture must outlive its controllers, which
// point back into it.
struct Notify {
  // What the notification shows on the monitor and posts to the account
  // server, recorded in the fixture (the server answers "SUCCESS").
  class Outbox final : public MonitorMessageService, public ReportFormService {
   public:
    explicit Outbox(Notify& n) : n_(n) {}
    // The three delivery routes fill one list, so a test counts notifications without depending on
    // the route chosen.
    void toMonitors(const Value& m, long, const std::optional<std::string>&) override { n_.shown.push_back(m); }
    void toClientsOfAccount(const Value& m, long, const std::string&) override { n_.shown.push_back(m); }
    void toClientOfProfile(const Value& m, long, const std::string&, const std::string&) override {
      n_.shown.push_back(m);
    }
    ReportFormOutcome post(const std::string& path, const FormFields& f) override {
      n_.posts.push_back({path, f});
      return ReportFormOutcome{false, std::string("SUCCESS"), ""};
    }

   private:
    // A plain reference: an outbox kept by a controller is usable only while its fixture lives,
    // and the fixture must not be moved.
    Notify& n_;
  };

  // The starting point is a scheduled online backup of account acct by alice, who also sits at the
  // console, ended with "Success*". Tests change only what matters to them.
  explicit Notify(test::LogsWorld& w) : world(w) {
    console->set(std::string("alice"));
    logs.profile = "alice";
    logs.status = "Success*";
    logs.operationDetailName = "Backup";
    logs.operationTypeName = "Backup";
    logs.isIntOrSchForBackupStr = "Scheduled backup";
    op->setOperationType(OnlineBackup);
    op->setOperationDetailedType(OnlineBackupOp);
    op->setOperationStartType(ScheduleStartType);
    op->setOperationNameForTrace("ScheduleBackup");
    user.setUserName("acct");
  }
  TarselScheduleLogsController make() {
    TarselScheduleLogsController::Services s;
    s.clock = world.clock.get();
    s.accounts = world.accounts;
    s.consoleUser = console;
    s.computer = test::LogsWorld::computer();
    // One object serves as both monitor service and form service, so both kinds of output arrive
    // in this fixture.
    auto outbox = std::make_shared<Outbox>(*this);
    s.monitors = outbox;
    s.forms = outbox;
    s.resourceFolder = resources;
    TarselScheduleLogsController c(s);
    c.userObject = user;
    c.operationStatsModel = stats;
    c.opDataModel = op;
    c.errorDataModel = error;
    // Passed by address, unlike the statistics: the controller's notes, such as
    // scheduleEmailLogString, can be read from logs even after a temporary controller is gone.
    c.logsDataModel = &logs;
    return c;
  }
  // Mind the order: considered, successful, already in sync, and failed last with zero as its
  // default. None is derived from the others, so counts(10, 8, 1) leaves the failure count at 0
  // although 8 and 1 make only 9.
  void counts(std::uint64_t considered, std::uint64_t success, std::uint64_t sync, std::uint64_t failure = 0) {
    stats.setFileCountConsideredForEngine(considered);
    stats.setFileCountSuccessForEngine(success);
    stats.setFileCountSyncForEngine(sync);
    stats.setFileCountFailureForEngine(failure);
  }
  // Writes alice's own notification settings; the members go into the plist as given, so they must
  // be well-formed key and value pairs. The administrator's settings are a different file, written
  // by writeAccountSettings.
  void settings(const std::string& members) {
    world.writeAliceFile(".local/share/tarsel/acct/NotificationDetails.plist",
                         "<plist version=\"1.0\"><dict>" + members + "</dict></plist>");
  }
  // Returns the first field of that name. The marker tells an absent field from an empty one, and
  // an index with no post throws instead of reading past the list.
  std::string field(std::size_t post, const std::string& name) const {
    for (const auto& [k, v] : posts.at(post).second)
      if (k == name) return v;
    return "<none>";
  }

  test::LogsWorld& world;
  std::shared_ptr<FakeConsoleUser> console = std::make_shared<FakeConsoleUser>();
  TarselLogsDataModel logs;
  std::shared_ptr<TarselOperationDataModel> op = std::make_shared<TarselOperationDataModel>();
  TarselUserData user;
  TarselCoreOperationStatsModel stats;
  std::optional<TarselOperationErrorDataModel> error;
  std::string resources;
  std::vector<Value> shown;
  std::vector<std::pair<std::string, FormFields>> posts;
};

TEST(TarselScheduleLogsController, DesktopPayloadOfAMostlySuccessfulJob) {
  test::LogsWorld world;
  Notify n(world);
  n.settings("<key>desktopNotfnState</key><true/>");
  n.counts(10, 8, 1);
  n.logs.errorStr = "\nSome files were skipped";
  n.logs.pathForDetailsLogFile = "/home/alice/log";
  // No message is passed in, so the text has to come from the log model: errorStr while the job is
  // "Success*", with its leading line break removed.
  n.make().showDesktopNotificationWithErrorMsg(std::nullopt, true);
  ASSERT_EQ(n.shown.size(), 1u);
  EXPECT_EQ(n.shown[0].stringFor("type"), "ShowDesktopNotification");
  // This refers into the first element of shown. The next notification appends to that vector and
  // may move its elements, so the reference must not be used after it.
  const Value& p = *n.shown[0].get("data");
  EXPECT_EQ(p.stringFor("SuccessCount"), "8");
  EXPECT_EQ(p.stringFor("SyncFileCount"), "1");
  EXPECT_EQ(p.stringFor("TotalCount"), "10");
  // A failure count of zero is left out of the payload, while the other counts travel as strings.
  EXPECT_FALSE(p.contains("FailureCount"));
  // Comparing with a Value checks the type as well: the flag has to be a boolean, not a text such
  // as "0".
  EXPECT_EQ(*p.get("isLocalBackup"), Value(false));
  EXPECT_EQ(*p.get("ShowDisableOption"), Value(true));
  EXPECT_EQ(p.stringFor("ErrorMessage"), "Some files were skipped");
  EXPECT_EQ(p.stringFor("SessionLogPath"), "/home/alice/log");
  EXPECT_EQ(p.stringFor("NextScheduledItem"), "");

  // A cancelled job shows its final sentence instead of the error text.
  n.logs.status = "Cancelled";
  // errorStr is still set from the first half, so this shows that the final sentence wins over it
  // for a cancelled job.
  n.logs.finalStatusStr = "Backup operation cancelled.";
  n.make().showDesktopNotificationWithErrorMsg(std::nullopt, true);
  EXPECT_EQ(n.shown.back().get("data")->stringFor("ErrorMessage"), "Backup operation cancelled.");
}

// The rows show which rule wins. The user's setting decides in the ordinary case, and without
// settings nothing is shown. A repeated-failure alert appears even when the user turned
// notifications off, but without the option to disable them. An administrator's block or an empty
// console suppresses a notification the user had enabled.
TEST(TarselScheduleLogsController, WhoSeesTheDesktopNotification) {
  struct Case {
    const char* settings;
    bool adminBlocks;
    bool console;
    // Goes into LogsUpdateType; 0 stands for an ordinary notification here.
    std::int32_t kind;
    bool shown;
    // Compared only in rows where something is shown.
    bool disableOption;
  } cases[] = {
      {"<key>desktopNotfnState</key><true/>", false, true, 0, true, true},
      {"<key>desktopNotfnState</key><false/>", false, true, 0, false, false},
      {"", false, true, 0, false, false},  // no settings: no desktop state
      {"<key>desktopNotfnState</key><false/>", false, true, TarselLogsDataModel::kRepeatedFailureAlert, true, false},
      {"<key>desktopNotfnState</key><true/>", true, true, 0, false, false},
      {"<key>desktopNotfnState</key><true/>", false, false, 0, false, false},
  };
  for (const auto& c : cases) {
    test::LogsWorld world;
    Notify n(world);
    // An empty text means that no settings file is written at all, which differs from a file that
    // says false.
    if (*c.settings) n.settings(c.settings);
    if (c.adminBlocks)
      test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, "acct",
                                 "<plist version=\"1.0\"><dict><key>adminNotificationEnableState</key><true/></dict></plist>");
    if (!c.console) n.console->set(std::nullopt);
    n.logs.LogsUpdateType = c.kind;
    // The text given here must reach the payload unchanged as its ErrorMessage.
    n.make().showScheduleLogs(std::string("Backup failed for 3 days"), false, false);
    ASSERT_EQ(n.shown.size(), c.shown ? 1u : 0u) << c.settings << c.adminBlocks << c.console << c.kind;
    if (c.shown) {
      EXPECT_EQ(n.shown[0].get("data")->contains("ShowDisableOption"), c.disableOption);
      EXPECT_EQ(n.shown[0].get("data")->stringFor("ErrorMessage"), "Backup failed for 3 days");
    }
  }
}

// The percentage is used divided by total, rounded to a whole number: 125 of 1000 is 12.5 and
// gives 13, 124.9 of 1000 is 12.49 and gives 12. A total of zero must give 0 and not a division by
// zero, and so must a missing details file.
TEST(TarselScheduleLogsController, QuotaPercentageIsRoundedAndAZeroTotalGivesZero) {
  struct Case {
    const char* total;
    const char* used;
    const char* percentage;
  } cases[] = {{"<real>1000</real>", "<real>125</real>", "13"},  // 12.5 rounds away from zero
               {"<real>1000</real>", "<real>124.9</real>", "12"},
               {"<integer>0</integer>", "<real>5</real>", "0"},
               {nullptr, nullptr, "0"}};
  for (const auto& c : cases) {
    test::LogsWorld world;
    Notify n(world);
    // The last row has null pointers, so no file is written and the texts are not touched.
    if (c.total)
      world.root.writeFile("var/lib/tarsel/users/acct/UserDetails.plist",
                           std::string("<plist version=\"1.0\"><dict><key>TOTALQUOTASIZE</key>") + c.total +
                               "<key>USEDQUOTASIZE</key>" + c.used + "</dict></plist>");
    EXPECT_EQ(n.make().constructDetailsforDesktopNotificationWindowForUser("acct").stringFor("PercentageQuota"),
              c.percentage);
  }
  // Scrambled texts are read as numbers.
  test::LogsWorld world;
  Notify n(world);
  // Both sizes are stored as scrambled strings instead of numbers; 50 of 200 must still come out
  // as 25.
  world.root.writeFile("var/lib/tarsel/users/acct/UserDetails.plist",
                       "<plist version=\"1.0\"><dict><key>TOTALQUOTASIZE</key><string>" +
                           MervoExtension::encryptedString("200") + "</string><key>USEDQUOTASIZE</key><string>" +
                           MervoExtension::encryptedString("50") + "</string></dict></plist>");
  // The account type is taken from this separate text file, not from the details plist.
  world.root.writeFile("var/lib/tarsel/users/acct/Plan.txt", "Business");
  const Value d = n.make().constructDetailsforDesktopNotificationWindowForUser("acct");
  EXPECT_EQ(d.stringFor("PercentageQuota"), "25");
  EXPECT_EQ(d.stringFor("AccountType"), "Business");
}

// Under mode 0 both successful jobs send mail. Under mode 1 a success with 5 of 5 files stays
// silent, while a failure, or a success that considered no file, is still reported. The subject
// names the file counts for "Success*" only.
TEST(TarselScheduleLogsController, EmailRulesSubjectsAndForm) {
  struct Case {
    int mode;
    std::string status;
    // The second row backs up 0 files and finds 10 in sync, so a job with nothing to transfer
    // still counts as a full success.
    std::uint64_t considered, success, sync;
    std::string subject;  // empty: no mail
  } cases[] = {
      {0, "Success*", 10, 8, 1, "Backup Status Report [acct] [Backed up file(s): 8 of 10] [Successful Backup*]"},
      {0, "Success", 10, 0, 10, "Backup Status Report [acct] [Successful Backup]"},
      {1, "Success", 5, 5, 0, ""},
      {1, "Success", 0, 0, 0, "Backup Status Report [acct] [Successful Backup]"},
      {1, "Failure", 5, 0, 0, "Backup Status Report [acct] [Failed Backup]"},
  };
  for (const auto& c : cases) {
    test::LogsWorld world;
    Notify n(world);
    n.settings("<key>notifyMe</key><integer>" + std::to_string(c.mode) +
               "</integer><key>emailEnableState</key><integer>1</integer>"
               "<key>emailIDs</key><string>a@x.test; b@x.test</string>");
    n.logs.status = c.status;
    n.counts(c.considered, c.success, c.sync);
    n.logs.opExtraData = "Note: a=b & c";
    n.make().checkForEmailNotification();
    if (c.subject.empty()) {
      EXPECT_TRUE(n.posts.empty()) << c.status;
      continue;
    }
    ASSERT_EQ(n.posts.size(), 1u) << c.status;
    EXPECT_EQ(n.posts[0].first, "/cgi-bin/Notify_email_tarsel");
    // The stored list separates addresses with a semicolon and a space; the form expects two
    // commas and no space.
    EXPECT_EQ(n.field(0, "EMAIL"), "a@x.test,,b@x.test");
    EXPECT_EQ(n.field(0, "SUBJECT"), c.subject);
    // The note reaches the content with its = and & unchanged, so this field is not put through
    // the escaping tested at the end.
    EXPECT_NE(n.field(0, "CONTENT").find("\nNote: a=b & c\n"), std::string::npos);
    EXPECT_EQ(n.logs.scheduleEmailLogString, "Email notification has been sent to: a@x.test,,b@x.test");
  }
  // Each = becomes %3D and each & becomes %26; letters stay as they are.
  EXPECT_EQ(TarselScheduleLogsController::replaceSpecialCharacters("a=b&c=d"), "a%3Db%26c%3Dd");
}

// The recipients come from the user's own settings file: anything that is
// not a list of plain addresses (a header after a line break above all)
// sends no mail.
TEST(TarselScheduleLogsController, RecipientsThatAreNoAddressesGetNoMail) {
  // The last entry holds two well-formed addresses with a tab between them. A tab is no accepted
  // separator, so the whole list is refused, just as one bad entry refuses the good address beside
  // it.
  for (const char* ids : {"a@x.test\r\nBcc: c@evil.test", "a@x.test\nBcc: c@evil.test", "a@x.test, not an address",
                          "a@x.test\tb@x.test"}) {
    SCOPED_TRACE(ids);
    test::LogsWorld world;
    Notify n(world);
    n.settings("<key>notifyMe</key><integer>0</integer><key>emailEnableState</key><integer>1</integer>"
               "<key>emailIDs</key><string>" + std::string(ids) + "</string>");
    n.logs.status = "Failure";
    n.counts(5, 0, 0);
    n.make().checkForEmailNotification();
    EXPECT_TRUE(n.posts.empty());
    // The trace line proves that the recipients were the reason for the silence and not some other
    // mail rule.
    EXPECT_NE(world.root.readFile("var/lib/tarsel/logs/DaemonTrace.log")
                  .find("Email notification: the recipients are no list of e-mail addresses; not sent"),
              std::string::npos);
  }
}

// Code 1001 marks the account as cancelled. Seven jobs are reported, each by a new controller, so
// the count of five can hold only because it is kept in a file of the account.
TEST(TarselScheduleLogsController, ACancelledAccountGetsAtMostFiveMails) {
  test::LogsWorld world;
  Notify n(world);
  n.settings("<key>notifyMe</key><integer>0</integer><key>emailEnableState</key><integer>1</integer>"
             "<key>emailIDs</key><string>a@x.test</string>");
  n.error.emplace();
  n.error->setErrorCode(1001);
  for (int i = 0; i < 7; ++i) {
    auto c = n.make();
    // Has to run before the mail check, as it prepares the data for the notification from the
    // current operation, including the error code.
    c.createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
    c.checkForEmailNotification();
  }
  EXPECT_EQ(n.posts.size(), 5u);
  auto counter = readPlistFile(world.root.at("var/lib/tarsel/users/acct/EmailNotificationAccountCanceled.txt"));
  ASSERT_TRUE(counter);
  // The count stops at 5 after seven rounds: refused mails are not added.
  EXPECT_EQ(counter->integerFor("EmailNotificationCount"), 5);
  EXPECT_TRUE(world.root.exists("var/lib/tarsel/users/acct/AccountCanceled.txt"));
  EXPECT_NE(n.field(0, "CONTENT").find("Contact Tarsel Backup support to re-activate your account."),
            std::string::npos);
  // An administrator's block stops the mail with a note.
  test::writeAccountSettings("NotificationDetailsRootFilePath", "alice", 1000, "acct",
                             "<plist version=\"1.0\"><dict><key>adminNotificationEnableState</key><true/></dict></plist>");
  // Five mails were already the limit, so it is the note in the log model that shows the
  // administrator's block at work.
  n.make().checkForEmailNotification();
  EXPECT_EQ(n.posts.size(), 5u);
  EXPECT_EQ(n.logs.scheduleEmailLogString, "Email notification is blocked by Administrator for user acct");
}

TEST(TarselScheduleLogsController, TextsInTheDesktopApplicationsLanguageAndMissingEntriesAsTheKey) {
  test::LogsWorld world;
  Notify n(world);
  // The resource folder is handed over in make(), so it is set before the first controller is
  // built.
  n.resources = world.root.at("resources");
  world.root.writeFile("resources/fr.lproj/Localizable.plist",
                       "<plist version=\"1.0\"><dict><key>\n\nRegards,</key><string>\n\nCordialement,</string></dict></plist>");
  world.writeAliceFile(".config/tarsel/DesktopApplication.plist",
                       "<plist version=\"1.0\"><dict><key>AppleLanguages</key><array><string>fr</string></array></dict></plist>");
  auto c = n.make();
  // The English text itself is the key, line breaks included; a changed character would miss the
  // entry and return the key instead.
  EXPECT_EQ(c.loadLanguageString("\n\nRegards,"), "\n\nCordialement,");
  EXPECT_EQ(c.loadLanguageString("missing"), "missing");
  // A language that is not one path component is never a folder name.
  world.writeAliceFile(".config/tarsel/DesktopApplication.plist",
                       "<plist version=\"1.0\"><dict><key>AppleLanguages</key><array><string>../fr</string></array></dict></plist>");
  // "../fr" would lead out of the resource folder, so it is ignored and the English key comes back
  // even though a French text exists.
  EXPECT_EQ(n.make().loadLanguageString("\n\nRegards,"), "\n\nRegards,");
}

// Distances are compared in whole minutes: 100 and 90 seconds both count as 1, so the item stored
// first wins although the other is due ten seconds earlier. The item 30 seconds ahead has
// frequency 0 and is not returned, though it is nearest.
TEST(TarselScheduleLogsController, NextScheduledItemIsTheNearestMinuteInArchiveOrder) {
  test::LogsWorld world;
  const auto now = world.clock->now();
  auto item = [&](std::chrono::seconds ahead, int frequency, const char* name) {
    TarselScheduleItem i(now);
    i.scheduleTime = now + ahead;
    i.frequency = frequency;
    i.profileName = name;
    return i;
  };
  const std::string path = world.root.at("var/lib/tarsel/shared/Schedules.plist");
  std::filesystem::create_directories(world.root.at("var/lib/tarsel/shared"));
  // The folder exists but the file does not yet; that gives no item rather than an error.
  EXPECT_FALSE(TarselScheduleLogsController::nextScheduledItemInFile(path, now));
  ASSERT_TRUE(ScheduleFile(path).write({item(30s, 0, "immediate"), item(100s, 2, "second"), item(90s, 2, "first"),
                                        item(3600s, 2, "later")}));
  auto next = TarselScheduleLogsController::nextScheduledItemInFile(path, now);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->profileName, "second") << "90 s and 100 s are both one minute: archive order decides";
  Notify n(world);
  // The clock stands at 21:07:03, so 100 seconds later is 21:08:43, and the text drops the
  // seconds.
  EXPECT_EQ(n.make().scheduleTimeString(*next), "03/05/2024 21:08");
}

}  // namespace
}  // namespace tarsel
