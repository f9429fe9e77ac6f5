#pragma once
// ProgressWindowModel: what the scheduled job's progress window shows, one
// member per control, and the state of the job behind it. The monitor core
// computes it from the daemon's progress frames (ProgressReduce); the window
// only draws it.
//
// Plain data; owned and changed on the monitor's main thread.

#include <string>

namespace tarsel::monitor {

struct ProgressWindowModel {
  bool visible = false;
  std::string title;
  std::string statusLine;       // scProceesStatus
  std::string fileLine;         // scFilePath
  std::string speed;            // scSpeedText
  std::string percentageText;   // scPercentageText

  // Plain layout (drives and older accounts).
  std::string elapsed;          // scElapsedTime
  std::string estimated;        // scEstimatedTime
  bool plainTimesVisible = true;
  // De-duplicating layout (scProgressStatusView_Dedup).
  bool dedupGroupVisible = false;
  std::string elapsedDedup;
  bool elapsedDedupVisible = false;
  std::string estimatedDedup;
  bool estimatedDedupVisible = true;
  std::string remainingDedup;
  bool remainingDedupVisible = true;
  std::string completedDedup;
  bool completedDedupVisible = true;
  std::string elapsedNetworkDrive;
  bool elapsedNetworkDriveVisible = false;

  bool levelVisible = false;    // determinate bar, 0-100
  double level = 0;
  bool indeterminateVisible = true;
  bool indeterminateAnimating = false;

  bool pauseVisible = false;
  int pauseTag = 1;             // 1 offers "Pause", 0 offers "Resume"
  std::string pauseTitle = "Pause";
  std::string pauseToolTip = "Pause backup operation";
  bool stopVisible = true;
  bool bandwidthControlsVisible = false;  // always hidden here

  // The job behind the window (not drawn).
  struct Job {
    bool running = false;    // a scheduled job runs
    bool paused = false;
    bool launched = false;   // the monitor started while a job may run: its first file frame sets the window up
    bool started = false;    // the bar counts (percentages or all lists written)
    bool animating = false;  // the indeterminate bar still runs
    bool operator==(const Job&) const = default;
  };
  Job job;

  bool operator==(const ProgressWindowModel&) const = default;
};

}  // namespace tarsel::monitor
