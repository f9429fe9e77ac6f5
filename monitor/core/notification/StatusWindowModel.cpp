/*
 * Turns one status request and the facts gathered for it into finished window data: texts, row
 * visibility and frames. buildStatusWindow settles the flags and texts first, takes the quota
 * texts from quotaRowFor and runs layoutStatusWindow last, since the frames depend on what was
 * decided before. applyQuotaResult later rewrites only a quota row from measured megabytes; the
 * upgrade row has a fixed height, so no frame changes with it. Amounts arrive as display texts in
 * a request but as numbers after a calculation, which is why the two quota paths test for zero
 * differently.
 */
#include "monitor/core/notification/StatusWindowModel.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/ClampedInteger.h"

namespace tarsel::monitor {

namespace {

namespace L = StatusLayout;

// The leading integer of a text ("90", " 42 %"), 0 when there is none.
long integerValue(const Value* v) {
  if (!v) return 0;
  // Numbers are clamped into the range of long, so an oversized value cannot overflow in the
  // conversion.
  if (v->isInteger() || v->isReal()) return clampedInteger<long>(v->asReal());
  const std::string text = v->asString();
  return std::strtol(text.c_str(), nullptr, 10);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Compares exact display texts, so an empty or missing amount does not count as zero; quotaRowFor
// tests an empty total separately.
bool isZeroUsage(const std::string& used) { return used == "0.0 bytes" || used == "0 bytes"; }

std::string formattedMB(double megabytes) {
  const double bytes = megabytes * 1048576.0;
  if (!std::isfinite(bytes) || bytes <= 0) return MVUtility::quotaUsedFormatedSizeAsString(0);
  // Converting a double beyond the 64-bit range is undefined, so amounts from 1.8e19 bytes, just
  // under 2^64, become the largest integer instead.
  return MVUtility::quotaUsedFormatedSizeAsString(bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes));
}

}  // namespace

int calculateTotalLinesFromText(const std::string& text) {
  int lines = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::size_t length = (end == std::string::npos ? text.size() : end) - start;
    // Adding 69 before dividing by 70 rounds up: 70 gives 1 line, 71 gives 2. The length is in
    // bytes, so text with multi-byte characters may count more lines than it has on screen.
    lines += length == 0 ? 1 : static_cast<int>((length + L::kLineChars - 1) / L::kLineChars);
    if (end == std::string::npos) break;
    // A line feed at the very end leaves one more empty piece, so "a\n" counts 2 lines.
    start = end + 1;
  }
  return lines;
}

QuotaRowModel quotaRowFor(const Value& data, const std::string& accountTypeText, bool upgradeSuppressed) {
  QuotaRowModel row;
  const bool zero = isZeroUsage(data.stringFor("UsedQuota"));
  if (accountTypeText == "true") {
    // This account type gets the used amount alone, without a total or a level.
    row.calculateState = zero;
    if (!zero) row.usageText = fillPlaceholders("Used space: %@", {data.stringFor("UsedQuota")});
  } else if (zero) {
    row.calculateState = true;
  } else {
    row.usageText = fillPlaceholders("%@ of %@ used", {data.stringFor("UsedQuota"), data.stringFor("TotalQuota")});
    row.levelVisible = true;
    row.level = static_cast<int>(integerValue(data.get("PercentageQuota")));
  }
  // The level part needs 90 percent or more, an account type other than "Personal" and no
  // suppression. An error naming the "quota limit" marks the storage as full regardless of those
  // three.
  const bool full = (data.stringFor("AccountType") != "Personal" && !upgradeSuppressed &&
                     integerValue(data.get("PercentageQuota")) > 89) ||
                    data.stringFor("ErrorMessage").find("quota limit") != std::string::npos;
  if (full) {
    row.protectionText = "You have utilized the allocated storage space.";
    row.moreSpaceText = "For further backups, upgrade your account.";
  } else if (const std::string total = data.stringFor("TotalQuota"); total.empty() || isZeroUsage(total)) {
    // No limit known yet (the quota was never fetched): never "up to 0 bytes".
    row.protectionText = "The storage limit of your account is not known yet.";
    row.moreSpaceText = "For more storage space";
  } else {
    row.protectionText = fillPlaceholders("Your Mac data is only protected up to %@", {total});
    row.moreSpaceText = "For more storage space";
  }
  return row;
}

void applyQuotaResult(QuotaRowModel& row, double usedMB, double totalMB, bool business, bool unlimited,
                      bool hasLoginDetails) {
  row.spinning = false;
  // Zero usage returns to the calculate prompt; usageText and level keep their old values but are
  // not meant to be shown in this state.
  if (usedMB == 0) {
    row.calculateState = true;
    row.levelVisible = false;
    return;
  }
  row.calculateState = false;
  // Without login details the previous usage text stays, while the level below is still updated.
  if (hasLoginDetails)
    row.usageText = unlimited || business
                        ? fillPlaceholders("Used space: %@", {formattedMB(usedMB)})
                        : fillPlaceholders("%@ of %@ used", {formattedMB(usedMB), formattedMB(totalMB)});
  if (!business) {
    row.levelVisible = true;
    // A total of zero or less (an account the server knows no limit for) is 0 %.
    const double percent = totalMB > 0 ? std::round(100.0 * usedMB / totalMB) : 0.0;
    // The clamp keeps the cast to int defined. It does not limit the level to 100: 512 of 2048 MB
    // gives 25, and 3072 of 2048 MB gives 150.
    row.level = std::isfinite(percent) ? static_cast<int>(std::fmax(-1e9, std::fmin(1e9, percent))) : 0;
  }
}

void layoutStatusWindow(StatusWindowModel& m, const Frame& screen) {
  const int inner = L::kWidth - 40;
  // Inside the backup-status row: title, account, the visible count lines,
  // the next-job line and the account line, each under the previous one.
  int y = 8;
  const Frame title{20, y, inner, 20};
  (void)title;
  // Skips the title and the account name, so the first count line starts at 8 + 22 + 18 + 4 = 52.
  y += 22 + L::kLineHeight + 4;
  for (CountLine* line : {&m.success, &m.synced, &m.failure, &m.total}) {
    // A hidden line takes no space, and the lines after it move up.
    if (!line->visible) continue;
    line->labelFrame = {20, y, inner - 70, L::kLineHeight};
    line->numberFrame = {L::kWidth - 90, y, 70, L::kLineHeight};
    y += L::kLineHeight;
  }
  y += 6;
  const bool account = m.accountLineVisible && !m.accountLineText.empty();
  if (m.backupStatusVisible) {
    m.nextJobLabel = {20, y, inner, L::kLineHeight};
    y += L::kLineHeight;
    if (account) {
      m.accountLine = {20, y, inner, L::kLineHeight};
      y += L::kLineHeight;
    }
    // The row grows only when its content needs it. Four count lines and the account line end at
    // 166, giving 174; three count lines without the account line end at 130, so the minimum of
    // 150 holds.
    m.backupStatusRow.h = std::max(L::kBackupStatusRowHeight, y + 8);
  } else {
    // The message view: the next-job line 5 points from its top, the account
    // line under it; 15 points more than the text.
    m.nextJobLabel.x = 20;
    m.nextJobLabel.y = 5;
    m.nextJobLabel.w = inner;
    // The label's height is an input here and must be set before the call; one line of 18 gives a
    // view of 33 points, or 53 with the account line.
    int h = m.nextJobLabel.h + 15;
    if (account) {
      m.accountLine = {20, 5 + m.nextJobLabel.h + 2, inner, L::kLineHeight};
      h += L::kLineHeight + 2;
    }
    m.messageView.h = h;
  }

  const int rowX = 10, rowW = L::kWidth - 20;
  y = m.upgradeRowVisible ? L::kHeaderWithUpgrade : L::kHeaderWithoutUpgrade;
  if (m.upgradeRowVisible) {
    m.separator = {rowX, y - 6, rowW, 1};
    m.upgradeRow = {rowX, y, rowW, L::kUpgradeRowHeight};
    y += L::kUpgradeRowHeight + 6;
  }
  Frame& middle = m.backupStatusVisible ? m.backupStatusRow : m.messageView;
  // Only position and width are set; the height comes from the inner layout above, which therefore
  // has to run before the rows are stacked.
  middle = {rowX, y, rowW, middle.h};
  y += middle.h;
  if (m.syncRowVisible) {
    m.syncRow = {rowX, y + 4, rowW, L::kSyncRowHeight};
    y += L::kSyncRowHeight + 4;
  }
  if (m.checkboxVisible) {
    m.checkbox = {20, y + 10, inner, L::kCheckboxHeight};
    y += L::kCheckboxHeight + 20;
  } else {
    y += 10;
  }
  // The summed y becomes the window height: header 100, a 33-point message view and the bottom 10
  // give 143. On a 1920-point-wide area starting at 0, x is 1520.
  m.window = {screen.x + screen.w - L::kWidth, screen.y, L::kWidth, y};
}

StatusWindowModel buildStatusWindow(const Value& data, bool display, bool business, const StatusFacts& facts) {
  StatusWindowModel m;
  m.visible = true;
  const bool hasUser = data.contains("Username");
  const bool cancelledBefore = hasUser && facts.cancelledBefore;
  const bool hasError = data.contains("ErrorMessage");
  const std::string error = data.stringFor("ErrorMessage");

  // Cancelled or expired account.
  m.upgradeSuppressed = business;
  // The cancelled marker counts only when the request names a user. The presence of
  // "shouldDisplayUpgrade" suppresses the upgrade row, whatever its value.
  if (cancelledBefore || data.contains("shouldDisplayUpgrade")) {
    m.upgradeSuppressed = true;
    if (!data.contains("IsExpiredAccount")) {
      m.accountLineVisible = true;
      m.accountLineText = "Contact support to re-activate your account.";
      m.accountLineURL = facts.reactivationURL;
    }
  }

  // Upgrade row and its quota texts.
  m.upgradeRowVisible = !m.upgradeSuppressed && data.stringFor("AccountType") != "Personal" && facts.vexloUser;
  m.quota = quotaRowFor(data, facts.accountTypeText, m.upgradeSuppressed);

  // The next-job line: the first rule that applies; a status message wins.
  if (hasError) {
    m.nextJobText = error;
  } else if (facts.schedulesDisabled) {
    m.nextJobText = "You have disabled all scheduled jobs.";
  } else if (cancelledBefore) {
    m.nextJobText = "Your account has been canceled.";
    // Sets the account line even when "IsExpiredAccount" kept it off above.
    m.accountLineVisible = true;
    m.accountLineText = "Contact support to re-activate your account.";
    m.accountLineURL = facts.reactivationURL;
  } else if (!data.stringFor("NextScheduledItem").empty()) {
    m.nextJobText = fillPlaceholders("Your next scheduled job will start on %@", {data.stringFor("NextScheduledItem")});
  } else {
    m.nextJobText = "You have no scheduled jobs";
  }
  // Replaces the text only; an account line chosen by the rules above stays.
  if (data.contains("StatusMessage")) m.nextJobText = data.stringFor("StatusMessage");

  // Message view or counts.
  m.backupStatusVisible = !(hasError || display);
  // Must precede the layout, which sizes the message view from this height.
  m.nextJobLabel.h = L::kLineHeight * (hasError ? calculateTotalLinesFromText(error) : 1);

  // Backup-status texts.
  const std::string type = data.stringFor("ScheduledType");
  const bool restore = type == "Restore";
  const bool local = !restore && data.boolFor("isLocalBackup");
  m.statusTitle = restore ? "Restore Status" : local ? "Local Backup status" : "Backup status";
  m.success.label = restore ? "Files restored now:" : "Files backed up now:";
  m.synced.label = restore  ? "Files already present in the restore location:"
                   : local ? "Files already present in your device:"
                           : "Files already present in your account:";
  m.failure.label = restore ? "Files failed to restore:" : "Files failed to backup:";
  m.total.label = restore ? "Files considered for restore:" : "Files considered for backup:";
  m.success.number = data.stringFor("SuccessCount");
  m.synced.number = data.stringFor("SyncFileCount");
  m.failure.number = data.stringFor("FailureCount");
  m.total.number = data.stringFor("TotalCount");
  // A missing or zero failure count hides its line; the other count lines keep their default of
  // visible.
  m.failure.visible = integerValue(data.get("FailureCount")) != 0;
  m.username = data.stringFor("Username");

  // Sync row.
  const std::string sync = data.stringFor("SyncStatus");
  m.syncRowVisible = data.contains("SyncStatus") && sync != "DisableSync";
  // The row has a fixed height of 30 points, so later lines of the text are dropped.
  if (m.syncRowVisible) m.syncText = firstLine(sync);

  m.checkboxVisible = data.contains("ShowDisableOption");
  m.checkboxOn = false;
  layoutStatusWindow(m, facts.screen);
  return m;
}

std::string styledButtonTitle(const std::string& title) {
  // Characters, not bytes: a UTF-8 continuation byte does not start one.
  std::size_t characters = 0, cutAt = title.size();
  for (std::size_t i = 0; i < title.size(); ++i) {
    if ((static_cast<unsigned char>(title[i]) & 0xC0) == 0x80) continue;
    // Records the byte where the 16th character starts, so the cut never splits a character. A
    // title of 20 characters becomes 15 plus "...", while one of exactly 15 is returned whole.
    if (characters == 15) cutAt = i;
    ++characters;
  }
  return characters >= 16 ? title.substr(0, cutAt) + "..." : title;
}

}  // namespace tarsel::monitor
