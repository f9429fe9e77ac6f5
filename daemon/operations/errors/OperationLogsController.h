#pragma once
// OperationLogsController: the logs of one running backup or restore, as the
// operation's controller drives them. The operation logs layer
// (daemon/schedule_logs) implements it; the program hands its factory to the
// controllers through OperationLogsService.
//
// Order of calls for one operation:
//   initializeLogsInfoWithUserData, setNotifySpecialFailureState,
//   updateTaskStartStatusInLogFiles,
//   any number of updateProgressInLogsFileWithMsg / removeSuccessFileEntries /
//   sendRemoteOperationProgressWithData,
//   setPowerOffAfterScheduleJobCompletion (scheduled jobs),
//   updateCompleteStatusInInLogFiles (writes the result and sends the
//   completion frame to the clients), then errorDataModel.
//
// Ownership: the operation's controller owns its logs controller; it lives as
// long as the operation.
//
// Threads: initialisation, start and completion on the controller's thread;
// progress lines and removals from the manager's and the engines' threads
// (serialised inside, in order of arrival). Completion comes only after every
// engine has ended. No call reports a failure: a log that cannot be written
// leaves the operation's own result unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/protocol/ProgressFrame.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/values/Value.h"

namespace tarsel {

class OperationLogsController {
 public:
  virtual ~OperationLogsController() = default;

  // The account, the profile (the Mac user) and the operation's description.
  // `restoreSet`: the names of the restore set the request carried (none: the
  // set files of the profile are read).
  virtual void initializeLogsInfoWithUserData(const TarselUserData& user, const std::string& profile,
                                              std::shared_ptr<TarselOperationDataModel> operation,
                                              const std::optional<std::vector<std::string>>& restoreSet) = 0;
  // The user's setting: missing backup-set content makes the result a failure.
  virtual void setNotifySpecialFailureState(bool notify) = 0;
  // Creates the details log with its header and tells the monitor.
  virtual void updateTaskStartStatusInLogFiles() = 0;
  // One line of the details log (a finished file, an error text) and/or an
  // error record for the companion error file; `flush` writes the buffers.
  virtual void updateProgressInLogsFileWithMsg(const std::optional<std::string>& line,
                                               const TarselOperationErrorDataModel* error, bool flush) = 0;
  // One progress record of the operation for the remote dashboard:
  // {"progressData": the record, "enumCompleted": bool}. Continuous backups
  // send none. From the progress thread; throttled inside.
  virtual void sendRemoteOperationProgressWithData(const Value& data) = 0;
  // Files whose success was taken back: their success lines leave the log.
  virtual void removeSuccessFileEntries(const std::vector<std::string>& names) = 0;
  // The Mac shuts down after this scheduled job (shown in the end block).
  virtual void setPowerOffAfterScheduleJobCompletion(bool powerOff) = 0;
  // The end: `status` 0 completed, 3 cancelled, other values failed;
  // `progress` the completion frame (its data holding the statistics, the
  // error and the completion status). Decides the result, writes every log
  // and sends the frame, with the logs' statistics, to the clients.
  virtual void updateCompleteStatusInInLogFiles(std::int32_t status, const ProgressFrame& progress) = 0;
  // The error the logs settled on (none when the operation had no error).
  virtual std::optional<TarselOperationErrorDataModel> errorDataModel() const = 0;
};

// Makes the logs controller of one operation.
using OperationLogsFactory = std::function<std::shared_ptr<OperationLogsController>()>;

}  // namespace tarsel
