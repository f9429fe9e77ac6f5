/*
 * Runs one interactive backup or restore by turning the chosen files into numbered lists and
 * feeding those lists to two engine processes. Public calls and engine callbacks move their work
 * onto one queue, where the shared run state is changed, while a separate listing thread walks or
 * searches folders and posts what it finds. A written list wakes an engine that has not started
 * yet; when an engine ends, the decision steps choose between a retry, the next list, a wait for
 * the listing and the end of the run. The folder, executor and restore flag must be set before the
 * work folder is made, and the work folder must exist before any list can be written. Each run
 * carries a generation number that lets late work of an earlier run be dropped, and its outcome is
 * reported to the controller once.
 */
#include "daemon/two_engine/rsync_protocol/RsyncOperationManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "daemon/core/local_storage/TSSizeCalculator.h"
#include "daemon/enumeration/EnumerationSettings.h"
#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/operations/engine/TarselEngineOptionTable.h"
#include "daemon/two_engine/shared_flows/EngineSizeCheck.h"
#include "daemon/two_engine/controllers/InteractiveExclusionRules.h"
#include "daemon/two_engine/rsync_protocol/RsyncOperationRules.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "daemon/two_engine/shared_flows/TwoEngineEndDecision.h"
#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"
#include "daemon/two_engine/shared_flows/TwoEngineRetryRule.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/ControlFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/process/TSRProcessLib.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;
namespace ro = rsync_operation;

namespace {
constexpr int kTunnelPort = 43720;  // SecureTunnel::kRestoreAcceptPort: this manager's port for both kinds
// Used for the engines, the size run and the folder searches when the run has no tunnel.
constexpr int kPlainPort = 65368;
// Given to the controller in place of two_engine_outcome::kConnectionFailed; other failure texts
// are passed on as they are.
constexpr std::string_view kConnectionFailedReason =
    "Unable to continue the operation. Reason: Connection Failed. Unable to connect to the server. Try later";

// The walk's files: regular files only (a link is not sent, as before).
class RsyncWalkDelegate final : public folderEnumeratorDelegateProtocol {
 public:
  explicit RsyncWalkDelegate(std::function<void(const std::string&, std::uint64_t)> found) : found_(std::move(found)) {}
  void didFoundFile(const std::string& path, const struct stat& facts) override {
    if (!S_ISREG(facts.st_mode)) return;
    // A negative size counts as 0, because the cast to an unsigned type would turn it into a huge
    // number.
    found_(path, facts.st_size > 0 ? static_cast<std::uint64_t>(facts.st_size) : 0);
  }

 private:
  std::function<void(const std::string&, std::uint64_t)> found_;
};

// Hours are not wrapped into days: 3725 seconds gives "01:02:05" and 360000 seconds gives
// "100:00:00".
std::string hms(std::int64_t seconds) {
  char b[32];
  std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds % 3600) / 60), static_cast<long long>(seconds % 60));
  return b;
}
}  // namespace

// Holds both the settings and the facts of the current run. resetRun clears the facts but keeps
// the paths, the chosen items, the work folder, the throttle and the pause flag. The arrays of
// three are indexed by engine number, 1 or 2; slot 0 is only cleared.
struct RsyncOperationManager::State {
  bool restore = false;
  std::string accountFolder;
  std::string executor;
  std::string sourceFolder = "/";
  std::string destination;
  std::vector<std::string> backupSet;
  Value restoreItems;
  FolderSearch folderSearch;
  std::string work;  // the work folder, once made

  bool running = false;
  bool paused = false;
  bool cancelled = false;
  bool backupRunning = false;
  bool tunnel = false;
  bool maintenance = false;
  bool listingDone = false;
  // Set by StopBackupSizeCalculation. Like cancelled it blocks new lists and launches, but it does
  // not turn the outcome into a cancellation.
  bool stopped = false;
  std::string throttleValue;
  std::string throttleKey;

  // Also the number of the next list: after File_0 and File_1 it is 2.
  std::int32_t listsWritten = 0;
  // The highest list number an engine has received, -1 for none, so handedOut + 1 is the next list
  // to give out.
  std::int32_t handedOut = -1;
  bool started[3] = {false, false, false};
  // True from the launch until the posted end of that process has been handled; a retry that is
  // still waiting out its delay is not in flight.
  bool inFlight[3] = {false, false, false};
  bool retryFlag[3] = {false, false, false};
  std::int32_t retries[3] = {0, 0, 0};
  // The first line of the engine's current restore list, kept here so that a retry can use it
  // again.
  std::string parent[3];
  // Launches held back while paused: engine and whether it is a later list.
  std::vector<std::pair<int, bool>> waiting;
  std::uint64_t generation = 0;  // a new run drops the delayed work of the last one

  std::string errorText;  // the engines' collected error text (error files, verification lines)
  std::optional<std::string> ownFailure;  // the run could not be made (no local user to list with)
  std::int32_t failureCount = 0;
  // Filled from errorText at the end of the run and then taken off successCount in
  // succesFileCount.
  std::int32_t verificationFailed = 0;

  std::int32_t successCount = 0;
  std::int32_t incSuccessCount = 0;
  std::int32_t syncFilesCountTheFly = 0;
  std::uint64_t totalBackedUp = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t considered = 0;
  std::uint64_t skipped = 0;
  std::uint64_t excluded = 0;  // left out by the exclusion rules (backups)
  double syncBytes = 0;
  // Paths whose Sync size is already in syncBytes. It lasts for the whole run, while completed is
  // emptied with each new list of that engine.
  std::unordered_map<std::string, std::uint64_t> syncList;
  std::unordered_map<std::string, std::uint64_t> completed[3];
  double tillPrevious[3] = {0, 0, 0};
  std::int32_t blockCount = 0;
  Clock::Duration start{};  // the Clock's uptime at the run's start
  // Free space in MiB, lowered as lists pass the size check. No value means the quota is unknown
  // and lists are not measured.
  std::optional<double> availableQuota;

  TwoEngineOutcomeReporter reporter;
};

std::optional<double> RsyncOperationManager::freeQuotaOfRecord(const std::string& account) {
  const auto quota = AccountFiles::readQuotaRecord(account);
  // A missing record or a total that is not above zero means "unknown", which is different from a
  // free quota of 0. With a total of 5120, a use of 1000 gives 4120 and a use of 6000 gives 0.
  if (!quota || !(quota->totalMegabytes > 0)) return std::nullopt;
  return std::max(0.0, quota->totalMegabytes - quota->usedMegabytes);
}

RsyncOperationManager::RsyncOperationManager(Services services, VexloBackupRestoreHandlerProtocol& controller)
    : services_(std::move(services)),
      controller_(controller),
      state_(std::make_unique<State>()),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // These checks must precede the runners below, which dereference the clock and the spawner.
  if (!services_.clock) throw std::invalid_argument("RsyncOperationManager: no clock");
  if (!services_.spawner) throw std::invalid_argument("RsyncOperationManager: no spawner");
  // Accounts are demanded only when the effective user is root, the case in which executeBackup
  // looks up the profile's local user.
  if (!services_.accounts && ::geteuid() == 0) throw std::invalid_argument("RsyncOperationManager: no accounts");
  queue_ = std::make_unique<DispatchQueue>("RsyncOperationManager", services_.clock);
  // Both runners report to this object; engineOf tells them apart by their address.
  engineOne_ = std::make_unique<TSRProcessLib>(this, *services_.clock, *services_.spawner);
  engineTwo_ = std::make_unique<TSRProcessLib>(this, *services_.clock, *services_.spawner);
}

RsyncOperationManager::~RsyncOperationManager() {
  // The task the queue runs now (an end that led the controller to free
  // this manager) ends first: what is queued after it finds alive_ cleared.
  bool tunnel = false;
  // Clearing alive_ on the queue means no posted task is halfway through when it changes. The
  // tunnel flag is copied in the same step, since it belongs to the queue.
  onQueue([&] {
    alive_->store(false);
    tunnel = state_->tunnel;
  });
  // The listing stops at its next entry; what it still hands over finds alive_ cleared.
  stopListing();
  // The listing thread uses this object's members, so it must be over before they go; destroying a
  // std::thread that is still joinable would also end the program.
  joinListing();
  // The runners then kill what still runs; their calls find alive_ cleared.
  engineOne_.reset();
  engineTwo_.reset();
  // Comes after both runners are gone, so the tunnel is not taken away from an engine that is
  // still running.
  if (tunnel && services_.tunnel && services_.tunnel->stop) services_.tunnel->stop();
  if (queue_->isCurrent()) {
    // Freed from a task of its own queue: the queue cannot be joined from its
    // own thread. Nothing queued reaches this manager any more (alive_); the
    // queue is held until that task is over and wound down by another thread.
    trace("RsyncOperationManager: freed on its own queue; the queue is wound down from another thread");
    std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
    return;
  }
  queue_.reset();
}

// ----- Plumbing -----

void RsyncOperationManager::onQueue(const std::function<void()>& task) const {
  // A task already on the queue runs the work directly, because a synchronous call from the
  // queue's own thread would wait for itself. This lets public methods be called from controller
  // callbacks made on the queue.
  if (queue_->isCurrent()) task();
  else queue_->sync(task);
}

void RsyncOperationManager::post(std::function<void()> task) {
  // The task holds its own copy of the alive_ pointer, so the check still works after this manager
  // has been freed.
  queue_->async([alive = alive_, task = std::move(task)] {
    if (alive->load()) task();
  });
}

void RsyncOperationManager::postAfter(Clock::Duration delay, std::function<void()> task) {
  // alive_ guards only against a freed or silenced manager. It stays set from one run to the next,
  // so callers whose work belongs to one run must compare the generation themselves.
  queue_->asyncAfter(delay, [alive = alive_, task = std::move(task)] {
    if (alive->load()) task();
  });
}

void RsyncOperationManager::trace(const std::string& line) const {
  if (services_.trace) services_.trace(line);
  else MVBackupProgressLogger::progressLogger().logInteractiveTrace(line, false);
}

// Anything that is not engine one counts as engine two, so this must be called only with one of
// the two runners.
int RsyncOperationManager::engineOf(const TSRProcessLib& r) const { return &r == engineOne_.get() ? 1 : 2; }
TSRProcessLib& RsyncOperationManager::runner(int engine) const { return engine == 1 ? *engineOne_ : *engineTwo_; }

std::string RsyncOperationManager::workFile(const std::string& name) const { return state_->work + "/" + name; }

void RsyncOperationManager::writeWorkFile(const std::string& name, const std::string& text) const {
  // Without a work folder the path would begin at the root, as in "/File_0", so nothing is
  // written. A failed write is traced and not returned to the caller.
  if (state_->work.empty()) return;
  if (auto st = writeFileAtomically(workFile(name), text, 0600); !st) trace("Work file " + name + ": " + st.message());
}

void RsyncOperationManager::writeControl(const std::string& name, const std::string& text) const {
  // Used for intCancel, which is "0" after set-up, "1" once a run starts and "3" after a cancel,
  // and for MVThrottle, which holds the percentage or "-1" while paused.
  if (state_->work.empty()) return;
  if (auto st = writeControlFile(workFile(name), text, 0600); !st) trace("Control file " + name + ": " + st.message());
}

// ----- Set-up -----

void RsyncOperationManager::setRestore(bool restore) { onQueue([&] { state_->restore = restore; }); }
// These setters wait for the queue, so a value is in place on return and a start posted afterwards
// sees it.
void RsyncOperationManager::setApplicationSupportFolder(std::string f) { onQueue([&] { state_->accountFolder = f; }); }
void RsyncOperationManager::setExecutorPath(std::string p) { onQueue([&] { state_->executor = p; }); }
void RsyncOperationManager::setBackupSourceFolder(std::string f) { onQueue([&] { state_->sourceFolder = f; }); }
void RsyncOperationManager::setDestinationPath(std::string p) { onQueue([&] { state_->destination = p; }); }
void RsyncOperationManager::setFileFolderSetForOperation(std::vector<std::string> items) {
  onQueue([&] {
    state_->backupSet = std::move(items);
    state_->considered = 0;
  });
}
void RsyncOperationManager::setRestoreItems(Value items) { onQueue([&] { state_->restoreItems = std::move(items); }); }
void RsyncOperationManager::setFolderSearch(FolderSearch search) {
  onQueue([&] { state_->folderSearch = std::move(search); });
}

// ----- Work files -----

void RsyncOperationManager::createTempFilePaths() {
  onQueue([&] {
    State& s = *state_;
    if (s.accountFolder.empty()) {
      trace("No account folder: the work folder is not made");
      return;
    }
    // Its own folder, apart from "Operation/Backup|Restore" where the account's
    // scheduled and console jobs keep their lists: a start empties it, and the
    // two may run at once for one account.
    s.work = s.accountFolder + "/Operation/Interactive/" + (s.restore ? "Restore" : "Backup");
    // Emptied at every start: a list of an earlier run is never run again.
    std::error_code ec;
    fs::remove_all(s.work, ec);
    fs::create_directories(s.work, ec);
    if (ec) trace("Work folder " + s.work + ": " + ec.message());
    ::chmod(s.work.c_str(), 0700);
    ::chmod(fs::path(s.work).parent_path().c_str(), 0700);
    writeControl("intCancel", "0");
    if (!s.restore) setBandwidthThrottle();
  });
}

void RsyncOperationManager::deleteTempFilePaths() {
  onQueue([&] {
    if (state_->work.empty()) return;
    std::error_code ec;
    fs::remove_all(state_->work, ec);
  });
}

// Changes the control file only. It does not set the cancelled flag, stop the listing or report an
// outcome; cancel() does that.
void RsyncOperationManager::setCancel(bool cancelled) { onQueue([&] { writeControl("intCancel", cancelled ? "3" : "0"); }); }

std::string RsyncOperationManager::workFolder() const {
  std::string w;
  onQueue([&] { w = state_->work; });
  return w;
}

// ----- Throttle and pause -----

namespace {
// The preference key and value the daemon preferences give now.
std::pair<std::string, std::string> throttlePreference() {
  // With throttling enabled, the presence of the idle state file selects
  // BandwidthThrottleForIdleKey and its absence BandwidthThrottleAutoPauseKey. With throttling
  // off, or preferences that cannot be read, BandwidthThrottleKey stays.
  auto prefs = readPlistFile(MVLocalizedString("DeamonPreferencePath"));
  const bool idle = MVUtility::isFileExists(MVLocalizedString("SystemIdleStateFilePath"));
  std::string key = "BandwidthThrottleKey";
  if (prefs && prefs.value().isDictionary()) {
    if (const Value* on = prefs.value().get("EnableBandwidthThrottleKey"); on && on->asBool())
      key = idle ? "BandwidthThrottleForIdleKey" : "BandwidthThrottleAutoPauseKey";
  }
  // "100" remains when the preferences cannot be read or hold no value under the chosen key.
  std::string value = "100";
  if (prefs && prefs.value().isDictionary())
    if (const Value* v = prefs.value().get(key); v && !v->isNull()) value = std::to_string(v->asInteger(100));
  return {key, value};
}
}  // namespace

void RsyncOperationManager::initBandwidthThrottle() {
  onQueue([&] {
    // Unlike setBandwidthThrottle, this stores, writes and reports the value even when it has not
    // changed, which gives later calls a value to compare with.
    auto [key, value] = throttlePreference();
    state_->throttleKey = key;
    state_->throttleValue = value;
    controller_.bandwidthThrottleValueDidChanged(value, key);
    writeControl("MVThrottle", value);
    trace("initBandwidthThrottle:  Bandwidth Throttle Value " + value);
  });
}

void RsyncOperationManager::setBandwidthThrottle() {
  onQueue([&] {
    State& s = *state_;
    // While paused, MVThrottle holds "-1" and must not be overwritten by a preference change.
    // Restores are not throttled through this path.
    if (s.paused || s.restore) return;
    auto [key, value] = throttlePreference();
    // This runs after each block of backup output, so an unchanged pair ends here without a file
    // write or a controller call.
    if (key == s.throttleKey && value == s.throttleValue) return;
    s.throttleKey = key;
    s.throttleValue = value;
    writeControl("MVThrottle", value);
    controller_.bandwidthThrottleValueDidChanged(value, key);
  });
}

void RsyncOperationManager::pause(bool paused) {
  onQueue([&] {
    State& s = *state_;
    // Restores cannot be paused, and a repeated call with the same value changes nothing.
    if (s.restore || paused == s.paused) return;
    s.paused = paused;
    if (paused) {
      // Engines already running are not stopped here; the value goes into their control file, and
      // the paused flag holds back new launches.
      writeControl("MVThrottle", "-1");
      trace("Backup paused: no engine is launched until the resume");
      return;
    }
    // Puts back the value known before the pause, or "100" if none was ever read.
    writeControl("MVThrottle", s.throttleValue.empty() ? "100" : s.throttleValue);
    // The paused flag must already be false here, or launch would put each entry straight back
    // among the waiting ones.
    launchWaiting();
  });
}

bool RsyncOperationManager::isPaused() const {
  bool p = false;
  onQueue([&] { p = state_->paused; });
  return p;
}

void RsyncOperationManager::setRunningState(bool running) { onQueue([&] { state_->running = running; }); }

std::optional<std::string> RsyncOperationManager::bandWidthThrottleValue() const {
  std::optional<std::string> v;
  onQueue([&] {
    // No value is returned until a throttle has been read, even while paused; after that a pause
    // shows as "-1".
    if (!state_->throttleValue.empty()) v = state_->paused ? std::string("-1") : state_->throttleValue;
  });
  return v;
}

void RsyncOperationManager::cancleAllperformSelector() {
  // Every delayed task checks `alive_` first: once it is cleared they do nothing.
  alive_->store(false);
}

bool RsyncOperationManager::isRunning() const {
  bool r = false;
  onQueue([&] { r = state_->running; });
  return r;
}

// ----- Start -----

void RsyncOperationManager::resetRun(bool restore) {
  // The pause flag is left alone, so a backup started while paused still writes its lists but
  // holds back its engines until the resume.
  State& s = *state_;
  ++s.generation;
  s.restore = restore;
  s.running = true;
  s.cancelled = s.maintenance = s.stopped = false;
  s.backupRunning = !restore;
  s.listingDone = false;
  s.listsWritten = 0;
  // With -1, the first hand-out asks for list 0.
  s.handedOut = -1;
  for (int e = 0; e < 3; ++e) {
    s.started[e] = s.inFlight[e] = s.retryFlag[e] = false;
    s.retries[e] = 0;
    s.parent[e].clear();
    s.completed[e].clear();
    s.tillPrevious[e] = 0;
  }
  s.waiting.clear();
  s.errorText.clear();
  s.ownFailure.reset();
  s.failureCount = s.verificationFailed = 0;
  s.successCount = s.incSuccessCount = s.syncFilesCountTheFly = 0;
  s.totalBackedUp = s.totalBytes = s.considered = s.skipped = s.excluded = 0;
  s.syncBytes = 0;
  s.syncList.clear();
  s.blockCount = 0;
  s.start = services_.clock->uptime();
  s.reporter.rearm();
  // Asked for once per run. From then on sizeCheck works with its own reduced figure, not with a
  // fresh one.
  if (services_.freeQuotaMiB) s.availableQuota = services_.freeQuotaMiB();
  else s.availableQuota.reset();
  // The runners outlive a run and keep their byte counters, so without this the new percentage
  // would start from the bytes of the last run.
  for (TSRProcessLib* r : {engineOne_.get(), engineTwo_.get()}) {
    r->setCumulativeSizeForSession(0);
    r->setCumalativeIncrimaentalSkipSize(0);
    r->setCumulativeSizeTillPrevSession(0);
    r->setCumulativeIncrimaentalSkipSizeTillPrevSession(0);
  }
  // Replaces a "3" that an earlier cancel may have left, before any engine of this run is given
  // the file.
  writeControl("intCancel", "1");
  // The tunnel: decided once per run; a tunnel left from an earlier run ends first.
  s.tunnel = false;
  if (services_.tunnel && services_.tunnel->stop) services_.tunnel->stop();
  if (services_.tunnel && services_.tunnel->shouldEnableSSL && services_.tunnel->shouldEnableSSL()) {
    auto user = controller_.UserObject();
    // True only when there is an account record and the launch succeeded. The host and port of the
    // engines, size runs and folder searches follow this flag.
    s.tunnel = user && services_.tunnel->launch && services_.tunnel->launch(user->VexloServerIP());
    if (!s.tunnel) trace("The tunnel did not start: the run goes straight to the module");
  }
}

void RsyncOperationManager::startBackup() {
  // Returns at once; the result reaches the caller through the controller's callbacks.
  post([this] { executeBackup(); });
}

void RsyncOperationManager::executeBackup() {
  trace("In ExecuteBackup");
  if (state_->work.empty()) createTempFilePaths();
  resetRun(false);
  State& s = *state_;
  // An empty set ends the run without operationDidStart. No engine will end to close it, so
  // cleanUpSection is called directly.
  if (s.backupSet.empty()) {
    trace("Exit of ExecuteBackup: due to no files/folders in backupset");
    s.listingDone = true;
    cleanUpSection();
    return;
  }
  // The walk reads the user's folders with the user's rights: a profile
  // without a local user is not walked at all.
  std::optional<MeasuringUser> rights;
  // Only a root process looks up the user. Otherwise the rights stay empty and no other user is
  // named to the walker.
  if (::geteuid() == 0) {
    const std::optional<AccountEntry> account = services_.accounts->byName(controller_.profile());
    if (!account) {
      trace("No local user for the profile " + controller_.profile() + ": its backup set is not walked");
      s.ownFailure = "The profile has no local user to run its engines.";
      s.listingDone = true;
      cleanUpSection();
      return;
    }
    // A profile that belongs to root also leaves the rights empty.
    if (account->uid != 0) rights = MeasuringUser{account->name, account->uid, account->gid};
  }
  controller_.operationDidStart(*this);
  // The set, the rights and the generation are copied into the work, so the listing thread does
  // not read the run state that the queue may change meanwhile.
  startListing([this, set = s.backupSet, rights, generation = s.generation] { walkBackupSet(set, rights, generation); });
}

// On the listing thread.
void RsyncOperationManager::walkBackupSet(const std::vector<std::string>& set,
                                          const std::optional<MeasuringUser>& rights, std::uint64_t generation) {
  FolderEnumerator::Services walkServices;
  walkServices.clock = services_.clock;
  walkServices.mounts = services_.mounts;
  walkServices.rights = rights;
  walkServices.settings = EnumerationSettings{};
  auto walker = std::make_shared<FolderEnumerator>(walkServices);
  {
    // Publishes the walker so that stopListing can reach it from another thread. The lock covers
    // the pointer only, not the walk, so a stop does not wait for the walk to end.
    MutexLock g(walkMu_);
    walker_ = walker;
  }
  std::vector<std::pair<std::string, std::uint64_t>> found;
  RsyncWalkDelegate delegate([&](const std::string& path, std::uint64_t size) {
    if (listingStop_) {
      walker->stopEnumeration();
      return;
    }
    found.emplace_back(path, size);
    // A full batch goes to the lists at once: the engines start during the walk.
    if (found.size() >= ro::kBatchAt) {
      post([this, batch = std::move(found), generation]() mutable { takeWalked(std::move(batch), generation, false); });
      // A vector that was moved from has no guaranteed content, so it is cleared before the next
      // batch is collected.
      found.clear();
    }
  });
  walker->setDelegate(&delegate);
  // Covers a stop that came before the walker was published: stopListing sets the flag first, so
  // either it finds the walker or this line sees the flag.
  walker->shouldEnumerateFolder(!listingStop_);
  // The files arrive through the delegate during this call; its result is not used.
  walker->getFolderSize(set);
  walker->clearData();
  {
    MutexLock g(walkMu_);
    walker_.reset();
  }
  // Posted even when empty, because the last flag is what ends the listing on the queue.
  post([this, batch = std::move(found), generation]() mutable { takeWalked(std::move(batch), generation, true); });
}

// On the queue: walked files into the lists (what the rules leave out is
// neither considered nor sized); the last batch ends the listing.
void RsyncOperationManager::takeWalked(std::vector<std::pair<std::string, std::uint64_t>> found,
                                       std::uint64_t generation, bool last) {
  State& s = *state_;
  // Drops batches of an earlier run and those that arrive after a cancel has closed the listing.
  if (generation != s.generation || s.listingDone) return;
  if (s.cancelled || s.stopped) {
    // The listing still has to be marked as done, since an ending engine would otherwise go on
    // being told that more lists may come.
    if (last) s.listingDone = true;
    return;
  }
  std::vector<std::string> paths;
  paths.reserve(found.size());
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (auto& [path, size] : found) {
    // The size is stored under a copy of the path before the next line moves the path away.
    sizes.emplace(path, size);
    paths.push_back(std::move(path));
  }
  paths = getBackupSetAfterFiltration(paths);
  // Sums only what the rules kept, so totalBytes and considered describe the same files.
  for (const auto& p : paths) s.totalBytes += sizes[p];
  s.considered += paths.size();
  writeLists(paths, {});
  if (last) listingEnded();
}

void RsyncOperationManager::startListing(std::function<void()> work) {
  joinListing();  // an earlier run's listing, over or stopping
  // Cleared only after the join: an earlier listing that is still stopping would otherwise see
  // false and carry on. The join is also needed because assigning to a joinable std::thread ends
  // the program.
  listingStop_ = false;
  listingThread_ = std::thread(std::move(work));
}

void RsyncOperationManager::stopListing() {
  // The flag must be set before the lock is taken; a walker published later then reads it and does
  // not start.
  listingStop_ = true;
  MutexLock g(walkMu_);
  if (walker_) walker_->stopEnumeration();
}

void RsyncOperationManager::joinListing() {
  // Does nothing when no listing was started or it has already been joined.
  if (listingThread_.joinable()) listingThread_.join();
}

std::vector<std::string> RsyncOperationManager::getBackupSetAfterFiltration(const std::vector<std::string>& paths) {
  State& s = *state_;
  // The rules are built afresh for each batch of walked files.
  const auto rules = interactiveExclusionRules(services_.accounts, services_.mounts, controller_);
  if (!rules.patterns().empty()) {
    std::string list = "Files/Folders exclusion based on full/partial name:";
    for (const auto& pattern : rules.patterns()) list += "\n" + pattern;
    trace(list);
  }
  TarselOperationFileExcludeController::Skipped skipped;
  auto kept = rules.getBackupSetAfterFiltration(paths, &skipped);
  if (skipped.entries() > 0) {
    // When a whole batch is left out, its full size is counted, whatever skipped.paths holds. The
    // traced number is the total of the run so far, not of this batch.
    s.excluded += skipped.wholeBatch ? paths.size() : skipped.paths.size();
    trace(fillPlaceholders("getBackupSetAfterFiltration: %@ paths excluded", {std::to_string(s.excluded)}));
  }
  return kept;
}

void RsyncOperationManager::startRestore() {
  post([this] { executeRestore(); });
}

void RsyncOperationManager::executeRestore() {
  trace("In ExecuteRestore");
  if (state_->work.empty()) createTempFilePaths();
  resetRun(true);
  State& s = *state_;
  controller_.operationDidStart(*this);
  // Chosen files grouped by parent folder (one list per parent), here; each
  // chosen folder's files from its search, on the listing thread.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  Value folders = Value::makeArray();
  if (s.restoreItems.isArray()) {
    for (const auto& item : s.restoreItems.array()) {
      const std::string name = item.stringFor("FileName");
      const std::string type = item.stringFor("FileType");
      // Items without a name, and below those that are neither "Folder" nor "File", are passed
      // over and not counted.
      if (name.empty()) continue;
      if (type == "Folder") {
        folders.push(Value(name));
        continue;
      }
      if (type != "File") continue;
      controller_.addToRestoreSet(name);
      const fs::path p(name);
      std::string parent = p.parent_path().string();
      // A bare name such as "a.txt" has an empty parent and is taken from the root; "/docs/a.txt"
      // gives the parent "/docs" and the entry "a.txt".
      if (parent.empty()) parent = "/";
      // Only neighbouring items share a group: the parents /a, /a, /b, /a give three groups, and
      // so at least three lists.
      if (groups.empty() || groups.back().first != parent) groups.emplace_back(parent, std::vector<std::string>{});
      groups.back().second.push_back(p.filename().string());
      // A negative size counts as 0 here too, before the cast to unsigned.
      if (const Value* size = item.get("fileSize")) s.totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, size->asInteger()));
      ++s.considered;
    }
  }
  // The single files go out before any folder is searched, so an engine can already work on them
  // during the searches.
  for (const auto& [parent, names] : groups) writeLists(names, parent);
  // Without folders there is no listing thread, so the listing is closed here. The two early exits
  // below do the same, and the chosen single files are still restored.
  if (folders.size() == 0) {
    listingEnded();
    return;
  }
  if (!s.folderSearch) {
    for (const auto& f : folders.array()) trace("No restore search: the folder " + f.string() + " is left out");
    listingEnded();
    return;
  }
  const auto rights = engineRights();
  if (!rights) {
    for (const auto& f : folders.array()) trace("The folder " + f.string() + " is left out: no rights to search it with");
    listingEnded();
    return;
  }
  // The searches take the restore's own route: through the tunnel when the
  // engines go through it.
  FolderSearchRequest route;
  route.executable = s.executor;
  route.runAs = *rights;
  const auto user = controller_.UserObject();
  route.host = s.tunnel ? std::string("localhost") : (user ? user->VexloServerIP() : std::string());
  route.port = s.tunnel ? kTunnelPort : kPlainPort;
  startListing([this, folders, search = s.folderSearch, route = std::move(route), generation = s.generation] {
    listRestoreItems(folders, search, route, generation);
  });
}

// On the listing thread: each chosen folder's search, its files handed to the queue.
// It never waits for the queue: a manager freed on its queue joins it there.
void RsyncOperationManager::listRestoreItems(const Value& folders, const FolderSearch& search,
                                             const FolderSearchRequest& route, std::uint64_t generation) {
  for (const auto& folder : folders.array()) {
    if (listingStop_) break;
    const std::string name = folder.string();
    // Each search gets its own copy of the route, and only the folder differs.
    FolderSearchRequest request = route;
    request.folder = name;
    auto found = search(request);
    if (!found || !found->isArray()) {
      post([this, name] { trace("The restore search of " + name + " failed: the listing moves on"); });
      continue;
    }
    post([this, name, found = std::move(*found), generation] {
      State& s = *state_;
      // The searches can outlast their run, so results are checked again here on the queue and not
      // only where they were found.
      if (generation != s.generation || s.listingDone || s.cancelled || s.stopped) return;
      std::vector<std::string> searched;
      for (const auto& f : found.array()) {
        const std::string file = f.stringFor("FileName");
        // A name that ends in a slash is a folder entry, not a file to fetch.
        if (file.empty() || file.back() == '/') continue;
        // The found name is relative to the searched folder: "/docs" and "x/a.txt" give
        // "/docs/x/a.txt", and a folder that already ends in a slash gets no second one.
        searched.push_back((name.back() == '/' ? name : name + "/") + file);
        controller_.addToRestoreSet(searched.back());
        if (const Value* size = f.get("FileSize")) s.totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, size->asInteger()));
        ++s.considered;
      }
      // The entries are full paths, so their common parent is the root.
      if (!searched.empty()) writeLists(searched, "/");
    });
  }
  // Posted after the results, and the queue keeps the order, so the listing ends only once the
  // found files are in their lists.
  post([this, generation] {
    State& s = *state_;
    if (generation != s.generation || s.listingDone) return;
    if (s.cancelled || s.stopped) {
      s.listingDone = true;
      return;
    }
    listingEnded();
  });
}

// ----- Lists -----

void RsyncOperationManager::writeLists(const std::vector<std::string>& paths, const std::string& parent) {
  // The engine chosen for a list decides only which engine is woken by it. Lists are handed out by
  // number, so either engine may end up with it.
  for (auto& list : ro::splitIntoLists(paths)) writeList(list.engine, list.entries, parent);
}

void RsyncOperationManager::writeList(int engine, const std::vector<std::string>& entries, const std::string& parent) {
  State& s = *state_;
  const int number = s.listsWritten;
  std::string text;
  // A restore list starts with its parent folder, which handOut takes off again.
  if (s.restore) text = (parent.empty() ? "/" : parent) + "\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The list holds one path per line, so a name with a line break would be read as two entries.
    if (entries[i].find_first_of("\r\n") != std::string::npos) {
      trace("A name with a line break is left out of the list");
      continue;
    }
    text += entries[i];
    if (i + 1 < entries.size()) text += "\n";
  }
  writeWorkFile("File_" + std::to_string(number), text);
  ++s.listsWritten;
  // An engine that has started fetches further lists itself when its process ends, through
  // TryNextBatch.
  if (s.started[engine]) return;
  s.started[engine] = true;
  // The engine's first list is the oldest one not yet handed out: lists the
  // other engine has not reached yet are never passed over.
  if (handOut(engine, s.handedOut + 1)) launch(engine, false);
}

// The numbered list into the engine's source file (a restore's first line
// becomes the engine's remote parent folder). False when the list is missing.
bool RsyncOperationManager::handOut(int engine, int number) {
  State& s = *state_;
  // Reads with a limit of 64 MiB (67,108,864 bytes).
  auto text = readWholeFile(workFile("File_" + std::to_string(number)), 64u << 20);
  if (!text) {
    trace("ProcessLoadSharingForEngine: " + std::to_string(engine) + " source file not exist");
    return false;
  }
  std::string body = *text;
  if (s.restore) {
    const auto nl = body.find('\n');
    // "/docs\na.txt\nb.txt" gives the parent "/docs" and the body "a.txt\nb.txt". A text without a
    // line break is taken as the parent alone, with an empty body.
    s.parent[engine] = body.substr(0, nl);
    body = nl == std::string::npos ? std::string() : body.substr(nl + 1);
  }
  s.handedOut = std::max(s.handedOut, number);
  // A new list starts with no completed paths. A retry does not pass through here, so files it
  // reports again are not added to totalBackedUp twice.
  s.completed[engine].clear();
  writeWorkFile(engine == 1 ? "SourceA" : "SourceB", body);
  return true;
}

void RsyncOperationManager::listingEnded() {
  State& s = *state_;
  // From here on an ending engine no longer waits for more lists.
  s.listingDone = true;
  controller_.setMEnumerationDone(true);
  // No list means no engine was started, so no engine end would ever close the run.
  if (s.listsWritten == 0) {
    trace("Nothing to transfer: the run ends");
    cleanUpSection();
    return;
  }
  if (s.cancelled || s.stopped) return;
  // The whole set is listed and sized: the clients may show a percentage.
  if (!s.restore) controller_.backupsetSizeCalculationDidFinishSuccessfully();
  controller_.operationDidFinishFileListGeneration(s.totalBytes);
}

// ----- Launch -----

void RsyncOperationManager::launchWaiting() {
  // The entries are taken out first, because launch may add to the waiting list while this loop
  // runs.
  auto waiting = std::move(state_->waiting);
  state_->waiting.clear();
  for (auto [engine, later] : waiting) launch(engine, later);
}

std::optional<std::optional<ChildCredentials>> RsyncOperationManager::engineRights() const {
  // There are two levels of "none": an empty outer value makes callers start nothing, while an
  // empty inner value lets them go on without naming credentials for the child.
  return EngineSizeCheck::profileRights(services_.accounts.get(), controller_.profile(),
                                        [this](const std::string& line) { trace(line); });
}

void RsyncOperationManager::sizeCheck(int engine) {
  State& s = *state_;
  auto user = controller_.UserObject();
  // Restores and business users are not measured against the quota.
  if (s.restore || (user && user->isBusinessUser())) return;
  if (!s.availableQuota) return;  // no known free quota: nothing to measure against
  const std::string suffix = engine == 1 ? "A" : "B";
  EngineSizeCheck::Files files;
  files.source = workFile(engine == 1 ? "SourceA" : "SourceB");
  files.requestList = workFile("ApplicationFilePathInteractiveBackupList" + suffix + ".txt");
  files.incrementList = workFile("ApplicationFilePathInteractiveBackupIncList" + suffix + ".txt");
  files.sizeFile = workFile("ApplicationFilePathInteractiveBackupSize" + suffix + ".txt");
  if (s.work.empty()) return;
  // Like the engines, the size run has the profile user's rights only.
  const auto rights = engineRights();
  if (!rights) return;
  EngineSizeCheck::Run run;
  run.executable = s.executor;
  run.engineOne = engine == 1;
  run.port = std::to_string(s.tunnel ? kTunnelPort : kPlainPort);
  run.account = user ? user->UserName() : "";
  run.host = s.tunnel ? std::string("localhost") : (user ? user->VexloServerIP() : "");
  run.destination = s.destination;
  run.password = user ? MervoExtension::decryptedString(user->Password()) : "";
  run.environment = services_.engineEnvironment ? *services_.engineEnvironment : Environment::current();
  run.runAs = *rights;
  run.workingDirectory = s.work;
  const EngineSizeCheck check(*services_.spawner, [this](const std::string& line) { trace(line); });
  // If the measuring run fails, the list stays as it is and the engine is started anyway.
  if (!check.measure(run, files)) return;
  const auto out = check.fitToQuota(files, EngineSizeCheck::measuredMiB(files), *s.availableQuota);
  // Both engines draw on this one figure, so what one list uses up is no longer there for the
  // next, whichever engine gets it.
  s.availableQuota = out.available;
  if (out.verdict != EngineSizeCheck::Verdict::Trimmed) return;
  // Counts entries cut for lack of quota; those left out by the exclusion rules are in excluded.
  s.skipped += out.dropped;
  trace("The list of engine " + std::to_string(engine) + " was cut to the free quota: " +
        std::to_string(out.dropped) + " entries skipped");
}

void RsyncOperationManager::launch(int engine, bool later) {
  State& s = *state_;
  // The common gate for first lists, later lists, retries and launches released by a resume.
  if (s.cancelled || s.stopped) return;
  if (s.paused) {
    // No engine starts while paused (never a negative bandwidth limit): the
    // resume launches it.
    s.waiting.emplace_back(engine, later);
    trace("Engine " + std::to_string(engine) + " waits for the resume");
    return;
  }
  const std::string source = workFile(engine == 1 ? "SourceA" : "SourceB");
  if (!fs::exists(source)) {
    trace("ProcessLoadSharingForEngine: " + std::to_string(engine) + " source file not exist");
    return;
  }
  // Must run before the engine starts, since it may shorten the very source file the engine is
  // about to read.
  sizeCheck(engine);
  auto user = controller_.UserObject();
  if (!user) {
    trace("No account record: no engine is started");
    return;
  }
  const auto rights = engineRights();
  if (!rights) return;
  const std::optional<ChildCredentials> runAs = *rights;
  const std::string errorFile = workFile(engine == 1 ? "ErrorA" : "ErrorB");
  std::error_code ec;
  // Removes text left by an earlier process, so that the end handler reads only what this one
  // wrote.
  fs::remove(errorFile, ec);
  two_engine_command_line::Facts f;
  f.kind = s.restore ? two_engine_command_line::Kind::RsyncRestore : two_engine_command_line::Kind::RsyncBackup;
  f.laterBatch = later;
  f.tunnel = s.tunnel;
  f.executable = s.executor;
  f.engineListFile = source;
  f.errorFile = errorFile;
  f.cancelFile = workFile("intCancel");
  f.portOption = engineOption(EngineOption::Port, std::to_string(s.tunnel ? kTunnelPort : kPlainPort));
  f.userName = user->UserName();
  f.server = user->VexloServerIP();
  f.destinationFolder = s.destination;
  // The percentage is read from the control file at each launch, so a changed throttle counts from
  // the next list or retry at the latest.
  f.bandwidthLimit = TarselEngineOptionTable::bandwidthLimitForPercentage(
      TarselEngineOptionTable::throttlePercentage(workFile("MVThrottle")));
  f.restoreBase = s.parent[engine];
  // In a restore, the folder set by setBackupSourceFolder is where the files go.
  f.restoreTarget = s.sourceFolder;
  auto args = two_engine_command_line::arguments(f);
  TSRProcessLib& r = runner(engine);
  // Moves the ended session into the earlier total before the counter restarts: 500 from before
  // and 300 from the last session become 800 and 0. Their sum is unchanged, so the percentage does
  // not jump back.
  r.setCumulativeSizeTillPrevSession(r.cumulativeSizeTillPrevSession() + r.cumulativeSizeForSession());
  r.setCumulativeSizeForSession(0);
  r.setCumulativeIncrimaentalSkipSizeTillPrevSession(r.cumulativeIncrimaentalSkipSizeTillPrevSession() +
                                                      r.cumalativeIncrimaentalSkipSize());
  r.setCumalativeIncrimaentalSkipSize(0);
  // The password in this engine's environment only.
  Environment env = services_.engineEnvironment ? *services_.engineEnvironment : Environment::current();
  // rsync takes the password from RSYNC_PASSWORD, so it is not among the facts that build the
  // command line.
  env = env.with({{"SHELL", "/bin/sh"}, {"RSYNC_PASSWORD", MervoExtension::decryptedString(user->Password())}});
  r.setEnvironment(env);
  r.setRunAs(runAs);
  r.setArguments(args);
  trace("Engine " + std::to_string(engine) + ": " + two_engine_command_line::tracedCommandLine(args));
  // Set before the start. The end of the process is posted to this same queue, so it is handled
  // only after this launch has returned.
  s.inFlight[engine] = true;
  // The value runs against the name: true is sent when an engine starts and false once its end has
  // been handled.
  controller_.setEnginesStopped(true);
  r.startProcess();
}

// ----- Engine output -----

void RsyncOperationManager::updateProgress(const std::string& text, TSRProcessLib& engine) {
  // Only the engine number and a copy of the text travel to the queue; the runner is looked up
  // again there, so no reference to it is kept.
  const int e = engineOf(engine);
  post([this, e, text] {
    State& s = *state_;
    const std::uint64_t total = s.totalBytes;
    Value progress = Value::makeDictionary({{"totalFileCount", Value(std::to_string(s.considered))}});
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      const std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      auto p = ro::readProgressLine(line, s.restore);
      // Lines that are not progress lines are skipped and do not count towards the reporting
      // rhythm below.
      if (!p) continue;
      std::string status = "Inprogress";
      TSRProcessLib& r = runner(e);
      if (p->mode == ro::Mode::Sync) {
        // A Sync line counts as a success as soon as it is seen; the other modes are counted
        // further down, once the file is complete.
        ++s.syncFilesCountTheFly;
        ++s.incSuccessCount;
        status = "Done";
      }
      // A file already completed in this list no longer moves the session counters, so repeated
      // lines for it leave the progress as it was.
      if (!s.completed[e].count(p->path)) {
        r.setCumulativeSizeForSession(p->sessionBytes);
        r.setCumalativeIncrimaentalSkipSize(p->cumulativeSize);
      }
      if (p->complete()) {
        if (!s.restore) {
          // A file's size is added once per list, and not at all if the file was already counted
          // as synced.
          if (p->mode != ro::Mode::Sync && !s.syncList.count(p->path) && !s.completed[e].count(p->path)) {
            s.totalBackedUp += p->size;
            s.completed[e][p->path] = p->size;
          }
          // emplace reports whether the path was new, so the same synced file seen again adds no
          // bytes.
          if (p->mode == ro::Mode::Sync && s.syncList.emplace(p->path, p->size).second) s.syncBytes += static_cast<double>(p->size);
        }
        if (p->mode != ro::Mode::Sync) ++s.successCount;
        status = "Done";
      }
      progress.set("fileTransferedStatus", Value(status));
      progress.set("filename", Value(p->path));
      progress.set("filesize", Value(MVUtility::quotaUsedFormatedSizeAsString(p->size)));
      progress.set("tansferMode", Value(ro::modeText(p->mode, s.restore)));
      // A readable progress line shows that the engine is working, which withdraws a retry asked
      // for earlier.
      s.retryFlag[e] = false;
      // Adds the synced bytes to the current and earlier sessions of both engines. With 100
      // synced, sessions of 200 and 300 and 400 from earlier lists, done is 1000.
      const double done = s.syncBytes + engineOne_->cumulativeSizeForSession() + engineTwo_->cumulativeSizeForSession() +
                          engineOne_->cumulativeSizeTillPrevSession() + engineTwo_->cumulativeSizeTillPrevSession();
      const auto shown = ro::shownPercentage(done, total);
      // With everything transferred, open retry requests of both engines are dropped.
      if (shown.percentage >= 100) s.retryFlag[1] = s.retryFlag[2] = false;
      char pct[16];
      std::snprintf(pct, sizeof pct, "%.0f", shown.percentage);
      progress.set("percentage", Value(std::string(pct)));
      const std::string doneText = MVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(shown.bytes));
      const std::string totalText = MVUtility::quotaUsedFormatedSizeAsString(total);
      progress.set("cumulativetransfersize", Value(doneText));
      progress.set("totalsize", Value(totalText));
      // At least one second, so the estimate is not worked out from an elapsed time of zero.
      const auto elapsed = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(services_.clock->uptime() - s.start).count());
      if (p->rate) {
        // The engine's own rate, never a made-up figure.
        progress.set("transferSpeed", Value(doneText + " out of " + totalText + " (" + *p->rate + ")"));
        progress.set("speed", Value(*p->rate));
      }
      progress.set("estimatedTime",
                   Value(hms(ro::estimatedSeconds(elapsed, static_cast<double>(total) - done, done))));
      progress.set("elapsedtime", Value(hms(elapsed)));
      if (p->complete() || s.blockCount % 3 == 0) {
        controller_.operationDidReceiveData(progress, *this);
        s.blockCount = 0;
      }
      ++s.blockCount;
    }
    // Running after each block of output, this brings a changed preference into MVThrottle while
    // the engines are still at work.
    if (!s.restore) setBandwidthThrottle();
  });
}

void RsyncOperationManager::getError(const std::string& text, TSRProcessLib& engine) {
  const int e = engineOf(engine);
  // Read before the post, because the runner may already have been started again by the time the
  // task runs.
  const int status = engine.terminationStatus();
  post([this, e, text, status] {
    State& s = *state_;
    trace("ERROR : " + ro::replaceEngineName(text, "Tarsel_Int_001"));
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    // Text of line breaks alone is ignored, as are errors that arrive after a cancel.
    if (t.empty() || s.cancelled) return;
    if (t.find("account is under maintenance") != std::string::npos) s.maintenance = true;
    if (ro::asksForRetry(t, status, s.maintenance)) s.retryFlag[e] = true;
    // A verification failure on standard error joins the collected text, so
    // the end of the run counts it (and takes it off the successes); other
    // standard-error text is not counted: a failure is counted once, from
    // the error file.
    if (t.find("failed verification -- update") != std::string::npos) {
      std::string c = ro::replaceEngineName(text, "Tarsel_Int_001");
      // Each message ends its own line, so that the text can be parsed together with that of the
      // error files.
      if (c.back() != '\n') c += "\n";
      s.errorText += c;
    }
    if (auto line = ro::sessionLineForStandardError(ro::replaceEngineName(t, "Tarsel_Int_001"))) {
      const std::string path = s.restore ? controller_.mRestoreSessionFilePath() : controller_.mBackupSessionFilePath();
      if (path.empty()) trace("Session log: " + *line);
      else MVBackupProgressLogger::progressLogger().writeSessionLog(*line, path, true);
    }
  });
}

void RsyncOperationManager::processFinishedOfEngine(TSRProcessLib& engine) {
  const int e = engineOf(engine);
  // Taken now for the same reason as in getError: a later launch would replace it.
  const int status = engine.terminationStatus();
  post([this, e, status] {
    State& s = *state_;
    // Cleared first, so that neither the decision below nor a cancel takes this engine for a
    // running one.
    s.inFlight[e] = false;
    // The error file of this run, read once.
    if (!s.cancelled && !s.maintenance) {
      const std::string file = workFile(e == 1 ? "ErrorA" : "ErrorB");
      if (auto text = readWholeFile(file, 16u << 20); text && !text->empty()) {
        std::string t = *text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        if (t.find("account is under maintenance") != std::string::npos) {
          s.maintenance = true;
          // During maintenance a retry is pointless for either engine, so both requests are
          // withdrawn.
          s.retryFlag[1] = s.retryFlag[2] = false;
        }
        if (ro::asksForRetry(t, status, false)) s.retryFlag[e] = true;
        s.errorText += ro::replaceEngineName(*text, s.executor) + "\n";
      }
      std::error_code ec;
      // Removing the file keeps its text from being added to errorText, and so counted, a second
      // time.
      fs::remove(file, ec);
    }
    // A run that failed without a word still asks for a retry.
    if (status != 0 && !s.cancelled && !s.maintenance && !s.retryFlag[e] && s.errorText.empty()) s.retryFlag[e] = true;
    engineEnded(e);
    controller_.setEnginesStopped(false);
  });
}

// ----- Engine end -----

void RsyncOperationManager::engineEnded(int e) {
  State& s = *state_;
  const int other = e == 1 ? 2 : 1;
  // Collects the facts, lets decide() order the steps and works through them. A step that returns
  // settles the matter; one that breaks passes on to the next.
  two_engine_end::Facts f;
  f.engineTwo = e == 2;
  f.retryLimitEnded = s.reporter.hasReported();
  f.cancelled = s.cancelled;
  f.underMaintenance = s.maintenance;
  f.ownRetryRequested = s.retryFlag[e];
  f.otherRetryRequested = s.retryFlag[other];
  f.ownRetryCount = s.retries[e];
  f.otherRetryCount = s.retries[other];
  f.otherRunning = s.inFlight[other];
  f.backupRunning = s.backupRunning;
  f.restore = s.restore;
  f.gatheringDone = s.listingDone;
  f.batchesWritten = s.listsWritten;
  f.batchesHandedOut = s.handedOut;
  for (auto step : two_engine_end::decide(f)) {
    using enum two_engine_end::Step;
    switch (step) {
      case IgnoreAfterRetryLimit:
      case Ignore: trace("cleanUpSection---- already Called"); return;
      case StopAll:
        stopEngines();
        cleanUpSection();
        return;
      case RetryAfterLongWait:
      case RetryAfterShortWait: {
        // Kept because the tunnel decision and the trace use the count from before this retry.
        const std::int32_t before = s.retries[e];
        s.retries[e] = two_engine_retry::next(s.retries[e], s.retries[other]).count;
        if (ro::leavesTunnel(before, s.tunnel)) {
          // Repeated failures through the tunnel: both engines go straight
          // to the module from here on, and later runs leave the tunnel off.
          trace("Leaving the tunnel after " + std::to_string(before + 1) + " retries of engine " + std::to_string(e));
          if (services_.tunnel && services_.tunnel->stop) services_.tunnel->stop();
          s.tunnel = false;
          if (services_.tunnel && services_.tunnel->disableSSL) services_.tunnel->disableSSL();
          if (s.inFlight[other]) {
            // The other engine was launched with the tunnel's address, so it is stopped and marked
            // for a retry; its next launch reads the cleared flag and goes direct.
            runner(other).stopProcess();
            s.retryFlag[other] = true;
          }
        }
        const auto wait = step == RetryAfterLongWait ? two_engine_retry::kLongWait : two_engine_retry::kShortWait;
        trace("Retrying block -- " + std::to_string(e));
        // Compared when the delay is over, so a retry cannot start an engine in a run begun
        // meanwhile.
        const auto gen = s.generation;
        postAfter(wait, [this, e, gen] {
          if (state_->generation == gen) retryEngine(e);
        });
        return;
      }
      case EndRetriesUsedUp:
      case EndRun:
        stopEngines();
        cleanUpSection();
        return;
      case WaitAndDecideAgain: {
        trace("processFinishedOfEngine Afer Delay 5 - Enumeration in progress");
        const auto gen = s.generation;
        postAfter(std::chrono::seconds(5), [this, e, gen] {
          // Decides again with fresh facts: by then more lists may have been written or the
          // listing may have ended.
          if (state_->generation == gen) engineEnded(e);
        });
        return;
      }
      case TryNextBatch: {
        const int next = s.handedOut + 1;
        // If no further list is written yet, or its file cannot be read, the steps after this one
        // decide.
        if (next < s.listsWritten && handOut(e, next)) {
          launch(e, true);
          return;
        }
        break;
      }
      case CancelSearch:
      case NoteOrdinaryDone:
      case BeginSmallPass:
      case TrySmallBatch:
      // These steps need no action in this manager, so the loop moves on to the next one.
      case StartSmallPassEndCheck: break;
      case Exit: trace("Exit of processFinishedOfEngine:  "); return;
    }
  }
}

void RsyncOperationManager::retryEngine(int e) {
  State& s = *state_;
  // Checked again because a cancel or a reported outcome may have come during the wait.
  if (s.cancelled || s.reporter.hasReported()) return;
  s.retryFlag[e] = false;
  controller_.operationStartedRetrying(*this);
  // Runs the source file the engine already has; no new list is taken, so handedOut stays as it
  // is.
  launch(e, true);
}

void RsyncOperationManager::stopEngines() {
  // inFlight is not cleared here; that happens when the stopped process reports its end.
  for (int e : {2, 1})
    if (state_->inFlight[e]) runner(e).stopProcess();
}

void RsyncOperationManager::cleanUpSection() {
  State& s = *state_;
  // Several paths lead here, such as both engines ending or a cancel during a retry wait. resetRun
  // rearms the reporter for the next run.
  if (s.reporter.hasReported()) {
    trace("cleanUpSection---- already Called");
    return;
  }
  // The collected error text, counted once for the whole operation.
  const auto pass = ro::parseErrorText(s.errorText);
  s.failureCount = pass.failures;
  s.verificationFailed = pass.verificationFailures;
  // Maintenance may show up only in the collected text, so it is set before the outcome facts are
  // filled in.
  if (pass.maintenance) s.maintenance = true;
  const std::string log = s.restore ? controller_.mRestoreSessionFilePath() : controller_.mBackupSessionFilePath();
  for (const auto& [path, reason] : pass.reasons) {
    const std::string line = "Error: " + path + " " + reason;
    if (log.empty()) trace("Session log: " + line);
    else MVBackupProgressLogger::progressLogger().writeSessionLog(line, log, true);
  }
  two_engine_outcome::Facts f;
  f.restore = s.restore;
  f.ownFailure = s.ownFailure;
  f.cancelled = s.cancelled;
  f.underMaintenance = s.maintenance;
  f.retryCountOne = s.retries[1];
  f.retryCountTwo = s.retries[2];
  f.failureCount = s.failureCount;
  f.filesConsidered = static_cast<std::int64_t>(s.considered);
  f.filesAccounted = -1;  // used-up retries always end in the connection failure
  // Cleared before the report, so a controller that asks isRunning() from its callback gets false.
  s.running = false;
  s.backupRunning = false;
  TwoEngineOutcomeSinks sinks;
  sinks.finished = [&] { controller_.operationDidFinishSuccessfully(*this); };
  sinks.failed = [&](const std::string& m) {
    controller_.operationDidFailWithError(
        m == two_engine_outcome::kConnectionFailed ? std::string(kConnectionFailedReason) : m, *this);
  };
  sinks.cancelled = [&] { controller_.operationDidCancel(*this); };
  sinks.overQuota = [&](const std::string& m) { controller_.operationDidFailWithOverQuota(m); };
  sinks.trace = [&](const std::string& line) { trace(line); };
  // The tunnel ends with the operation.
  if (s.tunnel && services_.tunnel && services_.tunnel->stop) services_.tunnel->stop();
  s.reporter.report(f, sinks);
}

// ----- Cancel -----

void RsyncOperationManager::cancel() {
  State& s = *state_;
  // The listing stops at its next entry; nothing here waits for it.
  stopListing();
  writeControl("intCancel", "3");
  // From here on launch, takeWalked and a delayed retry refuse to do anything.
  s.cancelled = true;
  s.listingDone = true;
  s.retries[1] = s.retries[2] = 0;
  // Launches held back by a pause are dropped, so a later resume does not start them.
  s.waiting.clear();
  // Read before the stop requests. If an engine runs, its end closes the run. If none does, for
  // example during the wait before a retry, the last line of this method closes it.
  const bool anyRunning = s.inFlight[1] || s.inFlight[2];
  stopEngines();
  // Nothing runs: no engine end will come to end the run, so it ends now.
  if (!anyRunning) cleanUpSection();
}

void RsyncOperationManager::CancelBackupProcess() {
  onQueue([&] {
    trace("Start of CancelBackupProcess:  ");
    cancel();
  });
}

void RsyncOperationManager::CancelRestoreProcess() {
  onQueue([&] {
    trace("Start of CancelRestoreProcess: ");
    // Backup and restore are cancelled in the same way; only the trace differs.
    cancel();
  });
}

void RsyncOperationManager::StopBackupSizeCalculation() {
  onQueue([&] {
    // Set before the stops, so that batches already posted are dropped. This method itself reports
    // no outcome to the controller.
    state_->stopped = true;
    stopListing();
    stopEngines();
  });
}

// ----- Counts -----

std::int64_t RsyncOperationManager::succesFileCount() const {
  std::int64_t v = 0;
  // With 10 successes and 2 failed verifications this gives 8. The verification count is filled in
  // at the end of the run, so until then the plain success count is returned.
  onQueue([&] { v = std::max<std::int64_t>(0, state_->successCount - state_->verificationFailed); });
  return v;
}
std::int64_t RsyncOperationManager::incSuccessFileCount() const {
  std::int64_t v = 0;
  onQueue([&] { v = std::max<std::int32_t>(0, state_->incSuccessCount); });
  return v;
}
std::int64_t RsyncOperationManager::failureFileCount() const {
  std::int64_t v = 0;
  // Stays 0 during a run, because failures are counted when cleanUpSection parses the collected
  // text.
  onQueue([&] { v = state_->failureCount; });
  return v;
}
std::int64_t RsyncOperationManager::syncFileCount() const {
  std::int64_t v = 0;
  onQueue([&] { v = state_->syncFilesCountTheFly; });
  return v;
}
std::int32_t RsyncOperationManager::filesConsideredForBackup() const {
  std::int32_t v = 0;
  // The same count as filesConsideredforOp, narrowed to 32 bits.
  onQueue([&] { v = static_cast<std::int32_t>(state_->considered); });
  return v;
}
std::uint64_t RsyncOperationManager::mTotalBackedupSize() const {
  std::uint64_t v = 0;
  onQueue([&] { v = state_->totalBackedUp; });
  return v;
}
std::uint64_t RsyncOperationManager::filesConsideredforOp() const {
  std::uint64_t v = 0;
  onQueue([&] { v = state_->considered; });
  return v;
}
bool RsyncOperationManager::isExcludedFromBackupSet() const {
  bool v = false;
  // True once the rules have left out at least one path in the current or last run.
  onQueue([&] { v = state_->excluded > 0; });
  return v;
}
std::uint64_t RsyncOperationManager::skippedFileCount() const {
  std::uint64_t v = 0;
  onQueue([&] { v = state_->skipped; });
  return v;
}
std::int32_t RsyncOperationManager::retryCount(int engine) const {
  std::int32_t v = 0;
  // Any number other than 1 reads the count of engine two.
  onQueue([&] { v = state_->retries[engine == 1 ? 1 : 2]; });
  return v;
}
bool RsyncOperationManager::usesTunnel() const {
  bool v = false;
  // May change from true to false within a run, when repeated retries make the engines leave the
  // tunnel.
  onQueue([&] { v = state_->tunnel; });
  return v;
}
bool RsyncOperationManager::hasReportedOutcome() const { return state_->reporter.hasReported(); }

}  // namespace tarsel
