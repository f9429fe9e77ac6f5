#pragma once
// LocalBackupRecords: the records of files that the daemon's own engine runs
// report as backed up, written in batches into a local file database:
//  - a backup to a local or Wi-Fi drive: the drive's pending-change database
//    (5000 records a batch; during the scheduled small-file backup 1000, each
//    batch in a pending database of its own, numbered wifi_<n> upwards); for
//    a de-duplicating account, 3 records at a time straight into the drive's
//    master of the computer folder (LDBNEW/<id>/);
//  - an online backup of an account without de-duplication: one pending
//    database of the account's plain database per engine, 1000 a batch;
//  - an online backup of a de-duplicating account: nowhere.
// It also removes items from a drive's database and restore database at the
// monitor's request ("DeleteFilesFromDB", "Location" "Local").
//
// A record is a dictionary: "LDBFilePath", "LDBFileSize", an entry under the
// path itself (the version), "mpcName", "checkSum", "folderID",
// "encFilename". A row missing a value is not written.
//
// Threads: records arrive on the engine threads (both engines at once); the
// lists are guarded by one lock and each engine's writes run one at a time. A
// pending database that cannot be opened is traced and its batch waits for
// the next commit.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/sqlite/SqlValue.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class DataBaseWrapper;
class LocalTSDatabaseWrapper;
class TSDatabaseWrapper;

class LocalBackupRecords {
 public:
  static constexpr std::size_t kDriveBatch = 5000;
  static constexpr std::size_t kSmallFileBatch = 1000;
  static constexpr std::size_t kOnlineBatch = 1000;
  static constexpr std::size_t kDedupDriveBatch = 3;

  LocalBackupRecords(LDBSharedState& state, const LDBPathForms& forms, DataBaseWrapper* commonDatabaseHandler);
  ~LocalBackupRecords();

  // The running backup (set by its runner).
  void setIsLocalBackup(bool local);
  void setIsLessThan3MBBackupStartedSchB(bool on);
  void setIsTarselWifiDevice(bool on);
  void setVolumePathOfCurrentLocalBackup(std::string path);
  // The account of the running job (computer folder and de-duplication of the
  // commits); the daemon's account when unset.
  void setJobAccount(std::string user);
  int wifvOrodovIndex() const;

  // `engine` is 1 or 2. A null record with flush only ends the batch.
  void insertRecord(const std::optional<Value>& record, int engine, bool flush);
  void insertRecordinLocalDB(const std::optional<Value>& record, int engine, bool flush);
  void commitEngine1Files();
  void commitEngine2Files();
  void insertRecordInDB();
  void unInitializeDatabaseForEngine(int engine);
  // Merges the waiting pending databases of the current drive.
  void updateDBinBackGround();
  void deleteRecordInLocalDB(const Value& message);

 private:
  struct Online {
    std::unique_ptr<TSDatabaseWrapper> db;
    std::string pendingPath;
    bool prepared = false;
  };
  bool isLocalBackup() const;
  std::string account() const;
  std::string jobAccount() const;
  std::string driveFolder() const;
  std::string computerFolder(const std::string& user) const;
  bool volumeMounted() const;
  void prepareOnline(Online& engine, const std::string& user);
  void commitOnline(int engine);
  static void endOnline(Online& online);
  std::optional<SqlArguments> driveRow(const Value& record, const std::string& computer, bool dedup,
                                       bool withChecksum) const;
  std::optional<SqlArguments> onlineRow(const Value& record, const std::string& stamp) const;

  LDBSharedState& state_;
  const LDBPathForms& forms_;
  DataBaseWrapper* common_;

  mutable Mutex mLocalBackupLock_;  // the lists and the flags
  bool isLocalBackup_ TARSEL_GUARDED_BY(mLocalBackupLock_) = false;
  bool smallFileBackup_ TARSEL_GUARDED_BY(mLocalBackupLock_) = false;
  bool wifiDevice_ TARSEL_GUARDED_BY(mLocalBackupLock_) = false;
  std::string volumePath_ TARSEL_GUARDED_BY(mLocalBackupLock_);
  std::string jobAccount_ TARSEL_GUARDED_BY(mLocalBackupLock_);
  std::vector<Value> driveList_ TARSEL_GUARDED_BY(mLocalBackupLock_);
  bool driveListStarted_ TARSEL_GUARDED_BY(mLocalBackupLock_) = false;
  std::vector<Value> online1_ TARSEL_GUARDED_BY(mLocalBackupLock_);
  std::vector<Value> online2_ TARSEL_GUARDED_BY(mLocalBackupLock_);

  // The writers: each used by one commit at a time.
  mutable Mutex engine1Mu_;
  std::unique_ptr<LocalTSDatabaseWrapper> localDb_ TARSEL_GUARDED_BY(engine1Mu_);
  std::string dedupFolder_ TARSEL_GUARDED_BY(engine1Mu_);
  int wifvOrodovIndex_ TARSEL_GUARDED_BY(engine1Mu_) = -1;
  Online engine1Online_ TARSEL_GUARDED_BY(engine1Mu_);
  Mutex engine2Mu_;
  Online engine2Online_ TARSEL_GUARDED_BY(engine2Mu_);
};

}  // namespace tarsel
