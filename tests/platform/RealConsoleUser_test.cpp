/*
 * Checks how the user at the console is found: from a small text file under a sandbox root, or
 * from the login records of a utmp file. The records are real utmpx structures appended to a file,
 * which consoleUserFromUtmp then reads. The fakes for the console user and the accounts are
 * checked here too.
 */
#include "platform/RealConsoleUser.h"

#include <gtest/gtest.h>
#include <utmpx.h>

#include <cstring>

#include "platform/FakeAccounts.h"
#include "platform/FakeConsoleUser.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(RealConsoleUser, UnderASandboxRootReadsOnlyTheConsoleUserFile) {
  test::TempRoot root;
  FakeAccounts accounts;
  RealConsoleUser console(accounts, root.at("no-utmp"));
  EXPECT_EQ(console.currentConsoleUser(), std::nullopt);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"alice\n", "alice"}, {"  bob  \nsecond line\n", "bob"}, {"", std::nullopt}, {"\n\n", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    // The same object is asked after each rewrite, so the file must be read afresh on every call.
    // Only the first line counts, with the blanks around it removed; an empty one means no user.
    root.writeFile("run/tarsel/console-user", text);
    EXPECT_EQ(console.currentConsoleUser(), expected) << text;
  }
}

struct Record {
  short type;
  const char* user;
  const char* line;
  const char* host;
  long seconds;
};

void appendRecord(const std::string& file, const Record& r) {
  struct utmpx u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = r.type;
  // These fields have a fixed width and need no closing zero when full; the memset has already
  // cleared the rest.
  std::strncpy(u.ut_user, r.user, sizeof u.ut_user);
  std::strncpy(u.ut_line, r.line, sizeof u.ut_line);
  std::strncpy(u.ut_host, r.host, sizeof u.ut_host);
  u.ut_tv.tv_sec = static_cast<decltype(u.ut_tv.tv_sec)>(r.seconds);
  updwtmpx(file.c_str(), &u);
}

TEST(ConsoleUserFromUtmp, TakesTheNewestUserOnALocalDisplayOrConsoleTerminal) {
  test::TempRoot root;
  const std::string file = root.at("utmp");
  EXPECT_EQ(consoleUserFromUtmp(file), std::nullopt);
  root.writeFile("utmp", "");  // the records are appended to an existing file
  EXPECT_EQ(consoleUserFromUtmp(file), std::nullopt);
  const Record records[] = {
      {USER_PROCESS, "old", ":0", "", 100},
      {USER_PROCESS, "remote", "pts/0", "10.0.0.5", 500},    // a remote shell is not the console
      {LOGIN_PROCESS, "LOGIN", "tty7", "", 600},             // not a user session
      {USER_PROCESS, "gdmuser", "tty2", ":1", 300},          // display in the host field
      {DEAD_PROCESS, "gone", ":0", "", 700},
  };
  for (const Record& r : records) appendRecord(file, r);
  // Time decides only among the records that qualify. remote (500), LOGIN (600) and gone (700) are
  // later but do not count, so gdmuser at 300 wins over old at 100.
  EXPECT_EQ(consoleUserFromUtmp(file), "gdmuser");
  // 400 is later than 300, and tty7 now counts because the record is a user session.
  appendRecord(file, {USER_PROCESS, "seven", "tty7", "", 400});
  EXPECT_EQ(consoleUserFromUtmp(file), "seven");
}

TEST(FakeConsoleUser, AnswersFromItsTableThenKeepsTheLast) {
  FakeConsoleUser console({std::nullopt, std::string("a"), std::string("b")});
  EXPECT_EQ(console.currentConsoleUser(), std::nullopt);
  EXPECT_EQ(console.currentConsoleUser(), "a");
  EXPECT_EQ(console.currentConsoleUser(), "b");
  EXPECT_EQ(console.currentConsoleUser(), "b");
  // The repeated last answer counts as a call too.
  EXPECT_EQ(console.calls(), 4);
  console.set(std::nullopt);
  EXPECT_EQ(console.currentConsoleUser(), std::nullopt);
}

TEST(FakeAccounts, ReplacesByNameAndLooksUpByUid) {
  FakeAccounts accounts;
  accounts.add("a", 10, "/home/a");
  // The second add under the same name replaces the first, so uid 10 is no longer known.
  accounts.add("a", 11, "/home/a2");
  accounts.add("b", 12, "");
  EXPECT_EQ(accounts.all().size(), 2u);
  EXPECT_EQ(accounts.byUid(11)->home, "/home/a2");
  EXPECT_FALSE(accounts.byUid(10));
  EXPECT_EQ(accounts.homeOf("b"), std::nullopt);
  accounts.remove("a");
  EXPECT_FALSE(accounts.byName("a"));
}

}  // namespace
}  // namespace tarsel
