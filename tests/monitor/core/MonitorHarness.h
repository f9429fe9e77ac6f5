#pragma once
// The monitor core in a temporary root: alice (uid 1000) runs the monitor, a
// fake daemon listens, distributed notifications go through the in-process
// bus, and a recording presenter stands for the windows.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/KeyedArchive.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "platform/RealAccounts.h"
#include "platform/processes/FakeProcessTable.h"
#include "platform/notifications/FakeDistributedNotifications.h"
#include "tests/monitor/core/TestMonitorServices.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/FakeDaemon.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::monitor::test {

struct RecordingPresenter : MonitorPresenter {
  std::vector<std::string> calls;
  bool answer = true;
  void raiseProgressWindow() override { calls.push_back("raiseProgressWindow"); }
  void showPreferences(const std::string& reason) override { calls.push_back("showPreferences:" + reason); }
  void showErrorReport() override { calls.push_back("showErrorReport"); }
  void showLogViewer() override { calls.push_back("showLogViewer"); }
  void showScheduleWindow() override { calls.push_back("showScheduleWindow"); }
  void loadScheduleWindow() override { calls.push_back("loadScheduleWindow"); }
  void showPopover(const std::string& text) override { calls.push_back("showPopover:" + text); }
  void quit() override { calls.push_back("quit"); }
  bool confirm(const std::string& message) override {
    calls.push_back("confirm:" + message);
    return answer;
  }
  void showMessageWindow(const std::string&, const std::string& text) override { calls.push_back("message:" + text); }
  bool alert(const std::string&, const std::string& message, const std::string& defaultButton,
             const std::string&) override {
    calls.push_back("alert:" + message);
    return defaultButton == "No" ? !answer : answer;  // `answer`: the user agrees
  }
  void showCDPConfirmation(bool enabling, const std::string&, const std::string&) override {
    calls.push_back(enabling ? "cdp:enable" : "cdp:disable");
  }
  void closeCDPConfirmations() override { calls.push_back("cdp:close"); }
  void showSessionLogList() override { calls.push_back("sessionLogs"); }
  void showLogText(const std::string& title, const std::string&) override { calls.push_back("logText:" + title); }
};

inline constexpr const char* kAccount = "alice@example.com";

struct MonitorHarness {
  tarsel::test::TempRoot root;
  RealAccounts accounts;
  // Both driven by hand, each stepped from one waiting deadline to the next
  // while the harness lives.
  VirtualClock clock{VirtualClock::defaultStart()};  // the link's waits between attempts
  tarsel::test::BackgroundClockDriver stepper{clock};
  // The loop's time when a test asks for virtual time: while the loop waits
  // for its next timer, time moves to it.
  VirtualClock loopClock{VirtualClock::defaultStart()};
  tarsel::test::BackgroundClockDriver loopStepper{loopClock};
  RunLoop loop;        // the main loop, on the test's thread
  FakeDistributedNotifications bus;
  DistributedNotifications* notifications = &bus;  // a test may give a real bus
  RecordingPresenter presenter;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> launched;
  FakeProcessTable processes;
  bool openFails = false;
  RecordingOpener desktop{opened, &openFails};
  RecordingLauncher launcher{launched};
  std::unique_ptr<tarsel::test::FakeDaemon> daemon;
  std::unique_ptr<TarselMonitorController> controller;

  // virtualTime: the loop's timers (the 10 s poll, the 0.5 s quota look, the
  // 0.17 s animation) run on a virtual clock; no daemon link is waited for.
  explicit MonitorHarness(bool virtualTime = false) : loop(virtualTime ? &loopClock : &tarsel::test::realClock()) {
    root.addUser("alice", 1000, 1000);
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    std::filesystem::create_directories(root.at("home/alice/.local/share/tarsel"));
    MVLogger::setMonitorTracePath(UserStateFolder::file("alice", "MonitorTrace.log"));
  }
  ~MonitorHarness() {
    controller.reset();
    daemon.reset();
    MVLogger::setMonitorTracePath("");
  }

  std::string home() const { return root.at("home/alice"); }
  void writeLoginDetails(const std::string& extra = "") {
    root.writeFile("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                   "<key>TarselUsername</key><string>" + std::string(kAccount) + "</string>" + extra +
                       "</dict></plist>");
  }
  void startDaemon() { daemon = std::make_unique<tarsel::test::FakeDaemon>(root.at("run/tarsel/TCPPort.plist")); }
  void makeController(MonitorPresenter* drawing = nullptr) {
    TarselMonitorController::Services services;
    services.clock = &clock;
    services.spawner = &tarsel::test::realSpawner();
    services.loop = &loop;
    services.notifications = notifications;
    services.accounts = &accounts;
    services.uid = 1000;
    services.daemonUid = ::getuid();
    services.presenter = drawing ? drawing : &presenter;
    services.desktop = &desktop;
    services.launcher = &launcher;
    services.processes = &processes;
    controller = std::make_unique<TarselMonitorController>(services);
  }
  void start() {
    makeController();
    controller->awakeFromNib();
  }
  // Conditions on other threads and processes wake no loop: a short repeating
  // timer makes the loop look again.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto tick = loop.scheduleTimer(std::chrono::milliseconds(2), true, [] {});
    const bool held = loop.runUntil(done, limit);
    loop.invalidateTimer(tick);
    return held;
  }
  // Runs the tasks queued on the loop (and those they queue), without waiting.
  void runQueued() {
    for (int round = 0; round < 100 && loop.runPending(); ++round) {
    }
  }
  // Runs what is queued on the loop, then sends a marker frame and runs the loop
  // until the fake daemon has it: frames reach the daemon in the order they are
  // sent, so every frame sent before has arrived by then. A check that a frame
  // was not sent waits for this instead of a while of real time.
  bool framesSentSoFarArrived() {
    runQueued();
    const std::size_t before = daemon->receivedOfType("TestMarker").size();
    if (!controller->sendData(Value::makeDictionary({{"type", Value("TestMarker")}, {"data", Value::makeDictionary()}}), 0))
      return false;
    return runUntil([&] { return daemon->receivedOfType("TestMarker").size() > before; });
  }
  // Runs the loop until the fake daemon has `count` frames of `type`.
  std::vector<Value> waitForFrames(const std::string& type, std::size_t count) {
    runUntil([&] { return daemon->receivedOfType(type).size() >= count; });
    return daemon->receivedOfType(type);
  }
  std::vector<std::string> postedNames() const {
    std::vector<std::string> names;
    for (const auto& n : bus.posted()) names.push_back(n.name);
    return names;
  }
  // A schedule file with one item of `username` in the given status.
  void writeSchedule(const std::string& username, std::int64_t status, std::int64_t scheduleType = 0) {
    ArchivedObject item("TarselScheduleItem");
    item.encodeObject(Value(username), "username");
    item.encodeInteger(status, "status");
    item.encodeInteger(scheduleType, "scheduleType");
    auto bytes = KeyedArchive::archivedData(ArchiveValue(ArchiveValue::Array{ArchiveValue(item)}), "Schedules");
    root.writeFile("var/lib/tarsel/user-state/alice/Schedules.plist", *bytes);
  }
  std::string readOr(const std::string& relative, const std::string& fallback = "(none)") const {
    return root.exists(relative) ? root.readFile(relative) : fallback;
  }
};

inline Value json(const char* text) { return *Value::fromJson(text); }

}  // namespace tarsel::monitor::test
