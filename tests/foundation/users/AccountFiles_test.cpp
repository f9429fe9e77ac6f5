/*
 * Writes account records below a temporary root and reads them back through AccountFiles. Quota
 * sizes are accepted as plain numbers and as scrambled text, while a boolean or a missing member
 * gives no value. Each test makes its TempRoot before it asks for a path, because the paths have
 * to lie below that root, and strips the root's prefix to create the file there first.
 */
#include "foundation/users/AccountFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(AccountFilesTest, QuotaAsNumberOrScrambledTextReadsTheSame) {
  test::TempRoot root;
  // The scrambled text is made from the number with six decimals, so 1024.5 has to be written as
  // 1024.500000 to match.
  const std::string scrambled = MervoExtension::encryptedString("1024.500000");
  EXPECT_EQ(AccountFiles::quotaText(1024.5), scrambled);
  const std::string path = AccountFiles::quotaRecordPath("acct1");
  // Has to hold before the prefix is cut off below, or substr would cut an unrelated path.
  ASSERT_EQ(path.rfind(root.path(), 0), 0u);
  root.writeFile(path.substr(root.path().size()), "");  // makes the folders
  ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"TOTALQUOTASIZE", 1024.5}, {"USEDQUOTASIZE", scrambled}}))
                  .isOk());
  auto quota = AccountFiles::readQuotaRecord("acct1");
  ASSERT_TRUE(quota);
  EXPECT_DOUBLE_EQ(quota->totalMegabytes, 1024.5);
  EXPECT_DOUBLE_EQ(quota->usedMegabytes, 1024.5);
}

TEST(AccountFilesTest, QuotaRecordRoundTripAndBadMembers) {
  test::TempRoot root;
  root.writeFile(AccountFiles::quotaRecordPath("acct1").substr(root.path().size()), "");
  ASSERT_TRUE(AccountFiles::writeQuotaRecord("acct1", {51200, 123.25}).isOk());
  auto quota = AccountFiles::readQuotaRecord("acct1");
  ASSERT_TRUE(quota);
  EXPECT_DOUBLE_EQ(quota->totalMegabytes, 51200);
  EXPECT_DOUBLE_EQ(quota->usedMegabytes, 123.25);
  // A record that was never written reads as absent, not as a quota of zero.
  EXPECT_FALSE(AccountFiles::readQuotaRecord("acct2"));

  // A boolean must not slip through as the number 1.
  Value bad = Value::makeDictionary({{"TOTALQUOTASIZE", true}});
  EXPECT_FALSE(AccountFiles::quotaMegabytes(bad.get("TOTALQUOTASIZE")));
  EXPECT_FALSE(AccountFiles::quotaMegabytes(nullptr));
  // A name that would climb out of the accounts' folder is refused.
  EXPECT_FALSE(AccountFiles::writeQuotaRecord("../acct", {1, 1}).isOk());
}

TEST(AccountFilesTest, AccountDictionaryIsPrivateToItsUser) {
  test::TempRoot root;
  root.addUser("alice", 1001, 1002);
  const std::string path = AccountFiles::loginDetailsPath(root.at("home/alice"), "acct1");
  root.writeFile(path.substr(root.path().size()), "");
  Value details = Value::makeDictionary({{"Username", "acct1"}, {"Password", "c2VjcmV0"}});
  ASSERT_TRUE(AccountFiles::writeAccountDictionary(path, details, AccountFiles::Owner{1001, 1002}).isOk());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Giving a file to another user takes root, so the owner is checked only then; the mode has to
  // be right for everyone.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 1002u);
  }
  EXPECT_EQ(AccountFiles::readDictionary(path), details);
}

}  // namespace
}  // namespace tarsel
