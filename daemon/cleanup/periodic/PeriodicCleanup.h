#pragma once
// PeriodicCleanup: once a day (and once after start-up) the daemon deletes on
// the server what its users deleted on the computer and left deleted for the
// configured number of days ("AutomaticSync", "mNumberOfDays",
// "mPercentageOfFiles" of the profile's settings; no defaults: missing is off
// or 0).
//
// Per profile whose sign-in details name an account (and do not say it is no
// storage-service account), with the setting on:
//  1. the backup set (CleanupBackupSet), then the cleanup table's records
//     under it that the latest backup did not see; a root that the backup
//     database cannot judge (a volume not mounted, an empty fstab mount
//     point) yields no record, so nothing of it is dated or deleted;
//  2. each record: present -> "NA"; missing -> dated now (an unreadable date
//     is dated anew, never taken as old); missing for DAYS whole days or more
//     -> delete set (with "/<computer folder>" in front for type-0 accounts);
//     type-0 accounts also go through the older plain database (FILE_TABLE);
//  3. the guard: the delete set's share of the distinct recorded paths must
//     not pass the limit (equal passes); otherwise nothing is deleted, the
//     session log says so and is uploaded with "Failure";
//  4. the deletion: list files of at most 5000 paths in the account's
//     root-owned operation folder, one engine run ("--delete-items") each,
//     highest number first; an engine error stops the rest. Names the engine
//     reports deleted (and the ones it reports already gone) leave the
//     cleanup table and, for accounts other than de-duplicating ones, the
//     plain database; each is a "Deleted" line of the session log;
//  5. the logs: the session log ("<SessionLogsNew>/Archive Cleanup/ <date>"),
//     one day record (operation 10) and the session-log upload.
//
// Threads: performPeriodicCleanupOperation runs on the caller's thread (the
// daily timer's, or the start-up queue's); a second call while one runs
// returns at once. Every pass holds cleanupRunMutex().

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/cleanup/CleanupServices.h"
#include "foundation/values/Value.h"

namespace tarsel {

class CleanupAccess;
class OnlineLogController;
class ProfileFiles;
class TSDatabaseWrapper;

class PeriodicCleanup {
 public:
  static constexpr std::size_t kCandidateBatch = 5000;
  static constexpr std::size_t kListLimit = 5000;
  static constexpr std::size_t kListChunk = 4999;

  explicit PeriodicCleanup(CleanupServices services);
  ~PeriodicCleanup();

  // The daily pass over every profile.
  void performPeriodicCleanupOperation();
  bool isPeriodicCleanupRunning() const { return running_.load(); }

  // One profile (the pass's fields set); exposed for tests.
  void runForProfile(const std::string& user, const std::string& profile, bool timeMachine);

  bool isPeriodicCleanupEnabledForUser(const std::string& user, const std::string& profile) const;

  // Splits a list of paths into the engine's list files (tests): each of at
  // most 5000 paths, 4999 while more than 5000 remain.
  static std::vector<std::vector<std::string>> splitIntoListFiles(std::vector<std::string> paths);

  // The pass's session log path (tests; "" before the first opening).
  std::string sessionLogPath() const;

 private:
  struct Pass;

  void setMpcName(Pass& pass) const;
  Value settings(const std::string& profile) const;
  bool writeToCleanupFile(Pass& pass);
  std::int64_t totalFileCount(Pass& pass);
  std::vector<std::string> oldDatabaseCandidates(Pass& pass, bool timeMachine, std::int64_t days);
  void deleteFilesForPeriodicCleanup(Pass& pass, const std::vector<std::string>& paths);
  bool runOneList(Pass& pass, const std::string& list);
  void deleteFilesFromCleanupTables(Pass& pass, bool ok, bool last);
  void deleteFromOldDBPostPeriodicCleanup(Pass& pass);
  void openSessionLog(Pass& pass, const std::vector<std::string>& backupSet);
  void uploadSessionLog(Pass& pass);

  OnlineLogController& logs() const;
  std::string key(const char* k) const;

  CleanupServices services_;
  std::atomic<bool> running_{false};
  mutable Mutex mu_;
  std::string sessionLogPath_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
