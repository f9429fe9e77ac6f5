/*
 * Runs a two-engine backup or restore by keeping its state on one private queue: public calls wait
 * there for their task, while engine texts, engine ends and clock ticks are posted to it. A shared
 * lifeline is checked before such work runs, so nothing reaches a manager that is going away.
 * Engine text passes through the progress and error readers, which report to the controller
 * through hooks set in the constructor, and helper objects carry out launching, ending, listing,
 * restoring and Wi-Fi staging. createTempFilePaths() has to come before the control files and
 * batch lists are written, since it sets their folder.
 */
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
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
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

// Owner-only access for the folders and files, because the lists hold the paths of the user's
// files.
constexpr mode_t kWorkFolderMode = 0700;
constexpr mode_t kWorkFileMode = 0600;
constexpr auto kPreparingListInterval = std::chrono::seconds(5);

// Turns a missing spawner into an exception that names it, in place of a null dereference when the
// engines are built.
Spawner& requireSpawner(Spawner* spawner) {
  if (!spawner) throw std::invalid_argument("VexloOperationManager was built without a spawner (spawner)");
  return *spawner;
}

// Checks the required services while services_ is being initialised and returns the same
// reference. The initialisers that follow dereference the clock and the spawner without a check of
// their own.
const VexloOperationManager::Services& checked(const VexloOperationManager::Services& s) {
  requireClock(s.clock, "VexloOperationManager");
  requireSpawner(s.spawner);
  if (!s.accountTypes)
    throw std::invalid_argument("VexloOperationManager was built without the account types (accountTypes)");
  requireService(s.accounts.get(), "VexloOperationManager", "the local accounts (accounts)");
  requireService(s.mounts.get(), "VexloOperationManager", "the mount table (mounts)");
  return s;
}

// Shared by all managers in the process. It is atomic because the destroying thread raises it and
// the thread winding the queue down lowers it.
std::atomic<int> gQueuesBeingLetGo{0};

// Zero-based, for arrays such as retryCount. The progress and error readers number the engines 1
// and 2 instead, so the two forms must not be mixed.
int indexOf(VexloOperationManager::Engine e) { return e == VexloOperationManager::Engine::One ? 0 : 1; }

// Makes the folder and its parents below `base`, each 0700.
void makePrivateFolders(const std::string& base, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Climbs from the folder to just below `base`, comparing lengths, so `base` must be a leading
  // part of `folder`. With base "/a/u" and folder "/a/u/Operation/Interactive/Backup/", the modes
  // of Backup, Interactive and Operation are set, and "/a/u" itself is left alone because 4 > 4 is
  // false.
  for (fs::path p(folder); !p.empty() && p.string().size() > base.size(); p = p.parent_path()) {
    ::chmod(p.c_str(), kWorkFolderMode);
    // The root is its own parent, so without this check an empty base would keep the loop going
    // forever.
    if (p == p.parent_path()) break;
  }
}

}  // namespace

// ===== State ===================================================================

// Whether the manager still takes work: shared by the manager, its queued
// tasks and the runners' listener, so that none of them reaches a manager
// that is being destroyed.
struct VexloOperationManager::Lifeline {
  // Also guards the started and done marks of the calls waiting in onQueue(), which is why one
  // condition variable can serve them all.
  std::mutex mu;
  std::condition_variable ended;  // a call waiting for the queue gives up
  bool alive = true;  // guarded by mu

  // The answer holds for the length of a task only when asked on the queue, because end() runs
  // there as well. Elsewhere it may be out of date as soon as the lock is released.
  bool isAlive() {
    std::lock_guard<std::mutex> g(mu);
    return alive;
  }
  // Runs on the queue only, so no queued call is under way meanwhile.
  void end() {
    {
      // The lock is released before the waiters are woken, so they do not wake up just to block on
      // it again.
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
  // The manager is kept as a plain pointer and is used solely in queued tasks that have found the
  // lifeline alive. The lifeline itself is shared, so it can be asked after the manager is gone.
  RunnerListener(VexloOperationManager* manager, std::shared_ptr<Lifeline> lifeline, DispatchQueue* queue)
      : m_(manager), life_(std::move(lifeline)), queue_(queue) {}
  // Before any run starts; read-only afterwards.
  void setRunners(const TarselProcessLib* one, const TarselProcessLib* two) {
    // The engines are built with this listener and so cannot be named in its constructor. post()
    // uses these addresses to tell which engine is calling.
    one_ = one;
    two_ = two;
  }
  void updateProgress(const std::string& text, TarselProcessLib& engine) override {
    // The text is captured by copy: the task runs after this call has returned, when the runner's
    // string may no longer exist.
    post(engine, [text](VexloOperationManager& m, Engine which) { m.engineText(which, text, false); });
  }
  void getError(const std::string& text, TarselProcessLib& engine) override {
    post(engine, [text](VexloOperationManager& m, Engine which) { m.engineText(which, text, true); });
  }
  void processFinishedOfEngine(TarselProcessLib& engine) override {
    post(engine, [](VexloOperationManager& m, Engine which) { m.end_->engineEnded(which); });
  }
  // A stop that came before the engine had a process: the run ends here.
  void cleanUpSection() override {
    // No engine is passed in, so this cannot go through post() and repeats its locking. The
    // lifeline is asked again on the queue, since the manager may end between posting and running.
    std::lock_guard<std::mutex> g(life_->mu);
    if (!life_->alive) return;
    queue_->async([m = m_, life = life_] {
      if (life->isAlive()) m->end_->endRun();
    });
  }

 private:
  // In the runner's order: an engine's texts are read before its end.
  void post(const TarselProcessLib& engine, std::function<void(VexloOperationManager&, Engine)> call) {
    // Queued tasks take this same mutex in isAlive(), and it is not recursive. The lock may
    // therefore be held here only because async() queues the task and does not run it inline.
    std::lock_guard<std::mutex> g(life_->mu);
    if (!life_->alive) return;
    // Compared by address; a runner other than the first is taken for engine Two.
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

// The listener needs the lifeline and the queue, and the engines need the listener, hence the
// order. The helpers receive a manager that is still being built, so their constructors must not
// use members that come after them. The readers are created in the body because their hooks
// capture `this`.
VexloOperationManager::VexloOperationManager(Services services, VexloBackupRestoreHandlerProtocol& controller)
    : services_(checked(services)),
      controller_(controller),
      state_(std::make_unique<State>()),
      lifeline_(std::make_shared<Lifeline>()),
      queue_(std::make_unique<DispatchQueue>("VexloOperationManager", services_.clock)),
      listener_(std::make_unique<RunnerListener>(this, lifeline_, queue_.get())),
      engineOne_(std::make_unique<TarselProcessLib>(listener_.get(), *services_.clock, *services_.spawner)),
      engineTwo_(std::make_unique<TarselProcessLib>(listener_.get(), *services_.clock, *services_.spawner)),
      reporter_(std::make_unique<TwoEngineOutcomeReporter>()),
      end_(std::make_unique<VexloOperationManagerEnd>(*this)),
      setLists_(std::make_unique<VexloOperationManagerSetLists>(*this)),
      restore_(std::make_unique<VexloOperationManagerRestore>(*this)),
      launch_(std::make_unique<VexloOperationManagerLaunch>(*this)),
      wifi_(std::make_unique<VexloOperationManagerWifi>(*this)) {
  listener_->setRunners(engineOne_.get(), engineTwo_.get());
  TwoEngineProgress::Hooks progressHooks;
  progressHooks.engineSizes = [this](int engine, double sessionBytes, double cumulativeBytes) {
    // The reader passes 1 for the first engine; another number means the second.
    TarselProcessLib& r = runner(engine == 1 ? Engine::One : Engine::Two);
    r.setCumulativeSizeForSession(sessionBytes);
    r.setCumalativeIncrimaentalSkipSize(cumulativeBytes);
  };
  progressHooks.report = [this](const Value& progress, TwoEngineProgress::LineSource source) {
    if (source == TwoEngineProgress::LineSource::Device) controller_.operationDidReceiveDataForWifvOrodov(progress, *this);
    else controller_.operationDidReceiveData(progress, *this);
  };
  progressHooks.channel = [this]() -> std::shared_ptr<RemoteProgressChannels> {
    // The channel is looked up again at each use, so a change of profile takes effect. Without a
    // channel service the reader gets null.
    return services_.channelForProfile ? services_.channelForProfile(controller_.profile()) : nullptr;
  };
  progressHooks.stopPreparingList = [this] {
    State& s = *state_;
    // Returns true only if a timer was running, so the reader can tell whether this call stopped
    // it. Raising the generation makes the tick that is already scheduled return without doing
    // anything.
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
    // A stop asked for by the error reader concerns the whole run, so both engines are stopped,
    // whichever of them wrote the line.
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
    // Without a trace service these lines go to the daemon's log, whereas trace() falls back on
    // the interactive one.
    if (services_.trace) services_.trace(line);
    else MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
  };
  state_->errors = std::make_unique<TwoEngineErrors>(std::move(errorHooks));
  // The engine-end decision reads an ended engine's error file before it
  // decides, and the run's end passes over the kept error text.
  state_->errorFilePass = [this](Engine engine) { parseErrorFileforEngine(engine); };
  // This pass and the one for a single engine are defaults; setErrorFilePasses() replaces both.
  state_->endOfRunErrorPass = [this] { parseError(); };
}

VexloOperationManager::~VexloOperationManager() {
  // The device's copies, unpacks and uploads end first: they post to the queue.
  wifiBatches_.reset();
  webdav_.reset();
  // A walk still running stops at its next entry.
  walkStop_ = true;
  // walkStop_ is raised first, so a database-fed flow polling flowHalted() stops along with the
  // folder enumerator.
  if (walker_) walker_->stopEnumeration();
  if (queue_->isCurrent()) {
    // Freed from a task of its own queue (the controller freeing itself when
    // the last engine was given back): the queue cannot be joined from its
    // own thread. Nothing queued reaches this manager any more, and a walk
    // waiting for the queue gives up (its thread is joined here); the engines
    // stop here; another thread winds the queue down once this task is over.
    trace("VexloOperationManager: destroyed on its own queue; the queue is not joined from itself but wound down "
          "from another thread");
    // This has to come before the join. The walk thread may be waiting in onQueue() for a task
    // that this thread, being the queue's own, cannot run; ending the lifeline releases it.
    // Joining first would leave the two waiting for each other.
    lifeline_->end();
    if (walkThread_.joinable()) walkThread_.join();
    restore_->freeRestoreSearches();
    engineOne_.reset();
    engineTwo_.reset();
    // Raised before the thread starts, so that the count cannot read 0 while the queue is on its
    // way there.
    ++gQueuesBeingLetGo;
    // The queue is moved into the thread and `this` is not captured, because the manager no longer
    // exists by the time the queue is gone.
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
  restore_->freeRestoreSearches();
  // Waiting here lets tasks queued earlier finish while the manager is whole. Tasks that come
  // after this one find the lifeline ended.
  queue_->sync([this] { lifeline_->end(); });
  // The engines go while the listener and the queue still exist: a late call from a runner reaches
  // the listener, finds the lifeline ended and returns.
  engineOne_.reset();
  engineTwo_.reset();
  queue_.reset();
}

// Tells how many queues left to another thread by the destructor are still being wound down. The
// count drops after a queue is gone, so 0 means that no such work is pending.
int VexloOperationManager::queuesBeingLetGo() { return gQueuesBeingLetGo.load(); }

// Runs the task on the queue and returns when it is over. On the queue itself the task runs
// directly, since waiting for its own thread would never end; that lets methods built on onQueue()
// call one another. After the manager has let go the task is skipped, so read-outs return the
// value they started with.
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
  // Both are shared copies because the closing steps of the task and the waiter's check can
  // outlive the manager. The task itself is captured by reference, which works because the caller
  // stays here until a started task is done.
  const auto life = lifeline_;
  const auto call = std::make_shared<Call>();
  {
    std::lock_guard<std::mutex> g(life->mu);
    if (!life->alive) return;
  }
  queue_->async([life, call, &task] {
    {
      std::lock_guard<std::mutex> g(life->mu);
      // Set under the lock, this settles the race with the destructor: a started task is waited
      // for to its end, and one that finds the lifeline ended does not run at all.
      call->started = life->alive;
    }
    if (call->started) task();
    {
      std::lock_guard<std::mutex> g(life->mu);
      call->done = true;
    }
    // Several threads may be waiting on the same condition variable for different calls, so waking
    // just one could miss the right one.
    life->ended.notify_all();
  });
  // A task under way (it may be the one that lets the manager go) is waited
  // for to its end.
  std::unique_lock<std::mutex> g(life->mu);
  // If the manager ends while the task is still queued, alive and started are both false and the
  // caller leaves. If the task itself frees the manager, started is true and the caller waits for
  // done.
  life->ended.wait(g, [&] { return call->done || (!life->alive && !call->started); });
}

// Queues the task and returns at once, unlike onQueue(). The task may capture `this`, because the
// lifeline is checked before it is called.
void VexloOperationManager::post(std::function<void()> task) {
  queue_->async([life = lifeline_, task = std::move(task)] {
    if (life->isAlive()) task();
  });
}

// A delayed task is not withdrawn once posted. Callers that need to cancel it compare a generation
// number when it runs, as tick() and preparingListTick() do.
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
    // Types 1 and 2 are the de-duplicating accounts. The flag is derived here, so the type has to
    // be changed through this method to keep the two in step.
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
  // The stored path starts with a slash whatever is given: "Photos" becomes "/Photos", "/Photos"
  // stays as it is, and an empty path becomes "/".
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
// The handler is called on the queue, after the readers have taken the text, so it must not block
// there.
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
  // The work folder ends in a slash, so the name is simply appended: SourceA for the first engine,
  // SourceB for the second. The path is empty until createTempFilePaths() has set the folder.
  const std::string w = workFolder();
  return w.empty() ? w : w + (engine == Engine::One ? "SourceA" : "SourceB");
}
std::string VexloOperationManager::throttleFile() const {
  const std::string w = workFolder();
  return w.empty() ? w : w + "MVThrottle";
}
std::string VexloOperationManager::cancelFile() const {
  const std::string w = workFolder();
  // The same file that setCancel() writes.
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
    // The configured value and the one in use are kept apart: after 500, a call with 0 or less
    // sets the configured size to 0 while batchSize stays at 500.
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
// Needs no queue, as the engines are created in the constructor and replaced by nothing until the
// destructor. The reference must not be kept beyond the manager's life.
TarselProcessLib& VexloOperationManager::runner(Engine engine) {
  return engine == Engine::One ? *engineOne_ : *engineTwo_;
}

// ===== Work files ==============================================================

void VexloOperationManager::removeTempFilePaths() {
  onQueue([&] {
    // With an empty account folder the path would be relative, and the removal would hit an
    // Operation folder in the daemon's current directory.
    if (state_->applicationSupportFolder.empty()) return;
    std::error_code ec;
    fs::remove_all(fs::path(state_->applicationSupportFolder) / "Operation" / "Interactive" /
                       (state_->isRestore ? "Restore" : "Backup"),
                   ec);
  });
}

void VexloOperationManager::deleteTempFilePaths() {
  onQueue([&] {
    // Only a folder made by this manager is removed; one that has not run createTempFilePaths()
    // leaves the files of others in place.
    if (state_->madeWorkFolder.empty()) return;
    std::error_code ec;
    fs::remove_all(state_->madeWorkFolder, ec);
  });
}

void VexloOperationManager::createTempFilePaths() {
  // Whatever an earlier run left in the folder is removed before the new one is made, so old lists
  // and error files are not read as this run's.
  removeTempFilePaths();
  onQueue([&] {
    State& s = *state_;
    if (s.applicationSupportFolder.empty()) {
      trace("createTempFilePaths: no account folder was set");
      return;
    }
    // With account folder S a backup gets "S/Operation/Interactive/Backup/". The closing slash
    // matters, because file names are appended without one.
    s.workFolder = fillPlaceholders("%@/Operation/Interactive/%@/",
                                    {s.applicationSupportFolder, s.isRestore ? "Restore" : "Backup"});
    makePrivateFolders(s.applicationSupportFolder, s.workFolder);
    s.madeWorkFolder = s.workFolder;
    s.errorA = s.workFolder + "ErrorA";
    s.errorB = s.workFolder + "ErrorB";
  });
  // The control files come last: setCancel() and the throttle write do nothing while workFolder is
  // empty.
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
    // One bad entry rejects the whole list: {"a", "b\nc"} returns false and leaves the target
    // untouched, so the engine does not get a list with entries missing.
    if (line.find_first_of("\r\n") != std::string::npos) {
      onQueue([&] { trace("writeFile: a list entry holds a line break: " + target); });
      return false;
    }
  }
  // Once joined, the entries can no longer be told from line breaks within them, which is why they
  // are checked above. The overload called here looks for carriage returns alone.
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
    // The folder that is made is the work folder, not the target's own. A target elsewhere needs
    // its folder to exist already.
    makePrivateFolders(state_->applicationSupportFolder, fs::path(base).parent_path().string());
    // Written atomically, so an engine opening the list meets either the old content or the new,
    // not a partly written file.
    ok = writeFileAtomically(target, text, kWorkFileMode).isOk();
  });
  return ok;
}

void VexloOperationManager::setSourceFileContents(const std::string& batchPath, int engine) {
  onQueue([&] { (void)launch_->moveBatchIntoList(batchPath, engine); });
}

// ===== Throttle, pause, clock ==================================================

void VexloOperationManager::writeThrottleFile(const std::string& text) {
  // Has to be called on the queue, since it reads the state directly. Before the work folder is
  // set there is nowhere to write, and the text is dropped.
  if (state_->workFolder.empty()) return;
  if (auto st = writeControlFile(state_->workFolder + "MVThrottle", text, kWorkFileMode); !st)
    trace("Throttle file: " + st.message());
}

// On the queue. `force`: write and tell even when nothing changed.
void VexloOperationManager::applyThrottle(bool force) {
  State& s = *state_;
  // During a pause the file holds "-1"; writing the current value over it would lift the throttle
  // while the run counts as paused. A change made meanwhile is picked up by the first tick after
  // the resume.
  if (s.isRestore || s.paused) return;
  const BandwidthThrottle t = currentBandwidthThrottle(s.remoteUserName);
  // Both parts are compared because the controller is told of both: the same value under another
  // key is still reported.
  if (!force && t.value == s.previousThrottleValue && t.key == s.currentThrottleKey) return;
  s.previousThrottleValue = t.value;
  s.currentThrottleKey = t.key;
  writeThrottleFile(t.value);
  controller_.bandwidthThrottleValueDidChanged(t.value, t.key);
}

void VexloOperationManager::initBandwidthThrottle() {
  onQueue([&] {
    if (state_->isRestore) return;
    // Forced, so the file is written and the controller is told the value at the start even if it
    // equals the last one.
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
  // The read is capped at 64 bytes because the file holds one short value. A missing or unreadable
  // file gives none, as does an unset work folder.
  auto text = readWholeFile(path, 64);
  if (!text.isOk()) return std::nullopt;
  return text.value();
}

// A pause writes "-1" to the throttle file and pauses both runners; a resume undoes both and adds
// the time between to the paused total. A repeated pause or resume, a backup that is not running,
// or a restore is traced and changes nothing, so the paused time is not counted twice.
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
      // This overwrites the value just read above, so the two steps cannot be swapped: the resume
      // would then restore "-1".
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
          // The flag and the generation change together, so a tick already scheduled sends no
          // preparing-list item during the pause.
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
      // Pauses add up: one of 45 s and a later one of 15 s give 60. The start mark is then
      // cleared, so that it cannot be counted again.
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
  // The new generation outdates a tick left from an earlier clock. Without it, two chains of ticks
  // would run and the elapsed time would grow twice as fast.
  const std::uint64_t generation = ++s.clockGeneration;
  postAfter(std::chrono::seconds(1), [this, generation] { tick(generation); });
}

// Adds one second and schedules itself again for as long as the run is marked as running. It goes
// on counting through a pause; the paused time is kept separately in totalPausedSeconds and handed
// to the progress reader beside this figure.
void VexloOperationManager::tick(std::uint64_t generation) {
  State& s = *state_;
  if (generation != s.clockGeneration) return;  // stopped or restarted since
  s.timeElapsedSeconds += 1.0;
  const auto t = static_cast<std::int64_t>(s.timeElapsedSeconds);
  // For t = 3725 this gives 1 hour, 2 minutes (125 / 60) and 5 seconds.
  s.elapsedtime = MVUtility::timeDisplayFormatHour(static_cast<int>(t / 3600), static_cast<int>((t % 3600) / 60),
                                                   static_cast<int>(t % 60));
  // Checking at each tick lets a change of the throttle setting reach the engines' file about a
  // second later, without a restart of the run.
  if (!s.isRestore) applyThrottle(false);
  // The chain ends here when the run is over. With clockRunning cleared, progressFigures() no
  // longer passes on the clock's seconds.
  if (!s.isRunning) {
    s.clockRunning = false;
    return;
  }
  postAfter(std::chrono::seconds(1), [this, generation] { tick(generation); });
}

// ===== Backup start ============================================================

void VexloOperationManager::startBackup() {
  launch_->startBackup();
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
  // A second start is ignored, so there is one chain of ticks. The first item goes out after five
  // seconds, not at once.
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
  // The next tick is scheduled before the handler is called, so a handler that stops the timer
  // also outdates this tick by raising the generation.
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
    // Clearing the flag is not enough: if the timer were started again within five seconds, the
    // old tick would find the flag set and run beside the new chain.
    ++state_->preparingListGeneration;
  });
}

bool VexloOperationManager::isPreparingListTimerRunning() const {
  bool v = false;
  onQueue([&] { v = state_->preparingListTimer; });
  return v;
}

void VexloOperationManager::StopBackupSizeCalculation() {
  end_->StopBackupSizeCalculation();
}

bool VexloOperationManager::backupStopped() const {
  bool v = false;
  onQueue([&] { v = state_->backupStopped; });
  return v;
}

// ===== Exclusions ==============================================================

std::vector<std::string> VexloOperationManager::getBackupSetAfterFiltration(const std::vector<std::string>& paths) {
  return setLists_->getBackupSetAfterFiltration(paths);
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

void VexloOperationManager::VexlofireBackupProcessForEngine(int engine, const std::string& batchPath) {
  launch_->VexlofireBackupProcessForEngine(engine, batchPath);
}

void VexloOperationManager::VexloProcessLoadsharing(Engine engine) {
  onQueue([&] { (void)launch_->loadShare(engine); });
}

// Runs on the queue for a text that the listener posted. Error text goes to the error reader even
// from a small-file run; other text goes to the Wi-Fi helper or to the progress reader. Both
// readers share the retry flags, so a retry noted by one is seen by the other.
void VexloOperationManager::engineText(Engine engine, const std::string& text, bool error) {
  State& s = *state_;
  prepareOutputReading();
  const int number = engine == Engine::One ? 1 : 2;
  if (!error && s.smallFileRun[number - 1] && (wifiBatches_ || webdav_) && !s.isRestore) {
    // Small files reach the device by their own road: their lines count
    // there. A large batch still running on this engine counts as ever.
    wifi_->routeSmallFileText(engine, text);
  } else if (error) {
    // The two counts are passed as pointers into the state, so the error reader can correct them
    // directly. shouldDecreaseCount goes along with them.
    TwoEngineErrors::FileCounts counts{s.shouldDecreaseCount, &s.filesConsideredforOp, &s.filesConsideredforBackup};
    s.errors->getError(text, number, s.cancelled, counts, s.retry);
  } else {
    s.progress->updateProgress(text, number, progressFigures(), s.retry);
  }
  // Called last, so that a handler asking for counters or errors sees them with this text already
  // included.
  if (s.textHandler) s.textHandler(engine, text, error);
}

// On the queue.
void VexloOperationManager::prepareOutputReading() {
  State& s = *state_;
  // Resets the readers at the first use in a run and does nothing afterwards. Methods that add to
  // the counters call this first, as a later reset could discard what they added.
  if (s.outputReadingReady) return;
  s.outputReadingReady = true;
  const auto user = controller_.UserObject();
  const std::string userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
  // A default start time means that none was noted yet, and the present moment is used.
  const Clock::WallTime start = s.startTime == Clock::WallTime{} ? services_.clock->now() : s.startTime;
  s.progress->reset({s.isRestore, s.isLocalBackup, s.userType}, userName, start);
  s.errors->reset({s.isRestore, s.isLocalBackup, s.userType}, s.executorPath);
}

// Gathers the figures afresh for each text, so the reader does not hold on to the manager's state.
// It must be called on the queue.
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
  // The clock's seconds are passed only while the clock runs and the run is not cancelled;
  // otherwise the field keeps its default.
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
  // The names set for the run come first here too, so the mark lands in the database the run was
  // fed from and not in that of the controller's current user.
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
  // Without a session file the text still reaches the trace, so the description is not lost.
  if (path.empty()) {
    trace("Session log: " + description);
    return;
  }
  MVBackupProgressLogger::progressLogger().writeSessionLog(description, path, true);
}

void VexloOperationManager::setTotalBytes(std::int64_t bytes) {
  // A negative size counts as 0; cast directly, -1 would become the largest unsigned value and
  // progress would stay near 0 percent.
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
    // Engine One belongs to ErrorA and engine Two to ErrorB, the paths set in
    // createTempFilePaths(). When the hook runs this on the queue, onQueue() calls it directly.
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

// ===== Engine ends, retries, cancel and the one outcome (VexloOperationManagerEnd) ===

// ----- Conditions the error handling reports ------------------------------------

// The conditions live in the error reader's state: one set of flags, whoever
// found them.
void VexloOperationManager::noteCondition(Condition condition) {
  end_->noteCondition(condition);
}

void VexloOperationManager::requestRetry(Engine engine) {
  end_->requestRetry(engine);
}

void VexloOperationManager::noteCriticalError(std::int32_t code, std::string description) {
  end_->noteCriticalError(code, std::move(description));
}

void VexloOperationManager::addFailedFiles(std::int64_t count) {
  onQueue([&] {
    // Prepared first, so that a count added before the first engine text is not lost when that
    // text would otherwise reset the readers.
    prepareOutputReading();
    state_->errors->state().failureCount += static_cast<std::int32_t>(count);
  });
}
void VexloOperationManager::addSucceededFiles(std::int64_t count) {
  onQueue([&] {
    prepareOutputReading();
    state_->progress->addSucceededFiles(count);
  });
}

void VexloOperationManager::setErrorFilePasses(std::function<void(Engine)> perEngine, std::function<void()> endOfRun) {
  // Both passes are swapped in one task, so an engine end cannot meet a mixture of old and new
  // ones.
  onQueue([&] {
    state_->errorFilePass = std::move(perEngine);
    state_->endOfRunErrorPass = std::move(endOfRun);
  });
}

// ----- Cancel ----------------------------------------------------------------------

void VexloOperationManager::CancelBackupProcess() {
  // The argument tells the end helper whether a restore is cancelled. The cancel file is a
  // separate matter, written by setCancel().
  onQueue([&] { end_->cancel(false); });
}
void VexloOperationManager::CancelRestoreProcess() {
  onQueue([&] { end_->cancel(true); });
}

// ----- The end of the run --------------------------------------------------------

void VexloOperationManager::cleanUpSection() {
  onQueue([&] { end_->endRun(); });
}

void VexloOperationManager::cancleAllperformSelector() {
  onQueue([&] {
    // Delayed tasks cannot be withdrawn, so their generations are raised instead: a clock or
    // preparing-list tick that still comes due finds an older number and returns.
    ++state_->delayedGeneration;
    state_->clockRunning = false;
    ++state_->clockGeneration;
    state_->preparingListTimer = false;
    ++state_->preparingListGeneration;
  });
}

void VexloOperationManager::stopProgressChannel(const std::string& operation, const std::string& progressType) {
  end_->stopProgressChannel(operation, progressType);
}

void VexloOperationManager::interactivePreparingList(const PreparingList& info) {
  end_->interactivePreparingList(info);
}

// ----- Counters ------------------------------------------------------------------

std::int32_t VexloOperationManager::retryCount(Engine engine) const {
  std::int32_t v = 0;
  onQueue([&] { v = state_->retryCount[indexOf(engine)]; });
  return v;
}
bool VexloOperationManager::hasReportedOutcome() const { return reporter_->hasReported(); }
std::int64_t VexloOperationManager::succesFileCount() const {
  std::int64_t v = 0;
  onQueue([&] {
    if (!state_->outputReadingReady) return;  // nothing read in this run yet
    // Files that failed verification are taken off the successes: 12 with 3 such failures gives 9,
    // and 2 with 3 gives 0 rather than -1. The subtraction is done in 64 bits.
    v = std::max<std::int64_t>(
        std::int64_t{state_->progress->counters().successCount} - state_->errors->state().verificationFailedCount, 0);
  });
  return v;
}
std::int64_t VexloOperationManager::incSuccessFileCount() const {
  std::int64_t v = 0;
  onQueue([&] {
    if (!state_->outputReadingReady) return;  // nothing read in this run yet
    v = std::max<std::int64_t>(state_->progress->counters().incSuccessCount, 0);
  });
  return v;
}
std::int64_t VexloOperationManager::failureFileCount() const {
  std::int64_t v = 0;
  onQueue([&] {
    if (!state_->outputReadingReady) return;  // nothing read in this run yet
    v = state_->errors->state().failureCount;
  });
  return v;
}
std::int64_t VexloOperationManager::syncFileCount() const {
  std::int64_t v = 0;
  onQueue([&] {
    if (!state_->outputReadingReady) return;  // nothing read in this run yet
    v = state_->progress->counters().syncFilesCountTheFly;
  });
  return v;
}
std::int32_t VexloOperationManager::syncFileCountForDedupUser() const {
  std::int32_t v = 0;
  onQueue([&] { v = static_cast<std::int32_t>(state_->syncFileCountForDedup); });
  return v;
}
std::int32_t VexloOperationManager::filesConsideredForBackup() const {
  std::int32_t v = 0;
  onQueue([&] {
    const State& s = *state_;
    // Local backups and restores are counted by the files of the operation, other backups by the
    // files found for the backup. The result is narrowed to 32 bits.
    v = static_cast<std::int32_t>(s.isLocalBackup || s.isRestore ? s.filesConsideredforOp
                                                                 : s.filesConsideredforBackup);
  });
  return v;
}
bool VexloOperationManager::mIsBackupCancel() const {
  bool v = false;
  onQueue([&] { v = state_->cancelled; });
  return v;
}

// ===== Backup set and batch files (VexloOperationManagerSetLists) ============

VexloOperationManager::Flow VexloOperationManager::diskWalkFlow() {
  // Returned as a function so that it can be set as one of the run's flows. It captures nothing
  // and works on the manager it is given.
  return [](VexloOperationManager& m) { m.startBackupSetWalk(); };
}

// On the queue (a flow of the backup start).
void VexloOperationManager::startBackupSetWalk() {
  setLists_->startBackupSetWalk();
}

void VexloOperationManager::didFoundFile(const std::string& path, std::uint64_t size) {
  setLists_->didFoundFile(path, size);
}

void VexloOperationManager::didCalculateSizeofFolder(std::uint64_t size) {
  // Adds to the sum, so a set of several folders ends up with the size of all of them.
  onQueue([&] { state_->totalBackupSize += size; });
}

void VexloOperationManager::writeRestoreSetToOperationFiles(std::vector<std::string> paths, bool smallFiles) {
  setLists_->writeRestoreSetToOperationFiles(std::move(paths), smallFiles);
}

void VexloOperationManager::writeBackupSetToOperationFiles(const std::vector<MasterRecord>& records) {
  setLists_->writeRecords(records, true);
}

void VexloOperationManager::setFolderForRelativeRestoreWrite(std::string folder) {
  onQueue([&] { state_->folderForRelativeRestoreWrite = std::move(folder); });
}
void VexloOperationManager::setShouldRestoreMirrorPath(bool on) {
  onQueue([&] { state_->shouldRestoreMirrorPath = on; });
}

bool VexloOperationManager::writeBackupSetList(const std::vector<std::string>& given, int engine, bool smallFiles) {
  return setLists_->writeBackupSetList(given, engine, smallFiles);
}

void VexloOperationManager::didEndCalculation() {
  setLists_->didEndCalculation();
}

void VexloOperationManager::enumerationDone() {
  onQueue([&] { controller_.setMEnumerationDone(true); });
}

void VexloOperationManager::exitBackupFormally() {
  onQueue([&] {
    // Cleared in the same task as the end of the run, so nothing on the queue sees a backup marked
    // as running after endRun().
    state_->backupRunning = false;
    end_->endRun();
  });
}

// The membership queries answer from the progress reader's lists: the files
// each engine completed in its current batch and the files found in sync.
bool VexloOperationManager::containsFileInBackupList(const std::string& path) const {
  bool v = false;
  // Until the readers are prepared the answer is false, because their lists have not been reset
  // for this run.
  onQueue([&] { v = state_->outputReadingReady && state_->progress->containsFileInBackupList(path); });
  return v;
}

bool VexloOperationManager::containsFileInBackupFileLists(const std::string& path, Engine engine) {
  bool v = false;
  onQueue([&] {
    // Unlike the two const queries, this one prepares the readers itself and asks through
    // takeCompletedFile() for one engine's list.
    prepareOutputReading();
    v = state_->progress->takeCompletedFile(path, engine == Engine::One ? 1 : 2);
  });
  return v;
}

bool VexloOperationManager::containsFileInSyncList(const std::string& path) const {
  bool v = false;
  onQueue([&] { v = state_->outputReadingReady && state_->progress->containsFileInSyncList(path); });
  return v;
}

std::int32_t VexloOperationManager::batchFilesWritten(bool smallFiles) const {
  std::int32_t v = 0;
  onQueue([&] { v = smallFiles ? state_->smallWritten : state_->batchesWritten; });
  return v;
}

// The total is atomic and read without the queue, so a caller does not have to wait for the task
// under way.
std::uint64_t VexloOperationManager::totalBytes() const { return totalBytes_.load(); }

// ===== Restore start and searches (VexloOperationManagerRestore) =============

// ----- Set-up ----------------------------------------------------------------------

void VexloOperationManager::setRestoreItems(Value items) {
  onQueue([&] { state_->restoreItems = std::move(items); });
}
void VexloOperationManager::setFolderSetForRelativeRestore(std::vector<std::string> folders) {
  onQueue([&] { state_->folderSetForRelativeRestore = std::move(folders); });
}
void VexloOperationManager::setFileSetForRestore(Value groups) {
  onQueue([&] { state_->fileSetForRestore = std::move(groups); });
}
void VexloOperationManager::setIsFolderVersionRestore(bool on) {
  onQueue([&] { state_->folderVersionRestore = on; });
}
void VexloOperationManager::setFolderVersion(std::int64_t version) {
  onQueue([&] { state_->folderVersion = version; });
}
bool VexloOperationManager::isRestoreSearchRunning() const {
  return restore_->isRestoreSearchRunning();
}
std::vector<std::string> VexloOperationManager::restoreSearchRoots() const {
  return restore_->restoreSearchRoots();
}

// ----- Start -----------------------------------------------------------------------

void VexloOperationManager::startRestore() {
  restore_->startRestore();
}


// ===== A Wi-Fi device's small files (VexloOperationManagerWifi) ==============

VexloOperationManager::Flow VexloOperationManager::wifiStagingFlow() {
  // The flow is created inside the class, which gives it access to the Wi-Fi helper; the code that
  // stores the flow needs to know nothing of it.
  return [](VexloOperationManager& m) { m.wifi_->stageSmallFiles(); };
}

std::string VexloOperationManager::tempDestinationPath() const {
  std::string v;
  onQueue([&] { v = state_->tempDestinationPath; });
  return v;
}

}  // namespace tarsel
