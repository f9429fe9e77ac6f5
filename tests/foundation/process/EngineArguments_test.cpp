/*
 * Checks how command options that hold secrets are masked, and how options are handed over in a
 * private file. writeArgumentFile and readArgumentFile form a pair; PrivateArgumentFile puts such
 * a file into a folder of its own, yields the option that names it, and removes both when it is
 * destroyed.
 */
#include "foundation/process/EngineArguments.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(EngineArguments, SecretsAreRecognisedAndMasked) {
  struct Case {
    const char* option;
    bool secret;
    const char* masked;
  } cases[] = {
      {"--password-file=c2VjcmV0", true, "--password-file=****"},
      {"--pvt-key=a2V5", true, "--pvt-key=****"},
      {"--password=hunter2", true, "--password=****"},
      {"--proxy=bob:s3cret@proxy.lan:3128", true, "--proxy=bob:****@proxy.lan:3128"},
      {"--proxy=bob:p@ss@proxy.lan:3128", true, "--proxy=bob:****@proxy.lan:3128"},
      {"--proxy=:@proxy.lan:3128", false, "--proxy=:@proxy.lan:3128"},
      {"--proxy=", false, "--proxy="},
      {"--port=443", false, "--port=443"},
      {"alice@backup.example::home/", false, "alice@backup.example::home/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineArguments::isSecretOption(c.option), c.secret) << c.option;
    EXPECT_EQ(EngineArguments::masked(c.option), c.masked) << c.option;
  }
}

TEST(EngineArguments, ArgumentFileIsPrivateAndRoundTrips) {
  test::TempRoot root;
  const std::string path = root.at("op/folder/ArgData_1.txt");
  std::vector<std::string> options{"--files-from=/a b/list", "--pvt-key=a2V5", "alice@h::home/"};
  ASSERT_TRUE(EngineArguments::writeArgumentFile(path, options).isOk());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root.at("op/folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Options are separated by line breaks with none after the last, so the space in "/a b/list"
  // needs no quoting.
  EXPECT_EQ(root.readFile("op/folder/ArgData_1.txt"), "--files-from=/a b/list\n--pvt-key=a2V5\nalice@h::home/");
  auto back = EngineArguments::readArgumentFile(path);
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(*back, options);
}

TEST(EngineArguments, OptionWithLineBreakIsRefusedNotSplitIntoTwoOptions) {
  test::TempRoot root;
  Status st = EngineArguments::writeArgumentFile(root.at("args"), {"--files-from=/x\n--delete", "dest"});
  EXPECT_FALSE(st.isOk());
  // A refused list leaves no file at all, so nothing can pick up a partial set of options.
  EXPECT_FALSE(root.exists("args"));
}

TEST(EngineArguments, PrivateArgumentFileLivesInItsOwnFolderUntilDropped) {
  // Declared outside the block so that the path is still known after the object is gone.
  std::string folder;
  {
    auto f = PrivateArgumentFile::create({"--password-file=c2VjcmV0"});
    ASSERT_TRUE(f.isOk());
    folder = f->folder();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(f->option(), "--utf8-cmd=" + f->path());
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// In the daemon the argument files stay out of the shared temporary folder,
// and what a killed run left is removed at the next start.
TEST(EngineArguments, TheDaemonsArgumentFilesLieInItsOwnFolderAndLeftoversGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon's folder is used by root only";
  test::TempRoot root;
  // Only the parent is made here; the engine-arguments folder is left to the class, which must
  // give it mode 0700.
  std::filesystem::create_directories(root.at("run/tarsel"));
  const std::string folder = root.at("run/tarsel/engine-arguments");
  EXPECT_EQ(PrivateArgumentFile::argumentFilesFolder(), folder);
  {
    auto f = PrivateArgumentFile::create({"--password-file=c2VjcmV0"});
    ASSERT_TRUE(f.isOk());
    EXPECT_EQ(f->folder().rfind(folder + "/", 0), 0u) << f->folder();
    struct stat st {};
    // lstat does not follow links, so a link in the folder's place would show its own mode and
    // fail the check.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // Placed by hand, like the file of a run that was killed before its destructor could clean up.
  root.writeFile("run/tarsel/engine-arguments/run-left/arguments", "--pvt-key=a2V5\n");
  ASSERT_TRUE(PrivateArgumentFile::removeLeftoverArgumentFiles());
  // The leftovers go but the folder itself stays; is_empty would throw if it were missing.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace tarsel
