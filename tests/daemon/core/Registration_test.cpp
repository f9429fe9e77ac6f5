// Monitors and the main desktop application registering on the socket, and
// who may register for which profile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/support/SocketClient.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;
using test::eventually;
using test::Peer;

// Drives a controller over real socket connections and checks both what each peer gets back and
// what the registry then holds. A peer connects to the harness's port, sends its registration and,
// in most tests, waits for the answer before going on, so that later messages find the
// registration in place. Peers made in the test process itself run as root, while claims by other
// users come from clients started under a given user id. The ping built here carries the profile
// and account that monitor and client registrations both name.
Value ping(const std::string& profile, const std::string& user) {
  return dict({{"profileName", Value(profile)}, {"tarselUserName", Value(user)}});
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes before the harness is made, so a skipped run opens no port. GoogleTest does
    // not run the body after a skip in SetUp, so the null h is not used.
    if (::getuid() != 0) GTEST_SKIP() << "needs root: peers of other users are children run as them";
    h = std::make_unique<ControllerHarness>();
    h->listen();
  }
  std::unique_ptr<ControllerHarness> h;
};

TEST_F(RegistrationTest, TwoMonitorsAreListedAndAProfilesMessageReachesOnlyItsMonitor) {
  Peer alice(h->port()), bob(h->port());
  ASSERT_TRUE(alice.send("PingFromMonitor", ping("alice", "a@example.com")));
  auto first = alice.receiveType("ResetProfileUser");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get("data")->toJson(), R"({"alice":"a@example.com"})");
  ASSERT_TRUE(bob.send("PingFromMonitor", ping("bob", "b@example.com")));
  // Each monitor hears of its own profile's account only.
  auto own = bob.receiveType("ResetProfileUser");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->get("data")->toJson(), R"({"bob":"b@example.com"})");
  // Bob's registration sends alice a second ResetProfileUser. It has to be read here, or it would
  // still be waiting when the end of the test expects silence from her connection.
  auto again = alice.receiveType("ResetProfileUser");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get("data")->toJson(), R"({"alice":"a@example.com"})");

  h->controller->monitorMessages().toMonitors(dict({{"type", "SetToolTip"}, {"data", dict({{"message", "for bob"}})}}),
                                             0, std::string("bob"));
  auto toBob = bob.receive();
  ASSERT_TRUE(toBob);
  EXPECT_EQ(toBob->stringFor("type"), "SetToolTip");
  // Silence can only be shown by waiting: 200 ms without a message counts as none sent. Bob's copy
  // has already arrived by then.
  EXPECT_FALSE(alice.receive(std::chrono::milliseconds(200)));
}

TEST_F(RegistrationTest, AReconnectingMonitorReplacesItsOldConnectionWhichStaysRegisteredUntilThen) {
  {
    Peer old(h->port());
    ASSERT_TRUE(old.send("PingFromMonitor", ping("alice", "a@example.com")));
    ASSERT_TRUE(old.receiveType("ResetProfileUser"));
  }
  // Closing the connection removes no registration.
  ASSERT_TRUE(eventually([&] { return h->controller->connectedSockets().empty(); }));
  // Connections and registrations are kept apart: no socket is connected any more, yet the
  // registry still has a monitor for alice.
  EXPECT_TRUE(h->registry->MonitorSocketOnProfile("alice"));
  Peer fresh(h->port());
  ASSERT_TRUE(fresh.send("PingFromMonitor", ping("alice", "a@example.com")));
  ASSERT_TRUE(fresh.receiveType("ResetProfileUser"));
  // Sent only after the new peer got its answer, when its registration has been handled. If the
  // old entry were still in place, the message would go to the closed connection and the next line
  // would time out.
  h->controller->monitorMessages().toMonitors(dict({{"type", "SetToolTip"}, {"data", ""}}), 0, std::string("alice"));
  EXPECT_TRUE(fresh.receiveType("SetToolTip"));
}

TEST_F(RegistrationTest, AMessageWaitingForAProfileGoesToItsMonitorOnceItConnects) {
  // No monitor of alice is connected yet, so the message has to be held until one registers for
  // her profile.
  h->controller->setMonitorEnableDisable("alice", dict({{"type", "EnableDisable"}, {"data", dict({{"on", true}})}}));
  Peer alice(h->port());
  ASSERT_TRUE(alice.send("PingFromMonitor", dict({{"profileName", "alice"},
                                                  {"tarselUserName", "a@example.com"},
                                                  {"inProgress", Value::makeArray({Value("Backup")})}})));
  EXPECT_TRUE(alice.receiveType("EnableDisable"));
  // The key is the account, a colon, a space and the profile, and the value is the ping's
  // inProgress array unchanged.
  EXPECT_EQ(h->controller->incompleteInprogress().at("a@example.com: alice").toJson(), R"(["Backup"])");
  // Sent once only.
  Peer again(h->port());
  ASSERT_TRUE(again.send("PingFromMonitor", ping("alice", "a@example.com")));
  ASSERT_TRUE(again.receiveType("ResetProfileUser"));
  EXPECT_FALSE(again.receiveType("EnableDisable", std::chrono::milliseconds(200)));
}

TEST_F(RegistrationTest, AClientRegistrationIsAnnouncedToMonitorsAndGetsTheLockDetails) {
  Peer monitor(h->port()), client(h->port());
  ASSERT_TRUE(monitor.send("PingFromMonitor", ping("alice", "a@example.com")));
  ASSERT_TRUE(monitor.receiveType("ResetProfileUser"));
  ASSERT_TRUE(client.send("PingMessage", ping("alice", "a@example.com")));
  auto announced = monitor.receiveType("PingMessage");
  ASSERT_TRUE(announced);
  // The monitor learns that a client registered, but the announcement carries empty data rather
  // than the client's account or profile.
  EXPECT_EQ(announced->stringFor("data"), "");
  auto lock = client.receiveType("RemoteManage");
  ASSERT_TRUE(lock);
  // The profile is empty although the client registered for alice. The text comparison relies on
  // keys in byte order, capitals first.
  EXPECT_EQ(lock->get("data")->toJson(),
            R"({"ChannelType":"UpdateLockDetails","UserName":"a@example.com","profile":"","tabType":"AllTabs"})");
  EXPECT_TRUE(h->traceHas("PingMessage Received Registering Client For User : a@example.com Profile : alice"));
  EXPECT_EQ(h->registry->socketOnProfile("alice") != nullptr, true);
}

// The client needs a user id other than the test's own, since registration is judged by the id of
// the sending process.
bool childGetsAnswer(uid_t uid, std::uint16_t port, const std::string& message, const std::string& answer) {
  return test::socketClientGetsAnswer(uid, port, message, answer);
}

TEST_F(RegistrationTest, APeerOfAnotherUserCannotRegisterForAProfile) {
  const std::string claim = R"({"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":"x@example.com"}})";
  // The two refusals have different grounds: id 65534 maps to no account at all, while 1001 maps
  // to bob, who does not own the profile he names.
  EXPECT_FALSE(childGetsAnswer(65534, h->port(), claim, "ResetProfileUser"));  // nobody
  EXPECT_TRUE(h->traceHas("Message PingFromMonitor refused: the sender's user id 65534 has no account"));
  EXPECT_FALSE(childGetsAnswer(1001, h->port(), claim, "ResetProfileUser"));  // bob
  EXPECT_TRUE(h->traceHas("Message PingFromMonitor refused: profile \"alice\" does not belong to the sender (bob)"));
  EXPECT_FALSE(h->registry->MonitorSocketOnProfile("alice"));
  // Alice herself, signed in to the account (her login details back it and
  // the account service confirms their password).
  h->fakes.accountService->setPassword("x@example.com", MervoExtension::decryptedString("c2VjcmV0"));
  h->root.writeFile("home/alice/.local/share/tarsel/x@example.com/LoginDetails.plist",
                    R"(<plist version="1.0"><dict><key>TarselUsername</key><string>x@example.com</string>)"
                    R"(<key>Password</key><string>c2VjcmV0</string></dict></plist>)");
  // The claim is word for word the one refused above; what differs is the sender's id and the
  // account details now in place.
  EXPECT_TRUE(childGetsAnswer(1000, h->port(), claim, "ResetProfileUser"));
  EXPECT_TRUE(h->registry->MonitorSocketOnProfile("alice"));
}

TEST_F(RegistrationTest, OnlyRootMayCancelTheScheduledBackup) {
  const std::string cancel = R"({"type":"CancelBackupCommand","data":""})";
  EXPECT_FALSE(childGetsAnswer(1000, h->port(), cancel, "none"));
  EXPECT_TRUE(h->traceHas("Message CancelBackupCommand refused: only root may send it"));
  // Has to be checked before root sends the same command, because the log is not cleared between
  // the two halves.
  EXPECT_FALSE(h->fakes.log.contains("jobs.cancelBackupProcess"));
  Peer root(h->port());
  ASSERT_TRUE(root.send("CancelBackupCommand", Value("")));
  EXPECT_TRUE(h->fakes.log.waitFor("jobs.cancelBackupProcess"));
}

TEST_F(RegistrationTest, ThePortFileNamesTheListeningPortReadableByAllWritableByRootOnly) {
  const std::string file = h->root.at("run/tarsel/TCPPort.plist");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so any of those
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(h->root.readFile("run/tarsel/TCPPort.plist").find("<integer>" + std::to_string(h->port()) + "</integer>"),
            std::string::npos);
}

}  // namespace
}  // namespace tarsel
