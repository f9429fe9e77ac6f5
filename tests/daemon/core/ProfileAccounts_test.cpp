// The daemon's own record of which account is signed in at which profile.
#include "daemon/core/accounts/ProfileAccounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/core/accounts/AccountUserRights.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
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

TEST_F(ProfileAccountsTest, AClaimNeedsLoginDetailsOfTheAccountWithAPassword) {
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
    auto claim = ProfileAccounts::claimOf("alice", home("alice"), "a@example.com");
    ASSERT_FALSE(claim) << c.what;
    EXPECT_NE(claim.status().context().find(c.reason), std::string::npos) << c.what << ": " << claim.status().context();
  }
  // The sign-in password goes to the account service in clear; the stored
  // ones only when the details hold no sign-in password.
  loginDetails("alice", "a@example.com",
               Value::makeDictionary({{"TarselUsername", "a@example.com"},
                                      {"TarselPassword", MervoExtension::encryptedString("s3cret")},
                                      {"EPassword", MervoExtension::encryptedString("engine")}}));
  auto claim = ProfileAccounts::claimOf("alice", home("alice"), "a@example.com");
  ASSERT_TRUE(claim) << claim.status().context();
  EXPECT_EQ(claim->password, "s3cret");
  loginDetails("alice", "a@example.com",
               Value::makeDictionary({{"TarselUsername", "a@example.com"},
                                      {"EPassword", MervoExtension::encryptedString("engine")}}));
  auto older = ProfileAccounts::claimOf("alice", home("alice"), "a@example.com");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->password, "engine");
  EXPECT_NE(older->credential, claim->credential);
  EXPECT_FALSE(ProfileAccounts::claimOf("alice", home("alice"), "../x"));
}

// bob wrote login details for alice's account before she ever signed in; an
// older daemon recorded his claim. It binds nothing, and alice's confirmed
// sign-in takes the account.
TEST_F(ProfileAccountsTest, AnUnconfirmedEntryBindsNothingAndTheOwnersConfirmedSignInReplacesIt) {
  ASSERT_TRUE(writePlistFile(ProfileAccounts::defaultPath(),
                             Value::makeDictionary({{"bob", Value::makeDictionary({{"account", "a@example.com"},
                                                                                   {"credential", "bobs-digest"}})}}),
                             PlistFormat::Xml, 0600));
  ProfileAccounts record(ProfileAccounts::defaultPath());
  EXPECT_FALSE(record.accountOf("bob"));
  EXPECT_TRUE(record.profilesOf("a@example.com").empty());

  loginDetails("alice", "a@example.com", Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"Password", "cA=="}}));
  auto claim = ProfileAccounts::claimOf("alice", home("alice"), "a@example.com");
  ASSERT_TRUE(claim);
  ASSERT_TRUE(record.bind("alice", *claim));
  EXPECT_EQ(record.accountOf("alice"), "a@example.com");
  EXPECT_EQ(record.profilesOf("a@example.com"), (std::vector<std::string>{"alice"}));
  const auto saved = readPlistFile(ProfileAccounts::defaultPath());
  ASSERT_TRUE(saved.isOk());
  EXPECT_FALSE(saved->contains("bob")) << "bob's unconfirmed claim is gone from the record";
}

TEST_F(ProfileAccountsTest, TheRecordOutlivesTheProcessAndASignOutDropsItsEntry) {
  loginDetails("alice", "a@example.com", Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"Password", "cA=="}}));
  loginDetails("bob", "a@example.com", Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"Password", "cA=="}}));
  {
    ProfileAccounts record(ProfileAccounts::defaultPath());
    ASSERT_TRUE(record.bind("alice", *ProfileAccounts::claimOf("alice", home("alice"), "a@example.com")));
    ASSERT_TRUE(record.bind("bob", *ProfileAccounts::claimOf("bob", home("bob"), "a@example.com")))
        << "a second confirmed profile";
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

// The image tools of an account run as the one local user whose profile is
// bound to it; with none, several, or a profile without a local user, nobody
// is chosen here (the tools then fall back to the unprivileged account).
TEST_F(ProfileAccountsTest, TheSoleBoundProfileUserOfAnAccountIsTheOneWhoseRightsItsToolsGet) {
  const Value details = Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"Password", "cA=="}});
  loginDetails("alice", "a@example.com", details);
  loginDetails("bob", "a@example.com", details);
  loginDetails("carol", "c@example.com",
               Value::makeDictionary({{"TarselUsername", "c@example.com"}, {"Password", "cA=="}}));
  RealAccounts accounts;
  ProfileAccounts record(ProfileAccounts::defaultPath());
  ASSERT_TRUE(record.bind("alice", *ProfileAccounts::claimOf("alice", home("alice"), "a@example.com")));
  ASSERT_TRUE(record.bind("carol", *ProfileAccounts::claimOf("carol", home("carol"), "c@example.com")));
  const std::optional<ChildCredentials> alice = record.soleProfileUser(accounts, "a@example.com");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->uid, 1000u);
  EXPECT_FALSE(record.soleProfileUser(accounts, "c@example.com")) << "carol has no local user";
  EXPECT_FALSE(record.soleProfileUser(accounts, "b@example.com")) << "no profile is bound";
  ASSERT_TRUE(record.bind("bob", *ProfileAccounts::claimOf("bob", home("bob"), "a@example.com")));
  EXPECT_FALSE(record.soleProfileUser(accounts, "a@example.com")) << "two profiles share the account";
}

// The children acting for an account outside one operation's engines (its
// uploads) run as the operation's profile user when there is one, else as
// the one local user bound to the account; root's profile keeps the daemon's
// rights; with no such user nothing runs (refused, never as root). A binding
// made after the service exists counts.
TEST_F(ProfileAccountsTest, AnAccountsChildrenRunAsTheOperationsProfileUserElseTheSoleBoundOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a daemon that is not root keeps its own rights";
  root.addUser("root", 0);
  const Value details = Value::makeDictionary({{"TarselUsername", "a@example.com"}, {"Password", "cA=="}});
  loginDetails("alice", "a@example.com", details);
  loginDetails("bob", "a@example.com", details);
  const ProfileAccountUserRights rights(std::make_shared<RealAccounts>(), ProfileAccounts::defaultPath());
  EXPECT_FALSE(rights.rightsFor("a@example.com", "")) << "no profile is bound yet";
  ProfileAccounts record(ProfileAccounts::defaultPath());
  ASSERT_TRUE(record.bind("alice", *ProfileAccounts::claimOf("alice", home("alice"), "a@example.com")));
  struct Case {
    const char* profile;
    std::optional<uid_t> uid;
  };
  for (const Case& c : {Case{"", 1000}, Case{"alice", 1000}, Case{"bob", 1001}, Case{"root", std::nullopt},
                        Case{"nosuchuser", 1000}}) {
    SCOPED_TRACE(c.profile);
    const auto result = rights.rightsFor("a@example.com", c.profile);
    ASSERT_TRUE(result);
    const std::optional<ChildCredentials> got = *result;
    ASSERT_EQ(got.has_value(), c.uid.has_value());
    if (got) {
      EXPECT_EQ(got->uid, *c.uid);
    }
  }
  ASSERT_TRUE(record.bind("bob", *ProfileAccounts::claimOf("bob", home("bob"), "a@example.com")));
  EXPECT_FALSE(rights.rightsFor("a@example.com", "")) << "two profiles share the account";
}

}  // namespace
}  // namespace tarsel
