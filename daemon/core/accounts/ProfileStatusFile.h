#pragma once
// ProfileStatusFile: the small status record of one profile for the
// administrator dashboard: its last backup status and the alert codes the
// dashboard shows. The daemon alone writes it: root's, 0644, outside the
// profile's home (AccountFiles::profileStatusPath), written atomically.
//
//   "LastBackupStatus"  text: the server time of the status, "_", the status
//   "BackupAlerts"      list of one alert code (number): the last failed backup's
//   "AlertsArray"       list of alert codes (numbers) registered by the monitor
//
// Every writer and remover of the record, in any layer, goes through this
// class: each change is read, modified and written under one process-wide
// lock, so two writers at once never lose each other's codes.
//
// Threads: every member may be called from any thread; each blocks for its
// file work only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ProfileStatusFile {
 public:
  // A record larger than this is not ours: it is read as empty.
  static constexpr std::size_t kMaxBytes = 256u << 10;

  // The record's dictionary; none when it is missing or unreadable.
  static std::optional<Value> read(std::string_view profile);
  static bool exists(std::string_view profile);

  // A backup status: "LastBackupStatus" becomes `stamp` + "_" + `status`
  // (the record is made when missing). A status whose first character is
  // '0' or '2' (finished without failure) removes "BackupAlerts"; any other
  // with an alert code sets "BackupAlerts" to that one code.
  static Status recordBackupStatus(std::string_view profile, std::string_view stamp, std::string_view status,
                                   std::optional<int> alertCode);
  // "BackupAlerts" = [code] (the record is made when missing).
  static Status writeBackupAlert(std::string_view profile, int code);
  // Adds (`add`) or removes `code` in "AlertsArray", without duplicates.
  static Status writeAlert(std::string_view profile, int code, bool add);
  // Removes "BackupAlerts"; nothing when there is no record.
  static Status removeAllAlertsCodesOnBackupSuccess(std::string_view profile);
  // Removes the record (an account switch on the profile).
  static Status remove(std::string_view profile);

  // "LastBackupStatus", or none.
  static std::optional<std::string> lastBackupStatus(std::string_view profile);
  // The union of "AlertsArray" and "BackupAlerts", each code once, in
  // ascending order.
  static std::vector<int> alertCodes(std::string_view profile);
};

}  // namespace tarsel
