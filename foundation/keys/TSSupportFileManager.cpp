/*
 * Answers numbered path requests from state held in the object. A code indexes a constant table
 * whose row names a key and a fill form; pathForApplicationFile hands that row to
 * evaluatePathCatalogEntry with a callback that reads the home folder, account name and
 * destination drive from the fields. The setters write those fields and no finished path is
 * cached, so an answer reflects the fields as they stand at the call. Account, profile and drive
 * therefore have to be set before asking for a path whose form uses them.
 */
#include "foundation/keys/TSSupportFileManager.h"

#include <array>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/PathCatalogForm.h"
#include "foundation/runtime/TraceHook.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// Code -> key and form (see PathCatalogForm.h). The index is the code.
//
// One key table serves the daemon and the monitor, and the per-user values of
// that table begin with the home folder ("%@/.local/share/tarsel/..."), since
// the daemon (root) cannot use "~". Entries marked "profile home" therefore
// fill the profile's home folder first where a per-user program would have
// relied on "~"; entries marked "account only" follow the daemon catalog's
// machine-wide value of the same key.
constexpr std::array<PathCatalogEntry, TSSupportFileManager::kHighestCode + 1> kCatalog = {{
    {"ApplicationUserDefault", "P"},                  // 0
    {"RestoreSetSizePathTS", "PUs"},                  // 1
    {"RestoresetPathTS", "PUs"},                      // 2
    {"RestoresetPathSnapShot", "PUs"},                // 3
    {"ApplicationPreferenceFile", "P"},               // 4
    {"MonitorUserDefaultsFile", "Ps"},                // 5
    {"DestinationDrivePermissionCheck", "PUs"},       // 6
    {"DestinationDrivePath", "PUs"},                  // 7
    {"WifzUrarePath", "s"},                           // 8
    {"ApplicationRootFolderPath", ""},                // 9
    {"ApplicationUserFolderPath", "s"},               // 10
    {"UserStatusForDedup", "PUs"},                    // 11
    {"DeamonPreferencePath", ""},                     // 12
    {"ShortcutPreferencePath", "s"},                  // 13
    {"ShortcutPath", "s"},                            // 14
    {"SourceAFilePath", "PUs"},                       // 15 profile home
    {"SourceBFilePath", "PUs"},                       // 16 profile home
    {"Engine1ErrorPath", "PUs"},                      // 17 profile home
    {"Engine2ErrorPath", "PUs"},                      // 18 profile home
    {"NodeChecklistPath", "PU"},                      // 19 profile home
    {"BackupsetPath", "PUs"},                         // 20
    {"LocalBackupsetPath", "PUs"},                    // 21
    {"TempLocalBackupsetPath", "Us"},                 // 22
    {"ApplicationStatusPath", ""},                    // 23
    {"ApplicationFolderName", ""},                    // 24
    {"MultiplePCStateFilePath", ""},                  // 25
    {"InteractiveTraceFilePath", ""},                 // 26
    {"AppInterfaceTraceFilePath", ""},                // 27
    {"MonitorTraceFilePath", ""},                     // 28 (a template: each user's own)
    {"DaemonTraceFilePath", ""},                      // 29
    {"DeduplicationTraceFilePath", ""},               // 30
    {"RemoteTraceFile", ""},                          // 31
    {"ScheduleTraceFilePath", ""},                    // 32
    {"OperationTraceFilePath", ""},                   // 33
    {"InteractiveSessionLog", ""},                    // 34
    {"ScheduledBackupLog", ""},                       // 35
    {"UserDetailsPath", "U"},                         // 36
    {"UserInfoPath", "U"},                            // 37
    {"LoginDetailsFilePath", "Pks"},                  // 38
    {"SyncDetailsFilePath", "Us"},                    // 39
    {"LogsFolderPath", ""},                           // 40
    {"SessionLogsFolderPath", "Ps"},                  // 41
    {"SessionLogsNewFolderPath", "Ps"},               // 42
    {"InteractiveBackupFolderPath", "Us"},            // 43 account only
    {"InteractiveBackupProgressFilePath", "Uds"},     // 44
    {"InteractiveBackupRequestListA", "Us"},          // 45
    {"InteractiveBackupRequestListB", "Us"},          // 46
    {"InteractiveBackupRequestIncrementListA", "Us"}, // 47
    {"InteractiveBackupRequestIncrementListB", "Us"}, // 48
    {"InteractiveBackupRequestSizeA", "Us"},          // 49
    {"InteractiveBackupRequestSizeB", "Us"},          // 50
    {"LoginCheckilePath", "PUs"},                     // 51 profile home
    {"LastUserLoginDetailsFilePath", "Ps"},           // 52 profile home
    {"ThinClientFilePath", ""},                       // 53
    {"LastSyncUserLoginDetailsFilePath", "s"},        // 54
    {"SyncFolderReference", "s"},                     // 55
    {"SyncUnlinkFilePath", "s"},                      // 56
    {"SyncEnableStateFilePath", "s"},                 // 57
    {"UserFolder", "PUs"},                            // 58
    {"RootUserFolder", "U"},                          // 59
    {"LoginInfo", "s"},                               // 60
    {"STunnelRelativePath", ""},                      // 61
    {"STunnelPath", "s"},                             // 62
    {"STunnelConfName", "Ps"},                        // 63
    {"SchedulerSTunnelPath", ""},                     // 64
    {"STunnelPIDName", "Ps"},                         // 65
    {"BandwidthThrottleFilePath", "Us"},              // 66
    {"BandwidthThrottleFilePathForVexlo", "Us"},      // 67
    {"SchedulerSettingsFile", ""},                    // 68
    {"SchedulerState", ""},                           // 69
    {"SchedulerSTunnelConfName", ""},                 // 70
    {"SchedulerSTunnelPIDName", ""},                  // 71
    {"RemoteEnumerationFileListPath", "s"},           // 72
    {"LDBFolder", "U"},                               // 73
    {"LDBDetailsFilePath", "U"},                      // 74
    {"LDBTempFolderPath", "U"},                       // 75
    {"BGFilePath", "s"},                              // 76
    {"LDBLocalFolder", "DU"},                         // 77
    {"WifiLDBLocalFolder", "DU"},                     // 78
    {"LDBDetailsLocalFilePath", "U"},                 // 79
    {"LDBTempLocalFolderPath", "U"},                  // 80
    {"BGLocalFilePath", "s"},                         // 81
    {"BackupsetSizePath", "PUs"},                     // 82
    {"LocalBackupsetSizePath", "PUs"},                // 83
    {"RestoreSetSizePath", "PUs"},                    // 84
    {"RestoresetSizePathSnapShot", "PUs"},            // 85
    {"BackupsetSizeFlagPath", "Ps"},                  // 86 profile home
    {"LocalBackupsetSizeFlagPath", "Ps"},             // 87 profile home
    {"SyncErrorFile", "PUs"},                         // 88 profile home
    {"SyncCommandOutput", "Us"},                      // 89
    {"TempFile", "Us"},                               // 90
    {"TempFileOne", "Us"},                            // 91
    {nullptr, ""},                                    // 92
    {nullptr, ""},                                    // 93
    {"ProxySetting", "s"},                            // 94
    {"LoggedInUserNamesListPath", ""},                // 95
    {"EncryptionKeyPath", "Us"},                      // 96
    {"DefaultKeyPath", "Us"},                         // 97
    {"TempEncryptionKeyPath", "Us"},                  // 98
    {"DecryptionKeyPath", "Us"},                      // 99
    {"VexloUserDetails", "Us"},                       // 100
    {"RSyncCancelFilePath", "s"},                     // 101
    {"WebManagementLogFilePath", ""},                 // 102
    {"SelectiveSyncFilePath", "Us"},                  // 103
    {"SyncDaemonTraceLogFilePath", ""},               // 104
    {"ApplicationBandwidthThrottleForRestore", "U"},  // 105
    {"EncPrefKeyPath", "s"},                          // 106
    {"EncKeyPath", "Us"},                             // 107
    {"CDPFilePath", ""},                              // 108
    {"LocalDriveUsedSpace", "PU"},                    // 109
    {"MonitorPreferenceFile", "P"},                   // 110
    {"RestoresetPath", "PUs"},                        // 111
    {"LocalRestoresetPath", "PUs"},                   // 112
    {"DrivePermissions", "PUs"},                      // 113
    {"LocalRestoreSetSizePath", "PUs"},               // 114
    {"DatabaseReIndexingStatusPath", ""},             // 115
    {"BackupFailCountFilePath", "U"},                 // 116
    {"DeviceInfoPath", "U"},                          // 117
    {"RootDeviceInfoPath", ""},                       // 118
    {"DBPathXMLFilePath", "kU"},                      // 119
    {"NetworkBackupsetPath", "PUs"},                  // 120
    {"LocalFolderForDestinationDrive", "DU"},         // 121
}};

}  // namespace

// Only the reference to the accounts is kept, and setProfileName uses it later for the home
// lookup. The name, profile, home and drive fields start as empty strings.
TSSupportFileManager::TSSupportFileManager(const Accounts& accounts) : accounts_(accounts) {}

// Writes both copies of the account name, so a different value given earlier to setUserName is
// overwritten. Paths are filled from gTarselUserName_ alone. An empty but present name is stored
// like any other; only nullopt keeps the old values.
void TSSupportFileManager::setTarselUserName(const std::optional<std::string>& name) {
  if (!name) return;
  gTarselUserName_ = *name;
  guserName_ = *name;
}

// Changes what userName() reports and leaves the paths alone, because the 'U' letter reads the
// other copy. After setTarselUserName("a") and setUserName("b"), userName() is "b" while paths are
// still filled with "a".
void TSSupportFileManager::setUserName(const std::optional<std::string>& name) {
  if (name) guserName_ = *name;
}

// Keeps the profile name and its home folder in step: each call replaces both, whether or not the
// lookup succeeds. The home is resolved once here and then reused, so a later change of the
// profile's home folder in the system shows up in paths only after another call.
void TSSupportFileManager::setProfileName(const std::string& name) {
  profile_ = name;
  if (auto home = accounts_.homeOf(name)) {
    homeDirectory_ = *home;
    return;
  }
  reportTrace(fillPlaceholders("Could not fetch home directory for profile %@", {name}));
  // The fallback replaces the home of the previous profile, which would otherwise stay in use
  // under the new name. For an unknown profile "p1", a value "%@/x" filled with form "P" becomes
  // "p1/x", a path without a leading slash.
  homeDirectory_ = name;
}

// The drive is stored as given, without a check that it exists, and is read by the rows whose form
// contains 'D', such as code 77 with "DU". Passing nullopt keeps the earlier drive, so it cannot
// be used to clear it; an empty string does that.
void TSSupportFileManager::setDestinationDrive(const std::optional<std::string>& path, bool /*isChanged*/) {
  if (path) gDestinationDrive_ = *path;
}

std::string TSSupportFileManager::applicationName() const { return MVLocalizedString("ApplicationFullName"); }

// Reads the file again at each call, so changes on disk are seen at once, at the price of a read
// and a parse per key. The path for code 52 is filled with the home folder only, so setProfileName
// has to run first while the account name plays no part. An unreadable file and a missing member
// both give an empty string value, and the caller cannot tell the two apart.
Value TSSupportFileManager::loginDetailForKey(std::string_view key) const {
  auto details = readPlistFile(pathForApplicationFile(52));
  if (!details) return Value("");
  const Value* member = details->get(key);
  // The member is copied out because the pointer refers to data held by details, which is
  // destroyed on return.
  return member ? *member : Value("");
}

// Checks the range, then evaluates the row at that index. For code 1 with form "PUs", home
// "/home/u1" and account "acc", a value "%@/x/%@" becomes "/home/u1/x/acc" and is then
// standardized. Code 38 with "Pks" fills the home and leaves the next "%@" for the caller; code 44
// with "Uds" fills the account and then puts a literal "%d". Codes 92 and 93 have no key and give
// the empty string.
std::string TSSupportFileManager::pathForApplicationFile(std::int32_t code) const {
  // Compared unsigned, so a negative code is out of range too.
  if (static_cast<std::uint32_t>(code) > static_cast<std::uint32_t>(kHighestCode)) return "";
  // The code is the row's position, so inserting or removing a row in the middle would shift the
  // codes after it. If kHighestCode grew without a matching row, the extra element would have a
  // null key and yield an empty path.
  return evaluatePathCatalogEntry(kCatalog[static_cast<std::size_t>(code)],
                                  [this](char letter) -> std::optional<std::string> {
                                    // These cases return the field even when it is empty, so a
                                    // setter that was not called does not make the path empty:
                                    // "%@/x" with no profile set becomes "/x". Only the default
                                    // case gives nullopt, which makes evaluatePathCatalogEntry
                                    // drop the whole path. A new letter in the table therefore
                                    // needs a case here or a built-in meaning in the evaluator.
                                    switch (letter) {
                                      case 'P': return homeDirectory_;
                                      case 'U': return gTarselUserName_;
                                      case 'D': return gDestinationDrive_;
                                      default: return std::nullopt;
                                    }
                                  });
}

}  // namespace tarsel
