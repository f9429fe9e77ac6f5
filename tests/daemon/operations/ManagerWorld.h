#pragma once
// A backup manager for tests: the base operation manager plus the few steps a
// real variant adds (lists written from a table, engines announced, completion
// with the reconciliation), a recording controller, fake input-list creator and
// database manager, all in a temporary root with one account.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "daemon/operations/TarselCoreOperationManager.h"
#include "daemon/operations/engine/TarselEngineOptionTable.h"
#include "tests/daemon/operations/FakeOperationObjects.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/logging/LogClock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

class RecordingController : public TarselCoreOperationManagerProtocols {
 public:
  void operationDidStart() override { ++started; }
  void operationDidReceiveSuccessFileData(const Value& p) override {
    std::lock_guard<std::mutex> g(mu);
    progress.push_back(p);
  }
  void operationDidReceiveErrorFileData(const TarselOperationErrorDataModel& e) override {
    std::lock_guard<std::mutex> g(mu);
    errors.push_back(e);
  }
  void operationDidStartRetry() override { ++retries; }
  void operationDidCompleteEngineFileGeneration() override {}
  void operationDidCompleteWithStatus(int s, const TarselOperationCompletionData& d) override {
    std::lock_guard<std::mutex> g(mu);
    status = s;
    stats = d.statsData;
    if (d.errorData) error = *d.errorData;
    cv.notify_all();
  }
  std::size_t progressCount() {
    std::lock_guard<std::mutex> g(mu);
    return progress.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int retries = 0;
  std::vector<Value> progress;
  std::vector<TarselOperationErrorDataModel> errors;
  std::optional<int> status;
  TarselCoreOperationStatsModel stats;
  std::optional<TarselOperationErrorDataModel> error;
};

class FakeCreator : public TarselOperationProcessesFilesCreating {
 public:
  void stopProcessFileCreation() override { ++stops; }
  std::vector<std::string> missingFileBackupsetContent() const override { return missingFiles; }
  std::vector<std::string> missingFolderBackupsetContent() const override { return missingFolders; }
  Value missingSyncFileBackupsetContentDetails() const override { return dbRecords; }
  int stops = 0;
  std::vector<std::string> missingFiles, missingFolders;
  Value dbRecords = Value::makeArray();
};

class FakeDBManager : public TarselDBManaging {
 public:
  void addBackedUpFile(const std::string& path) override {
    std::lock_guard<std::mutex> g(mu);
    files.push_back(path);
  }
  void updateDataIntoMainDB() override { ++writes; }
  std::mutex mu;
  std::vector<std::string> files;
  int writes = 0;
};

// The manager under test: lists of absolute paths, one engine run per list.
class TestBackupManager : public TarselCoreOperationManager {
 public:
  using TarselCoreOperationManager::TarselCoreOperationManager;

  std::vector<std::vector<std::string>> lists;
  TarselEngineOptionTable::BackupInputs engineInputs;

  void startOperationExecutionWithDetails(const OperationStartRequest& details) override {
    setOperationDataWithDetails(details);
    if (controller_) controller_->operationDidStart();
    initializeBackupDetails();
    if (!shouldContinueOperation()) {
      complete();
      return;
    }
    auto& engines = enginesController();
    engines.setOperationData(operationData());
    engines.setDelegate(this);
    engines.setNumberOfEngines(numberOfEngines());
    engines.initialize();
    engines.setPathForOperationFolder(pathForOperationFolder());
    engines.setEngineInputFileName("File");
    engineInputs.operationFolder = pathForOperationFolder();
    engineInputs.throttleFilePath = bandwidthThrottleEngineFilePath();
    engines.setEngineArguments(TarselEngineOptionTable::backupArguments(*userObject(), *operationData(), engineInputs));
    for (std::size_t n = 0; n < lists.size(); ++n) {
      std::string text;
      std::uint64_t bytes = 0;
      for (const auto& f : lists[n]) {
        text += (text.empty() ? "" : "\n") + f;
        bytes += std::filesystem::file_size(f);
      }
      std::ofstream(TransferEngine::inputListPath(pathForOperationFolder(), "File", static_cast<std::int64_t>(n)))
          << text;
      addConsideredFiles(lists[n].size(), bytes);
      // The creator marks the lists complete before announcing the last one.
      if (n + 1 == lists.size()) {
        operationData()->setEngineFileCreationState(TarselOperationDataModel::kEngineFileCreationComplete);
      }
      engines.setTotalEnginefileIndex(static_cast<std::int64_t>(n));
      engines.startEngineForInputFileIndex(static_cast<std::int64_t>(n));
    }
    {
      std::unique_lock<std::mutex> lk(doneMu_);
      doneCv_.wait(lk, [&] { return done_; });
    }
    complete();
  }

  void enginesControllerDidCompleteAllEnginesProcessing() override {
    std::lock_guard<std::mutex> g(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  }

  void cancelOperation() override {
    operationData()->setOperationCurrentState(TarselOperationDataModel::kStateCancelled);
    stopOperation();
  }

  void complete() {
    auto data = operationData();
    const auto state = data->operationCurrentState();
    if (state != TarselOperationDataModel::kStateCancelled && state != TarselOperationDataModel::kStateFailed) {
      data->setOperationCurrentState(TarselOperationDataModel::kStateCompleted);
    }
    data->setEnginesProcessingState(TarselOperationDataModel::kEnginesAllEnded);
    updateDBThumbnailCompletionWithStatus(data->operationCurrentState() == TarselOperationDataModel::kStateCompleted);
    if (skipCount() != 0) adjustConsideredFilesCount();
    updateFileStatsWithMissingFilesCount();
    writeErrorLogsForPermissionDeniedFolders();
    updateControllerWithOperationCompletion();
  }

  void setRecordingController(RecordingController* c) {
    controller_ = c;
    // The world owns the recorder; the manager holds it weakly, as a controller.
    recorder_ = std::shared_ptr<TarselCoreOperationManagerProtocols>(c, [](TarselCoreOperationManagerProtocols*) {});
    setControllerDelegate(recorder_);
  }

 private:
  RecordingController* controller_ = nullptr;
  std::shared_ptr<TarselCoreOperationManagerProtocols> recorder_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

class ManagerWorld {
 public:
  explicit ManagerWorld(int accountType = 0) : kovra(root.at("world")) {
    // The process-wide users of a clock (the main loop, the loggers' dates)
    // follow the world's, as a program's start-up hands them its own.
    RunLoop::setMainClock(clock.get());
    setLogClock(clock.get());
    root.addUser("anna", 1000);
    accounts.add("anna", 1000, root.at("home/anna"));
    openWorldToProfileUser();
    registry.setShouldUpdateDedupType(true);
    registry.setUserType(accountType, "alice");
    registry.setShouldUpdateDedupType(false);
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));

    user->setUserName("alice");
    user->setLoggedUserName("alice");
    user->setPassword("AccountPassword!");
    user->setEncodedPwd("EncodedPasswordSecret");
    user->setVexloServerIP("backup.example");
    user->setServerIP("127.0.0.1");
    user->setPort("--port=443");
    user->setMpcName("annasmac");
    user->setServerRoot("root-1");
    user->setServerType(accountType == 0 ? 0 : accountType == 3 ? 3 : 1);
    data->setOperationType(OnlineBackup);
    data->setOperationDetailedType(OnlineBackupOp);
    data->setOperationStartType(ScheduleStartType);
    data->setServerType(accountType == 0 ? StorageServiceServerType : accountType == 3 ? RsyncServerType : DedupServerType);
    data->setOperationNameForTrace("OnlineBackup");
  }
  ~ManagerWorld() {
    RunLoop::setMainClock(nullptr);
    setLogClock(nullptr);
  }

  // The registry's objects: the world's database manager.
  std::shared_ptr<FakeOperationObjects> objects() {
    auto o = std::make_shared<FakeOperationObjects>();
    o->manager = dbManager;
    return o;
  }
  TarselCoreOperationManagerServices services() {
    TarselCoreOperationManagerServices s;
    s.accounts = &accounts;
    s.mounts = &mounts;
    s.clock = clock.get();
    s.spawner = &test::realSpawner();
    s.accountTypes = std::make_shared<RegistryAccountType>(registry);
    s.objects = objects();
    s.attributeBackupManager = attributeBackupManager;
    return s;
  }

  // A manager handed its account, data and controller as an operation controller does.
  std::unique_ptr<TestBackupManager> makeManager() {
    auto m = std::make_unique<TestBackupManager>(services());
    m->setUserObject(user);
    m->setOperationData(data);
    m->setProfile("anna");
    m->setRecordingController(&controller);
    m->setEngineInputFilesCreator(creator);
    m->engineInputs.proxyArgument = "--proxy=";
    m->engineInputs.accountType = registry.typeOfUser("alice");
    m->engineInputs.executablePath = kovraPath();
    m->engineInputs.dedupExecutablePath = kovraDedupPath();
    return m;
  }

  std::string home() const { return root.at("home/anna"); }
  // The backup-set file of online backups (an array of paths).
  void writeBackupSet(const std::vector<std::string>& paths) const {
    Value list = Value::makeArray();
    for (const auto& p : paths) list.array().push_back(p);
    std::filesystem::create_directories(home() + "/.local/share/tarsel/alice");
    (void)writePlistFile(home() + "/.local/share/tarsel/alice/backupReferenceFile.plist", list);
  }
  void writeDaemonPreferences(const Value& prefs) const {
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    (void)writePlistFile(root.at("var/lib/tarsel/shared/DaemonPreferences.plist"), prefs);
  }

  // The engines of anna's operations run as anna (uid 1000), as on a real
  // machine: the world's folders are reachable to her, the stand-in's server
  // folder is hers (as her storage on a server) and she may add to its log.
  void openWorldToProfileUser() const {
    ::chmod(root.path().c_str(), 0755);
    kovra.openTo(1000, 1000);
  }

  // The daemon's root-only tunnel switch ("SKeyL").
  void writeTunnelPreferences(const Value& prefs) const {
    std::filesystem::create_directories(root.at("var/lib/tarsel"));
    (void)writePlistFile(root.at("var/lib/tarsel/TunnelPreferences.plist"), prefs);
  }

  TempRoot root;
  KovraWorld kovra;
  // The world's user registry: the account's type.
  UserDS registry{UserDS::Services{}};
  // Driven by hand, stepped from one waiting deadline to the next on a thread
  // of its own while the world lives (the managers' threads and the engines
  // they run wait on it between real events).
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::defaultStart());
  BackgroundClockDriver stepper{*clock};
  FakeAccounts accounts;
  FakeMountTable mounts;
  std::shared_ptr<TarselUserData> user = std::make_shared<TarselUserData>();
  std::shared_ptr<TarselOperationDataModel> data = std::make_shared<TarselOperationDataModel>();
  RecordingController controller;
  std::shared_ptr<FakeCreator> creator = std::make_shared<FakeCreator>();
  std::shared_ptr<FakeDBManager> dbManager = std::make_shared<FakeDBManager>();
  // The attribute uploader handed to managers made after it is set; none by default.
  std::shared_ptr<TarselXattrBackupManaging> attributeBackupManager;
};

inline OperationStartRequest request() {
  OperationStartRequest r;
  r.userName = "alice";
  r.profileName = "anna";
  r.operationType = OnlineBackup;
  return r;
}

}  // namespace tarsel::test
