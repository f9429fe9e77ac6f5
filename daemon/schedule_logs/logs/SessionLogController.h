#pragma once
// SessionLogController: the session log of an operation or of one of the
// daemon's own flows, and its upload into the account's log folder
// ("/backup_restore_logs_do_not_delete/<computer folder>/"):
//
// - a session text file ("MM-DD-YYYY_MMDDYYYYHHMMSS.txt", a continuous
//   session "MM-DD-YYYY_00-00-00.txt") in the session folder, one line per
//   message;
// - a day XML file in the upload folder ("MM-DD-YYYY_MMDDYYYYHHMMSS.xml")
//   collecting the day's records, sent whole (wrapped in one `records`
//   element) with every upload of that day;
// - each upload stages its files in a folder of its own (mkdtemp, 0700)
//   beside an upload list, runs one auxiliary engine upload and removes the
//   staging folder.
//
// Two operations of one account in one second never share or replace a file:
// session files are made with O_EXCL (a "-N" suffix on a collision) and every
// upload has its own staging folder and list. Folders are 0755, files 0644.
//
// ClientOnlineLogController (one per operation) and OnlineLogController (the
// daemon's one shared controller) differ only where their subclasses say.
//
// Threads: the configuration and the lines come from the creator's thread;
// an upload runs on a thread of its own with a snapshot of the configuration.
// All state is under one lock; a file operation never runs an engine.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/accounts/AccountUserRights.h"
#include "daemon/schedule_logs/reports/AuxiliaryUpload.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class SessionLogController : public std::enable_shared_from_this<SessionLogController> {
 public:
  struct Services {
    Clock* clock = nullptr;  // required
    // The engine's auxiliary upload; none: every upload is traced as skipped.
    std::shared_ptr<AuxiliaryUploadService> upload;
    // The storage-server port of a profile; none or empty: "443".
    std::shared_ptr<const AccountDetailsService> accountDetails;
    // Runs an upload on a thread of its own; none: a detached std::thread.
    std::shared_ptr<ThreadStartService> threads;
    // The ids the upload engine runs with for the account (and profile);
    // none: the daemon's rights.
    std::shared_ptr<const ProfileAccountUserRights> rights;
  };

  static constexpr const char* kListName = "BAckup_01.txt";
  static constexpr const char* kFailedUploads = "FailedUploads";

  virtual ~SessionLogController();

  // Configuration.
  void SetUserName(std::string v);
  void SetPassword(std::string v);
  void SetServerIP(std::string v);
  void setNewServerIP(std::string v);
  void SetPort(std::string v);
  void SetExecuterPath(std::string v);
  void SetVexloUser(bool v);
  void SetDefaultKeyFlag(bool v);
  void SetPrivateKeyPath(std::string v);
  void setProfileName(std::string v);
  void SetSessionPath(std::string v);
  // "" lets the next message begin a new session text file.
  void SetOperationSessionFile(std::string v);
  void setOperationStartTime(std::string v);
  void setOperationStatus(std::string v);
  void setIsCDP(bool v);
  void setCdpcompllog(std::string v);
  void setSingleSessionFilePerDay(bool v);
  std::string UserName() const;
  std::string Port() const;
  std::string operationStartTime() const;
  std::string operationStatus() const;
  bool isCDP() const;

  // Adds one line to the session text file (made on the first line; without a
  // session folder the line is dropped). Always 0.
  int AppendOperationMessage(const std::string& message);
  // The day XML file's name in `uploadFolder`; stale files of earlier days are removed.
  std::string SessionFile(const std::string& uploadFolder);
  // Adds the record to the day XML file and starts its upload with the
  // session text file (`serverPath` "/backup_restore_logs_do_not_delete/<F>").
  // Always 0: failures are traced.
  int AppendMessageSessionUpload(const std::optional<std::string>& record, const std::string& uploadFolder,
                                 const std::string& serverPath);
  // One engine upload on the calling thread: "Seesion file" the list,
  // "Server Path" the engine's server folder, "Relative Path" the folder the
  // listed paths are relative to (the caller's: left in place).
  void backupSessionFile(const Value& details);
  // Engine upload callbacks: state 1 ends the upload (its staging folder goes).
  void OperationState(std::int32_t state);
  virtual void errorOccuredDuringOperation(const std::string& errorText);

  std::string OperationSessionFile() const;
  std::string TempSessionFilelocation() const;
  std::string BackupFileLocation() const;
  std::string ServerPath() const;
  // The session folder ("" when none is set).
  std::string SessionPath() const;
  std::int32_t uploadState() const;

  // Blocks until no upload of this controller runs (tests, shutdown).
  void waitForUploads();

 protected:
  explicit SessionLogController(Services services);

  // What the two kinds do differently.
  virtual std::string lineEnding(const std::string& message) const = 0;
  virtual bool requeuesFailedUploads() const = 0;
  virtual bool lastListLineEndsWithNewline() const = 0;
  // Whether the upload's failure is a network one (its session files are kept).
  virtual bool shouldConsiderFailedUpload() const { return false; }
  virtual void uploadStarts() {}

  Clock& clock() const { return clock_; }
  void trace(const std::string& text) const;

 private:
  struct Config {
    std::string userName, password, serverIP, newServerIP, port, executerPath, privateKeyPath, profileName;
    bool isVexloUser = false, isDefaultKey = false;
  };
  struct Staged;

  std::string today(const char* pattern) const;
  Config config() const;
  // `ownsStaging`: the folder of the listed files is a staging folder of this
  // controller, removed when the upload ends.
  void runUpload(const Value& details, const Config& config, bool ownsStaging);
  void requeueAfterUpload(const std::string& staging);
  void uploadEnded();

  Services services_;
  Clock& clock_;

  // The profile's user, who owns the session texts (none: root keeps them).
  std::optional<std::pair<uid_t, gid_t>> sessionOwner() const TARSEL_REQUIRES(mu_);
  mutable Mutex mu_;
  Config config_ TARSEL_GUARDED_BY(mu_);
  std::string sessionPath_ TARSEL_GUARDED_BY(mu_);
  std::string operationStartTime_ TARSEL_GUARDED_BY(mu_);
  std::string operationStatus_ TARSEL_GUARDED_BY(mu_);
  std::string cdpcompllog_ TARSEL_GUARDED_BY(mu_);
  bool isCDP_ TARSEL_GUARDED_BY(mu_) = false;
  bool singleSessionFilePerDay_ TARSEL_GUARDED_BY(mu_) = false;
  std::string sessionFile_ TARSEL_GUARDED_BY(mu_);
  // The session text kept open between lines, and the path it was opened at.
  int sessionFd_ TARSEL_GUARDED_BY(mu_) = -1;
  std::string sessionFdPath_ TARSEL_GUARDED_BY(mu_);
  bool appendSessionText(const std::string& text) TARSEL_REQUIRES(mu_);
  void closeSessionText() TARSEL_REQUIRES(mu_);
  std::string tempSessionFilelocation_ TARSEL_GUARDED_BY(mu_);
  std::string backupFileLocation_ TARSEL_GUARDED_BY(mu_);
  std::string serverPath_ TARSEL_GUARDED_BY(mu_);
  std::int32_t uploadState_ TARSEL_GUARDED_BY(mu_) = 1;
  std::int32_t attempts_ TARSEL_GUARDED_BY(mu_) = 0;
  int uploadsRunning_ TARSEL_GUARDED_BY(mu_) = 0;
  std::condition_variable uploadsDone_;
};

}  // namespace tarsel
