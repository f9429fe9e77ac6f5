#pragma once
// UnlimitedCleanup: the automatic delete operation of accounts of the older
// product on the "Unlimited" plan with "ReadWrite" access. Every file that the
// account's plain database (<user>.mv, FILE_TABLE) records under the backup
// set and that no longer exists on this computer is deleted from the server
// at once (no day limit, no share guard), leaves the plain database, and is
// logged: session log, day record (operation 18), session-log upload.
//
//  - mervoCleanup(): the account of the console user's sign-in
//    ("MervoUserName"); its "UserInfoPath" record must say "Unlimited" and
//    "ReadWrite"; the run goes on a thread of its own.
//  - A root that cannot be judged (volume not mounted, empty mount point) is
//    skipped; "/" takes everything except what lies under the mount roots. A
//    file counts as missing only when the system says it is not there.
//  - Storage-service accounts ("Account Type" YES) delete through the engine
//    ("--delete-items", secrets only in its private argument file), the others
//    through the delete requests (25 paths a request, values encoded, TLS
//    verified). Only names the server reports deleted leave the database and
//    are logged "Deleted"; none, a failed request or an engine error makes the
//    run "Failure".
//
// One run at a time ("isCleanupRunning", cleared only at the very end), and
// every cleanup run of the process holds cleanupRunMutex().

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cleanup/AutoSync.h"
#include "daemon/cleanup/CleanupServices.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class CleanupRunLog;

class UnlimitedCleanup {
 public:
  // The delete requests go through `services.web` (none: the daemon's proxy settings).
  explicit UnlimitedCleanup(CleanupServices services);
  ~UnlimitedCleanup();
  UnlimitedCleanup(const UnlimitedCleanup&) = delete;
  UnlimitedCleanup& operator=(const UnlimitedCleanup&) = delete;

  // Checks the plan and starts the run on its own thread; false when no run started.
  bool mervoCleanup();
  // Waits for the thread of the last run.
  void waitForRun();
  // The run itself, on the caller's thread.
  void performCleaningMVunlimited(const std::string& account);

 private:
  struct Run;
  std::vector<std::string> select(Run& run);
  std::vector<std::string> deleteOnServer(Run& run, const std::vector<std::string>& paths);
  std::vector<std::string> deleteThroughEngine(Run& run, const std::vector<std::string>& paths);
  std::vector<std::string> deleteThroughRequests(Run& run, const std::vector<std::string>& paths);
  void removeFromDatabase(Run& run, const std::vector<std::string>& deleted);

  CleanupServices services_;
  Mutex threadMutex_;
  std::thread thread_ TARSEL_GUARDED_BY(threadMutex_);
};

}  // namespace tarsel
