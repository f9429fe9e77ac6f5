// The built TarselDaemon with two local users, alice and bob: what bob's
// monitor (or bob by hand) can write is his own state folder, and nothing he
// writes there reaches alice's jobs, stalls the daemon or lets him read her
// traces.
#include "tests/programs/UsersKeptApartFixture.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::aliceJobAt;
using test::asUser;
using test::canRead;
using test::kAlice;
using test::kBob;
using test::kCarol;
using test::writeArchive;

using UsersKeptApart = test::UsersKeptApartFixture;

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

// Reading every user's schedule at start-up is the scheduler thread's work:
// while the daemon reads many users' full files (each at its item cap), and
// finds a pipe bob put in place of his, the main thread answers alice within
// a second.
TEST_F(UsersKeptApart, TheStartUpReadOfEveryUsersScheduleLeavesTheDaemonAnswering) {
  constexpr int kUsers = 4;
  Value::Dictionary bindings;
  bindings["alice"] = Value::makeDictionary(
      {{"account", Value("a@x.com")}, {"credential", Value("d")}, {"confirmed", Value(true)}});
  for (int u = 0; u < kUsers; ++u) {
    const std::string name = "user" + std::to_string(u);
    const uid_t uid = 2000 + u;
    root.addUser(name, uid, uid);
    ASSERT_TRUE(UserStateFolder::ensure(name, uid, uid).isOk());
    const std::string account = name + "@x.com";
    bindings[name] = Value::makeDictionary(
        {{"account", Value(account)}, {"credential", Value("d")}, {"confirmed", Value(true)}});
    ArchiveValue::Array items;
    for (int i = 0; i < 1000; ++i) items.push_back(aliceJobAt(4.0e9 + i, name, account));
    writeArchive(UserStateFolder::file(name, "Schedules.plist"), items, uid);
  }
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"), Value(bindings), PlistFormat::Xml, 0600)
                  .isOk());
  const std::string bobsFile = UserStateFolder::file("bob", "Schedules.plist");
  ASSERT_EQ(::mkfifo(bobsFile.c_str(), 0600), 0);
  ASSERT_EQ(::lchown(bobsFile.c_str(), kBob, kBob), 0);

  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  EXPECT_TRUE(aliceIsAnswered(port, "1")) << "while the schedules are read";
  ASSERT_TRUE(test::eventually([&] {
    return scheduleTrace().find("Schedule of bob not read") != std::string::npos;
  }, 60s)) << scheduleTrace();
  EXPECT_NE(scheduleTrace().find("is not a regular file"), std::string::npos) << "the pipe refused, not waited on";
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
