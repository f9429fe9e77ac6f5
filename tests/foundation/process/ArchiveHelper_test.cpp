/*
 * Packs and unpacks real zips in a temporary root and looks at the files, return values and log
 * lines that result. Archives come from three places: compressFile for a whole file or folder,
 * Writer for a batch built one file at a time, and writeZip, which puts names into a zip directly
 * through minizip. uncompressFile reads them back, with an optional Unpack that carries a stop
 * flag and a callback for written files. A Writer has to be closed before its zip is unpacked.
 */
#include "foundation/process/ArchiveHelper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>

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
  // A failed ASSERT returns from this helper only, which is why it must be void; the calling test
  // goes on, and its own checks then run on an incomplete zip.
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
  // The length of 10 is given because the text starts with a NUL byte; without it the string would
  // be empty and the binary round trip would test nothing.
  root.writeFile("src/sub dir/x;y$(z).bin", std::string("\0\1\2 binary", 10));
  root.writeFile("src/empty/.keep", "");
  // A packer that followed this link would put the contents of /etc into the archive.
  fs::create_directory_symlink("/etc", root.at("src/link-to-etc"));
  fs::create_directories(root.at("out"));
  fs::create_directories(root.at("restore"));

  ASSERT_TRUE(ArchiveHelper::compressFile(root.at("src"), root.at("out/archive.zip")));
  ASSERT_TRUE(ArchiveHelper::uncompressFile(root.at("out/archive.zip"), root.at("restore")));
  EXPECT_EQ(root.readFile("restore/a file \"quoted\".txt"), "hello");
  EXPECT_EQ(root.readFile("restore/sub dir/x;y$(z).bin"), std::string("\0\1\2 binary", 10));
  EXPECT_TRUE(fs::is_directory(root.at("restore/empty")));
  // symlink_status looks at the link itself, so even a restored link whose target is missing would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("restore/link-to-etc"))));  // links are not stored

  // logFile is an absolute path while readFile takes one relative to the root, so the root's own
  // prefix is cut off.
  const std::string log = root.readFile(logFile.substr(root.path().size()));
  EXPECT_NE(log.find("Compressed " + root.at("src")), std::string::npos);
  EXPECT_NE(log.find("Uncompressed " + root.at("out/archive.zip")), std::string::npos);
}

TEST(ArchiveHelperTest, SingleFileBecomesOneEntry) {
  test::TempRoot root;
  root.writeFile("one.txt", "content");
  fs::create_directories(root.at("dest"));
  // The entry carries the file's last name alone, not its path, so it unpacks directly into dest.
  ASSERT_TRUE(ArchiveHelper::compressFile(root.at("one.txt"), root.at("one.zip")));
  ASSERT_TRUE(ArchiveHelper::uncompressFile(root.at("one.zip"), root.at("dest")));
  EXPECT_EQ(root.readFile("dest/one.txt"), "content");
}

TEST(ArchiveHelperTest, EntriesCannotLeaveTheDestination) {
  test::TempRoot root;
  fs::create_directories(root.at("dest"));
  // Three ways out: climbing at once, an absolute path, and climbing after a step down. From dest,
  // a/../../escaped.txt goes into a, back to dest and then up to the root, where the check below
  // looks for escaped.txt.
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
  // The target does not exist, so opening file.txt for writing through the link would create
  // elsewhere/target.txt; the last check looks for just that.
  fs::create_symlink(root.at("elsewhere/target.txt"), root.at("dest/file.txt"));
  // In this zip the link is a folder on the way to the entry; in the second it stands in the
  // entry's own place.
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
  // The folder for the new zip must already exist; it is not made on demand.
  EXPECT_FALSE(ArchiveHelper::compressFile(root.at("src.txt"), root.at("no-folder/a.zip")));
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("missing.zip"), root.path()));
  root.writeFile("not-a-zip.zip", "plain text");
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("not-a-zip.zip"), root.at("no-folder")));
  // Both paths are usable this time, so the failure comes from reading the contents as a zip.
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("not-a-zip.zip"), root.path()));
  const std::string log = root.readFile(logFile.substr(root.path().size()));
  EXPECT_NE(log.find("Cannot compress " + root.at("missing")), std::string::npos);
  EXPECT_NE(log.find("Failed to uncompress " + root.at("not-a-zip.zip")), std::string::npos);
}

TEST(ArchiveHelperTest, DeleteRemovesTreeAndLinkNotTarget) {
  test::TempRoot root;
  root.writeFile("tree/a/b.txt", "x");
  root.writeFile("keep/target.txt", "x");
  // The link sits inside the tree to be deleted and points outside it; following it would empty
  // keep as well.
  fs::create_directory_symlink(root.at("keep"), root.at("tree/link"));
  EXPECT_TRUE(ArchiveHelper::deleteFile(root.at("tree")));
  EXPECT_FALSE(root.exists("tree"));
  EXPECT_TRUE(root.exists("keep/target.txt"));
  // A path that is already gone gives false, so a caller cannot read false as "still there".
  EXPECT_FALSE(ArchiveHelper::deleteFile(root.at("tree")));
}

// A batch written a file at a time under entry names that begin with "/"
// lands, unpacked into the same parent, where the names say, each file told
// once with its full path and given its source's date.
TEST(ArchiveHelperTest, AWriterBatchUnpacksWhereItsEntryNamesSayAndTellsEachFile) {
  test::TempRoot root;
  makeLogFolder(root);
  root.writeFile("stage/Dest/F12/abc", "first");
  root.writeFile("stage/Dest/F12/abc_.chk", "sum\n");
  root.writeFile("stage/Dest/F13/def", "second");
  // The first pair is the access time, which UTIME_OMIT leaves alone; the second sets the
  // modification time that the unpacked file must show.
  struct timespec old[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, root.at("stage/Dest/F12/abc").c_str(), old, 0), 0);
  {
    // The block ends the writer's life before the unpack. A zip's central directory is written
    // last, so close must succeed before anything reads the archive.
    ArchiveHelper::Writer writer(root.at("stage/zipFile_0.zip"));
    ASSERT_TRUE(writer.isOpen());
    // Each name serves twice: appended to the stage folder it is the source path, and by itself it
    // is the entry name. The leading slash is accepted here, while a zip made by writeZip with
    // such a name is refused.
    for (const char* name : {"/Dest/F12/abc", "/Dest/F12/abc_.chk", "/Dest/F13/def"})
      EXPECT_TRUE(writer.addFile(root.at("stage") + name, name)) << name;
    EXPECT_TRUE(writer.close());
  }
  fs::create_directories(root.at("volume/Dest"));
  std::vector<std::string> told;
  ArchiveHelper::Unpack unpack;
  unpack.fileWritten = [&](const std::string& path) { told.push_back(path); };
  ASSERT_TRUE(ArchiveHelper::uncompressFile(root.at("stage/zipFile_0.zip"), root.at("volume"), unpack));
  EXPECT_EQ(root.readFile("volume/Dest/F12/abc"), "first");
  EXPECT_EQ(root.readFile("volume/Dest/F12/abc_.chk"), "sum\n");
  EXPECT_EQ(root.readFile("volume/Dest/F13/def"), "second");
  // The calls come in the order in which the files were added, with the destination already joined
  // to the entry name.
  EXPECT_EQ(told, (std::vector<std::string>{root.at("volume/Dest/F12/abc"), root.at("volume/Dest/F12/abc_.chk"),
                                            root.at("volume/Dest/F13/def")}));
  struct stat st {};
  ASSERT_EQ(::stat(root.at("volume/Dest/F12/abc").c_str(), &st), 0);
  EXPECT_NEAR(static_cast<double>(st.st_mtime), 1500000000.0, 2.0);  // zip dates have 2 s steps
}

// What a writer will not put into a batch: a link, a folder, a name that
// climbs out; a failed add leaves the rest of the batch good.
TEST(ArchiveHelperTest, AWriterRefusesLinksFoldersAndClimbingNames) {
  test::TempRoot root;
  makeLogFolder(root);
  root.writeFile("stage/ok", "ok");
  fs::create_symlink("/etc/passwd", root.at("stage/link"));
  ArchiveHelper::Writer writer(root.at("batch.zip"));
  EXPECT_FALSE(writer.addFile(root.at("stage/link"), "/Dest/F/link"));
  EXPECT_FALSE(writer.addFile(root.at("stage"), "/Dest/F/folder"));
  // The name steps into Dest, back out and then above the top, so it is refused although the
  // source file itself is good.
  EXPECT_FALSE(writer.addFile(root.at("stage/ok"), "/Dest/../../x"));
  EXPECT_TRUE(writer.addFile(root.at("stage/ok"), "/Dest/F/ok"));
  EXPECT_TRUE(writer.close());
  fs::create_directories(root.at("out"));
  ASSERT_TRUE(ArchiveHelper::uncompressFile(root.at("batch.zip"), root.at("out"), {}));
  EXPECT_EQ(root.readFile("out/Dest/F/ok"), "ok");
  EXPECT_FALSE(root.exists("out/Dest/F/link"));
}

// The stop flag is read before each entry: set after the first file, the
// unpack fails there and what it wrote stays; a damaged or missing zip fails.
TEST(ArchiveHelperTest, AnUnpackStopsBeforeTheNextEntryAndADamagedZipFails) {
  test::TempRoot root;
  makeLogFolder(root);
  writeZip(root.at("batch.zip"), {{"D/F/one", "1"}, {"D/F/two", "2"}, {"D/F/three", "3"}});
  fs::create_directories(root.at("out"));
  std::atomic<bool> stop{false};
  ArchiveHelper::Unpack unpack;
  // The unpack gets a pointer to the flag, so the flag has to outlive the call; being atomic, it
  // may also be set from another thread.
  unpack.stop = &stop;
  int files = 0;
  // Setting the flag inside the callback makes the stop land at a known place: "one" is written,
  // the flag is seen before "two", and files stays at 1.
  unpack.fileWritten = [&](const std::string&) {
    ++files;
    stop = true;
  };
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("batch.zip"), root.at("out"), unpack));
  EXPECT_EQ(files, 1);
  EXPECT_EQ(root.readFile("out/D/F/one"), "1");
  EXPECT_FALSE(root.exists("out/D/F/two"));

  // Cut short: the central directory is gone.
  const auto size = fs::file_size(root.at("batch.zip"));
  fs::resize_file(root.at("batch.zip"), size / 2);
  // Without this reset the next call would fail because of the flag, and the damage would go
  // untested.
  stop = false;
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("batch.zip"), root.at("out"), unpack));
  EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("missing.zip"), root.at("out"), unpack));
}

// A hostile batch writes nothing outside the destination, with or without
// the caller's callback.
TEST(ArchiveHelperTest, AHostileBatchWritesNothingOutsideTheDestination) {
  test::TempRoot root;
  makeLogFolder(root);
  fs::create_directories(root.at("dest"));
  fs::create_directories(root.at("elsewhere"));
  fs::create_directory_symlink(root.at("elsewhere"), root.at("dest/linked"));
  // The name linked/x has neither dots nor a leading slash, so it can be caught only by looking at
  // the destination on disk, where linked points to elsewhere.
  for (const std::string evil : {"../x", "/etc/x", "a/../../x", "linked/x"}) {
    writeZip(root.at("evil.zip"), {{evil, "owned"}});
    int told = 0;
    ArchiveHelper::Unpack unpack;
    unpack.fileWritten = [&](const std::string&) { ++told; };
    EXPECT_FALSE(ArchiveHelper::uncompressFile(root.at("evil.zip"), root.at("dest"), unpack)) << evil;
    // A refused entry must not reach the callback, whose calls stand for files that were written.
    EXPECT_EQ(told, 0) << evil;
    EXPECT_FALSE(root.exists("x")) << evil;
    EXPECT_FALSE(root.exists("elsewhere/x")) << evil;
    fs::remove(root.at("evil.zip"));
  }
}

}  // namespace
}  // namespace tarsel
