#include "foundation/process/ArchiveHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "foundation/keys/MVLocalizedString.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// The start-up makes the logs folder; tests make it themselves.
std::string makeLogFolder(const test::TempRoot&) {
  const std::string log = MVLocalizedString("ArchiveHelperLogFilePath");
  fs::create_directories(fs::path(log).parent_path());
  return log;
}

// A zip whose entries a test names freely (a hostile archive).
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  for (const auto& [name, body] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, body.data(), static_cast<unsigned>(body.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

TEST(ArchiveHelperTest, FolderRoundTripWithAwkwardNames) {
  test::TempRoot root;
  const std::string logFile = makeLogFolder(root);
  root.writeFile("src/a file \"quoted\".txt", "hello");
  root.writeFile("src/sub dir/x;y$(z).bin", std::string("\0\1\2 binary", 10));
  root.writeFile("src/empty/.keep", "");
  fs::create_directory_symlink("/etc", root.at("src/link-to-etc"));
  fs::create_directories(root.at("out"));
  fs::create_directories(root.at("restore"));

  ASSERT_TRUE(ArchiveHelper::compressFile(root.at("src"), root.at("out/archive.zip")));
  ASSERT_TRUE(ArchiveHelper::uncompressFile(root.at("out/archive.zip"), root.at("restore")));
  EXPECT_EQ(root.readFile("restore/a file \"quoted\".txt"), "hello");
  EXPECT_EQ(root.readFile("restore/sub dir/x;y$(z).bin"), std::string("\0\1\2 binary", 10));
  EXPECT_TRUE(fs::is_directory(root.at("restore/empty")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("restore/link-to-etc"))));  // links are not stored

  const std::string log = root.readFile(logFile.substr(root.path().size()));
  EXPECT_NE(log.find("Compressed " + root.at("src")), std::string::npos);
  EXPECT_NE(log.find("Uncompressed " + root.at("out/archive.zip")), std::string::npos);
}

TEST(ArchiveHelperTest, SingleFileBecomesOneEntry) {
  test::TempRoot root;
  root.writeFile("one.txt", "content");
  fs::create_directories(root.at("dest"));
  ASSERT_TRUE(ArchiveHelper::compressFile(root.at("one.txt"), root.at("one.zip")));
  ASSERT_TRUE(ArchiveHelper::uncompressFile(root.at("one.zip"), root.at("dest")));
  EXPECT_EQ(root.readFile("dest/one.txt"), "content");
}

TEST(ArchiveHelperTest, EntriesCannotLeaveTheDestination) {
  test::TempRoot root;
  fs::create_directories(root.at("dest"));
  for (const std::string evil : {"../escaped.txt", "/abs/escaped.txt", "a/../../escaped.txt"}) {
    writeZip(root.at("evil.zip"), {{evil, "owned"}});
    EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("evil.zip"), root.at("dest"))) << evil;
    EXPECT_FALSE(root.exists("escaped.txt")) << evil;
    fs::remove(root.at("evil.zip"));
  }
}

TEST(ArchiveHelperTest, LinksInTheDestinationAreNotFollowed) {
  test::TempRoot root;
  fs::create_directories(root.at("dest"));
  fs::create_directories(root.at("elsewhere"));
  fs::create_directory_symlink(root.at("elsewhere"), root.at("dest/sub"));
  fs::create_symlink(root.at("elsewhere/target.txt"), root.at("dest/file.txt"));
  writeZip(root.at("a.zip"), {{"sub/planted.txt", "x"}});
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("a.zip"), root.at("dest")));
  writeZip(root.at("b.zip"), {{"file.txt", "x"}});
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("b.zip"), root.at("dest")));
  EXPECT_FALSE(root.exists("elsewhere/planted.txt"));
  EXPECT_FALSE(root.exists("elsewhere/target.txt"));
}

TEST(ArchiveHelperTest, AccessChecksComeFirst) {
  test::TempRoot root;
  const std::string logFile = makeLogFolder(root);
  root.writeFile("src.txt", "x");
  EXPECT_FALSE(ArchiveHelper::compressFile(root.at("missing"), root.at("a.zip")));
  EXPECT_FALSE(ArchiveHelper::compressFile(root.at("src.txt"), root.at("no-folder/a.zip")));
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("missing.zip"), root.path()));
  root.writeFile("not-a-zip.zip", "plain text");
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("not-a-zip.zip"), root.at("no-folder")));
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("not-a-zip.zip"), root.path()));
  const std::string log = root.readFile(logFile.substr(root.path().size()));
  EXPECT_NE(log.find("Cannot compress " + root.at("missing")), std::string::npos);
  EXPECT_NE(log.find("Failed to uncompress " + root.at("not-a-zip.zip")), std::string::npos);
}

TEST(ArchiveHelperTest, DeleteRemovesTreeAndLinkNotTarget) {
  test::TempRoot root;
  root.writeFile("tree/a/b.txt", "x");
  root.writeFile("keep/target.txt", "x");
  fs::create_directory_symlink(root.at("keep"), root.at("tree/link"));
  EXPECT_TRUE(ArchiveHelper::deleteFile(root.at("tree")));
  EXPECT_FALSE(root.exists("tree"));
  EXPECT_TRUE(root.exists("keep/target.txt"));
  EXPECT_FALSE(ArchiveHelper::deleteFile(root.at("tree")));
}

}  // namespace
}  // namespace tarsel
