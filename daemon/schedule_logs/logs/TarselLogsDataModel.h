#pragma once
// TarselLogsDataModel: what the operation logs say about one operation: its
// names, times, result words and texts. Made by the operation's logs
// controller; the scheduled-job notification is handed the same record.
//
// A plain record. The logs controller fills it on the operation controller's
// thread (initialisation and completion); readers take it after completion.

#include <cstdint>
#include <string>

namespace tarsel {

struct TarselLogsDataModel {
  // Kinds of a controller the scheduler makes (LogsUpdateType).
  static constexpr std::int32_t kOrdinary = 0;
  static constexpr std::int32_t kSkippedForHigherPriority = 1;
  static constexpr std::int32_t kRepeatedFailureAlert = 4;
  static constexpr std::int32_t kSkippedByPreStartCheck = 5;

  std::string profile;                // Mac short name of the profile
  std::string endTime;                // "MM-dd-yyyy HH:mm:ss"
  std::string pathForDetailsLogFile;  // full path of the details log
  std::string status;                 // "Inprogress", then the result word
  std::string startTime;
  std::string operationDetailName;    // "Backup", "Local backup", ... "Local restore"
  std::string fileCountInfoStr;
  std::string opLocation;
  std::string dataSetcontent;
  std::string finalStatusStr;
  std::string operationTypeName;      // "Backup" or "Restore"
  std::string opExtraData;
  std::string errorStr;
  std::string isIntOrSchForBackupStr;  // "Interactive backup", "Scheduled backup", ...
  std::string scheduleEmailLogString;
  std::int64_t opCode = 0;
  std::int64_t statusCode = 0;
  bool isPowerOffAfterScheduleJobCompletion = false;
  std::int32_t LogsUpdateType = kOrdinary;
};

}  // namespace tarsel
