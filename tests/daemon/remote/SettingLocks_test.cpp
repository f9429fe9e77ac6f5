// Setting locks: lock strings, position lists, the lock file and the test
// that keeps a propagated change away from a locked field.
#include "daemon/remote/settings/SettingLocks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace locks = remote::SettingLocks;

TEST(SettingLocks, LockStringsAndPositionLists) {
  // Character n of the string belongs to position n, so the single "1" at position 0 gives one
  // member, chk_cdp. A shorter string adds no members for the positions it doesn't reach.
  EXPECT_EQ(locks::getLockState("1"), Value::makeDictionary({{"chk_cdp", Value(1)}}));
  EXPECT_EQ(locks::getLockState("").size(), 0u);
  // 40 characters: positions 0-33 less the three without a name; the rest ignored.
  const std::string forty = "1111111111" "1111111111" "1111111x11" "1111111111";
  // Positions 7, 8 and 26 have no name, so 34 positions leave 31 members, and characters 34 to 39
  // add nothing.
  const Value all = locks::getLockState(forty);
  EXPECT_EQ(all.size(), 31u);
  EXPECT_EQ(all.integerFor("show_hidden"), 1);
  EXPECT_EQ(all.integerFor("Default BackupSet"), 1);
  EXPECT_EQ(all.integerFor("missschLB"), 1);
  for (long p : {7L, 8L, 26L, 34L, 99L, -1L}) EXPECT_FALSE(locks::nameOfPosition(p)) << p;
  // A non-digit reads 0 (position 27).
  EXPECT_EQ(all.integerFor("verify_bkset", -1), 0);

  // This form lists the locked positions as numbers, and each named one takes the flag passed in.
  // Position 99 has no name and is dropped without failing the list.
  EXPECT_EQ(locks::fetchLockSettings("0,9,99", false),
            Value::makeDictionary({{"chk_cdp", Value(false)}, {"exclude", Value(false)}}));
  // Spaces around a number are ignored, so " 22 " still counts. Text, an empty item, a negative
  // number and the nameless positions 26 and 7 are skipped.
  EXPECT_EQ(locks::fetchLockSettings(" 22 ,x,,26,-1,7", true),
            Value::makeDictionary({{"Default BackupSet", Value(true)}}));
}

TEST(SettingLocks, ALockedFieldRefusesItsPropagatedChange) {
  // The ones stand at positions 0, 6 and 17. The table expects four refusals from these three
  // locks, so one lock can cover more than one field.
  const std::optional<Value> file = locks::getLockState("100000100000000001");
  struct Case {
    const char* key;
    std::optional<std::string> set;
    bool accepted;
  };
  // For "freq" the backup set decides too: the same key is refused for LocalBackupSet and accepted
  // for Default BackupSet.
  const Case cases[] = {
      {"cmb_cdp", std::nullopt, false},  {"chk_cdp", std::nullopt, false},
      {"slide_throttle", std::nullopt, false}, {"chk_update", std::nullopt, true},
      {"freq", std::string("LocalBackupSet"), false}, {"freq", std::string("Default BackupSet"), true},
      {"lst_partexclude", std::nullopt, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(locks::shouldAcceptPropagationChanges(file, c.key, c.set), c.accepted) << c.key;
  // With no lock details nothing is locked, so a field refused above is accepted here.
  EXPECT_TRUE(locks::shouldAcceptPropagationChanges(std::nullopt, "cmb_cdp", std::nullopt));
}

TEST(SettingLocks, TheLockFileIsRootsAndReadable) {
  TempRoot root;
  const std::string path = locks::lockFilePath("acct");
  ASSERT_FALSE(path.empty());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  EXPECT_FALSE(locks::readLockDetails("acct"));
  ASSERT_TRUE(locks::writeLockDetails(locks::getLockState("01"), "acct"));
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // an extra bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const auto read = locks::readLockDetails("acct");
  ASSERT_TRUE(read);
  // "01" locks position 1 and leaves position 0 open, which is why cmb_cdp passes on the next
  // line.
  EXPECT_FALSE(locks::shouldAcceptPropagationChanges(read, "cmb_7dayalert", std::nullopt));
  EXPECT_TRUE(locks::shouldAcceptPropagationChanges(read, "cmb_cdp", std::nullopt));
  // An account name that steps out of the folder gets an empty path, and the write below then
  // reports failure.
  EXPECT_TRUE(locks::lockFilePath("../acct").empty());
  EXPECT_FALSE(locks::writeLockDetails(Value::makeDictionary(), "../acct"));
}

}  // namespace
}  // namespace tarsel::test
