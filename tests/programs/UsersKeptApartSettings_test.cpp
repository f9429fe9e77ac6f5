// The built TarselDaemon with alice and bob: the settings a monitor keeps for
// an account (continuous protection, cut-off and notification switches) are
// taken only from the state folder of the local user the account is bound
// to. What bob writes for alice's account, in his own folder or in the old
// shared folder, changes nothing of hers.
#include "tests/programs/UsersKeptApartFixture.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::asUser;
using test::kAlice;
using test::kBob;

constexpr const char* kProtectionOn =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Enabled</key><string>1</string>"
    "<key>Frequency</key><string>1</string><key>Username</key><string>a@x.com</string></dict></plist>";

// Writes `bytes` to `path` with the rights of `uid`; 0 when it was written.
int writeAs(uid_t uid, const std::string& path, const std::string& bytes) {
  return asUser(uid, [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return whole ? 0 : 1;
  });
}

class UsersKeptApartSettings : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    test::UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    ::chmod(root.path().c_str(), 0755);  // the users reach their folders through the root
    // alice is at the console, signed in to a@x.com.
    root.writeFile("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>TarselUsername</key>"
                   "<string>a@x.com</string><key>Username</key><string>a@x.com</string></dict></plist>");
  }
  // Starts the daemon and waits until it has set up continuous protection
  // for alice's account at start-up.
  void startAndInitialize() {
    fs::remove(root.at("run/tarsel/TCPPort.plist"));
    fs::remove(root.at("var/lib/tarsel/logs/DaemonTrace.log"));
    ASSERT_NE(startDaemon(), 0) << "no port file";
    ASSERT_TRUE(daemonTraceHas("Initialize CDPController for user:a@x.com and profile: alice")) << daemonTrace();
  }
  void stop() {
    ::kill(daemon, SIGTERM);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    children.clear();
  }
  // The continuous-protection timer starts 5 s after set-up when the
  // settings switch it on.
  bool protectionStarts() { return daemonTraceHas("Vexlo CDP Timer started"); }
};

TEST_F(UsersKeptApartSettings, BobsContinuousProtectionSettingsForAlicesAccountSwitchNothingOfHers) {
  // bob switches continuous protection of a@x.com on in his own folder and
  // in the old shared folder, left writable to everyone.
  fs::create_directories(root.at("var/lib/tarsel/shared"));
  ::chmod(root.at("var/lib/tarsel/shared").c_str(), 0777);
  ASSERT_EQ(writeAs(kBob, UserStateFolder::keyPath("CDPFilePath", "bob", {"a@x.com"}), kProtectionOn), 0);
  ASSERT_EQ(writeAs(kBob, root.at("var/lib/tarsel/shared/a@x.com-CDP.plist"), kProtectionOn), 0);
  const std::string alices = UserStateFolder::keyPath("CDPFilePath", "alice", {"a@x.com"});
  ASSERT_NE(writeAs(kBob, alices, kProtectionOn), 0) << "bob wrote into alice's folder";

  startAndInitialize();
  EXPECT_FALSE(protectionStarts()) << daemonTrace();
  stop();

  // alice's own switch, in her folder, does start it.
  ASSERT_EQ(writeAs(kAlice, alices, kProtectionOn), 0);
  startAndInitialize();
  EXPECT_TRUE(protectionStarts()) << daemonTrace();
}

}  // namespace
}  // namespace tarsel
