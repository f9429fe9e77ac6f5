// The account summary of desktop notifications, texts in the desktop
// application's language, and whether an account has scheduled jobs.
#include <gtest/gtest.h>

#include "foundation/utils/MVUtility.h"
#include "foundation/values/KeyedArchive.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using test::ControllerHarness;
using test::dict;

// This text is also the directory name under users/ in the Plan.txt paths below, so the two must
// change together.
constexpr const char* kUser = "alice@example.com";

TEST(NotificationDetails, QuotaFiguresPlanAndContinuousBackup) {
  ControllerHarness h;
  h.controller->loadAppFilePath();
  // 512 of 2048 is 25 percent. Both figures count units of 1,048,576 bytes, which is why the
  // expected texts are formatted from the same numbers shifted left by 20.
  h.fakes.ldb->quota = dict({{"USEDQUOTASIZE", 512.0}, {"TOTALQUOTASIZE", 2048.0}});
  h.root.writeFile("var/lib/tarsel/users/alice@example.com/Plan.txt", "Personal");
  Value details = h.controller->constructDetailsforDesktopNotificationWindowForUser(kUser);
  EXPECT_EQ(details.stringFor("Username"), kUser);
  EXPECT_EQ(details.stringFor("PercentageQuota"), "25");
  EXPECT_EQ(details.stringFor("UsedQuota"), MVUtility::quotaUsedFormatedSizeAsString(512ull << 20));
  EXPECT_EQ(details.stringFor("TotalQuota"), MVUtility::quotaUsedFormatedSizeAsString(2048ull << 20));
  EXPECT_FALSE(details.contains("ShouldForceHide"));

  // Continuous backup is what adds ShouldForceHide: the first summary, built before this flag was
  // set, lacks the key altogether instead of holding "NO".
  h.controller->runState().setContinuousBackupRunning(true);
  // The used figure comes as text and the total as an integer this time, so the summary has to
  // cope with either form.
  h.fakes.ldb->quota = dict({{"USEDQUOTASIZE", "3"}, {"TOTALQUOTASIZE", 0}});
  details = h.controller->constructDetailsforDesktopNotificationWindowForUser(kUser);
  EXPECT_EQ(details.stringFor("PercentageQuota"), "0") << "no total: no division";
  EXPECT_EQ(details.stringFor("ShouldForceHide"), "YES");
}

TEST(NotificationDetails, TheAccountTypeFollowsThePlanFiles) {
  ControllerHarness h;
  struct Case {
    const char* plan;
    const char* type;
  };
  for (const Case c : {Case{"Business", "Business"}, Case{"Personal", "Personal"}, Case{"", nullptr}}) {
    // The file is rewritten for the same controller on each pass, so a plan remembered from the
    // previous pass would fail the check.
    h.root.writeFile("var/lib/tarsel/users/alice@example.com/Plan.txt", c.plan);
    const Value details = h.controller->constructDetailsforDesktopNotificationWindowForUser(kUser);
    // A null type means the key must be missing, and testing it first keeps the null pointer out
    // of the string comparison.
    if (c.type) EXPECT_EQ(details.stringFor("AccountType"), c.type) << c.plan;
    else EXPECT_FALSE(details.contains("AccountType")) << c.plan;
  }
}

TEST(LanguageTexts, TheDesktopApplicationsLanguageWinsWhenItsTextsExist) {
  ControllerHarness h;
  h.root.writeFile("resources/en.lproj/Localizable.plist",
                   R"(<plist version="1.0"><dict><key>BackupDone</key><string>Backup completed</string></dict></plist>)");
  h.root.writeFile("resources/fr.lproj/Localizable.plist",
                   R"(<plist version="1.0"><dict><key>BackupDone</key><string>Sauvegarde terminée</string></dict></plist>)");
  // No preferences file has been written yet, so the English text is the default.
  EXPECT_EQ(h.controller->loadLanguageString("BackupDone"), std::optional<std::string>("Backup completed"));
  const std::string prefs = "home/alice/.config/tarsel/DesktopApplication.plist";
  // Both listed languages have texts, so this shows that the first entry of the list decides.
  h.root.writeFile(prefs, R"(<plist version="1.0"><dict><key>AppleLanguages</key><array><string>fr</string>
                             <string>en</string></array></dict></plist>)");
  EXPECT_EQ(h.controller->loadLanguageString("BackupDone"), std::optional<std::string>("Sauvegarde terminée"));
  // A key missing from a table that exists gives an empty string, which callers can tell from the
  // nullopt of a language without a table.
  EXPECT_EQ(h.controller->loadLanguageString("NoSuchKey"), std::optional<std::string>(""));
  h.root.writeFile(prefs, R"(<plist version="1.0"><dict><key>AppleLanguages</key><array><string>de</string></array>
                             </dict></plist>)");
  EXPECT_EQ(h.controller->loadLanguageString("BackupDone"), std::nullopt) << "no German texts";
  h.root.writeFile(prefs, R"(<plist version="1.0"><dict><key>AppleLanguages</key><array><string>../../etc</string>
                             </dict></plist>)");
  EXPECT_EQ(h.controller->loadLanguageString("BackupDone"), std::optional<std::string>("Backup completed"));
}

// A minimal job record for the schedule file. It writes a scheduleType of 0 and the username but
// reads back only the username.
class ScheduleItem {
 public:
  static constexpr std::string_view kArchiveClassName = "TarselScheduleItem";
  std::string username;
  void encodeWithCoder(ArchivedObject& coder) const {
    coder.encodeInteger(0, "scheduleType");
    coder.encodeObject(Value(username), "username");
  }
  // The class has no constructor, so the braces fill username directly; a public field added ahead
  // of it would take the value instead.
  static ScheduleItem initWithCoder(const ArchivedObject& coder) { return {coder.decodeStringForKey("username")}; }
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failed assertion
// therefore ends this helper but not the test that called it.
void writeSchedules(ControllerHarness& h, std::initializer_list<const char*> names) {
  ArchiveValue::Array items;
  for (const char* name : names) items.push_back(archiveObject(ScheduleItem{name}));
  auto bytes = KeyedArchive::archivedData(ArchiveValue(items), "Schedules");
  ASSERT_TRUE(bytes);
  h.root.writeFile("var/lib/tarsel/user-state/alice/Schedules.plist", *bytes);
}

TEST(SchedulePresence, AnAccountHasAScheduleWhenAJobCarriesItsExactName) {
  ControllerHarness h;
  h.controller->loadAppFilePath();
  EXPECT_FALSE(h.controller->isScheduleExistForUser("alice@example.com: alice")) << "no schedule file";
  // The wanted name comes second and appears twice, so the search must go past a job of another
  // account and accept duplicates.
  writeSchedules(h, {"bob@example.com: bob", "alice@example.com: alice", "alice@example.com: alice"});
  EXPECT_TRUE(h.controller->isScheduleExistForUser("alice@example.com: alice"));
  EXPECT_FALSE(h.controller->isScheduleExistForUser("Alice@example.com: alice")) << "letter case counts";
  EXPECT_FALSE(h.controller->isScheduleExistForUser("carol@example.com: carol"));
  // Overwrites the archive that matched a moment ago: the lookup must read the file again and
  // answer false for content it can't decode.
  h.root.writeFile("var/lib/tarsel/user-state/alice/Schedules.plist", "not an archive");
  EXPECT_FALSE(h.controller->isScheduleExistForUser("alice@example.com: alice"));
}

}  // namespace
}  // namespace tarsel
