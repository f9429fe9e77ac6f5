#pragma once
// CDPController: continuous protection's watcher of one account and Mac
// profile. It owns an FSWatcher set to the folders of the profile's backup
// set, filters each event it delivers on a serial queue ("eventQueue") and
// turns what continuous protection must see into a change record for its
// owner, the account's continuous-protection controller:
//   {"Type": "Creation" | "Content_Modified" | "Rename" | "FolderMove" |
//    "Delete", "data": {"filePath", "newPath", "LMD", "fileSize", "isFolder"},
//    "backUpType": "Online"}
//
// Files saved through a temporary file arrive as moves in from the system's
// temporary folders ("/tmp/", "/var/tmp/" under the system root): a file so
// moved in is a creation, a folder a folder move. The mount roots stand for
// the folders where other volumes appear.
//
// Nothing changed is missed for want of an event: when the kernel reports
// that it dropped events (its queue overflowed), and once the watch is set
// up (covering what changed between startCDP and then), the watched entries
// are walked with the profile user's rights and every file changed since the
// previous such walk (or since startCDP) is reported as "Content_Modified".
//
// Threads: startCDP returns at once and watches on a thread of its own;
// eventOccured comes on the watcher's delivery loop (the main one) and queues
// the event; filtering, the owner's updateCDP and the enumeration lookup run
// on "eventQueue". stopCDP from any thread but those: it ends the watch at
// once, waits for the watch thread, and no record reaches the owner after it
// has returned.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/enumeration/FSWatcher.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

// The account's continuous-protection controller, which collects the changed
// paths (implemented above this library).
class CDPControllerOwner {
 public:
  virtual ~CDPControllerOwner() = default;
  virtual void updateCDP(const Value& record) = 0;
};

// The de-duplicating enumeration registered for a profile, account and
// backup-set type: its answer to the exclusion question, none when there is
// no such enumeration.
class CDPEnumerationLookup {
 public:
  virtual ~CDPEnumerationLookup() = default;
  virtual std::optional<bool> shouldExcludeFromEnumerationForFolder(const std::string& profile,
                                                                    const std::string& account,
                                                                    const std::string& backupType,
                                                                    const std::string& path) = 0;
};

class CDPController final : public FSWatcherDelegate {
 public:
  // What the filter is handed; a missing account-kinds service: type 0.
  struct Services {
    std::shared_ptr<const Accounts> accounts;   // the profile's home folder
    std::shared_ptr<const MountTable> mounts;   // mount roots; none: no volume folders
    FSWatcher::Services watcher;                    // the event source and delivery loop
    std::shared_ptr<const AccountKindService> accountKinds;  // the account's type
    std::shared_ptr<CDPEnumerationLookup> enumerations;  // none: no enumeration is asked
    Clock* clock = nullptr;                      // required (the pause before watching)
  };

  CDPController(std::string userName, std::string profileName, std::string bckUpType, bool fromVexlo, Services services);
  ~CDPController() override;
  CDPController(const CDPController&) = delete;
  CDPController& operator=(const CDPController&) = delete;

  void setMainController(CDPControllerOwner* owner);
  void startCDP();
  void stopCDP();

  // FSWatcherDelegate (the delivery loop).
  void eventOccured(const FSData& data) override;
  // Builds and sends the record of one event ("eventQueue").
  void filterEvents(const FSData& data);

  // The tests of the filter.
  bool checkForVolume(const std::string& path) const;
  bool shouldExcludeFile(const std::string& path) const;
  bool shouldExcludeFromEnumeration(const std::string& path);
  bool shouldReenumerateForExcludedFolder(const Value& details);
  static bool shouldExcludeSymbolicLink(const std::string& path);
  static bool isCaseSenstiveFileExist(const std::string& path);
  static Value getFileDetails(const std::string& path);

  bool isCDPStopped() const { return isCDPStopped_; }
  bool rootVolumeInBackupSet() const { return mRootVolIsInBackupSet_; }
  std::vector<std::string> folderWatchList() const;
  FSWatcher* watcher() { return mWatcher_.get(); }

 private:
  std::vector<std::string> readBackupSet() const;
  void createFileAndFolderlist(const std::vector<std::string>& entries);
  void startFolderWatch(std::vector<std::string> folders, std::vector<std::string> excludes);
  bool isInsideVolumeFolder(const std::string& path) const;
  bool isTemporaryArea(const std::string& path) const;
  void updateCDP(Value record);
  // Reports each watched file changed since rescanSince_ ("eventQueue").
  void rescanChanges(const char* why);

  const std::string userName_;
  const std::string profileName_;
  const std::string bckUpType_;
  const bool isCDPFromVexloAccount_;
  Services services_;
  Clock* clock_;
  std::vector<std::string> volumeFolders_;
  std::vector<std::string> temporaryAreas_;

  std::unique_ptr<FSWatcher> mWatcher_;
  std::set<std::string> mFoldersInBackupSet_;
  std::set<std::string> mFilesInBackupSet_;
  bool mRootVolIsInBackupSet_ = false;
  std::atomic<bool> isCDPStopped_{false};

  mutable Mutex mu_;
  std::condition_variable stopCv_;
  CDPControllerOwner* mainController_ TARSEL_GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<DispatchQueue> filesystemEventQueue_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> folderWatchList_ TARSEL_GUARDED_BY(mu_);
  // Files changed at or after this moment (file-system time) are reported by
  // the next rescan ("eventQueue" only after startCDP).
  struct timespec rescanSince_ {};
  std::thread watchThread_;
};

}  // namespace tarsel
