/*
 * Carries one core operation from its start request to its completion. The start fills the user
 * and operation models from the account's files and the request, obtains a manager and runs it on
 * a thread of its own; the manager's reports then become progress frames, log lines and
 * follow-ups. Pause, cancel and completion compete for one atomic state, so a stop that has been
 * recorded is not overwritten by a later result. mu_ guards the frame template, the frame timer
 * and the collected error texts, while the models and logs are set up before the manager's thread
 * starts.
 */
#include "daemon/operations/controllers/TarselCoreOperationMainController.h"

#include <filesystem>

#include "daemon/operations/OperationRequest.h"
#include "daemon/operations/RequestPaths.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "daemon/operations/errors/TarselOperationCompletion.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// The statistics as the completion's status map carries them.
Value statsDataDictionary(const TarselCoreOperationStatsModel& s) {
  auto n = [](std::uint64_t v) { return Value(static_cast<std::int64_t>(v)); };
  return Value::makeDictionary({
      {"fileCountConsideredForEngine", n(s.fileCountConsideredForEngine())},
      {"fileCountSuccessForEngine", n(s.fileCountSuccessForEngine())},
      {"fileCountSyncForEngine", n(s.fileCountSyncForEngine())},
      {"fileCountFailureForEngine", n(s.fileCountFailureForEngine())},
      {"totalBackedUpFileSizeForEngine", n(s.totalBackedUpFileSizeForEngine())},
      {"totalSyncFileSizeForEngine", n(s.totalSyncFileSizeForEngine())},
      {"fileCountSyncFetchedFromDB", n(s.fileCountSyncFetchedFromDB())},
      {"totalBackedUpSizeConsideredForEngine", n(s.totalBackedUpSizeConsideredForEngine())},
      {"totalLinkedUpSizeConsideredForEngine", n(s.totalLinkedUpSizeConsideredForEngine())},
      {"totalQuotaSize", Value(s.totalQuotaSize())},
      {"fileCountSpecialErrorForEngine", n(s.fileCountSpecialErrorForEngine())},
      {"DidFailureCountMismatchOccur", Value(s.didFailureCountMismatchOccur())},
  });
}

// updateLogsinfoWithMsg and taskCompleteStatusUpadateInAllLogFiles read these keys back by name. A
// key renamed here alone would make them see code 0 without any failure.
Value errorDataDictionary(const TarselOperationErrorDataModel& e) {
  return Value::makeDictionary({
      {"FailureType", Value(static_cast<std::int64_t>(e.FailureType()))},
      {"errorCode", Value(e.errorCode())},
      {"errorDescription", Value(e.errorDescription())},
      {"errorFileName", Value(e.errorFileName())},
  });
}

}  // namespace

namespace {

std::string fromTemplate(const char* key, std::initializer_list<std::string_view> args) {
  return fillPlaceholders(MVLocalizedString(key), args);
}


std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. `from` must not be empty: it would match at every position and the loop
  // would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The coordinator may be null, which processOperationCompletion checks. Both models exist from
// here on, so the other methods use them without a null check; the operation model is later shared
// with the manager and the logs.
TarselCoreOperationMainController::TarselCoreOperationMainController(Services services,
                                                                     TarselOperationCompletion* coordinator)
    : services_(std::move(services)),
      coordinator_(coordinator),
      userObject_(std::make_shared<TarselUserData>()),
      opModelData_(std::make_shared<TarselOperationDataModel>()) {}

TarselCoreOperationMainController::~TarselCoreOperationMainController() = default;

std::string TarselCoreOperationMainController::traceName() const { return traceNameForOperationType(operationType_); }

void TarselCoreOperationMainController::writeTraceWithString(const std::string& text, bool flush) {
  interactiveTrace(fillPlaceholders("[%@] %@ ", {traceName(), text}), flush);
}

// The order of the steps matters. The manager is made from the filled models, and its delegate and
// the logs have to be in place before the launch, because reports may arrive from the new thread
// at once. The start frame also goes out before the launch, ahead of the first file frame. On
// false nothing has been launched.
bool TarselCoreOperationMainController::beginOperationWithDetails(const OperationStartRequest& request) {
  if (!initializeOperationWithDetails(request)) return false;
  manager_ = chooseManager(request);
  if (!manager_) {
    writeTraceWithString("No manager for detailed type " + std::to_string(operationDetailedType_), true);
    return false;
  }
  // The manager is handed a weak reference, so that the two objects need not keep each other alive
  // in a cycle.
  manager_->setControllerDelegate(weak_from_this());
  initializeLogs(request);
  sendStartTCPToClientForOperation();
  auto self = shared_from_this();
  auto manager = manager_;
  // The closure keeps the controller and the manager alive until the run returns, and it holds its
  // own copy of the request because the caller's may be gone by then. shared_from_this above
  // requires that this object is already owned by a shared_ptr.
  services_.run->launch([self, manager, request] { manager->startOperationExecutionWithDetails(request); });
  return true;
}

std::shared_ptr<CoreOperationManager> TarselCoreOperationMainController::makeManager(
    CoreOperationManager::Kind kind, const OperationStartRequest& request) {
  if (!services_.run) return nullptr;
  CoreOperationManagerInputs in;
  in.kind = kind;
  // The request is passed by address, so the inputs are good only for the duration of this call.
  in.request = &request;
  in.userObject = userObject_;
  in.profile = profileName_;
  in.operationData = opModelData_;
  in.notifySpecialFailureState = notifySpecialFailureState_;
  return services_.run->makeManager(in);
}

// Later steps build on earlier ones: the home folder and the ids are needed for the account files
// and the path checks, and the request's values are applied after the account's so that a restore
// can replace some of them. False means that there is no home folder or that a path was refused.
bool TarselCoreOperationMainController::initializeOperationWithDetails(const OperationStartRequest& request) {
  profileName_ = request.profile();
  requestUser_ = request.userName;
  operationDetailedType_ = request.detailed();
  operationType_ = request.type();
  if (services_.machine) {
    if (auto account = services_.machine->profileAccount(profileName_)) {
      home_ = account->home;
      uid_ = account->uid;
      gid_ = account->gid;
    }
  }
  // This covers a missing machine service, an unknown profile and an account without a home. The
  // settings file, the login details and the first accepted root are all derived from this folder.
  if (home_.empty()) {
    interactiveTrace("No home folder for profile " + profileName_);
    return false;
  }
  const auto settings = AccountFiles::readDictionary(fromTemplate("ApplicationUserDefault", {home_}));
  const Value* mine = settings ? settings->get(requestUser_) : nullptr;
  // A missing settings file, a missing account entry and a missing key all count as true, so
  // special failures are held back only when the user has switched their notification off.
  notifySpecialFailureState_ = mine ? mine->boolFor("NotifySpecialFailureState", true) : true;
  setUserDataWithUserName(requestUser_);
  const OperationRequestData& data = request.data();
  setOperationDataObjectWithDict(request);

  // Paths of the request: inside the profile's home or a mounted volume, as its user.
  if (operationType_ == LocalBackup || operationType_ == LocalRestore) {
    // The drive stored for the account is used only when the request names none. Both pass the
    // same check, so a stored path gets no exemption.
    const std::string drive = data.localBackupDestination ? *data.localBackupDestination : getLocalBackupDrivePath();
    auto accepted = acceptRequestPath(drive, false);
    if (!accepted) {
      writeTraceWithString("Local backup destination refused: " + drive, true);
      return false;
    }
    localDrivePath_ = *accepted;
    opModelData_->setLocalBackupDrivePath(localDrivePath_);
    // The model takes 0 for FAT and 1 for any other file system; 1 is also the answer when there
    // is no machine service to ask.
    opModelData_->setLocalBackupDriveFileSystem(services_.machine && services_.machine->isFATFileSystem(localDrivePath_) ? 0 : 1);
  }
  if (isRestoreType(operationType_)) {
    const std::string location = data.restoreLocation.value_or("");
    auto accepted = acceptRequestPath(location, true);
    if (!accepted) {
      writeTraceWithString("Restore location refused: " + location, true);
      return false;
    }
    // The resolved path is kept rather than the request's text, so the model holds exactly what
    // was checked.
    restoreDestination_ = *accepted;
    opModelData_->setRestoreDestinationPath(restoreDestination_);
  }
  // Where the engine puts the data.
  if (operationType_ == LocalRestore)
    opModelData_->setDestinationForEngine(
        fillPlaceholders("%@/%@Local/%@", {localDrivePath_, MVLocalizedString("ApplicationName"), requestUser_}));
  else if (operationType_ == OnlineRestore)
    opModelData_->setDestinationForEngine("/");
  else
    opModelData_->setDestinationForEngine(userObject_->mpcName());
  // This has to come last, because the frame copies the operation types and the version restore
  // type settled above.
  initializeOpProgressDict();
  return true;
}

std::optional<std::string> TarselCoreOperationMainController::acceptRequestPath(const std::string& path,
                                                                                 bool create) const {
  // The volumes are asked for on each call, so a drive mounted since the previous check is already
  // among the roots. Without a machine service the home folder is the only root.
  std::vector<std::string> roots{home_};
  if (services_.machine)
    for (auto& v : services_.machine->volumes()) roots.push_back(v);
  auto resolved = resolveRequestPath(path, roots, uid_, gid_, create);
  if (!resolved) {
    interactiveTrace(resolved.status().message());
    return std::nullopt;
  }
  return resolved.value();
}

// Copies the account's login record into userObject_. The record has two layouts: with isVexlo
// set, the account name is under "Username"; otherwise it is under "TarselUsername", and
// "Username" holds the logged-in identity. If the record cannot be read the object stays as it is
// and the start goes on; initializeLogs then puts in the request's user name.
void TarselCoreOperationMainController::setUserDataWithUserName(const std::string& user) {
  const auto login = AccountFiles::readDictionary(AccountFiles::loginDetailsPath(home_, user));
  if (!login) return;
  const Value& l = *login;
  const Value* vexloFlag = l.get("isVexlo");
  const bool isVexlo = vexloFlag && vexloFlag->asBool();
  userObject_->setIsVexloUser(isVexlo);
  auto scrambled = [&](const char* key) { return MervoExtension::decryptedString(l.stringFor(key)); };
  if (isVexlo) {
    userObject_->setUserName(l.stringFor("Username"));
    if (l.contains("Password")) userObject_->setPassword(l.stringFor("Password"));
    else if (l.contains("TarselPassword")) userObject_->setPassword(scrambled("TarselPassword"));
  } else {
    userObject_->setUserName(l.stringFor("TarselUsername"));
    if (l.contains("Password")) userObject_->setPassword(scrambled("Password"));
    userObject_->setLoggedUserName(l.stringFor("Username"));
    if (l.contains("Password")) userObject_->setLoggedPassword(scrambled("Password"));
  }
  if (l.contains("EPassword")) userObject_->setEncodedPwd(scrambled("EPassword"));
  else if (l.contains("TarselPassword")) userObject_->setEncodedPwd(scrambled("Password"));
  // A key in the login record wins. Otherwise it is looked up by the account name, which has to be
  // read from the entry that fits the record's layout.
  if (l.contains("encpvtkey")) userObject_->setEncodedPrivKey(scrambled("encpvtkey"));
  else
    userObject_->setEncodedPrivKey(
        MVUtility::privateKeyEncodedStringForUser(l.stringFor(isVexlo ? "Username" : "TarselUsername")));
  // The profile's own port is used when an accounts service can name it; 443 applies only without
  // that service. What the user object stores is the finished engine option, not the bare number.
  const std::string port = services_.accounts ? services_.accounts->vexloServerPort(profileName_) : "443";
  userObject_->setPort(engineOption(EngineOption::Port, port));
  userObject_->setIsDefaultKeyAccount(l.stringFor("EncType") == "DEFAULT");
  // The flag is passed in three states: a record without "isVexlo" gives nullopt rather than
  // false, so the server type can depend on whether the entry exists at all.
  userObject_->setServerType(serverTypeForLoginDetails(vexloFlag ? std::optional<bool>(isVexlo) : std::nullopt));
  if (l.contains("pvtkey")) userObject_->setPrivateKey(l.stringFor("pvtkey"));
  userObject_->setVexloServerIP(l.stringFor("serverName"));
  userObject_->setServerIP(l.stringFor("serverIP"));
  // A parent account is enough by itself. An "Unpaid" plan counts only together with a non-empty
  // "planspecial".
  userObject_->setIsSubAccount(l.contains("ParentAccount") ||
                              (l.stringFor("Plan") == "Unpaid" && !l.stringFor("planspecial").empty()));
  userObject_->setMpcName(services_.accounts ? services_.accounts->mpcName(user) : std::string());
  // The device record is optional; without it the server root and the device ID keep their values.
  // A restore request may still replace them in setOperationDataObjectWithDict.
  if (const auto device = AccountFiles::readDictionary(fromTemplate("DeviceInfoPath", {user}))) {
    userObject_->setServerRoot(device->stringFor("server_root"));
    userObject_->setDeviceID(device->stringFor("device_id"));
  }
}

// Must run after setUserDataWithUserName: a restore may concern another computer, so the request's
// device ID and nickname have to overwrite what the account's files gave for this one.
void TarselCoreOperationMainController::setOperationDataObjectWithDict(const OperationStartRequest& request) {
  const OperationRequestData& data = request.data();
  runningDetailedType_ = operationDetailedType_;
  serverType_ = request.server();
  startType_ = request.start();
  isRemote_ = request.isRemoteAction();
  operationSet_ = request.cdpBackupSet();
  if (operationType_ == LocalBackup) {
    // The drive type is 2 unless the destination is the Wi-Fi device; then it is 0 for the maker's
    // own device and 1 for another.
    opModelData_->setLocalBackupDriveType(2);
    if (services_.machine && services_.machine->isWifiDiskForUser(requestUser_)) {
      // Only the running type changes. operationDetailedType_ keeps what the request asked for and
      // goes into the frames, while the model gets the running type below.
      runningDetailedType_ = LocalBackupWifiOp;
      const bool own = services_.machine && services_.machine->isTarselWifiDiskForProfile(profileName_);
      opModelData_->setLocalBackupDriveType(own ? 0 : 1);
    }
  }
  if (operationType_ == OnlineRestore || operationType_ == LocalRestore) {
    if (data.deviceID) userObject_->setDeviceID(*data.deviceID);
    // A local restore uses the device ID as the server root too, in place of the root read from
    // the device record.
    if (operationType_ == LocalRestore && data.deviceID) userObject_->setServerRoot(*data.deviceID);
    if (data.nickName) userObject_->setMpcName(*data.nickName);
    if (isVersionRestore(operationDetailedType_)) {
      versionRestoreType_ = static_cast<std::int32_t>(data.versionRestoreType.value_or(0));
      auto version = opModelData_->versionModel();
      version->setVersionRestoreType(versionRestoreType_);
      version->setVersion(data.versionForRestore.value_or(0));
      // The name, date and size of a single file are taken over for type 1 only.
      // initializeOpProgressDict tests the same value to mark the frame.
      if (versionRestoreType_ == 1) {
        version->setFileName(data.versionRestoreFileName.value_or(""));
        version->setLMD(data.versionFileModificationDate.value_or(""));
        version->setSize(data.versionFileSize.value_or(""));
        version->setMSizeinBytes(data.versionFileSizeInBytes ? data.versionFileSizeInBytes->asReal() : 0);
      }
    }
    if (operationDetailedType_ == OnlineRestoreSnapShotOp) opModelData_->setSnapShotEndDate(data.snapShotEndDate.value_or(""));
    if (operationDetailedType_ == OnlineRestoreTrashOp) opModelData_->setTrashRestoreType(data.newDBVexlo ? 1 : 0);
  }
  opModelData_->setOperationType(operationType_);
  opModelData_->setOperationDetailedType(runningDetailedType_);
  opModelData_->setServerType(serverType_);
  opModelData_->setOperationStartType(startType_);
  opModelData_->setOperationNameForTrace(traceNameForOperationType(operationType_));
  opModelData_->setOperationCurrentState(TarselOperationDataModel::kStateRunning);
  opModelData_->setOperationErrorCode(0);
  opModelData_->setIsOpStartedFromRemote(isRemote_);
  if (!operationSet_.empty()) opModelData_->setOperationSet(operationSet_);
}

// Builds the template for all later frames. Senders copy it, then set the progress type and data
// on their copy, so a change made for one frame does not leak into the next. It is assembled
// without the lock and moved in as a whole.
void TarselCoreOperationMainController::initializeOpProgressDict() {
  ProgressFrame frame;
  frame.userName = requestUser_;
  frame.profileName = profileName_;
  frame.operationType = operationType_;
  frame.detailedType = operationDetailedType_;
  frame.startType = startType_;
  frame.progressType = ProgressStarted;
  frame.operationData.emplace();
  if ((operationDetailedType_ == ERestoreVersionOp || operationDetailedType_ == ERestoreVersionTrashOp) &&
      versionRestoreType_ == 1)
    frame.operationData->versionRestoreType = 1;
  MutexLock lock(mu_);
  progressFrame_ = std::move(frame);
}

ProgressFrame TarselCoreOperationMainController::progressFrame() const {
  MutexLock lock(mu_);
  return progressFrame_;
}

std::string TarselCoreOperationMainController::getLocalBackupDrivePath() const {
  return AccountFiles::readText(fromTemplate("DestinationDrivePath", {home_, requestUser_}));
}

// The settings file is read on each call, so a change made while the operation runs is taken into
// account.
bool TarselCoreOperationMainController::isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled() const {
  const auto settings = AccountFiles::readDictionary(fromTemplate("ApplicationUserDefault", {home_}));
  const Value* mine = settings ? settings->get(requestUser_) : nullptr;
  return mine && mine->boolFor("PowerAfterScheduledJob ", false);
}

void TarselCoreOperationMainController::sendTCPMessageWithData(const ProgressFrame& message) {
  // A continuous backup sends no frames at all. A scheduled job's frames go to the monitors as
  // well as to the account's clients.
  if (startType_ == VexloCDPStartType || !services_.progress) return;
  services_.progress->sendProgress(message, requestUser_, startType_ == ScheduleStartType);
}

void TarselCoreOperationMainController::sendStartTCPToClientForOperation() {
  ProgressFrame message = progressFrame();
  message.progressType = ProgressStarted;
  sendTCPMessageWithData(message);
}

// The lists count as written when either this controller was told so or the model has reached that
// state. Both flags are set only when true and are otherwise absent from the frame.
ProgressFrameData TarselCoreOperationMainController::progressExtras(const Value& progress) const {
  ProgressFrameData extras;
  extras.progressData = progress;
  if (allListsWritten_.load() ||
      opModelData_->engineFileCreationState() == TarselOperationDataModel::kEngineFileCreationComplete)
    extras.enumCompleted = true;
  if (state_.load() == kPaused) extras.pauseState = true;
  return extras;
}

void TarselCoreOperationMainController::operationDidStart() {
  // Starts the interval that spaces the file frames and notes the start time, which statsTextMap
  // later reports as "startTime".
  MutexLock lock(mu_);
  progressMsgTime_ = services_.clock->uptime();
  startTimeText_ = MVUtility::getSessionLogTime(*services_.clock);
}

// Only the frame to the clients is spaced out in time. The log line and the remote progress at the
// end are handed on for each file, whether or not a frame was sent.
void TarselCoreOperationMainController::operationDidReceiveSuccessFileData(const Value& progress) {
  const ProgressFrameData extras = progressExtras(progress);
  bool send = false;
  ProgressFrame message;
  {
    MutexLock lock(mu_);
    const auto now = services_.clock->uptime();
    if (now - progressMsgTime_ > std::chrono::milliseconds(250) || !sentAnyProgress_) {
      // The first file always shows; after that at most one frame every 0.25 s.
      send = now - progressMsgTime_ > std::chrono::milliseconds(250);
      if (send) {
        progressMsgTime_ = now;
        sentAnyProgress_ = true;
        message = progressFrame_;
      }
    }
  }
  // The frame is sent from the copy taken under the lock, so a slow client cannot hold up other
  // threads that need mu_.
  if (send) {
    message.progressType = ProgressFile;
    ProgressFrameData& data = message.operationData ? *message.operationData : message.operationData.emplace();
    data.progressData = extras.progressData;
    if (extras.enumCompleted) data.enumCompleted = extras.enumCompleted;
    if (extras.pauseState) data.pauseState = extras.pauseState;
    sendTCPMessageWithData(message);
  }
  const Value record = extras.toValue();
  updateLogsinfoWithMsg(&record, nullptr);
  // The remote dashboard's progress (throttled by the logs); none for a
  // continuous backup.
  if (logs_ && startType_ != VexloCDPStartType) logs_->sendRemoteOperationProgressWithData(record);
}

void TarselCoreOperationMainController::operationDidReceiveErrorFileData(const TarselOperationErrorDataModel& error) {
  const Value record = errorDataDictionary(error);
  updateLogsinfoWithMsg(nullptr, &record);
}

// An absent error stays absent in the map; taskCompleteStatusUpadateInAllLogFiles then works with
// code 0 and an empty text.
void TarselCoreOperationMainController::operationDidCompleteWithStatus(int status,
                                                                       const TarselOperationCompletionData& statusData) {
  ProgressFrameData map;
  map.statsData = statsDataDictionary(statusData.statsData);
  if (statusData.errorData) map.errorData = errorDataDictionary(*statusData.errorData);
  operationDidCompleteWithStatusMap(status, map);
}

void TarselCoreOperationMainController::removeSuccessFileEntries(const std::vector<std::string>& paths) {
  if (logs_) logs_->removeSuccessFileEntries(paths);
}

// Has to finish before the manager's thread starts, since the reporting methods read logs_ without
// a lock. Operating without logs is a normal state: file and error lines then go to the trace, and
// the completion frame is sent by sendCompletionFrame.
void TarselCoreOperationMainController::initializeLogs(const OperationStartRequest& request) {
  if (!services_.logs) {
    writeTraceWithString("Operation logs skipped: not part of this daemon yet", false);
    return;
  }
  logs_ = services_.logs->makeLogs();
  if (!logs_) return;
  // The set stays unset when the request has none or an empty one. Only the names of its entries
  // are passed on, not their values.
  std::optional<std::vector<std::string>> restoreSet;
  if (const auto& set = request.data().restoreSetDictionary; set && set->size() > 0) {
    restoreSet.emplace();
    for (const auto& [name, value] : set->dictionary()) restoreSet->push_back(name);
  }
  // The logs name the account of the request even when its login details
  // could not be read.
  TarselUserData account = *userObject_;
  if (account.userName().empty()) account.setUserName(requestUser_);
  logs_->initializeLogsInfoWithUserData(account, profileName_, opModelData_, restoreSet);
  logs_->setNotifySpecialFailureState(notifySpecialFailureState_);
  logs_->updateTaskStartStatusInLogFiles();
}

void TarselCoreOperationMainController::setIsPowerOffAfterScheduleJobCompletion(bool powerOff) {
  if (logs_) logs_->setPowerOffAfterScheduleJobCompletion(powerOff);
  else
    runFollowUp("setIsPowerOffAfterScheduleJobCompletion",
                [&](OperationFollowUpService& f) { return f.setIsPowerOffAfterScheduleJobCompletion(powerOff); });
}

void TarselCoreOperationMainController::operationDidStartRetry() {
  ProgressFrame message = progressFrame();
  message.progressType = ProgressRetry;
  sendTCPMessageWithData(message);
}

void TarselCoreOperationMainController::operationDidCompleteEngineFileGeneration() {
  // Set before the frame is sent, so file frames sent from now on by other threads already carry
  // enumCompleted.
  allListsWritten_ = true;
  writeTraceWithString("Completed engine file generation", true);
  ProgressFrame message = progressFrame();
  message.progressType = ProgressListsWritten;
  sendTCPMessageWithData(message);
}

// Callers pass one record and null for the other. A progress record gives at most one details
// line; an error record is remembered if it is the first, and then either logged or held back for
// the completion.
void TarselCoreOperationMainController::updateLogsinfoWithMsg(const Value* progress, const Value* error) {
  if (progress) {
    // The details log belongs to the operation logs; without them the file
    // lines go to the interactive trace unflushed.
    const Value* record = progress->get("progressData");
    // Only finished transfers are listed; files that were merely in sync are not. The unusual key
    // spellings are those of the record and have to match it.
    if (record && record->stringFor("fileTransferedStatus") == "Done" &&
        record->stringFor("tansferMode") != "[Sync File]") {
      std::string name = record->stringFor("filename");
      // Names in an online restore are shown from the root: "docs/a.txt" becomes "/docs/a.txt",
      // and an empty name becomes "/".
      if (operationType_ == OnlineRestore && (name.empty() || name[0] != '/')) name = "/" + name;
      // A soft link is listed as "[Full Backup]" whatever its transfer mode says. The test above
      // still sees the real mode, so a link in sync is not listed.
      const std::string mode =
          record->integerFor("soft_link", 0) == 1 ? "[Full Backup]" : record->stringFor("tansferMode");
      const std::string line = fillPlaceholders(
          " %@ [%@] File: %@ File size: %@",
          {mode, MVUtility::getSessionLogTime(*services_.clock), name, record->stringFor("filesize")});
      if (logs_) logs_->updateProgressInLogsFileWithMsg(line, nullptr, false);
      else writeTraceWithString(line, false);
    }
  }
  if (error) {
    const std::string text = error->stringFor("errorDescription");
    const auto code = error->integerFor("errorCode", 0);
    // Failure type 3 is held back regardless of the setting, while codes 3001 and 3002 are held
    // back only when special notifications are off. So code 3001 is logged at once with the
    // setting on and waits for the completion with it off.
    const bool heldBack = error->integerFor("FailureType", 0) == 3 ||
                          (!notifySpecialFailureState_ && (code == 3001 || code == 3002));
    {
      MutexLock lock(mu_);
      // The first error is kept, even one that is held back, because this line runs before the
      // early return. Later errors do not replace it, and statsTextMap reports it as
      // "errorString".
      if (errorText_.empty()) errorText_ = text;
      if (heldBack) {
        skipErrorStr_ += "\n" + text;
        return;
      }
    }
    if (logs_) {
      TarselOperationErrorDataModel model;
      model.setErrorDescription(text);
      model.setErrorCode(code);
      model.setFailureType(static_cast<std::int32_t>(error->integerFor("FailureType", 0)));
      logs_->updateProgressInLogsFileWithMsg(text, &model, false);
    } else {
      writeTraceWithString(text, false);
    }
  }
}

// With logs, their settled error is the answer even when there is none. The first error kept here
// counts only for an operation without logs.
std::string TarselCoreOperationMainController::errorText() const {
  if (logs_) {
    const auto settled = logs_->errorDataModel();
    return settled ? settled->errorDescription() : std::string();
  }
  MutexLock lock(mu_);
  return errorText_;
}

void TarselCoreOperationMainController::cancelOperationWithDetails(const OperationStartRequest& request) {
  std::int32_t state = state_.load();
  if (state != kRunning && state != kPaused) return;
  // The reason is stored before the state changes, so a thread that sees kCancelled also finds the
  // reason; statsTextMap chooses its text from the two together.
  if (const auto reason = request.data().cancelType) {
    cancelType_ = static_cast<std::int32_t>(*reason);
    opModelData_->setOperationCancellationType(cancelType_.load());
  }
  if (!state_.compare_exchange_strong(state, kCancelled)) return;  // another stop won
  writeTraceWithString("Operation Cancelled", true);
  // The manager is told after the state is set. A completion it reports while stopping meets
  // kCancelled, and settleState leaves that in place.
  if (manager_) manager_->cancelOperation();
}

void TarselCoreOperationMainController::pauseResumeOperationWithPauseState(bool pause, const OperationStartRequest&) {
  if (!manager_) return;
  // Pausing needs a running operation and resuming a paused one. A repeated pause, or a pause
  // after a cancel, fails the exchange and has no effect on the manager, the file or the clients.
  std::int32_t expected = pause ? kRunning : kPaused;
  if (!state_.compare_exchange_strong(expected, pause ? kPaused : kRunning)) return;
  if (pause) manager_->pauseOperation();
  else manager_->resumeOperation();
  if (userObject_->serverType() == 3) manager_->SetLatestBandwidthThrottleValueForRsync();
  if (startType_ == ScheduleStartType) writePauseStateInFile(pause);
  pushPauseResumeState();
}

void TarselCoreOperationMainController::writePauseStateInFile(bool paused) {
  const std::string folder = standardizePath(fromTemplate("RootUserFolder", {requestUser_}));
  // The error code is not looked at here: a folder that could not be made shows up as the failed
  // write below, which is traced. The operation stays paused or resumed either way.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = folder + "/pause.txt";
  if (auto s = writeFileAtomically(path, paused ? "1" : "0", 0644); !s.isOk()) interactiveTrace(s.message());
}

void TarselCoreOperationMainController::pushPauseResumeState() {
  ProgressFrame message = progressFrame();
  message.progressType = state_.load() == kPaused ? ProgressPaused : ProgressResumed;
  sendTCPMessageWithData(message);
}

void TarselCoreOperationMainController::bandwidthThrottleChanged() {
  if (manager_) manager_->resetBandwidthThrottle();
}

// Repeats where the operation stands now: the last file if the manager knows one with a name,
// otherwise the start frame. The timer of the file frames is not touched, so this does not delay
// the next regular one.
void TarselCoreOperationMainController::resendLastProgress() {
  const Value last = manager_ ? manager_->getLastProgressDictionary() : Value(Value::Dictionary{});
  ProgressFrame message = progressFrame();
  ProgressFrameData& data = message.operationData ? *message.operationData : message.operationData.emplace();
  if (!last.stringFor("filename").empty()) {
    message.progressType = ProgressFile;
    data.progressData = last;
  } else {
    message.progressType = ProgressStarted;
  }
  if (allListsWritten_.load() ||
      opModelData_->engineFileCreationState() == TarselOperationDataModel::kEngineFileCreationComplete)
    data.enumCompleted = true;
  if (state_.load() == kPaused) data.pauseState = true;
  sendTCPMessageWithData(message);
}

// Status 2 ends as failed, 3 as cancelled and any other value as completed. The change is made
// only from running, or on the second try from paused; an operation already cancelled stays so
// even if the manager reports success.
void TarselCoreOperationMainController::settleState(std::int32_t status) {
  std::int32_t expected = kRunning;
  if (!state_.compare_exchange_strong(expected, status == 2 ? kFailed : status == 3 ? kCancelled : kCompleted)) {
    expected = kPaused;
    state_.compare_exchange_strong(expected, status == 2 ? kFailed : status == 3 ? kCancelled : kCompleted);
  }
}

ProgressFrame TarselCoreOperationMainController::completionMessage(std::int32_t status,
                                                                  const ProgressFrameData& statusData) const {
  ProgressFrame message = progressFrame();
  message.progressType = ProgressCompleted;
  ProgressFrameData& data = message.operationData ? *message.operationData : message.operationData.emplace();
  if (statusData.statsData) data.statsData = statusData.statsData;
  if (statusData.errorData) data.errorData = statusData.errorData;
  // The clients number the results differently: 3 (cancelled) becomes 2, 2 (failed) becomes 1 and
  // anything else becomes 0.
  data.completionStatus = status == 3 ? 2 : status == 2 ? 1 : 0;
  return message;
}

Value TarselCoreOperationMainController::statsTextMap(const Value& stats) const {
  auto count = [&](const char* key) { return stats.integerFor(key, 0); };
  Value out = Value::makeDictionary({
      {"fileCountConsideredForEngine", Value(std::to_string(count("fileCountConsideredForEngine")))},
      {"fileCountSuccessForEngine", Value(std::to_string(count("fileCountSuccessForEngine")))},
      {"totalBackedUpFileSizeForEngine", Value(std::to_string(count("totalBackedUpFileSizeForEngine")))},
      {"endTime", Value(MVUtility::getSessionLogTime(*services_.clock))},
      {"DidFailureCountMismatchOccur", Value(stats.boolFor("DidFailureCountMismatchOccur", false))},
  });
  // These two counts are added only when they are not zero. With 120 files considered, 118 copied,
  // 2 failed and none in sync, the map has "fileCountFailureForEngine" as "2" and no entry for the
  // sync count.
  for (const char* key : {"fileCountFailureForEngine", "fileCountSyncForEngine"})
    if (count(key) != 0) out.set(key, Value(std::to_string(count(key))));
  std::string error;
  {
    MutexLock lock(mu_);
    out.set("startTime", Value(startTimeText_));
    error = errorText_;
  }
  // A recorded error takes precedence over the reason for the stop. The text for a deleted
  // computer applies to every kind of operation, whereas the user's cancellation is worded for
  // backups only, so a cancelled restore without an error gets no "errorString".
  const auto reason = cancelType_.load();
  if (error.empty() && reason == StopComputerDeleted)
    error = "Unable to continue the operation. \nReason: Device deleted from account.";
  else if (error.empty() && state_.load() == kCancelled && isBackupOperation(operationType_) &&
           (reason == StopByUser || reason == StopSuperseded))
    error = "Unable to continue the operation. \nReason: Backup operation cancelled by the user.";
  if (!error.empty()) out.set("errorString", Value(error));
  return out;
}

// The steps before the logs are closed have to stay ahead of it: held-back errors and the flag for
// refused folders must be recorded before the result is decided and the completion frame goes out.
void TarselCoreOperationMainController::taskCompleteStatusUpadateInAllLogFiles(std::int32_t status,
                                                                               const ProgressFrame& message) {
  const Value* errorData = message.data().errorData ? &*message.data().errorData : nullptr;
  // Two follow-ups are recognised by a sentence inside this text. Changing the wording where the
  // error is made would stop them from running.
  const std::string errorText = errorData ? errorData->stringFor("errorDescription") : std::string();
  // An adopted computer stops everything of the account on this machine.
  if (status == 2 && errorText.find("Reason: Failed to get the device information.") != std::string::npos)
    runFollowUp("stopAllOperationOnMachineAdoptforUser", [&](OperationFollowUpService& f) {
      return f.stopAllOperationOnMachineAdopt(requestUser_, userObject_->deviceID());
    });
  // Account cancelled, password mismatch, account blocked: this computer is no longer trusted.
  const auto code = errorData ? errorData->integerFor("errorCode", 0) : 0;
  // Unlike the checks on the text, this one does not depend on the status; the code alone is
  // enough.
  if (code == 1001 || code == 1005 || code == 1006)
    runFollowUp("updateTrustInfoForUser",
                [&](OperationFollowUpService& f) { return f.updateTrustInfoForUser(requestUser_, 0); });
  std::string held;
  {
    MutexLock lock(mu_);
    // Taking the texts out under the lock allows the write below to run without it, and leaves
    // nothing behind to be written a second time.
    held.swap(skipErrorStr_);
  }
  if (!held.empty()) {
    // Held-back errors appear as notices: "Error Info: x" is written as "Info: x". All of them go
    // out in one call, each on a line of its own because the text was collected with a leading
    // line break.
    if (logs_) logs_->updateProgressInLogsFileWithMsg(replaceAll(held, "Error Info", "Info"), nullptr, false);
    else writeTraceWithString(replaceAll(held, "Error Info", "Info"), true);
  }
  // Folders of the backup set the daemon was refused.
  if (isBackupOperation(operationType_) && startType_ != VexloCDPStartType) {
    // The local kind is tested first, then the network drive, and any other backup uses the
    // general list. A list that is missing, unreadable or empty raises no flag.
    const char* key = operationType_ == LocalBackup                              ? "PermissionDeniedLocalFolderFilePath"
                      : operationDetailedType_ == OnlineBackupNetworkDriveOp ? "PermissionDeniedNetworkDriveFolderFilePath"
                                                                             : "PermissionDeniedFolderFilePath";
    if (auto list = readPlistFile(fromTemplate(key, {home_, requestUser_}));
        list && list.value().isArray() && !list.value().array().empty())
      updateOperationExtraDataWithKey("EDPermissionDeniedBackupsetFolders");
  }
  if (logs_) {
    // The logs decide the result from the operation's final state and send
    // the completion frame.
    opModelData_->setOperationCurrentState(state_.load());
    opModelData_->setOperationCancellationType(cancelType_.load());
    logs_->updateCompleteStatusInInLogFiles(status, message);
  } else {
    sendCompletionFrame(message);
  }
  // A computer deleted from the account stops the account's operations on every profile.
  if (status == 2 && errorText.find("Reason: Device deleted from account.") != std::string::npos)
    runFollowUp("stopAllOperationOnMachineDetailsForUserWithMupltipleProfile",
                [&](OperationFollowUpService& f) { return f.stopAllOperationOnMachineDetailsForUser(requestUser_); });
}

void TarselCoreOperationMainController::sendCompletionFrame(const ProgressFrame& message) {
  // The completion frame as the clients read it: no error record, the
  // statistics as texts, and whether the summary is worth showing.
  ProgressFrame out = message;
  if (out.operationData) {
    ProgressFrameData& data = *out.operationData;
    data.errorData.reset();
    // The conversion reads the numeric counts, so it is applied to the copy; the caller's message
    // keeps its numbers.
    if (data.statsData && data.statsData->isDictionary()) data.statsData = statsTextMap(*data.statsData);
    const auto reason = cancelType_.load();
    // The summary is for operations started interactively on this computer. A scheduled job, a
    // remote start or a stop for a restart gives "0".
    const bool summary = !isRemote_ && startType_ == InteractiveStartType && !isRestartReason(reason);
    data.shouldShowDisplaySummary = summary ? "1" : "0";
  }
  sendTCPMessageWithData(out);
}

void TarselCoreOperationMainController::processOperationCompletion() {
  if (coordinator_) coordinator_->operationCompletedWithOperationType(operationType_, requestUser_);
}

// Adds the given bytes to the used quota on file, counted in megabytes of 1048576 bytes: 100 MB on
// record and 52428800 new bytes make 150 MB.
void TarselCoreOperationMainController::updateQuotaDetails(double sizeInBytes) {
  const std::string path = AccountFiles::quotaRecordPath(requestUser_);
  Value record(Value::Dictionary{});
  double total = 0, used = 0;
  if (auto existing = AccountFiles::readDictionary(path)) {
    // Starting from the stored record keeps its other entries when the file is rewritten.
    record = *existing;
    total = AccountFiles::quotaMegabytes(record.get("TOTALQUOTASIZE")).value_or(5120.0);
    used = AccountFiles::quotaMegabytes(record.get("USEDQUOTASIZE")).value_or(0.0);
    // The negated test turns a negative value into 0 and NaN as well, which a plain "used <= 0"
    // would let through into the sum.
    if (!(used > 0)) used = 0;
  }
  used += sizeInBytes / 1048576.0;
  record.set("USEDQUOTASIZE", Value(AccountFiles::quotaText(used)));
  record.set("TOTALQUOTASIZE", Value(AccountFiles::quotaText(total)));
  if (auto s = writePlistFile(path, record, PlistFormat::Xml, 0644); !s.isOk()) interactiveTrace(s.message());
}

void TarselCoreOperationMainController::updateOperationExtraDataWithKey(const std::string& key) {
  // The manager reads and raises the same flags (under its own lock).
  auto extra = opModelData_->operationExtraData();
  extra[key] = 1;
  opModelData_->setOperationExtraData(std::move(extra));
}

Value TarselCoreOperationMainController::operationExtraData() const {
  Value out(Value::Dictionary{});
  for (const auto& [k, v] : opModelData_->operationExtraData()) out.set(k, Value(v));
  return out;
}

void TarselCoreOperationMainController::volumeUnmountNotificationForVolumeName(const std::string& volume) {
  // An empty name would be a prefix of every path and would flag any backup set.
  if (volume.empty()) return;
  const auto under = [&](const std::string& path) {
    return path.compare(0, volume.size(), volume) == 0;
  };
  if (operationType_ == OnlineBackup || operationType_ == LocalBackup) {
    // The operation's set as the manager loaded it, else the stored set of its kind.
    std::vector<std::string> set = opModelData_->operationSet();
    // Until the manager has loaded its set, the one on file stands in. If that cannot be read
    // either, the list stays empty and no flag is raised.
    if (set.empty()) {
      const char* key = runningDetailedType_ == OnlineBackupNetworkDriveOp ? "NetworkBackupsetPath"
                        : operationType_ == LocalBackup                    ? "LocalBackupsetPath"
                                                                           : "BackupsetPath";
      if (auto stored = readPlistFile(fromTemplate(key, {home_, requestUser_})); stored && stored.value().isArray())
        for (const Value& p : stored.value().array())
          if (p.isString()) set.push_back(p.string());
    }
    for (const auto& p : set)
      if (under(p)) {
        writeTraceWithString("Volume UnMounted observed during interactive backup: " + p, true);
        updateOperationExtraDataWithKey("EDEjectedDriveDuringEnumeration");
        // One path on the volume is enough, since the flag is either raised or not and is not a
        // count.
        break;
      }
  }
  // Separate from the check of the set: one ejection can take away a local backup's source, its
  // destination or both. A local restore comes only to this check.
  if ((operationType_ == LocalBackup || operationType_ == LocalRestore) && localDrivePath_ == volume && manager_)
    manager_->localBackupDestinationEjected();
}

}  // namespace tarsel
