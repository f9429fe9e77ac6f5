#pragma once
// WebSocketPropagation: the web-socket flow's propagated settings. One
// content carries four sections ("settings", "scheduler", "backupset",
// "config"); every field carries the time of its change and is applied only
// when that time is newer than the one stored for it on the profile
// (PropagationStampStore under "WebsockPropagationDetails"). It arrives as a
// "policy" message of the notification socket and from the start-up read of
// the server's propagation table.
//
// The first propagation an account sees on a profile (no stored times yet)
// only records the times: it becomes the baseline. A sub-account's is
// applied at once; the locks and the notification switch always are. While
// the profile has no stored times (a clean install) no software installation
// is started.
//
// A propagation reaches a profile only when the daemon binds the account to
// it. Field values are JSON texts of objects, read with a size cap.
//
// Threads: any (the socket's processing queue, the start-up's threads); the
// time store serialises its own writes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/services/ProfileAccountService.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/propagation/PropagationStampStore.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class WebSocketPropagation final : public WebSocketPropagationStore {
 public:
  // A field value's JSON text above this size is ignored.
  static constexpr std::size_t kMaxFieldBytes = 1u << 20;

  struct Services {
    // Required: the settings store that applies the sections (asked per
    // call; none: traced, nothing applied).
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> store;
    std::shared_ptr<PropagationStampStore> times;                  // required
    std::shared_ptr<const ProfileAccountService> profileAccounts;  // required
    std::shared_ptr<const Accounts> accounts;                      // required: the profiles' homes
    std::shared_ptr<const MachineIdentity> machine;                // required: this machine's entry
    // Optional: the network volumes the online set leaves out; without it
    // no path is taken for one.
    const MountTable* mounts = nullptr;
    // Optional: the install decision (the monitor told, else its marker and
    // launch); without it traced and dropped.
    std::function<void(const std::string& user, const std::string& profile)> executeInstall;
  };

  // Throws std::invalid_argument for a missing required service.
  explicit WebSocketPropagation(Services services);

  // WebSocketPropagationStore
  void parseWebsockPropagationData(const Value& message, const std::string& parentName, const std::string& user,
                                   const std::string& profile, bool isSubAccount) override;
  bool shouldAcceptWebsockPropagationChanges(const std::string& key, std::int64_t time, const std::string& user,
                                             const std::optional<std::string>& backupSet,
                                             const std::string& profile) override;

  // The time store's key of a field: "lock" is "lockinfo"; with a set, "LB"
  // for "LocalBackupSet" or "LocalBackupSet_<profile>", else "DB".
  static std::string storeKey(const std::string& key, const std::optional<std::string>& backupSet,
                              const std::string& profile);
  // Yes when the profile has no stored times for the account (the store is
  // missing or has no entry); no when it has them or cannot be read.
  bool checkCleanInstalForUser(const std::string& user, const std::string& profile) const;
  // A field of a section as {"time", "value", ...}; none when it is no JSON
  // object (or text of one).
  static std::optional<Value> fieldObject(const Value& field);

  void updatePropagatedSettingsInClient(const std::string& user, const Value& section, const std::string& profile,
                                        bool skip);
  void updatePropagatedSchedulerInClient(const std::string& user, const Value& section, const std::string& profile,
                                         bool skip);
  void updatePropagatedBackupsetInClient(const std::string& user, const Value& section, const std::string& profile,
                                         bool skip);
  void updatePropagatedConfigInClient(const std::string& user, const Value& section, const std::string& profile,
                                      bool skip, bool skipSoftwareUpdate);
  void processMachineInfoForInstall(const Value& info, const std::string& user, const std::string& profile);

 private:
  bool accepted(const Value& object, const std::string& key, const std::optional<std::string>& set,
                const std::string& user, const std::string& profile);
  void notice(const persistentStorageReadWrite& store, const std::string& type, const std::string& user,
              const std::string& profile);
  std::shared_ptr<const persistentStorageReadWrite> store() const;

  Services s_;
};

}  // namespace tarsel::remote
