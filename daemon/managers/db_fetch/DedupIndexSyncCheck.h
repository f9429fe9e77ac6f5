#pragma once
// DedupIndexSyncCheck: the backup-time index check of a de-duplicating
// account, shared by the scheduled (database-fetch) and the interactive
// (two-engine) backups. Before such a backup takes its files from the backup
// database, the engine is asked ("--search --app-index64 --file-index64=N")
// for every change the server recorded after the last server index this
// account has taken over; the changed files and folders are marked to be
// backed up again, and a rebuilt server index (index -1, or a rebuild time
// other than the stored "LastCreateTime.txt") marks every file.
//
// One run and one reply parser; what the two backups do differently is set
// per check: the port of a later run, the wait between runs (on the Clock),
// which error texts are critical account errors (the caller fails its backup
// then), and what else is told of the changes (the account's server database).
//
// A failed run (standard error, or a non-empty or unreadable error file) is
// tried again until `runs` runs have failed; then every file is marked and the
// backup goes on. The server index moves on only once the changes it reported
// are applied (a failed update is asked for again by the next backup); after a
// rebuild it is not stored at all.
//
// Files: the engine's output and error files live in the caller's work folder
// (root's, 0700). "LastCreateTime.txt" and the file index are in the user's
// home: read without following links, written atomically as the user.
// Secrets of the command line reach the engine only through the runner's
// argument file; the trace never shows them.
//
// Threads: one check runs on the caller's thread; the object is not shared.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/runtime/Clock.h"
#include "foundation/platform_api/Accounts.h"

namespace tarsel {

class FileStatusAccess;
class Spawner;

class DedupIndexSyncCheck {
 public:
  // A backup's check before its database-fed flow: three runs, a minute
  // apart when one fails.
  static constexpr int kBackupRuns = 3;
  static constexpr Clock::Duration kBackupWaitBetweenRuns = std::chrono::seconds(60);
  struct Setup {
    Clock* clock = nullptr;      // required: the waits between runs
    Spawner* spawner = nullptr;  // required: the engine runs
    // The profile's file marks; none: nothing is marked (traced).
    std::shared_ptr<FileStatusAccess> status;
    std::string profile;
    std::string backupType = "Online";

    // The engine and the account.
    std::string executable;
    std::string deviceId;  // empty: no check is made, the backup goes on
    std::string userName;  // the server account (lower-cased in the destination)
    std::string serverName;
    // The server named after a failed run whose error is a name-resolution
    // failure; empty: the same server every run.
    std::string serverAfterNameFailure;
    std::string portOption;  // "--port=N", as the account keeps it
    // The port option of every run after the first; empty: the account's.
    std::string laterRunPortOption;
    std::string proxyArgument;
    std::string encodedPwd;
    std::string encodedPrivKey;
    // What the runner is told of the server (its own retry rule).
    std::string runnerServerIP;
    std::string runnerVexloServerIP;
    // The ids the engine runs with; none: the caller's.
    std::optional<ChildCredentials> runAs;
    // The engine's environment; none: the daemon's own.
    std::optional<Environment> environment;

    // Files.
    std::string workFolder;          // ends with "/"
    std::string fileIndexPath;       // the user's file index; empty: "0", never stored
    std::string lastCreateTimePath;  // the user's "LastCreateTime.txt"
    std::optional<AccountEntry> owner;  // the home's user (the writes are theirs)

    // Runs and waits.
    int runs = 3;
    Clock::Duration waitBetweenRuns{};

    // The backup is stopped: no (further) run; the check answers NO.
    std::function<bool()> stopped;
    // The backup was cancelled: the reading of an answer stops.
    std::function<bool()> cancelled;
    // The error file's text of a failed run, trimmed: YES when it is a
    // critical account error (the caller has then failed its backup, and
    // the check answers NO). None: no text is critical.
    std::function<bool(const std::string& text)> critical;
    // The changes applied to the backup database, told on (seek ids of the
    // changed files, changed folders with their closing "/"); none: nothing.
    std::function<void(const std::vector<std::string>& fullPathSeekIds, const std::vector<std::string>& folders)>
        changesApplied;
    // Trace lines (error: YES for the error trace); none: nothing traced.
    std::function<void(const std::string& line, bool error)> trace;
  };

  explicit DedupIndexSyncCheck(Setup setup);

  // YES when the backup may go on (also when the check was given up and every
  // file marked); NO when the backup is stopped or a critical error failed it.
  bool performSyncCheckWithIndexCommand();
  // The 13 engine options of run `run` (0 the first).
  std::vector<std::string> arguments(const std::string& output, const std::string& error, int run) const;
  // Applies an answer file: marks, the rebuild time, the stored index.
  void parseIndexResponseForDedupUser(const std::string& outputPath);
  // Every file of the set (and of the cache copy) to be backed up again.
  void markEveryFileForBackup();
  std::string storedServerIndex() const;
  // Runs that failed in this check.
  int failedRuns() const { return failedRuns_; }
  std::string outputPath() const { return setup_.workFolder + "indexCheck_OutData-0.txt"; }
  std::string errorPath() const { return setup_.workFolder + "indexCheck_ErrorData-0.txt"; }

 private:
  void trace(const std::string& line, bool error = false) const;

  Setup setup_;
  int failedRuns_ = 0;
  bool nameFailureSeen_ = false;
};

}  // namespace tarsel
