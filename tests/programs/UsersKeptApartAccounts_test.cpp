// The built TarselDaemon binds a cloud account to a local user's profile only
// when the account service (the stub server) confirms the credentials of that
// user's login details. bob, who knows only the name of alice's account,
// claims it before she ever signs in.
#include "tests/programs/UsersKeptApartFixture.h"

#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/programs/StubKeyTable.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::kAlice;
using test::kBob;

class UsersKeptApartAccounts : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    web.start(root);
    if (HasFatalFailure()) return;
  }

  // The login details a sign-in leaves in the user's home, the user's own.
  void writeLoginDetails(const std::string& user, uid_t uid, const std::string& account, const std::string& password) {
    const std::string home = root.at("home/" + user);
    const std::string path = AccountFiles::loginDetailsPath(home, account);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary(
                                         {{"TarselUsername", Value(account)},
                                          {"TarselPassword", Value(MervoExtension::encryptedString(password))}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    for (fs::path p = path; p.string().size() > home.size(); p = p.parent_path())
      ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  }
  // The account checks the stub received: "account password", oldest first.
  std::vector<std::string> accountChecks() const {
    std::vector<std::string> out;
    for (const Value& r : stub->requestsTo("/cgi-bin/v1/user-details.cgi"))
      out.push_back(r.get("form")->stringFor("username") + " " + r.get("form")->stringFor("password"));
    return out;
  }
  bool sendsAs(uid_t uid, int port, const std::string& frame, const char* answer, const char* timeout) {
    return test::socketClientGetsAnswer(uid, static_cast<std::uint16_t>(port), frame, answer, timeout);
  }

  test::StubKeyTable web;
  std::unique_ptr<test::StubServer>& stub = web.stub;
  std::string& keyTable = web.keyTable;
};

// An older daemon recorded bob as the holder of a@x.com on his word alone;
// bob claims it again with a guessed password. Nothing of his binds, his
// StopSync on the account is refused, and alice's confirmed sign-in takes it.
TEST_F(UsersKeptApartAccounts, BobsUnconfirmedClaimOfAlicesAccountActsOnNothingAndHerConfirmedSignInWins) {
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                             Value::makeDictionary({{"bob", Value::makeDictionary({{"account", Value("a@x.com")},
                                                                                   {"credential", Value("bobs")}})}}),
                             PlistFormat::Xml, 0600)
                  .isOk());
  writeLoginDetails("bob", kBob, "a@x.com", "guess");
  // The service refuses bob's password; alice's (the stub's default) passes.
  stub->script("POST", "/cgi-bin/v1/user-details.cgi",
               Value::makeArray({Value::makeDictionary(
                   {{"status", Value(200)},
                    {"body", Value(R"(<?xml version="1.0"?><root message="FAILURE" desc="passwords do not match"/>)")}})}));
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file";

  const std::string bobsPing = R"({"type":"PingFromMonitor","data":{"profileName":"bob","tarselUserName":"a@x.com"}})";
  EXPECT_FALSE(sendsAs(kBob, port, bobsPing, "ResetProfileUser", "3")) << "bob's monitor was registered for a@x.com";
  EXPECT_TRUE(daemonTraceHas("Sign-in of a@x.com at profile bob not recorded: the account service refused its credentials"))
      << daemonTrace();
  EXPECT_TRUE(daemonTraceHas("Message PingFromMonitor refused: account \"a@x.com\"")) << daemonTrace();
  (void)sendsAs(kBob, port, R"({"type":"StopSync","data":{"tarselUserName":"a@x.com"}})", "none", "0.5");
  EXPECT_TRUE(daemonTraceHas("Message StopSync refused: account \"a@x.com\"")) << daemonTrace();

  writeLoginDetails("alice", kAlice, "a@x.com", "right");
  EXPECT_TRUE(aliceIsAnswered(port, "10")) << daemonTrace();
  EXPECT_TRUE(daemonTraceHas("Sign-in of a@x.com at profile alice recorded")) << daemonTrace();
  EXPECT_EQ(accountChecks(), (std::vector<std::string>{"a@x.com guess", "a@x.com right"}));

  // bob's claim is gone from the record; his messages on the account stay refused.
  const auto record = readPlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"));
  ASSERT_TRUE(record.isOk());
  EXPECT_FALSE(record->contains("bob"));
  ASSERT_NE(record->get("alice"), nullptr);
  EXPECT_EQ(record->get("alice")->stringFor("account"), "a@x.com");
  EXPECT_FALSE(sendsAs(kBob, port, bobsPing, "ResetProfileUser", "1"));
  EXPECT_EQ(accountChecks().size(), 2u) << "a refused claim is not asked about again at once";
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel
