#pragma once
// ClientTSXattrBackupManager: saves the extended attributes of the folders of
// a Time Machine store ("Backups.backupdb") into attribute lists and uploads
// the lists beside the server copy of the store. One per operation.
//
// A list ".__<M>.idxlist" is written for every entry M of the store: an XML
// property list whose root dictionary maps M and each direct child of M (bare
// names) to a dictionary from attribute name to raw value (data items).
// Symbolic links are never followed. An entry without attributes gets an empty
// dictionary, so the format stays the same on file systems without them.
//
// The upload itself is one auxiliary engine run made by the layer that owns
// the engine uploads; it is handed in as an XattrListUploadService. This class builds the
// upload list, runs up to five attempts on a thread of its own and stops at
// the first success; nobody waits for it and no outcome is reported.
//
// Threads: saving runs on the caller's thread. Each backupFile starts one
// upload thread working on a copy of the settings taken at that call; the
// destructor waits for the running uploads, so no upload outlives the
// manager. The password and the private key are never written to a trace.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/operations/Backup.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class XattrListUploadService;

class ClientTSXattrBackupManager : public TarselXattrBackupManaging {
 public:
  static constexpr int kUploadAttempts = 5;
  // Keys of the request dictionary handed to an upload.
  static constexpr const char* kSourceFileKey = "BACKUP_SOURCE_FILE";
  static constexpr const char* kDestinationKey = "DESTINATION_PATH";
  static constexpr const char* kRelativePathKey = "RELATIVE_PATH";

  // What one upload attempt is given. The engine run made from it is a
  // storage-service upload of the names in `sourceFile`, relative to
  // `basePath`, without SSL, backup log or thumbnails, with the connection's
  // local-backup form when set; the engine writes its errors to `errorFile`.
  struct UploadRun {
    std::string sourceFile;       // the upload list ("source.txt" of the list folder)
    std::string destinationPath;  // the server folder the lists go to
    std::string relativePath;     // the list folder
    std::string basePath;         // the list folder followed by "/"
    std::string errorFile;        // "error.rtf" of the list folder, emptied before each attempt
    std::string nickName;         // de-duplicating accounts: first folder of the destination; else ""
    Connection connection;        // the stored settings
    int attempt = 1;              // 1 .. kUploadAttempts
  };
  struct Services {
    // Runs the attempts; without it nothing is uploaded (traced).
    std::shared_ptr<XattrListUploadService> upload;
    // The account type of a cloud user; none: no nickname for the upload
    // (as for an account that does not de-duplicate).
    std::shared_ptr<const AccountTypeService> accountTypes;
  };
  explicit ClientTSXattrBackupManager(Services services);
  // The upload the daemon uses: one auxiliary engine run (Backup) per attempt,
  // without backup log and thumbnails, in the local-backup form when the
  // settings say so. `services` reach the engine runner and the local database.
  static std::shared_ptr<XattrListUploadService> engineUpload(Backup::Services services);
  // Waits for the uploads still running.
  ~ClientTSXattrBackupManager() override;
  ClientTSXattrBackupManager(const ClientTSXattrBackupManager&) = delete;
  ClientTSXattrBackupManager& operator=(const ClientTSXattrBackupManager&) = delete;

  // Settings of the upload runs, each stored unchanged.
  void SetUserName(const std::string& value);
  void SetPassword(const std::string& value);
  void SetServerIP(const std::string& value);
  void setNewServerIP(const std::string& value);
  void SetPortStr(const std::string& value);
  void SetExecutorPath(const std::string& value);
  void SetVexloUser(bool value);
  void SetDefaultKeyFlag(bool value);
  void SetPrivateKeyPath(const std::string& value);
  void setMIsLocalBackup(bool value);
  void setDeviceID(const std::string& value);
  void setConnection(const Connection& connection) override;
  Connection connection() const;

  // Writes one attribute list per entry of `timeMachineFolder` into `folder`.
  void storeXattributesForTimeMachine(const std::string& timeMachineFolder, const std::string& folder) override;
  // Writes "source.txt" (the ".idxlist" names of `folder`) and starts the
  // upload to `destination` on a new thread; returns at once.
  void backupFile(const std::string& folder, const std::string& destination) override;
  // The upload attempts for one request dictionary, on the calling thread,
  // with the settings stored now.
  void backupXattributeList(const Value& request);

  // Blocks until every upload started so far has ended.
  void waitForUploads();

 private:
  struct UploadThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void runUploads(const Value& request, const Connection& settings) const;
  std::string nickNameFor(const std::string& destination, const Connection& settings) const;
  void joinFinishedUploads();

  const Services services_;
  mutable Mutex mu_;
  Connection settings_ TARSEL_GUARDED_BY(mu_);
  Mutex threadsMu_;
  std::vector<UploadThread> threads_ TARSEL_GUARDED_BY(threadsMu_);
};

// One upload attempt of the attribute lists; 0 is success. Attempts of
// different requests may run at once on their own threads.
class XattrListUploadService {
 public:
  virtual ~XattrListUploadService() = default;
  virtual std::int32_t upload(const ClientTSXattrBackupManager::UploadRun& run) = 0;
};

}  // namespace tarsel
