#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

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
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "daemon/two_engine/dual_engine/VexloWifiZipBatches.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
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

namespace fs = std::filesystem;
namespace tcl = two_engine_command_line;

namespace {

constexpr std::int32_t kCodeUserStatusForDedup = 11;
constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeEncKeyPath = 107;
constexpr std::int32_t kCodeDeviceInfo = 117;
constexpr mode_t kWorkFolderMode = 0700;
constexpr mode_t kWorkFileMode = 0600;
constexpr auto kPreparingListInterval = std::chrono::seconds(5);
// How long a failure waits for the stopped engines' processes to end (real time).
constexpr auto kStopWait = std::chrono::milliseconds(5000);

Spawner& requireSpawner(Spawner* spawner) {
  if (!spawner) throw std::invalid_argument("VexloOperationManager was built without a spawner (spawner)");
  return *spawner;
}

const VexloOperationManager::Services& checked(const VexloOperationManager::Services& s) {
  requireClock(s.clock, "VexloOperationManager");
  requireSpawner(s.spawner);
  if (!s.accountTypes)
    throw std::invalid_argument("VexloOperationManager was built without the account types (accountTypes)");
  requireService(s.accounts.get(), "VexloOperationManager", "the local accounts (accounts)");
  requireService(s.mounts.get(), "VexloOperationManager", "the mount table (mounts)");
  return s;
}

std::atomic<int> gQueuesBeingLetGo{0};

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

// Makes the folder and its parents below `base`, each 0700.
void makePrivateFolders(const std::string& base, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (fs::path p(folder); !p.empty() && p.string().size() > base.size(); p = p.parent_path()) {
    ::chmod(p.c_str(), kWorkFolderMode);
    if (p == p.parent_path()) break;
  }
}

}  // namespace

// ===== State ===================================================================

// Whether the manager still takes work: shared by the manager, its queued
// tasks and the runners' listener, so that none of them reaches a manager
// that is being destroyed.
struct VexloOperationManager::Lifeline {
  std::mutex mu;
  std::condition_variable ended;  // a call waiting for the queue gives up
  bool alive = true;  // guarded by mu

  bool isAlive() {
    std::lock_guard<std::mutex> g(mu);
    return alive;
  }
  // Runs on the queue only, so no queued call is under way meanwhile.
  void end() {
    {
      std::lock_guard<std::mutex> g(mu);
      alive = false;
    }
    ended.notify_all();
  }
};

// The runners call on their own threads: each call goes to the queue, under
// the lifeline's lock, so the destructor cannot end the manager between the
// check and the post.
class VexloOperationManager::RunnerListener final : public TarselProcessLibController {
 public:
  RunnerListener(VexloOperationManager* manager, std::shared_ptr<Lifeline> lifeline, DispatchQueue* queue)
      : m_(manager), life_(std::move(lifeline)), queue_(queue) {}
  // Before any run starts; read-only afterwards.
  void setRunners(const TarselProcessLib* one, const TarselProcessLib* two) {
    one_ = one;
    two_ = two;
  }
  void updateProgress(const std::string& text, TarselProcessLib& engine) override {
    post(engine, [text](VexloOperationManager& m, Engine which) { m.engineText(which, text, false); });
  }
  void getError(const std::string& text, TarselProcessLib& engine) override {
    post(engine, [text](VexloOperationManager& m, Engine which) { m.engineText(which, text, true); });
  }
  void processFinishedOfEngine(TarselProcessLib& engine) override {
    post(engine, [](VexloOperationManager& m, Engine which) { m.engineEnded(which); });
  }
  // A stop that came before the engine had a process: the run ends here.
  void cleanUpSection() override {
    std::lock_guard<std::mutex> g(life_->mu);
    if (!life_->alive) return;
    queue_->async([m = m_, life = life_] {
      if (life->isAlive()) m->endRun();
    });
  }

 private:
  // In the runner's order: an engine's texts are read before its end.
  void post(const TarselProcessLib& engine, std::function<void(VexloOperationManager&, Engine)> call) {
    std::lock_guard<std::mutex> g(life_->mu);
    if (!life_->alive) return;
    const Engine which = &engine == one_ ? Engine::One : Engine::Two;
    queue_->async([m = m_, life = life_, which, call = std::move(call)] {
      if (life->isAlive()) call(*m, which);
    });
  }
  VexloOperationManager* const m_;
  const std::shared_ptr<Lifeline> life_;
  DispatchQueue* const queue_;
  const TarselProcessLib* one_ = nullptr;
  const TarselProcessLib* two_ = nullptr;
};

VexloOperationManager::VexloOperationManager(Services services, VexloBackupRestoreHandlerProtocol& controller)
    : services_(checked(services)),
      controller_(controller),
      state_(std::make_unique<State>()),
      lifeline_(std::make_shared<Lifeline>()),
      queue_(std::make_unique<DispatchQueue>("VexloOperationManager", services_.clock)),
      listener_(std::make_unique<RunnerListener>(this, lifeline_, queue_.get())),
      engineOne_(std::make_unique<TarselProcessLib>(listener_.get(), *services_.clock, *services_.spawner)),
      engineTwo_(std::make_unique<TarselProcessLib>(listener_.get(), *services_.clock, *services_.spawner)),
      reporter_(std::make_unique<TwoEngineOutcomeReporter>()) {
  listener_->setRunners(engineOne_.get(), engineTwo_.get());
  TwoEngineProgress::Hooks progressHooks;
  progressHooks.engineSizes = [this](int engine, double sessionBytes, double cumulativeBytes) {
    TarselProcessLib& r = runner(engine == 1 ? Engine::One : Engine::Two);
    r.setCumulativeSizeForSession(sessionBytes);
    r.setCumalativeIncrimaentalSkipSize(cumulativeBytes);
  };
  progressHooks.report = [this](const Value& progress, TwoEngineProgress::LineSource source) {
    if (source == TwoEngineProgress::LineSource::Device) controller_.operationDidReceiveDataForWifvOrodov(progress, *this);
    else controller_.operationDidReceiveData(progress, *this);
  };
  progressHooks.channel = [this]() -> std::shared_ptr<RemoteProgressChannels> {
    return services_.channelForProfile ? services_.channelForProfile(controller_.profile()) : nullptr;
  };
  progressHooks.stopPreparingList = [this] {
    State& s = *state_;
    if (!s.preparingListTimer) return false;
    s.preparingListTimer = false;
    ++s.preparingListGeneration;
    return true;
  };
  progressHooks.trace = [this](const std::string& line) { trace(line); };
  state_->progress = std::make_unique<TwoEngineProgress>(*services_.clock, std::move(progressHooks));
  TwoEngineErrors::Hooks errorHooks;
  errorHooks.terminationStatus = [this](int engine) {
    return runner(engine == 1 ? Engine::One : Engine::Two).terminationStatus();
  };
  errorHooks.stopBothEngines = [this] {
    engineOne_->stopProcess();
    engineTwo_->stopProcess();
  };
  // A critical error stops the engines and ends the run through the one
  // outcome, with its description.
  errorHooks.critical = [this](std::int32_t code, const std::string& description) {
    noteCriticalError(code, description);
  };
  errorHooks.fileError = [this](const std::string& message, const std::string& file) {
    controller_.operationDidReceiveErrors(message, file, *this);
  };
  errorHooks.sessionLog = [this](const std::string& description, bool restore) {
    writeSessionLog(description, restore);
  };
  errorHooks.markFailedFile = [this](const std::string& path, const std::string& backupType) {
    markFailedFileInDatabase(path, backupType);
  };
  errorHooks.sessionTime = [this] { return MVUtility::getSessionLogTime(*services_.clock); };
  errorHooks.trace = [this](const std::string& line) { trace(line); };
  errorHooks.daemonTrace = [this](const std::string& line) {
    if (services_.trace) services_.trace(line);
    else MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
  };
  state_->errors = std::make_unique<TwoEngineErrors>(std::move(errorHooks));
  // The engine-end decision reads an ended engine's error file before it
  // decides, and the run's end passes over the kept error text.
  state_->errorFilePass = [this](Engine engine) { parseErrorFileforEngine(engine); };
  state_->endOfRunErrorPass = [this] { parseError(); };
}

VexloOperationManager::~VexloOperationManager() {
  // The device's copies, unpacks and uploads end first: they post to the queue.
  wifiBatches_.reset();
  webdav_.reset();
  // A walk still running stops at its next entry.
  walkStop_ = true;
  if (walker_) walker_->stopEnumeration();
  if (queue_->isCurrent()) {
    // Freed from a task of its own queue (the controller freeing itself when
    // the last engine was given back): the queue cannot be joined from its
    // own thread. Nothing queued reaches this manager any more, and a walk
    // waiting for the queue gives up (its thread is joined here); the engines
    // stop here; another thread winds the queue down once this task is over.
    trace("VexloOperationManager: destroyed on its own queue; the queue is not joined from itself but wound down "
          "from another thread");
    lifeline_->end();
    if (walkThread_.joinable()) walkThread_.join();
    freeRestoreSearches();
    engineOne_.reset();
    engineTwo_.reset();
    ++gQueuesBeingLetGo;
    std::thread([queue = std::move(queue_)]() mutable {
      queue.reset();
      --gQueuesBeingLetGo;
    }).detach();
    return;
  }
  // The walk's thread calls the queue: it is joined while the queue still
  // serves it. Tasks still queued (engine ends, clock ticks) do nothing from
  // here on; the runners go first so that nothing more is queued.
  if (walkThread_.joinable()) walkThread_.join();
  freeRestoreSearches();
  queue_->sync([this] { lifeline_->end(); });
  engineOne_.reset();
  engineTwo_.reset();
  queue_.reset();
}

int VexloOperationManager::queuesBeingLetGo() { return gQueuesBeingLetGo.load(); }

void VexloOperationManager::onQueue(const std::function<void()>& task) const {
  // A call that reaches the queue after the manager let it go does nothing.
  if (queue_->isCurrent()) {
    if (lifeline_->isAlive()) task();
    return;
  }
  // Another thread (the walk's, a caller's) waits for its task, or for the
  // manager to let go: a manager destroyed on its own queue cannot serve the
  // task, and the destructor waits for the walk thread. A task given up on
  // never runs (the lifeline ends on the queue, between tasks).
  struct Call {
    bool started = false;  // guarded by the lifeline's mu
    bool done = false;     // guarded by the lifeline's mu
  };
  const auto life = lifeline_;
  const auto call = std::make_shared<Call>();
  {
    std::lock_guard<std::mutex> g(life->mu);
    if (!life->alive) return;
  }
  queue_->async([life, call, &task] {
    {
      std::lock_guard<std::mutex> g(life->mu);
      call->started = life->alive;
    }
    if (call->started) task();
    {
      std::lock_guard<std::mutex> g(life->mu);
      call->done = true;
    }
    life->ended.notify_all();
  });
  // A task under way (it may be the one that lets the manager go) is waited
  // for to its end.
  std::unique_lock<std::mutex> g(life->mu);
  life->ended.wait(g, [&] { return call->done || (!life->alive && !call->started); });
}

void VexloOperationManager::post(std::function<void()> task) {
  queue_->async([life = lifeline_, task = std::move(task)] {
    if (life->isAlive()) task();
  });
}

void VexloOperationManager::postAfter(Clock::Duration delay, std::function<void()> task) {
  queue_->asyncAfter(delay, [life = lifeline_, task = std::move(task)] {
    if (life->isAlive()) task();
  });
}

void VexloOperationManager::trace(const std::string& line) const {
  if (services_.trace) services_.trace(line);
  else MVBackupProgressLogger::progressLogger().logInteractiveTrace(line, false);
}

// ===== Set-up ==================================================================

void VexloOperationManager::setUserType(std::int32_t type) {
  onQueue([&] {
    state_->userType = type;
    state_->isDedupServer = type == 1 || type == 2;
  });
}
void VexloOperationManager::setRelativeOperation(bool on) { onQueue([&] { state_->relativeOperation = on; }); }
void VexloOperationManager::setApplicationSupportFolder(std::string folder) {
  onQueue([&] { state_->applicationSupportFolder = std::move(folder); });
}
void VexloOperationManager::setBackupSourceFolder(std::string folder) {
  onQueue([&] { state_->backupSourceFolder = std::move(folder); });
}
void VexloOperationManager::setDestinationPath(std::string path) {
  onQueue([&] { state_->destinationPath = (!path.empty() && path[0] == '/') ? std::move(path) : "/" + path; });
}
void VexloOperationManager::setForOB(bool on) { onQueue([&] { state_->forOB = on; }); }
void VexloOperationManager::setRestore(bool on) { onQueue([&] { state_->isRestore = on; }); }
void VexloOperationManager::setExecutorPath(std::string path) {
  onQueue([&] { state_->executorPath = std::move(path); });
}
void VexloOperationManager::setMIsLocalBackup(bool on) { onQueue([&] { state_->isLocalBackup = on; }); }
void VexloOperationManager::setMIsLocalRestore(bool on) { onQueue([&] { state_->isLocalRestore = on; }); }
void VexloOperationManager::setMIsWifiDevice(bool on) { onQueue([&] { state_->isWifiDevice = on; }); }
void VexloOperationManager::setIsTarselWifiDevice(bool on) { onQueue([&] { state_->isTarselWifiDevice = on; }); }
void VexloOperationManager::setFileFolderSetForOperation(std::vector<std::string> items) {
  onQueue([&] { state_->fileFolderSet = std::move(items); });
}
void VexloOperationManager::setFlows(Flows flows) { onQueue([&] { state_->flows = std::move(flows); }); }
void VexloOperationManager::setEngineTextHandler(std::function<void(Engine, const std::string&, bool)> handler) {
  onQueue([&] { state_->textHandler = std::move(handler); });
}
void VexloOperationManager::setEngineEndHandler(std::function<void(Engine)> handler) {
  onQueue([&] { state_->endHandler = std::move(handler); });
}

// ===== Read-outs ===============================================================

std::string VexloOperationManager::DestinationPath() const {
  std::string v;
  onQueue([&] { v = state_->destinationPath; });
  return v;
}
std::string VexloOperationManager::userServerRoot() const {
  std::string v;
  onQueue([&] { v = state_->userServerRoot; });
  return v;
}
std::string VexloOperationManager::userDeviceID() const {
  std::string v;
  onQueue([&] { v = state_->userDeviceID; });
  return v;
}
std::string VexloOperationManager::workFolder() const {
  std::string v;
  onQueue([&] { v = state_->workFolder; });
  return v;
}
std::string VexloOperationManager::sourceFile(Engine engine) const {
  const std::string w = workFolder();
  return w.empty() ? w : w + (engine == Engine::One ? "SourceA" : "SourceB");
}
std::string VexloOperationManager::throttleFile() const {
  const std::string w = workFolder();
  return w.empty() ? w : w + "MVThrottle";
}
std::string VexloOperationManager::cancelFile() const {
  const std::string w = workFolder();
  return w.empty() ? w : w + "intCancel";
}
std::string VexloOperationManager::batchFileBase(bool wifi) const {
  const std::string w = workFolder();
  return w.empty() ? w : w + (wifi ? "File_Wifi" : "File");
}
bool VexloOperationManager::isPaused() const {
  bool v = false;
  onQueue([&] { v = state_->paused; });
  return v;
}
double VexloOperationManager::totalPausedSeconds() const {
  double v = 0;
  onQueue([&] { v = state_->totalPausedSeconds; });
  return v;
}
bool VexloOperationManager::isRunning() const {
  bool v = false;
  onQueue([&] { v = state_->isRunning; });
  return v;
}
void VexloOperationManager::setRunningState(bool running) { onQueue([&] { state_->isRunning = running; }); }
double VexloOperationManager::timeElapsedSeconds() const {
  double v = 0;
  onQueue([&] { v = state_->timeElapsedSeconds; });
  return v;
}
std::string VexloOperationManager::elapsedtime() const {
  std::string v;
  onQueue([&] { v = state_->elapsedtime; });
  return v;
}
void VexloOperationManager::setBatchSize(std::int32_t paths) {
  onQueue([&] {
    state_->configuredBatchSize = paths > 0 ? paths : 0;
    if (paths > 0) state_->batchSize = paths;
  });
}
std::int32_t VexloOperationManager::batchSize() const {
  std::int32_t v = 0;
  onQueue([&] { v = state_->batchSize; });
  return v;
}
std::int32_t VexloOperationManager::engineEndCount(Engine engine) const {
  std::int32_t v = 0;
  onQueue(
      [&] { v = engine == Engine::One ? state_->endCountOne : state_->endCountTwo; });
  return v;
}
double VexloOperationManager::cumulativeSizeTillPreviousSession(Engine engine) const {
  double v = 0;
  onQueue(
      [&] { v = engine == Engine::One ? state_->cumulativeTillPreviousOne : state_->cumulativeTillPreviousTwo; });
  return v;
}
TarselProcessLib& VexloOperationManager::runner(Engine engine) {
  return engine == Engine::One ? *engineOne_ : *engineTwo_;
}

// ===== Work files ==============================================================

void VexloOperationManager::removeTempFilePaths() {
  onQueue([&] {
    if (state_->applicationSupportFolder.empty()) return;
    std::error_code ec;
    fs::remove_all(fs::path(state_->applicationSupportFolder) / "Operation" / "Interactive" /
                       (state_->isRestore ? "Restore" : "Backup"),
                   ec);
  });
}

void VexloOperationManager::deleteTempFilePaths() {
  onQueue([&] {
    if (state_->madeWorkFolder.empty()) return;
    std::error_code ec;
    fs::remove_all(state_->madeWorkFolder, ec);
  });
}

void VexloOperationManager::createTempFilePaths() {
  removeTempFilePaths();
  onQueue([&] {
    State& s = *state_;
    if (s.applicationSupportFolder.empty()) {
      trace("createTempFilePaths: no account folder was set");
      return;
    }
    s.workFolder = fillPlaceholders("%@/Operation/Interactive/%@/",
                                    {s.applicationSupportFolder, s.isRestore ? "Restore" : "Backup"});
    makePrivateFolders(s.applicationSupportFolder, s.workFolder);
    s.madeWorkFolder = s.workFolder;
    s.errorA = s.workFolder + "ErrorA";
    s.errorB = s.workFolder + "ErrorB";
  });
  setCancel(false);
  onQueue([&] {
    if (!state_->isRestore) applyThrottle(false);
  });
}

void VexloOperationManager::setCancel(bool cancelled) {
  // Only the file: the run's cancel mark is CancelBackupProcess's.
  onQueue([&] {
    if (state_->workFolder.empty()) return;
    if (auto st = writeControlFile(state_->workFolder + "intCancel", cancelled ? "3" : "0", kWorkFileMode); !st)
      trace("Cancel file: " + st.message());
  });
}

bool VexloOperationManager::writeFile(const std::string& target, const std::vector<std::string>& lines, bool wifi) {
  // An entry holding a line feed or a carriage return would become two
  // entries for the engine.
  for (const auto& line : lines) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      onQueue([&] { trace("writeFile: a list entry holds a line break: " + target); });
      return false;
    }
  }
  return writeFile(target, engine_command_line::joinLines(lines), wifi);
}

bool VexloOperationManager::writeFile(const std::string& target, const std::string& text, bool wifi) {
  bool ok = false;
  onQueue([&] {
    // A whole list: line feeds part its entries; a carriage return would
    // part one entry into two for the engine.
    if (text.find('\r') != std::string::npos) {
      trace("writeFile: a list line holds a carriage return: " + target);
      return;
    }
    const std::string base = state_->workFolder + (wifi ? "File_Wifi" : "File");
    makePrivateFolders(state_->applicationSupportFolder, fs::path(base).parent_path().string());
    ok = writeFileAtomically(target, text, kWorkFileMode).isOk();
  });
  return ok;
}

void VexloOperationManager::setSourceFileContents(const std::string& batchPath, int engine) {
  onQueue([&] { (void)moveBatchIntoList(batchPath, engine); });
}

// On the queue.
VexloOperationManager::ListMove VexloOperationManager::moveBatchIntoList(const std::string& batchPath, int engine) {
  const std::string target = state_->workFolder + (engine == 1 ? "SourceA" : "SourceB");
  if (!fileExists(batchPath)) return ListMove::Missing;
  std::error_code ec;
  fs::remove(target, ec);
  // The batch is kept for another try; the run cannot go on without its list.
  auto failed = [&](const std::string& why) {
    trace("setSourceFileContents: " + why);
    fail("The list of an engine could not be written.");
    return ListMove::Failed;
  };
  auto text = readWholeFile(batchPath, 256u << 20);
  if (!text.isOk()) return failed("cannot read " + batchPath + ": " + text.status().message());
  std::string contents = text.value();
  if (state_->isRestore) {
    auto lines = engine_command_line::splitLines(contents);
    state_->restoreBaseRead = lines.empty() ? std::nullopt : std::optional<std::string>(lines.front());
    if (!lines.empty()) lines.erase(lines.begin());
    contents = engine_command_line::joinLines(lines);
  }
  // The batch is only dropped once its list is in place for the engine.
  if (Status st = writeFileAtomically(target, contents, kWorkFileMode); !st.isOk())
    return failed("cannot write " + target + ": " + st.message());
  fs::remove(batchPath, ec);
  return ListMove::Moved;
}

// ===== Throttle, pause, clock ==================================================

void VexloOperationManager::writeThrottleFile(const std::string& text) {
  if (state_->workFolder.empty()) return;
  if (auto st = writeControlFile(state_->workFolder + "MVThrottle", text, kWorkFileMode); !st)
    trace("Throttle file: " + st.message());
}

// On the queue. `force`: write and tell even when nothing changed.
void VexloOperationManager::applyThrottle(bool force) {
  State& s = *state_;
  if (s.isRestore || s.paused) return;
  const BandwidthThrottle t = currentBandwidthThrottle(s.remoteUserName);
  if (!force && t.value == s.previousThrottleValue && t.key == s.currentThrottleKey) return;
  s.previousThrottleValue = t.value;
  s.currentThrottleKey = t.key;
  writeThrottleFile(t.value);
  controller_.bandwidthThrottleValueDidChanged(t.value, t.key);
}

void VexloOperationManager::initBandwidthThrottle() {
  onQueue([&] {
    if (state_->isRestore) return;
    applyThrottle(true);
    trace("initBandwidthThrottle:  Bandwidth Throttle Value " + state_->previousThrottleValue);
  });
}

void VexloOperationManager::setBandwidthThrottle() {
  onQueue([&] { applyThrottle(false); });
}

std::optional<std::string> VexloOperationManager::bandWidthThrottleValue() const {
  const std::string path = throttleFile();
  if (path.empty()) return std::nullopt;
  auto text = readWholeFile(path, 64);
  if (!text.isOk()) return std::nullopt;
  return text.value();
}

void VexloOperationManager::pause(bool paused) {
  onQueue([&] {
    State& s = *state_;
    if (s.isRestore) {
      trace("pause: a restore is not paused");
      return;
    }
    if (paused) {
      if (!s.isRunning || s.paused) {
        trace(s.paused ? "pause: already paused" : "pause: the backup is not running");
        return;
      }
      s.pauseStarted = services_.clock->now();
      // The value to restore on resume: the file's, else the last applied one.
      if (auto text = readWholeFile(s.workFolder + "MVThrottle", 64); text.isOk() && !text.value().empty())
        s.previousThrottleValue = text.value();
      writeThrottleFile("-1");
      s.paused = true;
      engineOne_->pause(true);
      engineTwo_->pause(true);
      // Progress items queued for the remote dashboard would show a
      // transfer that no longer moves.
      if (services_.channelForProfile)
        if (auto channel = services_.channelForProfile(controller_.profile())) {
          channel->emptyPendingProgressItems();
          s.preparingListTimer = false;
          ++s.preparingListGeneration;
        }
      return;
    }
    if (!s.paused) {
      trace("resume: the backup is not paused");
      return;
    }
    writeThrottleFile(s.previousThrottleValue);
    s.paused = false;
    engineOne_->pause(false);
    engineTwo_->pause(false);
    if (s.pauseStarted) {
      s.totalPausedSeconds += std::chrono::duration<double>(services_.clock->now() - *s.pauseStarted).count();
      s.pauseStarted.reset();
    }
  });
}

// On the queue: (re)starts the one-second clock from 0.
void VexloOperationManager::startClock() {
  State& s = *state_;
  s.clockRunning = true;
  s.timeElapsedSeconds = 0;
  const std::uint64_t generation = ++s.clockGeneration;
  postAfter(std::chrono::seconds(1), [this, generation] { tick(generation); });
}

void VexloOperationManager::tick(std::uint64_t generation) {
  State& s = *state_;
  if (generation != s.clockGeneration) return;  // stopped or restarted since
  s.timeElapsedSeconds += 1.0;
  const auto t = static_cast<std::int64_t>(s.timeElapsedSeconds);
  s.elapsedtime = MVUtility::timeDisplayFormatHour(static_cast<int>(t / 3600), static_cast<int>((t % 3600) / 60),
                                                   static_cast<int>(t % 60));
  if (!s.isRestore) applyThrottle(false);
  if (!s.isRunning) {
    s.clockRunning = false;
    return;
  }
  postAfter(std::chrono::seconds(1), [this, generation] { tick(generation); });
}

// ===== Backup start ============================================================

bool VexloOperationManager::checkDedupStatusFromPlist() const {
  const auto status = readUntrustedPlist(controller_.FileManager().pathForApplicationFile(kCodeUserStatusForDedup));
  if (!status) return true;
  const Value* v = status->get("EnumerationStatus");
  if (!v) return true;
  if (v->isString()) return v->string() != "0";
  if (v->isInteger()) return v->integer() != 0;
  return true;
}

void VexloOperationManager::startBackup() {
  onQueue([&] {
    State& s = *state_;
    // A new run: an earlier run's end must not swallow this one's failure.
    resetRunState();
    if (s.isDedupServer) {
      trace("StartBackup : fetch DeviceId And ServerRoot");
      if (auto info = readUntrustedPlist(controller_.FileManager().pathForApplicationFile(kCodeDeviceInfo))) {
        const std::string root = stringMember(*info, "server_root");
        const std::string device = stringMember(*info, "device_id");
        // Both name folders and files: a value that is not one plain name is
        // not used.
        if (isSinglePathComponent(root)) s.userServerRoot = root;
        else if (!root.empty()) trace("StartBackup : the server root is not a plain name");
        if (isSinglePathComponent(device)) s.userDeviceID = device;
        else if (!device.empty()) trace("StartBackup : the device id is not a plain name");
      }
      if (s.isLocalBackup && !s.userServerRoot.empty()) {
        trace("start create dbpaths.xml");
        const fs::path destination(s.destinationPath);
        const std::string userFolder = destination.parent_path().string();  // <volume>/<app>Local/<user>
        const std::string drive = fs::path(userFolder).parent_path().parent_path().string();
        // The file is written on the drive: only on a volume of the mount
        // roots, never on a folder the destination's parents happen to name.
        if (!localDriveIsMounted(drive)) {
          trace("StartBackup : the destination " + s.destinationPath + " is not on a volume inside a mount root");
          fail("The backup drive is not a mounted volume.");
          return;
        }
        const auto user = controller_.UserObject();
        const std::string userName = user ? user->UserName() : std::string();
        const auto written = DrivePathsFile::writeForDrive(
            drive, {s.userServerRoot, s.userDeviceID, userName, destination.filename().string()});
        if (!written) {
          trace("StartBackup : the user name is not a plain name");
        } else {
          trace("======databasePathInfo 2 " + written->text);
          if (written->problem) trace(*written->problem);
          s.destinationPath = userFolder + "/" + s.userServerRoot;
          trace("======getDiskId disid = " + s.userServerRoot + " isDiskID " + s.userDeviceID);
        }
      }
    }
    trace("StartBackup : Executing Backup");
    startPreparingListTimer();
    post([this] { executeBackup(); });
  });
}

// On the queue: the drive lies strictly inside a mount root, as one of its
// volumes, and its path steps neither up nor through "." on the way.
bool VexloOperationManager::localDriveIsMounted(const std::string& drive) const {
  const fs::path path(drive);
  if (!path.is_absolute()) return false;
  for (const auto& part : path)
    if (part == "." || part == "..") return false;
  // The drive's path is its real one: a link among its parents (one a user
  // made on a volume) would send root's write of dbpaths.xml elsewhere.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || real != path) return false;
  for (std::string root : services_.mounts->mountRoots()) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root == "/") continue;
    if (drive.size() > root.size() + 1 && drive.compare(0, root.size(), root) == 0 && drive[root.size()] == '/')
      return true;
  }
  return false;
}

bool VexloOperationManager::shouldStartEngineTwo() const {
  bool v = true;
  onQueue([&] { v = state_->shouldStartEngineTwo; });
  return v;
}

void VexloOperationManager::runTimer() {
  onQueue([&] { startPreparingListTimer(); });
}

// On the queue.
void VexloOperationManager::startPreparingListTimer() {
  State& s = *state_;
  if (s.preparingListTimer) return;
  s.preparingListTimer = true;
  const std::uint64_t generation = ++s.preparingListGeneration;
  postAfter(kPreparingListInterval, [this, generation] { preparingListTick(generation); });
}

void VexloOperationManager::preparingListTick(std::uint64_t generation) {
  State& s = *state_;
  if (!s.preparingListTimer || generation != s.preparingListGeneration) return;  // stopped since
  // The names are read at each tick: the run sets them after the timer started.
  const PreparingList info{"Backup", "1", s.remoteProfileName, s.remoteUserName};
  postAfter(kPreparingListInterval, [this, generation] { preparingListTick(generation); });
  if (s.preparingListHandler) s.preparingListHandler(*this, info);
  else interactivePreparingList(info);
}

void VexloOperationManager::setPreparingListHandler(PreparingListHandler handler) {
  onQueue([&] { state_->preparingListHandler = std::move(handler); });
}

void VexloOperationManager::stopPreparingListTimer() {
  onQueue([&] {
    state_->preparingListTimer = false;
    ++state_->preparingListGeneration;
  });
}

bool VexloOperationManager::isPreparingListTimerRunning() const {
  bool v = false;
  onQueue([&] { v = state_->preparingListTimer; });
  return v;
}

void VexloOperationManager::StopBackupSizeCalculation() {
  onQueue([&] {
    state_->backupStopped = true;
    trace("StopBackupSizeCalculation: the engines and the walk stop");
    engineOne_->stopProcess();
    engineTwo_->stopProcess();
    // The disk walk stops at its next entry and hands out nothing more.
    walkStop_ = true;
    if (walker_) walker_->stopEnumeration();
    if (state_->flows.stopEnumeration) state_->flows.stopEnumeration(*this);
  });
}

bool VexloOperationManager::backupStopped() const {
  bool v = false;
  onQueue([&] { v = state_->backupStopped; });
  return v;
}

void VexloOperationManager::fail(const std::string& reason) {
  State& s = *state_;
  trace("Backup ends with a failure: " + reason);
  s.isRunning = false;
  // The run is over: no more preparing messages.
  s.preparingListTimer = false;
  ++s.preparingListGeneration;
  if (!s.ownFailure) s.ownFailure = reason;
  // The failure is told once no engine of the run still works on its lists:
  // the engines are stopped and their processes waited for (a bounded wait:
  // a stopped process ends at once; the ends that follow decide nothing).
  stopAllEngines();
  for (TarselProcessLib* r : {engineOne_.get(), engineTwo_.get()})
    if (!r->waitUntilExitFor(kStopWait)) trace("An engine did not end in time after its stop");
  endRun();
}

void VexloOperationManager::runFlow(const Flow& flow, const char* name) {
  if (!flow) {
    trace(std::string("ExecuteBackup : the ") + name + " flow is not available in this daemon");
    fail(kFlowNotAvailable);
    return;
  }
  flow(*this);
}

void VexloOperationManager::executeBackup() {
  State& s = *state_;
  trace("ExecuteBackup : start");
  // Run state.
  s.isRestore = false;
  resetRunState();
  startRunCounters();
  s.outputReadingReady = false;
  s.isExcludedFromBackupSet = false;
  s.excludedFilesCount = 0;
  s.repeatedFilesCount = 0;
  s.skippedFiles.clear();

  // Tell the remote dashboard a backup is in progress.
  if (services_.channelForProfile) {
    if (auto channel = services_.channelForProfile(s.remoteProfileName)) {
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
    const std::string direct = services_.keys ? services_.keys->text("WifiDeviceDirectUpload")
                                              : ShippedKeyTable().text("WifiDeviceDirectUpload");
    if (!s.isTarselWifiDevice || direct != "YES") {
      trace("Will not start Engine Two for Local backup");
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
    trace("Exit of ExecuteBackup: due to no files/folders in backupset");
    fail("The backup set is empty.");
    return;
  }
  if (s.isDedupServer) s.backupDestinationpath = s.destinationPath.substr(1);
  controller_.operationDidStart(*this);
  if (s.runEnded) return;

  if (s.isLocalBackup && s.isWifiDevice) {
    runFlow(s.flows.wifiStaging, "Wi-Fi staging");
    if (s.runEnded) return;
  }
  const bool dedupStatus = checkDedupStatusFromPlist();
  auto needsServerRoot = [&] {
    if (!s.userServerRoot.empty()) return true;
    trace("ExecuteBackup : No diskid " + s.userServerRoot);
    fail("The de-duplicating account has no server root for this backup.");
    return false;
  };
  if (s.isDedupServer) {
    if (s.isLocalBackup) {
      if (needsServerRoot()) runFlow(s.flows.enumeration, "enumeration");
    } else if (dedupStatus) {
      trace("ExecuteBackup : check new vexlo Status From Plist = 1");
      s.checksumFlowChosen = true;
      runFlow(s.flows.checksum, "checksum");
    } else if (needsServerRoot()) {
      trace("ExecuteBackup : Follow old Backup flow");
      runFlow(s.flows.enumeration, "enumeration");
    }
    return;
  }
  if (s.isLocalBackup) {
    runFlow(s.flows.enumeration, "enumeration");
  } else if (dedupStatus) {
    runFlow(s.flows.database, "database");
  } else {
    trace("ExecuteBackup : Follow old Backup flow");
    runFlow(s.flows.enumeration, "enumeration");
  }
}

// ===== Exclusions ==============================================================

std::vector<std::string> VexloOperationManager::getBackupSetAfterFiltration(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  onQueue([&] {
    State& s = *state_;
    const auto rules = interactiveExclusionRules(services_.accounts, services_.mounts, controller_);
    if (!rules.patterns().empty()) {
      if (s.excludeLoggingCount % 10 == 0) {
        std::string list = "Files/Folders exclusion based on full/partial name:";
        for (const auto& [path, value] : rules.userDict().dictionary()) list += "\n" + path;
        for (const auto& pattern : rules.patterns()) list += "\n" + pattern;
        trace(list);
      }
      ++s.excludeLoggingCount;
    }
    TarselOperationFileExcludeController::Skipped skipped;
    kept = rules.getBackupSetAfterFiltration(paths, &skipped);
    s.skippedFiles = skipped.wholeBatch ? paths : skipped.paths;
    if (skipped.repeats > 0) {
      s.repeatedFilesCount += skipped.repeats;
      trace(fillPlaceholders("getBackupSetAfterFiltration: %@ repeated entries dropped",
                             {std::to_string(skipped.repeats)}));
    }
    if (skipped.entries() > 0) {
      if (!s.isRestore) s.excludedFilesCount += skipped.entries();
      s.isExcludedFromBackupSet = true;
    }
  });
  return kept;
}

bool VexloOperationManager::isExcludedFromBackupSet() const {
  bool v = false;
  onQueue([&] { v = state_->isExcludedFromBackupSet; });
  return v;
}
std::uint64_t VexloOperationManager::excludedFilesCount() const {
  std::uint64_t v = 0;
  onQueue([&] { v = state_->excludedFilesCount; });
  return v;
}
std::uint64_t VexloOperationManager::repeatedFilesCount() const {
  std::uint64_t v = 0;
  onQueue([&] { v = state_->repeatedFilesCount; });
  return v;
}
std::vector<std::string> VexloOperationManager::excludedFiles() const {
  std::vector<std::string> v;
  onQueue([&] { v = state_->skippedFiles; });
  return v;
}

// ===== Engines =================================================================

tcl::Facts VexloOperationManager::factsFor(Engine engine, bool laterBatch, std::int64_t batch) const {
  const State& s = *state_;
  const auto user = controller_.UserObject();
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
  f.proxyArgument = services_.engineSettings ? services_.engineSettings->proxyArgument() : "--proxy=";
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
    const auto& files = controller_.FileManager();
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
  f.deviceId = s.isRestore ? controller_.OnlineDeviceId() : s.userDeviceID;
  f.restoreBase = s.restoreBaseRead;
  f.restoreTarget = s.backupSourceFolder;
  if (s.isRestore) {
    f.onlineNickName = controller_.OnlineNickName();
    f.isSearchRestore = controller_.isSearchRestore();
    f.isDedupTrashRestore = controller_.isDedupTrashRestore();
  }
  return f;
}

void VexloOperationManager::VexlofireBackupProcessForEngine(int engine, const std::string& batchPath) {
  onQueue([&] {
    const Engine which = engine == 1 ? Engine::One : Engine::Two;
    const auto batch = tcl::batchNumberOfPath(batchPath);
    // The batch file is read and removed: only one of this operation's own.
    // A refused batch never counts as an engine in flight.
    const bool own = !state_->workFolder.empty() &&
                     fs::path(batchPath).parent_path().string() + "/" == state_->workFolder;
    if (!batch || !own) {
      trace("FireBackupProcessForEngine: not a batch file of this operation: " + batchPath);
      return;
    }
    VexloBackupRestoreHandlerProtocol& controller = controller_;
    controller.setEnginesStopped(true);
    trace(which == Engine::One
              ? "Start Engine 1 ----FireBackupProcessForEngine ForFileCount : " +
                    fs::path(batchPath).filename().string() + " "
              : "Start Engine 2 ----FireBackupProcessForEngine  ForFileCount : " +
                    fs::path(batchPath).filename().string() + " ");
    // A missing batch starts nothing (not the engine's previous list again).
    const bool small = fs::path(batchPath).filename().string().rfind("File_Wifi_", 0) == 0;
    state_->smallFileRun[engine == 1 ? 0 : 1] = small;
    if (small) state_->smallBatch[engine == 1 ? 0 : 1] = *batch;
    const ListMove moved = moveBatchIntoList(batchPath, engine);
    if (moved == ListMove::Missing)
      trace(fillPlaceholders("FireBackupProcessForEngine: %@ source file not exist",
                             {which == Engine::One ? "1" : "2"}));
    const bool started = moved == ListMove::Moved && launch(which, false, batch);
    startClock();
    // Nothing started: the engine is not in flight. The controller may free
    // this manager here: nothing of it is touched afterwards.
    if (!started) controller.setEnginesStopped(false);
  });
}

void VexloOperationManager::VexloProcessLoadsharing(Engine engine) {
  onQueue([&] { (void)loadShare(engine); });
}

// On the queue: the engine again on its list file. False when nothing started.
bool VexloOperationManager::loadShare(Engine engine) {
  VexloBackupRestoreHandlerProtocol& controller = controller_;
  controller.setEnginesStopped(true);
  std::error_code ec;
  fs::remove(engine == Engine::One ? state_->errorA : state_->errorB, ec);
  const std::int64_t n = engine == Engine::One ? state_->flyCountOne : state_->flyCountTwo;
  trace(fillPlaceholders("ProcessLoadsharing Engine %@ ForFileCount : %@ ",
                         {engine == Engine::One ? "1" : "2", std::to_string(n)}));
  if (launch(engine, true, std::nullopt)) return true;
  // Nothing started: given back as the last action (it may free this manager).
  controller.setEnginesStopped(false);
  return false;
}

// On the queue: the rights the profile's engines run with. None (and a trace
// line) when the profile has no local user: such a run starts no engine.
std::optional<VexloOperationManager::EngineRights> VexloOperationManager::engineRights() const {
  // A daemon that is not root runs everything with its own rights already.
  if (::geteuid() != 0) return EngineRights{};
  const std::string profile = controller_.profile();
  const std::optional<AccountEntry> account = services_.accounts->byName(profile);
  if (!account) {
    trace("No local user for the profile " + profile + ": no engine is started for it");
    return std::nullopt;
  }
  if (account->uid == 0) return EngineRights{};  // root's own profile
  return EngineRights{ChildCredentials::forUser(account->uid, account->gid, account->name)};
}

// On the queue: one engine run on the engine's list file. `batch`: the first
// batch's number (a restart reuses the engine's own). False when nothing was
// started; the caller then gives the engine back.
bool VexloOperationManager::launch(Engine engine, bool laterBatch, std::optional<std::int64_t> batch) {
  State& s = *state_;
  // A run that failed, was stopped or met a critical error (a blocked
  // account, say) starts no engine, not even from a batch kept for another
  // try or from an engine's end.
  if (s.runEnded || s.backupStopped || s.cancelled || s.criticalNoted) {
    trace("The run has ended or was stopped: no engine is started");
    return false;
  }
  TarselProcessLib& r = runner(engine);
  std::int64_t& flyCount = engine == Engine::One ? s.flyCountOne : s.flyCountTwo;
  if (batch) flyCount = *batch;
  const auto rights = engineRights();
  if (!rights) {
    fail("The profile has no local user to run its engines.");
    return false;
  }
  const bool local = s.isRestore ? s.isLocalRestore : s.isLocalBackup;
  if (local) {
    // The default key is assumed only when these match the stored ones.
    const auto& files = controller_.FileManager();
    const auto user = controller_.UserObject();
    for (const auto& path : encryption_key_checksums::createTempCheckSums(
             files.pathForApplicationFile(kCodeEncKeyPath), files.pathForApplicationFile(kCodeRootUserFolder),
             user ? user->UserName() : std::string()))
      trace("Unable to write the file:(" + path + ")");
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
  trace(tcl::tracedCommandLine(arguments));
  if (!fileExists(final.engineListFile)) {
    trace(laterBatch ? fillPlaceholders("ProcessLoadSharingForEngine: %@ source file not exist", {number})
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
  Environment environment = services_.engineEnvironment.value_or(Environment::current());
  if (engine == Engine::Two) environment.set("SHELL", "/bin/sh");
  r.setEnvironment(std::move(environment));
  // The profile user's rights; the work files reach the engine as descriptors.
  r.setRunAs(rights->runAs);
  r.setArguments(arguments);
  r.setServerName(final.server);
  if (const auto user = controller_.UserObject(); user && !user->serverIP().empty()) r.setServerIP(user->serverIP());
  r.setAccountPort(final.portOption);
  ++s.runsInFlight[engine == Engine::One ? 0 : 1];
  r.startProcess();
  return true;
}

void VexloOperationManager::engineText(Engine engine, const std::string& text, bool error) {
  State& s = *state_;
  prepareOutputReading();
  const int number = engine == Engine::One ? 1 : 2;
  if (!error && s.smallFileRun[number - 1] && (wifiBatches_ || webdav_) && !s.isRestore) {
    // Small files reach the device by their own road: their lines count
    // there. A large batch still running on this engine counts as ever.
    routeSmallFileText(engine, text);
  } else if (error) {
    TwoEngineErrors::FileCounts counts{s.shouldDecreaseCount, &s.filesConsideredforOp, &s.filesConsideredforBackup};
    s.errors->getError(text, number, s.cancelled, counts, s.retry);
  } else {
    s.progress->updateProgress(text, number, progressFigures(), s.retry);
  }
  if (s.textHandler) s.textHandler(engine, text, error);
}

// On the queue.
void VexloOperationManager::prepareOutputReading() {
  State& s = *state_;
  if (s.outputReadingReady) return;
  s.outputReadingReady = true;
  const auto user = controller_.UserObject();
  const std::string userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
  const Clock::WallTime start = s.startTime == Clock::WallTime{} ? services_.clock->now() : s.startTime;
  s.progress->reset({s.isRestore, s.isLocalBackup, s.userType}, userName, start);
  s.errors->reset({s.isRestore, s.isLocalBackup, s.userType}, s.executorPath);
}

TwoEngineProgress::Figures VexloOperationManager::progressFigures() const {
  const State& s = *state_;
  TwoEngineProgress::Figures f;
  f.totalBytes = static_cast<std::int64_t>(totalBytes_.load());
  f.filesConsideredforOp = s.filesConsideredforOp;
  f.filesConsideredforBackup = s.filesConsideredforBackup;
  f.syncFileCountForDedup = s.syncFileCountForDedup;
  f.cumulativeTillPreviousOne = s.cumulativeTillPreviousOne;
  f.cumulativeTillPreviousTwo = s.cumulativeTillPreviousTwo;
  f.pausedSeconds = s.totalPausedSeconds;
  f.paused = s.paused;
  if (s.clockRunning && !s.cancelled) f.clockSeconds = s.timeElapsedSeconds;
  // The dashboard hears of the run while it is not over.
  f.remoteActive = !s.runEnded;
  return f;
}

// On the queue: the checksum of a de-duplicating account's failed file is
// offered to the next backup again. The path is only a key of the database.
void VexloOperationManager::markFailedFileInDatabase(const std::string& path, const std::string& backupType) {
  State& s = *state_;
  if (!services_.backupDatabases) {
    trace("No backup database service: the failed file is not marked: " + path);
    return;
  }
  const auto user = controller_.UserObject();
  const std::string userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
  const std::string profile = !s.remoteProfileName.empty() ? s.remoteProfileName : controller_.profile();
  const auto checksums = services_.backupDatabases->databaseOf(userName, profile).checksums;
  if (!checksums) {
    trace("No backup database for " + userName + ": the failed file is not marked: " + path);
    return;
  }
  checksums->setConsideredInMvchecksumAsValue(false, path, profile, backupType);
}

void VexloOperationManager::writeSessionLog(const std::string& description, bool restore) {
  const std::string path = restore ? controller_.mRestoreSessionFilePath() : controller_.mBackupSessionFilePath();
  if (path.empty()) {
    trace("Session log: " + description);
    return;
  }
  MVBackupProgressLogger::progressLogger().writeSessionLog(description, path, true);
}

void VexloOperationManager::setTotalBytes(std::int64_t bytes) {
  totalBytes_ = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

void VexloOperationManager::setFilesConsidered(std::uint64_t forOperation, std::uint64_t forBackup,
                                               std::uint64_t syncForDedup) {
  onQueue([&] {
    state_->filesConsideredforOp = forOperation;
    state_->filesConsideredforBackup = forBackup;
    state_->syncFileCountForDedup = syncForDedup;
  });
}

void VexloOperationManager::setShouldDecreaseCount(bool on) {
  onQueue([&] { state_->shouldDecreaseCount = on; });
}

void VexloOperationManager::parseErrorFileforEngine(Engine engine) {
  onQueue([&] {
    State& s = *state_;
    prepareOutputReading();
    s.errors->parseErrorFileforEngine(engine == Engine::One ? 1 : 2, engine == Engine::One ? s.errorA : s.errorB,
                                      s.cancelled, s.retry);
  });
}

void VexloOperationManager::parseError() {
  onQueue([&] {
    prepareOutputReading();
    state_->errors->parseError();
  });
}

TwoEngineProgress::Counters VexloOperationManager::progressCounters() const {
  TwoEngineProgress::Counters v;
  onQueue([&] { v = state_->progress->counters(); });
  return v;
}
Value VexloOperationManager::lastProgress() const {
  Value v;
  onQueue([&] { v = state_->progress->lastProgress(); });
  return v;
}
TwoEngineErrors::State VexloOperationManager::errorState() const {
  TwoEngineErrors::State v;
  onQueue([&] { v = state_->errors->state(); });
  return v;
}
TwoEngineRetryFlags VexloOperationManager::retryFlags() const {
  TwoEngineRetryFlags v;
  onQueue([&] { v = state_->retry; });
  return v;
}
std::uint64_t VexloOperationManager::filesConsideredforOp() const {
  std::uint64_t v = 0;
  onQueue([&] { v = state_->filesConsideredforOp; });
  return v;
}

void VexloOperationManager::engineEnded(Engine engine) {
  State& s = *state_;
  (engine == Engine::One ? s.endCountOne : s.endCountTwo) += 1;
  std::int32_t& inFlight = s.runsInFlight[engine == Engine::One ? 0 : 1];
  if (inFlight > 0) --inFlight;
  trace(fillPlaceholders("Engine %@ finished", {engine == Engine::One ? "1" : "2"}));
  // What comes next is decided on the facts of this moment; an engine that
  // waits for its retry or for more batches stays counted, and one restarted
  // on its next batch was counted again before this end is given back, so the
  // count never falls to none while work is left.
  VexloBackupRestoreHandlerProtocol& controller = controller_;
  std::function<void(Engine)> handler = s.endHandler;
  const bool staysCounted = decideEngineEnd(engine);
  // Giving the engine back may free this manager (the controller frees what
  // it owns once no engine is left): nothing of it is touched afterwards, and
  // whoever listens for ends hears of this one once it no longer counts.
  if (!staysCounted) controller.setEnginesStopped(false);
  if (handler) handler(engine);
}

}  // namespace tarsel
