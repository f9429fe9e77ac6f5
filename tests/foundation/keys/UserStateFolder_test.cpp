// The per-user state folder: where it is, which names may enter it, and the
// owners and modes that keep one user's folder out of another's reach.
#include "foundation/keys/UserStateFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/keys/MVLocalizedString.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

class UserStateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TARSEL_KEY_TABLE");
    resetKeyTableForTesting();
  }
  struct stat statOf(const std::string& relative) const {
    struct stat st {};
    EXPECT_EQ(::lstat(root.at(relative).c_str(), &st), 0) << relative;
    return st;
  }
  test::TempRoot root;
};

TEST_F(UserStateFolderTest, NamesTheUsersFolderAndItsFiles) {
  EXPECT_EQ(UserStateFolder::parent(), root.at("var/lib/tarsel/user-state"));
  EXPECT_EQ(UserStateFolder::path("alice"), root.at("var/lib/tarsel/user-state/alice"));
  EXPECT_EQ(UserStateFolder::file("alice", "checkfile.plist"), root.at("var/lib/tarsel/user-state/alice/checkfile.plist"));
}

TEST_F(UserStateFolderTest, ANameThatIsNotOneComponentGivesNoPath) {
  for (const char* bad : {"", ".", "..", "a/b", "../bob", "a\nb"}) {
    EXPECT_EQ(UserStateFolder::path(bad), "") << bad;
    EXPECT_EQ(UserStateFolder::file(bad, "x"), "") << bad;
    EXPECT_EQ(UserStateFolder::file("alice", bad), "") << bad;
  }
}

TEST_F(UserStateFolderTest, EnsureGivesTheFolderToItsUserUnderARootParent) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1001, 1001).isOk());
  const struct stat top = statOf("var/lib/tarsel/user-state");
  EXPECT_EQ(top.st_uid, 0u);
  EXPECT_EQ(top.st_mode & 07777, 0755u);
  const struct stat own = statOf("var/lib/tarsel/user-state/alice");
  EXPECT_EQ(own.st_uid, 1001u);
  EXPECT_EQ(own.st_gid, 1001u);
  EXPECT_EQ(own.st_mode & 07777, 0700u);
  EXPECT_TRUE(UserStateFolder::isOwnedBy("alice", 1001));
  EXPECT_FALSE(UserStateFolder::isOwnedBy("alice", 1002));

  // A loose mode or a wrong owner left by an older install is set right.
  ::chmod(root.at("var/lib/tarsel/user-state/alice").c_str(), 0777);
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1001, 1001).isOk());
  EXPECT_EQ(statOf("var/lib/tarsel/user-state/alice").st_mode & 07777, 0700u);
}

TEST_F(UserStateFolderTest, ALinkInPlaceOfTheFolderIsRefusedAndLeftAlone) {
  fs::create_directories(root.at("var/lib/tarsel/user-state"));
  fs::create_directories(root.at("home/bob/target"));
  fs::create_symlink(root.at("home/bob/target"), root.at("var/lib/tarsel/user-state/alice"));
  EXPECT_FALSE(UserStateFolder::ensure("alice", 1001, 1001).isOk());
  EXPECT_FALSE(UserStateFolder::isOwnedBy("alice", 0));
  struct stat st {};
  ASSERT_EQ(::stat(root.at("home/bob/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The daemon's way in: only the user's own real folder under a parent that
// root alone writes, never through a link.
TEST_F(UserStateFolderTest, OpenFolderGivesOnlyTheUsersOwnRealFolder) {
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1001, 1001).isOk());
  const auto opened = UserStateFolder::openFolder("alice", 1001);
  ASSERT_TRUE(opened.isOk()) << opened.status().message();
  struct stat st {};
  ASSERT_EQ(::fstat(opened.value().get(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);

  const auto errorOf = [](std::string_view user, uid_t uid) {
    const auto r = UserStateFolder::openFolder(user, uid);
    return r.isOk() ? 0 : r.status().errorNumber();
  };
  EXPECT_EQ(errorOf("alice", 1002), EPERM) << "someone else's folder";
  EXPECT_EQ(errorOf("carol", 1003), ENOENT);
  EXPECT_EQ(errorOf("../alice", 1001), EINVAL);

  // bob's link under alice's name (as if a loose parent let him make it).
  fs::create_directories(root.at("home/bob/fake"));
  ASSERT_EQ(::chown(root.at("home/bob/fake").c_str(), 1002, 1002), 0);
  fs::create_symlink(root.at("home/bob/fake"), root.at("var/lib/tarsel/user-state/bob"));
  EXPECT_EQ(errorOf("bob", 1002), ELOOP);

  ::chmod(root.at("var/lib/tarsel/user-state").c_str(), 0777);
  EXPECT_EQ(errorOf("alice", 1001), EPERM) << "a parent others may write";
}

}  // namespace
}  // namespace tarsel
