// The built TarselDaemon running the scheduled jobs of two users, alice and
// bob, each with a storage account of his own. What one user does with his
// own files never halts the other's jobs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/programs/UsersKeptApartFixture.h"
#include "tests/support/Kovra.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::asUser;
using test::eventually;
using test::kAlice;
using test::kBob;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The day-file name of a day, as the logs name it ("MM-dd-yyyy").
std::string dayName(std::time_t when) {
  std::tm t{};
  ::localtime_r(&when, &t);
  char text[16];
  std::strftime(text, sizeof text, "%m-%d-%Y", &t);
  return text;
}

class ScheduledJobsKeptApart : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    ::chmod(root.path().c_str(), 0755);
    fs::create_directories(root.at("world"));
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    kovra->exportToProcess();  // the daemon and its engines inherit it
    // Both accounts are bound to their users by confirmed sign-ins.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary(
                                   {{"alice", Value::makeDictionary({{"account", Value("a@x.com")},
                                                                     {"credential", Value("d")},
                                                                     {"confirmed", Value(true)}})},
                                    {"bob", Value::makeDictionary({{"account", Value("b@x.com")},
                                                                   {"credential", Value("e")},
                                                                   {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    account("alice", kAlice, "a@x.com");
    account("bob", kBob, "b@x.com");
    kovra->openTo(kAlice, kAlice);
    ::chmod(kovra->serverRoot().c_str(), 01777);  // bob's engine stores beside alice's
    for (const auto& e : fs::recursive_directory_iterator(kovra->sourceRoot()))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
  }

  // A storage account of `user` with one file in its backup set.
  void account(const std::string& user, uid_t uid, const std::string& name) {
    const std::string home = root.at("home/" + user);
    const std::string support = home + "/.local/share/tarsel/" + name;
    fs::create_directories(support);
    ASSERT_TRUE(writePlistFile(support + "/LoginDetails.plist",
                               Value::makeDictionary({{"isVexlo", Value(true)},
                                                      {"Username", Value(name)},
                                                      {"serverName", Value("backup.example")}}))
                    .isOk());
    const std::string source = kovra->sourceRoot() + kovra->addSourceFile("/Users/" + user + "/notes.txt", user);
    ASSERT_TRUE(writePlistFile(support + "/backupReferenceFile.plist", Value::makeArray({Value(source)})).isOk());
    ASSERT_TRUE(writePlistFile(support + "/DedupBackupsetOrder.plist", Value::makeDictionary({{"0", Value(source)}}))
                    .isOk());
    fs::create_directories(home + "/.local/share/tarsel/SessionLogsNew/LOGXML");
    for (const auto& e : fs::recursive_directory_iterator(home)) (void)::lchown(e.path().c_str(), uid, uid);
    (void)::chown(home.c_str(), uid, uid);
    fs::create_directories(root.at("var/lib/tarsel/users/" + name));
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/users/" + name + "/UserInfo.plist"),
                               Value::makeDictionary({{"dedup", Value("off")}}))
                    .isOk());
  }

  // A job of `user`'s account, due now, in his schedule.
  void jobDueNow(const std::string& user, uid_t uid, const std::string& name) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    test::writeArchive(UserStateFolder::file(user, "Schedules.plist"), {test::aliceJobAt(now - 5, user, name)}, uid);
  }

  std::string dayFile(const std::string& user, std::time_t when) const {
    return root.at("home/" + user + "/.local/share/tarsel/SessionLogsNew/LOGXML/" + dayName(when) + ".xml");
  }

  // bob's process holding the locks of his day files of today and tomorrow
  // with flock, as long as it lives; its pid.
  pid_t bobHoldsHisDayFileLocks() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> locks{dayFile("bob", now) + ".lock", dayFile("bob", now + 86400) + ".lock"};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kBob) != 0 || ::setuid(kBob) != 0) _exit(120);
      for (const auto& lock : locks) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(121);
      }
      (void)::write(ready[1], "1", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!held) return -1;
    children.push_back(pid);
    return pid;
  }

  // The engine's backup runs of one user's files (not the uploads of session logs).
  std::size_t backupsOf(uid_t uid) const {
    std::size_t n = 0;
    for (const auto& r : kovra->invocations()) {
      if (r.value("mode", "") != "backup" || r.value("uid", -1) != static_cast<int>(uid)) continue;
      const auto options = test::optionsOf(r);
      if (std::find(options.begin(), options.end(), "--backup-log") == options.end()) ++n;
    }
    return n;
  }
  std::string interactiveTrace() const { return readAll(root.at("var/lib/tarsel/logs/InteractiveTrace.log")); }

  std::unique_ptr<test::KovraWorld> kovra;
};

// bob holds the lock of his own day file with flock, for ever. His scheduled
// job ends all the same, and alice's job, due after his, runs; bob's day
// record goes in once he lets go of the lock.
TEST_F(ScheduledJobsKeptApart, BobsDayFileLockNeitherHoldsHisJobsEndNorAlicesScheduledJob) {
  const pid_t holder = bobHoldsHisDayFileLocks();
  ASSERT_GT(holder, 0);
  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  jobDueNow("bob", kBob, "b@x.com");
  ASSERT_TRUE(eventually([&] { return backupsOf(kBob) >= 1; }, 120s)) << scheduleTrace() << interactiveTrace();
  ASSERT_TRUE(eventually([&] { return interactiveTrace().find("Operation Did Complete With Status") != std::string::npos; },
                         60s))
      << interactiveTrace();

  jobDueNow("alice", kAlice, "a@x.com");
  EXPECT_TRUE(eventually([&] { return backupsOf(kAlice) >= 1; }, 120s)) << scheduleTrace() << interactiveTrace();
  EXPECT_TRUE(aliceIsAnswered(port, "5"));

  // bob lets go: his record goes in, none is lost.
  ::kill(holder, SIGKILL);
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(eventually([&] {
    return readAll(dayFile("bob", now)).find("<uname>b@x.com</uname>") != std::string::npos ||
           readAll(dayFile("bob", now + 86400)).find("<uname>b@x.com</uname>") != std::string::npos;
  }, 90s)) << daemonTrace();
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel
