/*
 * Checks the account rules against login details built in memory and small files under a temporary
 * root: whether a user passes, which plan an account has, whether its default key is registered,
 * and how the user-home file is written. The file tests write to the paths AccountFiles gives for
 * an account name, then ask AccountRules with the same name. The plan is asked in two ways:
 * planOfUser returns it, while isBusinessUser keeps it in the object for mIsBusinessUser and
 * mIsPersonalUser, so it has to be called before them.
 */
#include "daemon/core/accounts/AccountRules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/AccountFiles.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

Value dict(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value::makeDictionary(members);
}

// ParentAccount decides by being present, even when empty. Otherwise Personal fails, and Unpaid
// fails unless planspecial has some text; missing details pass.
TEST(AccountRulesTest, ValidateUser) {
  struct Case {
    const char* what;
    std::optional<Value> details;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"parent account outranks a personal plan", dict({{"ParentAccount", "boss"}, {"Plan", "Personal"}}), true},
      {"parent account of any value", dict({{"ParentAccount", ""}}), true},
      {"unpaid without special marker", dict({{"Plan", "Unpaid"}}), false},
      {"unpaid with empty special marker", dict({{"Plan", "Unpaid"}, {"planspecial", ""}}), false},
      {"unpaid with special marker", dict({{"Plan", "Unpaid"}, {"planspecial", "edu"}}), true},
      {"personal", dict({{"Plan", "Personal"}}), false},
      {"business", dict({{"Plan", "Business"}}), true},
      {"empty dictionary", dict({}), true},
      {"no last-login file", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountRules::validateUser(c.details), c.expected) << c.what;
}

class AccountFilesRulesTest : public ::testing::Test {
 protected:
  void put(const std::string& path, const std::string& content) {
    // Searching backwards from position 0 is a prefix test: it stops a path outside the temporary
    // root before its first characters are cut off.
    ASSERT_EQ(path.rfind(root_.path(), 0), 0u) << path;
    root_.writeFile(path.substr(root_.path().size()), content);
  }
  test::TempRoot root_;
};

TEST_F(AccountFilesRulesTest, PlanFromPlanAndAccountTypeFiles) {
  struct Case {
    const char* what;
    std::optional<std::string> plan, accountType;
    AccountRules::Plan expected;
  };
  const std::vector<Case> cases = {
      {"business plan, other account type", "Business", "false", AccountRules::Plan::Business},
      {"personal plan, business account type", "Personal", "true", AccountRules::Plan::Business},
      {"personal plan alone", "Personal", std::nullopt, AccountRules::Plan::Personal},
      {"other plan text alone", "Family", std::nullopt, AccountRules::Plan::Unknown},
      {"no files", std::nullopt, std::nullopt, AccountRules::Plan::Unknown},
  };
  int n = 0;
  // One object serves all cases, so each isBusinessUser call must replace both flags: the third
  // case needs business off again after the second turned it on.
  AccountRules rules(root_.at("var/lib/tarsel"));
  for (const auto& c : cases) {
    // A new account per case, acct0 onwards, keeps files of earlier cases out of the result.
    const std::string user = "acct" + std::to_string(n++);
    if (c.plan) put(AccountFiles::planFilePath(user), *c.plan);
    if (c.accountType) put(AccountFiles::accountTypeFilePath(user), *c.accountType);
    EXPECT_EQ(AccountRules::planOfUser(user), c.expected) << c.what;
    rules.isBusinessUser(user);
    EXPECT_EQ(rules.mIsBusinessUser(), c.expected == AccountRules::Plan::Business) << c.what;
    EXPECT_EQ(rules.mIsPersonalUser(), c.expected == AccountRules::Plan::Personal) << c.what;
  }
}

TEST_F(AccountFilesRulesTest, DefaultKeyRegister) {
  auto reg = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
  };
  // The register must name the account itself and hold DEFAULT in capitals: acct2 fails on the
  // name, acct3 on the case.
  put(AccountFiles::defaultKeyPath("acct1"), reg("<key>acct1</key><string>DEFAULT</string>\n"));
  put(AccountFiles::defaultKeyPath("acct2"), reg("<key>someoneElse</key><string>DEFAULT</string>\n"));
  put(AccountFiles::defaultKeyPath("acct3"), reg("<key>acct3</key><string>default</string>\n"));
  EXPECT_TRUE(AccountRules::isDefaultKeySetForUser("acct1"));
  EXPECT_FALSE(AccountRules::isDefaultKeySetForUser("acct2"));
  EXPECT_FALSE(AccountRules::isDefaultKeySetForUser("acct3"));
  EXPECT_FALSE(AccountRules::isDefaultKeySetForUser("acct4"));  // no register
}

TEST_F(AccountFilesRulesTest, UserHomeFileIsWrittenWithoutWorldWrite) {
  AccountRules rules(MVLocalizedString("ApplicationRootFolderPath"));
  ASSERT_TRUE(rules.writeUserHomePath("/home/alice").isOk());
  EXPECT_EQ(root_.readFile("var/lib/tarsel/userhomePath.txt"), "/home/alice");
  struct stat st {};
  ASSERT_EQ(::stat(rules.userHomeFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  struct stat folder {};
  ASSERT_EQ(::stat(root_.at("var/lib/tarsel").c_str(), &folder), 0);
  // The folder matters too, since whoever can write to it could replace the file whatever the
  // file's mode.
  EXPECT_EQ(folder.st_mode & 0002, 0u);
}

}  // namespace
}  // namespace tarsel
