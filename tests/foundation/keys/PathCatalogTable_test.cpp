// Every code of both path catalogs, resolved with the shipped key table under a
// temporary root. "$R" stands for the root, "$H" for the console user's home
// folder, "$P" for the profile's home folder.
#include <gtest/gtest.h>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/keys/TarselDaemonFilePaths.h"
#include "platform/FakeAccounts.h"
#include "platform/FakeConsoleUser.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// One code and the path expected for it, written with the tokens that PathCatalogTest::resolve
// fills in. Conversions such as %@, %ld and %d are not tokens: they stay in the expected text
// because the catalogs hand those paths back unfilled.
struct Row {
  // Both tables start at 0 and go up by one, which makes a gap or a repeat easy to see. A failing
  // row prints this number.
  int code;
  const char* expected;
};

// Replaces each occurrence of token in its own copy of text, so the table rows stay as they are.
// With the root at /tmp/t, "$R/var/lib/tarsel" matches at 0 and becomes "/tmp/t/var/lib/tarsel";
// the next search starts at 6, finds nothing and ends the loop. Text without the token, such as
// "libexec/tarsel-tunnel", comes back unchanged. The token must not be empty, since an empty
// string is found at every position and the loop would not end.
std::string expand(std::string text, const std::string& token, const std::string& value) {
  // The search goes on behind the inserted value, not at its start, so a value that happens to
  // contain the token is not expanded again and cannot keep the loop running.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
  return text;
}

// Expected paths of TarselDaemonFilePaths for codes 0 to 117 with the account "acct". System paths
// start at the root and per-user ones at the home folder, while 65, 69, 91 and 96 are relative
// names with no root in front. The account is not filled in everywhere: 60 ends in users/acct, but
// 32 keeps users/%@/UserDetails.plist. 79 and 113 keep two placeholders, and 74 and 75 hold %ld,
// which fillPlaceholders would leave alone.
const Row kDaemonRows[] = {
    {0, "$R/var/lib/tarsel/logs/RemoteTrace.log"},
    {1, "$H/.local/share/tarsel/appDefaultSettings.plist"},
    {2, "$R/var/lib/tarsel"},
    {3, "$H/.local/share/tarsel"},
    {4, "$R/var/lib/tarsel/shared/DaemonPreferences.plist"},
    {5, "$H/.config/tarsel/ApplicationPreferences.plist"},
    {6, "$H/.config/tarsel/ShortcutPreferences.plist"},
    {7, "$H/.local/share/tarsel/Shortcuts"},
    {8, "$H/.local/share/tarsel/acct/UserStatusForDedup.plist"},
    {9, "$H/.local/share/tarsel/acct/Operation/SourceA.txt"},
    {10, "$H/.local/share/tarsel/acct/Operation/SourceB.txt"},
    {11, "$H/.local/share/tarsel/acct/Operation/Engine1Error.txt"},
    {12, "$H/.local/share/tarsel/acct/Operation/Engine2Error.txt"},
    {13, "$R/var/lib/tarsel/users/acct/Scheduler/SourceA.txt"},
    {14, "$R/var/lib/tarsel/users/acct/Scheduler/SourceB.txt"},
    {15, "$R/var/lib/tarsel/users/acct/Scheduler/Engine1Error.txt"},
    {16, "$R/var/lib/tarsel/users/acct/Scheduler/Engine2Error.txt"},
    {17, "$H/.local/share/tarsel/acct/NodeChecklist.plist"},
    {18, "$H/.local/share/tarsel/acct/backupReferenceFile.plist"},
    {19, "$H/.local/share/tarsel/acct/restoreReferenceFile.plist"},
    {20, "$R/var/lib/tarsel/ApplicationStatus.plist"},
    {21, "$R/var/lib/tarsel/MultiplePCState.plist"},
    {22, "$R/var/lib/tarsel/logs/InteractiveTrace.log"},
    {23, "$R/var/lib/tarsel/logs/OperationTrace.log"},
    {24, "$R/var/lib/tarsel/logs/AppInterfaceTrace.log"},
    {25, "$R/var/lib/tarsel/logs/ScheduleTrace.log"},
    {26, "$R/var/lib/tarsel/user-state/%@/MonitorTrace.log"},
    {27, "$R/var/lib/tarsel/logs/DaemonTrace.log"},
    {28, "$R/var/lib/tarsel/logs/DeduplicationTrace.log"},
    {29, "$R/var/lib/tarsel/logs/DedupTrace.log"},
    {30, "$R/var/lib/tarsel/logs/InteractiveSession.log"},
    {31, "$R/var/lib/tarsel/logs/ScheduledBackupSession.log"},
    {32, "$R/var/lib/tarsel/users/%@/UserDetails.plist"},
    {33, "$H/.local/share/tarsel/%@/LoginDetails.plist"},
    {34, "$H/.local/share/tarsel/LastUserLoginDetails.plist"},
    {35, "$R/var/lib/tarsel/ThinClient.plist"},
    {36, "$H/.local/share/tarsel/EnumerationVerifySelection.plist"},
    {37, "$R/var/lib/tarsel/users/acct/MVThrottle"},
    {38, "$R/var/lib/tarsel/users/acct/VexloThrottle"},
    {39, "$R/var/lib/tarsel/users/acct/Scheduler/MVThrottle"},
    {40, "$R/var/lib/tarsel/logs"},
    {41, "$H/.local/share/tarsel/SessionLogs"},
    {42, "$H/.local/share/tarsel/SessionLogsNew"},
    {43, "$R/var/lib/tarsel/users/acct/InteractiveBackup"},
    {44, "$R/var/lib/tarsel/users/acct/InteractiveBackup/Progress_%@.plist"},
    {45, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestListA.txt"},
    {46, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestListB.txt"},
    {47, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestIncrementListA.txt"},
    {48, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestIncrementListB.txt"},
    {49, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestSizeA.txt"},
    {50, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestSizeB.txt"},
    {51, "$R/var/lib/tarsel/users/acct/ScheduleBackup/RequestListA.txt"},
    {52, "$R/var/lib/tarsel/users/acct/ScheduleBackup/RequestListB.txt"},
    {53, "$R/var/lib/tarsel/users/acct/ScheduleBackup/RequestIncrementListA.txt"},
    {54, "$R/var/lib/tarsel/users/acct/ScheduleBackup/RequestIncrementListB.txt"},
    {55, "$R/var/lib/tarsel/users/acct/ScheduleBackup/RequestSizeA.txt"},
    {56, "$R/var/lib/tarsel/users/acct/ScheduleBackup/RequestSizeB.txt"},
    {57, "$H/.local/share/tarsel/acct/LoginCheck.plist"},
    {58, ""},
    {59, "$H/.local/share/tarsel/acct"},
    {60, "$R/var/lib/tarsel/users/acct"},
    {61, "$H/.local/share/tarsel/LoginInfo.plist"},
    {62, "$R/var/lib/tarsel/SchedulerLoginInfo.plist"},
    {63, "$R/var/lib/tarsel/SchedulerProgress.plist"},
    {64, "$R/var/lib/tarsel/Uninstall.plist"},
    {65, "libexec/tarsel-tunnel"},
    {66, "$R/usr/bin/stunnel4"},
    {67, "$R/run/tarsel/tunnel/tunnel.conf"},
    {68, "$R/run/tarsel/tunnel/tunnel.pid"},
    {69, "libexec/tarsel-sch-tunnel"},
    {70, "$R/usr/bin/stunnel4"},
    {71, "$R/run/tarsel/tunnel/SchedulerTunnel.conf"},
    {72, "$R/run/tarsel/tunnel/SchedulerTunnel.pid"},
    {73, "$R/var/lib/tarsel/users/acct/ScheduleBackup"},
    {74, "$R/var/lib/tarsel/users/acct/ScheduleBackup/Progress_%ld.txt"},
    {75, "$R/var/lib/tarsel/users/acct/ScheduleBackup/ProgressSmall_%ld.txt"},
    {76, "$R/var/lib/tarsel/user-state/%@/Schedules.plist"},
    {77, "$R/var/lib/tarsel/user-state/%@/SchedulerState.plist"},
    {78, "$R/var/lib/tarsel/users/%@/LDB"},
    {79, "%@/TarselLocal/%@/LDB"},
    {80, "$R/var/lib/tarsel/users/%@/LDB/LDBDetails.plist"},
    {81, "$R/var/lib/tarsel/users/acct/LDBTemp"},
    {82, "$R/var/lib/tarsel/LDBPollFlag.plist"},
    {83, "$R/var/lib/tarsel/LDBLocalPollFlag.plist"},
    {84, "$R/var/lib/tarsel/LDBMerge"},
    {85, "$R/var/lib/tarsel/LDBListing"},
    {86, "$R/var/lib/tarsel/LDBSearchMerge"},
    {87, "$H/.local/share/tarsel/acct/SyncError.txt"},
    {88, "$R/var/lib/tarsel/LogoutState.plist"},
    {89, "$R/var/lib/tarsel/users/%@/BackupFailCount.plist"},
    {90, "$R/opt/tarsel/bin/TarselMonitor"},
    {91, "TarselMonitor"},
    {92, "$R/run/tarsel/LogoutCommandOutput.txt"},
    {93, "$R/var/lib/tarsel/users/acct/Tempd.txt"},
    {94, "$R/var/lib/tarsel/users/acct/TempdOne.txt"},
    {95, "$R/var/lib/tarsel/ApplicationStatus.txt"},
    {96, "tarsel"},
    {97, "$R/var/lib/tarsel/shared/Proxy-setting.plist"},
    {98, "$R/run/tarsel/RSyncCancel"},
    {99, "$R/var/lib/tarsel/LDBListing/%@_error.txt"},
    {100, "$R/var/lib/tarsel/LDBListing/%@_source.txt"},
    {101, "$R/var/lib/tarsel/LDBListing/%@_destination.txt"},
    {102, "$R/run/tarsel/LDBRSyncCancel"},
    {103, "$R/var/lib/tarsel/tunnel/LDBListingTunnel.conf"},
    {104, "$R/run/tarsel/LDBListingTunnel.pid"},
    {105, "$R/var/lib/tarsel/LoggedInUserNames.plist"},
    {106, "$R/var/lib/tarsel/users/acct/keys/EncryptionKey"},
    {107, "$R/var/lib/tarsel/users/acct/keys/DefaultKey.plist"},
    {108, "$R/var/lib/tarsel/users/acct/keys/TempEncryptionKey"},
    {109, "$R/var/lib/tarsel/users/acct/keys/DecryptionKey"},
    {110, "$R/var/lib/tarsel/users/acct/TSVexloUserDetails.plist"},
    {111, "$R/var/lib/tarsel/users/acct/keys/EncKey"},
    {112, "$R/var/lib/tarsel/users/acct/CDP/CDPTemp.txt"},
    {113, "$R/var/lib/tarsel/user-state/%@/%@-CDP.plist"},
    {114, "$H/.local/share/tarsel/LastSyncUserLoginDetails.plist"},
    {115, "$R/var/lib/tarsel/users/acct/UserInfo.plist"},
    {116, "$R/var/lib/tarsel/users/acct/DeviceInfo.plist"},
    {117, "$R/var/lib/tarsel/RootDeviceInfo.plist"},
};

// Expected paths of TSSupportFileManager for codes 0 to 121. The numbers are not shared with the
// daemon table: 9 is the data folder here but SourceA.txt there. The same file can also come back
// in another form: 54 keeps %@ for the home folder where daemon code 114 has it filled in, and 36
// fills in the account where daemon code 32 does not. 44 is Progress_%d.plist here and
// Progress_%@.plist there, so the two need different filling. Some codes share a path, such as 0
// and 5.
const Row kSupportRows[] = {
    {0, "$P/.local/share/tarsel/appDefaultSettings.plist"},
    {1, "$P/.local/share/tarsel/acct/restoreSetSizeFileTS.plist"},
    {2, "$P/.local/share/tarsel/acct/restoreReferenceFileTS.plist"},
    {3, "$P/.local/share/tarsel/acct/restoreReferenceFileSnapShot.plist"},
    {4, "$P/.config/tarsel/ApplicationPreferences.plist"},
    {5, "$P/.local/share/tarsel/appDefaultSettings.plist"},
    {6, "$P/.local/share/tarsel/acct/DestinationDrivePermissionCheck.txt"},
    {7, "$P/.local/share/tarsel/acct/DestinationDrive.txt"},
    {8, "%@/.local/share/tarsel/WifzUrare.plist"},
    {9, "$R/var/lib/tarsel"},
    {10, "%@/.local/share/tarsel"},
    {11, "$P/.local/share/tarsel/acct/UserStatusForDedup.plist"},
    {12, "$R/var/lib/tarsel/shared/DaemonPreferences.plist"},
    {13, "%@/.config/tarsel/ShortcutPreferences.plist"},
    {14, "%@/.local/share/tarsel/Shortcuts"},
    {15, "$P/.local/share/tarsel/acct/Operation/SourceA.txt"},
    {16, "$P/.local/share/tarsel/acct/Operation/SourceB.txt"},
    {17, "$P/.local/share/tarsel/acct/Operation/Engine1Error.txt"},
    {18, "$P/.local/share/tarsel/acct/Operation/Engine2Error.txt"},
    {19, "$P/.local/share/tarsel/acct/NodeChecklist.plist"},
    {20, "$P/.local/share/tarsel/acct/backupReferenceFile.plist"},
    {21, "$P/.local/share/tarsel/acct/localBackupReferenceFile.plist"},
    {22, "$R/var/lib/tarsel/users/acct/tempLocalBackupReferenceFile.plist"},
    {23, "$R/var/lib/tarsel/ApplicationStatus.plist"},
    {24, "tarsel"},
    {25, "$R/var/lib/tarsel/MultiplePCState.plist"},
    {26, "$R/var/lib/tarsel/logs/InteractiveTrace.log"},
    {27, "$R/var/lib/tarsel/logs/AppInterfaceTrace.log"},
    {28, "$R/var/lib/tarsel/user-state/%@/MonitorTrace.log"},
    {29, "$R/var/lib/tarsel/logs/DaemonTrace.log"},
    {30, "$R/var/lib/tarsel/logs/DeduplicationTrace.log"},
    {31, "$R/var/lib/tarsel/logs/RemoteTrace.log"},
    {32, "$R/var/lib/tarsel/logs/ScheduleTrace.log"},
    {33, "$R/var/lib/tarsel/logs/OperationTrace.log"},
    {34, "$R/var/lib/tarsel/logs/InteractiveSession.log"},
    {35, "$R/var/lib/tarsel/logs/ScheduledBackupSession.log"},
    {36, "$R/var/lib/tarsel/users/acct/UserDetails.plist"},
    {37, "$R/var/lib/tarsel/users/acct/UserInfo.plist"},
    {38, "$P/.local/share/tarsel/%@/LoginDetails.plist"},
    {39, "$R/var/lib/tarsel/users/acct/SyncDetails.plist"},
    {40, "$R/var/lib/tarsel/logs"},
    {41, "$P/.local/share/tarsel/SessionLogs"},
    {42, "$P/.local/share/tarsel/SessionLogsNew"},
    {43, "$R/var/lib/tarsel/users/acct/InteractiveBackup"},
    {44, "$R/var/lib/tarsel/users/acct/InteractiveBackup/Progress_%d.plist"},
    {45, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestListA.txt"},
    {46, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestListB.txt"},
    {47, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestIncrementListA.txt"},
    {48, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestIncrementListB.txt"},
    {49, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestSizeA.txt"},
    {50, "$R/var/lib/tarsel/users/acct/InteractiveBackup/RequestSizeB.txt"},
    {51, "$P/.local/share/tarsel/acct/LoginCheck.plist"},
    {52, "$P/.local/share/tarsel/LastUserLoginDetails.plist"},
    {53, "$R/var/lib/tarsel/ThinClient.plist"},
    {54, "%@/.local/share/tarsel/LastSyncUserLoginDetails.plist"},
    {55, "$R/var/lib/tarsel/sync/SyncFolderReference.plist"},
    {56, "$R/var/lib/tarsel/sync/SyncUnlink.plist"},
    {57, "$R/var/lib/tarsel/sync/SyncEnableState.plist"},
    {58, "$P/.local/share/tarsel/acct"},
    {59, "$R/var/lib/tarsel/users/acct"},
    {60, "%@/.local/share/tarsel/LoginInfo.plist"},
    {61, "libexec/tarsel-tunnel"},
    {62, "$R/usr/bin/stunnel4"},
    {63, "$R/run/tarsel/tunnel/tunnel.conf"},
    {64, "$R/usr/bin/stunnel4"},
    {65, "$R/run/tarsel/tunnel/tunnel.pid"},
    {66, "$R/var/lib/tarsel/users/acct/MVThrottle"},
    {67, "$R/var/lib/tarsel/users/acct/VexloThrottle"},
    {68, "$R/var/lib/tarsel/user-state/%@/Schedules.plist"},
    {69, "$R/var/lib/tarsel/user-state/%@/SchedulerState.plist"},
    {70, "$R/run/tarsel/tunnel/SchedulerTunnel.conf"},
    {71, "$R/run/tarsel/tunnel/SchedulerTunnel.pid"},
    {72, "$R/var/lib/tarsel/RemoteEnumeration/FileList.txt"},
    {73, "$R/var/lib/tarsel/users/acct/LDB"},
    {74, "$R/var/lib/tarsel/users/acct/LDB/LDBDetails.plist"},
    {75, "$R/var/lib/tarsel/users/acct/LDBTemp"},
    {76, "$R/var/lib/tarsel/LDBPollFlag.plist"},
    {77, "/media/usb/TarselLocal/acct/LDB"},
    {78, "/media/usb/TarselWifi/acct/LDB"},
    {79, "$R/var/lib/tarsel/users/acct/LDBLocal/LDBDetails.plist"},
    {80, "$R/var/lib/tarsel/users/acct/LDBLocalTemp"},
    {81, "$R/var/lib/tarsel/LDBLocalPollFlag.plist"},
    {82, "$P/.local/share/tarsel/acct/backupSetSizeFile.plist"},
    {83, "$P/.local/share/tarsel/acct/localBackupSetSizeFile.plist"},
    {84, "$P/.local/share/tarsel/acct/restoreSetSizeFile.plist"},
    {85, "$P/.local/share/tarsel/acct/restoreSetSizeFileSnapShot.plist"},
    {86, "$P/.local/share/tarsel/BackupsetSizeFlag.txt"},
    {87, "$P/.local/share/tarsel/LocalBackupsetSizeFlag.txt"},
    {88, "$P/.local/share/tarsel/acct/SyncError.txt"},
    {89, "$R/var/lib/tarsel/users/acct/SyncCommandOutput.txt"},
    {90, "$R/var/lib/tarsel/users/acct/Temp.txt"},
    {91, "$R/var/lib/tarsel/users/acct/TempOne.txt"},
    {92, ""},
    {93, ""},
    {94, "$R/var/lib/tarsel/shared/Proxy-setting.plist"},
    {95, "$R/var/lib/tarsel/LoggedInUserNames.plist"},
    {96, "$R/var/lib/tarsel/users/acct/keys/EncryptionKey"},
    {97, "$R/var/lib/tarsel/users/acct/keys/DefaultKey.plist"},
    {98, "$R/var/lib/tarsel/users/acct/keys/TempEncryptionKey"},
    {99, "$R/var/lib/tarsel/users/acct/keys/DecryptionKey"},
    {100, "$R/var/lib/tarsel/users/acct/TSVexloUserDetails.plist"},
    {101, "$R/run/tarsel/RSyncCancel"},
    {102, "$R/var/lib/tarsel/logs/WebManagement.log"},
    {103, "$R/var/lib/tarsel/users/acct/SelectiveSync.plist"},
    {104, "$R/var/lib/tarsel/logs/SyncDaemonTrace.log"},
    {105, "$R/var/lib/tarsel/users/acct/RestoreThrottle"},
    {106, "$R/var/lib/tarsel/EncPrefKey.plist"},
    {107, "$R/var/lib/tarsel/users/acct/keys/EncKey"},
    {108, "$R/var/lib/tarsel/user-state/%@/%@-CDP.plist"},
    {109, "$P/.local/share/tarsel/acct/LocalDriveUsedSpace.txt"},
    {110, "$P/.config/tarsel/MonitorPreferences.plist"},
    {111, "$P/.local/share/tarsel/acct/restoreReferenceFile.plist"},
    {112, "$P/.local/share/tarsel/acct/localRestoreReferenceFile.plist"},
    {113, "$P/.local/share/tarsel/acct/DrivePermissions.plist"},
    {114, "$P/.local/share/tarsel/acct/localRestoreSetSizeFile.plist"},
    {115, "$R/var/lib/tarsel/DatabaseReIndexingStatus.plist"},
    {116, "$R/var/lib/tarsel/users/acct/BackupFailCount.plist"},
    {117, "$R/var/lib/tarsel/users/acct/DeviceInfo.plist"},
    {118, "$R/var/lib/tarsel/RootDeviceInfo.plist"},
    {119, "%@/TarselLocal/dbpaths.xml"},
    {120, "$P/.local/share/tarsel/acct/networkBackupReferenceFile.plist"},
    {121, "/media/usb/TarselLocal/acct"},
};

// Holds what both catalogs are built on: a temporary root, two accounts with separate homes, and a
// console user. The daemon test reaches its home folder through the console user, the support test
// through a profile name, and resolve turns a table row into the path expected for that home.
class PathCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TARSEL_KEY_TABLE");
    // A loaded table is kept for the process, so without this the catalogs could read values
    // cached from an earlier test's own table. With the variable unset, the next lookup reads the
    // shipped one.
    resetKeyTableForTesting();
    // The homes lie inside the temporary root and differ from each other. A catalog that took the
    // wrong account would give home/bob where home/alice is expected, and the rows that start at a
    // home folder would fail.
    accounts.add("alice", 1000, root.at("home/alice"));
    accounts.add("bob", 1001, root.at("home/bob"));
  }
  // Fills $R first, then $H and $P, both with the same home. One function can serve both tables
  // because the daemon rows use $H and the support rows $P, never the other. Later passes also go
  // over text put in by earlier ones, so neither the root path nor the home may contain a later
  // token. For "$H/.local/share/tarsel" and a home of /tmp/t/home/alice the result is
  // /tmp/t/home/alice/.local/share/tarsel.
  std::string resolve(const char* expected, const std::string& home) {
    return expand(expand(expand(expected, "$R", root.path()), "$H", home), "$P", home);
  }
  test::TempRoot root;
  FakeAccounts accounts;
  // The daemon catalog is told of alice only through this object, so the name has to match an
  // account added in SetUp for the $H rows to hold.
  FakeConsoleUser console{{std::string("alice")}};
};

TEST_F(PathCatalogTest, EveryDaemonCodeResolvesUnderTheRoot) {
  TarselDaemonFilePaths paths(console, accounts);
  // Set before the first lookup, since rows with users/acct or tarsel/acct in them depend on it;
  // the rows that keep %@ come out unfilled even so.
  paths.setGTarselUserName("acct");
  // The loop sees only what the table lists, so a lost row would go unnoticed without this count.
  // Codes 0 to 117 make 118 rows; a new code needs its row and a higher count. A wrong count ends
  // the test here, while a wrong path in the loop is reported and the next code still runs.
  ASSERT_EQ(std::size(kDaemonRows), 118u);
  for (const Row& row : kDaemonRows)
    EXPECT_EQ(paths.pathForApplicationFile(row.code), resolve(row.expected, root.at("home/alice")))
        << "code " << row.code;
}

// The profile is bob while the console user is alice, so the $P rows hold only if the home comes
// from the profile name. The manager is given the accounts but no console user.
TEST_F(PathCatalogTest, EverySupportCodeResolvesUnderTheRoot) {
  TSSupportFileManager files(accounts);
  files.setTarselUserName(std::string("acct"));
  files.setProfileName("bob");
  // The drive is used as given, with no root in front although it starts with a slash: 77 is
  // /media/usb/TarselLocal/acct/LDB, and 78 is the same with TarselWifi. Code 119 still begins
  // with %@ even though a drive is set here.
  files.setDestinationDrive(std::string("/media/usb"), false);
  ASSERT_EQ(std::size(kSupportRows), 122u);
  // One manager answers all the rows in turn, so a lookup that changed its state would show up in
  // the rows after it.
  for (const Row& row : kSupportRows)
    EXPECT_EQ(files.pathForApplicationFile(row.code), resolve(row.expected, root.at("home/bob")))
        << "code " << row.code;
}

}  // namespace
}  // namespace tarsel
