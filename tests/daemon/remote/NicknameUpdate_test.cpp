// The nickname update through the stand-in engine (tools/kovra) for alice
// (uid 1000, account "Acct@x.com"): her login details in her home, the
// account's device information; the engine's invocations are recorded.
#include "daemon/remote/console_requests/NicknameUpdate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/Clock.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root folder, user and engine world. The login details are not written
// here, so that a test can also show what happens without them.
class NicknameUpdateTest : public ::testing::Test {
 protected:
  // The temporary root is opened to 0755 so that uid 1000 can pass through it to the home folder.
  // Handing that folder to alice needs the test process to run with root's rights.
  NicknameUpdateTest() {
    ::chmod(root_.path().c_str(), 0755);
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    // The folder exists before the world is built on it, which is why world_ is a pointer filled
    // in here and not a plain member.
    fs::create_directories(root_.at("kovra"));
    world_ = std::make_unique<KovraWorld>(root_.at("kovra"));
    world_->exportToProcess();
  }
  // Writes the two files an update draws on: the login details under alice's home and the device
  // information under the account's name. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void writeLogin() const {
    const std::string home = root_.at("home/alice");
    const std::string path = fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {home});
    fs::create_directories(fs::path(path).parent_path());
    // The password is stored encrypted, while the test expects the engine to receive "s3cret pw",
    // so the update has to decrypt it on the way. The port is kept as text.
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary(
                                         {{"Username", Value("Acct@x.com")},
                                          {"EPassword", Value(MervoExtension::encryptedString("s3cret pw"))},
                                          {"serverName", Value("127.0.0.1")},
                                          {"vexlosrvrport", Value("8873")}})));
    // Gives the file and each folder above it to alice, stopping when the path is no longer than
    // the home path. The home folder itself already got its owner in the constructor.
    for (fs::path p = path; p.string().size() > home.size(); p = p.parent_path()) ::lchown(p.c_str(), 1000, 1000);
    const std::string device = fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {"Acct@x.com"});
    fs::create_directories(fs::path(device).parent_path());
    ASSERT_TRUE(writePlistFile(device, Value::makeDictionary({{"device_id", Value("DEV42")}})));
  }
  // Builds a new object for each call. Its services point at members of this fixture, so it must
  // not outlive the test. The proxy argument carries a password of its own, giving the test a
  // second secret to look for.
  remote::NicknameUpdate update() {
    remote::NicknameUpdate::Services s;
    s.clock = &clock_;
    s.spawner = &realSpawner();
    s.accounts = &accounts_;
    s.machine = &machine_;
    s.engine = kovraDedupPath();
    s.proxyArgument = [] { return std::string("--proxy=proxyuser:proxypw@10.0.0.9:3128"); };
    return remote::NicknameUpdate(std::move(s));
  }

  // Members are destroyed in reverse order, so world_ goes before root_, whose folder it lives in.
  TempRoot root_;
  RealClock clock_;
  RealAccounts accounts_;
  FakeMachineIdentity machine_;
  std::unique_ptr<KovraWorld> world_;
};

// Compares two views of one run: the bare command line, which other users of the computer could
// list, and the options the engine read from the argument file. The secrets must be in the second
// and absent from the first.
TEST_F(NicknameUpdateTest, TheEngineGetsItsSecretsOnlyThroughAnArgumentFileThatIsGoneAfter) {
  writeLogin();
  ASSERT_TRUE(update().run("Acct@x.com", "alice", "Alice's Mac"));
  const auto runs = world_->invocations();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run["mode"], "nick");
  const auto argv = run["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix check. The rest of the
  // argument, the file's path, varies from run to run.
  EXPECT_EQ(argv[0].rfind("--utf8-cmd=", 0), 0u) << argv[0];
  // Searches the whole command line as JSON text. The password is looked for by its first word, so
  // a form in which its space was quoted or escaped would still be found.
  for (const char* secret : {"s3cret", "proxypw"})
    EXPECT_EQ(run["argv"].dump().find(secret), std::string::npos) << secret;
  const auto options = run["options"].get<std::vector<std::string>>();
  // An ASSERT, because the lines below index up to 11 and a shorter list would be read past its
  // end.
  ASSERT_EQ(options.size(), 12u) << run.dump();
  EXPECT_EQ(options[0], "--nick-update");
  EXPECT_EQ(options[3], "--password-file=s3cret pw");
  EXPECT_EQ(options[5], "--nick-name=Alice's Mac");
  EXPECT_EQ(options[8], "--device-id=DEV42");
  EXPECT_EQ(options[9], "--proxy=proxyuser:proxypw@10.0.0.9:3128");
  EXPECT_EQ(options[10], "--port=8873");
  EXPECT_EQ(options[11], "acct@x.com@127.0.0.1::home");
  // The full comparison also fixes the order and the empty "--pvt-key=", which has to be passed
  // even without a value.
  EXPECT_EQ(options, (std::vector<std::string>{"--nick-update", "--xml-output", "--encode",
                                               "--password-file=s3cret pw", "--pvt-key=", "--nick-name=Alice's Mac",
                                               "--os=Linux 6.1", "--location=bangalore", "--device-id=DEV42",
                                               "--proxy=proxyuser:proxypw@10.0.0.9:3128", "--port=8873",
                                               "acct@x.com@127.0.0.1::home"}));
  EXPECT_FALSE(fs::exists(run["argumentFile"].get<std::string>()));
  // The engine files the name under the lower-cased account, which shows that the nickname arrived
  // whole, with its apostrophe and space.
  std::ifstream kept(world_->serverRoot() + "/acct@x.com/.kovra-nickname");
  std::string name;
  std::getline(kept, name);
  EXPECT_EQ(name, "Alice's Mac");
}

// The first call names a real user whose details were never written, the second a profile the
// fixture does not add. A count of zero tells these refusals from an engine that ran and failed.
TEST_F(NicknameUpdateTest, WithoutLoginDetailsTheEngineIsNotRun) {
  EXPECT_FALSE(update().run("Acct@x.com", "alice", "Alice's Mac"));
  EXPECT_FALSE(update().run("Acct@x.com", "nobody", "Alice's Mac"));
  EXPECT_EQ(world_->invocationCount(), 0u);
}

}  // namespace
}  // namespace tarsel::test
