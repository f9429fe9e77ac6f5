// The built TarselDaemon brings remote management up at start-up for the
// signed-in profiles: alice (uid 1000, a@x.com) and bob (uid 1001, b@x.com)
// each with login details for remote management and a binding in the daemon's
// own record; carol's login details name alice's account, which the record
// does not bind to her. The remote-management server and the server-time
// service are the stub server.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/remote/settings/DaemonSettingsStore.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/Clock.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/machine/RealMachineIdentity.h"
#include "platform/mounts/RealMountTable.h"
#include "tests/programs/RemoteManagementFixture.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/StubServer.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::kAlice;
using test::kBob;
using test::kCarol;
using test::kMachine;
using test::RemoteManagementProgram;

// `when` in this computer's zone, as the daemon writes it.
std::string localTime(Clock::WallTime when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char out[64];
  return std::string(out, std::strftime(out, sizeof out, format, &tm));
}

TEST_F(RemoteManagementProgram, StartUpSignsInTheBoundProfilesRegistersBobAndSwitchesAlicesMonitorOff) {
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  // Both bound profiles ask for the server time with their own password, in
  // the form body; carol's claim on alice's account asks for nothing.
  ASSERT_TRUE(test::eventually([&] { return serverTimeLogins().size() >= 2; }, std::chrono::seconds(60)))
      << remoteTrace();
  const std::string aliceStatus = std::string("a@x.com") + kMachine + "alice_accstatus";
  const std::string bobStatus = std::string("b@x.com") + kMachine + "bob_accstatus";
  ASSERT_TRUE(test::eventually([&] {
    const auto subs = subscriptions();
    return subs.count(aliceStatus) == 1 && subs.count(bobStatus) == 1;
  }, std::chrono::seconds(30))) << remoteTrace();

  // bob is switched on: his registration carries his nickname whole.
  ASSERT_TRUE(test::eventually([&] { return remoteState().get("registrations")->contains("b@x.com"); },
                               std::chrono::seconds(30)))
      << remoteTrace();
  const Value state = remoteState();
  const Value& bobs = *state.get("registrations")->get("b@x.com");
  ASSERT_EQ(bobs.size(), 1u) << state.toJson();
  EXPECT_EQ(bobs.at(0).stringFor("nname"), "x&st=1");
  EXPECT_EQ(bobs.at(0).stringFor("pname"), "bob");
  EXPECT_EQ(bobs.at(0).stringFor("mid"), kMachine);
  EXPECT_FALSE(bobs.at(0).contains("st=1")) << "the nickname added a field";
  // alice is switched off on the dashboard: no registration.
  EXPECT_FALSE(state.get("registrations")->contains("a@x.com")) << state.toJson();

  // alice's monitor hears that web access is off (held for it until it announces itself).
  const auto aliceFrames = test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), ping("alice", "a@x.com"),
                                                    "RemoteManage", "10");
  ASSERT_TRUE(aliceFrames) << daemonTrace() << remoteTrace();
  const std::string lastLine = aliceFrames->substr(aliceFrames->rfind('\n', aliceFrames->size() - 2) + 1);
  auto message = Value::fromJson(lastLine);
  ASSERT_TRUE(message) << *aliceFrames;
  const Value* data = message->get("data");
  ASSERT_NE(data, nullptr) << *aliceFrames;
  EXPECT_EQ(data->stringFor("ChannelType"), "StartStop");
  EXPECT_EQ(data->stringFor("profile"), "alice");
  ASSERT_NE(data->get("disable"), nullptr);
  EXPECT_TRUE(data->get("disable")->asBool());
  EXPECT_FALSE(data->get("block")->asBool());
  // bob's monitor never gets one.
  EXPECT_FALSE(test::socketClientFrames(kBob, static_cast<std::uint16_t>(port), ping("bob", "b@x.com"), "RemoteManage",
                                        "3"));

  EXPECT_EQ(serverTimeLogins(), (std::multiset<std::string>{"a@x.com alices-pw", "b@x.com bobs-pw"}));
  EXPECT_EQ(subscriptions().count(std::string("a@x.com") + kMachine + "carol_accstatus"), 0u);
  EXPECT_NE(remoteTrace().find("Remote management not started for profile carol"), std::string::npos) << remoteTrace();
  // No password reaches a trace.
  for (const char* secret : {"alices-pw", "bobs-pw", "carols-guess"}) {
    EXPECT_EQ(remoteTrace().find(secret), std::string::npos) << secret;
    EXPECT_EQ(daemonTrace().find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(daemonRuns());
}

TEST_F(RemoteManagementProgram, ABrowserWatchingAlicesComputerGetsItsChannelsAndCanStartHerBackup) {
  const std::string stage = std::string(kMachine) + "alice";
  // B2 goes quiet: its second listing lies 300 s behind the server time.
  aliceWatchedBy(Value::makeArray({Value::makeArray({browserEntry("B1", 0), browserEntry("B2", 0)}),
                                   Value::makeArray({browserEntry("B1", 0), browserEntry("B2", 300)})}));
  // The browser asks for alice's online backup on its progress channel.
  const std::string progress = std::string("a@x.com") + kMachine + "aliceB1_progress";
  scriptChannel(progress, {{11, "<item backupsetname=\"Default BackupSet_alice\"/>"}});

  // alice backs up daily to her drive, on her computer "Alice Desk" of the
  // account.
  TarselScheduleItem daily(std::chrono::system_clock::now() + std::chrono::hours(5));
  daily.username = "a@x.com: alice", daily.TarselUserName = "a@x.com", daily.profileName = "alice";
  daily.frequency = TarselScheduleItem::Daily;
  ScheduleFile schedule(UserScheduleFiles::pathFor("alice"));
  schedule.setOwner(kAlice, kAlice);
  ASSERT_TRUE(schedule.write({daily}));
  const std::string home = root.at("home/alice");
  const std::string drivePath = fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {home, "a@x.com"});
  fs::create_directories(root.at("media/Backup Disk"));
  root.writeFile(drivePath.substr(root.path().size() + 1), root.at("media/Backup Disk"));
  for (fs::path p = drivePath; p.string().size() > home.size(); p = p.parent_path()) ::lchown(p.c_str(), kAlice, kAlice);
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/MultiplePCState.plist"),
                             Value::makeDictionary({{"a@x.com", Value::makeDictionary(
                                                                    {{"MultipleMacFolderName", Value("Alice Desk")}})}}))
                  .isOk());
  // Her account keeps its local backups in the plain (not de-duplicating) form.
  const std::string userInfo = AccountFiles::userInfoPath("a@x.com");
  fs::create_directories(fs::path(userInfo).parent_path());
  ASSERT_TRUE(writePlistFile(userInfo, Value::makeDictionary({{"dedup", Value("off")}})).isOk());

  // The console asks for her drive's restore tree, the computer's
  // information and the local drive's usage on its web-console channel.
  const std::string websock = std::string("a@x.com") + kMachine + "aliceB1_websock";
  scriptChannel(websock, {{12, "<item channel=\"treeview\" type=\"restore\" name=\"root\"/>"},
                          {13, "<item channel=\"info\" setting=\"1\"/>"},
                          {14, "<item channel=\"info\" cmd=\"getlsize\"/>"}});

  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  // The browser's three channels subscribe.
  for (const char* suffix : {"_progress", "_req", "_websock"}) {
    const std::string cname = std::string("a@x.com") + kMachine + "aliceB1" + suffix;
    EXPECT_TRUE(test::eventually([&] { return subscriptions().count(cname) > 0; }, std::chrono::seconds(60)))
        << cname << "\n" << remoteTrace();
  }
  // Its stale progress displays are ended: two items before and two after the channels.
  auto endItems = [&] {
    std::vector<std::string> items;
    for (const Value& r : stub->requestsTo("/push")) {
      const auto fields = test::recordedBodyFields(r.stringFor("body"));
      auto cname = fields.find("cname");
      auto content = fields.find("content");
      if (cname == fields.end() || cname->second != progress || content == fields.end()) continue;
      const std::string item = urlEncode::decodePerRequirement(content->second);
      if (item.find("desc=\"?fullstop\"") != std::string::npos) items.push_back(item);
    }
    return items;
  };
  ASSERT_TRUE(test::eventually([&] { return endItems().size() >= 4; }, std::chrono::seconds(30))) << remoteTrace();
  EXPECT_NE(endItems()[0].find("username=\"a@x.com\""), std::string::npos) << endItems()[0];

  // The progress channel's request reaches the operation pipeline: an
  // interactive online backup of alice's own profile, marked remote.
  const auto interactive = [&] {
    return root.exists("var/lib/tarsel/logs/InteractiveTrace.log")
               ? root.readFile("var/lib/tarsel/logs/InteractiveTrace.log")
               : std::string();
  };
  ASSERT_TRUE(test::eventually([&] { return interactive().find("isRemoteAction") != std::string::npos; },
                               std::chrono::seconds(30)))
      << remoteTrace() << daemonTrace();
  const std::string text = interactive();
  const std::string line = text.substr(text.rfind('\n', text.find("isRemoteAction")) + 1);
  EXPECT_NE(line.find("\"profileName\":\"alice\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"userName\":\"a@x.com\""), std::string::npos) << line;

  // The daemon's answers come back with the console channel's next requests:
  // the program's version, her computer, her drive and her daily job; no
  // usage measured yet. Her drive's tree is its local file database's
  // listing (empty: it holds nothing yet, so nothing goes back), never "ERROR".
  auto consoleAnswer = [&](const std::string& with) -> std::string {
    for (const std::string& content : consoleAnswers(websock))
      if (content.find(with) != std::string::npos) return content;
    return "";
  };
  ASSERT_TRUE(test::eventually([&] { return !consoleAnswer("lsize=").empty(); }, std::chrono::seconds(90)))
      << remoteTrace() << daemonTrace();
  const std::string expected = std::string("version=\"") + TARSEL_BUNDLE_VERSION +
                               "\" bkploc=\"/Alice Desk\" drive=\"Backup Disk\" nxtsch=\"" +
                               localTime(daily.scheduleTime, "%m/%d/%Y %H-%M-%S") + "\"";
  const std::string information = consoleAnswer("nxtsch=");
  EXPECT_NE(information.find(expected), std::string::npos) << information << "\n" << expected;
  EXPECT_EQ(information.find("lsize="), std::string::npos) << information;
  EXPECT_NE(consoleAnswer("lsize=").find(expected + " lsize=\"0\""), std::string::npos) << consoleAnswer("lsize=");
  for (const std::string& answer : consoleAnswers(websock)) EXPECT_NE(answer, "ERROR") << remoteTrace();

  // B2, quiet for 300 s, is removed from the account's list.
  ASSERT_TRUE(test::eventually([&] {
    const Value state = remoteState();
    const Value* devices = state.get("devices") ? state.get("devices")->get("a@x.com_browser") : nullptr;
    return devices && devices->size() > 0;
  }, std::chrono::seconds(40))) << remoteTrace();
  const Value removal = remoteState().get("devices")->get("a@x.com_browser")->at(0);
  EXPECT_EQ(removal.stringFor("bid"), "B2");
  EXPECT_EQ(removal.stringFor("rm"), "1");
  EXPECT_EQ(removal.stringFor("stage"), stage);
  // The account's propagation channel runs, once.
  EXPECT_TRUE(test::eventually([&] { return subscriptions().count("a@x.com_prop") > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(daemonRuns());
}

// alice's account de-duplicates: her drive backups write their rows into
// the database of her computer's folder on the drive (LDBNEW/Alice Desk/),
// and the console's restore tree of the drive lists them from there.
TEST_F(RemoteManagementProgram, ADedupAccountsDriveTreeListsItsComputerFoldersDatabase) {
  aliceWatchedBy(Value::makeArray({Value::makeArray({browserEntry("B1", 0)})}));
  const std::string home = root.at("home/alice");
  const std::string drivePath = fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {home, "a@x.com"});
  fs::create_directories(root.at("media/Backup Disk"));
  root.writeFile(drivePath.substr(root.path().size() + 1), root.at("media/Backup Disk"));
  for (fs::path p = drivePath; p.string().size() > home.size(); p = p.parent_path()) ::lchown(p.c_str(), kAlice, kAlice);
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/MultiplePCState.plist"),
                             Value::makeDictionary({{"a@x.com", Value::makeDictionary(
                                                                    {{"MultipleMacFolderName", Value("Alice Desk")}})}}))
                  .isOk());
  const std::string userInfo = AccountFiles::userInfoPath("a@x.com");
  fs::create_directories(fs::path(userInfo).parent_path());
  ASSERT_TRUE(writePlistFile(userInfo, Value::makeDictionary({{"dedup", Value("on")}})).isOk());
  {
    auto db = LocalDatabaseQueueWrapper::initWithDbPath(
        root.at("media/Backup Disk/TarselLocal/a@x.com/LDBNEW/Alice Desk/a@x.com.mvenc"), true, test::realClock());
    ASSERT_TRUE(db);
    auto row = [](const std::string& p) {
      return LocalDatabaseQueueWrapper::Row{p,    "sum", "2024-05-06", 3,           "NA",       "NA", false,
                                            "NA", "NA",  1,            "FID", "Alice Desk", "enc" + p};
    };
    ASSERT_TRUE(db->updateLocalDatabase({row("/Alice Desk/Users/alice/notes.txt")}, LocalDatabaseQueueWrapper::kInsert));
  }
  const std::string websock = std::string("a@x.com") + kMachine + "aliceB1_websock";
  scriptChannel(websock, {{12, "<item channel=\"treeview\" type=\"restore\" name=\"root\"/>"},
                          {13, "<item channel=\"treeview\" type=\"restore\" name=\"/Alice Desk/Users\"/>"}});

  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  auto trees = [&] {
    std::vector<std::string> out;
    for (const std::string& a : consoleAnswers(websock))
      if (a == "ERROR" || a.rfind("<item type=", 0) == 0) out.push_back(a);
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return trees().size() >= 2; }, std::chrono::seconds(90)))
      << remoteTrace() << daemonTrace();
  const auto answered = trees();
  EXPECT_EQ(answered[0], "<item type=\"d\" name=\"Alice Desk\"/>\r\n") << remoteTrace();
  EXPECT_EQ(answered[1], "<item type=\"d\" name=\"alice\"/>\r\n") << remoteTrace();
  EXPECT_FALSE(fs::exists(root.at("media/Backup Disk/TarselLocal/a@x.com/LDB"))) << "no plain database made";
  EXPECT_TRUE(daemonRuns());
}

TEST_F(RemoteManagementProgram, TheConsoleListsOnlyAlicesOwnFoldersAndItsErrorReportReachesTheStub) {
  aliceWatchedBy(Value::makeArray({Value::makeArray({browserEntry("B1", 0)})}));
  // The browser list is refused once: the server time is fetched again.
  stub->control("POST", "/remote/script",
                Value::makeDictionary({{"cname", Value("a@x.com_browser")},
                                       {"replies", Value::makeArray({Value::makeDictionary(
                                                       {{"870a8a4e", Value("4001")}})})}})
                    .toJson());
  // alice's own folder, and bob's home closed to others.
  const std::string aliceHome = root.at("home/alice");
  const std::string bobHome = root.at("home/bob");
  fs::create_directories(aliceHome + "/Photos");
  ASSERT_EQ(::chown((aliceHome + "/Photos").c_str(), kAlice, kAlice), 0);
  root.writeFile("home/bob/diary.txt", "bob's own");
  ASSERT_EQ(::chown(bobHome.c_str(), kBob, kBob), 0);
  ASSERT_EQ(::chmod(bobHome.c_str(), 0700), 0);
  const std::string websock = std::string("a@x.com") + kMachine + "aliceB1_websock";
  scriptChannel(websock, {{21, "<item channel=\"treeview\" name=\"/root\"/>"},
                          {22, "<item channel=\"treeview\" name=\"" + bobHome + "\"/>"},
                          {23, "<item channel=\"treeview\" name=\"" + aliceHome + "\"/>"},
                          {24, "<item channel=\"info\" cmd=\"senderr\" email=\"me@x.com\" cno=\"555\" "
                               "tno=\"T-1\" msg=\"backups stall &amp; stop\"/>"}});
  // Her account's folder, as her sign-in left it.
  const std::string accountFolder = aliceHome + "/.local/share/tarsel/a@x.com";
  fs::create_directories(accountFolder);
  for (fs::path p = accountFolder; p.string().size() > aliceHome.size(); p = p.parent_path())
    ASSERT_EQ(::chown(p.c_str(), kAlice, kAlice), 0);
  // The dashboard changed her online set: the request channel says so and
  // the stored document holds the new set, which the daemon applies.
  // Then the dashboard asks this computer to install the update: alice is at
  // the console without a monitor, so her marker is left and the monitor
  // started in her session (she has none here: refused, traced).
  const std::string machineName = MVUtility::machineName(RealMachineIdentity());
  scriptChannel(std::string("a@x.com") + kMachine + "aliceB1_req",
                {{31, "<item channel=\"backupset\" name=\"Default BackupSet_alice\"/>"},
                 {32, "<item channel=\"startstop\" typeofinstall=\"SoftwareUpdate\" value=\"1\" machines=\"other_x," +
                          std::string(kMachine) + "_" + machineName + "\"/>"}});
  stub->control("POST", "/remote/script",
                Value::makeDictionary(
                    {{"cname", Value(std::string("a@x.com") + kMachine + "aliceDefault BackupSet_alice")},
                     {"replies", Value::makeArray({Value::makeDictionary(
                                     {{"870a8a4e", Value("14bc1004")},
                                      {"730c560e", Value(urlEncode::encodePerRequirement(
                                                       "Macintosh HD" + aliceHome + "/Photos/\r\n"))}})})}})
                    .toJson());

  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  // The three tree answers come back in the order asked: /root and bob's home
  // answer the empty item; alice's home lists her folder.
  auto trees = [&] {
    std::vector<std::string> out;
    for (const std::string& a : consoleAnswers(websock))
      if (a.rfind("<item type=", 0) == 0) out.push_back(a);
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return trees().size() >= 3; }, std::chrono::seconds(90)))
      << remoteTrace() << daemonTrace();
  const auto answered = trees();
  EXPECT_EQ(answered[0], "<item type=\"\" name=\"\"/>\r\n");
  EXPECT_EQ(answered[1], "<item type=\"\" name=\"\"/>\r\n");
  EXPECT_NE(answered[2].find("<item type=\"d\" name=\"Photos/\"/>"), std::string::npos) << answered[2];
  for (const auto& a : answered) EXPECT_EQ(a.find("diary"), std::string::npos) << a;

  // The error report reaches the maker's report service, alice's, intact.
  ASSERT_TRUE(test::eventually([&] { return !stub->requestsTo("/cgi-bin/Notify_unicode").empty(); },
                               std::chrono::seconds(60)))
      << remoteTrace() << daemonTrace();
  const auto posts = stub->requestsTo("/cgi-bin/Notify_unicode");
  ASSERT_EQ(posts.size(), 1u);
  const Value* form = posts[0].get("form");
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->stringFor("user_email"), "me@x.com");
  EXPECT_NE(form->stringFor("SUBJECT").find("[#T-1]"), std::string::npos) << form->toJson();
  const std::string content = form->stringFor("CONTENT");
  EXPECT_NE(content.find("Username: a%40x.com"), std::string::npos) << content.substr(0, 2000);
  EXPECT_NE(content.find("backups stall & stop"), std::string::npos) << content.substr(0, 2000);

  // The refused browser list fetched alice's server time again, with her own password.
  EXPECT_TRUE(test::eventually([&] { return serverTimeLogins().count("a@x.com alices-pw") >= 2; },
                               std::chrono::seconds(30)))
      << remoteTrace();
  EXPECT_NE(remoteTrace().find("Reset Server time called due to user Auth failed. RemoteLogin User: a@x.com Profile: alice"),
            std::string::npos);
  EXPECT_EQ(remoteTrace().find("alices-pw"), std::string::npos);

  // Her online set is now the dashboard's, written as hers.
  const std::string setPath = fillPlaceholders(MVLocalizedString("BackupsetPath"), {aliceHome, "a@x.com"});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(setPath); }, std::chrono::seconds(60)))
      << remoteTrace() << daemonTrace();
  const auto set = readPlistFile(setPath);
  ASSERT_TRUE(set) << setPath;
  ASSERT_TRUE(set->isArray());
  ASSERT_EQ(set->size(), 1u) << set->toJson();
  EXPECT_EQ(set->at(0).asString(), aliceHome + "/Photos");
  struct stat st {};
  ASSERT_EQ(::lstat(setPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);

  const std::string marker = aliceHome + "/.local/share/tarsel/remoteInstall";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)))
      << remoteTrace() << daemonTrace();
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);
  EXPECT_TRUE(test::eventually(
      [&] { return remoteTrace().find("Monitor not started: no session of alice") != std::string::npos; },
      std::chrono::seconds(30)))
      << remoteTrace();
  EXPECT_TRUE(daemonRuns());
}

// alice's documents as the settings store builds them in this process from
// the same files the daemon reads.
struct AliceOnly final : ProfileAccountService {
  std::optional<std::string> accountOfProfile(const std::string& profile) const override {
    return profile == "alice" ? std::optional<std::string>("a@x.com") : std::nullopt;
  }
  std::vector<std::string> profilesOfAccount(const std::string& account) const override {
    return account == "a@x.com" ? std::vector<std::string>{"alice"} : std::vector<std::string>{};
  }
};

TEST_F(RemoteManagementProgram, AtStartTheServerGetsAlicesCompleteCopyInOrderAsHerFilesSayIt) {
  stub->control("POST", "/remote/store",
                Value::makeDictionary({{"cname", Value(std::string("a@x.com") + kMachine + "alice_accstatus")},
                                       {"content", Value(urlEncode::encodePerRequirement(
                                                       "<item disable=\"0\" block=\"0\" hiddenFlag=\"0\"/>"))}})
                    .toJson());
  const std::string home = root.at("home/alice");
  const auto ownedByAlice = [&](const std::string& path) {
    for (fs::path p = path; p.string().size() > home.size(); p = p.parent_path()) ::lchown(p.c_str(), kAlice, kAlice);
  };
  const auto homePlist = [&](const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v).isOk()) << path;
    ownedByAlice(path);
  };
  // Her periodic-cleanup options and an exclusion.
  homePlist(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {home}),
            Value::makeDictionary({{"a@x.com", Value::makeDictionary(
                                                   {{"AutomaticSync", Value(true)},
                                                    {"mNumberOfDays", Value(30)},
                                                    {"mPercentageOfFiles", Value(10)},
                                                    {"User specified Exclusion",
                                                     Value::makeDictionary({{home + "/tmp", Value(1)}})}})}}));
  // Her verify selection (stored, so its text does not follow the clock).
  homePlist(fillPlaceholders(MVLocalizedString("EnumerationVerifySelectionSettings"), {home, "a@x.com"}),
            Value::makeDictionary({{"a@x.com", Value::makeDictionary(
                                                   {{"EnumerationFrequency", Value("Days")},
                                                    {"VerifySelection", Value("7")},
                                                    {"EnumerationTime", Value(Value::Date{1700000000})}})}}));
  // An online set of one folder and one file.
  root.writeFile("home/alice/Documents/a.txt", "a");
  root.writeFile("home/alice/notes.txt", "n");
  ownedByAlice(home + "/Documents/a.txt");
  ownedByAlice(home + "/notes.txt");
  homePlist(fillPlaceholders(MVLocalizedString("BackupsetPath"), {home, "a@x.com"}),
            Value::makeArray({Value(home + "/Documents"), Value(home + "/notes.txt")}));
  // Her notification details (e-mail off) and cut-off details (on, 6 PM).
  homePlist(ScheduleSettingsPaths::notificationDetails(home, "a@x.com"),
            Value::makeDictionary({{"notifyMe", Value(0)}, {"desktopNotfnState", Value(1)}}));
  const double inThreeHours =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3 * 3600;
  const auto cutoff = serializePlist(Value::makeDictionary(
      {{"EnableCutoffTimeKey", Value(1)}, {"CutoffTimeKey", Value(Value::Date{inThreeHours})}}));
  ASSERT_TRUE(cutoff.isOk());
  ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(ScheduleSettingsPaths::cutoffDetails("alice", "a@x.com"), *cutoff)
                  .isOk());
  // A schedule with an online item and a network-drive item, both hours ahead.
  TarselScheduleItem online(std::chrono::system_clock::now() + std::chrono::hours(5));
  TarselScheduleItem network(std::chrono::system_clock::now() + std::chrono::hours(6));
  for (auto* i : {&online, &network}) i->username = "a@x.com: alice", i->TarselUserName = "a@x.com", i->profileName = "alice";
  online.frequency = TarselScheduleItem::Daily;
  network.backupType = 2;
  ScheduleFile schedule(UserScheduleFiles::pathFor("alice"));
  schedule.setOwner(kAlice, kAlice);
  ASSERT_TRUE(schedule.write({online, network}));

  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  const std::string prefix = std::string("a@x.com") + kMachine + "alice";
  // alice's pushes with ps=1: {channel, decoded content}, oldest first.
  const auto pushed = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& r : stub->requestsTo("/push")) {
      auto fields = test::recordedBodyFields(r.stringFor("body"));
      if (fields["ps"] != "1" || fields["cname"].rfind(prefix, 0) != 0) continue;
      out.emplace_back(fields["cname"].substr(prefix.size()), urlEncode::decodePerRequirement(fields["content"]));
    }
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return pushed().size() >= 4; }, std::chrono::seconds(60)))
      << remoteTrace() << daemonTrace();
  const auto got = pushed();
  ASSERT_EQ(got.size(), 4u) << remoteTrace();
  EXPECT_EQ(got[0].first, "_archivecleanup");
  EXPECT_EQ(got[1].first, "Default BackupSet_alice");
  EXPECT_EQ(got[2].first, "_sch");
  EXPECT_EQ(got[3].first, "_setting");

  // The same documents built here from the same files.
  auto accounts = std::make_shared<RealAccounts>();
  auto machine = std::make_shared<RealMachineIdentity>();
  UserDS registry{UserDS::Services{accounts, nullptr, machine, nullptr}};
  RealClock clock;
  remote::persistentStorageReadWrite::Services s;
  s.clock = &clock;
  s.accounts = accounts.get();
  s.facts = std::make_shared<remote::DaemonStoreAccountFacts>(
      remote::DaemonStoreAccountFacts::Services{&registry, accounts, machine, nullptr});
  s.targets = std::make_shared<remote::DaemonSettingsApplyTargets>(remote::DaemonSettingsApplyTargets::Services{});
  s.profileAccounts = std::make_shared<AliceOnly>();
  const RealMountTable mounts;
  s.mounts = &mounts;
  const remote::persistentStorageReadWrite store(std::move(s));
  EXPECT_EQ(got[0].second, store.updatePeriodicCleanupSettingsInPresesistance("alice", "a@x.com", true)->asString());
  EXPECT_EQ(got[0].second, "<item arch_cleanup_checked=\"1\" freq_days=\"30\" freq_percent=\"10\"/>");
  EXPECT_EQ(got[1].second, *store.getBackupsetChanges("OnlineBackupSet", "alice", "a@x.com"));
  EXPECT_EQ(got[1].second, home + "/Documents/\r\n" + home + "/notes.txt\r\n");
  EXPECT_EQ(got[2].second, store.updateSchedulerInPresesistance("alice", "a@x.com", "online", true).asString());
  EXPECT_NE(got[2].second.find("freq=\"1234567\""), std::string::npos) << got[2].second;
  EXPECT_EQ(got[2].second.find("cutoff=\"\""), std::string::npos) << got[2].second;
  EXPECT_EQ(got[3].second, store.updateSettingsInPresesistance("alice", "a@x.com", true).asString());
  EXPECT_NE(got[3].second.find(home + "/tmp"), std::string::npos) << got[3].second;
  EXPECT_NE(got[3].second.find("verify_bkset=\"07:"), std::string::npos) << got[3].second;
  EXPECT_NE(remoteTrace().find("Initialize persistence."), std::string::npos);
  EXPECT_TRUE(daemonRuns());
}

// The console stops and blocks alice's computer on her request channel: her
// account's trust information is cleared, her monitor hears of the stop, and
// every step of the stop is carried out, none skipped.
TEST_F(RemoteManagementProgram, AConsolesBlockingStopClearsAlicesTrustInformationWithNoStepSkipped) {
  aliceWatchedBy(Value::makeArray({Value::makeArray({browserEntry("B1", 0)})}));
  scriptChannel(std::string("a@x.com") + kMachine + "aliceB1_req",
                {{41, "<item channel=\"startstop\" disable=\"1\" block=\"1\"/>"}});
  // Her sign-in made the folder of her trust information.
  fs::create_directories(root.at("var/lib/tarsel/users/a@x.com/MacInfo"));
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(test::eventually(
      [&] { return remoteTrace().find("StartStop channel. sending msg to client") != std::string::npos; },
      std::chrono::seconds(90)))
      << remoteTrace();
  EXPECT_TRUE(test::eventually([&] { return root.exists("var/lib/tarsel/users/a@x.com/MacInfo/a@x.com_sec"); },
                               std::chrono::seconds(10)))
      << remoteTrace();
  const std::string trace = remoteTrace();
  EXPECT_EQ(trace.find("StartStop channel: no "), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"block\":true"), std::string::npos) << trace;
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel
