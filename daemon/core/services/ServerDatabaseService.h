#pragma once
// ServerDatabaseService: what the daemon core asks of the server file lists
// (the downloaded account and repository databases). The server-database
// layer implements it.
//
// Threads: called from the daemon's main queue; downloads run on the layer's
// operation queues.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class ServerDatabaseService {
 public:
  virtual ~ServerDatabaseService() = default;
  // Start-up: the downloads of every account with a device id, then the
  // 1,800-second account-database timer.
  virtual void startAsyncServerDBDownload() = 0;
  virtual void startAccountDBDownloadTimer() = 0;
  // "DeduplicationState" data.
  virtual void deduplicationCheckMethodWithDetails(const Value& details) = 0;
  // The server rebuilt the account's index: the account database starts again from nothing.
  virtual void accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user,
                                                                        const std::string& profile) {
    (void)user;
    (void)profile;
  }
  // The machine's backup location went to another computer or was adopted.
  virtual void cancelAllServerDBDownloadOperationForUserName(const std::string& user) { (void)user; }
  // The account's (repository's) server database downloads for the profile;
  // with `recreate` the database is first marked to be rebuilt from nothing
  // (after this computer adopted another computer's backups).
  virtual void initiateAccountServerOperationWithUsername(const std::string& user, const std::string& profile,
                                                          bool recreate) {
    (void)user;
    (void)profile;
    (void)recreate;
  }
  virtual void initiateRepoServerOperationWithUsername(const std::string& user, const std::string& profile,
                                                       bool recreate) {
    (void)user;
    (void)profile;
    (void)recreate;
  }
  // A backup of the profile created links: its repository download goes on.
  virtual void recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile) { (void)profile; }
};

}  // namespace tarsel
