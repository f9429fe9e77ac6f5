#pragma once
// StatusWindowModel: what the status notification window shows for one
// request, as plain data: which rows are visible, their texts, the quota row
// and every frame. The rules live in buildStatusWindow(), a pure function of
// the request and a few facts read from files beforehand (StatusFacts), so
// they are tested without files or widgets; the Qt window only draws it.
//
// Geometry: points, top-down (origin at the top-left corner of the parent,
// y grows downward). The window's frame is in screen coordinates. The layout
// from the top: a header with the logo (85 points when the upgrade row is
// shown, 100 otherwise), the upgrade row with its separator line, the
// backup-status row or the message view, the sync row, and at the bottom the
// do-not-show checkbox with 10 points below it.
//
// Stateless; any thread.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

struct Frame {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Frame&) const = default;
};

// Sizes of the window and of its rows as first laid out.
namespace StatusLayout {
constexpr int kWidth = 400;
constexpr int kHeaderWithUpgrade = 85;
constexpr int kHeaderWithoutUpgrade = 100;
constexpr int kSyncRowHeight = 30;
constexpr int kBackupStatusRowHeight = 150;
constexpr int kUpgradeRowHeight = 130;
constexpr int kLineHeight = 18;   // one display line of a text
constexpr int kLineChars = 70;    // characters counted for one display line
constexpr int kCheckboxHeight = 18;
}  // namespace StatusLayout

// The number of display lines of a text: each line-feed-separated piece
// counts ceil(length / 70) lines, an empty piece 1.
int calculateTotalLinesFromText(const std::string& text);

// The usage part of the upgrade row.
struct QuotaRowModel {
  bool calculateState = false;  // "Click here to calculate quota" instead of the usage
  std::string usageText;        // "Used space: %@" or "%@ of %@ used"
  bool levelVisible = false;
  int level = 0;                // percent drawn by the level indicator
  std::string protectionText;   // mQuotaPercentLabel
  std::string moreSpaceText;    // mMoreSpaceLabel
  bool spinning = false;        // a calculation runs
};

struct CountLine {
  std::string label, number;
  bool visible = true;
  Frame labelFrame, numberFrame;  // within the backup-status row
};

struct StatusWindowModel {
  bool visible = false;
  Frame window;  // screen coordinates
  bool upgradeSuppressed = false;

  bool syncRowVisible = false;
  Frame syncRow;
  std::string syncText;

  bool backupStatusVisible = false;  // else the message view
  Frame backupStatusRow;
  Frame messageView;
  std::string statusTitle, username;
  CountLine success, synced, failure, total;

  // The next-job line and the account line live in the backup-status row or
  // in the message view, whichever is shown; their frames are within it.
  std::string nextJobText;
  Frame nextJobLabel;
  bool accountLineVisible = false;
  std::string accountLineText;  // "Contact support to re-activate your account."
  std::string accountLineURL;   // its link
  Frame accountLine;

  bool upgradeRowVisible = false;
  Frame upgradeRow;
  Frame separator;
  QuotaRowModel quota;

  bool checkboxVisible = false;
  bool checkboxOn = false;
  Frame checkbox;
};

// What the display step reads of files and of the monitor before the rules run.
struct StatusFacts {
  bool cancelledBefore = false;    // the cancelled-account marker exists
  bool schedulesDisabled = false;  // the scheduler status file says "0"
  bool vexloUser = false;          // the monitor controller's isVexloUser for the account
  std::string accountTypeText;     // the account-type file ("true": business)
  std::string reactivationURL;     // the reactivation link for this account
  Frame screen;                    // the main screen's available area
};

// The window for a request that comes on screen (the decision whether it
// does is the caller's). `display`: the user asked for the status (the
// message view is used); `business`: the monitor's business-account flag.
StatusWindowModel buildStatusWindow(const Value& data, bool display, bool business, const StatusFacts& facts);

// The quota row for a request (the full-storage rule needs the upgrade-suppressed flag).
QuotaRowModel quotaRowFor(const Value& data, const std::string& accountTypeText, bool upgradeSuppressed);

// Frames of every row from their visibility and heights: stacks the rows and
// sizes the window (its top-right corner at the screen area's top-right corner).
void layoutStatusWindow(StatusWindowModel& model, const Frame& screen);

// "Used space: %@" / "%@ of %@ used" and the level after a calculation.
// usedMB, totalMB: megabytes; plan: "Unlimited" or other; business: the
// account-type text is "true"; hasLoginDetails: the last-login details exist.
void applyQuotaResult(QuotaRowModel& row, double usedMB, double totalMB, bool business, bool unlimited,
                      bool hasLoginDetails);

// A styled button's title: 16 characters or more are cut to the first 15
// followed by "..." (the tool tip keeps the whole text).
std::string styledButtonTitle(const std::string& title);

}  // namespace tarsel::monitor
