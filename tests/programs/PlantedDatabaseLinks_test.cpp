// The built TarselDaemon, run as root, and alice, a local user, who plants
// links where root opens a database: in a databases folder of her home that
// she moved aside and made again, and on her own mounted drive. Whatever she
// plants (a link under the database's name or the name of one of the files
// SQLite keeps beside it, or a folder of the drive's path linked elsewhere),
// root's file keeps its bytes, nothing of root's appears in root's folder,
// and the daemon goes on answering.
#include "tests/programs/UsersKeptApartFixture.h"

#include <fstream>
#include <set>

#include "foundation/users/AccountFiles.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::asUser;
using test::kAlice;

constexpr const char* kSecret = "root:$6$notreally:19000:0:99999:7:::\n";

class PlantedDatabaseLinks : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // Root's own: a root-only folder holding a root-only file.
    rootOnly = root.at("rootonly");
    root.writeFile("rootonly/secret", kSecret);
    ASSERT_EQ(::chmod((rootOnly + "/secret").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
    // alice's home and its application folder are hers; the databases folder
    // in it was made by root.
    home = root.at("home/alice");
    appFolder = home + "/.local/share/tarsel";
    fs::create_directories(appFolder + "/Databases/Storage/a@x.com");
    for (const std::string& p : {home, home + "/.local", home + "/.local/share", appFolder})
      ASSERT_EQ(::chown(p.c_str(), kAlice, kAlice), 0) << p;
    ASSERT_EQ(::chmod((appFolder + "/Databases/Storage").c_str(), 0700), 0);
    // Her drive, mounted under her mount root, hers.
    volume = root.at("media/alice/BackupDisk");
    fs::create_directories(volume);
    ASSERT_EQ(::chown(volume.c_str(), kAlice, kAlice), 0);
    root.writeFile("proc/self/mountinfo", "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                          "36 21 8:17 / /media/alice/BackupDisk rw,nosuid,nodev,relatime shared:2 - "
                                          "ext4 /dev/sdb1 rw\n");
    // Her restore drive, as her client records it, and her sign-in details:
    // a storage account (not de-duplicating), whose drive rows live in the
    // drive's LDB folder.
    const std::string drive = appFolder + "/a@x.com/LocalRestoreDestinationDrive.txt";
    const std::string login = AccountFiles::loginDetailsPath(home, "a@x.com");
    ASSERT_EQ(asUser(kAlice,
                     [&] {
                       std::error_code ec;
                       fs::create_directories(fs::path(drive).parent_path(), ec);
                       std::ofstream(drive) << volume;
                       const Value details = Value::makeDictionary(
                           {{"dedup", Value("off")}, {"isVexlo", Value(true)}, {"TarselUsername", Value("a@x.com")}});
                       return ec || !writePlistFile(login, details, PlistFormat::Xml, 0600).isOk() ? 1 : 0;
                     }),
              0);
  }

  std::set<std::string> rootOnlyEntries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(rootOnly)) names.insert(e.path().filename().string());
    return names;
  }

  // alice's request, then her ping on the same connection: the daemon handles
  // one connection's messages in order, so the ping's answer comes after the
  // request was handled.
  bool aliceSends(int port, const Value& request) {
    return test::socketClientFrames(
               kAlice, static_cast<std::uint16_t>(port),
               {request.toJson(),
                R"({"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":"a@x.com"}})"},
               "ResetProfileUser", std::nullopt, "20")
        .has_value();
  }

  static Value reIndexing(const std::string& dbPath) {
    return Value::makeDictionary(
        {{"type", Value("LocalReIndexing")},
         {"data", Value::makeDictionary({{"DBPath", Value(dbPath)},
                                         {"UserName", Value("a@x.com")},
                                         {"tarselUserName", Value("a@x.com")}})}});
  }
  static Value deleteFromDriveDatabase() {
    return Value::makeDictionary(
        {{"type", Value("DeleteFilesFromDB")},
         {"data", Value::makeDictionary({{"Location", Value("Local")},
                                         {"UserName", Value("a@x.com")},
                                         {"Profile", Value("alice")},
                                         {"deleteArray", Value::makeArray({Value("/Mac1/home/alice/gone.txt")})}})}});
  }

  std::string rootOnly, home, appFolder, volume;
};

// The planted name (the database, its "-journal", "-wal" and "-shm") x the
// place (her databases folder made again, her drive's database folder); each
// link leads to root's file or to a new name in root's folder.
TEST_F(PlantedDatabaseLinks, ALinkUnderADatabaseOrJournalNameNeverReachesRootsFiles) {
  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  struct Case {
    const char* name;    // the database's name, or it with a journal's suffix
    const char* target;  // in the root-only folder
  };
  const Case cases[] = {
      {"", "secret"},    {"-journal", "made-journal"}, {"-wal", "secret"},
      {"-wal", "made-wal"}, {"-shm", "secret"},        {"-shm", "made-shm"},
  };
  const std::string recreated = appFolder + "/Databases/Storage/a@x.com";
  const std::string driveFolder = volume + "/TarselLocal/a@x.com/LDB";
  int n = 0;
  for (const auto& c : cases) {
    for (const bool onDrive : {false, true}) {
      ++n;
      const std::string what = std::string(onDrive ? "drive " : "home ") + "database" + c.name + " -> " + c.target;
      // Her steps, with her rights: the databases folder moved aside (its
      // parent is hers) and made again with her link in it; on her drive,
      // the database folder made with her link in it.
      const std::string folder = onDrive ? driveFolder : recreated;
      const std::string db = onDrive ? folder + "/a@x.com.mvenc" : folder + "/x" + std::to_string(n) + ".db";
      ASSERT_EQ(asUser(kAlice,
                       [&] {
                         std::error_code ec;
                         if (!onDrive) {
                           fs::rename(appFolder + "/Databases", appFolder + "/Databases.moved" + std::to_string(n), ec);
                           if (ec) return 1;
                         } else {
                           fs::remove_all(volume + "/TarselLocal", ec);
                         }
                         fs::create_directories(folder, ec);
                         fs::create_symlink(rootOnly + "/" + c.target, db + c.name, ec);
                         return ec ? 2 : 0;
                       }),
                0)
          << what;
      ASSERT_TRUE(aliceSends(port, reIndexing(db))) << what;
      if (onDrive) {
        ASSERT_TRUE(aliceSends(port, deleteFromDriveDatabase())) << what;
      }
      // The requests reached the drive's database: root made it, in her folder.
      struct stat st {};
      if (onDrive && *c.name) EXPECT_TRUE(::lstat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << what;
      EXPECT_EQ(root.readFile("rootonly/secret"), kSecret) << what;
      EXPECT_EQ(rootOnlyEntries(), std::set<std::string>{"secret"}) << what;
      ASSERT_TRUE(daemonRuns()) << what;
    }
  }
  EXPECT_TRUE(aliceIsAnswered(port, "5"));
}

// The delete request makes the drive's restore database where none was: its
// folders, the database and its side files are the console user's (alice's),
// made with her rights, nothing of root's on her drive.
TEST_F(PlantedDatabaseLinks, TheDeleteRequestMakesTheDrivesDatabaseAsTheConsoleUser) {
  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  ASSERT_TRUE(aliceSends(port, deleteFromDriveDatabase()));
  const std::string db = volume + "/TarselLocal/a@x.com/LDB/a@x.com.mvenc";
  struct stat st {};
  ASSERT_EQ(::lstat(db.c_str(), &st), 0) << "the request made no database";
  std::size_t seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(volume + "/TarselLocal")) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice) << e.path();
    ++seen;
  }
  EXPECT_GE(seen, 3u);  // two folders and the database below it
  ASSERT_EQ(::lstat((volume + "/TarselLocal").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);
  ASSERT_TRUE(daemonRuns());
}

// A folder of the drive's database path linked into root's folder: the delete
// request and a reopening of the derived drive database make nothing there.
TEST_F(PlantedDatabaseLinks, ADriveFolderLinkedIntoARootOnlyFolderGetsNothingOfRoots) {
  const int port = startDaemon();
  ASSERT_NE(port, 0) << "no port file";
  const char* const links[] = {"TarselLocal", "TarselLocal/a@x.com", "TarselLocal/a@x.com/LDB"};
  for (const char* link : links) {
    ASSERT_EQ(asUser(kAlice,
                     [&] {
                       std::error_code ec;
                       fs::remove_all(volume + "/TarselLocal", ec);
                       fs::create_directories(fs::path(volume + "/" + link).parent_path(), ec);
                       fs::create_symlink(rootOnly, volume + "/" + link, ec);
                       return ec ? 1 : 0;
                     }),
              0)
        << link;
    ASSERT_TRUE(aliceSends(port, deleteFromDriveDatabase())) << link;
    ASSERT_TRUE(aliceSends(port, reIndexing(volume + "/TarselLocal/a@x.com/LDB/a@x.com.mvenc"))) << link;
    EXPECT_EQ(rootOnlyEntries(), std::set<std::string>{"secret"}) << link;
    EXPECT_EQ(root.readFile("rootonly/secret"), kSecret) << link;
    ASSERT_TRUE(daemonRuns()) << link;
  }
  EXPECT_TRUE(aliceIsAnswered(port, "5"));
}

}  // namespace
}  // namespace tarsel
