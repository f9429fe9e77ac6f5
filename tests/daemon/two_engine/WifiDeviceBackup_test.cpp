// A local backup to a Wi-Fi storage device that takes no direct upload: the
// stand-in engine backs the small files up into the temporary folder in the
// device's layout, the manager packs them into zip batches, copies them to
// the destination on the device and unpacks them there; the run ends once.

#include "daemon/two_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"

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
  fs::create_directories(destination);
  for (fs::path p = destination; p != fs::path(volume).parent_path(); p = p.parent_path())
    ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
  w.mounts->add(volume, "ext4", "/dev/sdw1");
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

}  // namespace
}  // namespace tarsel
