#pragma once
// DirectRunnerLaunch: the direct runner's engine starts. A written list
// becomes one engine run (the list moved into the engine's list file, the
// argument vector, the child's environment and rights), the restarts of load
// sharing, the elapsed-time clock, the multiple-Mac test and the two ends a
// launch can reach (no list left, the local backup's volume gone). It works
// on the runner's state, engines and queue; the runner owns it.
//
// Threads: any thread, as the runner; the engine runs on its runner's
// thread, the elapsed-time clock on the runner's queue. The runner's state is
// read and changed under the runner's lock.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"

namespace tarsel {

class DirectRunner;

class DirectRunnerLaunch {
 public:
  explicit DirectRunnerLaunch(DirectRunner& runner) : r_(runner) {}
  DirectRunnerLaunch(const DirectRunnerLaunch&) = delete;
  DirectRunnerLaunch& operator=(const DirectRunnerLaunch&) = delete;

  std::string runnerFile(const char* key) const;
  void setSourceFileContents(const std::string& listPath, int engine);
  std::string setRestoreSourceFileContents(const std::string& listPath, int engine);
  std::optional<std::optional<ChildCredentials>> engineRights() const;
  Environment engineEnvironment(const char* passwordVariable, const std::string& password) const;
  bool isMultipleMacEnabled() const;
  void fireBackupProcessForEnginge1WithFile(const std::string& listPath);
  void fireBackupProcessForEnginge2WithFile(const std::string& listPath);
  void VexlofireBackupProcessForEngine(int engine, const std::string& listPath);
  // The account's storage-service port option ("--port=443" when none is recorded).
  std::string storagePortOption() const;
  // The engines' proxy option: the proxy settings' option, "--proxy=" (no
  // proxy) without them.
  std::string proxyOption() const;
  void VexloProcessLoadsharing(int engine);
  void processLoadSharingForEngine(int engine);
  void clearTheBackupStatusDueToErrors(int engine);
  void endRunForEjectedDestination(bool restart);
  static std::string elapsedTimeText(double seconds);
  void startBackUpRestoreTimer();
  void updateBackupRestoreScreenTime();
  void stopBackUpRestoreTimer();

 private:
  std::string engineListFile(int engine) const;
  std::string engineErrorFile(int engine) const;
  std::string restoreDestination();
  void launchRsyncEngine(int engine, const std::string& listPath);
  void launchStorageEngine(int engine, bool restart);
  // The port option, no tunnel, and the engine's bandwidth option.
  void selectStorageEngine(int engine, const std::string& portOption);
  static std::int64_t nextLoadSharingRunNumber();

  DirectRunner& r_;
};

}  // namespace tarsel
