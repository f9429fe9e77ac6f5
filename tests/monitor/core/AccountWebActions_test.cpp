// The account web actions against the stub's token service, with a recording
// browser: which operation each action asks for, escaping of the credentials,
// the three kinds of reply, and the paths that send no request.
#include "monitor/core/AccountWebActions.h"

#include "foundation/http/FormEncoding.h"
#include "tests/monitor/core/TestMonitorServices.h"
#include "tests/monitor/core/WebHarness.h"

namespace tarsel::monitor::test {
namespace {

// Builds AccountWebActions on services the tests can steer: login details come from a plist under
// the temporary root, opened pages land in opened_, and the flag for web pages and the proxy
// answer are set per test. The login file has to be written before the action that reads it.
class AccountWebActionsTest : public WebHarness {
 protected:
  // The kind of account decides the key of the password: "Password" for a storage-service account,
  // "TarselPassword" for the others. The password is stored scrambled, so a test that finds the
  // plain one in a request also shows that it was unscrambled on the way.
  void writeLastLogin(const std::string& user, const std::string& password, bool storageService,
                      double quotaUsed = 0) {
    writePlist("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
               Value::makeDictionary({{"TarselUsername", Value(user)},
                                      {"isVexlo", Value(storageService)},
                                      {storageService ? "Password" : "TarselPassword", Value(scrambled(password))},
                                      {"TarselQuotaUsed", Value(quotaUsed)}}));
  }
  // The services are raw pointers into this fixture, so the returned object must not outlive it.
  // Each call also replaces proxy_ and destroys the previous check; let go of an earlier object
  // before asking for a new one, as the loops below do by keeping it local to one pass.
  std::unique_ptr<AccountWebActions> actions(bool showWeb = true, bool proxyOk = true) {
    stub();
    account_.showWebFiles = showWeb;
    proxy_ = std::make_unique<FixedProxyCheck>(proxyOk);
    AccountWebActions::Services services;
    services.home = home();
    services.lastLoginDetails = lastLoginPath();
    services.browser = &opener_;
    services.mainLoop = &poster_;
    services.account = &account_;
    services.proxy = proxy_.get();
    return std::make_unique<AccountWebActions>(services);
  }
  // Runs the loop until the request has ended, whether it succeeded or failed. A failed ASSERT
  // leaves only this helper, so the test that called it carries on and its own checks fail next.
  void waitForReply(AccountWebActions& a) { ASSERT_TRUE(runUntil([&] { return !a.isRequestRunning(); })); }

  // opened_ and loop_ belong to the base class and are thus built before the two members that
  // refer to them.
  RecordingOpener opener_{opened_};
  LoopPoster poster_{loop_};
  FlagAccount account_;
  std::unique_ptr<FixedProxyCheck> proxy_;
};

TEST_F(AccountWebActionsTest, EachActionAsksForItsOperationAndOpensTheTokenPage) {
  struct Case {
    const char* name;
    bool storageService;
    void (AccountWebActions::*action)();
    const char* opType;
  };
  // Changing the password appears twice because the operation depends on the account: pwd_chng for
  // the storage service, pwd_change for others.
  const Case cases[] = {
      {"refer", true, &AccountWebActions::referTarselCall, "referral"},
      {"web", true, &AccountWebActions::launchWeb, "home"},
      {"password, storage service", true, &AccountWebActions::changePassword, "pwd_chng"},
      {"password, other account", false, &AccountWebActions::changePassword, "pwd_change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below expect exactly one request and one page, so what the previous case left
    // behind has to go first.
    stub().reset();
    opened_.clear();
    writeLastLogin("bob@example.com", "secret", c.storageService);
    auto a = actions();
    ((*a).*c.action)();
    waitForReply(*a);
    // The request must carry the stored credentials and the operation, and the page must carry the
    // token from the reply. For "referral" the token is tok-referral and the page is
    // /tarsel/desktop/Auto?token=tok-referral.
    auto sent = requestsTo("/tarsel/desktop/getToken");
    ASSERT_EQ(sent.size(), 1u);
    const Value* form = sent[0].get("form");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->stringFor("uid"), "bob@example.com");
    EXPECT_EQ(form->stringFor("pwd"), "secret");
    EXPECT_EQ(form->stringFor("op_type"), c.opType);
    // The trailing newline of the reply is not part of the token.
    EXPECT_EQ(opened_, (std::vector<std::string>{site(std::string("/tarsel/desktop/Auto?token=tok-") + c.opType)}));
  }
  // The upgrade of a storage-service account also goes through a token.
  stub().reset();
  opened_.clear();
  writeLastLogin("bob@example.com", "secret", true);
  auto a = actions();
  a->upgradeAccount();
  waitForReply(*a);
  EXPECT_EQ(opened_, (std::vector<std::string>{site("/tarsel/desktop/Auto?token=tok-upgrade")}));
}

TEST_F(AccountWebActionsTest, CredentialsWithFormCharactersArriveIntact) {
  writeLastLogin("a&b=c+d@example.com", "p&w=+%d ", true);
  auto a = actions();
  a->launchWeb();
  waitForReply(*a);
  auto sent = requestsTo("/tarsel/desktop/getToken");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get("form")->stringFor("uid"), "a&b=c+d@example.com");
  EXPECT_EQ(sent[0].get("form")->stringFor("pwd"), "p&w=+%d ");
  // The decoded form would look the same if a space were sent as "+", so the raw body is compared
  // too. It fixes the space as %20, a real plus as %2B, and the order uid, pwd, op_type.
  EXPECT_EQ(sent[0].stringFor("body"),
            "uid=a%26b%3Dc%2Bd%40example.com&pwd=p%26w%3D%2B%25d%20&op_type=home");
}

TEST_F(AccountWebActionsTest, RepliesOtherThanSuccessOpenTheHomePageOrNothing) {
  struct Case {
    const char* reply;
    std::vector<std::string> opened;  // paths on the web site
  };
  // An error reply leads to the home page, with or without a text after it. A success without a
  // token, an unknown word and an empty body open nothing. In the last case "a b&c" is the token,
  // and it is escaped so that its & cannot start another query parameter.
  const Case cases[] = {
      {"ERROR:invalid credentials", {"/"}},
      {"ERROR", {"/"}},
      {"SUCCESS", {}},   // no token to open
      {"SUCCESS:\n", {}},
      {"PENDING:abc", {}},
      {"", {}},
      // The token is the text between the first and the second ":", escaped.
      {"SUCCESS:a b&c:rest", {"/tarsel/desktop/Auto?token=a%20b%26c"}},
  };
  writeLastLogin("bob@example.com", "secret", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    opened_.clear();
    // The reply is scripted with status 200 in every case, so the outcome depends on the body
    // alone.
    stub().script("POST", "/tarsel/desktop/getToken",
                  Value::makeArray({Value::makeDictionary({{"status", 200}, {"body", c.reply}})}));
    auto a = actions();
    a->launchWeb();
    waitForReply(*a);
    // The cases hold bare paths; site() turns them into the full addresses that the browser is
    // given.
    std::vector<std::string> expected;
    for (const auto& p : c.opened) expected.push_back(site(p));
    EXPECT_EQ(opened_, expected);
  }
}

TEST_F(AccountWebActionsTest, FailedTokenRequestOpensNothing) {
  writeLastLogin("bob@example.com", "secret", true);
  auto drop = Value::makeDictionary({{"action", "drop"}});
  // The drop is scripted three times, so that a repeated try does not meet a normal reply.
  stub().script("POST", "/tarsel/desktop/getToken", Value::makeArray({drop, drop, drop}));
  auto a = actions();
  a->referTarselCall();
  // Returning from here also shows that a failed request clears the running state; otherwise the
  // wait would not end well.
  waitForReply(*a);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AccountWebActionsTest, WithoutWebPagesPublicPagesOpenAndNothingIsSent) {
  writeLastLogin("bob@example.com", "secret", true);
  auto a = actions(/*showWeb=*/false);
  a->referTarselCall();
  a->upgradeAccount();
  a->changePassword();
  a->launchWeb();
  // The order follows the four calls: referral and upgrade go to /index.html, password and web to
  // the home page. The loop is not run in between, so the pages must open within the calls
  // themselves.
  EXPECT_EQ(opened_, (std::vector<std::string>{site("/index.html"), site("/index.html"), site("/"), site("/")}));
  EXPECT_FALSE(a->isRequestRunning());
  EXPECT_TRUE(requestsTo("/tarsel/desktop/getToken").empty());
}

TEST_F(AccountWebActionsTest, FailedProxyCheckSendsNothingAndTracesTheAction) {
  writeLastLogin("bob@example.com", "secret", true);
  auto a = actions(true, /*proxyOk=*/false);
  a->upgradeAccount();
  a->launchWeb();
  // A failed proxy check opens no page at all, unlike the case without web pages, where public
  // ones take their place.
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(a->isRequestRunning());
  const std::string trace = root_.readFile(kMonitorTrace);
  // The searched texts must match the trace letter for letter, spelling included. Each names its
  // action, which tells the two failures apart.
  EXPECT_NE(trace.find("Proxy Failure: Get access token failed in upgarde account"), std::string::npos);
  EXPECT_NE(trace.find("Proxy Failure: Get access token failed in launch web"), std::string::npos);
}

TEST_F(AccountWebActionsTest, UpgradeOfOtherAccountsOpensTheUpgradePageWithTheStoredUsage) {
  // 1.5 units of 1,048,576 bytes: the fraction of the byte count is cut.
  writeLastLogin("carol+x@example.com", "secret", false, 1.5000009);
  auto a = actions();
  // 1.5000009 times 1,048,576 is about 1,572,864.94; cutting gives the 1572864 in the address,
  // where rounding would give 1572865. No token is needed here, so nothing is awaited.
  a->upgradeAccount();
  EXPECT_FALSE(a->isRequestRunning());
  EXPECT_EQ(opened_, (std::vector<std::string>{
                         site("/tarsele/jsp/TSEUpgradeApp.jsp?username=carol%2Bx%40example.com&quota=1572864")}));
  EXPECT_TRUE(requestsTo("/tarsel/desktop/getToken").empty());
}

TEST_F(AccountWebActionsTest, UpgradeForANamedUserReadsThatUsersLoginDetails) {
  // Both files exist and name different users, so the uid and password in the request show which
  // one was read.
  writeLastLogin("bob@example.com", "secret", true);
  writePlist("home/alice/.local/share/tarsel/dave@example.com/LoginDetails.plist",
             Value::makeDictionary({{"TarselUsername", Value("dave@example.com")},
                                    {"isVexlo", Value(true)},
                                    {"Password", Value(scrambled("davepw"))}}));
  auto a = actions();
  a->upgradeAccount(std::string("dave@example.com"));
  waitForReply(*a);
  auto sent = requestsTo("/tarsel/desktop/getToken");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get("form")->stringFor("uid"), "dave@example.com");
  EXPECT_EQ(sent[0].get("form")->stringFor("pwd"), "davepw");
  // A name that is not one path component reads no file: empty credentials, a refusal.
  stub().reset();
  opened_.clear();
  a->upgradeAccount(std::string("../bob@example.com"));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AccountWebActionsTest, OnlineHelpOpensTheHelpPage) {
  auto a = actions();
  // Help needs neither login details nor a token: none are written here, and the page is expected
  // as soon as the call returns.
  a->onlineHelp();
  EXPECT_EQ(opened_, (std::vector<std::string>{site("/help/Mac/default.htm")}));
}

}  // namespace
}  // namespace tarsel::monitor::test
