// A backup to the product's own Wi-Fi disk, end to end: the daemon's manager
// factory makes the enumeration manager, the stand-in engine prepares the
// small files (encoded names and checksum companions) in the transfer's
// folder and copies the large one to the drive, and the transfer sends the
// small files by PUT to the stand-in device (stub server, TLS, 127.0.0.1).

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "daemon/managers/CoreOperationManagerFactory.h"
#include "daemon/managers/TarselEnumerateBackupManager.h"
#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferManager.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"
#include "tests/support/Eventually.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ManagersWorld;

constexpr std::uint64_t kLarge = 3145728;  // one byte over the small-file limit

class WifiDiskBackup : public ::testing::Test {
 protected:
  WifiDiskBackup() : pki(w.root.at("pki")) {
    test::StubServer::Options o;
    o.chainFile = pki.server.chainFile;
    o.keyFile = pki.server.keyFile;
    o.webdavRoot = w.root.at("device");
    stub = std::make_unique<test::StubServer>(w.root.at("stub"), o);

    drive = w.root.at("media/wifidisk");
    fs::create_directories(drive);
    // A disk anna may write to: her engines write onto it as anna.
    (void)::chown(drive.c_str(), 1000, 1000);
    w.mounts.roots = {w.root.at("media")};
    w.mounts.add(drive, "cifs", "//wifidisk/share", MountEntry::Kind::Network);
    w.data->setOperationType(LocalBackup);
    w.data->setOperationDetailedType(LocalBackupWifiOp);
    w.data->setLocalBackupDrivePath(drive);
    w.data->setLocalBackupDriveFileSystem(1);
    w.data->setLocalBackupDriveType(0);
    w.data->setOperationNameForTrace("LocalBackup");
    const std::string check = fillPlaceholders(MVLocalizedString("DestinationDrivePermissionCheck"), {w.home(), "alice"});
    fs::create_directories(fs::path(check).parent_path());
    std::ofstream(check) << "1";
    for (int i = 0; i < 7; ++i) {
      const std::string r = "/sample/sub" + std::to_string(i % 3) + "/file-" + std::to_string(i) + ".txt";
      w.kovra.addSourceFile(r, std::string(60 + static_cast<std::size_t>(i) * 7, static_cast<char>('a' + i)));
      small.push_back(r);
    }
    const std::string large = w.kovra.addSourceFile("/sample/large.bin", "");
    fs::resize_file(w.kovra.sourceRoot() + large, kLarge);
    const std::string setFile = fillPlaceholders(MVLocalizedString("LocalBackupsetPath"), {w.home(), "alice"});
    (void)writePlistFile(setFile, Value::makeArray({Value(w.kovra.sourceRoot() + "/sample")}));
    // The engine prepares each small file under its encoded name, with a companion.
    ::setenv("KOVRA_PORTABLE_LAYOUT", "encoded-chk", 1);
  }
  ~WifiDiskBackup() override { ::unsetenv("KOVRA_PORTABLE_LAYOUT"); }

  std::shared_ptr<TarselEnumerateBackupManager> makeManager() {
    CoreOperationManagerFactoryOptions options;
    options.spawner = &test::realSpawner();
    options.enumeration.enumerationSettings = EnumerationSettings{0, 0, 50, true};
    options.enumeration.makeWebdavTransfer = [this](const WifiTransferContext& context) {
      TarselWifiWebDavTransferManager::Options o;
      o.urlTemplate = stub->url("/webdav/%@/%@/%@/%@");
      o.trust = TlsTrust{pki.rootFile, ""};
      auto t = std::make_shared<TarselWifiWebDavTransferManager>(context, o);
      transfer = t;
      return t;
    };
    CoreOperationManagerInputs in;
    in.kind = CoreOperationManager::Kind::EnumerateBackup;
    in.userObject = w.user;
    in.profile = "anna";
    in.operationData = w.data;
    auto m = std::dynamic_pointer_cast<TarselEnumerateBackupManager>(
        coreOperationManagerFactory(w.registry, *w.clock, options)(in, w.services()));
    if (m) w.hookUp(*m);
    return m;
  }
  OperationStartRequest request() {
    auto r = test::request();
    r.operationType = LocalBackup;
    return r;
  }
  std::vector<std::string> puts() const {
    std::vector<std::string> out;
    const Value requests = stub->requests();
    for (const auto& req : requests.array())
      if (req.stringFor("method") == "PUT") out.push_back(req.stringFor("path"));
    return out;
  }
  // Regular files under `folder` (no version folders of the engine), by size.
  static std::vector<std::uintmax_t> fileSizes(const std::string& folder) {
    std::vector<std::uintmax_t> sizes;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().string().find(".kovra-ver") != std::string::npos) continue;
      if (it->is_regular_file()) sizes.push_back(it->file_size());
    }
    return sizes;
  }

  ManagersWorld w;
  test::TestPki pki;
  std::unique_ptr<test::StubServer> stub;
  std::string drive;
  std::vector<std::string> small;
  std::shared_ptr<TarselWifiWebDavTransferManager> transfer;
};

TEST_F(WifiDiskBackup, SmallFilesArriveByPutWithCompanionsAndFailedUploadsAreCounted) {
  struct Case {
    const char* name;
    int scripted507;
  };
  for (const Case& c : {Case{"every upload arrives", 0}, Case{"the device is full once", 1}}) {
    SCOPED_TRACE(c.name);
    stub->reset();
    w.counting.status.reset();
    w.counting.completions = 0;
    w.counting.progress.clear();
    w.data->setOperationCurrentState(0);
    w.data->setEnginesProcessingState(0);
    w.data->setEngineFileCreationState(0);
    fs::remove_all(w.root.at("device"));
    fs::remove_all(drive + "/TarselLocal");  // the large file is new again, not in sync
    if (c.scripted507)
      // The first companion is taken, its file refused.
      stub->scriptPrefix("PUT", "/webdav/alice/annasmac/",
                         Value::makeArray({Value::makeDictionary({{"status", 201}}),
                                           Value::makeDictionary({{"status", 507}, {"body", "Insufficient Storage"}})}));
    auto m = makeManager();
    ASSERT_TRUE(m);
    ASSERT_TRUE(w.run(*m, request()));
    EXPECT_EQ(*w.counting.status, 0);
    EXPECT_EQ(w.counting.completions, 1);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->filesConsideredForTransfer(), small.size());
    EXPECT_EQ(transfer->filesFailedTransfer(), static_cast<std::uint64_t>(c.scripted507));
    EXPECT_EQ(transfer->filesCompletedTransfer(), small.size() - c.scripted507);

    // Every small file went up with its companion first; the device holds what it took.
    const auto paths = puts();
    EXPECT_EQ(paths.size(), small.size() * 2);
    for (std::size_t i = 0; i + 1 < paths.size(); i += 2) {
      EXPECT_EQ(paths[i], paths[i + 1] + "_.chk");
      EXPECT_EQ(paths[i].rfind("/webdav/alice/annasmac/", 0), 0u) << paths[i];
    }
    auto onDevice = fileSizes(w.root.at("device/alice/annasmac"));
    // Files and companions (33 bytes: MD5 and a line feed), less the two the script answered.
    EXPECT_EQ(onDevice.size(), small.size() * 2 - 2 * c.scripted507);
    // The large file (and its companion) went to the drive through an ordinary engine list, not by PUT.
    auto onDrive = fileSizes(w.data->destinationForEngine());
    std::sort(onDrive.begin(), onDrive.end());
    EXPECT_EQ(onDrive, (std::vector<std::uintmax_t>{33, kLarge}));
    // The transfer's folder went with the operation.
    EXPECT_FALSE(fs::exists(w.root.at("var/lib/tarsel/users/alice/TempWifvOrodovLocation")));
    // The operation counts what arrived: the uploaded small files and the large one.
    EXPECT_EQ(w.counting.stats.fileCountSuccessForEngine(), small.size() + 1 - c.scripted507);
  }
}

TEST_F(WifiDiskBackup, ACancelWithUploadsQueuedSkipsThemAndEndsOnce) {
  // The first upload hangs at the device long enough for the rest to queue.
  stub->scriptPrefix("PUT", "/webdav/",
                     Value::makeArray({Value::makeDictionary({{"status", 201}, {"delay", 1.5}})}));
  auto m = makeManager();
  ASSERT_TRUE(m);
  ASSERT_TRUE(w.run(*m, request(), "", [&] {
    ASSERT_TRUE(test::eventually([&] { return !puts().empty(); }));
    m->cancelOperation();
  }));
  EXPECT_EQ(w.counting.completions, 1);
  EXPECT_NE(*w.counting.status, 0);
  ASSERT_TRUE(transfer);
  EXPECT_TRUE(transfer->shouldStopTransfer());
  EXPECT_EQ(transfer->filesCompletedTransfer(), 0u);
  m.reset();
  transfer.reset();
  EXPECT_LT(puts().size(), small.size() * 2);
}

}  // namespace
}  // namespace tarsel
