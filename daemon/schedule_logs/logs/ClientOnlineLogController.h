#pragma once
// ClientOnlineLogController: the session log of one online backup or restore
// (SessionLogController), with what only the per-operation kind does:
// removing the lines of files whose success was taken back, keeping the
// upload's error text, re-queueing the session files of an upload that
// failed for a network reason ("FailedUploads"), and the dashboard summary
// of a finished backup.
//
// Ownership: made with make(); its creator and its running upload share it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/schedule_logs/logs/SessionLogController.h"
#include "foundation/http/HttpRequest.h"

namespace tarsel {

class ClientOnlineLogController final : public SessionLogController {
 public:
  static std::shared_ptr<ClientOnlineLogController> make(Services services);

  // Removes, in one rewrite through a temporary file, the lines of the session
  // text file that hold exactly "File: <path> File size:" for a given path.
  void removeSuccessFileEntries(const std::vector<std::string>& paths);
  void setMpcName(std::string name);
  std::string mpcName() const;
  std::string errorString() const;

  void errorOccuredDuringOperation(const std::string& errorText) override;
  bool shouldConsiderFailedUpload() const override;

  // The backup summary of the account's dashboard; true in every case.
  bool sendDashboardInfoforUser(const std::string& user, const std::string& password, long deviceType,
                                const std::string& backupStatus, const std::string& backupType,
                                const std::string& backupQuota, const std::string& backupDate,
                                const std::string& deviceName, std::int64_t fileCount, std::int64_t successCount,
                                std::int64_t failureCount, std::int64_t existingCount);
  static FormFields dashboardForm(const std::string& user, const std::string& password, long deviceType,
                                  const std::string& backupStatus, const std::string& backupType,
                                  const std::string& backupQuota, const std::string& backupDate,
                                  const std::string& deviceName, std::int64_t fileCount, std::int64_t successCount,
                                  std::int64_t failureCount, std::int64_t existingCount);
  // Operation name to the dashboard's type code (0 for a name it does not know).
  static long getOperationType(const std::string& name);
  // Whether an engine error text is a network one (its session files are kept).
  static bool isNetworkError(const std::string& errorText);

 protected:
  std::string lineEnding(const std::string& message) const override;
  bool requeuesFailedUploads() const override { return true; }
  bool lastListLineEndsWithNewline() const override { return true; }

 private:
  explicit ClientOnlineLogController(Services services) : SessionLogController(std::move(services)) {}

  mutable Mutex mine_;
  std::string mpcName_ TARSEL_GUARDED_BY(mine_);
  std::string errorString_ TARSEL_GUARDED_BY(mine_);
};

}  // namespace tarsel
