// TarselDaemonController: the local socket server and the send operations
// (the registration of monitors and clients is DaemonMessageHandlers').
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/socket/ListenRetry.h"
#include "foundation/socket/PortFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/protocol/InProgressLogFrame.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Builds the envelope that socketDidReadMessage takes apart in the other direction: a dictionary
// with the keys "type" and "data". Both arguments come by value and are moved into it, so callers
// pass data with std::move to spare a copy.
Value message(std::string type, Value data) {
  return Value::makeDictionary({{"type", Value(std::move(type))}, {"data", std::move(data)}});
}

// Strips blanks, tabs and line ends from both ends. For " ab " the first kept index is 1 and the
// last is 2, so substr(1, 2) gives "ab". Text with nothing but such characters needs the early
// return: begin would be npos, and substr throws for a start beyond the end.
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Opens the local server through ListenRetry, then publishes the port in a file. A failure of
// either part is returned as an error, and awakeFromNib ends the daemon on both, because a
// listening server whose port is not on record counts as unusable too.
Status TarselDaemonController::initializeTCPServer() {
  auto result = ListenRetry::run([this] { return server_.listen(); }, *clock_,
                                 [this](int attempt, const Status& error) {
                                   daemonTrace("Local socket: attempt " + std::to_string(attempt) + " of " +
                                               std::to_string(ListenRetry::kAttempts) +
                                               " to listen failed: " + error.message());
                                 });
  if (!result) return result.status();
  const std::string path = standardizePath(MVLocalizedString("TCPPortFile"));
  // The port is known only once listening has succeeded, so the file is written after it. A run
  // that fails to listen leaves the file as it was.
  if (auto st = PortFile::write(path, *result); !st) {
    daemonTrace("Local socket: the port file could not be written: " + st.message());
    return st;
  }
  daemonTrace("Local socket listening on 127.0.0.1 port " + std::to_string(*result));
  return Status::ok();
}

void TarselDaemonController::socketDidAcceptNewSocket(const std::shared_ptr<LocalSocketConnection>& connection) {
  daemonTrace("Accepted new socket with port " + std::to_string(connection->localPort()));
  monitors_.accepted(connection);
}

// The connection is dropped from both places that know it: the monitors, which
// socketDidAcceptNewSocket told about it, and the registry. Leaving out one of the two calls would
// keep a closed connection on record there.
void TarselDaemonController::socketDidDisconnect(const std::shared_ptr<LocalSocketConnection>& connection) {
  (void)monitors_.disconnected(connection);
  registry_->removeConnection(connection);
  daemonTrace("Removed socket with port " + std::to_string(connection->localPort()));
}

// Splits the envelope for didReceiveIPCMessage. A missing "type" or "data" is passed on as an
// empty Value instead of being dropped here, so the handler has to cope with both being empty.
void TarselDaemonController::socketDidReadMessage(const std::shared_ptr<LocalSocketConnection>& connection,
                                                  const Value& body) {
  const Value* type = body.get("type");
  const Value* data = body.get("data");
  didReceiveIPCMessage(type ? *type : Value(), data ? *data : Value(), connection);
}

std::vector<std::shared_ptr<LocalSocketConnection>> TarselDaemonController::connectedSockets() const {
  return monitors_.connectedSockets();
}

// Fills one progress frame from the job's fields, the log file's name and the scheduler's start
// time, then sends it to the monitors. The synced count is a fixed "0"; the total comes from
// jobTotalFileCount_.
void TarselDaemonController::postLogMsgToMonitor(const std::string& opType, const std::string& /*action*/,
                                                 const std::string& status, const std::optional<std::string>& startTime,
                                                 const std::string& endTime) {
  std::int64_t total = 0;
  std::string logFile;
  {
    // Count and path are copied under one lock so that they match each other. The lock is released
    // before the path work and the sending, which therefore do not hold up other users of mu_.
    MutexLock lock(mu_);
    total = jobTotalFileCount_;
    logFile = jobLogFilePath_;
  }
  InProgressLogFrame data;
  data.opType = opType;
  data.status = status;
  data.totalFileCount = std::to_string(total);
  data.syncFileCount = "0";
  data.tarselUserName = gTarselUserName();
  if (!logFile.empty()) {
    data.logFilePath = standardizePath(logFile);
    // The first three "-"-separated parts of the file name; a name with fewer
    // parts is sent as far as it goes.
    const std::string name = lastPathComponent(logFile);
    std::vector<std::string> parts;
    std::size_t begin = 0;
    // For "a - b-c-d.log" the loop takes "a ", " b" and "c", trims them and stops at three, which
    // joins to "a-b-c". With "a-b.log" the second part finds no further dash and runs to the end
    // of the name, so the extension stays: "a-b.log".
    while (parts.size() < 3) {
      const auto dash = name.find('-', begin);
      parts.push_back(trimmed(name.substr(begin, dash == std::string::npos ? std::string::npos : dash - begin)));
      if (dash == std::string::npos) break;
      begin = dash + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "-" : "") + parts[i];
    data.logfile = joined;
  }
  if (startTime) data.startTime = *startTime;
  // The duration counts from the scheduler's start time, not from the startTime argument. Without
  // a scheduler, or without a start time in it, the field keeps its default.
  const std::optional<std::string> opStart =
      services_.scheduler ? services_.scheduler->operationStartTime() : std::nullopt;
  if (opStart) data.duration = MVUtility::getSessionDurationWithStartDate(*opStart, endTime);
  messages_.toMonitors(data.toMessage(), 0, std::nullopt);
}

void TarselDaemonController::sendScanningStatus(const std::string& backupsetType, const std::string& profile,
                                                 const std::string& user, bool shouldStop, bool isDBUpdate) {
  // The database update wins over the stop flag: isDBUpdate with shouldStop still sends
  // "dbCleaning". Only when isDBUpdate is false does shouldStop choose between "stop" and "start".
  const std::string state = isDBUpdate ? "dbCleaning" : (shouldStop ? "stop" : "start");
  Value data = Value::makeDictionary({{"profile", Value(profile)},
                                      {"UserName", Value(user)},
                                      {"backuptype", Value(backupsetType)},
                                      {"state", Value(state)}});
  messages_.toClientOfProfile(message("scanningStatus", std::move(data)), 0, profile, user);
  MVBackupProgressLogger::progressLogger().logDedupTrace(
      "Send scanning status : " + state + " User : " + user + " Profile : " + profile, true);
}

// Sends a file count of 0 and the text for a size of 0, whatever details holds. The details serve
// only to address the client and to name the backup type.
void TarselDaemonController::updateUI(const Value& details) {
  const std::string profile = details.stringFor("profileName");
  const std::string user = details.stringFor("tarselUserName");
  Value data = Value::makeDictionary({{"profile", Value(profile)},
                                      {"fileCount", Value(0)},
                                      {"fileSize", Value(MVUtility::formatedFileSizeAsString(0))},
                                      {"backuptype", Value(details.stringFor("BackupsetType"))},
                                      {"UserName", Value(user)}});
  messages_.toClientOfProfile(message("UpdateFileCount", std::move(data)), 0, profile, user);
}

// Tells a user's clients how that user's running operations stand. A paused one is reported with
// its own stored pause state; of those not paused, only "IntLocalBackup" with a started Wi-Fi
// batch is reported, as a "Progress" message with the state "Start". The three restores named in
// the loop are left out.
void TarselDaemonController::UserpauseState(const std::string& user) {
  for (const auto& name : registry_->operationsRunningForUser(user)) {
    if (name == "IntRestore" || name == "LocalIntRestore" || name == "VersionRestore") continue;
    auto controller = std::dynamic_pointer_cast<InteractiveOperationController>(
        registry_->controllerForOperation(name, user));
    // The cast gives null when there is no controller under that name or when it is of another
    // class; such an operation has no pause state to ask for.
    if (!controller) continue;
    if (controller->mBackupPaused()) {
      Value pause = controller->getPauseStateInfo();
      if (!pause.isDictionary()) continue;
      // A "data" entry that is missing or not a dictionary is replaced by an empty dictionary, so
      // the "Pause" key can be set and the message still goes out.
      Value data = pause.get("data") && pause.get("data")->isDictionary() ? *pause.get("data")
                                                                          : Value(Value::Dictionary{});
      data.set("Pause", Value("pause"));
      pause.set("data", std::move(data));
      messages_.toClientsOfAccount(pause, 0, user);
    } else if (name == "IntLocalBackup") {
      auto local = std::dynamic_pointer_cast<VexloLocalOperationControl>(controller);
      if (!local || !local->isWifiBatchStarted()) continue;
      messages_.toClientsOfAccount(Value::makeDictionary({{"type", Value("Progress")},
                                                          {"data", Value("")},
                                                          {"operation", Value(ScheduleOpType())},
                                                          {"UserName", Value(CurrentSchedulerUser())},
                                                          {"State", Value("Start")}}),
                                   0, user);
    }
  }
}

// Sends two messages for each operation in retry, in a fixed order: first its state, then "Retry".
// The first is the stored pause state if it has a "State" entry, otherwise a plain "Start", so
// clients hear of the operation before they hear of its retry.
void TarselDaemonController::UserRetryState(const std::string& user) {
  for (const auto& name : registry_->operationsRunningForUser(user)) {
    auto controller = std::dynamic_pointer_cast<InteractiveOperationController>(
        registry_->controllerForOperation(name, user));
    if (!controller || !controller->isRetry()) continue;
    std::string operation = name;
    if (name == "IntRestore") {
      // Both kinds of restore run under the name "IntRestore", so the controller has to be asked
      // which one it is. The changed name goes only into the messages built here; the registry
      // lookup above needs the original one.
      if (auto restore = std::dynamic_pointer_cast<RestoreOperationControl>(controller);
          restore && restore->mIsLocalDiskRestore())
        operation = "IntLocalRestore";
    }
    auto startMessage = [&](const char* state) {
      return Value::makeDictionary({{"type", Value("Progress")},
                                    {"data", Value("")},
                                    {"operation", Value(operation)},
                                    {"State", Value(state)},
                                    {"UserName", Value(user)}});
    };
    Value pause = controller->getPauseStateInfo();
    if (pause.isDictionary() && pause.contains("State")) messages_.toClientsOfAccount(pause, 0, user);
    else messages_.toClientsOfAccount(startMessage("Start"), 0, user);
    messages_.toClientsOfAccount(startMessage("Retry"), 0, user);
  }
}

}  // namespace tarsel
