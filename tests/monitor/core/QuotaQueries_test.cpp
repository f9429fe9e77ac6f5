// Quota queries: the engine's quota run through the stand-in (argument file,
// the record in two lines, the plain-port retry, the stored usage after an
// error), the private cloud's HTTPS query against the stub, and the rule of
// one callback per query started.
#include "monitor/core/status/QuotaQueries.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/monitor/core/WebHarness.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::monitor::test {
namespace {

using tarsel::test::KovraWorld;

// Runs quota queries for one account and checks what reaches the callbacks, the engine's command
// lines and the web server. A test writes the account's login details, builds a QuotaQueries from
// the fixture's services, starts a query and then turns the loop until a result or a failure has
// been recorded. The Window object stands behind three of the service interfaces and stores the
// calls in the fixture's vectors, which the tests then read. Login details must be on disk before
// a query starts, and the vectors must be emptied before a second query is awaited.
constexpr const char* kAccount = "Bob@Example.com";

class QuotaQueriesTest : public WebHarness {
 protected:
  // The comma expression creates the folder first and then yields its path, so the directory
  // exists before KovraWorld is constructed with it.
  QuotaQueriesTest() : world_((std::filesystem::create_directories(root_.at("tmp/kovra")), root_.at("tmp/kovra"))) {}

  void writeLoginDetails(Value extra = Value::makeDictionary()) {
    // The password and key are stored scrambled, while the tests look for their plain forms in the
    // options. The password contains & and = so that a missing escape in a web request would
    // change the result.
    Value details = Value::makeDictionary({{"TarselUsername", Value(kAccount)},
                                           {"Username", Value(kAccount)},
                                           {"isVexlo", Value(true)},
                                           {"serverName", Value("127.0.0.1")},
                                           {"Password", Value(scrambled("s3cret&="))},
                                           {"encpvtkey", Value(scrambled("PRIVATE-KEY"))}});
    // Entries in extra are laid over the defaults: a test can add a key such as EPassword or
    // replace one, as with isVexlo set to false.
    for (const auto& [k, v] : extra.dictionary()) details.set(k, v);
    writePlist(std::string("home/alice/.local/share/tarsel/") + kAccount + "/LoginDetails.plist", details);
  }
  // The services are plain pointers into the fixture, so the returned object must be destroyed
  // before the fixture; the tests keep it in a local variable. faults selects how the engine
  // misbehaves, and an empty total leaves its own total in place, 1073741824 in the tests below.
  std::unique_ptr<QuotaQueries> queries(const std::string& faults = "", const std::string& total = "") {
    QuotaQueries::Services services;
    services.loop = &loop_;
    services.home = home();
    services.lastLoginDetails = lastLoginPath();
    services.enginePath = tarsel::test::kovraPath();
    Environment env = world_.environment(faults);
    if (!total.empty()) env.set("KOVRA_QUOTA_TOTAL", total);
    services.engineEnvironment = env;
    services.clock = &clock_;
    services.spawner = &tarsel::test::realSpawner();
    services.account = &window_;
    services.report = &window_;
    services.surface = &window_;
    return std::make_unique<QuotaQueries>(services);
  }
  // The account's kind, the notification window and the status surface, recorded.
  class Window final : public SignedInAccountService, public QuotaReportService, public StatusSurfaceService {
   public:
    explicit Window(QuotaQueriesTest& t) : t_(t) {}
    bool isBusinessUser() override { return t_.business_; }
    bool isPersonalUser() override { return false; }
    bool isStorageServiceAccount() override { return false; }
    bool shouldShowWebFiles() override { return true; }
    Value storedQuota(const std::string& account) override { return stored(account); }
    void quotaSucceeded(const Value& v) override { t_.results_.push_back(v); }
    // A failure without a reason is recorded as "(none)", which keeps it apart from a reason that
    // is an empty string.
    void quotaFailed(const std::optional<std::string>& r) override { t_.failures_.push_back(r.value_or("(none)")); }
    void setIconState(int s) override { t_.icons_.push_back(s); }
    void showPopover(const std::string& text) override { t_.popovers_.push_back(text); }
    void showMessage(const std::string&) override {}

   private:
    static Value stored(const std::string& account) {
      // Known for kAccount in exactly this spelling; another name gets an empty dictionary. The
      // stored numbers are in units of 1048576 bytes: 512 is reported as 536870912 and 1024 as
      // 1073741824.
      return account == kAccount ? Value::makeDictionary({{"USEDQUOTASIZE", Value(512.0)}, {"TOTALQUOTASIZE", Value(1024.0)}})
                                 : Value::makeDictionary();
    }

    QuotaQueriesTest& t_;
  };
  // Counts results and failures together, so it returns at once if an earlier answer is still in
  // the vectors. Loops that query more than once clear them first.
  bool answered() { return runUntil([&] { return results_.size() + failures_.size() > 0; }); }

  // The runner's reads and pauses: driven by hand, stepped from one waiting
  // deadline to the next while the fixture lives.
  VirtualClock clock_{VirtualClock::defaultStart()};
  // Must stay declared after clock_, which it refers to: members are destroyed in reverse order,
  // so the driver goes before its clock does.
  tarsel::test::BackgroundClockDriver stepper_{clock_};
  KovraWorld world_;
  bool business_ = false;
  std::vector<Value> results_;
  std::vector<std::string> failures_;
  std::vector<int> icons_;
  std::vector<std::string> popovers_;
  // Receives the fixture while it is still being built, which works because the constructor only
  // stores the reference.
  Window window_{*this};
};

TEST_F(QuotaQueriesTest, EngineRunReportsTheAccountsUsageWithNoSecretOnItsCommandLine) {
  writeLoginDetails();
  writePlist("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
             Value::makeDictionary({{"TarselUsername", Value(kAccount)}}));
  // The files belong to the lower-case name although the query uses kAccount with capitals; the
  // sizes are found only if the name is lowered on the way to the engine.
  world_.addServerFile("bob@example.com", "Docs/a.txt", "12345");
  world_.addServerFile("bob@example.com", "Docs/b.txt", "123");
  auto q = queries();
  ASSERT_TRUE(q->calculateQuotaForNormalUserWithUserName(kAccount));
  EXPECT_FALSE(q->calculateQuotaForNormalUserWithUserName(kAccount));  // one at a time
  ASSERT_TRUE(answered());
  ASSERT_EQ(results_.size(), 1u);
  // The two files hold 5 and 3 bytes, so the usage is 8 and the count 2.
  EXPECT_EQ(results_[0].stringFor("usedquota"), "8");
  EXPECT_EQ(results_[0].stringFor("filecount"), "2");
  EXPECT_EQ(results_[0].stringFor("totalquota"), "1073741824");
  EXPECT_FALSE(q->isQuotaCalculationRunning());

  // Two runs: the password's encoding, then the quota; each took its options
  // from a private argument file, and no secret stood on a command line.
  const auto runs = world_.invocations();
  // The login details have no EPassword, so the password must first be encoded by a run of its
  // own, whose output the quota run then uses.
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    const std::string argv = run["argv"].dump();
    EXPECT_EQ(argv.find("s3cret"), std::string::npos) << argv;
    EXPECT_EQ(argv.find("PRIVATE-KEY"), std::string::npos) << argv;
    ASSERT_EQ(run["argv"].size(), 1u);
    // rfind with position 0 looks only at the start, so this checks for a prefix: the single
    // argument names the file that holds the real options.
    EXPECT_EQ(run["argv"][0].get<std::string>().rfind("--utf8-cmd=", 0), 0u);
    EXPECT_EQ(run["argumentFileMode"], "0600");
    EXPECT_EQ(run["argumentFolderMode"], "0700");
  }
  const auto encodeOptions = tarsel::test::optionsOf(runs[0]);
  EXPECT_EQ(encodeOptions[0], "--string-encode=s3cret&=");
  EXPECT_EQ(encodeOptions.size(), 2u);
  const auto options = tarsel::test::optionsOf(runs[1]);
  // The quota run's whole line, in its order.
  EXPECT_EQ(options, (std::vector<std::string>{"--get-quota", "--timeout=30",
                                               "--password-file=kenc:73336372657426" "3d",
                                               "--pvt-key=PRIVATE-KEY", "--xml-output", "--encode", "--proxy=",
                                               "--port=443", "bob@example.com@127.0.0.1::home/"}));
  // The encoding's folder is gone after the run.
  EXPECT_FALSE(std::filesystem::exists(runs[0]["argumentFile"].get<std::string>()));
  // The trace shows the quota run with its secrets masked.
  const std::string trace = root_.readFile(kMonitorTrace);
  EXPECT_EQ(trace.find("s3cret"), std::string::npos);
  EXPECT_EQ(trace.find("PRIVATE-KEY"), std::string::npos);
}

TEST_F(QuotaQueriesTest, RecordInTwoLinesAndThePlainPortRetry) {
  // Supplying EPassword skips the encoding run, so both recorded runs are quota runs: the first
  // attempt and its retry.
  writeLoginDetails(Value::makeDictionary({{"EPassword", Value(scrambled("encoded"))}}));
  world_.addServerFile("bob@example.com", "a.txt", "abcd");
  // Two faults joined by a semicolon: a network error that forces the retry, and a record split
  // over two lines.
  auto q = queries("network;wrap-record");
  ASSERT_TRUE(q->calculateQuotaForNormalUserWithUserName(kAccount));
  ASSERT_TRUE(answered());
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].stringFor("usedquota"), "4");
  EXPECT_EQ(results_[0].stringFor("totalquota"), "1073741824");
  const auto runs = world_.invocations();
  ASSERT_EQ(runs.size(), 2u);  // EPassword present: no encoding run
  const auto first = tarsel::test::optionsOf(runs[0]);
  const auto second = tarsel::test::optionsOf(runs[1]);
  // The port stands just before the last option, the destination, so it is read from the end of
  // the list.
  EXPECT_EQ(first[first.size() - 2], "--port=443");
  EXPECT_EQ(second[second.size() - 2], "--port=4437");
}

TEST_F(QuotaQueriesTest, ErrorTextReportsTheStoredUsage) {
  writeLoginDetails(Value::makeDictionary({{"EPassword", Value(scrambled("encoded"))}}));
  writePlist("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
             Value::makeDictionary({{"TarselUsername", Value(kAccount)}}));
  auto q = queries("error=ERROR: quota service busy");
  ASSERT_TRUE(q->calculateQuotaForNormalUserWithUserName(kAccount));
  ASSERT_TRUE(answered());
  ASSERT_EQ(results_.size(), 1u);
  // The six decimals show that this text was made from the stored floating-point number; figures
  // from the engine are whole, as in "1073741824".
  EXPECT_EQ(results_[0].stringFor("usedquota"), "536870912.000000");
  EXPECT_EQ(results_[0].stringFor("totalquota"), "1073741824.000000");
  EXPECT_TRUE(icons_.empty());  // half full
}

TEST_F(QuotaQueriesTest, FullStorageAfterSignInShowsThePopoverForOrdinaryAccountsOnly) {
  writeLoginDetails(Value::makeDictionary({{"EPassword", Value(scrambled("encoded"))}}));
  // Ten bytes against the total of "10" set below fill the storage exactly.
  world_.addServerFile("bob@example.com", "a.txt", "0123456789");
  for (bool business : {false, true}) {
    SCOPED_TRACE(business);
    business_ = business;
    popovers_.clear();
    // Without this the second pass would find the first pass's result and stop waiting before its
    // own query had answered.
    results_.clear();
    auto q = queries("", "10");
    // Has to be set before the query starts. The query clears it again, as the last check shows,
    // so it counts for one run.
    q->setQuotaCalculationInitiatedFromLogin(true);
    ASSERT_TRUE(q->calculateQuotaForNormalUserWithUserName(kAccount));
    ASSERT_TRUE(answered());
    EXPECT_EQ(popovers_.size(), business ? 0u : 1u);
    EXPECT_FALSE(q->isQuotaCalculationInitiatedFromLogin());
  }
}

TEST_F(QuotaQueriesTest, EveryEarlyEndSendsOneFailureAndFreesTheNextQuery) {
  auto q = queries();
  // No login details: refused, with the failure callback and the flag cleared.
  EXPECT_FALSE(q->calculateQuotaForNormalUserWithUserName(kAccount));
  // Comparing the whole list checks both the missing reason and that the failure came once.
  EXPECT_EQ(failures_, (std::vector<std::string>{"(none)"}));
  EXPECT_FALSE(q->isQuotaCalculationRunning());
  // An account that is not a storage-service account: a failure at once.
  writeLoginDetails(Value::makeDictionary({{"isVexlo", Value(false)}}));
  // True here means that the request was taken, not that it succeeded: the failure is already
  // recorded when the call returns, without the loop being run.
  EXPECT_TRUE(q->calculateQuotaForNormalUserWithUserName(kAccount));
  EXPECT_EQ(failures_.size(), 2u);
  EXPECT_FALSE(q->isQuotaCalculationRunning());
  // The private cloud without login details likewise.
  q->calculateQuotaForPrivateCloudForUserName("carol@example.com");
  // The failures add up over the test, one for each early end: refused login, wrong kind of
  // account, private cloud.
  EXPECT_EQ(failures_.size(), 3u);
  EXPECT_FALSE(q->isQuotaCalculationRunning());
  // All three ended before an engine run was started.
  EXPECT_EQ(world_.invocationCount(), 0u);
}

TEST_F(QuotaQueriesTest, PrivateCloudAsksItsWebServer) {
  stub();
  writeLoginDetails(Value::makeDictionary(
      {{"webServerName", Value("cloud.example.test")},
       {"cloud.example.test", Value("127.0.0.1")},  // the address stored for that server
       {"vexlowebsrvrport", Value(std::to_string(stub().port()))}}));
  auto q = queries();
  // The server's name is itself a key in the account's login details. A name with no entry comes
  // back unchanged, as the next check shows.
  EXPECT_EQ(q->getWebSvrIP("cloud.example.test", kAccount), "127.0.0.1");
  EXPECT_EQ(q->getWebSvrIP("other.example.test", kAccount), "other.example.test");
  q->calculateQuotaForPrivateCloudForUserName(kAccount);
  q->calculateQuotaForPrivateCloudForUserName(kAccount);  // refused while the first runs
  ASSERT_TRUE(answered());
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].stringFor("totalquota"), "1073741824");
  EXPECT_EQ(results_[0].stringFor("usedquota"), "536870912");
  auto sent = requestsTo("/vexlo/getAccountQuota");
  // One request on the wire proves that the second call was refused; that call returns nothing to
  // check.
  ASSERT_EQ(sent.size(), 1u);
  // The account is lowered and the password unscrambled, then both are percent-encoded: @ becomes
  // %40, & becomes %26 and = becomes %3D. Left bare, the & would end the pwd field early.
  EXPECT_EQ(sent[0].stringFor("body"), "uid=bob%40example.com&pwd=s3cret%26%3D");

  // A reply without elements and a failed request both fail with the reason.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    results_.clear();
    failures_.clear();
    Value reply = drop ? Value::makeDictionary({{"action", "drop"}})
                       : Value::makeDictionary({{"status", 200}, {"body", "<root/>"}});
    // Three copies of the same reply, so a request that is repeated meets the same outcome again.
    stub().script("POST", "/vexlo/getAccountQuota", Value::makeArray({reply, reply, reply}));
    q->calculateQuotaForPrivateCloudForUserName(kAccount);
    ASSERT_TRUE(answered());
    // Both kinds of failure give the same reason, and the list must hold it once even if the
    // request was sent more than once.
    EXPECT_EQ(failures_, (std::vector<std::string>{"EmailValidationFailure"}));
    EXPECT_FALSE(q->isQuotaCalculationRunning());
  }
}

TEST(QuotaRecordTest, RecordsJoinedAcrossTwoLinesAndLaterValuesWin) {
  // The first record breaks off after totalquota and continues on the next line, and the noise
  // line is passed over. The second record names only usedquota, so 40 becomes 41 while the total
  // of 100 and the count of 3 stay.
  const auto r = QuotaQueries::parseQuotaOutput(
      "<item totalquota=\"100\"\nusedquota=\"40\" filecount=\"3\"/>\nnoise\n<item usedquota=\"41\"/>\n");
  EXPECT_EQ(r.totalQuota, "100");
  EXPECT_EQ(r.usedQuota, "41");
  EXPECT_EQ(r.totalFilesCount, "3");
}

}  // namespace
}  // namespace tarsel::monitor::test
