#pragma once
// SoftwareUpdate: asks the maker's application service for the current
// version and its setup package; from the menu it offers the download page of
// a newer version; once a day (and on a remote-management request) it
// downloads the package without a window and leaves the install request
// "checkfile.plist" for the daemon, which installs the package only when its
// SHA-256 matches the service's.
//
// Where things lie: the monitor writes only in its own user's state folder
// (`folder` = UserStateFolder::path(user), the user's, 0700): the package at
// <folder>/<setupname without extension>/<setupname>, the install request
// <folder>/checkfile.plist ("InstallType" "SilentInstall" for the daily
// check, "Default" for a remote request), the next-check date
// <folder>/updatedate.xml. The daemon reads them from there without
// following links and installs a checked copy of its own.
//
// Safe forms: every request and the download go over verified HTTPS; the
// setup name is used only as one path component; the launch program runs
// from the root-owned install folder (never copied elsewhere), by argument
// vector.
//
// Threads: every member runs on the main loop. The version request blocks it
// (as the menu check expects); the download runs on a thread of its own and
// reports back on the main loop. The destructor waits for a download.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

// The update question window (its buttons call onSUYesButton / onSUNoButton)
// and the account's setting that silences the daily check.
class UpdateQuestionService {
 public:
  virtual ~UpdateQuestionService() = default;
  virtual void askToDownload(const std::string& title, const std::string& text) = 0;
  virtual void closeQuestion() = 0;
  // The account's "AutoUpdate" setting is false (the daily gate then does nothing).
  virtual bool autoUpdateDisabled() = 0;
};


class SoftwareUpdate {
 public:
  struct Services {
    RunLoop* loop = nullptr;   // required: the main loop
    Clock* clock = nullptr;    // nullptr: the loop's clock (the next-check date)
    // The signed-in user's own state folder (UserStateFolder::path); "": no
    // local user, nothing is downloaded or written.
    std::string folder;
    std::string installFolder;  // holds "launchApp"; root's, writable by nobody else
    std::string installedVersion;  // the bundle's version
    // Where "silentInstall.txt" goes (the monitor's request folder, which the
    // start-up reads); "": `folder`.
    std::string markerFolder;
    ProxyCheckService* proxy = nullptr;  // nullptr: monitorProxyCheck()
    DesktopOpenService* browser = nullptr;  // the download page; nullptr: not opened
    ProgramLaunchService* launcher = nullptr;  // "launchApp"; nullptr: not started
    // The update question and the account's setting; nullptr: never asked.
    UpdateQuestionService* question = nullptr;
    // The message window and the popover; nullptr: not shown.
    StatusSurfaceService* surface = nullptr;
  };

  explicit SoftwareUpdate(Services services);
  ~SoftwareUpdate();
  SoftwareUpdate(const SoftwareUpdate&) = delete;
  SoftwareUpdate& operator=(const SoftwareUpdate&) = delete;

  // The version request: fills version and setupName from the reply.
  void invokeVersionAndSetupScript();
  // The installed version is older than `v`.
  bool versioncomparator(const std::string& v) const;
  bool TarselVersioncomparator(const std::string& v) const;

  void updateSoftware();  // the menu's check
  void onSUYesButton();
  void onSUNoButton();

  // The daily gate (start-up, then every day): due, not running, not switched off.
  void AutomaticUpdate();
  void UpdateAutomatic();
  void checkforupdatewithscript();
  void updateinterface();
  void remoteInstall();
  void showUpdateInProgress();
  // At start-up: a download folder without an install request is removed.
  void removeUpdateDMGFolder();

  // The next-check date (seconds since 1970); now - 600 s without a readable file.
  double getdate() const;
  void setdate(double intervalSeconds);

  const std::string& version() const { return version_; }
  const std::string& setupName() const { return setupName_; }
  bool isUpdateRunning() const { return isupdaterunning_; }
  bool isRemoteInstall() const { return isRemoteInstall_; }
  bool isForceSilentInstall() const { return isForceSilentInstall_; }
  bool isDownloading() const { return download_.joinable(); }
  // <folder>/updatedate.xml; "" without a folder.
  std::string datefile() const { return services_.folder.empty() ? "" : services_.folder + "/updatedate.xml"; }
  // <folder>/checkfile.plist; "" without a folder.
  std::string requestFile() const { return services_.folder.empty() ? "" : services_.folder + "/checkfile.plist"; }
  // <folder>/<setupname without extension>; "" without a folder or for a
  // setup name that is not one safe component.
  std::string downloadFolder() const;

 private:
  void downloadUpdate();
  void downloadFinished(bool ok, const std::string& problem);
  void launchTarsel();
  double nowSeconds() const;

  Services services_;
  Clock& clock_;
  RunLoop& loop_;
  std::string version_;
  std::string setupName_;
  bool isupdaterunning_ = false;
  bool isForceSilentInstall_ = false;
  bool isRemoteInstall_ = false;
  std::thread download_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
