#pragma once
// ChannelReadWriteOperation: the web console's requests of one dashboard
// browser of one profile's remote client. It parses a request in either
// flow (the polling flow's one-line XML item, or the web-socket flow's
// decoded JSON), applies a document change (backup set, settings, schedule,
// periodic cleanup) or the start-stop state, and answers the console's
// commands: information, local drive usage, the clock, the log list, a log's
// details, log deletion, folder trees, the local drives, the tree of a local
// restore drive and the choice of local backup drive. Restores, remote
// operation stops and the error report go to ConsoleOperationRequests.
//
// A request acts for this channel's account and profile only: a name in a
// request never selects another. Folder trees are listed with the profile
// user's rights on a thread of their own; logs are read as that user,
// beneath the profile's session-logs folder, without following a link, with
// a size cap; a drive is one name component naming a current volume.
//
// Threads: the parsers run on the thread of the channel that received the
// request and block it while their handlers work (a folder tree on its own
// thread, a restore-drive tree until its listing answers or kListingWait
// passes). setListingResponseString comes from the listing's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "daemon/database/local/listing/VexloListingController.h"
#include "daemon/database/local/listing/VexloListingDelegate.h"
#include "daemon/remote/channels/ChannelRequestHandler.h"
#include "daemon/remote/console_requests/ConsoleOperationRequests.h"
#include "daemon/remote/long_poll/LongPollClient.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// Who the channel serves (its client's values and the dashboard browser).
struct ConsoleChannelIdentity {
  std::string userName;     // the account
  std::string profileName;  // the local user
  std::string browserId;
  std::string machineName;
  std::string macId;
  std::string serverIP;
  std::string portNo = "443";
};

class ChannelReadWriteOperation final : public ChannelRequestHandler, public VexloListingDelegate {
 public:
  struct Services {
    Clock* clock = nullptr;                            // required: "now" of the clock and the log list
    const Accounts* accounts = nullptr;                // required: the profile user's ids and home
    const MountTable* mounts = nullptr;                // required: the volumes (drives, trees)
    MonitorMessageService* monitors = nullptr;         // required: the monitor and the client of the profile
    const persistentStorageReadWrite* store = nullptr;  // required: settings and schedule applies
    std::function<bool()> pollingFlow;                 // required: the client's flow
    std::function<std::string()> serverTime;           // required: the client's encoded server time
    // Optional: without it backup-set fetches go direct (no proxy).
    const ProxySettingsService* proxy = nullptr;
    // Optional: restores, operation stops and the error report; without it
    // those commands are traced and dropped.
    ConsoleOperationRequests* operations = nullptr;
    // Optional: replaces a whole backup set ("OnlineBackupSet" or
    // "LocalBackupSet") of this profile and account; without it a fetched
    // set is traced and dropped.
    std::function<void(const std::vector<std::string>& paths, const std::string& type)> updateBackupset;
    // Optional: applies a periodic-cleanup record; without it traced, dropped.
    std::function<void(const Value& record)> updatePeriodicCleanup;
    // Optional (the client's): switch remote management on or off, and the
    // account's propagation channel stop (polling flow); the disable state
    // and the web socket's stop (web-socket flow). Absent: traced, skipped.
    std::function<void(bool on)> enableRemoteManage;
    std::function<void()> stopPropagationChannel;
    std::function<bool()> disableState;
    std::function<void()> disableWebSocket;
    // Optional: the daemon's block of the profile (its registry's status 1)
    // and the trust information written with 0. Absent: traced, skipped.
    std::function<void()> blockForProfile;
    std::function<void()> clearTrustInfo;
    // Optional: posts "logOperationStatus"; absent: not posted.
    NotificationCenter* notifications = nullptr;
    // Optional: the console user, whether a monitor runs for a user, and the
    // start of the monitor for a user. Without the first the install is
    // traced and dropped; without a launcher the marker is left for the
    // monitor's next start.
    std::function<std::optional<std::string>()> consoleUser;
    std::function<bool(const std::string& user)> monitorRunning;
    std::function<void(const std::string& user)> launchMonitor;
    // Optional: the machine's address (MVUtility::getIPAddress without).
    std::function<std::string()> ipAddress;
    // Required, the information items' values: the program's version, the
    // computer's folder name in the account, and the next job of the
    // profile's own schedule (none: "No Event").
    std::string version;
    std::function<std::string()> mpcName;
    std::function<std::optional<Clock::WallTime>()> nextScheduledTime;
    // Required: the local file databases of a restore drive's listing.
    std::optional<LocalFileDatabaseServices> listing;
    // Required (setdrive): whether the main application runs for the profile
    // user, and the upload of the local backup quota when it does not.
    std::function<bool()> applicationRunning;
    std::function<void()> uploadLocalBackupQuota;
  };

  // Longest wait for a restore drive's listing, then "ERROR".
  static constexpr auto kListingWait = std::chrono::seconds(60);
  // Most entries of a folder tree (the counter is tested before each entry).
  static constexpr int kMaxTreeEntries = 1001;
  // Details logs: at most kMaxLogChars characters are sent; at most
  // kMaxLogReadBytes are read.
  static constexpr std::size_t kMaxLogChars = 4096;
  static constexpr std::size_t kMaxLogReadBytes = 1u << 20;
  // Largest number of days of a log list.
  static constexpr std::int64_t kMaxLogDays = 3650;

  // Throws std::invalid_argument for a missing required service.
  ChannelReadWriteOperation(Services services, ConsoleChannelIdentity identity);
  ~ChannelReadWriteOperation() override;

  // ChannelRequestHandler
  void parseData(const Value& data, const std::optional<std::string>& channel) override;
  std::optional<Value> parseWebSockData(const Value& data, const std::optional<std::string>& channel) override;

  // VexloListingDelegate
  std::string profileName() override { return id_.profileName; }
  bool shouldFollowPollingFlow() override { return s_.pollingFlow(); }
  void setListingResponseString(const std::string& reply) override;

  // Document and start-stop handlers.
  void backupsetParseData(const std::string& name);
  void settingsParseData(const Value& data);
  void schedulerParseData(const Value& data);
  void StartStopParseData(const Value& data);
  void processMachineInfoForInstall(const Value& request);
  void executeInstallOperation();
  // Kinds 1 to 4 stop an operation; any other stops nothing.
  void stopOperationForProgressType(std::int64_t kind);
  // The channel was told to stop (disable).
  bool stopOperation() const { return stop_.load(); }

  // The raw text of an attribute of the XML text, entity references and all.
  static std::optional<std::string> getContent(const std::string& xml);
  std::optional<std::string> getContentFullExclude(const std::string& xml);
  static std::optional<std::string> getContentRestoreSet(const std::string& xml);

  // Information, log and folder requests.
  Value sendSettingForUser();
  Value getLBDriveUsage();
  std::string systemTime() const;
  Value fetchLogsAndSend(std::int64_t days);
  std::string sendLogDetailsOfFile(const std::string& fileName, const std::string& operation);
  // True when the profile's monitor was told.
  bool deleteLog(const std::string& fileName, const std::string& opType);
  Value treeViewRequested(const Value& request);
  Value localDrives();
  Value restoreDriveTree(const std::string& name);
  void setLocalBackupDrive(const std::string& drive);
  static std::string xmlEscapeCharacters(const std::string& text);

  // The five default tree entries of the profile's home.
  Value defaultArray() const;

 private:
  struct Profile {
    AccountEntry entry;
    ProfileFiles files;
  };
  std::optional<Profile> profileUser() const;
  std::optional<Value> requestOf(const Value& data, bool polling) const;
  std::optional<Value> dispatchCommand(const Value& request, const Value& data, bool polling);
  void startStopNotice(const Value& request);
  void toMonitor(const Value& message) const;
  void toClient(const Value& message, long tag) const;
  void trace(const std::string& line) const;
  std::string tail() const;
  Value driveItem(const std::string& lsize, bool withSize, bool withClientType);
  std::string destinationDrive() const;

  Services s_;
  const ConsoleChannelIdentity id_;
  LongPollClient longPoll_;
  std::atomic<bool> stop_{false};
  std::mutex listingMu_;
  std::condition_variable listingCv_;
  std::optional<std::string> listingResponse_;
  // Restore-drive listings that did not answer in time (destroyed first:
  // each waits for its thread, which may still call this delegate).
  struct LateListing {
    std::unique_ptr<TSSupportFileManager> catalog;
    std::unique_ptr<VexloListingController> listing;  // goes before its catalog
  };
  std::mutex abandonedMu_;
  std::vector<LateListing> abandoned_;
};

// The composition root's way to make the handler of one browser's channels.
std::shared_ptr<ChannelReadWriteOperation> makeChannelReadWriteOperation(ChannelReadWriteOperation::Services services,
                                                                         ConsoleChannelIdentity identity);

}  // namespace tarsel::remote
