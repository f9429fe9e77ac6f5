/*
 * Runs each auxiliary upload request as one backup run of the transfer engine. The request's
 * fields become the run's settings, and the engine's return value becomes the result code, with an
 * error text when the run fails. Nothing is kept between requests except the services, which are
 * handed to every run.
 */
#include "daemon/schedule_logs/reports/EngineAuxiliaryUpload.h"
#include "foundation/runtime/RequireService.h"

#include <utility>

namespace tarsel {

namespace {

// The engine's error text reaches the caller through the run's delegate.
class ErrorText : public StateUpdater {
 public:
  // Each call overwrites the text, so the last error of a run is the one reported.
  void errorOccuredDuringOperation(const std::string& errorText) override { text = errorText; }
  std::string text;
};

class EngineAuxiliaryUpload final : public AuxiliaryUploadService {
 public:
  explicit EngineAuxiliaryUpload(Backup::Services services) : services_(std::move(services)) {}
  AuxiliaryUploadResult upload(const AuxiliaryUploadRequest& request) override;

 private:
  Backup::Services services_;
};

AuxiliaryUploadResult EngineAuxiliaryUpload::upload(const AuxiliaryUploadRequest& request) {
  Backup::Settings settings;
  settings.executablePath = request.executerPath;
  settings.userName = request.userName;
  settings.password = request.password;
  settings.port = request.portOption;
  settings.serverIP = request.serverIP;
  settings.errorFile = request.errorFile;
  settings.backupSetPath = request.sourceFolder;
  settings.serverPath = request.serverPath;
  settings.isSSL = request.isSSL;
  settings.isVexloUser = request.isVexloUser;
  settings.isDefaultKey = request.isDefaultKey;
  settings.privateKey = request.privateKeyPath;
  settings.isLocalBackup = request.isLocalBackup;
  Backup backup(std::move(settings), services_);
  if (!request.newServerIP.empty()) backup.setNewServerIP(request.newServerIP);
  // Logs go up as logs: the engine's "--backup-log" stays on.
  backup.setUploadLogFlag(true);
  backup.setRunAs(request.runAs);
  ErrorText errors;
  // Set before BackupData, because the error text is read from this delegate once the run returns.
  backup.SetDelegate(&errors);
  AuxiliaryUploadResult result;
  // Every nonzero return is folded into -1: a return of 5 gives code -1. The error text is filled
  // only then, with a fixed sentence if the engine reported none.
  result.code = backup.BackupData(request.listFile, request.serverPath) == 0 ? 0 : -1;
  if (result.code != 0) result.errorText = errors.text.empty() ? "The upload did not complete" : errors.text;
  return result;
}

}  // namespace

std::shared_ptr<AuxiliaryUploadService> engineAuxiliaryUpload(Backup::Services services) {
  // Checked while `services` is still whole, before it is moved into the new object.
  requireService(services.spawner, "EngineAuxiliaryUpload", "a spawner");
  return std::make_shared<EngineAuxiliaryUpload>(std::move(services));
}

}  // namespace tarsel
