#pragma once
// The built TarselDaemon in a temporary root with three local users, alice,
// bob and carol, each with a state folder; alice's account a@x.com is bound
// to her profile. Steps run as a user are forked children with that user's
// ids.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/keys/UserStateFolder.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/values/KeyedArchive.h"
#include "foundation/values/Plist.h"
#include "tests/support/Eventually.h"
#include "tests/support/SocketClient.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;
constexpr uid_t kCarol = 1002;

// Runs `step` in a child process with the rights of `uid` and returns its
// exit status (the step's return value).
inline int asUser(uid_t uid, const std::function<int()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(120);
    _exit(step());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// alice switches continuous protection of a@x.com on, in real time, in her
// own state folder (as her client writes it); true when written.
inline bool aliceSwitchesContinuousProtectionOn() {
  return asUser(kAlice, [] {
           return writePlistFile(UserStateFolder::keyPath("CDPFilePath", "alice", {"a@x.com"}),
                                 Value::makeDictionary({{"Enabled", Value("1")},
                                                        {"Frequency", Value("1")},
                                                        {"Username", Value("a@x.com")}}))
                          .isOk()
                      ? 0
                      : 1;
         }) == 0;
}

// Can `uid` open `path` for reading (0) or not (1)?
inline int canRead(uid_t uid, const std::string& path) {
  return asUser(uid, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
  });
}

// A job of `account` at `profile`, dated `secs` after 1970, as an archived
// object (alice's account unless named).
inline ArchiveValue aliceJobAt(double secs, const std::string& profile = "alice", const std::string& account = "a@x.com") {
  ArchivedObject stored("TarselScheduleItem");
  TarselScheduleItem item(std::chrono::system_clock::now());
  item.username = account + ": " + profile;
  item.TarselUserName = account;
  item.profileName = profile;
  item.encodeWithCoder(stored);
  stored.encodeObject(ArchiveValue(Value(Value::Date{secs})), "scheduleTime");
  return ArchiveValue(std::move(stored));
}

inline void writeArchive(const std::string& path, const ArchiveValue::Array& items, uid_t owner) {
  auto bytes = KeyedArchive::archivedData(ArchiveValue(items), "Schedules", PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(path, *bytes).isOk()) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, owner);
}

class UsersKeptApartFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    root.addUser("alice", kAlice, kAlice);
    root.addUser("bob", kBob, kBob);
    root.addUser("carol", kCarol, kCarol);
    root.setConsoleUser("alice");
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));
    for (auto [name, uid] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}, std::pair{"carol", kCarol}})
      ASSERT_TRUE(UserStateFolder::ensure(name, uid, uid).isOk());
    // alice's earlier sign-in, as the daemon recorded it: a@x.com is hers.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", Value::makeDictionary({{"account", Value("a@x.com")},
                                                                                       {"credential", Value("d")},
                                                                                       {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
  }
  void TearDown() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  // Starts the daemon; its port once the port file is there (0: none came).
  // `keyTable`: the daemon's key table instead of the shipped one.
  int startDaemon(const std::string& keyTable = "") {
    const std::string program = buildDir() + "/TarselDaemon";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!keyTable.empty()) ::setenv("TARSEL_KEY_TABLE", keyTable.c_str(), 1);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execv(program.c_str(), argv);
      _exit(121);
    }
    children.push_back(pid);
    daemon = pid;
    const std::string portFile = root.at("run/tarsel/TCPPort.plist");
    int status = 0;
    (void)eventually([&] { return std::filesystem::exists(portFile) || ::waitpid(pid, &status, WNOHANG) != 0; },
                     std::chrono::seconds(60));
    auto plist = readPlistFile(portFile);
    if (!plist.isOk()) return 0;
    return static_cast<int>(plist->integerFor("port"));
  }
  bool aliceIsAnswered(int port, const char* timeout = "1") {
    return socketClientGetsAnswer(
        kAlice, static_cast<std::uint16_t>(port),
        R"({"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
        "ResetProfileUser", timeout);
  }
  bool daemonRuns() {
    int status = 0;
    return ::waitpid(daemon, &status, WNOHANG) == 0;
  }
  std::string daemonTrace() const {
    return root.exists("var/lib/tarsel/logs/DaemonTrace.log") ? root.readFile("var/lib/tarsel/logs/DaemonTrace.log") : "";
  }
  bool daemonTraceHas(const std::string& text) const {
    return eventually([&] { return daemonTrace().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }
  std::string scheduleTrace() const {
    return root.exists("var/lib/tarsel/logs/ScheduleTrace.log") ? root.readFile("var/lib/tarsel/logs/ScheduleTrace.log")
                                                                 : "";
  }

  TempRoot root;
  std::vector<pid_t> children;
  pid_t daemon = -1;
};

}  // namespace tarsel::test
