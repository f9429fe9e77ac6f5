#pragma once
// The world of the local-database layer tests: a temporary system root with a
// console user whose uid is this process's own, a virtual clock, a run loop on
// it, a fake mount table, the shipped key table (under the root), and seams
// whose account kinds are tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/local_database/LocalDatabaseSeams.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

class LocalDatabaseWorld : public ::testing::Test {
 protected:
  LocalDatabaseWorld() {
    root_.addUser("ann", ::getuid(), ::getgid());
    root_.setConsoleUser("ann");
    clock_ = std::make_shared<VirtualClock>(VirtualClock::defaultStart());
    driver_ = std::make_unique<BackgroundClockDriver>(*clock_);
    loop_ = std::make_unique<RunLoop>(clock_.get());
    mounts_ = std::make_shared<FakeMountTable>();
    seams_.env.clock = clock_.get();
    seams_.env.keyLookup = [](std::string_view key) { return MVLocalizedString(key); };
    seams_.env.isDedupServerForUserName = [this](const std::string& u) { return dedup_.count(u) > 0; };
    seams_.env.isWifiDiskForUser = [this](const std::string& u) { return wifi_.count(u) > 0; };
    seams_.accounts = std::make_shared<RealAccounts>();
    seams_.mounts = mounts_;
    seams_.mainLoop = loop_.get();
    seams_.gTarselUserName = [this] { return current_; };
    seams_.consoleUserName = [] { return std::string("ann"); };
    seams_.machineName = [] { return std::string("STUDIO"); };
    seams_.typeOfUser = [this](const std::string& u) { return types_.count(u) ? types_.at(u) : 0; };
    seams_.restoreDatabase = [this](const std::string& path, bool dedup) {
      return LocalDatabaseQueueWrapper::initWithDbPath(path, dedup, *clock_);
    };
  }

  std::string home() const { return root_.at("home/ann"); }
  // A real file of `size` bytes (sparse) under the root.
  std::string file(const std::string& rel, std::uintmax_t size = 10) const {
    const std::string path = root_.at(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path) << ""; }
    std::filesystem::resize_file(path, size);
    return path;
  }
  // A drive mounted at <root>/media/<name>, named as the account's destination.
  std::string mountDrive(const std::string& name, const std::string& account,
                         const std::string& key = "DestinationDrivePath") {
    const std::string drive = root_.at("media/" + name);
    std::filesystem::create_directories(drive);
    mounts_->add(drive, "ext4", "/dev/sdb1", MountEntry::Kind::Removable);
    root_.writeFile("home/ann/.local/share/tarsel/" + account + "/" +
                        (key == "DestinationDrivePath" ? "DestinationDrive.txt" : "LocalRestoreDestinationDrive.txt"),
                    drive);
    return drive;
  }
  void lastLogin(const std::string& account) {
    std::filesystem::create_directories(home() + "/.local/share/tarsel");
    ASSERT_TRUE(writePlistFile(home() + "/.local/share/tarsel/LastUserLoginDetails.plist",
                               Value::makeDictionary({{"TarselUsername", Value(account)}})));
  }

  TempRoot root_;
  std::shared_ptr<VirtualClock> clock_;
  // The managers' timers, the stores' pauses and the main loop wait on the
  // clock: time moves from one of their deadlines to the next.
  std::unique_ptr<BackgroundClockDriver> driver_;
  std::unique_ptr<RunLoop> loop_;
  std::shared_ptr<FakeMountTable> mounts_;
  LocalDatabaseSeams seams_;
  std::string current_;
  std::set<std::string> dedup_;
  std::set<std::string> wifi_;
  std::map<std::string, int> types_;
};

}  // namespace tarsel::test
