#pragma once
// BucketAdoption: this computer took over the backups of another computer of
// the same account, or another computer took over this one's.
//
// The hand-over (after a client starts or a login): when the profile's
// adoption record exists (key "RemoteManageAdoptDetails" in the profile's
// home, written by the desktop application), the adoption is announced on the
// account's browser channel ("cbpush" with the device id in its wire form;
// in the web-socket flow the client's own device push), the adopted
// computer's backup sets, settings and schedule are pulled and applied
// (AdoptedDocuments; the web-socket flow reads them from the server's tables)
// unless the record asks to skip them, the account's server databases are
// rebuilt, and the record is removed. Everything pulled comes from the
// adopted computer's channels of the same account and goes into this profile
// alone.
//
// The device check (each browser list's device entries): an entry naming this
// computer's device id means another computer adopted this one: the entry is
// removed from the server and everything of the account stops here. Entries
// two days old or more are removed.
//
// Bounds: the announcement is made at most kAnnouncementAttempts times,
// kAnnouncementPause apart after failures; a pull the server refuses for its
// server time is made once more with a fresh time. The record is untrusted:
// "Profile" and "uid" must each be one name component, and it is read with
// the profile user's rights (no link followed, size-capped).
//
// Threads: every member may be called from any thread; the hand-over blocks
// its caller for the record and the database calls only (announcement and
// pulls run on a queue of this object). `deviceList` is kept under a mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/core/services/ServerDatabaseService.h"
#include "daemon/remote/channels/DeviceInfoReceiver.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/ServerTime.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class ConnectedChannels;

class BucketAdoption final : public DeviceInfoReceiver {
 public:
  struct Services {
    Clock* clock = nullptr;                    // required: the announcement's pauses
    std::shared_ptr<const Accounts> accounts;  // required: the profiles' homes and ids
    // Optional: the settings store the pulled documents are applied with;
    // without it they are traced and dropped.
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> settingsStore;
    // Optional: told of a settings change; without it no settings notice.
    MonitorMessageService* monitors = nullptr;
    // Optional: where volumes appear (the backup-set merge).
    const MountTable* mounts = nullptr;
    // Optional: the rebuild of the account's server databases; without it
    // the rebuild is traced as skipped.
    std::shared_ptr<ServerDatabaseService> serverDatabases;
    // Optional: whether the account's repository database is downloaded
    // already; without it: not.
    std::function<bool(const std::string& user)> repoDBDownloaded;
    // Optional: the profile's running client (the device check needs its
    // server and clock); without one the device list is traced and dropped.
    std::function<std::shared_ptr<ConnectedChannels>(const std::string& profile)> clientOf;
    // Optional: this computer's device id for the account; without it none.
    std::function<std::optional<std::string>(const std::string& user)> deviceId;
    // Optional: stops everything of the account on this computer after
    // another computer adopted it; without it the stop is traced as skipped.
    std::function<void(const std::string& user, const std::string& deviceId)> stopForAdoption;
  };

  static constexpr int kAnnouncementAttempts = 5;
  static constexpr auto kAnnouncementPause = std::chrono::seconds(180);
  // A device entry this old (server seconds) or older is removed.
  static constexpr std::int64_t kStaleDeviceSeconds = 172800;
  // The adoption record is a small plist.
  static constexpr std::size_t kMaxRecordBytes = 64u << 10;
  // Document types of the pulls.
  enum DocumentType { kOnlineSet = 0, kLocalSet = 1, kSettings = 2, kSchedule = 3 };

  explicit BucketAdoption(Services services);
  ~BucketAdoption() override;

  // The hand-over for `client`'s profile; nothing without a record.
  void pushDeviceInfoAndPullAllSettingsOnBucketAdoption(const std::shared_ptr<ConnectedChannels>& client);
  // Waits until the announcements and pulls under way are done (tests).
  void waitForWork() { work_.waitUntilAllOperationsAreFinished(); }
  // The path of the profile's adoption record (none for an unknown profile
  // or an account that is no name component).
  std::optional<std::string> adoptionRecordPath(const std::string& profile, const std::string& user) const;

  // Polling flow. The announcement; true when the server stored it. Blocks.
  bool pushDeviceInfoOnMachineAdoptForDevice(ConnectedChannels& client, const Value& adoption);
  // Starts the four pulls (side by side) and returns.
  void pullAllSettingsOnBucketAdoptionForProfile(const std::shared_ptr<ConnectedChannels>& client,
                                                 const std::string& profile, const std::string& machineId);
  // One pull, applied; false when nothing was applied. Blocks.
  bool pullDetailsForChannelName(ConnectedChannels& client, const std::string& channel, int type);

  // DeviceInfoReceiver
  void checkForDeviceInfo(const Value& devices, const std::string& user, const std::string& profile) override;
  void checkForDeviceInfo(ConnectedChannels& client, const Value& devices);
  void RemoveDeviceInfo(ConnectedChannels& client, const Value& entry);
  // This computer's device id for the account ("" for none).
  std::string getDeviceIDForUser(const std::string& user) const;
  std::set<std::string> deviceList() const;

  // The account's browser channel and the wire form of a device id.
  static std::string browserChannel(const std::string& user);
  static std::string wireDeviceId(const std::string& deviceId);
  // The adopted computer's four channels with their types, in pull order.
  static std::vector<std::pair<std::string, int>> adoptedChannels(const std::string& user,
                                                                  const std::string& machineId,
                                                                  const std::string& profile);

 private:
  void apply(ConnectedChannels& client, int type, const std::string& content);
  void rebuildServerDatabases(const std::string& user, const std::string& profile) const;

  Services s_;
  StopSignal stop_;
  // The pulls run side by side, their applies one at a time: the settings
  // and the schedule share files whose locks an apply tries only once.
  Mutex applyMu_;
  mutable Mutex mu_;
  std::set<std::string> deviceList_ TARSEL_GUARDED_BY(mu_);
  // Announcements and pulls block in their requests and pauses: a queue of
  // their own, emptied (the pending waits and requests stopped) on destruction.
  OperationQueue work_{"bucketAdoption"};
};

}  // namespace tarsel::remote
