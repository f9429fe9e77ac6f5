/*
 * Runs the transfer engine once to bring back one stored version of a file, and turns what the
 * engine says into progress records, log lines and one final result. The setters store the request
 * under mu_; versionRestore prepares the work folder, the cancel file and the version list, and
 * fireEngine builds the arguments and starts the process. The engine then calls back:
 * updateProgress splits its output into lines for parseOutputLine, getError gathers error text,
 * and processFinishedOfEngine chooses between success and endFailed. Success, failure and cancel
 * each claim owner_.ended_ with an exchange before they report, so the first one wins. The request
 * must be set before versionRestore, which copies it out at the start.
 */
#include "daemon/two_engine/controllers/VersionRestoreController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "daemon/core/accounts/EncryptionKeyChecksums.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "daemon/two_engine/controllers/RestoreOperationController.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "daemon/two_engine/controllers/VersionRestoreCommandLine.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/ControlFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/ClampedInteger.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;
namespace tcl = two_engine_command_line;

// Both numbers serve as keys for pathForApplicationFile, so they have to agree with the path
// catalog. The first gives the folder that holds the work folder, the second the key path for the
// checksum step of local restores.
constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeEncKeyPath = 107;

// The cast to unsigned char is needed because toupper is undefined for a negative char, which
// bytes above 127 can be.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Splits whole seconds into hours, minutes and seconds: 3725 gives 3725 / 3600 = 1, then 125 / 60
// = 2, and 3725 % 60 = 5.
std::string hms(std::int64_t seconds) {
  return MVUtility::timeDisplayFormatHour(static_cast<int>(seconds / 3600), static_cast<int>((seconds % 3600) / 60),
                                          static_cast<int>(seconds % 60));
}

// The array in its one-element text form: "(\n    ELEMENT\n)", the element
// quoted when it holds anything but letters, digits, "_", ".", "/" and "-".
std::string arrayText(const std::string& element) {
  // An empty element does not count as plain, so it comes out as a pair of quotes and stays
  // visible in the list.
  const bool plain = !element.empty() && std::all_of(element.begin(), element.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-';
  });
  std::string quoted = element;
  if (!plain) {
    quoted = "\"";
    for (char c : element) {
      // A quote or backslash inside the element gets a backslash before it, so it cannot be read
      // as the end of the quoted text: a"b becomes "a\"b".
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
  }
  return "(\n    " + quoted + "\n)";
}

}  // namespace

// Gives itself to the engine runner as the receiver of its callbacks. No process starts here;
// fireEngine does that. The owner's clock and spawner are dereferenced, so both must be present by
// now.
VersionRestoreController::VersionRestoreController(RestoreOperationController& owner)
    : owner_(owner),
      engine_(std::make_unique<TarselProcessLib>(this, *owner.services().manager.clock,
                                                 *owner.services().manager.spawner)),
      record_(Value::makeDictionary()) {}

// Drops the engine while the mutex and the strings still exist. They are declared after engine_,
// so the default order would destroy them first, and a callback during the engine's teardown would
// reach dead members.
VersionRestoreController::~VersionRestoreController() { engine_.reset(); }

// This path goes into the version list, and parseOutputLine also reads it for each progress
// record, so a change during a run would show up in the records.
void VersionRestoreController::setVersionFilepath(const std::string& path) {
  MutexLock g(mu_);
  versionFilePath_ = path;
}
void VersionRestoreController::setMDisplayFilePath(const std::string& path) {
  MutexLock g(mu_);
  displayFilePath_ = path;
}
void VersionRestoreController::setSelectedVersionObj(const TSVersion& version) {
  MutexLock g(mu_);
  selected_ = version;
}
// The one restore location: the engine gets it as its target, and the "versionRestore" messages
// carry it as "destination".
void VersionRestoreController::setRestoreDestination(const std::string& folder) {
  MutexLock g(mu_);
  restoreFilePath_ = folder;
}
void VersionRestoreController::setExecutorPath(const std::string& path) {
  MutexLock g(mu_);
  executorPath_ = path;
}
// Not the restore target, in spite of the name: fireEngine passes it on as driveFolder, next to
// restoreLocation.
void VersionRestoreController::setDestination(const std::string& folder) {
  MutexLock g(mu_);
  destinationFolder_ = folder;
}

// Asks the process and not isRestoring_, because cancelRestore clears that flag before the stopped
// engine has necessarily ended.
bool VersionRestoreController::isRunning() const { return engine_ && engine_->isRunning(); }

std::string VersionRestoreController::operationText() const {
  return isLocalDisk_.load() ? "Local Restore" : "Restore";
}

std::string VersionRestoreController::sessionTimeUpper() const {
  return upper(MVUtility::getSessionLogTime(owner_.clock()));
}

// Copies the destination in a scope of its own, so mu_ is released before the call into the daemon
// core.
void VersionRestoreController::sendVersionMessage(const std::string& operation) {
  std::string destination;
  {
    MutexLock g(mu_);
    destination = restoreFilePath_;
  }
  const Value message = Value::makeDictionary({{"type", Value("versionRestore")},
                                               {"operation", Value(operation)},
                                               {"data", Value("")},
                                               {"State", Value("")},
                                               {"UserName", Value(owner_.userName())},
                                               {"destination", Value(destination)},
                                               {"profile", Value(owner_.profile())}});
  // Without a host the message is dropped with a trace and the run goes on; the result does not
  // depend on it.
  if (!owner_.host()) {
    owner_.trace("versionRestore " + operation + " not sent: no daemon core");
    return;
  }
  owner_.host()->sendProgress(message, std::nullopt, owner_.userName());
}

// The exchange tests and sets the flag in one step, so two callers cannot both get through. An
// object serves a single run: runFailed_ and isCancelled_ are set along the way and nothing sets
// them back here.
void VersionRestoreController::versionRestore() {
  if (isRestoring_.exchange(true)) return;
  const std::string root = owner_.FileManager().pathForApplicationFile(kCodeRootUserFolder);
  if (root.empty()) {
    // No account folder: no private place for the run's files.
    endFailed("The account has no folder for the restore's work files");
    return;
  }
  // The work folder is root's and private: the engine, which runs as the
  // user, gets its files as descriptors.
  const std::string operationFolder = root + "/Operation";
  const std::string work = operationFolder + "/version";
  std::error_code ec;
  // Errors go into ec instead of being thrown. A folder that could not be made shows later, when
  // fireEngine finds no SourceA and the run ends as failed.
  fs::create_directories(work, ec);
  ::chmod(operationFolder.c_str(), 0700);
  ::chmod(work.c_str(), 0700);
  // The path comes from a text template filled with the work folder. It is kept in cancelFile_, so
  // that fireEngine can name the file to the engine and cancelRestore can write to it.
  const std::string cancel = fillPlaceholders(MVLocalizedString("VersionRestoreCancelCheck"), {work});
  std::string serverPath, display, destination;
  TSVersion v;
  {
    // Publishes the run's paths and start time and copies the request in one locked step. The
    // record and the error text are emptied here, before the engine can call back.
    MutexLock g(mu_);
    workFolder_ = work;
    cancelFile_ = cancel;
    startTime_ = owner_.clock().now();
    serverPath = versionFilePath_;
    display = displayFilePath_;
    destination = restoreFilePath_;
    v = selected_;
    // The size arrives as a double, and converting one outside the target range to an integer is
    // undefined, hence the clamp.
    versionFileSize_ = MVUtility::formatedFileSizeAsString(clampedInteger<std::uint64_t>(v.mSizeinBytes));
    versionFileVersion_ = v.version;
    record_ = Value::makeDictionary();
    errorTexts_.clear();
  }
  // The file must say "0" before the engine starts, since cancelRestore signals by changing it to
  // "3". A failed write is traced and does not stop the run.
  if (auto st = writeControlFile(cancel, "0", 0600); !st) owner_.trace("Version restore cancel file: " + st.message());

  const std::string line = tcl::versionListLine(serverPath, v.versionID);
  const std::string start = sessionTimeUpper();
  owner_.sessionLine(fillPlaceholders("%@ Version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION}));
  owner_.sessionLine("Restore Operation");
  owner_.sessionLine("Username: " + owner_.userName());
  owner_.sessionLine("Start Time: " + start);
  owner_.sessionLine("Restore location: '" + destination + "'");
  owner_.sessionLine("\nRestore Content: \n" + arrayText(display) + "\n");
  std::string fileLine;
  {
    MutexLock g(mu_);
    fileLine = "Version Restore File Name: " + display + "  | File Version: " + versionFileVersion_ +
               " | File Size: " + versionFileSize_ + " ";
  }
  owner_.sessionLine(fileLine);
  owner_.onlineLogController()->setOperationStartTime(start);
  owner_.operationMessage(fileLine);

  // The list has the same name as its folder, so the full path ends in Operation/version/version.
  const std::string listFile = work + "/version";
  if (auto st = writeFileAtomically(listFile, line, 0600); !st) owner_.trace("Version list " + listFile + ": " + st.message());
  // Sent before the engine is started, so clients hear of the run before its first progress
  // record.
  sendVersionMessage("versionWillStart");
  const bool started = fireEngine(listFile);
  // Called after a failed start too, so the owner has heard of the start by the time endFailed
  // reports the end.
  owner_.versionRunDidStart();
  // A run whose list could not be handed to the engine has no end of its
  // own: it fails here, once.
  if (!started) endFailed("The version list could not be prepared for the engine");
}

// Returns false when no engine was started, and the caller must then end the run. After true the
// outcome comes through processFinishedOfEngine.
bool VersionRestoreController::fireEngine(const std::string& listFile) {
  std::string work, cancel, executor, destination, drive;
  {
    MutexLock g(mu_);
    work = workFolder_;
    cancel = cancelFile_;
    executor = executorPath_;
    destination = restoreFilePath_;
    drive = destinationFolder_;
  }
  const std::string sourceA = work + "/SourceA";
  std::error_code ec;
  // A list left by an earlier run must go first, or it would pass the existence check below and
  // the engine would restore the wrong version.
  fs::remove(sourceA, ec);
  // The version list becomes the engine's list.
  if (fs::exists(listFile, ec)) {
    std::string text;
    if (auto r = readWholeFile(listFile, 1 << 20); r.isOk()) text = r.value();
    if (auto st = writeFileAtomically(sourceA, text, 0600); !st) owner_.trace("Version restore list: " + st.message());
  }
  if (!fs::exists(sourceA, ec)) {
    owner_.trace("Version restore: the engine's list was not written; no engine is started");
    return false;
  }
  // The account record can be null, which is why it is tested both here and before setServerIP.
  const auto user = owner_.UserObject();
  const auto& services = owner_.services().manager;
  tcl::VersionRestoreFacts f;
  f.localDisk = isLocalDisk_.load();
  f.dedupAccount = isDedupServer_.load();
  f.trash = owner_.isDedupTrashRestore();
  f.executable = executor;
  f.errorLogFile = work + "/ErrorA";
  f.temporaryFolder = work;
  // Without a settings service the option for an empty proxy takes the place of the configured
  // one.
  f.proxyArgument = services.engineSettings ? services.engineSettings->proxyArgument() : engineOption(EngineOption::EmptyProxy);
  f.outputFile = work + "/OutData.txt";
  f.errorFile = work + "/ErrorData.txt";
  f.deviceId = owner_.OnlineDeviceId();
  f.driveFolder = drive;
  f.cancelFile = cancel;
  f.listFile = sourceA;
  f.restoreLocation = destination;
  f.onlineNickName = owner_.OnlineNickName();
  if (user) {
    f.portOption = user->Port();
    f.passwordFile = user->EncodedPwd();
    f.privateKeyFile = user->EncodedPrivKey();
    f.isDefaultKey = user->isDefaultKey();
    f.userName = user->UserName();
    f.server = user->VexloServerIP();
  }
  if (f.localDisk) {
    // The default key is assumed only when these match the stored ones.
    const auto& files = owner_.FileManager();
    // The temporary checksums have to be written before validateCheckSums compares them.
    // createTempCheckSums returns the paths it could not write, and each is traced.
    const std::string keyPath = files.pathForApplicationFile(kCodeEncKeyPath);
    const std::string rootFolder = files.pathForApplicationFile(kCodeRootUserFolder);
    for (const auto& path : encryption_key_checksums::createTempCheckSums(keyPath, rootFolder, f.userName))
      owner_.trace("Unable to write the file:(" + path + ")");
    f.checkSumsValid = encryption_key_checksums::validateCheckSums(keyPath, rootFolder, f.userName);
  }
  // The profile user's rights; a daemon that is not root has its own already.
  std::optional<ChildCredentials> runAs;
  if (::geteuid() == 0) {
    // A missing accounts service counts like an unknown profile: a root daemon refuses to start
    // the engine instead of letting it run as root.
    const auto account = services.accounts ? services.accounts->byName(owner_.profile()) : std::nullopt;
    if (!account) {
      owner_.trace("Version restore: the profile " + owner_.profile() + " has no local user; no engine is started");
      return false;
    }
    // When the profile is root itself, runAs stays empty, and the engine keeps both root's rights
    // and the temporary folder.
    if (account->uid != 0) runAs = ChildCredentials::forUser(account->uid, account->gid, account->name);
  }
  // An engine with the user's rights could not write the private work folder.
  if (runAs) f.temporaryFolder.clear();
  // Built after temporaryFolder may have been cleared; a later change to f would not reach the
  // argument list.
  const std::vector<std::string> arguments = tcl::versionRestoreArguments(f);
  owner_.trace("Version restore: " + tcl::tracedCommandLine(arguments));
  engine_->setOutDataText(f.outputFile);
  engine_->setErrorDataText(f.errorFile);
  // When the services name no engine environment, the engine gets the daemon's current one.
  engine_->setEnvironment(services.engineEnvironment.value_or(Environment::current()));
  engine_->setRunAs(runAs);
  engine_->setServerName(f.server);
  if (user && !user->serverIP().empty()) engine_->setServerIP(user->serverIP());
  engine_->setAccountPort(f.portOption);
  engine_->setCumulativeSizeForSession(0);
  engine_->setArguments(arguments);
  // Has to come after all the setters above: the process uses these settings, and callbacks on the
  // runner's thread can begin from here on.
  engine_->startProcess();
  return true;
}

// With 10 seconds elapsed, 25 done and 75 remaining the result is 10 * 75 / 25 = 30. Results below
// one second also become 5, so a finished file (remaining 0) shows 5. The finite check comes
// before the cast, which is undefined for infinity.
std::int64_t VersionRestoreController::calculateEstimatedTime(double remaining, double done,
                                                              std::int64_t elapsedSeconds) {
  if (done <= 0) return 5;
  const double t = static_cast<double>(elapsedSeconds) * remaining / done;
  if (!std::isfinite(t) || t < 1) return 5;
  return static_cast<std::int64_t>(t);
}

// Updates the shared record in place, so a field that the current line does not supply, such as
// the speed, keeps its last value. A refused line gives an empty Value, which updateProgress
// recognises because it is not a dictionary.
Value VersionRestoreController::parseOutputLine(const std::string& line) {
  FileTransferData data;
  if (MVSYNCParser::ParseLineStr(line, data, MVSYNCParser::sFileTransfer) != MVSYNCParser::kParsed) return Value();
  MutexLock g(mu_);
  Value& m = record_;
  // Set back for each line because the record is reused; otherwise one "Done" would stick to the
  // lines after it.
  m.set("fileTransferedStatus", Value("Inprogress"));
  const std::string type = data.trf_type.value();
  // The prefixes are case-sensitive: "FULL" and "Full Restore" match, while "Full" alone falls
  // through to "[Sync File]".
  m.set("tansferMode", Value(type.starts_with("FULL") || type.starts_with("Full Restore") ? "[Full Restore]"
                             : type.starts_with("INCREMENTAL") || type.starts_with("Incremental Restore")
                                 ? "[Incremental Restore]"
                                 : "[Sync File]"));
  // Local restores show the name from the engine's line if it has one; otherwise the path from the
  // request is shown.
  m.set("filename", Value(isLocalDisk_.load() && data.fname ? data.fname.value() : versionFilePath_));
  m.set("filesize", Value(selected_.size));
  engine_->setCumulativeSizeForSession(std::atof(data.tottrf_sz.value().c_str()));
  // atof stops at the first character that is not part of a number, so "100%" gives exactly 100
  // and "99.9%" leaves the status at "Inprogress".
  if (data.per && std::atof(data.per.value().c_str()) == 100.0) m.set("fileTransferedStatus", Value("Done"));
  const double cumulative = engine_->cumulativeSizeForSession();
  const auto total = clampedInteger<std::uint64_t>(selected_.mSizeinBytes);
  // With 500 of 2000 bytes this gives 25 percent. With 2100 of 2000 the percentage is capped at
  // 100 and done becomes the total, so the record does not show more bytes than the file has.
  double p = total != 0 ? cumulative / static_cast<double>(total) * 100.0 : 0.0;
  p = std::min(p, 100.0);
  const std::uint64_t done = p < 100.0 ? static_cast<std::uint64_t>(std::max(0.0, cumulative)) : total;
  char percent[32];
  // Rounds to a whole number, so 99.6 reads "100" although done is still below the total.
  std::snprintf(percent, sizeof percent, "%.0f", p);
  m.set("percentage", Value(percent));
  m.set("cumulativetransfersize", Value(MVUtility::formatedFileSizeAsString(done)));
  m.set("totalsize", Value(MVUtility::formatedFileSizeAsString(total)));
  // At least one second, which also covers a system clock that was set back during the run.
  const double elapsed =
      std::max(1.0, std::chrono::duration<double>(owner_.clock().now() - startTime_).count());
  if (data.rate_trf && total != 0) {
    m.set("speed", Value(data.rate_trf.value()));
    m.set("transferSpeed", Value(MVUtility::formatedFileSizeAsString(done) + " out of " +
                                 MVUtility::formatedFileSizeAsString(total)));
  }
  const auto elapsedWhole = static_cast<std::int64_t>(elapsed);
  // For 500 of 2000 bytes after 10 seconds: 10 * 1500 / 500 = 30 seconds left.
  m.set("estimatedTime",
        Value(hms(calculateEstimatedTime(static_cast<double>(total - done), static_cast<double>(done), elapsedWhole))));
  m.set("elapsedtime", Value(hms(elapsedWhole)));
  m.set("FileVersionRestore", Value(true));
  return m;
}

// Output that arrives after a cancel is dropped. Nothing is carried over between calls: a last
// piece without a line end is parsed as a line of its own.
void VersionRestoreController::updateProgress(const std::string& text, TarselProcessLib&) {
  if (text.empty() || isCancelled_.load()) return;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    const std::string line = text.substr(from, to - from);
    from = to + 1;
    if (line.empty()) continue;
    const Value record = parseOutputLine(line);
    if (record.isDictionary()) owner_.progressRecord(record);
  }
}

// Any call for this engine marks the run as failed, and that outweighs an exit status of 0 later.
// Texts are appended because errors can come in several calls.
void VersionRestoreController::getError(const std::string& text, TarselProcessLib& engine) {
  if (&engine != engine_.get()) return;
  runFailed_ = true;
  MutexLock g(mu_);
  errorTexts_ += text;
}

// A cancelled or already ended run has been reported, so the end of its process is ignored here.
void VersionRestoreController::processFinishedOfEngine(TarselProcessLib& engine) {
  if (&engine != engine_.get() || isCancelled_.load() || !isRestoring_.load()) return;
  const int status = engine.terminationStatus();
  if (runFailed_.load() || status != 0) {
    std::string texts;
    {
      MutexLock g(mu_);
      texts = errorTexts_;
    }
    while (!texts.empty() && (texts.back() == '\n' || texts.back() == '\r')) texts.pop_back();
    // The engine's own words come first, without trailing line ends. With no text and status 11
    // the reason reads "The engine ended with the status 11".
    endFailed(texts.empty() ? "The engine ended with the status " + std::to_string(status) : texts);
    return;
  }
  // A cancel can still arrive between the check at the top and this line; whichever claims the
  // flag first writes the result.
  if (owner_.ended_.exchange(true)) return;
  auto logs = owner_.onlineLogController();
  logs->setOperationStatus("Success");
  const std::string end = MVUtility::getSessionLogTime(owner_.clock());
  owner_.sessionLine("\nEnd Time: " + end + "\n");
  owner_.sessionLine("Restored successfully");
  owner_.operationMessage("Restored successfully\n" + std::string(50, '-') + "\n");
  const std::string summary =
      "Files considered for restore: 1\nFiles already present in the restore location: 0\nFiles restored now: 1\n";
  // The summary text ends with its own line end.
  owner_.summaryLine(summary.substr(0, summary.size() - 1));
  owner_.versionRecords(operationText(), end, true);
  owner_.operationMessage(summary);
  isRestoring_ = false;
  sendVersionMessage("versionDidFinish");
  owner_.notice("RestoreOperationDidFinishSuccessfully", "Success");
  // Has to stay the last call, as in the other two ends: the owner holds this object and may
  // release it from here on.
  owner_.deleteControllerObj();
}

// Serves both a run that never got an engine and one whose engine failed. Clients get
// "FailWithError" with the reason in "ErrorString" and no "versionRestore" message.
void VersionRestoreController::endFailed(const std::string& reason) {
  if (owner_.ended_.exchange(true)) return;
  isRestoring_ = false;
  owner_.sessionLine(reason);
  owner_.summaryLine("Files considered for restore: 1\nFiles already present in the restore location: 0\n"
                     "Files restored now: 0\nFiles failed to restore: 1");
  owner_.summaryLine(reason);
  const std::string end = MVUtility::getSessionLogTime(owner_.clock());
  owner_.sessionLine("\nEnd Time: " + end + "\n");
  owner_.onlineLogController()->setOperationStatus("Failure");
  owner_.operationMessage(reason);
  owner_.versionRecords(operationText(), end, true);
  Value data = owner_.resultData(nullptr);
  data.set("ErrorString", Value(reason));
  owner_.sendProgress("FailWithError", data);
  owner_.notice("RestoreOperationDidFail", "Failed");
  owner_.deleteControllerObj();
}

void VersionRestoreController::cancelRestore() {
  if (!isRestoring_.load()) return;
  std::string cancel;
  {
    MutexLock g(mu_);
    cancel = cancelFile_;
  }
  // Written before the end is claimed: if another end came first, the file still says "3" and just
  // the reports below are skipped.
  if (auto st = writeControlFile(cancel, "3", 0600); !st) owner_.trace("Version restore cancel file: " + st.message());
  if (owner_.ended_.exchange(true)) return;
  // Set before the engine is stopped, so that processFinishedOfEngine ignores the end which the
  // stop itself causes and updateProgress drops late output.
  isCancelled_ = true;
  isRestoring_ = false;
  engine_->setIsCancelled(true);
  if (engine_->isRunning()) engine_->stopProcess();
  const std::string end = MVUtility::getSessionLogTime(owner_.clock());
  owner_.sessionLine("\nEnd Time: " + end + "\n");
  owner_.sessionLine("\nVersion Restore: Operation cancelled");
  owner_.operationMessage("Restore operation cancelled by the user");
  owner_.onlineLogController()->setOperationStatus("Cancelled");
  owner_.summaryLine("Files considered for restore: 1\nFiles already present in the restore location: 0\n"
                     "Files restored now: 0");
  owner_.versionRecords(operationText(), end, true);
  sendVersionMessage("VersiondidCancel");
  owner_.notice("RestoreOperationDidCancel", "Cancelled");
  owner_.deleteControllerObj();
}

}  // namespace tarsel
