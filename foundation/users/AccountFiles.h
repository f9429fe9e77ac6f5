#pragma once
// AccountFiles: where the account files of a cloud account lie and how their
// shared values are read. The locations are key-table templates; "profile"
// below is a machine account (it has a home folder), "user" a cloud account.
//
//   login details        "LoginDetailsFilePath"          home folder, user
//   last-login details   "LastUserLoginDetailsFilePath"  home folder
//   account information  "UserInfoPath"                  user
//   de-duplication       "DeduplicationSettingFilePath"  user
//   quota record         "UserDetailsPath"               user
//   storage marker       "VexloUserDetails"              user (standardized)
//   plan file            "PlanFilePath"                  user
//   account-type file    "AccountTypeFilePath"           user
//   default-key register "DefaultKeyPath"                user (standardized)
//   computer folders     "MultiplePCStateFilePath"       none
//   profile status       "lastOperationStatus"           profile (root's, outside the home)
//   user-groups call     "UserGroupCallInfo"             user, profile (root's, outside the home)
//
// A user name reaches the daemon from messages and files: one that is not a
// single path component (empty, ".", "..", or holding "/", NUL, LF or CR)
// gives the empty path, which names no file.
//
// Files that hold passwords or keys (login details, last-login details, the
// account information) are written 0600 and belong to the profile's user:
// writeAccountDictionary does that. All members are static and thread-safe.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class AccountFiles {
 public:
  static std::string loginDetailsPath(std::string_view home, std::string_view user);
  static std::string lastLoginDetailsPath(std::string_view home);
  static std::string userInfoPath(std::string_view user);
  static std::string deduplicationSettingPath(std::string_view user);
  static std::string quotaRecordPath(std::string_view user);
  static std::string vexloUserDetailsPath(std::string_view user);
  static std::string planFilePath(std::string_view user);
  static std::string accountTypeFilePath(std::string_view user);
  static std::string defaultKeyPath(std::string_view user);
  static std::string multiplePCStatePath();
  // The remote-management records of a profile: root's, 0644, outside the
  // profile's home (nothing the user can write lies on their path). "" for a
  // profile or user name that is not one path component.
  static std::string profileStatusPath(std::string_view profile);
  static std::string userGroupCallInfoPath(std::string_view profile, std::string_view user);

  // The dictionary of a plist file, or nullopt when the file is missing, cannot
  // be parsed or does not hold a dictionary.
  static std::optional<Value> readDictionary(const std::string& path);
  // The UTF-8 text of a small file ("" when the file is missing).
  static std::string readText(const std::string& path);

  // The quota record: the account's quota and the space in use, in megabytes
  // ("TOTALQUOTASIZE", "USEDQUOTASIZE"). Writers store each as the scrambled
  // text of the number printed with "%lf"; readers take a number as it is.
  struct Quota {
    double totalMegabytes = 0;
    double usedMegabytes = 0;
  };
  // One member: a number, or scrambled "%lf" text; nullopt for anything else.
  static std::optional<double> quotaMegabytes(const Value* member);
  // nullopt when the record is missing or either member is unreadable.
  static std::optional<Quota> readQuotaRecord(std::string_view user);
  // Writes the record atomically, mode 0644 (the monitor reads it).
  static Status writeQuotaRecord(std::string_view user, const Quota& quota);
  // The scrambled "%lf" text of a number of megabytes.
  static std::string quotaText(double megabytes);

  // Writes a dictionary atomically as an XML plist, mode 0600. With an owner,
  // the file is given to that user (the profile's user) before anyone can
  // read it; the daemon runs as root, so it can.
  struct Owner {
    uid_t uid;
    gid_t gid;
  };
  static Status writeAccountDictionary(const std::string& path, const Value& dictionary,
                                       std::optional<Owner> owner = std::nullopt);
};

}  // namespace tarsel
