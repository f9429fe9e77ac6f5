// The built TarselDaemon serves its users in turn: bob flooding the socket
// delays only bob, and bob's scheduler switch stops only bob's jobs.
#include "tests/programs/UsersKeptApartFixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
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

// A monitor's connection whose socket belongs to `uid` (the daemon asks the
// kernel who owns the peer's socket): made with that file-system user. Counts
// the ResetProfileUser messages it is sent.
class MonitorConnection {
 public:
  MonitorConnection(uid_t uid, int port) {
    ::setfsuid(uid);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MonitorConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  MonitorConnection(const MonitorConnection&) = delete;
  MonitorConnection& operator=(const MonitorConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool ping(const char* profile, const char* account) {
    const std::string frame = encodeMessageFrame(Value::makeDictionary(
        {{"type", Value("PingFromMonitor")},
         {"data", Value::makeDictionary({{"profileName", Value(profile)}, {"tarselUserName", Value(account)}})}}));
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // Reads what has arrived, waiting up to `wait` for it.
  void read(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
      timeout = 0;
    }
    while (pending_.size() >= 8) {
      std::uint64_t length = 0;
      for (int b = 7; b >= 0; --b) length = (length << 8) | static_cast<unsigned char>(pending_[static_cast<std::size_t>(b)]);
      if (pending_.size() - 8 < length) break;
      const auto body = Value::fromJson(std::string_view(pending_).substr(8, static_cast<std::size_t>(length)));
      if (body && body->stringFor("type") == "ResetProfileUser") ++resets_;
      pending_.erase(0, 8 + static_cast<std::size_t>(length));
    }
  }
  std::size_t resets() const { return resets_; }

 private:
  int fd_ = -1;
  std::string pending_;
  std::size_t resets_ = 0;
};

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
// daemon serves its users in turn, so alice's ping waits for few of bob's
// messages, not for the backlog the daemon holds for him, and the daemon
// carries on. Every ping the daemon handles, bob's too, sends
// ResetProfileUser to alice's monitor of the moment, in the order the pings
// are handled; a newer monitor connection of hers takes her slot when its
// ping is handled. So the messages the older connection gets after the newer
// one's ping was sent are the pings the daemon handled before hers.
TEST_F(UsersKeptApartDispatch, UnderBobsFloodAlicesPingWaitsForFewOfBobsMessages) {
  constexpr int kConnections = 60;
  constexpr int kFramesEach = 512;
  constexpr std::size_t kSent = static_cast<std::size_t>(kConnections) * kFramesEach;
  // Until the newer connection is answered (a bound for a daemon that never
  // answers, not a measure), the older one is read all along: what the daemon
  // sends it never waits in the daemon, so once the newer one is answered,
  // everything sent to the older one before is there to read.
  const auto answered = [](MonitorConnection* older, MonitorConnection& newer) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (newer.resets() == 0 && std::chrono::steady_clock::now() < end) {
      if (older) older->read(std::chrono::milliseconds(0));
      newer.read(std::chrono::milliseconds(5));
    }
    return newer.resets() > 0;
  };

  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  ASSERT_TRUE(aliceIsAnswered(port, "10")) << "the daemon answers at all";
  auto monitor = std::make_unique<MonitorConnection>(kAlice, port);
  ASSERT_TRUE(monitor->connected());
  ASSERT_TRUE(monitor->ping("alice", "a@x.com"));
  ASSERT_TRUE(answered(nullptr, *monitor)) << "alice's monitor is registered";

  floodAsBob(port, kConnections, kFramesEach);
  std::size_t handled = 0;  // of bob's pings, as alice's monitors heard of them
  std::size_t before = monitor->resets();
  ASSERT_TRUE(test::eventually(
      [&] {
        monitor->read(std::chrono::milliseconds(5));
        return monitor->resets() > before;
      },
      std::chrono::seconds(60)))
      << "bob's pings are handled";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("ping " + std::to_string(round) + " under the flood");
    auto newer = std::make_unique<MonitorConnection>(kAlice, port);
    ASSERT_TRUE(newer->connected());
    monitor->read(std::chrono::milliseconds(0));
    handled += monitor->resets() - before;
    before = monitor->resets();
    // Handled one after the other, alice's ping would wait for every ping of
    // bob's the daemon read before hers: most of those still unanswered, as
    // the daemon reads what a connection holds a whole socket read at a time.
    // In turns it waits only for those handled while hers was not yet read.
    const std::size_t unanswered = kSent - handled;
    ASSERT_GT(unanswered, kSent / 4) << "bob's flood was over before alice's ping: nothing to measure";
    ASSERT_TRUE(newer->ping("alice", "a@x.com"));
    ASSERT_TRUE(answered(monitor.get(), *newer)) << "alice's ping is answered";
    monitor->read(std::chrono::milliseconds(0));
    const std::size_t waitedFor = monitor->resets() - before;
    EXPECT_LT(waitedFor, unanswered / 2)
        << "alice's ping waited for " << waitedFor << " of bob's " << unanswered << " unanswered pings";
    handled += waitedFor;
    monitor = std::move(newer);
    before = 0;
  }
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
