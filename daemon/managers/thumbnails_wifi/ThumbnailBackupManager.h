#pragma once
// ThumbnailBackupManager: uploads the thumbnails of one batch folder with one
// auxiliary engine run (Backup, thumbnail option on, no backup log), up to
// five attempts five seconds apart (the Clock's seconds).
//
// The upload list "source.txt" names every file of the batch folder as "/"
// and its path relative to the folder, except checksum files ("...chk"),
// ".rtf" files and the "thumbnail_progress" marker; folders named
// "vexlo_temp" are not entered and links are never followed. A batch with
// nothing to upload is removed.
//
// Threads: one object per batch, used on the upload's own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/Backup.h"

namespace tarsel {

class Clock;
class Spawner;
class ThumbnailUploadService;

class ThumbnailBackupManager : public StateUpdater {
 public:
  static constexpr int kAttempts = 5;
  static constexpr int kPauseSeconds = 5;

  struct Account {
    std::string userName;
    std::string password;  // the account's encoded password
    std::string serverIP;
    std::string newServerIP;
    std::string port;
    bool isVexloUser = true;
    bool isDefaultKey = false;
    std::string privateKeyPath;  // the account's encoded private key
    std::string executorPath;
    std::string deviceID;
    std::int32_t accountType = 0;  // 1 and 2: de-duplicating
    std::string syncFolderPath = "/";
    // The ids the upload engine runs with (the account's profile user);
    // nullopt: the daemon's.
    std::optional<ChildCredentials> runAs;
  };

  // What one attempt runs; 0 is success. The default is a Backup run.
  struct UploadRun {
    Backup::Settings settings;
    std::string nickName;
    std::string deviceID;
    std::string newServerIP;
    std::string listPath;
    std::string destinationPath;
    std::optional<ChildCredentials> runAs;  // the account's runAs
  };
  struct Services {
    std::shared_ptr<ThumbnailUploadService> upload;  // none: a Backup run
    Clock* clock = nullptr;                          // required
    Spawner* spawner = nullptr;                      // required without `upload`: the Backup run's
  };

  ThumbnailBackupManager(Account account, Services services);

  // The upload of `batchFolder` to `destination` ("/" and the computer's
  // folder name); true when an attempt succeeded.
  bool backupFolder(const std::string& batchFolder, const std::string& destination);
  bool isBackupSuccess() const { return success_; }

  // The listed files of a batch folder, "/"-prefixed relative paths, sorted.
  static std::vector<std::string> uploadEntries(const std::string& batchFolder);

  // The program's upload: one Backup run per attempt.
  static std::shared_ptr<ThumbnailUploadService> backupUpload(Clock& clock, Spawner& spawner);

 private:
  Account account_;
  std::shared_ptr<ThumbnailUploadService> upload_;
  Clock* clock_;
  bool success_ = false;
};

// One attempt of a batch upload; 0 is success. Batches of an account may be
// uploaded at once on their own threads.
class ThumbnailUploadService {
 public:
  virtual ~ThumbnailUploadService() = default;
  virtual std::int32_t upload(const ThumbnailBackupManager::UploadRun& run) = 0;
};

}  // namespace tarsel
