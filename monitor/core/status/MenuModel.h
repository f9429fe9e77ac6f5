#pragma once
// MenuModel: the status menu as data. The code addresses items by integer
// tags (9122013 pause or resume of the scheduled job, 2013 the scheduler
// submenu, 310 web access, 320 continuous protection, ...); the tray binds
// each item to a widget and calls back with its tag.
//
// Plain data; owned and changed on the monitor's main thread.

#include <string>
#include <vector>

namespace tarsel::monitor {

struct MenuItem {
  int tag = 0;
  std::string title;
  bool enabled = true;
  bool hidden = false;
  bool checked = false;
  bool separator = false;
  std::string toolTip;
  std::vector<MenuItem> submenu;
  bool checkable = false;  // shown as a switch (a check mark when on)
  bool emphasized = false;  // drawn bold
};

// Tags of the items the monitor's code addresses.
namespace MenuTag {
constexpr int kStartApplication = 1;     // "Start %@"
constexpr int kShowProgress = 335;       // the operation item: the running job's progress
constexpr int kLogin = 7;                // the login menu's item
constexpr int kQuit = 3;                 // "Quit %@ Monitor"
constexpr int kWebAccess = 310;
constexpr int kContinuousProtection = 320;
constexpr int kPreferences = 400;
constexpr int kAccountName = 111;        // kept hidden
constexpr int kUpgradeStorage = 100;     // account items, hidden for business sub-accounts
constexpr int kMyAccount = 102;
constexpr int kAccessWeb = 212;          // "Access %@ Web"
constexpr int kBackupNow = 420;
constexpr int kStatusWindow = 430;
constexpr int kViewLogs = 440;           // the log viewer
constexpr int kSessionLogs = 441;        // the session-log list
constexpr int kErrorReport = 450;
constexpr int kHelp = 460;
constexpr int kLogout = 470;             // kept hidden
constexpr int kManageSchedules = 9112013;
constexpr int kScheduler = 2013;         // holds the scheduler submenu
constexpr int kPauseResumeSchedule = 9122013;
constexpr int kStopSchedule = 9132013;
constexpr int kEnableAllSchedules = 9142013;
}  // namespace MenuTag

class MenuModel {
 public:
  std::vector<MenuItem> items;

  // The item with the tag, at any depth; nullptr when none.
  MenuItem* itemWithTag(int tag);
  const MenuItem* itemWithTag(int tag) const;
};

}  // namespace tarsel::monitor
