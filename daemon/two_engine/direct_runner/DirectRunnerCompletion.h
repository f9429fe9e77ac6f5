#pragma once
// DirectRunnerCompletion: what follows each end of one of the direct runner's
// two engines (the pure decision is direct_runner_end::decide): the retries,
// the hand-over of the next list, the final status step, the job's ends, the
// small-file pass's end check and the quota texts. It works on the runner's
// state, engines, logs and queue; the runner owns it.
//
// Threads: the engines' end notices come on the runner's queue, one at a
// time; every wait is a delayed task of that queue on the runner's Clock.
// The runner's state is read and changed under the runner's lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/two_engine/direct_runner/DirectRunnerEnd.h"
#include "daemon/two_engine/direct_runner/DirectRunnerState.h"

namespace tarsel {

class DirectRunner;
class TarselProcessLib;

class DirectRunnerCompletion {
 public:
  explicit DirectRunnerCompletion(DirectRunner& runner) : r_(runner) {}
  DirectRunnerCompletion(const DirectRunnerCompletion&) = delete;
  DirectRunnerCompletion& operator=(const DirectRunnerCompletion&) = delete;

  bool containsFileInSyncList(const std::string& path) const;
  bool containsFileInBackupFileLists(const std::string& path, int engine) const;
  bool IsContinueBackupOrRestoreForEngineRequire(TarselProcessLib& engine) const;
  bool continueBackupOrRestoreForEngine(TarselProcessLib& engine);
  bool continueBackupOrRestoreForEngine_ForLessThan3MB(TarselProcessLib& engine);
  void engineReported(int engine);
  void engineEnded(TarselProcessLib& engine);
  void startSmallPassEndCheck(TarselProcessLib& engine);
  void sessionLogs(const std::string& daemonText, const std::string& fileText);
  bool hardLimitReached();
  std::string cleanUpStatus();
  void writeHardLimitDetailsToLogSendnotification();
  void writeQuotaExcededDetailsToLogSendnotification();

 private:
  std::string listFilePath(bool small, std::int64_t number) const;
  bool continueWith(TarselProcessLib& engine, bool small);
  // Hands the list at `listPath` over into the engine's list file (none: a
  // retry keeps the list it holds), then restarts it through load sharing.
  void startEngineOnList(TarselProcessLib& engine, const std::string& listPath);
  direct_runner_end::Facts endFactsOf(int n, bool errorFileRead) const;
  void runEndSteps(TarselProcessLib& engine, const direct_runner_end::Decision& d, std::size_t from);
  void stopSmallPassEndCheck();
  void checkSmallPassEnd(TarselProcessLib& engine);
  void carryOutRetry(TarselProcessLib& engine, const direct_runner_end::RetryPlan& plan);
  void retryEngine(TarselProcessLib& engine);
  void SendRetryMessageToTarsel();
  void toMonitorsProgress(const std::string& progressState, bool success);
  void OperationSUcessFailure(TarselProcessLib& engine);
  void toSummary(const std::string& text);
  void setIdle();
  void stopRunningEngines();
  void flushAndNotify(int engine);
  void carryOutCleanUp(const direct_runner_end::CleanUpPlan& plan);
  void endJob(direct_runner_end::End which, TarselProcessLib& engine);
  void completionEnd(TarselProcessLib& engine);
  void closeStoppedJob(int engine, void (*clearFlags)(DirectRunnerState&));
  void endContinuousProtection();
  void cancelEnd(TarselProcessLib& engine);
  void cutOffEnd(TarselProcessLib& engine);
  void connectionEnd(TarselProcessLib& engine);
  void stoppedEnd(TarselProcessLib& engine);
  void failedConnectionEnd(TarselProcessLib& engine, bool stopped);
  void encryptionEnd();

  DirectRunner& r_;
};

}  // namespace tarsel
