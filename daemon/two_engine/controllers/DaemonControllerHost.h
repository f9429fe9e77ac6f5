#pragma once
// DaemonControllerHost: InteractiveControllerHost over the daemon controller
// and its user registry, as the program's controllers use it.
//
// Ownership: borrows the daemon controller, which outlives every operation
// controller it made. Threads: any (the daemon controller's calls are).

#include "daemon/two_engine/controllers/InteractiveControllerHost.h"

namespace tarsel {

class TarselDaemonController;

class DaemonControllerHost final : public InteractiveControllerHost {
 public:
  explicit DaemonControllerHost(TarselDaemonController& controller) : controller_(controller) {}

  void buildUserObject(const std::string& user, const std::string& profile, AccountRecord& target) override;
  std::int32_t typeOfUser(const std::string& user) override;
  void sendProgress(const Value& message, const std::optional<std::string>& profile,
                    const std::string& account) override;
  std::shared_ptr<TarselThumbnailManaging> thumbnailManager(const ClientUser& user) override;
  void deleteChecksumRecords(const std::string& user, const std::string& profile,
                             const std::string& backupType) override;
  void notifyDaemonWithOpCode(const std::string& opCode, const Value& backupSet, const std::string& user,
                              const std::string& profile) override;
  bool diskEjectedDuringBackup() override;
  void setDiskEjectedDuringBackup(bool ejected) override;
  void OperationFinishedForUser(const std::string& user, const std::string& operation,
                                const std::string& profile) override;

 private:
  TarselDaemonController& controller_;
};

}  // namespace tarsel
