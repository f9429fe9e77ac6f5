#pragma once
// What the engine tests share: a recording manager (a table of answers set by
// the test and everything the controller and engines hand it), a coordinator
// with a yes/no answer, and an operation folder with numbered lists over the
// stand-in engine's source and server trees.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/operations/engine/TarselCoreOperationEnginesController.h"
#include "daemon/operations/progress/TarselCoreOperationProgressModel.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "daemon/operations/engine/TarselEngineControllerOperationManagerProtocol.h"
#include "daemon/operations/engine/TarselEngineOptionTable.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "daemon/operations/TarselOperationPresence.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/process/ProcessRun.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/users/UserDS.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {

using namespace std::chrono_literals;

class FakeManager : public TarselEngineControllerOperationManagerProtocol {
 public:
  struct Progress {
    std::string file;
    std::optional<bool> syncFile;
    std::int64_t engineNumber;
  };

  // Answers.
  std::atomic<bool> keepGoing{true};   // shouldContinueEngineProcessing
  std::atomic<bool> listsWritten{false};  // shouldCompleteEngineProcessing (or stopped)
  std::atomic<bool> checksumsValid{true};
  bool stopEndsOperation = true;  // a stop sets the operation failed (no longer continuing)
  std::shared_ptr<TarselUserData> user = std::make_shared<TarselUserData>();
  std::string profileName = "anna";
  std::string userAtServer;
  std::int32_t accountTypeValue = 0;  // the registry's type of the account
  TarselCoreOperationEnginesController* controller = nullptr;  // for the stop, as a manager terminates
  std::shared_ptr<ProcessRun> tunnel;                         // the secure tunnel's process, if any

  // What came back.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Progress> progress;
  std::vector<TarselOperationErrorDataModel> errors;
  std::vector<std::int64_t> completedEngines;
  std::vector<std::string> retained;  // updates kept after failed verification
  std::uint64_t retainedSize = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> readjustments;
  int allDone = 0;
  int retryStops = 0;
  std::int64_t totalRetriesAtFirstStop = -1;
  int tunnelKills = 0;
  int serverDatabaseFlushes = 0;

  bool shouldContinueEngineProcessing() override { return keepGoing.load(); }
  bool shouldCompleteEngineProcessing() override { return listsWritten.load() || !keepGoing.load(); }
  void enginesControllerDidCompleteAllEnginesProcessing() override {
    std::lock_guard<std::mutex> g(mu);
    ++allDone;
    cv.notify_all();
  }
  void stopBackupAsEngineExceededRetryLimit() override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++retryStops;
      if (totalRetriesAtFirstStop < 0 && controller) totalRetriesAtFirstStop = controller->totalRetryCountofEngines();
    }
    if (!stopEndsOperation) return;
    if (!keepGoing.exchange(false)) return;  // only while running
    if (controller) controller->killEngineOperations();
  }
  bool validateCheckSumsFiles() override { return checksumsValid.load(); }
  bool notifySpecialFailureState() const override { return false; }
  bool shouldSlowDownProgress() const override { return false; }
  std::shared_ptr<TarselUserData> userObject() const override { return user; }
  std::string profile() const override { return profileName; }
  std::int32_t accountType() const override { return accountTypeValue; }
  void completeServerDatabaseUpdates() override {
    std::lock_guard<std::mutex> g(mu);
    ++serverDatabaseFlushes;
  }
  std::string getUserAtServerArgument() override { return userAtServer; }
  TarselEngineOperationManagerProtocol* webdavManager = nullptr;
  std::string webdavFolder;
  TarselEngineOperationManagerProtocol* webdavTransferManager() override { return webdavManager; }
  std::string webdavTransferTemporaryFolder() override { return webdavFolder; }
  void disableSSLAndKillSSLExe() override {
    std::lock_guard<std::mutex> g(mu);
    ++tunnelKills;
    if (tunnel) (void)tunnel->kill(SIGKILL);  // the process we started, by its id
  }

  void engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& p,
                                           const TarselEngineDetails& d) override {
    std::lock_guard<std::mutex> g(mu);
    progress.push_back({p.filename.value_or(""), d.syncFile, d.engineNumber});
  }
  void engineDidReceiveErrorForFileData(const TarselOperationErrorDataModel& e, const TarselEngineDetails&) override {
    std::lock_guard<std::mutex> g(mu);
    errors.push_back(e);
  }
  void engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails& d) override {
    std::lock_guard<std::mutex> g(mu);
    completedEngines.push_back(d.engineNumber);
    if (d.engineUpdateRetainFailureList) retained = *d.engineUpdateRetainFailureList;
    if (d.backedupSize) retainedSize = *d.backedupSize;
  }
  void reAdjustConsideredFilesCount(std::int64_t considered, std::int64_t failures) override {
    std::lock_guard<std::mutex> g(mu);
    readjustments.emplace_back(considered, failures);
  }

  bool waitForAllDone(std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return allDone > 0; });
  }
  // Files reported finished (sync or transferred), as the engine named them.
  std::multiset<std::string> finishedFiles() const {
    std::lock_guard<std::mutex> g(mu);
    std::multiset<std::string> out;
    for (const auto& p : progress)
      if (p.syncFile) out.insert(p.file);
    return out;
  }
  std::set<std::int64_t> engineNumbers() const {
    std::lock_guard<std::mutex> g(mu);
    std::set<std::int64_t> out;
    for (const auto& p : progress) out.insert(p.engineNumber);
    return out;
  }
};

class FakeCoordinator : public TarselOperationPresence {
 public:
  std::atomic<bool> exists{true};
  bool doesOperationExistForUser(const std::string&, std::int32_t, const std::string&) const override {
    return exists.load();
  }
};

// An operation of the stand-in engine: its folder, lists, data and options.
class EngineWorld {
 public:
  explicit EngineWorld(const std::string& user = "alice", int accountType = 1)
      : kovra(root.at("world")), userName(user) {
    folder = root.at("op/Backup/");
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    setThrottle("100");
    (void)TransferEngine::writeCancelState(folder, false);
    manager.accountTypeValue = accountType;

    manager.user->setUserName(user);
    manager.user->setLoggedUserName(user);
    manager.user->setPassword("AccountPassword!");
    manager.user->setEncodedPwd("EncodedPasswordSecret");
    manager.user->setEncodedPrivKey("EncodedPrivateKeySecret");
    manager.user->setVexloServerIP("backup.example");
    manager.user->setServerIP("127.0.0.1");
    manager.user->setPort("--port=443");
    manager.user->setDeviceID("DEV-1");
    manager.user->setMpcName("annasmac");
    manager.user->setServerRoot("root-1");
    data->setOperationNameForTrace("OnlineBackup");
    data->setServerType(accountType == 0 ? StorageServiceServerType : accountType == 3 ? RsyncServerType : DedupServerType);
    manager.controller = &controller;
  }

  void setThrottle(const std::string& value) const {
    std::ofstream(TransferEngine::throttleFilePath(folder), std::ios::trunc) << value;
  }

  // Writes list N with files of the given sizes under the source tree; the
  // entries are the files' absolute paths (the backup's source folder is "/").
  std::vector<std::string> writeBackupList(std::int64_t n, int files, std::size_t size = 64) {
    std::vector<std::string> entries;
    for (int i = 0; i < files; ++i) {
      std::string rel = "Users/" + userName + "/list" + std::to_string(n) + "/file-" + std::to_string(i) + ".txt";
      kovra.addSourceFile(rel, std::string(size + static_cast<std::size_t>(i), static_cast<char>('a' + (n % 26))));
      entries.push_back(kovra.sourceRoot() + "/" + rel);
    }
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "\n" : "") + entries[i];
    std::ofstream(TransferEngine::inputListPath(folder, "File", n), std::ios::trunc) << text;
    return entries;
  }

  // The backup options of this operation, with the stand-in as both engines.
  EngineOptions backupOptions() const {
    TarselEngineOptionTable::BackupInputs in;
    in.operationFolder = folder;
    in.throttleFilePath = TransferEngine::throttleFilePath(folder);
    in.proxyArgument = "--proxy=";
    in.accountType = manager.accountTypeValue;
    in.executablePath = kovraPath();
    in.dedupExecutablePath = kovraDedupPath();
    return TarselEngineOptionTable::backupArguments(*manager.user, *data, in);
  }

  // Sets the controller up as a manager does.
  void setUpController(std::int64_t engines, const std::string& faults = "") {
    kovra.exportToProcess(faults);
    controller.setOperationData(data);
    controller.setDelegate(&manager);
    controller.setNumberOfEngines(engines);
    controller.initialize();
    controller.setPathForOperationFolder(folder);
    controller.setEngineInputFileName("File");
    controller.setEngineArguments(backupOptions());
    controller.setCoordinator(&coordinator);
  }

  // The creators' announcement of list N (the manager adds 1 per list).
  void announce(std::int64_t n) {
    controller.setTotalEnginefileIndex(n);
    controller.startEngineForInputFileIndex(n);
  }
  void allListsWritten() {
    data->setEngineFileCreationState(TarselOperationDataModel::kEngineFileCreationComplete);
    manager.listsWritten = true;
  }

  TempRoot root;
  KovraWorld kovra;
  std::string userName;
  std::string folder;
  // Driven by hand, stepped from one waiting deadline to the next on a thread
  // of its own while the world lives (a run's reads, its end pauses, the
  // controller's relaunch wait), so it still steps while the controller ends.
  VirtualClock clock{VirtualClock::defaultStart()};
  BackgroundClockDriver stepper{clock};
  std::shared_ptr<TarselOperationDataModel> data = std::make_shared<TarselOperationDataModel>();
  FakeManager manager;
  FakeCoordinator coordinator;
  TarselCoreOperationEnginesController controller{clock, test::realSpawner()};
};

// A file of /proc/<pid>/, empty once the process is gone.
inline std::string readProcFile(pid_t pid, const char* name) {
  std::string out;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// True while a process with this id runs the stand-in engine.
inline bool isKovraRunning(pid_t pid) {
  if (pid <= 0) return false;
  if (readProcFile(pid, "cmdline").find("kovra") == std::string::npos) return false;
  const std::string stat = readProcFile(pid, "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace tarsel::test
