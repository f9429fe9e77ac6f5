#pragma once
// DirectRunnerControl: the direct runner's preparation and control of a job:
// the busy test, the counters, the exclusion patterns, the pause control, the
// progress display switch, the monitors' notices, the multiple-Mac folder,
// the local file database's backup details and the job controls' clean-ups.
// It works on the runner's state, services and job controls; the runner owns
// it.
//
// Threads: any thread, as the runner; the runner's state is read and changed
// under the runner's lock.

#include <string>

namespace tarsel {

class DirectRunner;

class DirectRunnerControl {
 public:
  explicit DirectRunnerControl(DirectRunner& runner) : r_(runner) {}
  DirectRunnerControl(const DirectRunnerControl&) = delete;
  DirectRunnerControl& operator=(const DirectRunnerControl&) = delete;

  bool isJobAlreadyInProgress();
  void resetBackupCountVariables();
  void patternReformation();
  void pauseResume();
  void resetPauseControl();
  void hideShowProgress();
  std::string setJobLabel();
  void postInProgressLogEntry(const std::string& label);
  void sendProgressNotice(const std::string& phase);
  void sendStatusNotice();
  void multipleMacFolderForJob();
  void loadMultipleMacBackupState();
  void recordBackupDetailsForLocalDatabase();
  void killPreviousMervoSchRsyncExcutables();
  void cleanExecutables();

 private:
  // Writes `text` into the account's two throttle files.
  void writeThrottleFiles(const std::string& text);

  DirectRunner& r_;
};

}  // namespace tarsel
