#pragma once
// Test harness of the daemon controller: a temporary system root with two
// machine users (alice 1000, bob 1001; alice at the console), a virtual clock,
// a main queue of the test's own, a user registry and notification centre of
// its own, recording fakes of every service, and a peer that speaks the
// socket's frames over real loopback connections.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/messages/DaemonMessageHandlers.h"
#include "daemon/core/accounts/ProfileAccounts.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/MessageFrame.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/mounts/RealMountTable.h"
#include "platform/power/FakePowerSources.h"
#include "tests/daemon/core/FakeServices.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

// One connection to the daemon's socket, as a monitor or client has it.
class Peer {
 public:
  explicit Peer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A connection whose socket a process of `uid` made: a child switches to
  // that user, connects and hands the descriptor over, so the daemon sees
  // that user as the peer. Needs root.
  static std::unique_ptr<Peer> as(uid_t uid, std::uint16_t port) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pair[0]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(120);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(121);
      FdMessage m;
      msghdr& msg = m.msg;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
      _exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 122);
    }
    ::close(pair[1]);
    FdMessage m;
    msghdr& msg = m.msg;
    int fd = -1;
    if (child > 0 && ::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
    ::close(pair[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Peer>(new Peer(fd, true));
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool sendBytes(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool send(const std::string& type, const Value& data) {
    return sendBytes(encodeMessageFrame(Value::makeDictionary({{"type", Value(type)}, {"data", data}})));
  }
  // The next message, or nullopt after `limit` without one (or when closed).
  std::optional<Value> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pending_.size() >= 8) {
        std::uint64_t length = 0;
        for (int b = 7; b >= 0; --b)
          length = (length << 8) | static_cast<unsigned char>(pending_[static_cast<std::size_t>(b)]);
        if (pending_.size() - 8 >= length) {
          auto body = Value::fromJson(std::string_view(pending_).substr(8, static_cast<std::size_t>(length)));
          pending_.erase(0, 8 + static_cast<std::size_t>(length));
          if (body) return std::move(body.value());
          continue;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByServer_ = true;
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The next message of the given type, skipping others.
  std::optional<Value> receiveType(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->stringFor("type") == type) return m;
    }
    return std::nullopt;
  }
  // Whether the daemon closed the connection within `limit`.
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closedByServer_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) closedByServer_ = true;
      else pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return closedByServer_;
  }

 private:
  // One byte with room for one descriptor passed along (SCM_RIGHTS).
  struct FdMessage {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
  };

  Peer(int connectedFd, bool /*adopted*/) : fd_(connectedFd), connected_(true) {}

  int fd_ = -1;
  bool connected_ = false;
  bool closedByServer_ = false;
  std::string pending_;
};

inline Value dict(std::initializer_list<std::pair<const std::string, Value>> items) {
  return Value::makeDictionary(items);
}

// Posts to a center of the test's own.
class CenterPoster final : public NotificationPostService {
 public:
  explicit CenterPoster(NotificationCenter& center) : center_(center) {}
  void post(const std::string& name, const Value& userInfo) override { center_.post(name, userInfo); }

 private:
  NotificationCenter& center_;
};

// Records `account` as bound to the local user `profile`, as a confirmed
// sign-in does; call it before the controller is made (from a `customize`
// function), which reads the record when it is made.
inline void recordBoundAccount(const std::string& profile, const std::string& account) {
  const Value record = Value::makeDictionary(
      {{profile, Value::makeDictionary({{"account", Value(account)}, {"credential", Value("test-digest")}, {"confirmed", Value(true)}})}});
  std::filesystem::create_directories(std::filesystem::path(ProfileAccounts::defaultPath()).parent_path());
  EXPECT_TRUE(writePlistFile(ProfileAccounts::defaultPath(), record, PlistFormat::Xml, 0600).isOk());
}

class ControllerHarness {
 public:
  // The internet as the test sets it, and the exit the controller asks for
  // (recorded; the test process goes on).
  class HarnessProcess final : public InternetReachabilityService, public ProcessExitService {
   public:
    explicit HarnessProcess(ControllerHarness& h) : h_(h) {}
    bool isActiveInternetAvailable() const override { return h_.internetAvailable; }
    void exitProcess(int status) override { h_.exitStatus = status; }

   private:
    ControllerHarness& h_;
  };

  // The clock is driven by hand: time moves only when the test moves it.
  // `customize`: changes the recording fakes before the controller is made
  // (a test plugs in a real service of a higher layer).
  explicit ControllerHarness(bool withServices = true, std::function<void(DaemonServices&)> customize = {})
      : clock(VirtualClock::defaultStart()), customize_(std::move(customize)),
        mainQueue("test-main", &clock) {
    root.addUser("alice", 1000, 1000);
    root.addUser("bob", 1001, 1001);
    root.setConsoleUser("alice");
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));
    accounts = std::make_shared<RealAccounts>();
    console = std::make_shared<RealConsoleUser>(*accounts);
    UserDS::Services rs;
    rs.accounts = accounts;
    rs.consoleUser = console;
    rs.machine = machine;
    rs.notifications = std::make_shared<CenterPoster>(notifications);
    // As the program: an account's login details count from its bound profile's home.
    rs.boundProfiles = [](const std::string& account) {
      return ProfileAccounts(ProfileAccounts::defaultPath()).profilesOf(account);
    };
    registry = std::make_unique<UserDS>(std::move(rs));
    controller = makeController(withServices);
  }
  ~ControllerHarness() {
    controller.reset();
    handlers_.clear();
  }

  std::unique_ptr<TarselDaemonController> makeController(bool withServices) {
    TarselDaemonController::Services own;
    own.accounts = accounts;
    own.consoleUser = console;
    own.machine = machine;
    own.power = power;
    own.clock = &clock;
    own.mainQueue = &mainQueue;
    own.registry = registry.get();
    own.notifications = &notifications;
    auto process = std::make_shared<HarnessProcess>(*this);
    own.internet = process;
    own.exit = process;
    own.resourceFolder = root.at("resources");
    DaemonServices services = withServices ? fakes.services() : DaemonServices{};
    if (customize_) customize_(services);
    auto made = std::make_unique<TarselDaemonController>(std::move(own), std::move(services));
    DaemonMessageHandlers::Services handlerServices;
    handlerServices.daemon = made.get();
    handlerServices.layers = made->services();
    handlerServices.registry = registry.get();
    handlerServices.clock = &clock;
    handlerServices.notifications = &notifications;
    // The mount table of the harness's root (its proc/self/mountinfo, none
    // unless a test writes one): the volumes a request may name.
    handlerServices.mounts = made->controllerServices().mounts ? made->controllerServices().mounts
                                                               : std::make_shared<RealMountTable>();
    // Each controller's handlers outlive it (kept until the harness ends).
    auto handlers = std::make_unique<DaemonMessageHandlers>(std::move(handlerServices));
    made->setMessageHandlers(handlers.get());
    handlers_.push_back(std::move(handlers));
    return made;
  }
  // A new controller in the same root, started (the daemon's next run).
  void restart() {
    controller.reset();
    controller = makeController(true);
    start();
  }

  // The whole start-up, on the main queue.
  void start() {
    mainQueue.sync([this] { controller->awakeFromNib(); });
  }
  // Only the socket server (no start-up).
  void listen() {
    mainQueue.sync([this] {
      controller->loadAppFilePath();
      ASSERT_TRUE(controller->initializeTCPServer().isOk());
    });
  }
  std::uint16_t port() const { return controller->serverPort(); }
  // Runs everything queued on the main queue so far.
  void drain() {
    mainQueue.sync([] {});
  }
  std::string trace(const char* file = "DaemonTrace.log") const {
    return root.readFile(std::string("var/lib/tarsel/logs/") + file);
  }
  bool traceHas(const std::string& text, const char* file = "DaemonTrace.log") const {
    return eventually([&] { return trace(file).find(text) != std::string::npos; });
  }

  TempRoot root;
  VirtualClock clock;
  std::function<void(DaemonServices&)> customize_;
  DispatchQueue mainQueue;
  NotificationCenter notifications;
  std::shared_ptr<RealAccounts> accounts;
  std::shared_ptr<RealConsoleUser> console;
  std::shared_ptr<FakeMachineIdentity> machine = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<FakePowerSources> power = std::make_shared<FakePowerSources>();
  std::unique_ptr<UserDS> registry;
  AllFakes fakes;
  bool internetAvailable = false;
  std::optional<int> exitStatus;
  std::unique_ptr<TarselDaemonController> controller;

 private:
  std::vector<std::unique_ptr<DaemonMessageHandlers>> handlers_;
};

}  // namespace tarsel::test
