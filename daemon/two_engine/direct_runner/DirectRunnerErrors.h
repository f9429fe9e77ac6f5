#pragma once
// DirectRunnerErrors: the direct runner's engine error texts: their
// classification while and after an engine runs (a fatal account text ends
// the run), and the end-of-run report of the failed files (session and error
// logs, the shared online log, the backup database's marks, the run's
// counters; each error line once per run). It works on the runner's state,
// logs and services; the runner owns it.
//
// Threads: any thread, as the runner; the runner's state is read and changed
// under the runner's lock, the logs, the online log and the database are
// written after the lock is let go.

#include <string>

namespace tarsel {

class DirectRunner;

class DirectRunnerErrors {
 public:
  explicit DirectRunnerErrors(DirectRunner& runner) : r_(runner) {}
  DirectRunnerErrors(const DirectRunnerErrors&) = delete;
  DirectRunnerErrors& operator=(const DirectRunnerErrors&) = delete;

  std::string errorFilePath(const char* key, const std::string& account) const;
  void parseError();
  void parseErrorForOnlineBackup();
  void writePermissionDeniedFoldersToLog();
  void mMVErrorHandling(const std::string& errorText);
  void ErrorLog(const std::string& errorText, int engine);
  void getErrorOfEngine(int engine, const std::string& errorText, int terminationStatus);
  void parseErrorFileforEngine(int engine, int terminationStatus);
  bool handleCancelAccount(const std::string& trimmedText);

 private:
  void report(bool online);
  void markFailedFile(const std::string& path, bool localBackup, const std::string& account);
  // Step M: the files named in brackets, marked once per run (type-1 accounts).
  void markNamedFiles(const std::string& text);
  // The account's encryption key failed verification: the client is told.
  void encryptionKeyFailed();

  DirectRunner& r_;
};

}  // namespace tarsel
