#pragma once
// SettingLocks: the locks an administrator account puts on settings,
// schedule fields, backup sets and the periodic cleanup of its sub-accounts.
// They arrive as a lock string (one digit per position) or a list of
// positions, are kept in the account's lock file (key "lockDetailsPath",
// root's, 0644, written atomically: the monitors read it), and keep a
// propagated change away from a locked field.
//
// Positions: 0 "chk_cdp", 1 "chk_7dayalert", 2 "chk_pwroff", 3 "chk_wake",
// 4 "chk_asksave", 5 "chk_update", 6 "chk_autopause", 9 "exclude",
// 10-15 "nxttrftimeDB" "freqDB" "cutoffDB" "emailDB" "desknotiDB"
// "missschDB" (the online schedule), 16-21 the same with "LB" (the local
// schedule), 22 "Default BackupSet", 23 "LocalBackupSet", 24 "arch_cleanup",
// 25 "fail_val", 27 "verify_bkset", 28 "stop_schedule_backup",
// 29 "notify_missing", 30 "chk_multiupld", 31 "start_monitor",
// 32 "use_menuicons", 33 "show_hidden"; 7, 8, 26 and 34 on name nothing.
//
// Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::remote::SettingLocks {

// The lock name of a position; none for a position without one.
std::optional<std::string> nameOfPosition(long position);

// Lock name -> 0/1 for every named position the string reaches (a character
// that is not a digit reads 0).
Value getLockState(std::string_view lockString);
// Lock name -> `locked` for every named position of a comma-separated list.
Value fetchLockSettings(std::string_view positions, bool locked);

// The account's lock file; "" for an account that is no plain name.
std::string lockFilePath(const std::string& account);
// Replaces the account's lock file with `locks` (root's, 0644, atomic).
Status writeLockDetails(const Value& locks, const std::string& account);
// The account's locks; none when the file is missing or unreadable (no locks).
std::optional<Value> readLockDetails(const std::string& account);

// Whether a propagated change of `fieldKey` may be applied: no when the lock
// guarding it is set in `locks` (none: nothing is locked). With a backup-set
// name, the key is the schedule field of that set ("LB" for
// "LocalBackupSet", "DB" for any other).
bool shouldAcceptPropagationChanges(const std::optional<Value>& locks, const std::string& fieldKey,
                                    const std::optional<std::string>& backupSet);

}  // namespace tarsel::remote::SettingLocks
