// The administrator channel against the stub server, on a virtual clock:
// registrations of every sub-account profile every 120 s, an operation
// notice's registration, the propagation poll's sequence numbers and the wait
// before a second authentication failure's fresh server time.
#include "daemon/remote/channels/AdminConsoleChannel.h"

#include <gtest/gtest.h>

#include <mutex>

#include "daemon/core/accounts/ProfileStatusFile.h"
#include "daemon/remote/propagation/AdministratorPropagation.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "tests/daemon/remote/BrowserChannelsFixture.h"
#include "tests/support/GzipText.h"

namespace tarsel::test {
namespace {

using remote::AdminConsoleChannel;

class AdminConsoleChannelTest : public BrowserChannelsTest {
 protected:
  AdminConsoleChannelTest() {
    work_.setMaxConcurrentOperationCount(4);
    for (const char* p : {"bob", "bob2"}) registry_.addSubaccountName("Bob", p, "Acme");
    for (const char* p : {"carol", "carol2"}) registry_.addSubaccountName("carol", p, "Acme");
  }
  ~AdminConsoleChannelTest() override {
    for (auto& c : made_) c->setStopOperation(true);
    channels_.waitUntilAllOperationsAreFinished();
    work_.waitUntilAllOperationsAreFinished();
  }

  std::shared_ptr<AdminConsoleChannel> make(
      std::function<void(const std::string&, const std::string&)> propagation = nullptr) {
    AdminConsoleChannel::Services s;
    s.loop = &loop_.runLoop();
    s.work = &work_;
    s.registry = &registry_;
    s.notifications = &center_;
    s.propagation = propagation ? propagation : [this](const std::string& content, const std::string& parent) {
      std::lock_guard lock(mu_);
      received_.push_back(parent + ":" + content);
    };
    s.freshServerTime = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      resets_.push_back(clock_.now());
      return urlEncode::encryptServerTime(std::int64_t{1800000000});
    };
    s.nickname = [](const std::string& user) { return user == "carol" ? std::string("C&as=1") : std::string("nick"); };
    auto channel = std::make_shared<AdminConsoleChannel>(clock_, client(),
                                                         remote::ChannelIdentity{"Bob", "bob", "MAC1", ""}, "Acme",
                                                         "host", std::move(s));
    made_.push_back(channel);
    return channel;
  }

  // Moves time on by `d` only while the channel is idle and returns once it
  // is idle again: the run loop's timers due by then have fired, and the
  // registrations they queued have reached the stub and been answered. Time
  // never moves while a request is in flight, however slow the machine.
  void advanceWhenIdle(Clock::Duration d) {
    work_.waitUntilAllOperationsAreFinished();
    clock_.advance(d);
    // A task posted to the loop may run in the pass that then fires the due
    // timers; the second one runs only after that pass.
    loop_.sync([] {});
    loop_.sync([] {});
    work_.waitUntilAllOperationsAreFinished();
  }

  std::vector<Sent> registrations() const {
    std::vector<Sent> out;
    for (const char* user : {"bob", "carol"})
      for (auto& s : sentOn(user))
        if (s.verb == "cdpush") out.push_back(s);
    return out;
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<Clock::WallTime> resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

  UserDS registry_{UserDS::Services{}};
  NotificationCenter center_;
  OperationQueue work_{"adminWork"};
  std::vector<std::shared_ptr<AdminConsoleChannel>> made_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<Clock::WallTime> resets_;
};

TEST_F(AdminConsoleChannelTest, EveryProfileOfEverySubAccountRegistersAtOnceAndEvery120Seconds) {
  auto channel = make();
  const auto start = clock_.now();
  channel->adminPropagationServerTime(urlEncode::encryptServerTime(std::int64_t{1700000000}));
  auto sent = registrations();
  ASSERT_EQ(sent.size(), 4u);
  std::set<std::string> profiles;
  for (const auto& s : sent) {
    profiles.insert(s.field("pname"));
    EXPECT_EQ(s.field("aname"), "acme");
    EXPECT_EQ(s.field("at"), "1700000000_0");
    EXPECT_EQ(s.field("lbs"), " ");
    EXPECT_EQ(s.field("as"), " ");
    EXPECT_EQ(s.field("hname"), "host");
    EXPECT_EQ(s.field("mid"), "MAC1");
    EXPECT_FALSE(s.has("la"));
  }
  EXPECT_EQ(profiles, (std::set<std::string>{"bob", "bob2", "carol", "carol2"}));
  // A nickname holding "&" stays one field.
  for (const auto& s : sentOn("carol")) EXPECT_EQ(s.field("nname"), "C&as=1");

  // Not a second early: then all four again, and again 120 s later.
  advanceWhenIdle(AdminConsoleChannel::kRegisterInterval - std::chrono::seconds(1));
  EXPECT_EQ(registrations().size(), 4u);
  advanceWhenIdle(std::chrono::seconds(1));
  EXPECT_EQ(registrations().size(), 8u);
  advanceWhenIdle(AdminConsoleChannel::kRegisterInterval - std::chrono::seconds(1));
  EXPECT_EQ(registrations().size(), 8u);
  advanceWhenIdle(std::chrono::seconds(1));
  EXPECT_EQ(registrations().size(), 12u);
  EXPECT_EQ(clock_.now() - start, 2 * AdminConsoleChannel::kRegisterInterval);

  // Stopped, it registers no more.
  channel->setStopOperation(true);
  channel.reset();
  made_.clear();
  clock_.advance(3 * AdminConsoleChannel::kRegisterInterval);
  work_.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(registrations().size(), 12u);
}

TEST_F(AdminConsoleChannelTest, ABackupStatusNoticeSendsOneRegistrationCarryingItsAlertCode) {
  auto channel = make();
  channel->adminPropagationServerTime(urlEncode::encryptServerTime(std::int64_t{1700000000}));
  ASSERT_EQ(registrations().size(), 4u);
  registry_.blockForProfile("carol2", true, "carol");
  const std::size_t before = registrations().size();
  center_.post("logOperationStatus",
               Value::makeDictionary({{"UserName", "carol"},
                                      {"ProfileName", "carol2"},
                                      {"Type", "BackupStatus"},
                                      {"Data", Value::makeDictionary({{"Status", "1"},
                                                                      {"AlertString", "account has been blocked"}})}}));
  // Another parent's user is not this channel's.
  center_.post("logOperationStatus", Value::makeDictionary({{"UserName", "zed"}, {"ProfileName", "zed"},
                                                            {"Type", "LastActivity"}}));
  work_.waitUntilAllOperationsAreFinished();
  // The blocked notice itself may register too: take the one with "la".
  std::vector<Sent> events;
  for (const auto& s : registrations())
    if (s.has("la")) events.push_back(s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GT(registrations().size(), before);
  const Sent& e = events[0];
  EXPECT_EQ(e.field("pname"), "carol2");
  EXPECT_EQ(e.field("la"), "1700000000");
  EXPECT_EQ(e.field("lbs"), "1700000000_1");
  EXPECT_EQ(e.field("at"), "1700000000_2");  // blocked, keep-alive file taken as present
  EXPECT_EQ(urlEncode::decodePerRequirement(e.field("as")), "<item type=\"1\" errcode=\"106\"/>");
  EXPECT_EQ(ProfileStatusFile::alertCodes("carol2"), std::vector<int>{106});
}

TEST_F(AdminConsoleChannelTest, ARepeatedSequenceNumberIsHandedOnOnce) {
  script("Acme_master_prop_grp",
         Value::makeArray({data(5, "first"), data(5, "first"),
                           Value::makeDictionary({{"type", "ok"}, {"seq", std::int64_t{6}}}), data(6, "again"),
                           data(7, "second")}));
  auto channel = make();
  channel->adminPropagationServerTime(urlEncode::encryptServerTime(std::int64_t{1700000000}));
  channels_.addOperation(channel);
  ASSERT_TRUE(runClockUntil(clock_, [&] { return received().size() >= 2; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(700)));
  EXPECT_EQ(received(), (std::vector<std::string>{"Acme:first", "Acme:second"}));
  const auto polls = sentOn("Acme_master_prop_grp");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].verb, "sub");
}

TEST_F(AdminConsoleChannelTest, ASecondAuthenticationFailureWaits120SecondsFirst) {
  const Value refused = Value::makeDictionary({{"type", "user authentication failed"}});
  script("Acme_master_prop_grp", Value::makeArray({refused, refused}));
  // No server clock and no registration timer: the channel's own waits are
  // the only ones on the clock, so its times read exactly.
  auto channel = make();
  const auto start = clock_.now();
  channels_.addOperation(channel);
  ASSERT_TRUE(runClockUntil(clock_, [&] { return resets().size() >= 2; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(700)));
  const auto r = resets();
  // The first asks at once; the second only after the pass's wait and 120 s more.
  EXPECT_LT(r[0] - start, AdminConsoleChannel::kPollWait);
  EXPECT_GE(r[1] - r[0], AdminConsoleChannel::kPollWait + AdminConsoleChannel::kAuthFailureWait);
  EXPECT_LT(r[1] - r[0], 2 * AdminConsoleChannel::kPollWait + AdminConsoleChannel::kAuthFailureWait);
  EXPECT_EQ(channel->retryCountForAuthFail(), 2);
}

// The channel's texts reach the administrator's propagation: Bob is targeted
// and gets the change, carol the lock; a repeated text changes nothing more
// and its install runs once; a stream over the cap is refused whole.
TEST_F(AdminConsoleChannelTest, AdministratorTextsOnTheChannelReachTheTargetsOnce) {
  struct Applier final : remote::AdministratorPropagationApplier {
    std::mutex mu;
    std::vector<std::string> users;
    void parsePropagationData(const std::string&, const std::string& user, const std::vector<std::string>&) override {
      std::lock_guard lock(mu);
      users.push_back(user);
    }
    void applyAdminGroups(const Value&, const std::string&, const std::string&) override {}
  };
  auto applier = std::make_shared<Applier>();
  std::atomic<int> installs{0};
  remote::AdministratorPropagation::Services a;
  a.registry = &registry_;
  a.applier = applier;
  a.executeInstallOperation = [&] { ++installs; };
  a.installIdPath = root_.at("/var/lib/tarsel/AdminRemoteInstallDetails.plist");
  a.newInstallMarkerPath = root_.at("/var/lib/tarsel/NewInstall");
  remote::AdministratorPropagation propagation(std::move(a));
  std::atomic<int> handed{0};
  const std::string text = gzipBase64(
      "<item pusers=\"bob\"/>\r\n<item key=\"chk_cdp\" type=\"set\" value=\"1\"/>\r\n"
      "<item lousers=\"all\" key=\"0\"/>\r\n<item type=\"install\" id=\"3\"/>");
  const std::string over = gzipBase64("<item pusers=\"all\"/>\r\n<item type=\"install\" id=\"9\"/>\r\n",
                                      (17u << 20) / 50);
  script("Acme_master_prop_grp", Value::makeArray({data(5, text), data(5, text), data(6, text), data(7, over)}));
  auto channel = make([&](const std::string& content, const std::string& parent) {
    propagation.parsePropagationDataForAdminAcc(content, parent);
    ++handed;
  });
  channels_.addOperation(channel);
  ASSERT_TRUE(runClockUntil(clock_, [&] { return handed.load() >= 3; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(700)));
  // Sequence 5 once, 6 (the same text again), 7 refused.
  std::lock_guard lock(applier->mu);
  EXPECT_EQ(applier->users, (std::vector<std::string>{"Bob", "Bob"}));
  EXPECT_EQ(installs.load(), 1);
  const auto carols = remote::SettingLocks::readLockDetails("carol");
  ASSERT_TRUE(carols);
  EXPECT_TRUE(carols->get("chk_cdp")->asBool());
  EXPECT_FALSE(remote::SettingLocks::readLockDetails("Bob"));
}

}  // namespace
}  // namespace tarsel::test
