/*
 * Maps the numeric operation types, detailed types and stop reasons of a request to texts and
 * yes/no answers. The functions keep no state, and an unknown number gets an answer instead of a
 * failure: a backup name, an empty text or false.
 */
#include "daemon/operations/OperationRequest.h"

#include "foundation/keys/FillPlaceholders.h"

namespace tarsel {

// Clearing the lowest bit turns 2 and 3, and no other value, into 2: 3 becomes 2, while 1 gives 0
// and 4 stays 4.
bool isRestoreType(std::int64_t operationType) { return ((operationType & ~std::int64_t{1}) == 2); }

std::string slotForOperationType(std::int64_t operationType) {
  return isRestoreType(operationType) ? "Restore" : "Backup";
}

std::string traceNameForOperationType(std::int64_t operationType) {
  switch (operationType) {
    case LocalBackup: return "LocalBackup";
    case OnlineRestore: return "OnlineRestore";
    case LocalRestore: return "LocalRestore";
    default: return "OnlineBackup";
  }
}

std::string detailedTypeName(std::int64_t detailedType) {
  static const char* const names[] = {"OnlineBackupOp",          "OnlineBackupNetworkDriveOp", "OnlineRestoreOp",
                                      "OnlineRestoreTrashOp",    "OnlineRestoreSearchOp",      "OnlineRestoreSnapShotOp",
                                      "ERestoreVersionOp",       "ERestoreVersionTrashOp",     "LocalBackupOp",
                                      "LocalBackupWifiOp",       "LocalRestoreOp",             "LocalRestoreSearchOp"};
  // The value is the index into the twelve names, so their order must follow the detailed types;
  // this test keeps -1 or 12 from reading outside the array.
  if (detailedType < 0 || detailedType > 11) return "";
  return names[detailedType];
}

std::string stopReasonPhrase(std::int64_t reason, const std::string& cutOffTime) {
  switch (reason) {
    case StopByUser: return "by the user";
    case StopCutOffTime:
      return fillPlaceholders(
          "due to cut off time (%@) set by you.\nSome files selected for backup may not have been backed up",
          {cutOffTime});
    case StopLowBattery: return "due to low battery";
    case StopNewEnumeration: return "since user clicked on Verify Now button";
    case StopExclusionsChanged: return "since exclude settings are modified";
    case StopBackupSetChanged: return "since backup set is changed during on going backup";
    case StopSuperseded: return "by the user";  // the logs use the other phrase for start type 2
    case StopComputerDeleted: return "Device deleted from account";
    case StopDedupSettingChanged: return "as user modified CPU optimization settings";
    default: return "";
  }
}

// A reason added to stopReasonPhrase() does not count as a restart until it is listed here too.
bool isRestartReason(std::int64_t reason) {
  return reason == StopNewEnumeration || reason == StopExclusionsChanged || reason == StopBackupSetChanged ||
         reason == StopDedupSettingChanged;
}

}  // namespace tarsel
