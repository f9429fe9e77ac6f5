// The settings a monitor keeps for an account, as the daemon reads them: only
// from the state folder of the one local user the account is bound to.
#include "daemon/core/accounts/AccountSettingsFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "platform/RealAccounts.h"
#include "tests/support/AccountSettingsFiles.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOn =
    "<plist version=\"1.0\"><dict><key>Enabled</key><string>1</string>"
    "<key>Username</key><string>a@x.com</string></dict></plist>";

// alice (1000) is bound to a@x.com; bob (1001) is bound to nothing of it.
class AccountSettingsFilesTest : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running. Root is needed to give folders to users
  // 1000 and 1001 and, in one case, to change an owner.
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    root.addUser("alice", 1000, 1000);
    root.addUser("bob", 1001, 1001);
    fs::create_directories(root.at("var/lib/tarsel"));
    ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    ASSERT_TRUE(UserStateFolder::ensure("bob", 1001, 1001).isOk());
    ASSERT_TRUE(test::bindAccountToUser("a@x.com", "alice"));
  }
  std::string fileOf(const std::string& user, const char* key = "CDPFilePath") {
    return UserStateFolder::keyPath(key, user, {"a@x.com"});
  }
  Result<Value> read(const char* key = "CDPFilePath") {
    return AccountSettingsFiles::read(accounts, key, "a@x.com");
  }

  test::TempRoot root;
  RealAccounts accounts;
};

TEST_F(AccountSettingsFilesTest, TheBoundUsersOwnFileIsReadForEitherKey) {
  for (const char* key : {"CDPFilePath", "NotificationDetailsRootFilePath"}) {
    SCOPED_TRACE(key);
    // Written as the folder's owner, so that the file and folder look as if the user's own monitor
    // had made them.
    ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(fileOf("alice", key), kOn).isOk());
    auto value = read(key);
    ASSERT_TRUE(value) << value.status().message();
    EXPECT_EQ(value->stringFor("Enabled"), "1");
    EXPECT_EQ(fs::path(fileOf("alice", key)).parent_path(), fs::path(UserStateFolder::path("alice")));
  }
}

// What another user or an old install leaves in place is never read; the
// daemon reads alice's folder, and only while it is hers and the file a
// plain file of a settings file's size.
TEST_F(AccountSettingsFilesTest, NothingButThePlainFileInTheBoundUsersOwnFolderIsRead) {
  // A path of an old install, outside both users' state folders.
  const std::string shared = root.at("var/lib/tarsel/shared/a@x.com-CDP.plist");
  struct Case {
    const char* what;
    // The arrangements capture the fixture by reference. An ASSERT_ that fails inside one leaves
    // just that lambda, and the case goes on.
    std::function<void()> arrange;
    int error;
  };
  const Case cases[] = {
      {"bob writes alice's account's settings in his own folder",
       [&] { ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(fileOf("bob"), kOn).isOk()); }, ENOENT},
      {"bob writes them in the old shared folder",
       [&] {
         fs::create_directories(fs::path(shared).parent_path());
         root.writeFile("var/lib/tarsel/shared/a@x.com-CDP.plist", kOn);
       },
       ENOENT},
      {"no confirmed sign-in binds the account (a claim alone binds nothing)",
       [&] {
         // Both users get a file here, and the empty ProfileAccounts.plist below takes away the
         // binding made before the case. ENOENT thus comes from the missing binding, not from a
         // missing file.
         ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(fileOf("bob"), kOn).isOk());
         root.writeFile("var/lib/tarsel/ProfileAccounts.plist", "<plist version=\"1.0\"><dict/></plist>");
         ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(fileOf("alice"), kOn).isOk());
       },
       ENOENT},
      {"alice's file is a link to bob's",
       [&] {
         ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(fileOf("bob"), kOn).isOk());
         fs::create_symlink(fileOf("bob"), fileOf("alice"));
       },
       ELOOP},
      {"alice's folder is no longer hers",
       [&] {
         ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(fileOf("alice"), kOn).isOk());
         // The file is in place and readable, so the owner of the folder is the one thing wrong.
         ASSERT_EQ(::chown(UserStateFolder::path("alice").c_str(), 1001, 1001), 0);
       },
       EPERM},
      {"the file is a pipe", [&] { ASSERT_EQ(::mkfifo(fileOf("alice").c_str(), 0600), 0); }, EINVAL},
      {"the file is over the cap",
       [&] {
         // The padding alone is kMaxBytes long, so together with the text of kOn the file is over
         // the cap.
         const std::string big = std::string(kOn).insert(25, std::string(AccountSettingsFiles::kMaxBytes, ' '));
         ASSERT_TRUE(UserStateFolder::writeAsFolderOwner(fileOf("alice"), big).isOk());
       },
       EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so leftovers are cleared first. fs::remove takes away a link or a
    // pipe itself, without touching what a link points to.
    for (const char* user : {"alice", "bob"}) fs::remove(fileOf(user));
    fs::remove(shared);
    // Puts alice's folder back in order after the case that gives it to bob; otherwise its EPERM
    // would also turn up in the pipe and size cases.
    ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    ASSERT_TRUE(test::bindAccountToUser("a@x.com", "alice"));
    // Must come after the binding, because one arrangement overwrites it.
    c.arrange();
    auto value = read();
    ASSERT_FALSE(value);
    // The error number tells the reasons apart, so a case cannot pass by failing for another
    // cause.
    EXPECT_EQ(value.status().errorNumber(), c.error) << value.status().message();
    // The dictionary form must refuse the same files, though no reason is checked for it.
    EXPECT_FALSE(AccountSettingsFiles::readDictionary(accounts, "CDPFilePath", "a@x.com"));
  }
}

}  // namespace
}  // namespace tarsel
