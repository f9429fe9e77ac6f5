#pragma once
// ScheduleDocument: the scheduler document of one profile (local user P) and
// one account (U) between the machine and the web console: one record per
// set, the online set "Default BackupSet_<P>" and the local set
// "LocalBackupSet_<P>", with its next run, days, cut-off and notification
// choices. Built from and applied to the profile's files held in memory
// (ScheduleFiles); reading and writing the files is the settings store's.
//
// A set's schedule is the one item named "<U>: <P>" with the set's backup
// type (0 online, 1 local). A record changes only that set's items:
// network-drive items (type 2) and restore items are never touched, so a
// network job stays single however often records are applied. A record that
// names neither set, and content that holds no record, is refused whole; so
// is a record whose "freq", "nxttrftime", "cutoff", "email", "mailnoti",
// "desknoti" or "misssch" is no text or number (read as "", each would
// delete, switch on or switch off). A schedule's "freq" is "Immediate" only
// as that text, daily only when it names all seven weekdays, and refused
// when it names none; a time that cannot be read is refused, never guessed.
//
// The values of a record are data: each goes into its own member, range
// checked; none names a file or a key. A new item stores no password.
//
// Pure functions of their arguments; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/schedule/TarselScheduleItem.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// One profile's files as a document sees them.
struct ScheduleFiles {
  std::vector<TarselScheduleItem> items;  // the profile user's schedule items
  std::optional<Value> notification;      // notification details (none: no file)
  std::optional<Value> cutoff;            // cut-off details (none: no file)
};

// Who the document is for, and what a new schedule item takes.
struct ScheduleAccount {
  std::string user;     // the account (U)
  std::string profile;  // the local user (P)
  std::string home;     // P's home folder
  bool storageServiceAccount = false;
  std::string vexloServerIP;          // for "userAtServer"
  std::string webServerIP;            // "quotaServerName" when set
  std::optional<Value> lastLogin;     // last-login details ("serverName")
};

namespace ScheduleDocument {

enum class Set { Online, Local };

std::string onlineSetName(const std::string& profile);
std::string localSetName(const std::string& profile);
// "<user>: <profile>": the schedule name of the items a document covers.
std::string scheduleName(const std::string& user, const std::string& profile);

// The document of `account`: XML (the online element, then the local one)
// or an array of record dictionaries. `kind` ("online", "local") names the
// set of the fallback record made when the profile has no item of that
// name; any other kind then gives the empty text / an empty array.
std::string buildXml(const ScheduleFiles& files, const ScheduleAccount& account, const std::string& kind);
Value buildRecords(const ScheduleFiles& files, const ScheduleAccount& account, const std::string& kind);

// What an apply changed (each file is written only when it changed).
struct Applied {
  bool items = false;
  bool notification = false;
  bool cutoff = false;
};

// Applies a record (or the first of an array of records) to `files` at
// `now`. Fails, changing nothing, for content that holds no record
// dictionary, a record whose "bksetname" names neither of the profile's
// sets, or a record refused for its members' kinds, days or times (above);
// the failure says why.
Result<Applied> apply(const Value& content, ScheduleFiles& files, const ScheduleAccount& account,
                      Clock::WallTime now);
// Only the notification members of the record (no schedule, no cut-off).
Result<Applied> applyNotifications(const Value& record, ScheduleFiles& files, const ScheduleAccount& account);

}  // namespace ScheduleDocument

}  // namespace tarsel::remote
