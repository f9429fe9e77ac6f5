#pragma once
// ControllerDedupHost: the daemon controller as the host of de-duplicating
// enumerations. Client messages and scanning states go through
// TarselDaemonController; the backup countdown and the continuous backup's
// start decision go to the daemon's enumeration service; the size-details
// push belongs to a layer this daemon does not contain yet: one trace line per
// call until its hook is set.
//
// Threads: any thread (the controller's send operations are).

#include <functional>
#include <string>

#include "daemon/enumeration/dedup/DedupEnumerationHost.h"

namespace tarsel {

class TarselDaemonController;

class ControllerDedupHost final : public DedupEnumerationHost {
 public:
  struct Hooks {
    std::function<void(int, const std::string&, const std::string&, const Value&, bool)> updateBackupSetSizeDetails;
    std::function<bool(const std::string& profile)> validateBackupTimer;
    std::function<void(const Value& request)> initiateBackupTimer;
    std::function<void(const std::string& user, const std::string& profile, bool isFromTimer)> initiateCDPBackup;
  };

  // `controller`: null follows TarselDaemonController::sharedObj().
  explicit ControllerDedupHost(TarselDaemonController* controller = nullptr, Hooks hooks = {});

  void sendToClient(const Value& message, const std::string& profile, const std::string& user) override;
  void sendScanningStatus(const std::string& backupsetType, const std::string& profile, const std::string& user,
                          bool shouldStop, bool isDBUpdate) override;
  void updateBackupSetSizeDetails(int backupType, const std::string& user, const std::string& profile,
                                  const Value& details, bool shouldUpdateDB) override;
  bool validateBackupTimer(const std::string& profile) override;
  void initiateBackupTimer(const Value& request) override;
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) override;

 private:
  TarselDaemonController* controller() const;
  TarselDaemonController* controller_;
  Hooks hooks_;
};

}  // namespace tarsel
