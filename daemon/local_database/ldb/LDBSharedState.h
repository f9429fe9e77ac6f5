#pragma once
// LDBSharedState: the working state that the local-database services share
// (the account of the running update, the update-in-progress flag, the
// listing and clean-up flags), behind one lock, and the files they share:
//  - the update queue (the background file, LocalDatabaseUpdateQueue);
//  - each account's local-database detail plist, root's, mode 0600 (it holds
//    the account's scrambled password), every read-change-write under one
//    process-wide lock;
//  - the cancel-check file of the older engine runs ("" goes on, "3" stops).
//
// Thread-safe: every member may be called from any thread.

#include <optional>
#include <string>
#include <vector>

#include "daemon/local_database/ldb/LDBFiles.h"
#include "daemon/local_database/LocalDatabaseServices.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LDBSharedState {
 public:
  explicit LDBSharedState(const LocalDatabaseServices& services);

  const LocalDatabaseServices& services() const { return s_; }
  const LDBFiles& files() const { return files_; }

  // --- working fields ------------------------------------------------------
  // Resets every field to its start-up value.
  void reset();
  bool isLDBOperationInProgress() const;
  void setIsLDBOperationInProgress(bool value);
  // Sets the flag when it was clear; false when an update already runs.
  bool beginLDBOperation();
  std::string ldbUserName() const;
  void setLdbUserName(std::string user);
  bool isCleanupRunning() const;
  void setIsCleanupRunning(bool value);
  bool isLDBListingInProgress() const;
  void setIsLDBListingInProgress(bool value);
  bool requestDidFinish() const;
  void setRequestDidFinish(bool value);
  // The drive path read by the last refresh step (the record writers read it).
  std::string localBackupDestinationPath() const;
  void setLocalBackupDestinationPath(std::string path);
  // Whether a drive named in a user's file may be worked on: an absolute path
  // that is a mounted volume and that the console user may read and write
  // (checked with that user's rights on a thread of our own). Every step that
  // creates or writes a drive's databases asks this first.
  bool isUsableDriveVolume(const std::string& destination) const;

  // --- update queue ----------------------------------------------------------
  // Queues the current account (gTarselUserName) with the backup set.
  void notifyDaemonWithOpCode(const std::string& opCode, const Value& backupSet);
  void removeUser(const std::string& user);
  std::vector<std::string> queuedUsers() const;
  // YES when the account's queue entry has "bckp" or "dscn" and its backup set
  // holds a Time Machine folder present on this computer.
  bool shouldContinueAutoSyncForUser(const std::string& user) const;

  // --- detail plist ----------------------------------------------------------
  // Of `ldbUserName`.
  std::optional<Value> ldbDetailForKey(const std::string& key) const;
  void setLDBDetail(const std::optional<Value>& value, const std::string& key);
  // Of `gTarselUserName`.
  std::optional<Value> backupUserDetailForKey(const std::string& key) const;
  void setBackupUserDetail(const std::optional<Value>& value, const std::string& key);
  // Of any account. A setter does nothing when the plist is missing.
  std::optional<Value> detailForUser(const std::string& user, const std::string& key) const;
  void setDetailForUser(const std::string& user, const std::optional<Value>& value, const std::string& key);
  bool hasDetailPlist(const std::string& user) const;
  // The whole plist (nullopt when missing or unreadable).
  std::optional<Value> detailsOf(const std::string& user) const;
  // Sets several members in one read-change-write; creates the file when
  // missing (the online manager's set-up).
  void mergeDetails(const std::string& user, const Value& members);

  // --- other files -----------------------------------------------------------
  // "AutomaticSync" of the account's entry in the console user's settings.
  bool isAutosyncEnabledForUser(const std::string& user) const;
  void startRSyncOperation();  // cancel-check file: ""
  void stopRSyncOperation();   // cancel-check file: "3"
  // Removes every "*.progress" item below the support folder (links not followed).
  void deleteProgressFiles();

 private:
  const LocalDatabaseServices& s_;
  LDBFiles files_;
  mutable Mutex mu_;
  bool isLDBOperationInProgress_ TARSEL_GUARDED_BY(mu_) = false;
  std::string ldbUserName_ TARSEL_GUARDED_BY(mu_);
  bool isCleanupRunning_ TARSEL_GUARDED_BY(mu_) = false;
  bool isLDBListingInProgress_ TARSEL_GUARDED_BY(mu_) = false;
  bool requestDidFinish_ TARSEL_GUARDED_BY(mu_) = false;
  std::string localBackupDestinationPath_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
