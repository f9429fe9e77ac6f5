// A run of the stand-in engine for a user: it runs with the user's ids and
// reaches the daemon's work files (list, output, error, cancel file, its
// options) only through the descriptors it is handed, while those files stay
// root's, in a folder only root can enter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process/EngineArguments.h"
#include "foundation/process/ProcessRun.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
// Bare numbers: chown and the credentials take ids, so no account with these ids has to exist.
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4243;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link put in place of a file would show its own owner and mode, not those of its
// target.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ProcessRunForUser, EngineReachesRootOnlyWorkFilesThroughHandedDescriptorsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  test::TempRoot root;
  // The user has to pass through this folder to reach the source and the server folder; the work
  // folder below keeps its own 0700.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  test::KovraWorld world(root.path());
  const std::string relative = world.addSourceFile("/docs/a.txt", "alice's own text\n");
  ASSERT_EQ(::chown(world.sourceRoot().c_str(), kUser, kGroup), 0);
  fs::create_directories(world.serverRoot());
  ASSERT_EQ(::chown(world.serverRoot().c_str(), kUser, kGroup), 0);
  std::ofstream(world.logPath()).flush();
  // The log is made beforehand and opened to everyone, because the engine writes it as the user. A
  // chmod is not cut by the umask, as a mode given at creation would be.
  ASSERT_EQ(::chmod(world.logPath().c_str(), 0666), 0);

  // The daemon's work folder: root's, 0700.
  const std::string work = root.at("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  const std::string list = work + "/list", out = work + "/out", err = work + "/err", cancel = work + "/cancel";
  std::ofstream(list) << relative.substr(1) << "\n";
  std::ofstream(cancel) << "1";
  for (const auto& f : {list, cancel}) ASSERT_EQ(::chmod(f.c_str(), 0600), 0);

  ProcessRun run(test::realSpawner(), test::realClock());
  ProcessRunSpec spec;
  // The test does not create out and err itself. The checks below expect out to belong to root, so
  // it must not be made with the child's ids.
  spec.arguments = {test::kovraPath(), "--files-from=" + list, "--o=" + out, "--e=" + err,
                    "--chk-cancel=" + cancel, "--relative", "--password-file=secret", world.sourceRoot(),
                    "u@host::home/"};
  spec.environment = world.environment();
  spec.runAs = ChildCredentials{kUser, kGroup, {kGroup}};
  spec.dieWithParent = true;
  // Names the options whose files are handed over as descriptors. Left as paths, they would be
  // useless to the child, which cannot enter the 0700 folder.
  spec.handedFiles = EngineArguments::handedFileOptions();
  ASSERT_TRUE(run.start(spec).isOk());
  run.waitForExit();
  EXPECT_EQ(run.exitStatus().code, 0) << readAll(err);

  // The file reached the server, written as the user.
  const std::string stored = world.serverFile("u", "docs/a.txt");
  EXPECT_EQ(readAll(stored), "alice's own text\n");
  EXPECT_EQ(statOf(stored).st_uid, kUser);
  EXPECT_NE(readAll(out).find("fname=\"docs/a.txt\""), std::string::npos) << readAll(out);
  // The work files stayed root's and private; the engine saw descriptors only.
  for (const auto& f : {list, out, cancel}) {
    EXPECT_EQ(statOf(f).st_uid, 0u) << f;
    // The mask 077 keeps the bits of group and others: 0600 gives 0, while 0640 would give 040 and
    // fail.
    EXPECT_EQ(statOf(f).st_mode & 077, 0u) << f;
  }
  ASSERT_EQ(world.invocationCount(), 1u);
  const nlohmann::json call = world.invocations().front();
  ASSERT_EQ(call["argv"].size(), 1u);
  // This single argument is what a process listing can show; the options themselves are read
  // through the descriptor it names.
  EXPECT_EQ(call["argv"][0].get<std::string>().rfind("--utf8-cmd=/dev/fd/", 0), 0u) << call.dump();
  for (const auto& option : test::optionsOf(call)) {
    // The folder's path must not appear even inside an option, or the engine would still be told
    // of a place it cannot enter.
    EXPECT_EQ(option.find(work), std::string::npos) << option;
  }
}

TEST(ProcessRunForUser, AHandedFileThatIsALinkIsRefusedBeforeTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  test::TempRoot root;
  const std::string secret = root.at("secret");
  std::ofstream(secret) << "root only";
  const std::string link = root.at("list");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ProcessRun run(test::realSpawner(), test::realClock());
  ProcessRunSpec spec;
  spec.arguments = {test::kovraPath(), "--files-from=" + link, "src", "u@host::home/"};
  spec.runAs = ChildCredentials{kUser, kGroup, {kGroup}};
  spec.handedFiles = EngineArguments::handedFileOptions();
  Status started = run.start(spec);
  EXPECT_FALSE(started.isOk());
  // ELOOP is what open reports for a symbolic link under O_NOFOLLOW. Root could read the target,
  // so following the link would hand its content to the user's process.
  EXPECT_EQ(started.errorNumber(), ELOOP);
  EXPECT_FALSE(run.started());
}

}  // namespace
}  // namespace tarsel
