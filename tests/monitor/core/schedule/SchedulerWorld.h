#pragma once
// The schedule window's controller over real files in a temporary root, with
// a virtual clock in Europe/Berlin (31 January 2025, 10:00): alice runs the
// monitor as account "a@x.com"; the user's answers to questions come from a
// queue of button titles (every question is recorded); messages to the
// daemon and stop requests are recorded in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/schedule/ScheduleFile.h"
#include "monitor/core/schedule/TarselSchedulerController.h"
#include "platform/notifications/FakeDistributedNotifications.h"
#include "tests/monitor/core/schedule/ScheduleFixtures.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::monitor::test {

inline constexpr const char* kScheduleFile = "var/lib/tarsel/user-state/alice/Schedules.plist";
inline constexpr const char* kStateFile = "var/lib/tarsel/user-state/alice/SchedulerState.plist";
inline constexpr const char* kSwitchFile = "var/lib/tarsel/user-state/alice/SchedulerSwitch.txt";
inline constexpr const char* kMe = "a@x.com: alice";

struct SchedulerWorld {
  tarsel::test::TempRoot root;
  ScopedTimeZone zone{"Europe/Berlin"};
  // Driven by hand: while the loop waits for its next timer, time moves to it.
  VirtualClock clock{local(2025, 1, 31, 10, 0)};
  tarsel::test::BackgroundClockDriver stepper{clock};
  RunLoop loop{&clock};
  FakeDistributedNotifications bus;
  // Every message to the daemon, "RemoteManage:<BackupType>" or "stop:<userName>:<operationType>".
  std::vector<std::string> told;
  std::vector<SchedulerAlert> asked;
  std::vector<std::string> answers;  // button titles, first answered first; none left: the alternate (0)
  std::vector<std::pair<std::string, std::string>> notices;
  int progressResets = 0;
  // The daemon, the status menu's scheduled job and the desktop session, recorded.
  struct Monitor final : DaemonRequestService, ScheduledJobControlService, DesktopSessionService {
    explicit Monitor(SchedulerWorld& w) : w(w) {}
    bool sendToDaemon(const Value& m) override {
      w.told.push_back(m.stringFor("type") + ":" + m.get("data")->stringFor("BackupType"));
      return true;
    }
    void stopScheduledOperation(const Value& d) override {
      w.told.push_back("stop:" + d.stringFor("userName") + ":" + std::to_string(d.integerFor("operationType", -1)));
    }
    void resetProgressWindow() override { ++w.progressResets; }
    std::string consoleUserName() override { return "alice"; }
    bool is24HourClock() override { return true; }
    SchedulerWorld& w;
  } monitor{*this};
  std::unique_ptr<TarselSchedulerController> controller;

  SchedulerWorld() {
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    std::filesystem::create_directories(root.at("var/lib/tarsel/users/a@x.com"));
    std::filesystem::create_directories(root.at("home/alice/.local/share/tarsel/a@x.com"));
    std::filesystem::create_directories(root.at("home/alice/.config/tarsel"));
  }
  void login(const std::string& extra = "") {
    root.writeFile("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                   "<key>TarselUsername</key><string>a@x.com</string>"
                   "<key>Username</key><string>a@x.com</string>" +
                       extra + "</dict></plist>");
  }
  void make() {
    TarselSchedulerController::Services services;
    services.clock = &clock;
    services.loop = &loop;
    services.notifications = &bus;
    services.daemon = &monitor;
    services.home = root.at("home/alice");
    services.profile = "alice";
    services.session = &monitor;
    services.scheduledJob = &monitor;
    controller = std::make_unique<TarselSchedulerController>(std::move(services));
    controller->setAlert([this](const SchedulerAlert& a) {
      asked.push_back(a);
      if (answers.empty()) return 0;
      const std::string want = answers.front();
      answers.erase(answers.begin());
      for (std::size_t i = 0; i < a.buttons.size(); ++i)
        if (a.buttons[i] == want) return i == 0 ? 1 : i == 1 ? 0 : -1;
      ADD_FAILURE() << "no button " << want << " for: " << a.message;
      return 0;
    });
    controller->setShowNotice([this](const std::string& t, const std::string& m) { notices.emplace_back(t, m); });
  }
  TarselSchedulerController& c() { return *controller; }
  void write(const std::vector<TarselScheduleItem>& items) {
    ASSERT_TRUE(ScheduleFile(root.at(kScheduleFile)).write(items));
  }
  std::vector<TarselScheduleItem> stored() const { return *ScheduleFile(root.at(kScheduleFile)).read(); }
  std::string read(const std::string& relative, const std::string& fallback = "(none)") const {
    return root.exists(relative) ? root.readFile(relative) : fallback;
  }
  int posted() const {
    int n = 0;
    for (const auto& p : bus.posted()) n += p.name == MVLocalizedString("updateSchedularUI");
    return n;
  }
  std::vector<std::string> questions() const {
    std::vector<std::string> out;
    for (const auto& a : asked) out.push_back(a.message);
    return out;
  }
  void select(std::size_t row) { controller->tableViewSelectionChanged(row); }
};

// A job of alice's account ("a@x.com: alice") at 10:00 + `hour` hours on 1 February 2025.
inline TarselScheduleItem mine(int hour = 12, int frequency = TarselScheduleItem::Daily,
                               int status = TarselScheduleItem::Waiting) {
  return job(kMe, local(2025, 2, 1, hour, 0), frequency, status);
}

}  // namespace tarsel::monitor::test
