// Enumeration backups run for real through the stand-in engine: online
// (enumerating), network-drive and local-drive backups (a volume in a
// temporary mount root), the drive's database-path file of de-duplicating
// accounts, and one outcome when a stop and an ejection meet.

#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/managers/TarselEnumerateBackupManager.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"
#include "tests/support/Eventually.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ManagersWorld;

// Runs enumeration backups end to end and compares what lands on the server or drive with the
// source files. A test fills the operation data and writes the backup-set plist first, then builds
// a manager, hooks it to the counting controller and runs it on its own thread until a completion
// status arrives. The local-drive fixture prepares the drive, the data and the set in its
// constructor, so a test body only changes what differs before it starts the manager. The Wi-Fi
// case adds a fake transfer that takes the reports of its engine and signals its own end.
EnumerationManagerOptions noPauses() {
  EnumerationManagerOptions o;
  o.enumerationSettings = EnumerationSettings{0, 0, 50, true};
  return o;
}

// Makes seven files over the folders sub0 to sub2 and returns their paths relative to the source
// root. Size and letter depend on the index, so a swapped or cut file shows up in a content
// comparison: index 4 gives /sample/sub1/file-4.txt with 50 + 4 * 13 = 102 times 'e'.
std::vector<std::string> sampleFiles(ManagersWorld& w) {
  std::vector<std::string> rel;
  for (int i = 0; i < 7; ++i) {
    const std::string r = "/sample/sub" + std::to_string(i % 3) + "/file-" + std::to_string(i) + ".txt";
    w.kovra.addSourceFile(r, std::string(50 + static_cast<std::size_t>(i) * 13, static_cast<char>('a' + i)));
    rel.push_back(r);
  }
  return rel;
}

TEST(EnumerateBackupManager, BacksUpEveryFileOfTheSetThroughTheEngine) {
  struct Case {
    const char* name;
    std::int32_t type, detailed;
    const char* setKey;
  };
  // The operation type is the same in both cases. Only the detailed type and the key that yields
  // the set file's path differ.
  for (const Case& c : {Case{"online enumerating", OnlineBackup, OnlineBackupOp, "BackupsetPath"},
                        Case{"network drive", OnlineBackup, OnlineBackupNetworkDriveOp, "NetworkBackupsetPath"}}) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so the completion count and the server folder start empty.
    ManagersWorld w;
    const auto files = sampleFiles(w);
    // The set reaches the manager only through this file, so its path is built from the key table
    // with the same home folder and account name.
    const std::string setFile = fillPlaceholders(MVLocalizedString(c.setKey), {w.home(), "alice"});
    fs::create_directories(fs::path(setFile).parent_path());
    ASSERT_TRUE(writePlistFile(setFile, Value::makeArray({Value(w.kovra.sourceRoot() + "/sample")})).isOk());
    w.data->setOperationType(OperationType(c.type));
    w.data->setOperationDetailedType(OperationDetailedType(c.detailed));
    w.data->setDestinationForEngine("annasmac");
    TarselEnumerateBackupManager m(w.services(), noPauses());
    w.hookUp(m);
    auto request = test::request();
    ASSERT_TRUE(w.run(m, request));
    EXPECT_EQ(*w.counting.status, 0);
    EXPECT_EQ(w.counting.completions, 1);
    // Only files count here: the set has one entry, a folder, yet seven are expected.
    EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), files.size());
    for (const auto& rel : files) {
      // The engine keeps the full source path below the destination, so the absolute source root
      // comes again between the destination folder and the relative path.
      const std::string stored = w.kovra.serverRoot() + "/alice/home/annasmac" + w.kovra.sourceRoot() + rel;
      EXPECT_EQ(ManagersWorld::contentOf(stored), ManagersWorld::contentOf(w.kovra.sourceRoot() + rel)) << rel;
    }
  }
}

// Fixture for a backup onto a removable drive. The account type is passed on to the world, which
// lets a derived fixture run the same preparation for another kind of account.
class LocalDriveBackup : public ::testing::Test {
 protected:
  explicit LocalDriveBackup(int accountType = 0) : w(accountType) {
    drive = w.root.at("media/drive");
    fs::create_directories(drive);
    // A drive anna may write to: her engines write the backup onto it as anna.
    (void)::chown(drive.c_str(), 1000, 1000);
    // The drive is only an ordinary folder. What makes it a drive is its entry in the world's
    // mount table, directly below the one mount root.
    w.mounts.roots = {w.root.at("media")};
    w.mounts.add(drive, "ext4", "/dev/sdb1", MountEntry::Kind::Removable);
    w.data->setOperationType(LocalBackup);
    w.data->setOperationDetailedType(LocalBackupOp);
    w.data->setLocalBackupDrivePath(drive);
    // 1 is a file system other than FAT, so the FAT limit on file size does not apply.
    w.data->setLocalBackupDriveFileSystem(1);
    w.data->setLocalBackupDriveType(2);
    w.data->setOperationNameForTrace("LocalBackup");
    const std::string check = fillPlaceholders(MVLocalizedString("DestinationDrivePermissionCheck"), {w.home(), "alice"});
    // An ofstream does not create folders, so the parent has to exist before the "1" is written.
    fs::create_directories(fs::path(check).parent_path());
    std::ofstream(check) << "1";
    files = sampleFiles(w);
    // The set names the folder and not its files, so a file that a test adds below /sample later
    // is backed up too.
    const std::string setFile = fillPlaceholders(MVLocalizedString("LocalBackupsetPath"), {w.home(), "alice"});
    (void)writePlistFile(setFile, Value::makeArray({Value(w.kovra.sourceRoot() + "/sample")}));
  }
  // The request must carry the same operation type as the operation data set in the constructor.
  OperationStartRequest request() {
    auto r = test::request();
    r.operationType = LocalBackup;
    return r;
  }

  ManagersWorld w;
  std::string drive;
  // Each path starts with a slash and is relative to the source root, so it can be appended to the
  // source root or to a destination.
  std::vector<std::string> files;
};

TEST_F(LocalDriveBackup, CopiesTheSetOntoTheDriveUnderTheMachinesFolder) {
  TarselEnumerateBackupManager m(w.services(), noPauses());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, request()));
  EXPECT_EQ(*w.counting.status, 0);
  // The test never sets a destination: the manager works it out from drive, account and machine
  // name and writes it back into the operation data.
  EXPECT_EQ(w.data->destinationForEngine(), drive + "/TarselLocal/alice/annasmac");
  for (const auto& rel : files)
    EXPECT_EQ(ManagersWorld::contentOf(w.data->destinationForEngine() + w.kovra.sourceRoot() + rel),
              ManagersWorld::contentOf(w.kovra.sourceRoot() + rel))
        << rel;
  // No database-path file for a storage account.
  EXPECT_FALSE(fs::exists(drive + "/TarselLocal/dbpaths.xml"));
}

TEST_F(LocalDriveBackup, AStopAndAnEjectionGiveOneOutcome) {
  struct Case {
    const char* name;
    bool cancelFirst;
    int status;
  };
  for (const Case& c : {Case{"stop, then ejection", true, 3}, Case{"ejection, then stop", false, 2}}) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture's world. A status left from the first case would end the wait
    // in run() at once, and leftover states would describe an operation already stopped.
    w.counting.status.reset();
    w.counting.completions = 0;
    w.data->setOperationCurrentState(0);
    w.data->setEnginesProcessingState(0);
    w.data->setEngineFileCreationState(0);
    TarselEnumerateBackupManager m(w.services(), noPauses());
    w.hookUp(m);
    ASSERT_TRUE(w.run(m, request(), "hang-after=0", [&] {
      // The events are sent only once an engine has been launched, so they meet a running
      // operation. A failed assertion here leaves the lambda only; run() still waits for a status.
      ASSERT_TRUE(test::eventually([&] { return m.enginesController().numberOfEnginesLaunched() > 0; }));
      if (c.cancelFirst) {
        m.cancelOperation();
        m.localBackupDestinationEjected();
      } else {
        m.localBackupDestinationEjected();
        m.cancelOperation();
      }
    }));
    // The event that comes first decides: 3 for the stop, 2 for the ejection. The second one must
    // neither change the status nor add a completion.
    EXPECT_EQ(*w.counting.status, c.status);
    EXPECT_EQ(w.counting.completions, 1);
  }
}

// The product's own Wi-Fi device: its small files go through "Wifi_File"
// lists whose engine reports reach this transfer, which "uploads" them and
// then reports its end.
class FakeWifiTransfer : public TarselWifiWebDavTransferring, public TarselEngineOperationManagerProtocol {
 public:
  explicit FakeWifiTransfer(std::string folder) : folder_(std::move(folder)) {}
  void initialize(std::function<void()> completed) override { completed_ = std::move(completed); }
  // The transfer is its own report receiver, so the engine's progress and end reach the methods
  // below.
  TarselEngineOperationManagerProtocol* engineReports() override { return this; }
  std::string temporaryFolder() const override { return folder_; }
  // Removes the parent of the temporary folder as well, and ignores errors such as a folder that
  // is already gone.
  void removeTemporaryFolder() override {
    std::error_code ec;
    fs::remove_all(fs::path(folder_).parent_path(), ec);
  }
  bool didCompleteTransfer() const override { return done_; }
  bool shouldStopTransfer() const override { return stopped_; }
  // Only records the wish to stop; nothing is interrupted.
  void stopTransferOperation() override { stopped_ = true; }
  void engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& progress,
                                           const TarselEngineDetails&) override {
    std::lock_guard<std::mutex> g(mu_);
    // Reports without a file name are not counted as uploads.
    if (progress.filename) uploaded.push_back(*progress.filename);
  }
  void engineDidReceiveErrorForFileData(const TarselOperationErrorDataModel& e, const TarselEngineDetails&) override {
    ADD_FAILURE() << e.errorDescription();
  }
  void engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails&) override {
    // The flag is set before the callback runs, so whoever is called back already sees the
    // transfer as complete. The callback is empty if initialize() was never called.
    done_ = true;
    if (completed_) completed_();
  }
  std::vector<std::string> uploaded;

 private:
  std::string folder_;
  std::function<void()> completed_;
  std::atomic<bool> done_{false}, stopped_{false};
  std::mutex mu_;
};

TEST_F(LocalDriveBackup, SmallFilesOfTheWifiDeviceGoThroughItsTransferAndTheOperationEndsOnce) {
  w.data->setOperationDetailedType(LocalBackupWifiOp);
  w.data->setLocalBackupDriveType(0);
  const std::string large = w.kovra.addSourceFile("/sample/large.bin", "");
  // Exactly 3 MiB (3 * 1024 * 1024), the smallest size that is no longer small for the Wi-Fi
  // device. One byte less would send the file to the transfer.
  fs::resize_file(w.kovra.sourceRoot() + large, 3145728);
  // The test keeps its own reference, so it can read the results after the operation has ended.
  auto transfer = std::make_shared<FakeWifiTransfer>(w.root.at("wifi/TempWifvOrodovLocation"));
  fs::create_directories(transfer->temporaryFolder());
  // Lent to anna, as the real transfer does: her engines write the small files there.
  (void)::chown(transfer->temporaryFolder().c_str(), 1000, 1000);
  EnumerationManagerOptions options = noPauses();
  options.makeWebdavTransfer = [transfer](const WifiTransferContext&) { return transfer; };
  TarselEnumerateBackupManager m(w.services(), options);
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.counting.completions, 1);
  EXPECT_TRUE(transfer->didCompleteTransfer());
  // The large file went to the drive through an ordinary list; the small ones to the transfer's folder.
  EXPECT_EQ(fs::file_size(w.data->destinationForEngine() + w.kovra.sourceRoot() + large), 3145728u);
  EXPECT_FALSE(fs::exists(w.data->destinationForEngine() + w.kovra.sourceRoot() + files[0]));
  // Seven uploads, one for each small file; the large one must not be among them.
  EXPECT_EQ(transfer->uploaded.size(), files.size());
  // The transfer's temporary folder is removed with the operation.
  EXPECT_FALSE(fs::exists(w.root.at("wifi")));
}

class DedupLocalBackup : public LocalDriveBackup {
 protected:
  // Account type 1 is the de-duplicating kind; the base fixture's default of 0 is a storage
  // account.
  DedupLocalBackup() : LocalDriveBackup(1) {}
};

TEST_F(DedupLocalBackup, RewritesTheDrivesDatabasePathFileKeepingOtherAccounts) {
  // The file must hold only the middle "1234": the first four and last four characters are cut
  // off.
  w.user->setDeviceID("ABCD1234WXYZ");
  const std::string path = drive + "/TarselLocal/dbpaths.xml";
  fs::create_directories(fs::path(path).parent_path());
  // One entry belongs to another account and one to this account's server root. The first must
  // survive, with "_Dedup" taken out of its path; the second must be replaced by a new entry and
  // not doubled.
  std::ofstream(path) << "<dbpaths> \n"
                         " <dbpathinfo serverroot=\"other\" deviceid=\"1\" dbpath=\"/LDBNEW/other/b_Dedup.mvenc\" "
                         "nickname=\"mac\"  />\n"
                         " <dbpathinfo serverroot=\"root-1\" deviceid=\"old\" dbpath=\"/old\" nickname=\"x\"  />\n"
                         " </dbpaths> ";
  TarselEnumerateBackupManager m(w.services(), noPauses());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, request()));
  EXPECT_EQ(*w.counting.status, 0);
  // The comparison is byte for byte, blanks and line ends included, so a change in the writer's
  // spacing fails here.
  EXPECT_EQ(ManagersWorld::contentOf(path),
            "<dbpaths> \n \n <dbpathinfo serverroot=\"other\" deviceid=\"1\" dbpath=\"/LDBNEW/other/b.mvenc\" "
            "nickname=\"mac\"  />\n  \n  <dbpathinfo  serverroot=\"root-1\" deviceid=\"1234\" "
            "dbpath=\"/LDBNEW/root-1/alice.mvenc\" nickname=\"annasmac\"  />\n </dbpaths> ");
  // The folder must end up as 0755; the mask leaves out special bits such as set-group-ID.
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // A de-duplicating account's folder is named after its server root, where a storage account uses
  // the machine name.
  EXPECT_EQ(w.data->destinationForEngine(), drive + "/TarselLocal/alice/root-1");
}

}  // namespace
}  // namespace tarsel
