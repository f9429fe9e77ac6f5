// What the console asks of the maker's web services: the error report reaches
// the report endpoint intact (every "&" and "=" of it, links planted in the
// home not followed), the account's groups come from the user-groups service
// with enciphered credentials (a wrong reply leaves them), and the public
// address comes from the address service.
#include "daemon/remote/console_requests/RemoteErrorReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/remote/MakerWebServices.h"
#include "daemon/remote/console_requests/ProfileConsoleRequests.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/settings/SecretSettings.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using remote::MakerWebServices;
using remote::RemoteErrorReport;

// Runs the real web service and report code against the stub server, with a home owned by an
// ordinary user inside the temporary root.
class ConsoleWebServices : public HttpTest {
 protected:
  void SetUp() override {
    // Giving files to another user and reading with that user's rights takes root. A skip in SetUp
    // also keeps the test body from running.
    if (::getuid() != 0) GTEST_SKIP() << "reads the home with the profile user's rights";
    ::chmod(root_.path().c_str(), 0755);
    // The directories on the way to alice's home are opened to 0755, since her own rights are used
    // to reach the files below them.
    root_.addUser("alice", 1000, 1000);
    ::chmod(root_.at("/home").c_str(), 0755);
  }
  RemoteErrorReport report() {
    return RemoteErrorReport({std::make_shared<RealAccounts>(), web_, &registry_, nullptr, nullptr, nullptr});
  }
  // alice's home: her files, and links she planted at root-only files.
  void plantHome() {
    const std::string support = "/home/alice/.local/share/tarsel/";
    root_.writeFile("/etc/shadow-like", "ROOT-SECRET=1");
    ::chmod(root_.at("/etc/shadow-like").c_str(), 0600);
    // Alice cannot read this file herself. Were the link to it followed with root's rights, its
    // wake setting would appear in the report, which the leak check looks for.
    ASSERT_TRUE(writePlistFile(root_.at("/etc/settings-like.plist"),
                               Value::makeDictionary({{"a@x.com", Value::makeDictionary({{"SleepWakeupModeKey", true}})}})));
    ::chmod(root_.at("/etc/settings-like.plist").c_str(), 0600);
    // Only the first of these two logs belongs in the report: its name marks it as a sync log,
    // while Other.log lies in the same directory and has to be left out.
    root_.writeFile(support + "SessionLogsNew/TSSyncOne.log", "sync one & two = three");
    root_.writeFile(support + "SessionLogsNew/Other.log", "not a sync file");
    fs::create_directories(root_.at(support + "SessionLogsNew/deeper"));
    // The links carry names like those of real sync logs, so the name alone does not rule them
    // out; one leads to a file and the other to a directory.
    fs::create_symlink(root_.at("/etc/shadow-like"), root_.at(support + "SessionLogsNew/TSSyncLink.log"));
    fs::create_symlink(root_.at("/etc"), root_.at(support + "SessionLogsNew/TSSyncDir"));
    fs::create_symlink(root_.at("/etc/settings-like.plist"), root_.at(support + "appDefaultSettings.plist"));
    // The iterator does not descend into linked directories, and lchown changes a link itself and
    // not its target, so the root-only files under /etc keep their owner.
    for (const auto& e : fs::recursive_directory_iterator(root_.at("/home/alice")))
      ASSERT_EQ(::lchown(e.path().c_str(), 1000, 1000), 0);
    // The iterator yields what is inside the home but not the home directory itself, so that needs
    // its own change of owner.
    ASSERT_EQ(::chown(root_.at("/home/alice").c_str(), 1000, 1000), 0);
    // 20,000 filler characters and an 11-character ending make 20,011, more than the 13,312 the
    // report keeps, so the ending survives only if the cut drops the front.
    root_.writeFile("/var/lib/tarsel/logs/DaemonTrace.log", std::string(20000, 'x') + "tail&of=log");
  }

  UserDS registry_{UserDS::Services{}};
  std::shared_ptr<MakerWebServices> web_ = std::make_shared<MakerWebServices>(MakerWebServices::Services{});
};

TEST_F(ConsoleWebServices, TheErrorReportReachesTheStubIntactWithoutFollowingPlantedLinks) {
  StubServer& stub = startStub();
  plantHome();
  registry_.setUserType(0, "a@x.com");
  // Holds a percent sign, an ampersand, an equals sign and a line break, each of which would
  // damage a form body if it were sent without encoding.
  const std::string message = "Backups stop at 99 % & restores=slow\nline two";
  remote::ProfileConsoleRequests::Services s;
  s.registry = &registry_;
  s.accounts = std::make_shared<RealAccounts>();
  VirtualClock clock;
  DispatchQueue main("main", &clock);
  s.mainQueue = &main;
  s.errorReport = std::make_shared<RemoteErrorReport>(report());
  // The channel belongs to alice, while the request below names bob; the sync log found in the
  // report is from alice's home, which shows whose files were read.
  remote::ProfileConsoleRequests console(s, {"a@x.com", "alice", "b1", true});
  console.sendErrorReportClient(Value::makeDictionary({{"email", Value("me+you@x.com")},
                                                       {"cno", Value("555&1")},
                                                       {"tno", Value("T=9")},
                                                       {"msg", Value(message)},
                                                       {"profile", Value("bob")}}));  // the channel's profile counts

  // The gateway line of the report needs the public address, so one request to the address service
  // belongs to each report.
  EXPECT_EQ(stub.requestsTo("/tarsel/app/getRemoteIP").size(), 1u);
  const auto posts = stub.requestsTo("/cgi-bin/Notify_unicode");
  ASSERT_EQ(posts.size(), 1u);
  const Value* form = posts[0].get("form");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->stringFor("EMAIL"), "support@tarsel.example");
  EXPECT_NE(form->stringFor("SUBJECT").find("Mac error report [#T=9]"), std::string::npos);
  EXPECT_EQ(form->stringFor("user_email"), "me+you@x.com");
  const std::string content = form->stringFor("CONTENT");
  // The stub has already decoded the form, so the %40 and %2B left in the user name and e-mail
  // lines are part of the report text itself, while the phone number, ticket and message stand in
  // it as typed.
  for (const std::string& part :
       {std::string("Gateway IP: 198.51.100.20\n"), std::string("Username: a%40x.com \n"),
        std::string("User's e-mail address: (me%2Byou%40x.com) \n"), std::string("Phone Number: (555&1) \n"),
        std::string("TroubleTicketNumber(if any) : (T=9) \n"), "\n\n" + message + "\n",
        std::string("-------------- Enumeration Trace Log ----------\n"), std::string("tail&of=log\n\n"),
        "sync one & two = three\n" + std::string(96, '*') + "\n", std::string("Release Date : ")})
    EXPECT_NE(content.find(part), std::string::npos) << part;
  // Each text betrays one wrong read: the linked secret file, the log with another name, and, for
  // the last two, the linked settings file.
  for (const char* leak : {"ROOT-SECRET", "not a sync file", "App Settings", "wakeSettings:1"})
    EXPECT_EQ(content.find(leak), std::string::npos) << leak;
  EXPECT_LT(content.find("Enumeration Trace Log"), content.find("Daemon Session Log"));
  // The daemon trace's section holds its last 13,312 characters only.
  const auto from = content.find("-------------- Daemon Trace Log ----------\n");
  const auto to = content.find("-------------- Schedule Trace Log");
  ASSERT_NE(from, std::string::npos);
  // The distance is measured from the start of the heading, so 60 characters are allowed on top of
  // the 13,312 for the heading and the line ends.
  EXPECT_LE(to - from, 13312u + 60u);
}

TEST_F(ConsoleWebServices, AnAddressThatIsNoEmailSendsNothing) {
  StubServer& stub = startStub();
  // Covers a second @, a domain without a dot, an empty text, a domain that begins with a dot,
  // line breaks, a space and a control character. A line break matters most, since what follows it
  // could be taken for a further mail header.
  for (const char* email : {"a@b@x.com", "me@localhost", "", "me@.com", "me@x.com\r\nBcc: them", "me@x.com\nBcc: them",
                            "m e@x.com", "me@x.com\x01"}) {
    EXPECT_FALSE(report().sendErrorReportServer(
        Value::makeDictionary({{"email", Value(email)}, {"userName", Value("a@x.com")}, {"profile", Value("alice")}})))
        << email;
  }
  // Checked once after the loop: not one of the addresses may have led to a post.
  EXPECT_TRUE(stub.requestsTo("/cgi-bin/Notify_unicode").empty());
  EXPECT_NE(root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log").find("Proxy Failure:EmailID not found"),
            std::string::npos);
  EXPECT_NE(root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log")
                .find("Error report not sent: the reply address is no e-mail address"),
            std::string::npos);
}

TEST_F(ConsoleWebServices, UserGroupsComeFromTheServiceAndAWrongReplyLeavesThem) {
  StubServer& stub = startStub();
  // The password is handed over in MervoExtension's encrypted form; the service call has to turn
  // it into its own cipher text for the request.
  const std::string scrambled = MervoExtension::encryptedString("pa&ss=word");
  ASSERT_TRUE(web_->getGroupNameForUser("a@x.com", scrambled, "alice"));
  EXPECT_EQ(web_->groupNames(), (std::set<std::string>{"Finance", "Design"}));
  const auto records = stub.requestsTo("/tarsel/remote/websock/user_groups");
  ASSERT_EQ(records.size(), 1u);
  // Points into records, which therefore has to stay in scope until the comparison with the second
  // call's credentials.
  const Value* form = records[0].get("form");
  EXPECT_EQ(form->stringFor("uname"), "a@x.com");
  EXPECT_NE(form->stringFor("auth"), "a@x.com");
  // The password travels enciphered: neither its text nor its form encoding
  // is in the body (a short piece like "pa" can turn up in random cipher text).
  for (const char* clear : {"pa&ss=word", "pa%26ss%3Dword", "ss=word", "ss%3Dword"})
    EXPECT_EQ(records[0].stringFor("body").find(clear), std::string::npos) << clear;
  // Each call enciphers afresh (a random first block).
  ASSERT_TRUE(web_->getGroupNameForUser("a@x.com", scrambled, "alice"));
  // User and password are the same in both calls, so a differing auth field can only come from the
  // new random block.
  EXPECT_NE(stub.requestsTo("/tarsel/remote/websock/user_groups")[1].get("form")->stringFor("auth"),
            form->stringFor("auth"));

  struct Case {
    const char* what;
    Value reply;
  };
  // A reply without grps, with grps of the wrong type, that is no JSON, with status 500, or a
  // broken connection: each must make the call return false.
  const Case cases[] = {{"no grps", reply(200, R"({"error":"x"})")},
                        {"grps not a text", reply(200, R"({"grps":["a"]})")},
                        {"not JSON", reply(200, "<html>")},
                        {"server error", reply(500, "")},
                        {"dropped", drop()}};
  for (const Case& c : cases) {
    stub.script("POST", "/tarsel/remote/websock/user_groups", Value::makeArray({c.reply}));
    EXPECT_FALSE(web_->getGroupNameForUser("a@x.com", scrambled, "alice")) << c.what;
    // The names from the last good reply stay, so a failing service does not take an account's
    // groups away.
    EXPECT_EQ(web_->groupNames(), (std::set<std::string>{"Finance", "Design"})) << c.what;
  }
  // The key comes from the root-only secrets file: another key there, and the
  // service (which knows the default) refuses.
  fs::create_directories(root_.at("/etc/tarsel"));
  // The same web_ object is used before and after the file is written, so the key has to be looked
  // up for each call and not kept from the start.
  ASSERT_TRUE(writePlistFile(SecretSettings::settingsFilePath(),
                             Value::makeDictionary({{MakerWebServices::kParameterKeyName, Value("0123456789abcdef")}}),
                             PlistFormat::Xml, 0600));
  EXPECT_FALSE(web_->getGroupNameForUser("a@x.com", scrambled, "alice"));
  EXPECT_EQ(web_->groupNames(), (std::set<std::string>{"Finance", "Design"}));
  // The failed calls write to the trace log too, and the password must not be readable there.
  EXPECT_EQ(root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log").find("pa&ss"), std::string::npos);
}

TEST_F(ConsoleWebServices, ThePublicAddressOrNothing) {
  StubServer& stub = startStub();
  EXPECT_EQ(web_->getRemotePublicIPAddress(), "198.51.100.20");
  struct Case {
    const char* what;
    Value reply;
  };
  // The second reply is a correct address but bare text and not JSON, so it is refused as well;
  // each failure shows as an empty string.
  const Case cases[] = {{"no remoteIp", reply(200, "{}")}, {"not JSON", reply(200, "198.51.100.20")},
                        {"dropped", drop()}};
  for (const Case& c : cases) {
    stub.script("GET", "/tarsel/app/getRemoteIP", Value::makeArray({c.reply}));
    EXPECT_EQ(web_->getRemotePublicIPAddress(), "") << c.what;
  }
}

// Enciphers the same text twice and checks only the shape of the result, since the random first
// block makes the characters themselves unpredictable.
TEST(ConsoleWebServiceCipher, TheTextFollowsARandomBlockInLinesOf64) {
  const std::string text(100, 'u');
  const auto once = MakerWebServices::encryptURLComponent(text);
  const auto twice = MakerWebServices::encryptURLComponent(text);
  ASSERT_TRUE(once && twice);
  EXPECT_NE(*once, *twice);
  // 16 + 100 bytes padded to 128: 172 Base64 characters, in lines of 64.
  EXPECT_EQ(once->size(), 172u + 2 * 2);
  EXPECT_EQ(once->substr(64, 2), "\r\n");
  // Without the line breaks exactly the Base64 text remains, so the breaks are the only thing
  // added to it.
  std::string flat;
  for (char c : *once)
    if (c != '\r' && c != '\n') flat += c;
  EXPECT_EQ(flat.size(), 172u);
}

}  // namespace
}  // namespace tarsel::test
