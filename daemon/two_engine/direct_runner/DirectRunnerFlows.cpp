// DirectRunner: which flow carries a backup, and the small files of a local
// backup to the Wi-Fi storage device.
//
// An online backup whose dedup status lets the enumeration run is, by its
// account, one for the checksum flow or the database flow, both fed from
// the account's backup database (DatabaseFedFlows). The runner is their
// owner for a scheduled job: the flow runs on the list queue in place of the
// walk, its records go into the runner's own numbered lists of 950 (the
// engines start on their first lists, later lists are taken up by the
// engines' continuation), its content checks and link runs run as the
// engines do (the profile's user, the password in their environment only),
// and the job ends once through the engines' completion: the flow marks the
// set whole, and a job no engine ran for gets its end notice at once.
//
// The walk routes the small files (under 3 MiB) into their own lists; once
// the engines are done with the ordinary lists they back those up into the
// staging folder, and each file they report finished goes into the zip
// batches the two-engine flow uses (VexloWifiZipBatches): packed, copied to
// the destination on the device and unpacked there. A file's engine line
// becomes the job's progress once its batch is unpacked on the device. The
// end check then ends the job through its clean-up once neither engine runs
// and no batch is on its way.
//
// The staging folder lies in the account's root-owned folder and is lent to
// the engines' user alone (its parent only lets that user pass); the zips
// lie in a folder of root's own (0700). Both go at the end check.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon/core/local_storage/BackupSetSizeFiles.h"
#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferManager.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerListRules.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShortestLine = 76;

// Makes `folder` anew as root's own folder (0700); false when it cannot.
bool makeOwnFolder(const std::string& folder) {
  if (Status st = removeTreeWithoutLinks(folder); !st) scheduleTrace("Wi-Fi device backup: " + st.message());
  std::error_code ec;
  fs::create_directories(fs::path(folder).parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

DirectRunner::BackupFlow DirectRunner::backupFlowOf(std::int32_t userType, bool localBackup,
                                                   bool continuousProtection, bool dedupStatusOn) {
  if (localBackup || !dedupStatusOn) return BackupFlow::Walk;
  if (userType == 1 || userType == 2) return BackupFlow::Checksum;
  return continuousProtection ? BackupFlow::Walk : BackupFlow::Database;
}

bool DirectRunner::handBackupToFlows(const std::vector<std::string>& entries) {
  const std::string account = services_.job->tarselUserName();
  bool local = false, wifi = false, cdp = false;
  {
    MutexLock lock(mu_);
    local = state_.mIsLocalBackup;
    wifi = local && state_.isTarselWifiDevice && !state_.isRestore;
    cdp = state_.mISCDPBackupRunning;
  }
  bool statusOn = true;
  if (!local) {
    // The status file lies in the profile's home; no home, no file: the
    // enumeration is not stopped.
    const std::string profile = services_.job->scheduleProfile();
    const auto user = services_.accounts ? services_.accounts->byName(profile) : std::nullopt;
    if (user && !user->home.empty() && isSinglePathComponent(account))
      statusOn = BackupSetSizeFiles::dedupStatusAllowsNetworkDrive(user->home, account);
  }
  const std::int32_t type = account.empty() ? -1 : services_.job->typeOfUser(account);
  switch (backupFlowOf(type, local, cdp, statusOn)) {
    case BackupFlow::Walk:
      if (!local && !statusOn)
        scheduleTrace(fillPlaceholders("WriteBackupsetObjectsToFile : Backup is following old production flow For User : %@ "
                               "mISCDPBackupRunning :%@",
                               {account, cdp ? "1" : "0"}));
      break;
    case BackupFlow::Checksum:
    case BackupFlow::Database: {
      const bool checksum = type == 1 || type == 2;
      if (!services_.backupDatabases) {
        scheduleTrace("WriteBackupsetObjectsToFile : the " + std::string(checksum ? "checksum" : "database") + " flow of " +
              account + " has no backup database in this program: the walk carries the backup");
        break;
      }
      scheduleTrace("WriteBackupsetObjectsToFile : the " + std::string(checksum ? "checksum" : "database") + " flow of " +
            account + " carries the backup");
      updateState([&](DirectRunnerState& s) { startListing(s, entries); });
      if (!prepareListFolder(true)) {
        endFailedStep("no list folder for the engines");
        return true;
      }
      writeKeyFile();
      if (checksum) {
        // The checks' lists and answers: root's own, made anew for each job.
        const std::string work = flowHost_->dedupWorkFolder();
        if (work.empty() || !makeOwnFolder(work.substr(0, work.size() - 1))) {
          endFailedStep("no work folder for the content checks");
          return true;
        }
        dbFlows_->processChecksumData();
      } else {
        dbFlows_->fetchRecordsFromDBAndUploadForProductionUser();
      }
      return true;
    }
  }
  if (wifi) (void)prepareWifiSmallFilePass();
  return false;
}

bool DirectRunner::prepareWifiSmallFilePass() {
  const std::string root = runnerFile("RootUserFolder");
  const std::string destination = standardizePath(state().mDestinationPath);
  const std::string name = fs::path(destination).filename().string();
  if (root.empty() || !isSinglePathComponent(name)) {
    scheduleTrace("Wi-Fi device backup: no temporary folder for the destination " + destination);
    return false;
  }
  const auto rights = engineRights();
  if (!rights) return false;
  WifvOrodovUnarchiverOperation::Owner owner;
  if (*rights) owner = std::make_pair((*rights)->uid, (*rights)->gid);
  const std::string staging = root + "/TempWifvOrodovLocation/" + name;
  const std::string batches = root + "/SchWifiBatches";
  if (Status st = prepareWifiStagingFolder(staging, owner); !st) {
    scheduleTrace("Wi-Fi device backup: " + st.message());
    return false;
  }
  if (!makeOwnFolder(batches)) {
    scheduleTrace("Wi-Fi device backup: the batch folder " + batches + " cannot be made");
    return false;
  }

  VexloWifiZipBatches::Setup setup;
  setup.temporaryFolder = staging;
  setup.workFolder = batches + "/";
  setup.destination = destination;
  setup.owner = owner;
  setup.clock = &clock_;
  VexloWifiZipBatches::Hooks hooks;
  // A file on the device: its engine line is the job's progress now.
  hooks.fileUnpacked = [this](const std::string& line) {
    MutexLock chunks(progressMu_);
    progressOfLines({line}, 1);
  };
  hooks.failedFiles = [this](std::int64_t files) {
    updateState([&](DirectRunnerState& s) { s.mFailureCount += static_cast<std::int32_t>(files); });
  };
  // The runner counts a small file only once it is on the device: a batch
  // that failed took nothing from the successes.
  hooks.reduceSuccessCount = [](std::int64_t) {};
  hooks.batchFinished = [](const std::string& index) { scheduleTrace("Wi-Fi device backup: batch " + index + " is on the device"); };
  hooks.trace = [](const std::string& line) { scheduleTrace(line); };
  auto made = std::make_unique<VexloWifiZipBatches>(std::move(setup), std::move(hooks));
  made->begin();
  std::unique_ptr<VexloWifiZipBatches> previous;
  {
    MutexLock lock(wifiMu_);
    previous = std::exchange(wifiBatches_, std::move(made));
  }
  previous.reset();  // outside the lock: it waits for its own work
  updateState([&](DirectRunnerState& s) {
    s.tempDestinationPath = staging;
    s.wifiBatchFolder = batches;
    s.scheduleCleanupTimer = false;
  });
  scheduleTrace("Wi-Fi device backup: small files go in zip batches through " + staging);
  return true;
}

bool DirectRunner::handSmallFileLines(const std::vector<std::string>& lines) {
  {
    MutexLock lock(mu_);
    if (!state_.isLessThan3MBBackupStartedSchB || state_.isRestore) return false;
  }
  {
    // Only a Wi-Fi device's pass has batches; any other pass's lines are
    // the progress itself.
    MutexLock lock(wifiMu_);
    if (!wifiBatches_) return false;
  }
  for (const auto& line : lines)
    if (line.size() >= kShortestLine) writeFileDetailsInfileWithOutPutString(line);
  return true;
}

void DirectRunner::writeFileDetailsInfileWithOutPutString(const std::string& line) {
  const auto file = VexloWifiZipBatches::finishedFileOf(line, false);
  if (!file) return;
  // Both are names the engine gave the file inside the staging folder.
  if (!isSinglePathComponent(file->folderID) || !isSinglePathComponent(file->encName)) {
    scheduleTrace("Wi-Fi device backup: the record of " + file->name + " names no prepared file");
    return;
  }
  const std::string staging = state().tempDestinationPath;
  if (staging.empty()) return;
  archiveFileWithName(staging + "/" + file->folderID + "/" + file->encName, line, false);
}

void DirectRunner::archiveFileWithName(const std::optional<std::string>& path, const std::string& line,
                                       bool complete) {
  MutexLock lock(wifiMu_);
  if (!wifiBatches_) {
    if (path) scheduleTrace("Wi-Fi device backup: no batches for " + *path);
    return;
  }
  wifiBatches_->archiveFileWithName(path, line, complete);
}

void DirectRunner::finishSmallFilePass(TarselProcessLib& engine) {
  if (state().mIsBackupCancel) {
    // A cancelled job sends no more batches.
    MutexLock lock(wifiMu_);
    if (wifiBatches_) {
      wifiBatches_->cancel();
      wifiBatches_->stopUnarchivingForWifvOrodov();
    }
  } else {
    archiveFileWithName(std::nullopt, std::string(), true);
  }
  // The check's timer is the runner queue's own.
  onQueue(Clock::Duration::zero(), [this, &engine] { startSmallPassEndCheck(engine); });
}

bool DirectRunner::wifiBatchesPending() {
  MutexLock lock(wifiMu_);
  return wifiBatches_ && wifiBatches_->pending() > 0;
}

void DirectRunner::endWifiSmallFilePass() {
  std::string staging, batches;
  updateState([&](DirectRunnerState& s) {
    staging = s.tempDestinationPath;
    batches = s.wifiBatchFolder;
  });
  std::unique_ptr<VexloWifiZipBatches> done;
  {
    MutexLock lock(wifiMu_);
    done = std::move(wifiBatches_);
  }
  if (!done) return;
  done.reset();
  scheduleTrace("checkForOperationFinish : the small files are on the device");
  for (const std::string& folder : {staging.empty() ? std::string() : fs::path(staging).parent_path().string(), batches})
    if (!folder.empty())
      if (Status st = removeTreeWithoutLinks(folder); !st) scheduleTrace("Wi-Fi device backup: the folder stays: " + st.message());
}

// ----- The database-fed flows on the runner's state -----

std::int64_t DirectRunner::dedupFilesFoundOnServer() const { return dbFlows_->dedupFilesFoundOnServer(); }

void DirectRunner::flowSetWhole() {
  bool started = false, nothing = false, ended = false;
  updateState([&](DirectRunnerState& s) {
    ended = !s.mIsBackupRunning;
    s.shouldDecreaseCount = true;
    s.mFilesEnumerationDone = s.mFilesEnumerationComplete = true;
    started = s.isEngine1Started != 0 || s.isEngine2Started != 0;
    nothing = s.mBackupsetFileCount == 0 && s.mFileInSyncCount == 0;
  });
  scheduleTrace("WriteBackupsetObjectsToFile : Enumeration Completed");
  if (ended || started) return;  // an engine's end notice ends the job
  if (nothing) {
    reportFailedRun("\nUnable to perform the Backup operation. \nReason : There are no files to backup",
                    "sendNotificationReports 9");
    deleteProcessFileList();
    endStoppedRun(std::nullopt);
    return;
  }
  // No engine ran (every file was on the server or linked there): the
  // completion ends the job on the runner's queue, as an engine's end would.
  scheduleTrace("WriteBackupsetObjectsToFile : no engine ran: the completion ends the job");
  TarselProcessLib* one = mEngineOne();
  if (one) onQueue(Clock::Duration::zero(), [this, one] { engineEnded(*one); });
}

}  // namespace tarsel
