// A local backup to a Wi-Fi storage device. One that takes no direct upload:
// the stand-in engine backs the small files up into the temporary folder in
// the device's layout, the manager packs them into zip batches, copies them
// to the destination on the device and unpacks them there; the run ends once.
// The maker's device (the stub server's WebDAV side over TLS): each small
// file goes up by PUT after its checksum file, the large ones land on the
// volume through the engines.

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "foundation/http/WebServiceConfig.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeKeyTable.h"
#include "tests/support/Kovra.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::fileText;

class WifiDeviceBackup : public ::testing::Test {
 protected:
  WifiDeviceBackup() { w.readyForWalkedRuns(kovra); }
  ~WifiDeviceBackup() override {
    if (!HasFailure()) return;
    for (const auto& line : w.traceLines()) std::cerr << "  trace: " << line << "\n";
    for (const auto& call : w.controller.calls()) std::cerr << "  call: " << call << "\n";
  }

  std::unique_ptr<VexloOperationManager> manager(const std::vector<std::string>& set) {
    auto services = w.services();
    services.engineEnvironment = kovra.environment().with({{"KOVRA_PORTABLE_LAYOUT", "encoded-chk"}});
    auto m = w.walkingBackupManager(services, 40, set);
    VexloOperationManager::Flows flows;
    flows.enumeration = VexloOperationManager::diskWalkFlow();
    flows.wifiStaging = VexloOperationManager::wifiStagingFlow();
    m->setFlows(flows);
    m->setMIsLocalBackup(true);
    m->setMIsWifiDevice(true);
    m->setIsTarselWifiDevice(false);
    m->setDestinationPath(destination);
    return m;
  }

  // The device's volume in the mount table, with the destination folder the
  // engines' user's.
  void mountDestination() {
    fs::create_directories(destination);
    for (fs::path p = destination; p != fs::path(volume).parent_path(); p = p.parent_path())
      ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
    w.mounts->add(volume, "ext4", "/dev/sdw1");
  }

  // Every regular file below `folder` (path relative to it) with its content.
  static std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = fileText(e.path().string());
    return out;
  }

  test::TwoEngineWorld w;
  test::KovraWorld kovra{w.root.at("world")};
  std::string volume = w.root.at("media/wifidisk");
  std::string destination = volume + "/TarselLocal/anna/Mac1";
};

TEST_F(WifiDeviceBackup, SmallFilesReachTheDeviceThroughZipBatchesAndTheRunEndsOnce) {
  ASSERT_NO_FATAL_FAILURE(mountDestination());
  const std::string dir = kovra.sourceRoot() + "/small";
  fs::create_directories(dir);
  std::set<std::string> contents;
  for (int i = 0; i < 7; ++i) {
    const std::string body = "small file " + std::to_string(i);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << body;
    contents.insert(body);
  }
  auto m = manager({dir});
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(
      *w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; },
      std::chrono::seconds(240)));
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFinishSuccessfully").size(), 1u);
  // Each file and its checksum file at <folder id>/<encoded name>, as the
  // engine would have put it; no zip is left on the device.
  const auto landed = tree(destination);
  std::set<std::string> files;
  std::size_t checksums = 0;
  for (const auto& [path, body] : landed) {
    ASSERT_EQ(fs::path(path).parent_path().parent_path(), fs::path()) << path;  // two levels
    if (path.size() > 5 && path.compare(path.size() - 5, 5, "_.chk") == 0) ++checksums;
    else files.insert(body);
    EXPECT_EQ(path.find("zipFile_"), std::string::npos) << path;
  }
  EXPECT_EQ(files, contents);
  EXPECT_EQ(checksums, contents.size());
  EXPECT_EQ(m->succesFileCount(), 7);
  // The temporary folder went with the end.
  EXPECT_FALSE(fs::exists(fs::path(m->tempDestinationPath()).parent_path()));
}

// The maker's device with its direct upload: the stub's WebDAV side, trusted
// through the web services' configuration as the daemon trusts it.
class MakersWifiDeviceBackup : public WifiDeviceBackup {
 protected:
  MakersWifiDeviceBackup() : pki(w.root.at("pki")) {
    test::StubServer::Options o;
    o.chainFile = pki.server.chainFile;
    o.keyFile = pki.server.keyFile;
    o.webdavRoot = w.root.at("device");
    stub = std::make_unique<test::StubServer>(w.root.at("stub"), o);
    WebServiceConfig config;
    config.caFile = pki.rootFile;
    WebServiceConfig::setCurrent(config);
    auto keys = std::make_shared<test::FakeKeyTable>();
    keys->values["WifiDeviceDirectUpload"] = "YES";
    keys->values["TarselWifiWebdavURL"] = stub->url("/webdav/%@/%@/%@/%@");
    w.keys = keys;
  }
  ~MakersWifiDeviceBackup() override { WebServiceConfig::setCurrent(std::nullopt); }

  std::vector<std::string> putPaths() const {
    std::vector<std::string> out;
    const Value requests = stub->requests();
    for (const auto& req : requests.array())
      if (req.stringFor("method") == "PUT") out.push_back(req.stringFor("path"));
    return out;
  }

  test::TestPki pki;
  std::unique_ptr<test::StubServer> stub;
};

TEST_F(MakersWifiDeviceBackup, SmallFilesGoUpByPutAfterTheirChecksumsLargeOnesLandOnTheVolume) {
  ASSERT_NO_FATAL_FAILURE(mountDestination());
  const std::string dir = kovra.sourceRoot() + "/set";
  fs::create_directories(dir);
  // One byte under 3 MiB is small; 3 MiB is large.
  constexpr std::size_t kSmallest3MiB = 3u << 20;
  std::map<std::string, std::string> small, large;
  for (int i = 0; i < 30; ++i) small[dir + "/s" + std::to_string(i) + ".txt"] = "small file " + std::to_string(i);
  small[dir + "/edge-small.bin"] = std::string(kSmallest3MiB - 1, 's');
  large[dir + "/edge-large.bin"] = std::string(kSmallest3MiB, 'l');
  large[dir + "/big.bin"] = std::string(kSmallest3MiB + 4096, 'b');
  for (const auto* files : {&small, &large})
    for (const auto& [path, body] : *files) std::ofstream(path, std::ios::binary) << body;
  // The device takes the first checksum file and refuses the file after it.
  stub->scriptPrefix("PUT", "/webdav/",
                     Value::makeArray({Value::makeDictionary({{"status", 201}}), Value::makeDictionary({{"status", 507}})}));
  auto m = manager({dir});
  m->setIsTarselWifiDevice(true);
  m->startBackup();
  ASSERT_TRUE(test::runClockUntil(
      *w.clock, [&] { return w.controller.outcomes() > 0 && w.controller.inFlight() == 0; },
      std::chrono::seconds(240)));
  // One file failed: the run ends once, as a failure.
  EXPECT_EQ(w.controller.outcomes(), 1u);
  EXPECT_EQ(w.controller.callsStartingWith("operationDidFailWithError").size(), 1u);
  EXPECT_EQ(m->failureFileCount(), 1);

  // Every PUT of a file follows its checksum file's.
  const auto puts = putPaths();
  std::size_t files = 0;
  for (std::size_t i = 0; i < puts.size(); ++i) {
    if (puts[i].ends_with("_.chk")) continue;
    ++files;
    ASSERT_GT(i, 0u) << puts[i];
    EXPECT_EQ(puts[i - 1], puts[i] + "_.chk");
  }
  EXPECT_EQ(files, small.size());
  // The refused file: one failure with its line; the others on the device,
  // at <user>/<destination name>/<folder id>/<encoded name>.
  const auto errors = w.controller.callsStartingWith("operationDidReceiveErrors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[Error Info] error in transfer to device : "), std::string::npos) << errors[0];
  std::set<std::string> onDevice;
  std::size_t checksums = 0;
  for (const auto& [path, body] : tree(w.root.at("device"))) {
    const fs::path p(path);
    ASSERT_EQ(std::distance(p.begin(), p.end()), 4) << path;
    EXPECT_EQ(std::next(p.begin())->string(), "Mac1") << path;
    if (path.ends_with("_.chk")) ++checksums;
    else onDevice.insert(body);
  }
  std::set<std::string> expected;
  for (const auto& [path, body] : small) expected.insert(body);
  EXPECT_EQ(onDevice.size(), small.size() - 1);
  for (const auto& body : onDevice) EXPECT_EQ(expected.count(body), 1u) << body.substr(0, 40);
  EXPECT_EQ(checksums, small.size() - 1);  // the scripted answer stored the first one nowhere
  // The large files went to the volume through the engines, never by PUT.
  std::set<std::string> onVolume;
  for (const auto& [path, body] : tree(destination)) onVolume.insert(body);
  for (const auto& [path, body] : large) EXPECT_EQ(onVolume.count(body), 1u) << path;
  for (const auto& [path, body] : small) EXPECT_EQ(onVolume.count(body), 0u) << path;
  // The uploaded files and the large ones count; the progress of the device's
  // files reached the controller by their own callback.
  EXPECT_EQ(m->succesFileCount(), static_cast<std::int64_t>(small.size() - 1 + large.size()));
  const auto deviceProgress = w.controller.deviceProgressReports();
  EXPECT_EQ(deviceProgress.size(), small.size() - 1);
  for (const auto& d : deviceProgress) {
    EXPECT_EQ(d.stringFor("fileTransferedStatus"), "Done");
    EXPECT_EQ(d.get("currentFilePercent"), nullptr);
  }
  EXPECT_FALSE(fs::exists(fs::path(m->tempDestinationPath()).parent_path()));
}

}  // namespace
}  // namespace tarsel
