// The daily notification feed against the stub's CGI: the 24-hour gate on
// virtual time with the fetch-date archive, the request, the notice handed to
// the window, and the runs that ask nothing.
#include "monitor/core/status/NotificationFeed.h"

#include "foundation/files/AtomicFile.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/KeyedArchive.h"
#include "tests/monitor/core/TestMonitorServices.h"
#include "tests/monitor/core/WebHarness.h"

namespace tarsel::monitor::test {
namespace {

using namespace std::chrono_literals;

// Runs the feed on the test's own thread against a stub server. A run posts its results to loop_,
// and drain executes them, so most tests call the feed, drain, and then look at what Window
// recorded. The stored login details are written here, before any feed exists, with the password
// scrambled as the feed expects to find it.
class NotificationFeedTest : public WebHarness {
 protected:
  NotificationFeedTest() {
    writePlist("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
               Value::makeDictionary({{"TarselUsername", Value("bob@example.com")},
                                      {"TarselPassword", Value(scrambled("p&w=+"))}}));
  }
  // Each call replaces proxy_, which the feed holds as a plain pointer. Once a second feed has
  // been made, the earlier one must not run again.
  std::unique_ptr<NotificationFeed> feed(bool proxyOk = true) {
    stub();
    proxy_ = std::make_unique<FixedProxyCheck>(proxyOk);
    NotificationFeed::Services services;
    services.clock = &clock_;
    services.loop = &loop_;
    services.home = home();
    services.lastLoginDetails = lastLoginPath();
    services.proxy = proxy_.get();
    services.notices = &window_;
    services.account = &window_;
    services.pictures = &window_;
    return std::make_unique<NotificationFeed>(services);
  }
  // The notification window, the account's kind and the pictures, recorded.
  class Window final : public DesktopNoticeService, public SignedInAccountService, public PictureLoadService {
   public:
    explicit Window(NotificationFeedTest& t) : t_(t) {}
    // Supplies the account's part of a notice. The feed adds the server's fields to it, so the
    // dictionary that reaches displayNotice contains both.
    Value noticeDetails(const std::string& account) override {
      return Value::makeDictionary({{"Username", Value(account)}, {"PercentageQuota", Value("50")}});
    }
    void displayNotice(const Value& d) override { t_.shown_.push_back(d); }
    void resetUpgradeButton() override { ++t_.resets_; }
    bool isBusinessUser() override { return t_.business_; }
    bool isPersonalUser() override { return false; }
    bool isStorageServiceAccount() override { return false; }
    bool shouldShowWebFiles() override { return true; }
    // Succeeds for every address and records it, so the list shows which pictures the feed tried
    // to load.
    std::optional<std::string> loadPicture(const std::string& url) override {
      t_.pictures_.push_back(url);
      return std::string("PNG");
    }

   private:
    NotificationFeedTest& t_;
  };
  std::string datePath() { return root_.at("home/alice/.local/share/tarsel/bob@example.com/NotificationFetchDate.plist"); }
  // Sets the start of the 24-hour wait by storing a date in the archive the feed reads. The ASSERT
  // inside ends this helper alone, so a failed write is reported but the calling test goes on.
  void writeLastFetch(Clock::WallTime when) {
    std::filesystem::create_directories(std::filesystem::path(datePath()).parent_path());
    const double s = std::chrono::duration<double>(when.time_since_epoch()).count();
    ASSERT_TRUE(writeFileAtomically(datePath(), *KeyedArchive::archivedData(ArchiveValue(Value::dateFromSeconds1970(s)))));
  }
  // A missing file, an unreadable archive and a root that is no date all give nullopt, which the
  // tests read as no request recorded.
  std::optional<double> lastFetch() {
    auto bytes = readWholeFile(datePath());
    if (!bytes) return std::nullopt;
    auto root = KeyedArchive::unarchive(*bytes);
    if (!root || !root->isScalar() || !root->scalar().isDate()) return std::nullopt;
    return root->scalar().date().secondsSince1970;
  }
  double nowSeconds() { return std::chrono::duration<double>(clock_.now().time_since_epoch()).count(); }
  // The work a run posted to the main loop (the run itself was on this thread:
  // all of it is queued already), without waiting for anything more.
  void drain() {
    // Runs until the loop has nothing pending. The limit of 100 rounds keeps work that posts
    // itself again from hanging the test.
    for (int round = 0; round < 100 && loop_.runPending(); ++round) {
    }
  }

  // The tests move the recorded date rather than this clock, which is why a date stored during a
  // run can be compared exactly with nowSeconds().
  VirtualClock clock_{VirtualClock::defaultStart()};
  bool business_ = false;
  int resets_ = 0;
  std::vector<Value> shown_;
  std::vector<std::string> pictures_;
  std::unique_ptr<FixedProxyCheck> proxy_;
  Window window_{*this};
};

TEST_F(NotificationFeedTest, FirstRunAsksShowsTheNoticeAndRecordsTheDate) {
  auto f = feed();
  f->callNotificationURLonBackground(std::nullopt);
  drain();
  auto sent = requestsTo("/cgi-bin/get_desktop_notification.cgi");
  ASSERT_EQ(sent.size(), 1u);
  // The stored password is unscrambled and then form-encoded. Without the encoding, the & and = in
  // "p&w=+" would split the field and the + would be read as a space.
  EXPECT_EQ(sent[0].stringFor("body"), "username=bob%40example.com&password=p%26w%3D%2B");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].stringFor("Username"), "bob@example.com");
  EXPECT_EQ(shown_[0].stringFor("PercentageQuota"), "50");
  EXPECT_EQ(shown_[0].stringFor("TITLE"), "More space for less");
  EXPECT_EQ(shown_[0].stringFor("desc"), "Double your storage this month.");
  EXPECT_EQ(shown_[0].stringFor("Button_LINK"), "https://www.tarsel.example/offer");
  ASSERT_TRUE(lastFetch());
  EXPECT_DOUBLE_EQ(*lastFetch(), nowSeconds());
  EXPECT_FALSE(f->timer());  // a run without user info changes no timer
}

TEST_F(NotificationFeedTest, TheGateCountsWholeHoursSinceTheLastRequest) {
  struct Case {
    const char* name;
    Clock::Duration sinceLast;  // negative: a date in the future
    bool asks;
    double oneShotSeconds;  // when it does not ask
  };
  // An early run sets a one-shot timer for the rest of the day: 23 h 59 min is 86340 seconds,
  // which leaves 60. A date one hour ahead counts as minus 3600 seconds elapsed, so the wait grows
  // to 90000.
  const Case cases[] = {
      {"23 h 59 min ago", 23h + 59min, false, 60},
      {"exactly 24 h ago", 24h, true, 0},
      {"three days ago", 72h, true, 0},
      {"just now", 0s, false, 86400},
      {"an hour in the future", -1h, false, 86400 + 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the case before, so that the count below belongs to this case alone.
    stub().reset();
    writeLastFetch(clock_.now() - c.sinceLast);
    auto f = feed();
    f->callNotificationURLonBackground(std::nullopt);
    drain();
    EXPECT_EQ(requestsTo("/cgi-bin/get_desktop_notification.cgi").size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_DOUBLE_EQ(*lastFetch(), nowSeconds());
      EXPECT_FALSE(f->timer());
    } else {
      ASSERT_TRUE(f->timer());
      EXPECT_NEAR(f->timer()->seconds, c.oneShotSeconds, 0.001);
      EXPECT_FALSE(f->timer()->repeats);
      // This text marks the run as a one-shot, which tells the feed to restore the daily timer
      // afterwards.
      EXPECT_EQ(f->timer()->userInfo, std::optional<std::string>("startTimer"));
    }
  }
}

TEST_F(NotificationFeedTest, TheOneShotRunAsksAndRestoresTheDailyTimer) {
  auto f = feed();
  f->startAfterSignIn();
  ASSERT_TRUE(f->timer());
  EXPECT_TRUE(f->timer()->repeats);
  // Its one-shot run, a day after the last request.
  writeLastFetch(clock_.now() - 24h);
  f->callNotificationURLonBackground(std::string("startTimer"));
  drain();
  EXPECT_EQ(requestsTo("/cgi-bin/get_desktop_notification.cgi").size(), 1u);
  ASSERT_TRUE(f->timer());
  EXPECT_DOUBLE_EQ(f->timer()->seconds, 86400);
  EXPECT_TRUE(f->timer()->repeats);
  EXPECT_FALSE(f->timer()->userInfo);
  // A one-shot run that is early again: both timer steps queue, the repeating one stays.
  writeLastFetch(clock_.now() - 1h);
  f->callNotificationURLonBackground(std::string("startTimer"));
  drain();
  EXPECT_TRUE(f->timer()->repeats);
}

TEST_F(NotificationFeedTest, FailedProxyCheckKeepsTheOldDateAndAFailedRequestRecordsIt) {
  auto f = feed(/*proxyOk=*/false);
  f->callNotificationURLonBackground(std::nullopt);
  drain();
  EXPECT_TRUE(requestsTo("/cgi-bin/get_desktop_notification.cgi").empty());
  EXPECT_FALSE(lastFetch());
  EXPECT_NE(root_.readFile(kMonitorTrace).find("Proxy Failure: Parse Error Called"),
            std::string::npos);

  auto drop = Value::makeDictionary({{"action", "drop"}});
  // Three dropped connections in a row, so that a repeated attempt does not succeed either.
  stub().script("POST", "/cgi-bin/get_desktop_notification.cgi", Value::makeArray({drop, drop, drop}));
  auto g = feed();
  g->callNotificationURLonBackground(std::nullopt);
  drain();
  EXPECT_TRUE(shown_.empty());
  ASSERT_TRUE(lastFetch());  // the next request follows a day later
}

// A reply with two fields is too short to be a notice, so nothing is shown. For a personal account
// it resets the upgrade button once; for a business account it leaves the button alone.
TEST_F(NotificationFeedTest, ShortListsResetTheUpgradeButtonOfPersonalAccountsOnly) {
  const auto reply = [](const char* body) {
    return Value::makeArray({Value::makeDictionary({{"status", 200}, {"body", body}})});
  };
  for (bool business : {false, true}) {
    SCOPED_TRACE(business);
    business_ = business;
    resets_ = 0;
    // The first pass has just recorded a request, so without this the gate would stop the second
    // pass from asking at all.
    std::filesystem::remove(datePath());
    stub().script("POST", "/cgi-bin/get_desktop_notification.cgi",
                  reply("<notification><TITLE>a</TITLE><desc>b</desc></notification>"));
    auto f = feed();
    f->callNotificationURLonBackground(std::nullopt);
    drain();
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(resets_, business ? 0 : 1);
  }
}

TEST_F(NotificationFeedTest, PicturesComeOnlyFromHttpsAddresses) {
  stub().script("POST", "/cgi-bin/get_desktop_notification.cgi",
                Value::makeArray({Value::makeDictionary(
                    {{"status", 200},
                     {"body",
                      "<notification><TITLE>t</TITLE><LHS_IMG>https://cdn.example/a.png</LHS_IMG>"
                      "<Button_IMG>http://cdn.example/b.png</Button_IMG><Button_LINK>https://x</Button_LINK>"
                      "</notification>"}})}));
  auto f = feed();
  f->callNotificationURLonBackground(std::nullopt);
  drain();
  // The plain http address must not even be requested. In the notice, the loaded picture's data
  // takes the place of its address, and the refused picture's field is left out.
  EXPECT_EQ(pictures_, (std::vector<std::string>{"https://cdn.example/a.png"}));
  ASSERT_EQ(shown_.size(), 1u);
  ASSERT_TRUE(shown_[0].get("LHS_IMG"));
  EXPECT_TRUE(shown_[0].get("LHS_IMG")->isData());
  EXPECT_FALSE(shown_[0].get("Button_IMG"));
}

TEST_F(NotificationFeedTest, TimerRunsGoThroughAThreadOfTheirOwn) {
  auto f = feed();
  f->NotificationMessageDisplay(std::nullopt);
  // Draining once would not do here, because the thread may not have posted its result yet. Both
  // conditions are needed: the thread has ended and the notice has gone through the main loop.
  ASSERT_TRUE(runUntil([&] { return f->runningThreads() == 0 && !shown_.empty(); }));
  EXPECT_EQ(requestsTo("/cgi-bin/get_desktop_notification.cgi").size(), 1u);
}

// Every run's thread stayed in the feed until the monitor quit: a monitor
// that ran for months held one finished thread per day.
TEST_F(NotificationFeedTest, FinishedFeedThreadsAreJoinedWithoutWaitingForQuit) {
  auto f = feed();
  for (int run = 0; run < 3; ++run) {
    f->NotificationMessageDisplay(std::nullopt);
    // The wait is inside the loop, so each run's thread must be joined before the next starts. The
    // first run records its date, so the later ones are stopped by the gate, yet each still has a
    // thread to clean up.
    ASSERT_TRUE(runUntil([&] { return f->runningThreads() == 0 && f->unjoinedThreads() == 0; })) << "run " << run;
  }
}

}  // namespace
}  // namespace tarsel::monitor::test
