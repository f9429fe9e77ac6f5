// The named link with the file-sync program, against a fake peer made of the
// same module under the peer's name: delivery, a peer that is absent or does
// not answer, and a peer of another user.
#include "monitor/core/controller/MessageSendingModule.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "foundation/runtime/Mutex.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel::monitor {
namespace {

using namespace std::chrono_literals;

struct Inbox {
  Mutex mu;
  std::vector<Value> got TARSEL_GUARDED_BY(mu);
  void add(const Value& v) {
    MutexLock lock(mu);
    got.push_back(v);
  }
  std::vector<Value> all() {
    MutexLock lock(mu);
    return got;
  }
};

class MessageSendingModuleTest : public ::testing::Test {
 protected:
  std::string folder() { return root_.at("run/user/1000/tarsel-sync"); }
  const std::string md = MessageSendingModule::localName("MACHINE1", "alice");
  const std::string dm = MessageSendingModule::remoteName("MACHINE1", "alice");
  tarsel::test::TempRoot root_;
};

TEST_F(MessageSendingModuleTest, NamesCarryTheMachineAndTheUser) {
  EXPECT_EQ(md, "SyncMDMACHINE1alice");
  EXPECT_EQ(dm, "SyncDMMACHINE1alice");
  EXPECT_NE(MessageSendingModule::localName("MACHINE1", "bob"), md);
}

TEST_F(MessageSendingModuleTest, MessagesReachThePeerOnceItListens) {
  MessageSendingModule monitor(folder(), ::getuid(), 500ms);
  ASSERT_TRUE(monitor.setupConnection(md, dm));
  // The file-sync program does not run yet: the message is dropped.
  monitor.sendIPCMessage(Value(""), 510);
  ASSERT_TRUE(tarsel::test::eventually([&] { return monitor.sentCount() == 1; }));
  EXPECT_EQ(monitor.deliveredCount(), 0u);

  Inbox peerInbox, monitorInbox;
  MessageSendingModule peer(folder(), ::getuid(), 500ms);
  peer.setDelegate([&](const Value& v) { peerInbox.add(v); });
  monitor.setDelegate([&](const Value& v) { monitorInbox.add(v); });
  ASSERT_TRUE(peer.setupConnection(dm, md));
  monitor.sendIPCMessage(Value("Pause Sync"), 502);
  monitor.sendIPCMessage(Value::makeDictionary({{"TarselUsername", Value("bob@example.com")}}), 506);
  ASSERT_TRUE(tarsel::test::eventually([&] { return monitor.sentCount() == 3; }));
  EXPECT_EQ(monitor.deliveredCount(), 2u);
  const auto got = peerInbox.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].toJson(), R"(["Pause Sync","502","SyncMDMACHINE1alice","SyncDMMACHINE1alice"])");
  EXPECT_EQ(got[1].at(0).stringFor("TarselUsername"), "bob@example.com");  // 506 carries a dictionary
  EXPECT_EQ(got[1].at(1).asString(), "506");
  // And the other way.
  peer.sendIPCMessage(Value(""), 515);
  ASSERT_TRUE(tarsel::test::eventually([&] { return monitorInbox.all().size() == 1; }));
  EXPECT_EQ(monitorInbox.all()[0].at(1).asString(), "515");
  // The name and the folder are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MessageSendingModuleTest, APeerThatDoesNotAnswerCostsOneTimeOutThenANewCall) {
  MessageSendingModule monitor(folder(), ::getuid(), 200ms);
  ASSERT_TRUE(monitor.setupConnection(md, dm));
  // A peer that accepts and never answers.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = monitor.socketPath(dm);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const auto start = std::chrono::steady_clock::now();
  monitor.sendIPCMessage(Value("Resume Sync"), 503);
  monitor.sendIPCMessage(Value("SyncRecalculateQuota"), 508);
  ASSERT_TRUE(tarsel::test::eventually([&] { return monitor.sentCount() == 2; }));
  EXPECT_EQ(monitor.deliveredCount(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);  // each call waited its time-out
  // Both calls connected afresh.
  int accepted = 0;
  for (int i = 0; i < 2; ++i) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (c >= 0) {
      ++accepted;
      ::close(c);
    }
  }
  EXPECT_EQ(accepted, 2);
  ::close(fd);
}

TEST_F(MessageSendingModuleTest, AProcessOfAnotherUserIsRefused) {
  // The monitor serves only `allowedUid`; this process runs as someone else to it.
  MessageSendingModule monitor(folder(), ::getuid() + 1, 300ms);
  Inbox inbox;
  monitor.setDelegate([&](const Value& v) { inbox.add(v); });
  ASSERT_TRUE(monitor.setupConnection(md, dm));
  MessageSendingModule stranger(folder(), ::getuid(), 300ms);
  ASSERT_TRUE(stranger.setupConnection(dm, md));
  stranger.sendIPCMessage(Value(""), 512);
  ASSERT_TRUE(tarsel::test::eventually([&] { return stranger.sentCount() == 1; }));
  EXPECT_EQ(stranger.deliveredCount(), 0u);
  EXPECT_TRUE(inbox.all().empty());
}

}  // namespace
}  // namespace tarsel::monitor
