// TarselMonitorController: the log viewer (made on first use, released by
// clearLog), the daemon's messages and notifications it acts on, and the
// problem report.
#include <filesystem>
#include <memory>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "monitor/core/controller/ControllerServices.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/logs/LogViewController.h"
#include "monitor/core/logs/ViewerDefaults.h"
#include "monitor/core/report/ErrorReport.h"

namespace tarsel::monitor {

LogViewController& TarselMonitorController::logViewer() {
  if (logViewer_) return *logViewer_;
  if (!logsFromReset_) {
    // Every start of the monitor shows the last week first.
    ViewerDefaults::forHome(home_).setInteger("logsFrom", 0);
    logsFromReset_ = true;
  }
  LogViewController::Services viewing;
  viewing.clock = &clock_;
  viewing.loop = &loop_;
  viewing.homeFolder = home_;
  viewing.notifications = services_.notifications;
  viewing.desktop = desktop_;
  viewing.windows = &partServices_->logWindows;
  logViewer_ = std::make_unique<LogViewController>(std::move(viewing));
  logViewer_->MoveOldLogsAtPath(fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {home_}));
  // Operations that were already running when the viewer was made show their
  // rows too: their last notices, oldest first.
  for (const Value& notice : logRows_.runningNotices()) logViewer_->receivelogNotification(notice);
  return *logViewer_;
}

bool TarselMonitorController::isOldSessionLogsFolderExist() const {
  const auto marker = readDictionaryAt(pathForApplicationFile(3));
  if (!marker || marker->stringFor("shouldShowOldLogs") != "1") return false;
  const std::string folder = pathForApplicationFile(5);
  if (folder.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder + "/LOGXML", ec);
  return !ec && entries != std::filesystem::directory_iterator();
}

void TarselMonitorController::clearLog() {
  // A running backup's or restore's row must survive the window's closing.
  if (logViewer_ && !logViewer_->isAnyBackupOrRestoreRunning()) logViewer_.reset();
}

ErrorReport& TarselMonitorController::errorReport(ErrorReportPresenter* presenter) {
  if (!errorReport_) {
    ErrorReport::Services reporting;
    reporting.loop = &loop_;
    reporting.homeFolder = home_;
    reporting.machine = services_.machine;
    reporting.browser = desktop_;
    errorReport_ = std::make_unique<ErrorReport>(std::move(reporting));
  }
  if (presenter) errorReport_->setPresenter(presenter);
  return *errorReport_;
}

void TarselMonitorController::logMessage(const std::string& channel, const Value& payload) {
  if (channel == "InProgressLog") {
    if (logViewer_) logViewer_->receivelogNotification(payload);
  } else if (channel == "LinkLost") {
    if (logViewer_) logViewer_->removeInprogressLog();
  } else if (channel == "LinkMade") {
    // The announcement carried the interrupted operations (LiveOperationRows).
    if (logViewer_) {
      logViewer_->setRemovedCalledOnce(false);
      logViewer_->clearInProgressOperations();
    }
  } else if (channel == "LogRange") {
    if (logViewer_) logViewer_->sortLogsNotification(payload.asString());
  } else if (channel == "DeleteLog") {
    // The record is looked for in every day of the store; its files are
    // removed only inside the session-log folders.
    logViewer().deleteLogFromRemote(payload.stringFor("logFile"), payload.stringFor("operation"));
  } else if (channel == "SendErrorReport") {
    const Value* data = payload.get("SendErrorReportData");
    if (data) errorReport().sendErrorReportServer(*data);
  }
}

}  // namespace tarsel::monitor
