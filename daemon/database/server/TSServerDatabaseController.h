#pragma once
// TSServerDatabaseController: one local copy of a de-duplicating account's
// server database: the account database (every file the account has on the
// server) or the repository database (the account's content, by checksum).
// The downloads fill it page by page, the updater adds each backup's results,
// the server's index and the cleanups trim it, and the link step and the sync
// check read it.
//
// One instance serves one database; the user registry keeps one instance per
// cloud user for each kind and hands it to every caller. Both are plain SQLite
// files (no key) that keep SQLite's rollback journal, in the account's
// server-database folder (0700, files 0600).
//
// Threads: every member may be called from any thread. Inserts, deletions and
// clean-up removals run one at a time on the instance's background queue, in
// arrival order, each in one transaction; the database itself is reached only
// through its DatabaseQueue. The insert and trimming calls block until their
// work has run; the clean-up removal returns at once.
//
// Stop: stopOperations() makes every waiting and later write skip its work
// (a waiting caller still returns, with false); close() also closes the
// database, after the running block.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/AccountDatabaseMatcher.h"
#include "daemon/database/server/ServerDatabaseRecords.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

class DatabaseQueue;
class DatabaseHandle;

class TSServerDatabaseController final : public RegistryObject, public AccountDatabaseMatcher {
 public:
  static constexpr const char* kBackupSetName = "Default Backupset";

  // Copies both names; opens nothing. `clock` must outlive the instance.
  TSServerDatabaseController(std::string userName, std::string profileName, Clock& clock);
  ~TSServerDatabaseController() override;
  TSServerDatabaseController(const TSServerDatabaseController&) = delete;
  TSServerDatabaseController& operator=(const TSServerDatabaseController&) = delete;

  // Creates the folder, opens (creating) the database and gives a new file
  // its schema and root folder row. False only when the file cannot be
  // opened (the user name is no single path component, SQLite refuses it).
  bool initializeAccountServerDatabase();
  bool initializeRepoServerDatabase();

  // Inserts the batch into the chosen database in one transaction and returns
  // once it is written: the outcome of the batch's last written record. False
  // for an empty batch, a database this instance does not hold, or a stop.
  bool addFilesToServerDBWithFilePathDetails(const std::vector<ServerFileRecord>& records,
                                             const std::string& profile, const std::string& backupType,
                                             ServerDatabaseType type);
  // The backup results of one batch (updater): account database, "Online".
  bool updateDataIntoAccountDB(const std::vector<ServerFileRecord>& records);

  // Trimming after the server's index dropped files (by full-path seek id) or
  // folders (paths ending with "/": the folder rows and the files directly in
  // them). Block until done; an empty list is true.
  bool updateRecordsAccountDBForIndexingWithFiles(const std::vector<std::string>& fullPathSeekIds,
                                                  const std::string& profile, const std::string& backupType);
  bool updateRecordsInMvfolderAndMvfileForFolderPaths(const std::vector<std::string>& folderPaths,
                                                      const std::string& profile, const std::string& backupType);
  // Files a cleanup deleted on the server: a path ending with "/" removes
  // the files of that folder and of every folder below it, any other path
  // that one file. Folder rows stay. Queued; returns at once.
  void removeDeletedFilesFromAccountDBMvfile_cleanup(const std::vector<std::string>& paths,
                                                     const std::string& profile, const std::string& backupType);
  // The same for the files of one computer of a multi-computer account.
  void removeDeletedFilesFromProductionAccountDBMvfile_cleanup(const std::vector<std::string>& paths,
                                                               const std::string& profile,
                                                               const std::string& backupType,
                                                               const std::string& mpcName);

  // Sync check (account database): see AccountDatabaseMatcher. Pauses
  // 0.05 s of the clock after every 500 matched rows.
  std::vector<std::string> fetchMatchedFilesFromDBWith(const std::string& profile,
                                                       std::map<std::string, ChecksumRecord>& batch,
                                                       const std::string& backupType) override;
  // Checksum -> the file holding it (rows that are links to other content
  // are left out; of two rows of one checksum the later one counts).
  std::map<std::string, ServerLookupRecord> fetchRecordsFromAccountDBForChecksums(
      const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType);
  std::map<std::string, ServerLookupRecord> fetchRecordsFromRepoDBForChecksums(
      const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType);
  // Repository rows whose full-path seek id the account database holds too
  // (repository instance); empty when the account database is missing.
  std::map<std::string, ServerLookupRecord> fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums(
      const std::vector<std::string>& checksums, const std::string& profile, const std::string& backupType);

  void stopOperations();
  // Stops, waits for the background work, closes the database.
  void close();

  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }
  std::string accountDBPath() const;
  std::string repoDBPath() const;
  bool shouldStopAccountDBOperation() const { return stopAccount_.load(); }
  bool shouldStopRepoDBOperation() const { return stopRepo_.load(); }
  void setShouldStopAccountDBOperation(bool v) { stopAccount_.store(v); }
  void setShouldStopRepoDBOperation(bool v) { stopRepo_.store(v); }

 private:
  bool initialize(ServerDatabaseType type);
  std::shared_ptr<DatabaseQueue> queueFor(ServerDatabaseType type) const;
  DispatchQueue& backgroundFor(ServerDatabaseType type) { return type == ServerDatabaseType::Account ? accountBackground_ : repoBackground_; }
  bool insertRecords(DatabaseHandle& db, const std::vector<ServerFileRecord>& records, ServerDatabaseType type);
  std::map<std::string, ServerLookupRecord> plainLookup(ServerDatabaseType type,
                                                        const std::vector<std::string>& checksums);
  std::map<std::string, ServerLookupRecord> lookup(DatabaseHandle& db, const std::vector<std::string>& checksums,
                                                   bool withRepo, bool joined);
  void removeCleanedFiles(const std::vector<std::string>& paths, const std::optional<std::string>& mpcName);
  void trace(const std::string& line) const;

  const std::string userName_;
  const std::string profileName_;
  Clock& clock_;
  mutable Mutex mu_;
  std::string accountDBPath_ TARSEL_GUARDED_BY(mu_);
  std::string repoDBPath_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<DatabaseQueue> accountDBQueue_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<DatabaseQueue> repoDBQueue_ TARSEL_GUARDED_BY(mu_);
  std::atomic<bool> stopAccount_{false};
  std::atomic<bool> stopRepo_{false};
  DispatchQueue accountBackground_;
  DispatchQueue repoBackground_;
};

}  // namespace tarsel
