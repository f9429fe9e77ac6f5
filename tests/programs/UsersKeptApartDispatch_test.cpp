// The built TarselDaemon serves its users in turn: bob flooding the socket
// delays only bob, and bob's scheduler switch stops only bob's jobs.
#include "tests/programs/UsersKeptApartFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/users/MessageFrame.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::aliceJobAt;
using test::kAlice;
using test::kBob;
using test::writeArchive;

class UsersKeptApartDispatch : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    // Both accounts bound by confirmed sign-ins: bob's messages pass the guard.
    auto entry = [](const char* account) {
      return Value::makeDictionary(
          {{"account", Value(account)}, {"credential", Value("d")}, {"confirmed", Value(true)}});
    };
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", entry("a@x.com")}, {"bob", entry("b@x.com")}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
  }

  // bob, as uid bob: `connections` connections to the daemon, each sending
  // `frames` pings of his own monitor as fast as the socket takes them and
  // then staying open. Returns once every frame is written.
  void floodAsBob(int port, int connections, int frames) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kBob) != 0 || ::setuid(kBob) != 0) _exit(120);
      const std::string frame = encodeMessageFrame(Value::makeDictionary(
          {{"type", Value("PingFromMonitor")},
           {"data", Value::makeDictionary({{"profileName", Value("bob")}, {"tarselUserName", Value("b@x.com")}})}}));
      std::string burst;
      for (int i = 0; i < frames; ++i) burst += frame;
      std::vector<int> fds;
      for (int c = 0; c < connections; ++c) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(122);
        std::size_t sent = 0;
        while (sent < burst.size()) {
          const ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        fds.push_back(fd);
      }
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    children.push_back(pid);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "bob's flood did not start";
    ::close(ready[0]);
  }
};

// bob's monitors send thousands of pings and never read the answers; the
// daemon still answers alice's ping within a second, and carries on.
TEST_F(UsersKeptApartDispatch, UnderBobsFloodAlicesPingIsAnsweredWithinASecond) {
  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  ASSERT_TRUE(aliceIsAnswered(port, "10")) << "the daemon answers at all";
  floodAsBob(port, 60, 64);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(aliceIsAnswered(port, "1")) << "ping " << i << " under the flood";
  EXPECT_TRUE(daemonRuns());
}

// Both users' jobs are due; bob has switched his scheduled jobs off. alice's
// job starts, bob's never does.
TEST_F(UsersKeptApartDispatch, BobsSchedulerSwitchStopsOnlyBobsJobs) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  writeArchive(UserStateFolder::file("alice", "Schedules.plist"), {aliceJobAt(now + 5)}, kAlice);
  writeArchive(UserStateFolder::file("bob", "Schedules.plist"), {aliceJobAt(now + 5, "bob", "b@x.com")}, kBob);
  ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(UserStateFolder::file("bob", "SchedulerSwitch.txt"), "0").isOk());

  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  // The scheduler's first pass comes 30 s after the start.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string trace = scheduleTrace();
        return trace.find("user a@x.com profile alice") != std::string::npos &&
               trace.find("Starting Schedule operation") != std::string::npos;
      },
      90s))
      << scheduleTrace();
  const std::string trace = scheduleTrace();
  // Every job that started was alice's: each start follows her item.
  for (std::size_t at = trace.find("Starting Schedule operation"); at != std::string::npos;
       at = trace.find("Starting Schedule operation", at + 1)) {
    const std::size_t considered = trace.rfind("Considering Schedule operation", at);
    ASSERT_NE(considered, std::string::npos);
    EXPECT_NE(trace.substr(considered, at - considered).find("profile alice"), std::string::npos)
        << trace.substr(considered, at - considered);
  }
  auto bobsItems = ScheduleFile(UserStateFolder::file("bob", "Schedules.plist")).read();
  ASSERT_TRUE(bobsItems);
  ASSERT_EQ(bobsItems->size(), 1u);
  EXPECT_NE(bobsItems->front().status, TarselScheduleItem::InProgress) << "bob's job was started";
  EXPECT_TRUE(aliceIsAnswered(port, "5"));
}

}  // namespace
}  // namespace tarsel
