// The monitor launcher with a recording spawner (each request is kept; a
// harmless /bin/true stands in for the child): alice (uid 1000) at the
// console, her runtime folder as her session.
#include "daemon/remote/MonitorLauncher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/Mutex.h"
#include "platform/FakeConsoleUser.h"
#include "platform/RealAccounts.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

class RecordingSpawner final : public Spawner {
 public:
  // The lock covers just the recording and is released before the real child is started. The
  // substitute request is built from nothing, so none of the ids, arguments or environment asked
  // for reach the child.
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override {
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
    }
    SpawnRequest harmless;
    harmless.executable = "/bin/true";
    return realSpawner().spawn(harmless);
  }
  // Returns a copy made under the lock. It is a snapshot, so take it after the launch that is to
  // be checked.
  std::vector<SpawnRequest> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  mutable Mutex mu_;
  std::vector<SpawnRequest> requests_;
};

class MonitorLauncherTest : public ::testing::Test {
 protected:
  // The runtime folder must exist and belong to uid 1000: the launcher starts nothing if it is
  // missing or someone else's. Changing the owner needs root.
  MonitorLauncherTest() {
    root_.addUser("alice", 1000, 1000);
    std::filesystem::create_directories(root_.at("run/user/1000"));
    ::chown(root_.at("run/user/1000").c_str(), 1000, 1000);
  }
  // Each call builds a new launcher around the same spawner and console, so recorded requests add
  // up over a test.
  remote::MonitorLauncher launcher() {
    remote::MonitorLauncher::Services s;
    s.spawner = spawner_;
    s.console = console_;
    s.accounts = std::make_shared<RealAccounts>();
    // The group list includes 0, which the launcher has to drop: for alice, {1000, 27, 0} must
    // become --groups=1000,27.
    s.credentials = [](uid_t uid, gid_t gid, const std::string&) { return ChildCredentials{uid, gid, {gid, 27, 0}}; };
    s.monitor = "/opt/tarsel/bin/TarselMonitor";
    return remote::MonitorLauncher(std::move(s));
  }

  TempRoot root_;
  std::shared_ptr<RecordingSpawner> spawner_ = std::make_shared<RecordingSpawner>();
  std::shared_ptr<FakeConsoleUser> console_ = std::make_shared<FakeConsoleUser>();
};

TEST_F(MonitorLauncherTest, TheMonitorRunsWithTheConsoleUsersIdsGroupsAndSessionThroughTheRunner) {
  console_->set("alice");
  ASSERT_TRUE(launcher().launchForConsoleUser());
  const auto requests = spawner_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const SpawnRequest& r = requests[0];
  EXPECT_EQ(r.executable, MVLocalizedString("UnprivilegedRunnerPath"));
  EXPECT_EQ(r.executable.substr(r.executable.size() - std::string("/usr/bin/setpriv").size()), "/usr/bin/setpriv");
  // The "--" ends the runner's own options, so the monitor's path is taken as the program to run.
  EXPECT_EQ(r.arguments, (std::vector<std::string>{"--reuid=1000", "--regid=1000", "--groups=1000,27",
                                                   "--no-new-privs", "--", "/opt/tarsel/bin/TarselMonitor"}));
  // No shell anywhere, and root's group is never handed on.
  for (const auto& a : r.arguments) {
    EXPECT_EQ(a.find("sh"), std::string::npos) << a;
    EXPECT_EQ(a.find(",0"), std::string::npos) << a;
  }
  ASSERT_TRUE(r.environment);
  // HOME lies inside the temporary root, while the two session variables below use the plain
  // /run/user/1000 path, without that prefix.
  EXPECT_EQ(r.environment->get("HOME"), root_.at("home/alice"));
  EXPECT_EQ(r.environment->get("USER"), "alice");
  EXPECT_EQ(r.environment->get("XDG_RUNTIME_DIR"), "/run/user/1000");
  EXPECT_EQ(r.environment->get("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
  // The change of ids is left to setpriv in the arguments, so the spawner is not asked to switch
  // as well.
  EXPECT_FALSE(r.runAs);
}

TEST_F(MonitorLauncherTest, NothingStartsWithoutASessionOfANonRootConsoleUser) {
  // This account has uid 0 under another name, so its refusal cannot rest on the name "root".
  root_.addUser("rooty", 0, 0);
  root_.addUser("bob", 1001, 1001);
  std::filesystem::create_directories(root_.at("run/user/1001"));  // root's, not bob's
  struct Case {
    const char* name;
    std::optional<std::string> console;
  };
  const Case cases[] = {{"nobody at the console", std::nullopt},
                        {"an unknown user", std::string("mallory")},
                        {"root", std::string("rooty")},
                        {"a runtime folder not the user's", std::string("bob")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_->set(c.console);
    EXPECT_FALSE(launcher().launchForConsoleUser());
  }
  // Alice could be served until now; taking away her runtime folder alone is enough to stop the
  // launch.
  std::filesystem::remove(root_.at("run/user/1000"));
  console_->set("alice");
  EXPECT_FALSE(launcher().launchForConsoleUser());
  // Checked once for all five attempts: a false result must also mean that no child was requested.
  EXPECT_TRUE(spawner_->requests().empty());
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

TEST_F(MonitorLauncherTest, ASwitchChangeTellsARunningMonitorElseStartsOne) {
  console_->set("alice");
  int told = 0;
  bool runs = true;
  // The credentials and the monitor path keep their defaults here, since only the choice between
  // telling and starting is tested.
  remote::MonitorLauncher::Services s;
  s.spawner = spawner_;
  s.console = console_;
  s.accounts = std::make_shared<RealAccounts>();
  // Captured by reference, so changing runs later alters the answer of the launcher already built.
  // The user name is compared too, so asking about anyone else would count as not running.
  s.monitorRuns = [&](const std::string& user) { return runs && user == "alice"; };
  s.updateLoginItem = [&] { ++told; };
  remote::MonitorLauncher launcher(std::move(s));
  launcher.startMonitorChanged();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(spawner_->requests().empty());
  // With the monitor gone, the same call must start one and leave told at 1: each change leads to
  // one of the two actions, not both.
  runs = false;
  launcher.startMonitorChanged();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(spawner_->requests().size(), 1u);
}

}  // namespace
}  // namespace tarsel::test
