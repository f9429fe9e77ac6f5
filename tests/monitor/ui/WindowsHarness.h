#pragma once
// The window tests' harness: the monitor core over MonitorWindows, on the
// offscreen platform, and helpers that leave PNGs in <build>/monitor-screens
// and read a menu back as (text, enabled) entries.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <filesystem>
#include <string>
#include <vector>

#include "monitor/ui/MonitorWindows.h"
#include "tests/monitor/core/MonitorHarness.h"
#include "tests/monitor/ui/QtTestApp.h"

namespace tarsel::monitor::uitest {

inline std::string screenPath(const std::string& name) {
  const std::string folder = tarsel::test::buildDir() + "/monitor-screens";
  std::filesystem::create_directories(folder);
  return folder + "/" + name;
}

inline void save(QWidget& widget, const std::string& name) {
  widget.adjustSize();
  ASSERT_TRUE(widget.grab().save(QString::fromStdString(screenPath(name)), "PNG")) << name;
}

struct Entry {
  std::string text;
  bool enabled;
};

inline std::vector<Entry> entries(QMenu* menu) {
  std::vector<Entry> out;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator() || !a->isVisible()) continue;
    out.push_back({a->text().toStdString(), a->isEnabled()});
    if (a->menu())
      for (QAction* s : a->menu()->actions())
        if (!s->isSeparator() && s->isVisible()) out.push_back({"  " + s->text().toStdString(), s->isEnabled()});
  }
  return out;
}

inline bool has(const std::vector<Entry>& list, const std::string& text, bool enabled) {
  for (const auto& e : list)
    if (e.text == text) return e.enabled == enabled;
  return false;
}

// The application must exist before the harness's widgets (the tray menu) are made:
// a base is built before the members.
struct WithApplication {
  WithApplication() { tarsel::test::qtApp(); }
};

struct WindowsHarness : WithApplication, test::MonitorHarness {
  explicit WindowsHarness(bool virtualTime = false) : test::MonitorHarness(virtualTime) {}
  MonitorWindows windows;
  std::vector<std::string> asked;
  void startWithWindows() {
    makeController(&windows);
    windows.setController(controller.get());
    windows.askUser = [](const std::string&) { return true; };
    windows.askAlert = [this](const std::string& message, const std::string&, const std::string&) {
      asked.push_back(message);
      return true;
    };
    controller->awakeFromNib();
    windows.statusChanged();
    windows.progressWindowChanged();
  }
  // Signed in as alice, whose scheduled job the schedule file shows running.
  void startSignedInWithRunningSchedule() {
    writeLoginDetails();
    writeSchedule("alice@example.com: alice", 1);
    startDaemon();
    startWithWindows();
    waitForFrames("PingFromMonitor", 1);
  }
  ~WindowsHarness() { windows.setController(nullptr); }
};


}  // namespace tarsel::monitor::uitest
