// VexloOperationManagerLaunch: the backup start and the launch of the engines.

#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/two_engine/controllers/InteractiveExclusionRules.h"
#include "daemon/managers/restore/DrivePathsFile.h"
#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferManager.h"
#include "daemon/operations/AccountTypeService.h"
#include "daemon/operations/progress/BandwidthThrottle.h"
#include "daemon/core/accounts/EncryptionKeyChecksums.h"
#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "daemon/schedule_logs/reports/BackupStatusPush.h"
#include "daemon/schedule_logs/reports/RemoteDashboardLogs.h"
#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "daemon/two_engine/dual_engine/VexloWifiZipBatches.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/ControlFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/KeyTableService.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;
namespace tcl = two_engine_command_line;

constexpr std::int32_t kCodeUserStatusForDedup = 11;
constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeEncKeyPath = 107;
constexpr std::int32_t kCodeDeviceInfo = 117;
constexpr mode_t kWorkFileMode = 0600;

std::optional<Value> readUntrustedPlist(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bytes = readUntrustedFile(path, 1u << 20);
  if (!bytes.isOk()) return std::nullopt;
  auto value = parsePlist(bytes.value());
  if (!value.isOk() || !value.value().isDictionary()) return std::nullopt;
  return std::move(value).value();
}

std::string stringMember(const Value& dict, std::string_view key) {
  const Value* v = dict.get(key);
  return v && v->isString() ? v->string() : std::string();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// On the queue.
VexloOperationManager::ListMove VexloOperationManagerLaunch::moveBatchIntoList(const std::string& batchPath, int engine) {
  const std::string target = m_.state_->workFolder + (engine == 1 ? "SourceA" : "SourceB");
  if (!fileExists(batchPath)) return ListMove::Missing;
  std::error_code ec;
  fs::remove(target, ec);
  // The batch is kept for another try; the run cannot go on without its list.
  auto failed = [&](const std::string& why) {
    m_.trace("setSourceFileContents: " + why);
    m_.end_->fail("The list of an engine could not be written.");
    return ListMove::Failed;
  };
  auto text = readWholeFile(batchPath, 256u << 20);
  if (!text.isOk()) return failed("cannot read " + batchPath + ": " + text.status().message());
  std::string contents = text.value();
  if (m_.state_->isRestore) {
    auto lines = engine_command_line::splitLines(contents);
    m_.state_->restoreBaseRead = lines.empty() ? std::nullopt : std::optional<std::string>(lines.front());
    if (!lines.empty()) lines.erase(lines.begin());
    contents = engine_command_line::joinLines(lines);
  }
  // The batch is only dropped once its list is in place for the engine.
  if (Status st = writeFileAtomically(target, contents, kWorkFileMode); !st.isOk())
    return failed("cannot write " + target + ": " + st.message());
  fs::remove(batchPath, ec);
  return ListMove::Moved;
}

bool VexloOperationManagerLaunch::checkDedupStatusFromPlist() const {
  const auto status = readUntrustedPlist(m_.controller_.FileManager().pathForApplicationFile(kCodeUserStatusForDedup));
  if (!status) return true;
  const Value* v = status->get("EnumerationStatus");
  if (!v) return true;
  if (v->isString()) return v->string() != "0";
  if (v->isInteger()) return v->integer() != 0;
  return true;
}

void VexloOperationManagerLaunch::startBackup() {
  m_.onQueue([&] {
    State& s = *m_.state_;
    // A new run: an earlier run's end must not swallow this one's failure.
    m_.end_->resetRunState();
    if (s.isDedupServer) {
      m_.trace("StartBackup : fetch DeviceId And ServerRoot");
      if (auto info = readUntrustedPlist(m_.controller_.FileManager().pathForApplicationFile(kCodeDeviceInfo))) {
        const std::string root = stringMember(*info, "server_root");
        const std::string device = stringMember(*info, "device_id");
        // Both name folders and files: a value that is not one plain name is
        // not used.
        if (isSinglePathComponent(root)) s.userServerRoot = root;
        else if (!root.empty()) m_.trace("StartBackup : the server root is not a plain name");
        if (isSinglePathComponent(device)) s.userDeviceID = device;
        else if (!device.empty()) m_.trace("StartBackup : the device id is not a plain name");
      }
      if (s.isLocalBackup && !s.userServerRoot.empty()) {
        m_.trace("start create dbpaths.xml");
        const fs::path destination(s.destinationPath);
        const std::string userFolder = destination.parent_path().string();  // <volume>/<app>Local/<user>
        const std::string drive = fs::path(userFolder).parent_path().parent_path().string();
        // The file is written on the drive: only on a volume of the mount
        // roots, never on a folder the destination's parents happen to name.
        if (!localDriveIsMounted(drive)) {
          m_.trace("StartBackup : the destination " + s.destinationPath + " is not on a volume inside a mount root");
          m_.end_->fail("The backup drive is not a mounted volume.");
          return;
        }
        const auto user = m_.controller_.UserObject();
        const std::string userName = user ? user->UserName() : std::string();
        const auto written = DrivePathsFile::writeForDrive(
            drive, {s.userServerRoot, s.userDeviceID, userName, destination.filename().string()});
        if (!written) {
          m_.trace("StartBackup : the user name is not a plain name");
        } else {
          m_.trace("======databasePathInfo 2 " + written->text);
          if (written->problem) m_.trace(*written->problem);
          s.destinationPath = userFolder + "/" + s.userServerRoot;
          m_.trace("======getDiskId disid = " + s.userServerRoot + " isDiskID " + s.userDeviceID);
        }
      }
    }
    m_.trace("StartBackup : Executing Backup");
    m_.startPreparingListTimer();
    m_.post([this] { executeBackup(); });
  });
}

// On the queue: the drive lies strictly inside a mount root, as one of its
// volumes, and its path steps neither up nor through "." on the way.
bool VexloOperationManagerLaunch::localDriveIsMounted(const std::string& drive) const {
  const fs::path path(drive);
  if (!path.is_absolute()) return false;
  for (const auto& part : path)
    if (part == "." || part == "..") return false;
  // The drive's path is its real one: a link among its parents (one a user
  // made on a volume) would send root's write of dbpaths.xml elsewhere.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || real != path) return false;
  for (std::string root : m_.services_.mounts->mountRoots()) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root == "/") continue;
    if (drive.size() > root.size() + 1 && drive.compare(0, root.size(), root) == 0 && drive[root.size()] == '/')
      return true;
  }
  return false;
}

void VexloOperationManagerLaunch::runFlow(const Flow& flow, const char* name) {
  if (!flow) {
    m_.trace(std::string("ExecuteBackup : the ") + name + " flow is not available in this daemon");
    m_.end_->fail(VexloOperationManager::kFlowNotAvailable);
    return;
  }
  flow(m_);
}

void VexloOperationManagerLaunch::executeBackup() {
  State& s = *m_.state_;
  m_.trace("ExecuteBackup : start");
  // Run state.
  s.isRestore = false;
  m_.end_->resetRunState();
  m_.end_->startRunCounters();
  s.outputReadingReady = false;
  s.isExcludedFromBackupSet = false;
  s.excludedFilesCount = 0;
  s.repeatedFilesCount = 0;
  s.skippedFiles.clear();

  // Tell the remote dashboard a backup is in progress.
  if (m_.services_.channelForProfile) {
    if (auto channel = m_.services_.channelForProfile(s.remoteProfileName)) {
      const auto serverTime = channel->serverTime();
      if (serverTime && !serverTime->empty() && channel->followsWebSocketFlow()) {
        // A web-socket account's row in the server's tables: "<time>_3_0".
        channel->postBackupStatusToDashboard(RemoteDashboardLogs::createLastBackupStatusForDashboard(
                                                 urlEncode::decrtyptServerTime(*serverTime), 1, 0, 0),
                                             true);
      } else if (serverTime && !serverTime->empty()) {
        const double start = std::chrono::duration<double>(s.startTime.time_since_epoch()).count();
        channel->handOverBackupStatusPush(backup_status_push::requestFor(
            s.remoteUserName, channel->machineId().value_or(""), s.remoteProfileName, start, *serverTime));
      }
    }
  }
  // A Wi-Fi device takes the second engine only when it is the maker's own
  // model and this system takes its direct upload.
  s.shouldStartEngineTwo = true;
  if (s.isLocalBackup && s.isWifiDevice) {
    const std::string direct = m_.services_.keys ? m_.services_.keys->text("WifiDeviceDirectUpload")
                                              : ShippedKeyTable().text("WifiDeviceDirectUpload");
    if (!s.isTarselWifiDevice || direct != "YES") {
      m_.trace("Will not start Engine Two for Local backup");
      s.shouldStartEngineTwo = false;
    }
  }
  // The batch size belongs to this run.
  s.batchSize = s.configuredBatchSize > 0 ? s.configuredBatchSize
                : (s.isLocalBackup || s.isLocalRestore) ? two_engine_state::kLocalBatchSize
                                                        : two_engine_state::kOnlineBatchSize;
  if (!s.workFolder.empty()) (void)writeControlFile(s.workFolder + "intCancel", "1", kWorkFileMode);
  s.isRunning = true;
  if (s.destinationPath.empty()) s.destinationPath = "/";

  if (s.fileFolderSet.empty()) {
    m_.trace("Exit of ExecuteBackup: due to no files/folders in backupset");
    m_.end_->fail("The backup set is empty.");
    return;
  }
  if (s.isDedupServer) s.backupDestinationpath = s.destinationPath.substr(1);
  m_.controller_.operationDidStart(m_);
  if (s.runEnded) return;

  if (s.isLocalBackup && s.isWifiDevice) {
    runFlow(s.flows.wifiStaging, "Wi-Fi staging");
    if (s.runEnded) return;
  }
  const bool dedupStatus = checkDedupStatusFromPlist();
  auto needsServerRoot = [&] {
    if (!s.userServerRoot.empty()) return true;
    m_.trace("ExecuteBackup : No diskid " + s.userServerRoot);
    m_.end_->fail("The de-duplicating account has no server root for this backup.");
    return false;
  };
  if (s.isDedupServer) {
    if (s.isLocalBackup) {
      if (needsServerRoot()) runFlow(s.flows.enumeration, "enumeration");
    } else if (dedupStatus) {
      m_.trace("ExecuteBackup : check new vexlo Status From Plist = 1");
      s.checksumFlowChosen = true;
      runFlow(s.flows.checksum, "checksum");
    } else if (needsServerRoot()) {
      m_.trace("ExecuteBackup : Follow old Backup flow");
      runFlow(s.flows.enumeration, "enumeration");
    }
    return;
  }
  if (s.isLocalBackup) {
    runFlow(s.flows.enumeration, "enumeration");
  } else if (dedupStatus) {
    runFlow(s.flows.database, "database");
  } else {
    m_.trace("ExecuteBackup : Follow old Backup flow");
    runFlow(s.flows.enumeration, "enumeration");
  }
}

tcl::Facts VexloOperationManagerLaunch::factsFor(Engine engine, bool laterBatch, std::int64_t batch) const {
  const State& s = *m_.state_;
  const auto user = m_.controller_.UserObject();
  const std::string w = s.workFolder.substr(0, s.workFolder.size() - 1);
  tcl::Facts f;
  f.kind = tcl::kindOf(s.isRestore, s.isLocalBackup, s.isLocalRestore, s.isDedupServer);
  f.laterBatch = laterBatch;
  f.executable = s.executorPath;
  f.engineListFile = s.workFolder + (engine == Engine::One ? "SourceA" : "SourceB");
  const int i = engine == Engine::One ? 0 : 1;
  if (s.smallFileRun[i]) {
    f.outputFile = tcl::outputFileFor(w, s.smallBatch[i], true);
    f.errorFile = tcl::errorFileFor(w, s.smallBatch[i], true);
  } else {
    f.outputFile = tcl::outputFileFor(w, batch);
    f.errorFile = tcl::errorFileFor(w, batch);
  }
  f.throttleFile = s.workFolder + "MVThrottle";
  f.cancelFile = s.workFolder + "intCancel";
  f.temporaryFolder = s.workFolder;
  f.proxyArgument =
      m_.services_.engineSettings ? m_.services_.engineSettings->proxyArgument() : engineOption(EngineOption::EmptyProxy);
  if (user) {
    f.privateKeyFile = user->EncodedPrivKey();
    f.passwordFile = user->EncodedPwd();
    f.isDefaultKey = user->isDefaultKey();
    f.portOption = user->Port();
    f.userName = user->UserName();
    f.server = user->VexloServerIP();
  }
  f.dedupAccount = s.isDedupServer;
  if (f.kind == tcl::Kind::LocalBackup || f.kind == tcl::Kind::LocalRestore) {
    const auto& files = m_.controller_.FileManager();
    f.checkSumsValid = encryption_key_checksums::validateCheckSums(
        files.pathForApplicationFile(kCodeEncKeyPath), files.pathForApplicationFile(kCodeRootUserFolder), f.userName);
  }
  f.destinationFolder = s.destinationPath;
  f.smallFilePhase = s.smallFileRun[i];
  f.temporaryDestination = s.tempDestinationPath;
  f.sourceFolder = s.backupSourceFolder.empty() ? "/" : s.backupSourceFolder;
  f.relativeOperation = s.relativeOperation;
  f.seekId = f.kind == tcl::Kind::OnlineDedupBackup && checkDedupStatusFromPlist();
  f.nickName = s.backupDestinationpath;
  f.deviceId = s.isRestore ? m_.controller_.OnlineDeviceId() : s.userDeviceID;
  f.restoreBase = s.restoreBaseRead;
  f.restoreTarget = s.backupSourceFolder;
  if (s.isRestore) {
    f.onlineNickName = m_.controller_.OnlineNickName();
    f.isSearchRestore = m_.controller_.isSearchRestore();
    f.isDedupTrashRestore = m_.controller_.isDedupTrashRestore();
  }
  return f;
}

void VexloOperationManagerLaunch::VexlofireBackupProcessForEngine(int engine, const std::string& batchPath) {
  m_.onQueue([&] {
    const Engine which = engine == 1 ? Engine::One : Engine::Two;
    const auto batch = tcl::batchNumberOfPath(batchPath);
    // The batch file is read and removed: only one of this operation's own.
    // A refused batch never counts as an engine in flight.
    const bool own = !m_.state_->workFolder.empty() &&
                     fs::path(batchPath).parent_path().string() + "/" == m_.state_->workFolder;
    if (!batch || !own) {
      m_.trace("FireBackupProcessForEngine: not a batch file of this operation: " + batchPath);
      return;
    }
    VexloBackupRestoreHandlerProtocol& controller = m_.controller_;
    controller.setEnginesStopped(true);
    m_.trace(which == Engine::One
              ? "Start Engine 1 ----FireBackupProcessForEngine ForFileCount : " +
                    fs::path(batchPath).filename().string() + " "
              : "Start Engine 2 ----FireBackupProcessForEngine  ForFileCount : " +
                    fs::path(batchPath).filename().string() + " ");
    // A missing batch starts nothing (not the engine's previous list again).
    const bool small = fs::path(batchPath).filename().string().rfind("File_Wifi_", 0) == 0;
    m_.state_->smallFileRun[engine == 1 ? 0 : 1] = small;
    if (small) m_.state_->smallBatch[engine == 1 ? 0 : 1] = *batch;
    const ListMove moved = moveBatchIntoList(batchPath, engine);
    if (moved == ListMove::Missing)
      m_.trace(fillPlaceholders("FireBackupProcessForEngine: %@ source file not exist",
                             {which == Engine::One ? "1" : "2"}));
    const bool started = moved == ListMove::Moved && launch(which, false, batch);
    m_.startClock();
    // Nothing started: the engine is not in flight. The controller may free
    // this manager here: nothing of it is touched afterwards.
    if (!started) controller.setEnginesStopped(false);
  });
}

// On the queue: the engine again on its list file. False when nothing started.
bool VexloOperationManagerLaunch::loadShare(Engine engine) {
  VexloBackupRestoreHandlerProtocol& controller = m_.controller_;
  controller.setEnginesStopped(true);
  std::error_code ec;
  fs::remove(engine == Engine::One ? m_.state_->errorA : m_.state_->errorB, ec);
  const std::int64_t n = engine == Engine::One ? m_.state_->flyCountOne : m_.state_->flyCountTwo;
  m_.trace(fillPlaceholders("ProcessLoadsharing Engine %@ ForFileCount : %@ ",
                         {engine == Engine::One ? "1" : "2", std::to_string(n)}));
  if (launch(engine, true, std::nullopt)) return true;
  // Nothing started: given back as the last action (it may free this manager).
  controller.setEnginesStopped(false);
  return false;
}

// On the queue: the rights the profile's engines run with. None (and a trace
// line) when the profile has no local user: such a run starts no engine.
std::optional<VexloOperationManager::EngineRights> VexloOperationManagerLaunch::engineRights() const {
  // A daemon that is not root runs everything with its own rights already.
  if (::geteuid() != 0) return EngineRights{};
  const std::string profile = m_.controller_.profile();
  const std::optional<AccountEntry> account = m_.services_.accounts->byName(profile);
  if (!account) {
    m_.trace("No local user for the profile " + profile + ": no engine is started for it");
    return std::nullopt;
  }
  if (account->uid == 0) return EngineRights{};  // root's own profile
  return EngineRights{ChildCredentials::forUser(account->uid, account->gid, account->name)};
}

// On the queue: one engine run on the engine's list file. `batch`: the first
// batch's number (a restart reuses the engine's own). False when nothing was
// started; the caller then gives the engine back.
bool VexloOperationManagerLaunch::launch(Engine engine, bool laterBatch, std::optional<std::int64_t> batch) {
  State& s = *m_.state_;
  // A run that failed, was stopped or met a critical error (a blocked
  // account, say) starts no engine, not even from a batch kept for another
  // try or from an engine's end.
  if (s.runEnded || s.backupStopped || s.cancelled || s.criticalNoted) {
    m_.trace("The run has ended or was stopped: no engine is started");
    return false;
  }
  TarselProcessLib& r = m_.runner(engine);
  std::int64_t& flyCount = engine == Engine::One ? s.flyCountOne : s.flyCountTwo;
  if (batch) flyCount = *batch;
  const auto rights = engineRights();
  if (!rights) {
    m_.end_->fail("The profile has no local user to run its engines.");
    return false;
  }
  const bool local = s.isRestore ? s.isLocalRestore : s.isLocalBackup;
  if (local) {
    // The default key is assumed only when these match the stored ones.
    const auto& files = m_.controller_.FileManager();
    const auto user = m_.controller_.UserObject();
    for (const auto& path : encryption_key_checksums::createTempCheckSums(
             files.pathForApplicationFile(kCodeEncKeyPath), files.pathForApplicationFile(kCodeRootUserFolder),
             user ? user->UserName() : std::string()))
      m_.trace("Unable to write the file:(" + path + ")");
  }
  tcl::Facts final = factsFor(engine, laterBatch, flyCount);
  // The work folder is root's and private: an engine with the user's rights
  // could not write there, so it takes its own temporary folder.
  if (rights->runAs) final.temporaryFolder.clear();
  (engine == Engine::One ? s.errorA : s.errorB) = final.errorFile;
  r.setOutDataText(final.outputFile);
  r.setErrorDataText(final.errorFile);
  const std::vector<std::string> arguments = tcl::arguments(final);
  const char* number = engine == Engine::One ? "1" : "2";
  m_.trace(tcl::tracedCommandLine(arguments));
  if (!fileExists(final.engineListFile)) {
    m_.trace(laterBatch ? fillPlaceholders("ProcessLoadSharingForEngine: %@ source file not exist", {number})
                     : fillPlaceholders("FireBackupProcessForEngine: %@ source file not exist", {number}));
    return false;
  }
  if (laterBatch) {
    double& till = engine == Engine::One ? s.cumulativeTillPreviousOne : s.cumulativeTillPreviousTwo;
    till += r.cumulativeSizeForSession();
    r.setCumulativeSizeForSession(0);
    r.setCumulativeIncrimaentalSkipSizeTillPrevSession(r.cumalativeIncrimaentalSkipSize() +
                                                       r.cumulativeIncrimaentalSkipSizeTillPrevSession());
    r.setCumalativeIncrimaentalSkipSize(0);
  }
  // Explicit environments: engine two runs its helpers through /bin/sh;
  // the daemon's own environment never changes.
  Environment environment = m_.services_.engineEnvironment.value_or(Environment::current());
  if (engine == Engine::Two) environment.set("SHELL", "/bin/sh");
  r.setEnvironment(std::move(environment));
  // The profile user's rights; the work files reach the engine as descriptors.
  r.setRunAs(rights->runAs);
  r.setArguments(arguments);
  r.setServerName(final.server);
  if (const auto user = m_.controller_.UserObject(); user && !user->serverIP().empty()) r.setServerIP(user->serverIP());
  r.setAccountPort(final.portOption);
  ++s.runsInFlight[engine == Engine::One ? 0 : 1];
  r.startProcess();
  return true;
}

}  // namespace tarsel
