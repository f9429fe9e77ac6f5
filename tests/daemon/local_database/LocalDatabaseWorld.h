#pragma once
// The world of the local-database layer tests: a temporary system root with a
// console user whose uid is this process's own, a virtual clock, a run loop on
// it, a fake mount table, the shipped key table (under the root), and services
// whose account and storage kinds are tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/local_database/LocalDatabaseServices.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/database/local/FakeStorageKinds.h"
#include "tests/daemon/local_database/LocalDatabaseFakes.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/FakeKeyTable.h"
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
    services_.fileDatabases.clock = clock_.get();
    services_.fileDatabases.keys = std::make_shared<FakeKeyTable>();
    services_.fileDatabases.storage = storage_;
    services_.accounts = std::make_shared<RealAccounts>();
    services_.mounts = mounts_;
    auto machine = std::make_shared<FakeMachineIdentity>();
    machine->prettyName = "STUDIO";
    services_.machine = machine;
    services_.mainLoop = loop_.get();
    services_.accountKinds = kinds_;
    daemonUser_->console = "ann";
    services_.user = daemonUser_;
    services_.restoreDatabases = std::make_shared<ClockedRestoreDatabases>(*clock_);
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
  std::shared_ptr<FakeStorageKinds> storage_ = std::make_shared<FakeStorageKinds>();
  std::shared_ptr<FakeAccountKinds> kinds_ = std::make_shared<FakeAccountKinds>();
  std::shared_ptr<FakeDaemonUser> daemonUser_ = std::make_shared<FakeDaemonUser>();
  LocalDatabaseServices services_;
  std::string& current_ = kinds_->account;
  std::set<std::string>& dedup_ = storage_->dedup;
  std::set<std::string>& wifi_ = storage_->wifi;
  std::map<std::string, int>& types_ = kinds_->types;
};

}  // namespace tarsel::test
