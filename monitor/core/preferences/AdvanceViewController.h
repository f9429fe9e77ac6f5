#pragma once
// AdvanceViewController: the advanced pane's decisions.
//
// Automatic cleanup: "AutomaticSync" (every account) and, for storage-service
// accounts, "mNumberOfDays" (30) and "mPercentageOfFiles" (5; a stored 0 reads
// as the default) inside the account's dictionary of the monitor's user
// defaults, the file the daemon's cleanup reads. A load stores the values at
// once.
//
// Time Machine: one row per Time Machine backup folder on a mounted volume
// (MVUtility::timeMachineFolders), ticked when listed in the account's
// reference file ("TimeMachineReferenceFilePath" in the home, the account one
// path component). Ticking a row posts "TimeMachineFileBackup" ("add" or
// "Remove" with the path) and rewrites the reference file with the ticked
// rows, so a folder whose volume is gone drops out at the next write. The
// rows are rebuilt from the file on every mount change (the volumes of the
// MountTable, read every 2 s of the loop's clock while watching) and on
// "MonitorTimeMachineFileBackup".
//
// Main thread only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "monitor/core/preferences/PreferenceServices.h"

namespace tarsel::monitor {

struct TimeMachineNode {
  std::string Path;
  bool checkState = false;
};

class AdvanceViewController {
 public:
  static constexpr auto kVolumePoll = std::chrono::seconds(2);

  explicit AdvanceViewController(PreferenceServices services);
  ~AdvanceViewController();
  AdvanceViewController(const AdvanceViewController&) = delete;
  AdvanceViewController& operator=(const AdvanceViewController&) = delete;

  // Defaults, and the observation of "MonitorTimeMachineFileBackup".
  void initialize();
  // Starts following mount changes.
  void monitorVolumes();
  void loadPrefrences();
  void savePreferences();

  void automaticSync(bool on);
  void enableAutoSync() { automaticSync(true); }
  void disableAutoSync() { automaticSync(false); }
  void NumberOfDaysDidChange(long days);
  void PercentageOfFilesDidChange(long percent);

  void loadTimeMachineBackupSet();
  void saveTimeMachineBackupSet();
  void toggleCheckBoxSate(std::size_t row);
  // One reading of the volumes; the rows are rebuilt when they changed.
  void volumesChanged();

  bool isStorageServiceAccount() const;
  bool automaticSyncOn() const { return automaticSync_; }
  long numberOfDays() const { return mNumberOfDays_; }
  long percentageOfFiles() const { return mPercentageOfFiles_; }
  const std::vector<TimeMachineNode>& rows() const { return mTimeMachineVolumes_; }
  // "Time Machine backup" for row 0, "Time Machine backup - <volume>" after.
  std::string rowTitle(std::size_t row) const;
  // The label shown instead of an empty table; "" when rows exist.
  std::string defaultMessage() const;
  std::string referenceFilePath() const;

  std::function<void()> onChanged;

 private:
  void changed();
  std::set<std::string> readVolumes() const;

  PreferenceServices services_;
  bool automaticSync_ = false;
  long mNumberOfDays_ = 30;
  long mPercentageOfFiles_ = 5;
  std::vector<TimeMachineNode> mTimeMachineVolumes_;
  std::set<std::string> knownVolumes_;
  RunLoop::TimerId volumeTimer_ = 0;
  DistributedNotifications::ObserverId observer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
