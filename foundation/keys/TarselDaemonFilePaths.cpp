/*
 * Maps the daemon's numbered files to paths. A code picks a row of a constant table, and
 * evaluatePathCatalogEntry fills the row's key value with what the callback supplies: the console
 * user's home folder, looked up afresh for each path that needs it, and the account name stored in
 * the object. The account name is guarded by a mutex and handed out as a copy. The numbering is
 * separate from that of TSSupportFileManager: "SourceAFilePath" is code 9 here and 15 there, so a
 * code must be used with its own catalog.
 */
#include "foundation/keys/TarselDaemonFilePaths.h"

#include <array>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/PathCatalogForm.h"

namespace tarsel {

namespace {

// Code -> key and form (see PathCatalogForm.h). The index is the code.
constexpr std::array<PathCatalogEntry, TarselDaemonFilePaths::kHighestCode + 1> kCatalog = {{
    {"RemoteTraceFile", ""},                                  // 0
    {"ApplicationUserDefault", "H"},                          // 1
    {"ApplicationRootFolderPath", ""},                        // 2
    {"ApplicationUserFolderPath", "H"},                       // 3
    {"DeamonPreferencePath", ""},                             // 4
    {"ApplicationPreferenceFile", "H"},                       // 5
    {"ShortcutPreferencePath", "H"},                          // 6
    {"ShortcutPath", "H"},                                    // 7
    {"UserStatusForDedup", "HUs"},                            // 8
    {"SourceAFilePath", "HU"},                                // 9
    {"SourceBFilePath", "HU"},                                // 10
    {"Engine1ErrorPath", "HU"},                               // 11
    {"Engine2ErrorPath", "HU"},                               // 12
    {"SchedulerSourceAFilePath", "U"},                        // 13
    {"SchedulerSourceBFilePath", "U"},                        // 14
    {"SchedulerEngine1ErrorPath", "U"},                       // 15
    {"SchedulerEngine2ErrorPath", "U"},                       // 16
    {"NodeChecklistPath", "HU"},                              // 17
    {"BackupsetPath", "HU"},                                  // 18
    {"RestoresetPath", "HU"},                                 // 19
    {"ApplicationStatusPath", ""},                            // 20
    {"MultiplePCStateFilePath", ""},                          // 21
    {"InteractiveTraceFilePath", ""},                         // 22
    {"OperationTraceFilePath", ""},                           // 23
    {"AppInterfaceTraceFilePath", ""},                        // 24
    {"ScheduleTraceFilePath", ""},                            // 25
    {"MonitorTraceFilePath", ""},                             // 26 (a template: each user's own)
    {"DaemonTraceFilePath", ""},                              // 27
    {"DeduplicationTraceFilePath", ""},                       // 28
    {"OldDeduplicationTraceFilePath", ""},                    // 29
    {"InteractiveSessionLog", ""},                            // 30
    {"ScheduledBackupLog", ""},                               // 31
    {"UserDetailsPath", "k"},                                 // 32
    {"LoginDetailsFilePath", "Hk"},                           // 33
    {"LastUserLoginDetailsFilePath", "H"},                    // 34
    {"ThinClientFilePath", ""},                               // 35
    {"EnumerationVerifySelectionSettings", "H"},              // 36
    {"BandwidthThrottleFilePath", "U"},                       // 37
    {"BandwidthThrottleFilePathForVexlo", "Us"},              // 38
    {"SchedulerBandwidthThrottleFilePath", "U"},              // 39
    {"LogsFolderPath", ""},                                   // 40
    {"SessionLogsFolderPath", "H"},                           // 41
    {"SessionLogsNewFolderPath", "H"},                        // 42
    {"InteractiveBackupFolderPath", "U"},                     // 43
    {"InteractiveBackupProgressFilePath", "U"},               // 44
    {"InteractiveBackupRequestListA", "U"},                   // 45
    {"InteractiveBackupRequestListB", "U"},                   // 46
    {"InteractiveBackupRequestIncrementListA", "U"},          // 47
    {"InteractiveBackupRequestIncrementListB", "U"},          // 48
    {"InteractiveBackupRequestSizeA", "U"},                   // 49
    {"InteractiveBackupRequestSizeB", "U"},                   // 50
    {"ScheduleBackupRequestListA", "U"},                      // 51
    {"ScheduleBackupRequestListB", "U"},                      // 52
    {"ScheduleBackupRequestIncrementListA", "U"},             // 53
    {"ScheduleBackupRequestIncrementListB", "U"},             // 54
    {"ScheduleBackupRequestSizeA", "U"},                      // 55
    {"ScheduleBackupRequestSizeB", "U"},                      // 56
    {"LoginCheckilePath", "HU"},                              // 57
    {nullptr, ""},                                            // 58
    {"UserFolder", "HUs"},                                    // 59
    {"RootUserFolder", "U"},                                  // 60
    {"LoginInfo", "H"},                                       // 61
    {"SchedulerLoginInfo", ""},                               // 62
    {"SchedulerProgress", ""},                                // 63
    {"UninstallPath", ""},                                    // 64
    {"STunnelRelativePath", ""},                              // 65
    {"STunnelPath", "H"},                                     // 66
    {"STunnelConfName", "H"},                                 // 67
    {"STunnelPIDName", "H"},                                  // 68
    {"SchedulerSTunnelRelativePath", ""},                     // 69
    {"SchedulerSTunnelPath", ""},                             // 70
    {"SchedulerSTunnelConfName", ""},                         // 71
    {"SchedulerSTunnelPIDName", ""},                          // 72
    {"ScheduleBackupFolderPath", "U"},                        // 73
    {"ScheduleBackupProgressFilePath", "Ul"},                 // 74
    {"ScheduleBackupProgressFilePath_ForLessThan3MB", "Ul"},  // 75
    {"SchedulerSettingsFile", ""},                            // 76
    {"SchedulerState", ""},                                   // 77
    {"LDBFolder", ""},                                        // 78
    {"LDBLocalFolder", ""},                                   // 79
    {"LDBDetailsFilePath", "k"},                              // 80
    {"LDBTempFolderPath", "U"},                               // 81
    {"BGFilePath", ""},                                       // 82
    {"BGLocalFilePath", ""},                                  // 83
    {"LDBMergeFolderPath", ""},                               // 84
    {"LDBListingFolder", ""},                                 // 85
    {"LDBSearchMergeFolder", ""},                             // 86
    {"SyncErrorFile", "HU"},                                  // 87
    {"LogoutStatePath", ""},                                  // 88
    {"BackupFailCountFilePath", "k"},                         // 89
    {"MonitorExecPath", ""},                                  // 90
    {"MonitorExecName", ""},                                  // 91
    {"LogoutCommandOutputFilePath", ""},                      // 92
    {"TempdFile", "U"},                                       // 93
    {"TempdFileOne", "U"},                                    // 94
    {"ApplicationStatus", ""},                                // 95
    {"ApplicationFolderName", ""},                            // 96
    {"ProxySetting", ""},                                     // 97
    {"RSyncCancelFilePath", ""},                              // 98
    {"LDBError", "k"},                                        // 99
    {"LDBSource", "k"},                                       // 100
    {"LDBDestination", "k"},                                  // 101
    {"LDBRSyncCancelPath", ""},                               // 102
    {"LDBListingSSLConfFile", ""},                            // 103
    {"LDBListingSSLPIDFile", ""},                             // 104
    {"LoggedInUserNamesListPath", ""},                        // 105
    {"EncryptionKeyPath", "Us"},                              // 106
    {"DefaultKeyPath", "Us"},                                 // 107
    {"TempEncryptionKeyPath", "Us"},                          // 108
    {"DecryptionKeyPath", "Us"},                              // 109
    {"VexloUserDetails", "Us"},                               // 110
    {"EncKeyPath", "Us"},                                     // 111
    {"CDPTempFile", "U"},                                     // 112
    {"CDPFilePath", ""},                                      // 113
    {"LastSyncUserLoginDetailsFilePath", "H"},                // 114
    {"UserInfoPath", "U"},                                    // 115
    {"DeviceInfoPath", "U"},                                  // 116
    {"RootDeviceInfoPath", ""},                               // 117
}};

}  // namespace

// Stores references to the console user and account services and a plain pointer to the login
// history, so all of them must outlive this object. The history may be null, in which case
// consoleUserHome has only the current console user to go by. No lookup happens here; the services
// are first asked when a path needs them.
TarselDaemonFilePaths::TarselDaemonFilePaths(const ConsoleUser& consoleUser, const Accounts& accounts,
                                             const LoginHistoryService* loginHistory)
    : consoleUser_(consoleUser), accounts_(accounts), loginHistory_(loginHistory) {}

// Tries the current console user first and the last recorded one second. A candidate counts only
// when its name is present and not empty and the accounts know a home folder for it, so a current
// user without a known home also falls through to the history. With nobody at the console and "u1"
// as the last recorded user, the home of "u1" is returned. Nothing is cached, so the answer can
// change between two calls when the console user changes.
std::optional<std::string> TarselDaemonFilePaths::consoleUserHome() const {
  if (auto name = consoleUser_.currentConsoleUser(); name && !name->empty())
    if (auto home = accounts_.homeOf(*name)) return home;
  if (loginHistory_)
    if (auto name = loginHistory_->lastConsoleUserName(); name && !name->empty())
      if (auto home = accounts_.homeOf(*name)) return home;
  // Having no home is reported as nullopt and not as an empty string. The evaluator then returns
  // an empty path; with an empty string it would go on and turn "%@/x" into "/x", a location at
  // the top of the file system.
  return std::nullopt;
}

// Checks the range and evaluates the row at that index; -1 converts to 4294967295, which is above
// 117, and is refused. For code 8 with form "HUs", home "/home/u1" and account "acc", a value
// "%@/x/%@" becomes "/home/u1/x/acc" and is then standardized. Code 74 with "Ul" fills the account
// and then a literal "%ld", leaving a format for the caller to complete. Code 58 has no key and
// gives the empty string.
std::string TarselDaemonFilePaths::pathForApplicationFile(std::int32_t code) const {
  // Compared unsigned, so a negative code is out of range too.
  if (static_cast<std::uint32_t>(code) > static_cast<std::uint32_t>(kHighestCode)) return "";
  // The position of a row is its code, so a row added in the middle would renumber the ones after
  // it. A raised kHighestCode without a new row leaves an element with a null key, which yields an
  // empty path.
  return evaluatePathCatalogEntry(kCatalog[static_cast<std::size_t>(code)],
                                  [this](char letter) -> std::optional<std::string> {
                                    // Letters are asked for from left to right and the first
                                    // missing one ends the evaluation, so in an "HU" row the
                                    // account name is not read when there is no home folder.
                                    if (letter == 'H') return consoleUserHome();
                                    // This letter has a value even before setGTarselUserName is
                                    // called: the stored name is then empty, and the path is built
                                    // with nothing in that place. An empty account name does not
                                    // make the path empty, as a missing home folder does.
                                    if (letter == 'U') return gTarselUserName();
                                    return std::nullopt;
                                  });
}

// Gives the path for a user named by the caller, without asking who is at the console or
// consulting the login history. Only code 1 is supported. Any other code and a user without a
// known home both give nullopt, whereas the overload without a user reports failure as an empty
// string, so callers have to test the two results differently.
std::optional<std::string> TarselDaemonFilePaths::pathForApplicationFile(std::int32_t code,
                                                                         const std::string& consoleUser) const {
  if (code != 1) return std::nullopt;
  auto home = accounts_.homeOf(consoleUser);
  if (!home) return std::nullopt;
  // Repeats by hand what row 1 of the table does with form "H": the same key, filled with the home
  // folder and not standardized. The key and the fill are written out here, so a change to that
  // row has to be made in this line too, or the two overloads would disagree for the same user.
  return fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {*home});
}

std::string TarselDaemonFilePaths::applicationName() const { return MVLocalizedString("ApplicationName"); }

// Returns a copy made under the lock. A reference would let the caller read the string after the
// lock is released, while setGTarselUserName might be replacing it on another thread.
std::string TarselDaemonFilePaths::gTarselUserName() const {
  std::lock_guard<std::mutex> g(mu_);
  return tarselUserName_;
}

// Replaces the name under the same lock the getter takes, so a reader sees either the old name or
// the new one in full. Paths already returned are plain strings and keep the old name; those
// evaluated afterwards use the new one.
void TarselDaemonFilePaths::setGTarselUserName(std::string name) {
  std::lock_guard<std::mutex> g(mu_);
  tarselUserName_ = std::move(name);
}

}  // namespace tarsel
