// TarselOperationLogsController: logs of scheduled jobs that did not start.
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

// The set-up must come before showLogsWitMsg, which takes the user and profile from what it
// stored. The message is traced first, so it is kept even if the item names no valid account.
void TarselOperationLogsController::displayScheduleLogs(const ScheduleItemFacts& item, const std::string& message,
                                                        bool shouldAddViewLogs) {
  if (!message.empty()) writeTraceWithString(message, true);
  initializeSchLogsInfoWithUserData(item);
  showLogsWitMsg(message, shouldAddViewLogs);
}

void TarselOperationLogsController::initializeSchLogsInfoWithUserData(const ScheduleItemFacts& item) {
  logs_.profile = item.profileName;
  // Keeps the part before the first colon and blank: "u1: nightly" gives "u1". Without that
  // separator find returns npos and substr keeps the whole name. A TarselUserName that is set
  // takes precedence.
  std::string user = item.username.substr(0, item.username.find(": "));
  if (!item.TarselUserName.empty() && item.TarselUserName != user) user = item.TarselUserName;
  // Both names become parts of file paths further down, so a name that is no plain component ends
  // the set-up here.
  if (!UserFiles::isNameComponent(user) || !UserFiles::isNameComponent(item.profileName)) {
    writeTraceWithString("Schedule item names no valid account or profile; logs left out", true);
    return;
  }
  // The order matters: the next two steps look up their data by the user name loaded here, and
  // setOperationForSch copies the server type from the same user object.
  setUserDataWithUserName(user, item.profileName);
  setMpcName();
  setServerRootAndDeviceID();
  auto operation = setOperationForSch(item.scheduleType, item.backupType, item.profileName);
  initializeLogsInfoWithUserData(userObject_, item.profileName, operation, std::nullopt);
}

// Fills a local object and assigns it at the end, so a missing home or login file leaves
// userObject_ unchanged and not half filled.
void TarselOperationLogsController::setUserDataWithUserName(const std::string& user, const std::string& profile) {
  const auto home = services_.accounts ? services_.accounts->homeOf(profile) : std::nullopt;
  if (!home) return;
  const auto login = UserFiles::readDictionary(AccountFiles::loginDetailsPath(*home, user));
  if (!login) return;
  const Value& l = *login;
  TarselUserData u;
  // Presence and value are kept apart: the branches below treat a missing flag as false, but
  // serverTypeForLoginDetails is told that it was missing.
  const Value* vexloFlag = l.get("isVexlo");
  const bool isVexlo = vexloFlag && vexloFlag->asBool();
  u.setIsVexloUser(isVexlo);
  if (isVexlo) {
    u.setUserName(l.stringFor("Username"));
    u.setPassword(l.stringFor("Password"));
  } else {
    u.setUserName(l.stringFor("TarselUsername"));
    u.setPassword(l.stringFor("TarselPassword"));
    u.setLoggedUserName(l.stringFor("Username"));
    u.setLoggedPassword(l.stringFor("Password"));
  }
  if (l.contains("EPassword")) u.setEncodedPwd(MervoExtension::decryptedString(l.stringFor("EPassword")));
  // A stored encoded key is preferred; without one the key is obtained through the Username of the
  // login file.
  if (l.contains("encpvtkey")) u.setEncodedPrivKey(MervoExtension::decryptedString(l.stringFor("encpvtkey")));
  else u.setEncodedPrivKey(MVUtility::privateKeyEncodedStringForUser(l.stringFor("Username")));
  u.setPort(engineOption(EngineOption::Port,
                         services_.accountDetails ? services_.accountDetails->vexloServerPort(profile) : "443"));
  u.setIsDefaultKeyAccount(l.stringFor("EncType") == "DEFAULT");
  u.setServerType(serverTypeForLoginDetails(vexloFlag ? std::optional<bool>(isVexlo) : std::nullopt));
  if (l.contains("pvtkey")) u.setPrivateKey(l.stringFor("pvtkey"));
  u.setVexloServerIP(l.stringFor("serverName"));
  // The mere presence of ParentAccount marks a sub-account, whatever its value. Otherwise an
  // Unpaid plan with a non-empty planspecial does.
  u.setIsSubAccount(l.contains("ParentAccount") ||
                    (l.stringFor("Plan") == "Unpaid" && !l.stringFor("planspecial").empty()));
  userObject_ = u;
}

// Falls back from the folder name stored for this user to the machine name, and to an empty name
// without the computer service.
void TarselOperationLogsController::setMpcName() {
  const auto state = UserFiles::readDictionary(MVLocalizedString("MultiplePCStateFilePath"));
  const Value* mine = state ? state->get(userObject_.userName()) : nullptr;
  const Value* folder = mine && mine->isDictionary() ? mine->get("MultipleMacFolderName") : nullptr;
  if (folder && folder->isString()) userObject_.setMpcName(folder->string());
  else userObject_.setMpcName(services_.computer ? services_.computer->machineName() : std::string());
}

void TarselOperationLogsController::setServerRootAndDeviceID() {
  const auto info =
      UserFiles::readDictionary(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {userObject_.userName()}));
  if (!info) return;
  userObject_.setServerRoot(info->stringFor("server_root"));
  userObject_.setDeviceID(info->stringFor("device_id"));
  writeTraceWithString(fillPlaceholders("server_root is: %@ | device_id is: %@ ",
                                        {userObject_.serverRoot(), userObject_.deviceID()}),
                       true);
}

// Schedule type 1 is a restore. Schedule type 0 is a local backup with backup type 1 and a network
// drive backup with 2, where only the detailed type is set. Other pairs keep the defaults of the
// model.
std::shared_ptr<TarselOperationDataModel> TarselOperationLogsController::setOperationForSch(
    std::int32_t scheduleType, std::int32_t backupType, const std::string& profile) {
  auto op = std::make_shared<TarselOperationDataModel>();
  op->setOperationStartType(ScheduleStartType);
  if (scheduleType == 1) {
    op->setOperationType(OnlineRestore);
    op->setOperationDetailedType(OnlineRestoreOp);
  } else if (scheduleType == 0 && backupType == 1) {
    op->setOperationType(LocalBackup);
    op->setOperationDetailedType(LocalBackupOp);
    if (const auto home = services_.accounts ? services_.accounts->homeOf(profile) : std::nullopt) {
      const auto drive = UserFiles::read(
          fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {*home, userObject_.userName()}), 4096);
      if (drive) op->setLocalBackupDrivePath(*drive);
    }
  } else if (scheduleType == 0 && backupType == 2) {
    op->setOperationDetailedType(OnlineBackupNetworkDriveOp);
  }
  // Indexed by the operation type, so the names must follow the order of the enum, and a new type
  // needs a name here before it can be set above.
  static const char* const kTraceNames[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
  op->setOperationNameForTrace(kTraceNames[op->operationType()]);
  op->setServerType(static_cast<ServerType>(userObject_.serverType()));
  return op;
}

void TarselOperationLogsController::showLogsWitMsg(const std::string& message, bool shouldAddViewLogs) {
  // While this is set, updateClientWithCompleteStatus returns before sending. It is cleared at the
  // end so that a later completion on this controller reaches the clients again.
  isCallFormSkipLogs_ = true;
  if (shouldAddViewLogs) {
    updateTaskStartStatusInLogFiles();
    // The completion frame of a job that never ran: failed, with the message
    // as its error. No client gets it; the logs read it as any completion.
    ProgressFrame status;
    status.userName = userObject_.userName();
    status.profileName = logs_.profile;
    if (operation_) {
      status.operationType = static_cast<OperationType>(operation_->operationType());
      status.detailedType = static_cast<OperationDetailedType>(operation_->operationDetailedType());
      status.startType = static_cast<OperationStartType>(operation_->operationStartType());
    }
    status.progressType = ProgressCompleted;
    // An empty message adds no operationData, and the completion then leaves the existing
    // statistics and error as they are.
    if (!message.empty()) {
      ProgressFrameData& data = status.operationData.emplace();
      // Only the description is given, so the error is read back with code 0 and failure type 0.
      data.errorData = Value::makeDictionary({{"errorDescription", Value(message)}});
    }
    updateCompleteStatusInInLogFiles(2, status);
  } else if (services_.reports) {
    // Without view logs this notification is the only output: no start or completion step runs and
    // no day record is written.
    services_.reports->scheduledJobNotification(*this, message, false, false);
  } else {
    skipped("scheduled-job notification");
  }
  isCallFormSkipLogs_ = false;
}

}  // namespace tarsel
