#pragma once
// ControllerDedupHost: the daemon controller as the host of de-duplicating
// enumerations. Client messages and scanning states go through
// TarselDaemonController; the backup countdown and the continuous backup's
// start decision go to the daemon's enumeration service, which owns the
// profiles' countdown records; the size-details push belongs to a layer this daemon does
// not contain yet: one trace line per call.
//
// Threads: any thread (the controller's send operations are).

#include <memory>
#include <string>

#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/enumeration/dedup/DedupEnumerationHost.h"

namespace tarsel {

class TarselDaemonController;

class ControllerDedupHost final : public DedupEnumerationHost {
 public:
  // `controller`: the host's controller (null: none; nothing is sent and no
  // operation is known).
  explicit ControllerDedupHost(TarselDaemonController* controller);
  // The controller in `slot`, looked up at each call (none before it binds itself).
  explicit ControllerDedupHost(std::shared_ptr<const DaemonControllerSlot> slot);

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
  TarselDaemonController* controller_ = nullptr;
  std::shared_ptr<const DaemonControllerSlot> slot_;
};

}  // namespace tarsel
