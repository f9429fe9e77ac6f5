// The daemon's own record of which account is signed in at which profile.
#include "daemon/core/ProfileAccounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

class ProfileAccountsTest : public ::testing::Test {
 protected:
  ProfileAccountsTest() {
    root.addUser("alice", 1000);
    root.addUser("bob", 1001);
    fs::create_directories(root.at("var/lib/tarsel"));
  }
  void loginDetails(const std::string& profile, const std::string& account, const Value& details) {
    const std::string path = AccountFiles::loginDetailsPath(root.at("home/" + profile), account);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, details));
  }
  std::string home(const std::string& profile) { return root.at("home/" + profile); }

  test::TempRoot root;
};

TEST_F(ProfileAccountsTest, ASignInIsRecordedOnlyWhenTheLoginDetailsBackIt) {
  ProfileAccounts record(ProfileAccounts::defaultPath());
  struct Case {
    const char* what;
    Value details;  // none: no file
    const char* reason;
  };
  const Case cases[] = {
      {"no login details", Value(), "no login details"},
      {"details of another account",
       Value::makeDictionary({{"TarselUsername", "other@example.com"}, {"Password", "cA=="}}), "are not those of"},
      {"no password", Value::makeDictionary({{"TarselUsername", "a@example.com"}}), "hold no password"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home("alice") + "/.local");
    if (!c.details.isNull()) loginDetails("alice", "a@example.com", c.details);
    auto st = record.recordSignIn("alice", home("alice"), "a@example.com");
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.context().find(c.reason), std::string::npos) << c.what << ": " << st.context();
    EXPECT_FALSE(record.accountOf("alice")) << c.what;
  }
  loginDetails("alice", "a@example.com", Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"EPassword", "cA=="}}));
  ASSERT_TRUE(record.recordSignIn("alice", home("alice"), "a@example.com"));
  EXPECT_EQ(record.accountOf("alice"), "a@example.com");
  EXPECT_FALSE(record.recordSignIn("alice", home("alice"), "../x"));
}

TEST_F(ProfileAccountsTest, TheRecordOutlivesTheProcessAndASignOutDropsItsEntry) {
  loginDetails("alice", "a@example.com", Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"Password", "cA=="}}));
  loginDetails("bob", "a@example.com", Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"Password", "cA=="}}));
  {
    ProfileAccounts record(ProfileAccounts::defaultPath());
    ASSERT_TRUE(record.recordSignIn("alice", home("alice"), "a@example.com"));
    ASSERT_TRUE(record.recordSignIn("bob", home("bob"), "a@example.com")) << "same credentials, second profile";
  }
  struct stat st {};
  ASSERT_EQ(::stat(ProfileAccounts::defaultPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ProfileAccounts again(ProfileAccounts::defaultPath());
  EXPECT_EQ(again.accountOf("alice"), "a@example.com");
  EXPECT_EQ(again.profilesOf("a@example.com"), (std::vector<std::string>{"alice", "bob"}));
  again.forget("bob");
  ProfileAccounts third(ProfileAccounts::defaultPath());
  EXPECT_FALSE(third.accountOf("bob"));
  EXPECT_EQ(third.accountOf("alice"), "a@example.com");
}

}  // namespace
}  // namespace tarsel
