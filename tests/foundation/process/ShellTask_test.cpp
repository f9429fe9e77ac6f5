/*
 * Runs real programs through ShellTask, on a real clock and a real spawner, and checks what the
 * caller gets back: arguments passed on literally, both output streams in one string, and no value
 * when the program cannot start or prints bytes that are not UTF-8. The synchronous cases read the
 * returned optional. The asynchronous case has no output to read, so it polls for the file its
 * command makes.
 */
#include "foundation/process/ShellTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

TEST(ShellTaskTest, ArgumentsReachTheProgramUninterpreted) {
  const ShellTask::Command command = {"/bin/echo", "a  b", "\"quoted\"", "'single'", "x; rm -rf /", "|", "$(id)",
                                      "*", "`date`", "> out"};
  auto out = ShellTask::executeShellCommandSynchronously(command, tarsel::test::realClock(), tarsel::test::realSpawner());
  ASSERT_TRUE(out);
  // echo puts one space between its arguments, so the two spaces in "a  b" survive only if that
  // text arrived as a single argument.
  EXPECT_EQ(*out, "a  b \"quoted\" 'single' x; rm -rf / | $(id) * `date` > out\n");
}

TEST(ShellTaskTest, NothingIsRunBySemicolonOrSubstitution) {
  test::TempRoot root;
  const std::string marker = root.at("marker");
  auto out = ShellTask::executeShellCommandSynchronously({"echo", "; touch " + marker, "$(touch " + marker + ")"}, tarsel::test::realClock(), tarsel::test::realSpawner());
  ASSERT_TRUE(out);
  // Had a shell read either argument, touch would have made this file; echo merely prints the
  // words.
  EXPECT_FALSE(root.exists("marker"));
}

TEST(ShellTaskTest, StandardOutputAndErrorAreJoined) {
  test::TempRoot root;
  root.writeFile("present", "");
  // One path exists and the other does not, so a single ls run writes to both streams.
  auto out = ShellTask::executeShellCommandSynchronously({"ls", root.at("present"), root.at("missing")}, tarsel::test::realClock(), tarsel::test::realSpawner());
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(root.at("present")), std::string::npos);  // standard output
  EXPECT_NE(out->find("missing"), std::string::npos);            // standard error
}

TEST(ShellTaskTest, OutputThatIsNotUtf8GivesNothing) {
  // printf itself turns the octal escapes into bytes: \377\376 becomes FF FE, which UTF-8 never
  // contains, while \303\251 becomes C3 A9, the encoding of é, and comes back unchanged.
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously({"printf", "\\377\\376"}, tarsel::test::realClock(), tarsel::test::realSpawner()), std::nullopt);
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously({"printf", "caf\\303\\251"}, tarsel::test::realClock(), tarsel::test::realSpawner()), std::string("caf\xc3\xa9"));
}

TEST(ShellTaskTest, CommandsThatCannotStart) {
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously({}, tarsel::test::realClock(), tarsel::test::realSpawner()), std::nullopt);
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously({"no-such-program-anywhere"}, tarsel::test::realClock(), tarsel::test::realSpawner()), std::nullopt);
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously({"/nonexistent/program"}, tarsel::test::realClock(), tarsel::test::realSpawner()), std::nullopt);
  // With no output to hold back, a failed start shows in the returned status instead.
  EXPECT_FALSE(ShellTask::executeShellCommandAsynchronously({"no-such-program-anywhere"}, tarsel::test::realSpawner()).isOk());
}

TEST(ShellTaskTest, BareNamesResolveInSystemFoldersOnly) {
  auto echo = ShellTask::resolveProgram("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->front(), '/');
  // A name with a slash in it comes back as given, not looked up.
  EXPECT_EQ(*ShellTask::resolveProgram("./relative/tool"), "./relative/tool");
  auto task = ShellTask::taskForShellCommand({"echo", "hi there"});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->executable, *echo);
  EXPECT_EQ(task->arguments, std::vector<std::string>{"hi there"});
  EXPECT_EQ(task->stdinSpec.kind, StdioSpec::Kind::Null);
}

TEST(ShellTaskTest, AsynchronousCommandRunsOnItsOwn) {
  test::TempRoot root;
  const std::string file = root.at("made-by-async");
  ASSERT_TRUE(ShellTask::executeShellCommandAsynchronously({"touch", file}, tarsel::test::realSpawner()).isOk());
  EXPECT_TRUE(test::eventually([&] { return root.exists("made-by-async"); }));
}

}  // namespace
}  // namespace tarsel
