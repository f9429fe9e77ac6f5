#include "monitor/core/link/DaemonLink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "foundation/users/MessageFrame.h"
#include "monitor/core/link/DaemonPortFile.h"
#include "monitor/core/link/ReconnectPolicy.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeDaemon.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::monitor {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectPolicy, FirstRetryAtOnceThenHalfASecondDoublingToFive) {
  ReconnectPolicy policy;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(static_cast<long>(policy.nextDelay().count()));
  EXPECT_EQ(waits, (std::vector<long>{0, 500, 1000, 2000, 4000, 5000, 5000, 5000}));
  policy.connected();
  EXPECT_EQ(policy.nextDelay().count(), 0);
  EXPECT_EQ(policy.nextDelay().count(), 500);
}

TEST(DaemonPortFile, UsedOnlyWhenTheDaemonsUsersAndNotWritableByOthers) {
  tarsel::test::TempRoot root;
  const std::string path = root.at("run/tarsel/TCPPort.plist");
  root.writeFile("run/tarsel/TCPPort.plist",
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>port</key><integer>4242</integer></dict></plist>");
  struct Case {
    mode_t mode;
    uid_t owner;  // relative: 0 the test's uid, 1 another one
    bool used;
  } cases[] = {{0644, 0, true}, {0600, 0, true}, {0664, 0, false}, {0646, 0, false}, {0644, 1, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto port = DaemonPortFile::read(path, ::getuid() + c.owner);
    EXPECT_EQ(static_cast<bool>(port), c.used) << std::oct << c.mode << " owner+" << c.owner;
    if (port) {
      EXPECT_EQ(*port, 4242);
    }
  }
  // A link to a good file is not followed; damaged or missing files name no port.
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(::symlink(path.c_str(), root.at("run/tarsel/link.plist").c_str()), 0);
  EXPECT_FALSE(DaemonPortFile::read(root.at("run/tarsel/link.plist"), ::getuid()));
  root.writeFile("run/tarsel/bad.plist", "not a plist");
  EXPECT_FALSE(DaemonPortFile::read(root.at("run/tarsel/bad.plist"), ::getuid()));
  EXPECT_FALSE(DaemonPortFile::read(root.at("run/tarsel/none.plist"), ::getuid()));
}

// A link whose callbacks land on a loop the test runs.
struct LinkUnderTest {
  // Waits between attempts pass in virtual time: no test waits them out. The
  // clock is driven by hand, stepped from one waiting deadline to the next
  // while the link lives (it goes first: its thread may be waiting).
  VirtualClock clock{VirtualClock::defaultStart()};
  tarsel::test::BackgroundClockDriver stepper{clock};
  RunLoop loop{&tarsel::test::realClock()};
  std::vector<std::string> events;
  std::vector<Value> messages;
  // The link's events, recorded.
  struct Events final : DaemonLinkEventService {
    explicit Events(LinkUnderTest& t) : t(t) {}
    void linkConnected() override { t.events.push_back("connected"); }
    void linkDisconnected() override { t.events.push_back("disconnected"); }
    void linkMessage(const Value& body) override {
      t.events.push_back("message");
      t.messages.push_back(body);
    }
    LinkUnderTest& t;
  } told{*this};
  // Events run on the test's loop.
  struct Poster final : MainLoopPostService {
    explicit Poster(RunLoop& loop) : loop(loop) {}
    void postToMainLoop(std::function<void()> work) override { loop.post(std::move(work)); }
    RunLoop& loop;
  } poster{loop};
  std::unique_ptr<DaemonLink> link;

  explicit LinkUnderTest(const std::string& portFile, uid_t daemonUid = ::getuid()) {
    DaemonLink::Services services;
    services.portFilePath = portFile;
    services.daemonUid = daemonUid;
    services.clock = &clock;
    services.mainLoop = &poster;
    services.events = &told;
    link = std::make_unique<DaemonLink>(std::move(services));
    link->start();
  }
  // Conditions on the fake daemon's thread wake no loop: a short repeating
  // timer makes the loop look again.
  bool runUntil(const std::function<bool()>& done) {
    const auto tick = loop.scheduleTimer(2ms, true, [] {});
    const bool held = loop.runUntil(done, 10s);
    loop.invalidateTimer(tick);
    return held;
  }
  int count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }
};

TEST(DaemonLink, ReadsFramesSplitIntoPiecesAndJoinedInOneSegment) {
  tarsel::test::TempRoot root;
  tarsel::test::FakeDaemon daemon(root.at("run/tarsel/TCPPort.plist"));
  LinkUnderTest t(root.at("run/tarsel/TCPPort.plist"));
  ASSERT_TRUE(t.runUntil([&] { return t.count("connected") == 1; }));
  ASSERT_TRUE(t.runUntil([&] { return daemon.connected(); }));

  const std::string first = tarsel::test::frameOf(R"({"type":"SetToolTip","data":{"message":"one"}})");
  const std::string second = tarsel::test::frameOf(R"({"type":"SetToolTip","data":{"message":"two"}})");
  // The first frame byte by byte, the length cut in the middle.
  for (char byte : first) {
    ASSERT_TRUE(daemon.sendRaw(std::string(1, byte)));
    ::usleep(200);
  }
  // Two frames in one write.
  ASSERT_TRUE(daemon.sendRaw(second + first));
  ASSERT_TRUE(t.runUntil([&] { return t.messages.size() == 3; }));
  EXPECT_EQ(t.messages[0].get("data")->stringFor("message"), "one");
  EXPECT_EQ(t.messages[1].get("data")->stringFor("message"), "two");
  EXPECT_EQ(t.messages[2].get("data")->stringFor("message"), "one");
}

TEST(DaemonLink, SkipsBadBodiesAndClosesOnAnOversizedFrame) {
  tarsel::test::TempRoot root;
  tarsel::test::FakeDaemon daemon(root.at("run/tarsel/TCPPort.plist"));
  LinkUnderTest t(root.at("run/tarsel/TCPPort.plist"));
  ASSERT_TRUE(t.runUntil([&] { return daemon.connected(); }));
  // Empty, not JSON, not an object: each skipped; the frame after them arrives.
  ASSERT_TRUE(daemon.sendRaw(tarsel::test::frameOf("") + tarsel::test::frameOf("{not json") + tarsel::test::frameOf("[1,2]") +
                             tarsel::test::frameOf(R"({"type":"PingMessage","data":{}})")));
  ASSERT_TRUE(t.runUntil([&] { return t.messages.size() == 1; }));
  EXPECT_EQ(t.messages[0].stringFor("type"), "PingMessage");
  EXPECT_EQ(t.count("disconnected"), 0);

  // A length over 16 MiB: the link is closed, then made again at once.
  ASSERT_TRUE(daemon.sendRaw(encodeFrameLength((16u << 20) + 1)));
  ASSERT_TRUE(t.runUntil([&] { return t.count("disconnected") >= 1 && t.count("connected") == 2; }));
  EXPECT_TRUE(t.runUntil([&] { return daemon.connections() == 2; }));
}

TEST(DaemonLink, FindsADaemonThatRestartedOnAnotherPort) {
  tarsel::test::TempRoot root;
  const std::string portFile = root.at("run/tarsel/TCPPort.plist");
  auto daemon = std::make_unique<tarsel::test::FakeDaemon>(portFile);
  LinkUnderTest t(portFile);
  ASSERT_TRUE(t.runUntil([&] { return t.count("connected") == 1; }));
  const int oldPort = daemon->port();
  daemon.reset();
  ASSERT_TRUE(t.runUntil([&] { return t.count("disconnected") >= 1; }));
  daemon = std::make_unique<tarsel::test::FakeDaemon>(portFile);
  ASSERT_NE(daemon->port(), oldPort);
  ASSERT_TRUE(t.runUntil([&] { return t.count("connected") == 2; }));
  EXPECT_TRUE(t.link->send(Value::makeDictionary({{"type", Value("PingFromMonitor")}})));
  ASSERT_TRUE(t.runUntil([&] { return daemon->received().size() == 1; }));
}

TEST(DaemonLink, RefusesASocketThatIsNotTheDaemonUsers) {
  tarsel::test::TempRoot root;
  tarsel::test::FakeDaemon daemon(root.at("run/tarsel/TCPPort.plist"));
  // The port file is trusted only as another user's: nothing is connected.
  LinkUnderTest t(root.at("run/tarsel/TCPPort.plist"), ::getuid() + 1);
  ASSERT_TRUE(t.runUntil([&] { return t.link->attempts() >= 3; }));
  EXPECT_EQ(t.count("connected"), 0);
  EXPECT_FALSE(t.link->send(Value::makeDictionary({{"type", Value("x")}})));
  EXPECT_EQ(daemon.connections(), 0);
}

TEST(DaemonLink, DestroyingTheLinkClosesItsSocket) {
  tarsel::test::TempRoot root;
  tarsel::test::FakeDaemon daemon(root.at("run/tarsel/TCPPort.plist"));
  auto t = std::make_unique<LinkUnderTest>(root.at("run/tarsel/TCPPort.plist"));
  ASSERT_TRUE(t->runUntil([&] { return daemon.connected(); }));
  t.reset();
  EXPECT_TRUE(tarsel::test::eventually([&] { return !daemon.connected(); }));
}

}  // namespace
}  // namespace tarsel::monitor
