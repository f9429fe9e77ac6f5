#pragma once
// VersionRestoreController: brings back one chosen earlier version of one
// file ("BackupRestore" with the job type "VersionRestore"). The restore
// controller that the daemon core made hands it the request; it runs the
// transfer engine itself, once, on a one-line version list, reads the
// engine's progress records and reports them through the restore controller,
// keeps the run's session log and summary, and tells the account's clients
// with "versionRestore" messages ("versionWillStart", then
// "versionDidFinish" or "VersiondidCancel"). A failed run (an engine error
// or a non-zero exit status, or a version list that could not be written)
// ends as a failure through the restore controller, never as a success.
//
// The restore controller owns it until its run is over, so a "Stop" reaches
// cancelRestore. The work folder (version list, engine files and the cancel
// file) lies in the account's root-owned folder, 0700; the engine runs with
// the rights of the profile's user and gets those files as descriptors;
// password and key reach it only through its private argument file.
//
// Threads: versionRestore and cancelRestore come from the daemon core's
// queue; the engine's callbacks from the runner's thread. One end only: the
// restore controller's atomic end flag guards the finish, the failure and
// the cancel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class RestoreOperationController;
class TarselProcessLib;

// One stored version of a file, as the request describes it.
struct TSVersion {
  std::string LMD;      // last modification date text
  std::string size;     // size text as shown
  std::string version;  // version number text
  std::int64_t versionID = 0;
  double mSizeinBytes = 0;
};

class VersionRestoreController final : public TarselProcessLibController {
 public:
  explicit VersionRestoreController(RestoreOperationController& owner);
  ~VersionRestoreController() override;
  VersionRestoreController(const VersionRestoreController&) = delete;
  VersionRestoreController& operator=(const VersionRestoreController&) = delete;

  void setVersionFilepath(const std::string& path);
  void setMDisplayFilePath(const std::string& path);
  void setSelectedVersionObj(const TSVersion& version);
  void setRestoreDestination(const std::string& folder);
  void setExecutorPath(const std::string& path);
  void setIsDedupServer(bool dedup) { isDedupServer_ = dedup; }
  void setMIsLocalDiskVersionRestore(bool local) { isLocalDisk_ = local; }
  // Local form: the computer's local backup folder on the drive.
  void setDestination(const std::string& folder);

  // Starts the run; a second call while one runs does nothing.
  void versionRestore();
  // Stops a running restore: the cancel file says "3", the engine is stopped.
  void cancelRestore();
  // The engine run is going on (the restore controller is not released before its end).
  bool isRunning() const;

  // ----- The runner's calls -----
  void updateProgress(const std::string& text, TarselProcessLib& engine) override;
  void getError(const std::string& text, TarselProcessLib& engine) override;
  void processFinishedOfEngine(TarselProcessLib& engine) override;

  // The estimate of the time left, in seconds: elapsed × remaining / done,
  // 5 when that gives nothing positive.
  static std::int64_t calculateEstimatedTime(double remaining, double done, std::int64_t elapsedSeconds);
  // The progress record handed on for one engine record (already parsed), or
  // none for a line the record parser refuses.
  Value parseOutputLine(const std::string& line);

 private:
  void sendVersionMessage(const std::string& operation);
  bool fireEngine(const std::string& listFile);
  void endFailed(const std::string& reason);
  std::string operationText() const;
  std::string sessionTimeUpper() const;
  std::string elapsedText(std::int64_t seconds) const;

  RestoreOperationController& owner_;
  std::unique_ptr<TarselProcessLib> engine_;
  std::atomic<bool> isRestoring_{false};
  std::atomic<bool> isCancelled_{false};
  std::atomic<bool> isDedupServer_{false};
  std::atomic<bool> isLocalDisk_{false};
  std::atomic<bool> runFailed_{false};
  mutable Mutex mu_;
  std::string versionFilePath_ TARSEL_GUARDED_BY(mu_);
  std::string displayFilePath_ TARSEL_GUARDED_BY(mu_);
  std::string restoreFilePath_ TARSEL_GUARDED_BY(mu_);
  std::string executorPath_ TARSEL_GUARDED_BY(mu_);
  std::string destinationFolder_ TARSEL_GUARDED_BY(mu_);
  std::string workFolder_ TARSEL_GUARDED_BY(mu_);
  std::string cancelFile_ TARSEL_GUARDED_BY(mu_);
  std::string versionFileSize_ TARSEL_GUARDED_BY(mu_);
  std::string versionFileVersion_ TARSEL_GUARDED_BY(mu_);
  std::string errorTexts_ TARSEL_GUARDED_BY(mu_);
  TSVersion selected_ TARSEL_GUARDED_BY(mu_);
  Value record_ TARSEL_GUARDED_BY(mu_);  // one record serves every line of a run
  std::chrono::system_clock::time_point startTime_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
