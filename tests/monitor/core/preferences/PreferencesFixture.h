#pragma once
// The preference panes' world: a temporary root with alice's home and the
// shared folder, the in-process bus, a loop on virtual time, a mount table
// the test fills, and the signed-in account in User.

#include <filesystem>
#include <string>

#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/User.h"
#include "foundation/values/Plist.h"
#include "monitor/core/preferences/PreferenceServices.h"
#include "platform/mounts/FakeMountTable.h"
#include "platform/notifications/FakeDistributedNotifications.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::monitor::test {

struct PreferencesWorld {
  tarsel::test::TempRoot root;
  // Driven by hand: while the loop waits for its next timer, time moves to it.
  VirtualClock clock{VirtualClock::defaultStart()};
  tarsel::test::BackgroundClockDriver stepper{clock};
  RunLoop loop{&clock};
  FakeDistributedNotifications bus;
  FakeMountTable mounts;

  explicit PreferencesWorld(const std::string& account = "alice@example.com", bool storageService = false) {
    root.addUser("alice", 1000, 1000);
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    std::filesystem::create_directories(root.at("home/alice/.local/share/tarsel"));
    mounts.roots = {root.at("media")};
    mounts.startup = root.path();
    User::sharedUser().setUserName(account);
    User::sharedUser().setVexloUser(storageService);
    User::sharedUser().setMAccountPlanType("");
  }
  ~PreferencesWorld() {
    User::sharedUser().setUserName("");
    User::sharedUser().setVexloUser(false);
    User::sharedUser().setMAccountPlanType("");
  }

  std::string home() const { return root.at("home/alice"); }
  PreferenceServices services() {
    PreferenceServices s;
    s.home = home();
    s.notifications = &bus;
    s.mounts = &mounts;
    s.clock = &clock;
    s.loop = &loop;
    return s;
  }
  Value plist(const std::string& relative) const {
    auto v = readPlistFile(root.at(relative));
    return v ? *v : Value();
  }
  // A volume under the mount roots, with or without a Time Machine folder.
  std::string addVolume(const std::string& name, bool timeMachine) {
    const std::string point = root.at("media/" + name);
    std::filesystem::create_directories(point);
    if (timeMachine) std::filesystem::create_directories(point + "/Backups.backupdb");
    mounts.add(point, "ext4", "/dev/sd" + name, MountEntry::Kind::Removable);
    return point;
  }
};

inline constexpr const char* kDefaults = "home/alice/.local/share/tarsel/appDefaultSettings.plist";
inline constexpr const char* kDaemonPrefs = "var/lib/tarsel/shared/DaemonPreferences.plist";
inline constexpr const char* kProxy = "var/lib/tarsel/shared/Proxy-setting.plist";

}  // namespace tarsel::monitor::test
