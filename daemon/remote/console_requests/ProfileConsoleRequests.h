#pragma once
// ProfileConsoleRequests: the web console's restore and operation requests of
// one profile, and its error report. A restore leaves the restore location in
// the account's "RestorePath" file, the restore set in the set and size files
// the restore manager and the desktop application read, and hands the pipeline
// a start whose "restoreSetDictionary" carries the set itself.
//
// Rights: every request acts for the channel's account and profile (given
// here, never read from a request). Files in the home are written with the
// profile user's rights, 0644, a planted link replaced, never followed
// (ProfileFiles). A restore location must lie in the profile's home or on a
// volume and be writable by that user (its deepest existing folder is
// checked with the user's rights); the pipeline checks it again at the start.
//
// Threads: called on the thread of the channel that received the request; the
// start itself is queued to the daemon's main queue and the call returns at
// once. The restore state (local, point in time, end date) is the object's and
// guarded, so overlapping requests of one channel do not tear it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/CoreOperationsService.h"
#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/operations/controllers/OperationControllerServices.h"
#include "daemon/remote/console_requests/ConsoleOperationRequests.h"
#include "daemon/remote/console_requests/RemoteErrorReport.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class ProfileConsoleRequests final : public ConsoleOperationRequests {
 public:
  struct Services {
    UserDS* registry = nullptr;                       // required: the account's kind (typeOfUser)
    std::shared_ptr<const Accounts> accounts;         // required: the profile's home and ids
    DispatchQueue* mainQueue = nullptr;               // required: where the pipeline takes its requests
    // Held weakly (the daemon's operations outlive the channels); one gone
    // when a start is delivered drops it with a trace.
    std::weak_ptr<CoreOperationsService> operations;
    // Optional: without it the desktop application is not told of a new
    // restore location or restore.
    std::shared_ptr<MonitorMessageService> messages;
    // Optional: the volumes a restore location may lie on; without it only
    // the profile's home.
    std::shared_ptr<const OperationMachineService> machine;
    // Optional: without it "errorreport" is traced and dropped.
    std::shared_ptr<RemoteErrorReport> errorReport;
  };
  // The channel the requests came on.
  struct Channel {
    std::string userName;     // the account
    std::string profileName;  // the machine user whose profile it is
    std::string browserId;    // the dashboard browser (traces)
    bool webSocket = false;   // the web-socket flow (answers as dictionaries)
  };

  // Throws std::invalid_argument for a missing required service.
  ProfileConsoleRequests(Services services, Channel channel);
  // What the program's wiring hands the channels: the services checked once
  // (throws as the constructor does), then one object per channel.
  using Factory = std::function<std::shared_ptr<ConsoleOperationRequests>(const Channel& channel)>;
  static Factory factory(Services services);

  Value getRemoteDestinationPath() override;
  void setRestoreLocation(const std::string& path) override;
  void startOnlineRestoreWithInfo(const Value& request, const std::optional<std::string>& text) override;
  void startLocalRestoreWithInfo(const Value& request, const std::optional<std::string>& text) override;
  void performAction(Action action, OperationStartRequest details) override;
  bool sendErrorReportClient(const Value& request) override;

  // Writes the restore location ("\" taken out). False when the location is
  // refused (traced) or the file could not be written.
  bool setRestoreDestinationPath(const std::string& path);
  // Writes the restore set and size files of the current kind (an empty list
  // removes them) and returns the size array handed to the pipeline.
  Value saveDataToDisk(const std::vector<std::string>& lines);
  void saveEmptyDataToDisk();
  // The polling request's "content" attribute (entities decoded); none when
  // the text is not one element or has no such attribute.
  static std::optional<std::string> getContentRestoreSet(const std::string& text);
  // "5c0b<id>4b5z".
  static std::string wrappedDeviceId(const std::string& id);

  // The restore state of the last request (tests, traces).
  std::string snapShotEndDate() const;
  std::string currentLocalDrive() const;

 private:
  struct Profile {
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<Profile> profile() const;
  std::string userFolder(const Profile& p) const;
  std::string keyPath(const Profile& p, const char* key) const;
  std::optional<std::string> storedRestorePath(const Profile& p) const;
  // The location with "~" expanded, when the user may restore there.
  bool acceptLocation(const Profile& p, const std::string& location) const;
  void startRestore(const Value& request, const std::optional<std::string>& text, bool local);
  void restoreFromServerDedupDict(const std::optional<Value>& computer, const Value& restoreSet);
  void tellDesktop(Value data) const;

  Services services_;
  const Channel channel_;
  mutable Mutex mu_;
  std::string currentLocalDrive_ TARSEL_GUARDED_BY(mu_);
  bool localDiskRestore_ TARSEL_GUARDED_BY(mu_) = false;
  bool snapShotRestore_ TARSEL_GUARDED_BY(mu_) = false;
  std::string snapShotEndDate_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
