// Behaviour of the two path catalogs beyond the code table: ranges, the console
// user lookup, the per-user variant and the support manager's setters.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/keys/TarselDaemonFilePaths.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/FakeConsoleUser.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// The login history names whatever the test last put in `name`.
class FixtureLoginHistory final : public LoginHistoryService {
 public:
  explicit FixtureLoginHistory(const std::optional<std::string>& name) : name_(name) {}
  std::optional<std::string> lastConsoleUserName() const override { return name_; }

 private:
  // Held by reference, so a test that assigns the optional later changes the next answer. The
  // optional must outlive this object.
  const std::optional<std::string>& name_;
};

class DaemonCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable can name another key table, so it is cleared before the reset; otherwise a
    // setting from the surrounding shell could decide the paths expected below.
    unsetenv("TARSEL_KEY_TABLE");
    resetKeyTableForTesting();
    accounts.add("alice", 1000, root.at("home/alice"));
    accounts.add("carol", 1002, root.at("home/carol"));
    // An account that exists but has an empty home. The fallback test needs it beside "ghost", a
    // name that is never added at all.
    accounts.add("nohome", 1003, "");
    paths.setGTarselUserName("acct");
  }
  test::TempRoot root;
  FakeAccounts accounts;
  FakeConsoleUser console{{std::string("alice")}};
  std::optional<std::string> lastUser;
  FixtureLoginHistory history{lastUser};
  // Members are built in declaration order and destroyed in reverse. The catalog therefore comes
  // after the fakes it is handed, just as lastUser comes before the history that refers to it.
  TarselDaemonFilePaths paths{console, accounts, &history};
};

TEST_F(DaemonCatalogTest, CodesWithoutEntryOrOutOfRangeYieldTheEmptyString) {
  // 58 and 118 have no path to give; the other values lie below zero or at the ends of the 32-bit
  // range and must get the same empty answer.
  for (std::int32_t code : {58, 118, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(paths.pathForApplicationFile(code), "") << code;
}

TEST_F(DaemonCatalogTest, TemplatesKeepThePlaceholderForTheCaller) {
  // SetUp has set the account name "acct", yet it does not appear here: for this code the %@ stays
  // for the caller to fill, while codes 60 and 115 come back with the name in place.
  EXPECT_EQ(paths.pathForApplicationFile(32), root.path() + "/var/lib/tarsel/users/%@/UserDetails.plist");
  std::string progress = paths.pathForApplicationFile(74);
  EXPECT_TRUE(progress.ends_with("/ScheduleBackup/Progress_%ld.txt")) << progress;
}

TEST_F(DaemonCatalogTest, FollowsTheConsoleUserAtEveryCall) {
  EXPECT_EQ(paths.pathForApplicationFile(34), root.at("home/alice") + "/.local/share/tarsel/LastUserLoginDetails.plist");
  // The same catalog object is asked again with no reset between, so a home remembered from the
  // first call would fail the next expectation.
  console.set(std::string("carol"));
  EXPECT_EQ(paths.pathForApplicationFile(34), root.at("home/carol") + "/.local/share/tarsel/LastUserLoginDetails.plist");
}

TEST_F(DaemonCatalogTest, FallsBackToTheLoginHistoryUserWhenTheConsoleHasNoUserWithAHome) {
  lastUser = "carol";
  // Three ways for the console to be of no use: no user at all, an account without a home, and a
  // name without an account. Each must lead to carol's home.
  for (std::optional<std::string> consoleAnswer : {std::optional<std::string>(), std::optional<std::string>("nohome"),
                                                   std::optional<std::string>("ghost")}) {
    console.set(consoleAnswer);
    EXPECT_EQ(paths.pathForApplicationFile(3), root.at("home/carol") + "/.local/share/tarsel");
  }
}

TEST_F(DaemonCatalogTest, WithoutAnyUserTheHomeCodesAreEmptyAndTheOthersStillResolve) {
  // lastUser is still unset here, so the login history has no name to offer either.
  console.set(std::nullopt);
  // Codes that need a home give an empty string, not a path with its front missing. Codes 27 and
  // 60 depend only on the root and the account name, so they still resolve.
  EXPECT_EQ(paths.pathForApplicationFile(3), "");
  EXPECT_EQ(paths.pathForApplicationFile(59), "");
  EXPECT_EQ(paths.pathForApplicationFile(27), root.path() + "/var/lib/tarsel/logs/DaemonTrace.log");
  EXPECT_EQ(paths.pathForApplicationFile(60), root.path() + "/var/lib/tarsel/users/acct");
}

TEST_F(DaemonCatalogTest, FollowsTheAccountUserName) {
  paths.setGTarselUserName("other");
  EXPECT_EQ(paths.gTarselUserName(), "other");
  EXPECT_EQ(paths.pathForApplicationFile(115), root.path() + "/var/lib/tarsel/users/other/UserInfo.plist");
}

TEST_F(DaemonCatalogTest, PerUserVariantBuildsCodeOneForTheGivenUserOnly) {
  // The console user is alice, so getting carol's home shows that the argument decides. This
  // overload answers nullopt, not an empty string, for another code or an unknown user.
  EXPECT_EQ(paths.pathForApplicationFile(1, "carol"),
            root.at("home/carol") + "/.local/share/tarsel/appDefaultSettings.plist");
  EXPECT_EQ(paths.pathForApplicationFile(2, "carol"), std::nullopt);
  EXPECT_EQ(paths.pathForApplicationFile(1, "ghost"), std::nullopt);
}

TEST_F(DaemonCatalogTest, NamesTheApplication) {
  EXPECT_EQ(paths.applicationName(), "Tarsel");
  EXPECT_TRUE(paths.isTarselApplication());
}

// This catalog gets only the accounts, with no console user or login history: the tests choose the
// home themselves by naming a profile.
class SupportCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TARSEL_KEY_TABLE");
    resetKeyTableForTesting();
    accounts.add("bob", 1001, root.at("home/bob"));
    // The unknown-profile test reads a trace from this folder, and the log writer does not create
    // missing folders.
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));
  }
  test::TempRoot root;
  FakeAccounts accounts;
  TSSupportFileManager files{accounts};
};

TEST_F(SupportCatalogTest, StartsEmpty) {
  EXPECT_EQ(files.tarselUserName(), "");
  EXPECT_EQ(files.userName(), "");
  EXPECT_EQ(files.destinationDrive(), "");
  EXPECT_EQ(files.profile(), "");
  EXPECT_EQ(files.homeDirectory(), "");
}

TEST_F(SupportCatalogTest, CodesWithoutEntryOrOutOfRangeYieldTheEmptyString) {
  // With an account set, an empty result can't be put down to a missing name.
  files.setTarselUserName(std::string("acct"));
  for (std::int32_t code : {92, 93, 122, -1, INT32_MIN}) EXPECT_EQ(files.pathForApplicationFile(code), "") << code;
}

TEST_F(SupportCatalogTest, Code119KeepsItsFirstPlaceholderAndFillsTheAccount) {
  files.setTarselUserName(std::string("acct"));
  // The result is a template, not a finished path: it still starts with %@ and has no root in
  // front.
  EXPECT_EQ(files.pathForApplicationFile(119), "%@/TarselLocal/dbpaths.xml");
}

TEST_F(SupportCatalogTest, NullSettersChangeNothing) {
  files.setTarselUserName(std::string("acct"));
  files.setDestinationDrive(std::string("/media/usb"), true);
  files.setTarselUserName(std::nullopt);
  files.setUserName(std::nullopt);
  files.setDestinationDrive(std::nullopt, true);
  EXPECT_EQ(files.tarselUserName(), "acct");
  // setUserName has received only null so far, so this "acct" came from setTarselUserName, which
  // sets both names. It does not work the other way: setting "older" below leaves the account name
  // alone.
  EXPECT_EQ(files.userName(), "acct");
  EXPECT_EQ(files.destinationDrive(), "/media/usb");
  files.setUserName(std::string("older"));
  EXPECT_EQ(files.userName(), "older");
  EXPECT_EQ(files.tarselUserName(), "acct");
}

TEST_F(SupportCatalogTest, UnknownProfileIsLoggedAndItsNameStandsInForTheHome) {
  files.setProfileName("ghost");
  EXPECT_EQ(files.profile(), "ghost");
  // With no account to ask, the profile name itself becomes the home, so callers get "ghost" here
  // and not an empty string.
  EXPECT_EQ(files.homeDirectory(), "ghost");
  std::string trace = root.readFile("var/lib/tarsel/logs/DaemonTrace.log");
  // Only the end of the line is searched for, because this fixture sets no virtual clock and the
  // date in front varies.
  EXPECT_NE(trace.find(" : Could not fetch home directory for profile ghost \n"), std::string::npos) << trace;
}

TEST_F(SupportCatalogTest, ReadsLoginDetailsOfTheProfile) {
  files.setProfileName("bob");
  // The file does not exist yet. A missing file and a missing key both give an empty string value,
  // so callers can't tell them apart.
  EXPECT_EQ(files.loginDetailForKey("TarselUsername"), Value(""));
  Value details;
  details.set("TarselUsername", "acct");
  details.set("vexlosrvrport", 8443);
  std::filesystem::create_directories(root.at("home/bob/.local/share/tarsel"));
  ASSERT_TRUE(writePlistFile(root.at("home/bob/.local/share/tarsel/LastUserLoginDetails.plist"), details).isOk());
  // The same object now finds details written after its first lookup, so the earlier miss must not
  // be remembered. The port below also keeps its number type.
  EXPECT_EQ(files.loginDetailForKey("TarselUsername"), Value("acct"));
  EXPECT_EQ(files.loginDetailForKey("vexlosrvrport"), Value(8443));
  EXPECT_EQ(files.loginDetailForKey("missing"), Value(""));
}

TEST_F(SupportCatalogTest, NamesTheApplicationByItsFullName) {
  // The support manager gives the longer name, while the daemon catalog answers "Tarsel"; both
  // count as the Tarsel application.
  EXPECT_EQ(files.applicationName(), "Tarsel Backup");
  EXPECT_TRUE(files.isTarselApplication());
}

}  // namespace
}  // namespace tarsel
