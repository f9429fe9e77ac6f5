// The status notification window's rules as a pure function: a table of
// requests and the facts read before them, against the rows, texts and
// frames the window gets.
#include <gtest/gtest.h>

#include "monitor/core/notification/StatusWindowModel.h"
#include "tests/monitor/core/MonitorHarness.h"

namespace tarsel::monitor {
namespace {

using test::json;

// Baseline that the window tests start from. The table below overrides cancelledBefore and
// schedulesDisabled for each case, and the placement test turns vexloUser off to lose the upgrade
// row, so a change here shifts the expectations of several tests.
StatusFacts plainFacts() {
  StatusFacts f;
  f.vexloUser = true;
  f.reactivationURL = "https://web.example/tarsel/static/reactivationRequest?user=alice%40example.com";
  // The area begins 24 points down and ends at 24 + 1056 = 1080. The non-zero top lets the
  // placement test tell the top of the available area from y = 0.
  f.screen = {0, 24, 1920, 1056};
  return f;
}

TEST(StatusWindowModel, LineCountOfMessages) {
  const std::string line140(140, 'x');
  struct Case {
    std::string text;
    // The expected counts fit 70 characters to a line, with each newline-separated piece taking at
    // least one line: 70 characters give 1, 71 give 2, the empty piece in "a\n\nb" still counts,
    // and three pieces of 140 give 3 × 2 = 6.
    int lines;
  } cases[] = {
      {"", 1},
      {"short", 1},
      {std::string(70, 'a'), 1},
      {std::string(71, 'a'), 2},
      {"a\n\nb", 3},
      {line140 + "\n" + line140 + "\n" + line140, 6},
  };
  // A failure prints the text's length instead of the text. The lengths all differ, so the number
  // is enough to find the case.
  for (const auto& c : cases) EXPECT_EQ(calculateTotalLinesFromText(c.text), c.lines) << c.text.size();

  // Three 140-character lines: a 108-point next-job line in a 123-point message view.
  Value data = json(R"({"Username":"alice@example.com"})");
  // Set on the parsed value because a raw newline inside a JSON string literal is not valid JSON.
  data.set("ErrorMessage", Value(line140 + "\n" + line140 + "\n" + line140));
  const StatusWindowModel m = buildStatusWindow(data, false, false, plainFacts());
  // An ErrorMessage takes the place of the counts block.
  EXPECT_FALSE(m.backupStatusVisible);
  // Six lines in 108 points make 18 points a line. The message view is 15 points taller than the
  // label, and 5 of those are the label's own y offset.
  EXPECT_EQ(m.nextJobLabel.h, 108);
  EXPECT_EQ(m.messageView.h, 123);
  EXPECT_EQ(m.nextJobLabel.y, 5);
}

// Each row is filled by position, and most members are bools side by side. A member added or moved
// in the middle would still compile but shift the later values, so keep the struct and the rows in
// step.
TEST(StatusWindowModel, RequestsTurnIntoRowsAndTexts) {
  struct Case {
    const char* what;
    const char* data;
    // Passed on as the display argument. When it is true the counts stay hidden, even in the menu
    // row, which carries no message.
    bool display = false;
    bool business = false;
    bool cancelled = false;
    bool disabled = false;
    // expected
    bool counts = false;
    // The rows fix an order of precedence. StatusMessage beats ErrorMessage, disabled schedules
    // and a cancelled account; disabled schedules beat both the cancelled wording and a
    // NextScheduledItem of "x"; an empty or absent item reads as no scheduled jobs.
    std::string nextJob;
    // Follows FailureCount, not the counts block: "0" hides the line, while "3" shows it even when
    // an ErrorMessage has hidden the counts.
    bool failureLine = false;
    // Off for business, Personal, cancelled and expired accounts.
    bool upgradeRow = false;
    // Comes from shouldDisplayUpgrade 1 in the request or from the earlier-cancelled fact. The
    // expired row sends 0 and gets no link.
    bool accountLink = false;
    // Start of the expected text, or empty where the row makes no claim. The full wording begins
    // at 90 percent, so 89 still names the limit. A Personal account ignores the percentage even
    // at 99, yet counts as full at 5 when the error speaks of the quota limit.
    std::string protection;
    std::string title = "Backup status";
  } cases[] = {
      {"finished backup", R"({"Username":"a","SuccessCount":"5","SyncFileCount":"2","TotalCount":"7",
         "FailureCount":"0","NextScheduledItem":"12/15/2026 10:00 AM","UsedQuota":"1 GB","TotalQuota":"5 GB",
         "PercentageQuota":"20"})",
       false, false, false, false, true, "Your next scheduled job will start on 12/15/2026 10:00 AM", false, true,
       false, "Your Mac data is only protected up to 5 GB", "Backup status"},
      {"failures shown", R"({"Username":"a","FailureCount":"3","NextScheduledItem":""})", false, false, false, false,
       true, "You have no scheduled jobs", true, true, false, "", "Backup status"},
      {"a failed operation", R"({"Username":"a","ErrorMessage":"The backup failed.","FailureCount":"3"})", false, false,
       false, false, false, "The backup failed.", true, true, false, "", "Backup status"},
      {"restore wording", R"({"Username":"a","ScheduledType":"Restore"})", false, false, false, false, true,
       "You have no scheduled jobs", false, true, false, "", "Restore Status"},
      {"local wording", R"({"Username":"a","isLocalBackup":true})", false, false, false, false, true,
       "You have no scheduled jobs", false, true, false, "", "Local Backup status"},
      {"asked from the menu", R"({"Username":"a","NextScheduledItem":"x"})", true, false, false, false, false,
       "Your next scheduled job will start on x", false, true, false, "", "Backup status"},
      {"89 % is not full", R"({"Username":"a","UsedQuota":"89 GB","TotalQuota":"100 GB","PercentageQuota":"89"})",
       false, false, false, false, true, "You have no scheduled jobs", false, true, false,
       "Your Mac data is only protected up to 100 GB", "Backup status"},
      {"90 % is full", R"({"Username":"a","UsedQuota":"90 GB","TotalQuota":"100 GB","PercentageQuota":"90"})", false,
       false, false, false, true, "You have no scheduled jobs", false, true, false,
       "You have utilized the allocated storage space.", "Backup status"},
      {"personal never full by percent", R"({"Username":"a","PercentageQuota":"99","AccountType":"Personal",
         "TotalQuota":"1 GB"})",
       false, false, false, false, true, "You have no scheduled jobs", false, false, false,
       "Your Mac data is only protected up to 1 GB", "Backup status"},
      {"personal full by quota limit", R"({"Username":"a","PercentageQuota":"5","AccountType":"Personal",
         "ErrorMessage":"You reached the quota limit."})",
       false, false, false, false, false, "You reached the quota limit.", false, false, false,
       "You have utilized the allocated storage space.", "Backup status"},
      {"business hides upgrade", R"({"Username":"a","PercentageQuota":"95"})", false, true, false, false, true,
       "You have no scheduled jobs", false, false, false, "The storage limit of your account is not known yet.", "Backup status"},
      {"cancelled: first notice", R"({"Username":"a","ErrorMessage":"Your account was cancelled.",
         "shouldDisplayUpgrade":1})",
       false, false, false, false, false, "Your account was cancelled.", false, false, true, "", "Backup status"},
      {"cancelled: later displays", R"({"Username":"a"})", false, false, true, false, true,
       "Your account has been canceled.", false, false, true, "", "Backup status"},
      {"expired", R"({"Username":"a","ErrorMessage":"Your account has expired.","shouldDisplayUpgrade":0,
         "IsExpiredAccount":1})",
       true, false, false, false, false, "Your account has expired.", false, false, false, "", "Backup status"},
      {"schedules disabled", R"({"Username":"a","NextScheduledItem":"x"})", false, false, true, true, true,
       "You have disabled all scheduled jobs.", false, false, true, "", "Backup status"},
      {"status message wins", R"({"Username":"a","ErrorMessage":"E","StatusMessage":"Scheduled job is in progress"})",
       true, false, true, true, false, "Scheduled job is in progress", false, false, true, "", "Backup status"},
  };
  for (const Case& c : cases) {
    // Fresh facts for each case, so one row's flags cannot reach the next.
    StatusFacts f = plainFacts();
    f.cancelledBefore = c.cancelled;
    f.schedulesDisabled = c.disabled;
    const StatusWindowModel m = buildStatusWindow(json(c.data), c.display, c.business, f);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m.backupStatusVisible, c.counts);
    EXPECT_EQ(m.nextJobText, c.nextJob);
    EXPECT_EQ(m.failure.visible, c.failureLine);
    EXPECT_EQ(m.upgradeRowVisible, c.upgradeRow);
    EXPECT_EQ(m.accountLineVisible, c.accountLink);
    if (c.accountLink) {
      EXPECT_EQ(m.accountLineURL, f.reactivationURL);
    }
    if (!c.protection.empty()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. An
      // empty prefix would match any text, hence the guard above.
      EXPECT_EQ(m.quota.protectionText.rfind(c.protection, 0), 0u) << m.quota.protectionText;
    }
    EXPECT_EQ(m.statusTitle, c.title);
  }
}

TEST(StatusWindowModel, CountWordingAndFailureLine) {
  const StatusWindowModel restore =
      buildStatusWindow(json(R"({"Username":"a","ScheduledType":"Restore","SuccessCount":"4","FailureCount":"x"})"),
                        false, false, plainFacts());
  EXPECT_EQ(restore.success.label, "Files restored now:");
  EXPECT_EQ(restore.synced.label, "Files already present in the restore location:");
  EXPECT_EQ(restore.failure.label, "Files failed to restore:");
  EXPECT_EQ(restore.total.label, "Files considered for restore:");
  EXPECT_EQ(restore.success.number, "4");
  // The label is filled in even though the line is hidden, so visibility has to be checked
  // separately.
  EXPECT_FALSE(restore.failure.visible);  // not a non-zero integer
  const StatusWindowModel local = buildStatusWindow(json(R"({"Username":"a","isLocalBackup":true})"), false, false,
                                                    plainFacts());
  EXPECT_EQ(local.synced.label, "Files already present in your device:");
  EXPECT_EQ(local.username, "a");
}

TEST(StatusWindowModel, QuotaRowStates) {
  struct Case {
    const char* data;
    // With "true" the text leaves out the total and the level is hidden. A used size of zero,
    // written "0 bytes" or "0.0 bytes", comes first and gives the calculate state whatever this
    // says.
    std::string typeText;
    bool calculate;
    std::string usage;
    bool level;
  } cases[] = {
      {R"({"UsedQuota":"0 bytes","TotalQuota":"5 GB"})", "", true, "", false},
      {R"({"UsedQuota":"0.0 bytes","TotalQuota":"5 GB"})", "true", true, "", false},
      {R"({"UsedQuota":"2 GB","TotalQuota":"5 GB","PercentageQuota":"40"})", "true", false, "Used space: 2 GB", false},
      {R"({"UsedQuota":"2 GB","TotalQuota":"5 GB","PercentageQuota":"40"})", "false", false, "2 GB of 5 GB used", true},
  };
  for (const auto& c : cases) {
    const QuotaRowModel row = quotaRowFor(json(c.data), c.typeText, false);
    EXPECT_EQ(row.calculateState, c.calculate) << c.data;
    EXPECT_EQ(row.usageText, c.usage) << c.data;
    EXPECT_EQ(row.levelVisible, c.level) << c.data;
  }
  EXPECT_EQ(quotaRowFor(json(R"({"UsedQuota":"2 GB","PercentageQuota":"40"})"), "", false).level, 40);
  // A limit that is not known reads as unknown, not as "protected up to 0 bytes".
  for (const char* data : {R"({"UsedQuota":"0 bytes","TotalQuota":"0 bytes"})", R"({"UsedQuota":"0 bytes"})"})
    EXPECT_EQ(quotaRowFor(json(data), "", false).protectionText, "The storage limit of your account is not known yet.")
        << data;
  EXPECT_EQ(quotaRowFor(json(R"({"UsedQuota":"2 GB","TotalQuota":"5 GB"})"), "", false).protectionText,
            "Your Mac data is only protected up to 5 GB");

  // After a calculation: used 0 stays in the calculate state; a total of 0 gives 0 %.
  QuotaRowModel row;
  applyQuotaResult(row, 0, 100, false, false, true);
  EXPECT_TRUE(row.calculateState);
  // The same row is reused from here on, so the order of the calls matters. A zero total must not
  // be divided by.
  applyQuotaResult(row, 512, 0, false, false, true);
  EXPECT_FALSE(row.calculateState);
  EXPECT_EQ(row.level, 0);
  EXPECT_EQ(row.usageText, "512 MB of 0 bytes used");
  applyQuotaResult(row, 1024, 2048, false, true, true);  // unlimited, not business: used space and the level
  // Sizes go in as megabytes: 1024 reads as 1 GB, and 1024 of 2048 gives the level 50.
  EXPECT_EQ(row.usageText, "Used space: 1 GB");
  EXPECT_TRUE(row.levelVisible);
  EXPECT_EQ(row.level, 50);
  applyQuotaResult(row, 1, 3, true, false, true);  // business: no level change
  // 1 of 3 would be about 33, so the 50 left by the previous call shows that the level was not
  // touched.
  EXPECT_EQ(row.level, 50);
}

TEST(StatusWindowModel, StyledButtonTitlesAreCutAtSixteenCharacters) {
  EXPECT_EQ(styledButtonTitle("Upgrade Now"), "Upgrade Now");
  EXPECT_EQ(styledButtonTitle("123456789012345"), "123456789012345");
  // Fifteen characters fit whole. From sixteen on, the first fifteen are kept and three dots
  // follow, so the result is longer than the title it shortens.
  EXPECT_EQ(styledButtonTitle("1234567890123456"), "123456789012345...");
  // Each of these characters takes two bytes in UTF-8. A cut after 15 bytes would split the eighth
  // one, so the limit has to count characters.
  EXPECT_EQ(styledButtonTitle("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...");
}

TEST(StatusWindowModel, PlacementAndStacking) {
  StatusFacts f = plainFacts();
  // The \n is a JSON escape that the parser turns into a line break, and only the text before it
  // reaches the sync row. ShowDisableOption brings up the checkbox, so every optional row is
  // present.
  Value data = json(R"({"Username":"a","SyncStatus":"All files are up to date\nsecond","ShowDisableOption":1})");
  const StatusWindowModel m = buildStatusWindow(data, false, false, f);
  // Top-right corner of the available area, no margin.
  EXPECT_EQ(m.window.x + m.window.w, 1920);
  EXPECT_EQ(m.window.y, 24);
  EXPECT_EQ(m.syncText, "All files are up to date");
  // From the top: upgrade row, counts, sync row, checkbox; nothing overlaps.
  EXPECT_TRUE(m.upgradeRowVisible);
  EXPECT_EQ(m.upgradeRow.y, StatusLayout::kHeaderWithUpgrade);
  // Less-or-equal lets neighbouring rows touch but not overlap, without fixing the gap between
  // them.
  EXPECT_LE(m.upgradeRow.y + m.upgradeRow.h, m.backupStatusRow.y);
  EXPECT_LE(m.backupStatusRow.y + m.backupStatusRow.h, m.syncRow.y);
  EXPECT_LE(m.syncRow.y + m.syncRow.h, m.checkbox.y);
  EXPECT_EQ(m.checkbox.y + m.checkbox.h + 10, m.window.h);
  // The box is shown unticked, so do-not-show needs the user's own action.
  EXPECT_FALSE(m.checkboxOn);

  // Without the upgrade row the rows start 100 points down.
  f.vexloUser = false;
  const StatusWindowModel plain = buildStatusWindow(json(R"({"Username":"a"})"), false, false, f);
  EXPECT_FALSE(plain.upgradeRowVisible);
  EXPECT_EQ(plain.backupStatusRow.y, StatusLayout::kHeaderWithoutUpgrade);
  EXPECT_FALSE(plain.syncRowVisible);
  EXPECT_FALSE(plain.checkboxVisible);
  // This request also drops the sync text and the checkbox option, so the height falls for three
  // missing rows together.
  EXPECT_LT(plain.window.h, m.window.h);
}

}  // namespace
}  // namespace tarsel::monitor
