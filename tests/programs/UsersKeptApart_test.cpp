// The built TarselDaemon with two local users, alice and bob: what bob's
// monitor (or bob by hand) can write is his own state folder, and nothing he
// writes there reaches alice's jobs, stalls the daemon or lets him read her
// traces.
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

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;
constexpr uid_t kCarol = 1002;

// Runs `step` in a child process with the rights of `uid` and returns its
// exit status (the step's return value).
int asUser(uid_t uid, const std::function<int()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(120);
    _exit(step());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Can `uid` open `path` for reading (0) or not (1)?
int canRead(uid_t uid, const std::string& path) {
  return asUser(uid, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
  });
}

// alice's job, dated `secs` after 1970, as an archived object.
ArchiveValue aliceJobAt(double secs, const std::string& profile = "alice") {
  ArchivedObject stored("TarselScheduleItem");
  TarselScheduleItem item(std::chrono::system_clock::now());
  item.username = "a@x.com: alice";
  item.TarselUserName = "a@x.com";
  item.profileName = profile;
  item.encodeWithCoder(stored);
  stored.encodeObject(ArchiveValue(Value(Value::Date{secs})), "scheduleTime");
  return ArchiveValue(std::move(stored));
}

void writeArchive(const std::string& path, const ArchiveValue::Array& items, uid_t owner) {
  auto bytes = KeyedArchive::archivedData(ArchiveValue(items), "Schedules", PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(path, *bytes).isOk()) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, owner);
}

class UsersKeptApart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    root.addUser("alice", kAlice, kAlice);
    root.addUser("bob", kBob, kBob);
    root.addUser("carol", kCarol, kCarol);
    root.setConsoleUser("alice");
    fs::create_directories(root.at("var/lib/tarsel/logs"));
    for (auto [name, uid] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}, std::pair{"carol", kCarol}})
      ASSERT_TRUE(UserStateFolder::ensure(name, uid, uid).isOk());
    // alice's earlier sign-in, as the daemon recorded it: a@x.com is hers.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", Value::makeDictionary({{"account", Value("a@x.com")},
                                                                                       {"credential", Value("d")}})}}),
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
  int startDaemon() {
    const std::string program = test::buildDir() + "/TarselDaemon";
    const pid_t pid = ::fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execv(program.c_str(), argv);
      _exit(121);
    }
    children.push_back(pid);
    daemon = pid;
    const std::string portFile = root.at("run/tarsel/TCPPort.plist");
    int status = 0;
    (void)test::eventually([&] { return fs::exists(portFile) || ::waitpid(pid, &status, WNOHANG) != 0; }, 60s);
    auto plist = readPlistFile(portFile);
    if (!plist.isOk()) return 0;
    return static_cast<int>(plist->integerFor("port"));
  }
  bool aliceIsAnswered(int port, const char* timeout = "1") {
    return test::socketClientGetsAnswer(
        kAlice, static_cast<std::uint16_t>(port),
        R"({"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
        "ResetProfileUser", timeout);
  }
  bool daemonRuns() {
    int status = 0;
    return ::waitpid(daemon, &status, WNOHANG) == 0;
  }
  std::string scheduleTrace() const {
    return root.exists("var/lib/tarsel/logs/ScheduleTrace.log") ? root.readFile("var/lib/tarsel/logs/ScheduleTrace.log")
                                                                 : "";
  }

  test::TempRoot root;
  std::vector<pid_t> children;
  pid_t daemon = -1;
};

// bob can neither write into alice's folder nor schedule her job from his
// own; the daemon leaves such an item out and alice's file alone.
TEST_F(UsersKeptApart, BobCannotAddChangeOrRemoveAlicesJobs) {
  const std::string alices = UserStateFolder::file("alice", "Schedules.plist");
  const std::string bobs = UserStateFolder::file("bob", "Schedules.plist");
  writeArchive(alices, {aliceJobAt(4.0e9)}, kAlice);
  const std::string alicesBytes = root.readFile(alices.substr(root.path().size()));
  writeArchive(bobs, {aliceJobAt(1.0e9)}, kBob);  // alice's job, due long ago, in bob's file
  for (const std::string& target : {alices, UserStateFolder::file("alice", "SchedulerSwitch.txt")}) {
    EXPECT_EQ(asUser(kBob, [&] {
                const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd >= 0) ::close(fd);
                return fd >= 0 ? 0 : 1;
              }),
              1)
        << "bob wrote " << target;
  }
  EXPECT_EQ(canRead(kBob, alices), 1);

  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  ASSERT_TRUE(test::eventually([&] {
    return scheduleTrace().find("Schedule item of bob left out: it names another local user (alice)") !=
           std::string::npos;
  }, 30s)) << scheduleTrace();
  EXPECT_EQ(root.readFile(alices.substr(root.path().size())), alicesBytes) << "alice's file is as she wrote it";
  auto bobsItems = ScheduleFile(bobs).read();
  ASSERT_TRUE(bobsItems);
  ASSERT_EQ(bobsItems->size(), 1u);
  EXPECT_EQ(bobsItems->front().profileName, "alice") << "left where it was, not acted on";
  EXPECT_TRUE(aliceIsAnswered(port, "5"));
}

// bob holding the lock of his schedule (and the old shared lock), a date of
// 1e300 in his file and carol's file of 30,000 items: the daemon starts and
// answers alice within a second.
TEST_F(UsersKeptApart, BobsLockHisHugeDateAndAHugeFileLeaveTheDaemonAnswering) {
  writeArchive(UserStateFolder::file("bob", "Schedules.plist"), {aliceJobAt(1e300, "bob"), aliceJobAt(4.0e9, "bob")},
               kBob);
  ArchiveValue::Array many;
  for (int i = 0; i < 30000; ++i) many.push_back(aliceJobAt(4.0e9 + i, "carol"));
  writeArchive(UserStateFolder::file("carol", "Schedules.plist"), many, kCarol);
  fs::create_directories(root.at("var/lib/tarsel/shared"));
  ::chmod(root.at("var/lib/tarsel/shared").c_str(), 0777);
  for (const std::string& lock :
       {UserStateFolder::file("bob", "Schedules.plist.lock"), root.at("var/lib/tarsel/shared/Schedules.plist.lock")}) {
    const pid_t holder = ::fork();
    if (holder == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kBob) != 0 || ::setuid(kBob) != 0) _exit(120);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_SH) != 0) _exit(122);
      for (;;) ::pause();
    }
    children.push_back(holder);
  }
  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  EXPECT_TRUE(aliceIsAnswered(port, "1"));
  ASSERT_TRUE(test::eventually([&] {
    const std::string trace = scheduleTrace();
    return trace.find("out of range") != std::string::npos && trace.find("Schedule of carol not read") != std::string::npos;
  }, 30s)) << scheduleTrace();
  EXPECT_TRUE(aliceIsAnswered(port, "1"));
  EXPECT_TRUE(daemonRuns());
}

// The daemon's traces name users' files: root's alone.
TEST_F(UsersKeptApart, BobCannotReadTheDaemonsTraces) {
  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  EXPECT_TRUE(aliceIsAnswered(port, "5"));
  const std::string trace = root.at("var/lib/tarsel/logs/DaemonTrace.log");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(trace); }, 10s));
  for (const auto& entry : fs::directory_iterator(root.at("var/lib/tarsel/logs"))) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
    EXPECT_EQ(canRead(kBob, entry.path()), 1) << entry.path();
  }
}

}  // namespace
}  // namespace tarsel
