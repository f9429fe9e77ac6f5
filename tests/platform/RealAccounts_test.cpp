/*
 * Checks account lookup by name and by uid, first against a passwd file under a sandbox root and
 * then against the system. The TempRoot is never handed to RealAccounts: its existence alone
 * redirects the lookups, so it has to live as long as they are made. Without one, the running user
 * serves as the known account.
 */
#include "platform/RealAccounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(RealAccounts, UnderASandboxRootReadsItsPasswdWithHomesUnderTheRoot) {
  test::TempRoot root;
  root.writeFile("etc/passwd",
                 "# comment\n"
                 "root:x:0:0:root:/root:/bin/bash\n"
                 "alice:x:1000:1000:Alice A,,,:/home/alice:/bin/bash\r\n"
                 "broken line without fields\n"
                 "bad:x:notanumber:0::/home/bad:/bin/sh\n"
                 "nohome:x:1002:1002:::/usr/sbin/nologin\n"
                 "\n");
  RealAccounts accounts;
  auto alice = accounts.byName("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->uid, 1000u);
  EXPECT_EQ(alice->gecos, "Alice A,,,");
  EXPECT_EQ(alice->home, root.path() + "/home/alice");
  EXPECT_EQ(alice->shell, "/bin/bash");
  EXPECT_EQ(accounts.homeOf("alice"), root.path() + "/home/alice");
  // This account is listed, but its home field is empty, so it has no home to report.
  EXPECT_EQ(accounts.homeOf("nohome"), std::nullopt);
  EXPECT_EQ(accounts.byUid(0)->name, "root");
  EXPECT_FALSE(accounts.byName("bad"));
  EXPECT_FALSE(accounts.byName("ghost"));
  EXPECT_FALSE(accounts.byName(""));
  // Three remain: root, alice and nohome. The comment, the line without fields, the uid that is no
  // number and the blank line are passed over.
  EXPECT_EQ(accounts.all().size(), 3u);
}

TEST(RealAccounts, UnderASandboxRootWithoutPasswdKnowsNobody) {
  test::TempRoot root;
  RealAccounts accounts;
  EXPECT_FALSE(accounts.byName("root"));
  EXPECT_TRUE(accounts.all().empty());
}

TEST(RealAccounts, UnderTheRealRootAsksTheSystem) {
  RealAccounts accounts;
  auto me = accounts.byUid(getuid());
  ASSERT_TRUE(me);
  auto again = accounts.byName(me->name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, getuid());
  bool listed = false;
  for (const auto& e : accounts.all()) listed = listed || e.name == me->name;
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace tarsel
