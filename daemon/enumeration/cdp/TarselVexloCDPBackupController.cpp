/*
 * Turns file change records for one bound account and profile into continuous backups. The filter
 * delivers records to updateCDP, which collects the paths in scope in a set; a repeating timer
 * drains that set through checkCDP and startCDPBackup or, for account type 1, asks for a backup to
 * be initiated. Bindings, settings messages and resets replace the filter, the timer or both,
 * while isCDPRunning_ and isResettingWatcher_ tell checkCDP when to stand down. lifecycleMu_ is
 * taken before the other locks, and mu_ and changesMu_ are not held together.
 */
#include "daemon/enumeration/cdp/TarselVexloCDPBackupController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/enumeration/RepeatingTimerThread.h"
#include "daemon/enumeration/dedup/ScheduledBackupRule.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireLoop.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr auto kTimerStartPause = std::chrono::seconds(5);
constexpr auto kPauseBeforeNewWatcher = std::chrono::seconds(1);
// While a backup runs, up to 999 collected paths wait in memory; from 1000 on, checkCDP moves them
// to the deferred-change file.
constexpr std::size_t kDeferAtRunningBackup = 1000;
// In seconds, so a Frequency of 60 minutes (3600) is the largest accepted where this limit is
// tested, and 61 (3660) is refused.
constexpr std::int64_t kLongestInterval = 3600;

std::string joined(const std::vector<std::string>& paths, const char* separator) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : separator) + p;
  return out;
}

std::string lowered(std::string text) {
  // The parameter is unsigned char because tolower is undefined for the negative values a plain
  // char can hold in UTF-8 text.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A value of the state file: text (or a number) read as a whole integer.
std::optional<std::int64_t> integerValue(const Value* v) {
  if (!v) return std::nullopt;
  if (v->isInteger() || v->isBool()) return v->asInteger();
  if (!v->isString()) return std::nullopt;
  const std::string& s = v->string();
  if (s.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long n = std::stoll(s, &used);
    // The number must reach the last character: "5" gives 5, but "5 min" stops after one of five
    // characters and gives nothing. Words, and numbers too large for long long, make stoll throw
    // and give nothing too.
    if (used != s.size()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

// The folder of the deferred-change file: root's, 0700; an entry of another
// kind or owner standing there (a link) is replaced.
bool makePrivateFolder(const std::string& folder) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test, and remove_all
  // then deletes the link and not its target. The owner must be the daemon's effective user.
  if (::lstat(folder.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return false;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The result is judged by what now stands at the path, not by the error code of
  // create_directories. The chmod that follows also tightens a folder that existed with a wider
  // mode.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

TarselVexloCDPBackupController::TarselVexloCDPBackupController(Services services) : services_(std::move(services)) {
  requireClock(services_.clock, "TarselVexloCDPBackupController");
  (void)requireLoop(services_.watch.watcher.deliveryLoop, "TarselVexloCDPBackupController");
  // The filter is built from services_.watch each time it is replaced, so the shared account kinds
  // and clock are filled in once here and reach each later CDPController.
  if (!services_.watch.accountKinds) services_.watch.accountKinds = services_.accountKinds;
  if (!services_.watch.clock) services_.watch.clock = services_.clock;
  excludeController_ = std::make_unique<TarselOperationFileExcludeController>(
      TarselOperationFileExcludeController::Services{services_.watch.accounts, services_.watch.mounts});
}

TarselVexloCDPBackupController::~TarselVexloCDPBackupController() {
  // The timer callbacks and the filter hold a bare pointer to this object, so both are shut down
  // before the members they use are destroyed.
  stopCDPController();
}

Clock& TarselVexloCDPBackupController::clock() const { return *services_.clock; }

std::int32_t TarselVexloCDPBackupController::accountType(const std::string& user) const {
  return services_.accountKinds ? services_.accountKinds->typeOfUser(user) : 0;
}

void TarselVexloCDPBackupController::setDaemonController(TarselDaemonController* controller) {
  MutexLock lock(mu_);
  daemonController_ = controller;
}

std::string TarselVexloCDPBackupController::userName() const {
  MutexLock lock(mu_);
  return userName_;
}

std::string TarselVexloCDPBackupController::profileName() const {
  MutexLock lock(mu_);
  return profileName_;
}

bool TarselVexloCDPBackupController::hasRunningWatcher() const {
  MutexLock lock(mu_);
  return cdpController_ != nullptr;
}

// The filter stays owned by this object. The pointer does not keep it alive, so it must not be
// kept across a stop, reset or new binding.
CDPController* TarselVexloCDPBackupController::cdpController() {
  MutexLock lock(mu_);
  return cdpController_.get();
}

bool TarselVexloCDPBackupController::hasTimer() const {
  MutexLock lock(mu_);
  return cdpTimer_ && cdpTimer_->hasTimer();
}

std::vector<std::string> TarselVexloCDPBackupController::collectedChanges() const {
  MutexLock lock(changesMu_);
  return {cdpChanges_.begin(), cdpChanges_.end()};
}

std::vector<std::string> TarselVexloCDPBackupController::backupSetArray() const {
  MutexLock lock(mu_);
  return backupSetArray_;
}

std::int64_t TarselVexloCDPBackupController::intervalForFrequency(const std::optional<std::int64_t>& frequency) {
  if (!frequency) return 0;
  if (*frequency == 1) return 30;
  // Keeps the multiplication below from overflowing. Such a value becomes 0, which the later tests
  // for an interval below 1 refuse; an ordinary value such as 5 gives 300 seconds.
  if (*frequency > INT64_MAX / 60 || *frequency < INT64_MIN / 60) return 0;
  return *frequency * 60;
}

// ---------------------------------------------------------------------------
// Files

TarselVexloCDPBackupController::StateFile TarselVexloCDPBackupController::readStateFile(
    const std::string& user) const {
  StateFile state;
  if (!UserFiles::isNameComponent(user) || !services_.watch.accounts) return state;
  auto file = AccountSettingsFiles::readDictionary(*services_.watch.accounts, "CDPFilePath", user);
  if (!file) return state;
  // A missing or unreadable "Enabled" counts as 0, so protection is off by default. Frequency
  // stays empty in that case and becomes interval 0.
  state.enabled = integerValue(file->get("Enabled")).value_or(0);
  state.frequency = integerValue(file->get("Frequency"));
  state.contents = *file;
  return state;
}

std::string TarselVexloCDPBackupController::deferredChangeFilePath() const {
  const std::string user = userName();
  if (!UserFiles::isNameComponent(user)) return {};
  // Only the account name goes into the path, not the profile, so bindings of one account to
  // different profiles share this file. An empty result means that there is no usable file name,
  // and callers must test for it.
  return fillPlaceholders(MVLocalizedString("CDPTempFile"), {user});
}

std::optional<Value> TarselVexloCDPBackupController::readBackupSetFile(std::string* lmd) const {
  std::string user, profile;
  {
    MutexLock lock(mu_);
    user = userName_;
    profile = profileName_;
  }
  if (lmd) lmd->clear();
  if (!services_.watch.accounts || !UserFiles::isNameComponent(user)) return std::nullopt;
  const auto home = services_.watch.accounts->homeOf(profile);
  if (!home) return std::nullopt;
  const std::string path = fillPlaceholders(MVLocalizedString("BackupsetPath"), {*home, user});
  struct stat st {};
  // The stamp is an equality token, not a number to be ordered: 1700000000 s and 5 ns give
  // "1700000000.5". It is taken before the read, and it is filled even if the content then proves
  // unreadable; without a file it stays empty.
  if (lmd && ::lstat(path.c_str(), &st) == 0)
    *lmd = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  auto file = UserFiles::readPlist(path);
  if (!file || !file->isArray()) return std::nullopt;
  return file;
}

namespace {
std::vector<std::string> pathsOf(const std::optional<Value>& array) {
  std::vector<std::string> out;
  if (!array) return out;
  for (const auto& v : array->array())
    if (v.isString() && !v.string().empty()) out.push_back(v.string());
  return out;
}
}  // namespace

void TarselVexloCDPBackupController::updateBackupSetArray() {
  std::string lmd;
  // Read before mu_ is taken, because readBackupSetFile locks mu_ itself. An unreadable file gives
  // an empty list, with which doesExistInBackupSet finds no path in scope.
  auto paths = pathsOf(readBackupSetFile(&lmd));
  MutexLock lock(mu_);
  backupSetArray_ = std::move(paths);
  lmdOfBackupSetFile_ = lmd;
}

bool TarselVexloCDPBackupController::isBackupSetChanged() {
  std::string lmd;
  const auto paths = pathsOf(readBackupSetFile(&lmd));
  MutexLock lock(mu_);
  // Both the stamp and the list must differ, so a file rewritten with the same entries causes no
  // reset. The order of entries counts as a difference.
  return lmd != lmdOfBackupSetFile_ && paths != backupSetArray_;
}

void TarselVexloCDPBackupController::writeCDPFilesToTempFileList() {
  const std::string path = deferredChangeFilePath();
  if (path.empty()) return;
  std::vector<std::string> paths = collectedChanges();
  if (paths.empty()) return;
  if (!makePrivateFolder(fs::path(path).parent_path().string())) {
    daemonTrace("Could not make the folder of the deferred continuous-protection changes: " + path);
    return;
  }
  const std::string text = joined(paths, "\n");
  bool written = false;
  struct stat st {};
  // A new file is written whole in one atomic step; an existing one is appended to, so that
  // changes deferred earlier are kept. An entry that is not a regular file is left alone and the
  // paths stay collected.
  if (::lstat(path.c_str(), &st) != 0) {
    written = writeFileAtomically(path, text, 0600).isOk();
  } else if (S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The existing text has no newline at its end, so the separator goes in front; otherwise the
      // last old path and the first new one would join into one line.
      const std::string tail = "\n" + text;
      // A short write counts as a failure and leaves the paths in the set. Lines repeated by a
      // later attempt do no harm, since reading them back inserts into a set.
      written = ::write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
  }
  if (!written) {
    daemonTrace("Could not keep the continuous-protection changes in " + path + "; they stay collected");
    return;
  }
  // Only what the file now holds leaves the set: paths collected meanwhile stay.
  MutexLock lock(changesMu_);
  for (const auto& p : paths) cdpChanges_.erase(p);
}

void TarselVexloCDPBackupController::cdpFilesFromTempFileList() {
  const std::string path = deferredChangeFilePath();
  if (path.empty()) return;
  auto text = UserFiles::read(path);
  if (!text) return;
  ::unlink(path.c_str());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "/a", an empty line and "/b" (six bytes) start moves 0, 3, 4, 7: the empty line is skipped
  // and 7 ends the loop. Clamping the search result to the size takes in a last line without a
  // newline.
  while (start <= text->size()) {
    const std::size_t end = std::min(text->find('\n', start), text->size());
    std::string line = text->substr(start, end - start);
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  std::vector<std::string> kept;
  // The scope test locks mu_ and touches the disk, so it runs before changesMu_ is taken. It is
  // repeated because the backup set or the excludes may have changed since the paths were
  // deferred.
  for (auto& line : lines)
    if (shouldConsiderForBackup(line)) kept.push_back(std::move(line));
  MutexLock lock(changesMu_);
  cdpChanges_.insert(kept.begin(), kept.end());
}

// ---------------------------------------------------------------------------
// Binding and settings

void TarselVexloCDPBackupController::timerCallForInitilazeCDP(const Value& details) {
  // These keys, "UserName" and "Profile", differ from the "userName" and "profileName" that
  // receivedCDPUpdateMessageWithDetails reads.
  initializeCDPControllerForUser(details.stringFor("UserName"), details.stringFor("Profile"));
}

void TarselVexloCDPBackupController::initializeCDPControllerForUser(const std::string& user,
                                                                    const std::string& profile) {
  // A refused call returns before anything is torn down, so an earlier binding keeps running
  // unchanged.
  if (user.empty() || accountType(user) == 3) {
    daemonTrace("return initializeCDPControllerForUser");
    return;
  }
  if (!UserFiles::isNameComponent(user) || !UserFiles::isNameComponent(profile)) {
    daemonTrace("Continuous protection refused for an account or profile that is no plain name");
    return;
  }
  MutexLock life(lifecycleMu_);
  // The old filter and timer are shut down before the names change, so that they do not go on
  // working under the new account.
  removePreviousCDP();
  invalidateCDPTimer();
  {
    MutexLock lock(mu_);
    userName_ = user;
    profileName_ = profile;
  }
  startCDPController();
  {
    MutexLock lock(changesMu_);
    // Paths collected for the previous binding are dropped before initializeCDP starts the new
    // filter, or they would be backed up for the wrong account.
    cdpChanges_.clear();
  }
  initializeCDP();
  {
    MutexLock lock(mu_);
    excludeController_->setUserName(user);
    excludeController_->setProfileName(profile);
    excludeController_->initializeExcludeDictionary();
  }
  daemonTrace("Initialize CDPController for user:" + user + " and profile: " + profile);
}

void TarselVexloCDPBackupController::startCDPController() {
  std::string user, profile;
  {
    MutexLock lock(mu_);
    user = userName_;
    profile = profileName_;
  }
  if (user.empty()) return;
  auto filter = std::make_shared<CDPController>(user, profile, "Online", true, services_.watch);
  // The filter is only created and connected here. No startCDP is called, so callers decide
  // whether the settings let it run.
  filter->setMainController(this);
  MutexLock lock(mu_);
  cdpController_ = std::move(filter);
}

void TarselVexloCDPBackupController::removePreviousCDP() {
  std::shared_ptr<CDPController> old;
  {
    MutexLock lock(mu_);
    // Moved out under the lock but stopped outside it, because updateCDP, which the filter calls,
    // needs mu_ too.
    old = std::move(cdpController_);
  }
  if (old) old->stopCDP();
  isCDPRunning_ = false;
}

void TarselVexloCDPBackupController::initializeCDP() {
  updateBackupSetArray();
  const std::string user = userName();
  const StateFile state = readStateFile(user);
  currentSelectionStatus_ = state.enabled;
  std::shared_ptr<CDPController> filter;
  {
    MutexLock lock(mu_);
    filter = cdpController_;
  }
  const std::int32_t type = accountType(user);
  const std::int64_t interval = intervalForFrequency(state.frequency);
  if (type == 1 || type == 2) {
    if (filter) filter->startCDP();
    applyDedupState(state.enabled, interval);
    return;
  }
  if (state.enabled == 0) {
    // Undoes the startCDPController of the binding, so a type-0 account that is switched off has
    // neither filter nor timer.
    stopCDPController();
    return;
  }
  // At binding time a type-0 account refuses only intervals below 1 s.
  if (interval < 1) return;
  if (filter) filter->startCDP();
  startCDPTimerWithInterval(interval);
  isCDPRunning_ = true;
}

// De-duplicating accounts keep their watcher; "Enabled" and the interval
// decide the timer alone.
void TarselVexloCDPBackupController::applyDedupState(std::int64_t enabled, std::int64_t interval) {
  if (enabled == 0) {
    isCDPRunning_ = false;
    invalidateCDPTimer();
    return;
  }
  // An interval outside 1 to 3600 changes nothing: a timer that already runs keeps its old
  // interval.
  if (interval < 1 || interval > kLongestInterval) return;
  startCDPTimerWithInterval(interval);
  isCDPRunning_ = true;
}

void TarselVexloCDPBackupController::receivedCDPUpdateMessageWithDetails(const Value& details) {
  const std::string user = userName();
  const std::string profile = profileName();
  if (details.stringFor("userName") != user || details.stringFor("profileName") != profile) {
    daemonTrace("Received CDP update message for different user or profile");
    return;
  }
  MutexLock life(lifecycleMu_);
  const StateFile state = readStateFile(user);
  currentSelectionStatus_ = state.enabled;
  daemonTrace("Received CDP update message with details " + state.contents.toJson());
  const std::int64_t interval = intervalForFrequency(state.frequency);
  const std::int32_t type = accountType(user);
  if (type == 1 || type == 2) {
    applyDedupState(state.enabled, interval);
    return;
  }
  // Type 0 starts over from nothing on each message. If protection is enabled but the interval is
  // refused below, the new filter exists without being started and no timer runs.
  stopCDPController();
  if (state.enabled == 0) return;
  clock().sleepFor(kPauseBeforeNewWatcher);
  startCDPController();
  if (interval < 1 || interval > kLongestInterval) return;
  if (auto* filter = cdpController()) filter->startCDP();
  startCDPTimerWithInterval(interval);
  isCDPRunning_ = true;
}

void TarselVexloCDPBackupController::stopCDPController() {
  // Makes checkCDP return early from now on. The flag is cleared only when a later timer passes
  // its start callback.
  isResettingWatcher_ = true;
  std::shared_ptr<CDPController> filter;
  {
    MutexLock lock(mu_);
    filter = std::move(cdpController_);
  }
  if (filter) {
    filter->stopCDP();
    isCDPRunning_ = false;
  }
  invalidateCDPTimer();
}

void TarselVexloCDPBackupController::changeBackupSetArray() {
  const auto paths = pathsOf(readBackupSetFile(nullptr));
  // Only the entries are compared here, not the stamp, so an unchanged list avoids the cost of
  // replacing the filter.
  if (paths == backupSetArray()) return;
  daemonTrace("Reset file fetcher on change of backup set array");
  resetFileFatcher();
}

void TarselVexloCDPBackupController::excludeChanged() {
  daemonTrace("Reset file fetcher on change of exclude setting");
  resetFileFatcher();
}

void TarselVexloCDPBackupController::resetFileFatcher() {
  MutexLock life(lifecycleMu_);
  resetFileFatcherLocked();
}

// The caller must hold lifecycleMu_. The timer is deliberately left alone, since checkCDP calls
// this on the timer thread, which could not wait for its own end. Excludes are reloaded first and
// the backup set is refreshed before the new filter starts, so its first records are tested
// against current settings.
void TarselVexloCDPBackupController::resetFileFatcherLocked() {
  removePreviousCDP();
  clock().sleepFor(kPauseBeforeNewWatcher);
  {
    MutexLock lock(mu_);
    excludeController_->initializeExcludeDictionary();
  }
  startCDPController();
  updateBackupSetArray();
  if (auto* filter = cdpController()) filter->startCDP();
  isCDPRunning_ = true;
}

// ---------------------------------------------------------------------------
// Timer

void TarselVexloCDPBackupController::invalidateCDPTimer() {
  std::shared_ptr<RepeatingTimerThread> timer;
  {
    MutexLock lock(mu_);
    // Taking the pointer out under mu_ lets one caller alone end the timer. end() runs without the
    // lock because the timer body takes mu_, and waiting for it while holding the lock would
    // deadlock.
    timer = std::move(cdpTimer_);
  }
  if (!timer) return;
  timer->end();
  daemonTrace("Vexlo CDP Timer invalidated\n");
}

void TarselVexloCDPBackupController::startCDPTimerWithInterval(std::int64_t seconds) {
  invalidateCDPTimer();
  // The account type is fixed when the timer starts; the callbacks do not look it up again, so a
  // changed type takes effect with the next timer.
  const bool typeOne = accountType(userName()) == 1;
  auto timer = RepeatingTimerThread::start(
      clock(), kTimerStartPause, std::chrono::seconds(seconds),
      [this, typeOne, seconds] {
        // Real time for type 1: the enumeration's own change handling starts
        // the continuous backups.
        if (typeOne && seconds == 30) return false;
        // Lifts the stand-down set by stopCDPController. This happens after the five-second start
        // pause, not at once when the timer is created.
        isResettingWatcher_ = false;
        daemonTrace("Vexlo CDP Timer started\n");
        return true;
      },
      [this, typeOne] {
        if (typeOne) intitiateCDPTimerBackup();
        else checkCDP();
      });
  MutexLock lock(mu_);
  cdpTimer_ = std::move(timer);
}

void TarselVexloCDPBackupController::intitiateCDPTimerBackup() {
  const std::string user = userName();
  const std::string profile = profileName();
  // An injected backup service takes precedence; the daemon controller's enumeration service is
  // the fallback, and without either the tick does nothing.
  if (services_.backups) return services_.backups->initiateCDPBackup(user, profile, true);
  TarselDaemonController* controller = nullptr;
  {
    MutexLock lock(mu_);
    controller = daemonController_;
  }
  if (!controller) return;
  if (auto enumeration = controller->services().enumeration) enumeration->initiateCDPBackup(user, profile, true);
}

// ---------------------------------------------------------------------------
// Changes

void TarselVexloCDPBackupController::updateCDP(const Value& record) {
  const std::string user = userName();
  const std::string profile = profileName();
  const std::int32_t type = accountType(user);
  // For type 0 a record that arrives while protection is not running is dropped. Types 1 and 2 go
  // on, as their enumeration needs the record regardless.
  if (!isCDPRunning_ && type == 0) return;
  const std::string kind = record.stringFor("Type");
  const Value* data = record.get("data");
  std::string path;
  // A move or rename is collected under its new path, where the content now lies. A deletion
  // leaves path empty, as there is nothing to back up, yet the record is still handed on below.
  if (kind != "Delete" && data) path = data->stringFor(kind == "FolderMove" || kind == "Rename" ? "newPath" : "filePath");
  const bool dedup = type == 1 || type == 2;
  // For types 1 and 2 an "Enabled" of 0 ends only the collecting of paths. The scope test comes
  // before changesMu_ is locked because it takes mu_.
  if (!path.empty() && (!dedup || currentSelectionStatus_ != 0) && shouldConsiderForBackup(path)) {
    MutexLock lock(changesMu_);
    cdpChanges_.insert(path);
  }
  if (dedup && services_.enumerations) services_.enumerations->changeRecord(profile, user, record);
}

bool TarselVexloCDPBackupController::doesExistInBackupSet(const std::string& path) const {
  const std::string parent = fs::path(path).parent_path().string();
  std::vector<std::string> set;
  {
    MutexLock lock(mu_);
    set = backupSetArray_;
  }
  // The path lies in an entry (on a path boundary, so /a/Work2 is not in /a/Work)
  // or is an entry itself, whatever its letter case.
  for (const auto& entry : set) {
    if (entry.empty()) continue;
    // A trailing slash is removed so that "/a/Work/" and "/a/Work" behave alike; the root "/"
    // keeps its slash and takes in every path.
    const std::string folder = entry.back() == '/' && entry.size() > 1 ? entry.substr(0, entry.size() - 1) : entry;
    if (folder == "/" || parent == folder ||
        (parent.compare(0, folder.size(), folder) == 0 && parent.size() > folder.size() &&
         parent[folder.size()] == '/'))
      return true;
    // Letter case is ignored only for the entry itself. The test for paths inside a folder above
    // compares exact bytes.
    if (lowered(path) == lowered(folder)) return true;
  }
  daemonTrace("Skipping CDP as File: " + path + " is not part of backup set: " + joined(set, ", "));
  return false;
}

bool TarselVexloCDPBackupController::shouldConsiderForBackup(const std::string& path) {
  {
    MutexLock lock(mu_);
    // Both exclude tests run under mu_, which guards the exclude controller. The lock is released
    // before doesExistInBackupSet, which takes it again.
    if (excludeController_->isPathExcluded(path) || excludeController_->shouldExcludeFile(path)) return false;
  }
  if (!doesExistInBackupSet(path)) return false;
  if (path.find("Backups.backupdb") != std::string::npos) return false;
  struct stat st {};
  // Links and sockets are refused, but a path that lstat can't find passes. Paths that have
  // vanished are dropped later by filterBackupSetForCDP.
  if (::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  return true;
}

std::vector<std::string> TarselVexloCDPBackupController::filterBackupSetForCDP(
    const std::vector<std::string>& paths) const {
  // The set holds the whole input, so a dropped folder still covers its children: of /a, /a/b and
  // /a/b/c only /a remains. Only the direct parent is looked up, so /a and /a/b/c alone are both
  // kept.
  const std::set<std::string> all(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::string parent = fs::path(p).parent_path().string();
    if (!parent.empty() && all.count(parent)) continue;  // the folder's backup takes its files
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) out.push_back(p);
  }
  return out;
}

bool TarselVexloCDPBackupController::checkAnyScheduleJobNow() {
  const auto entries = usersScheduleEntries();
  if (!entries) return false;
  const auto now = clock().now();
  for (const auto& e : *entries) {
    if (e.status == 1) return true;
    // The cast drops the fraction of a minute, so the range covers start times from 60 to 299
    // seconds ahead: 4 min 59 s counts as 4 and matches, 5 min does not.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(e.scheduleTime - now).count();
    if (minutes >= 1 && minutes <= 4) return true;
  }
  return false;
}

void TarselVexloCDPBackupController::checkCDP() {
  if (isResettingWatcher_ || !isCDPRunning_) {
    daemonTrace("Returning form cdp timer method as it is invalidating");
    return;
  }
  const std::string user = userName();
  const std::string profile = profileName();
  const std::int32_t type = accountType(user);
  // Only type 0 looks for an edited backup set on the timer. After a reset this tick carries on
  // with the new set.
  if (type == 0 && isBackupSetChanged()) {
    daemonTrace("Backup set is changed inside cdp timer, so reset the folder watch list");
    // A binding or stop in progress ends this timer and makes its own watcher:
    // the timer thread must not wait for it (it would wait for this thread).
    if (lifecycleMu_.try_lock()) {
      resetFileFatcherLocked();
      lifecycleMu_.unlock();
    }
  }
  const std::string deferred = deferredChangeFilePath();
  struct stat st {};
  // A deferred file alone is enough to go on, so paths put aside during an earlier backup are
  // taken up even when no new change has come in.
  const bool hasDeferred = !deferred.empty() && ::lstat(deferred.c_str(), &st) == 0;
  std::size_t count = 0;
  {
    MutexLock lock(changesMu_);
    count = cdpChanges_.size();
  }
  if (count == 0 && !hasDeferred) return;
  // One operation at a time: the tick ends here and the paths wait, in memory or in the file, for
  // a later one.
  if (services_.operations && services_.operations->currentOperation(user, 0, profile)) {
    if (count >= kDeferAtRunningBackup) {
      daemonTrace("Backup is running so we need to skip Vexlo CDP for now");
      writeCDPFilesToTempFileList();
    }
    return;
  }
  if (checkAnyScheduleJobNow()) {
    daemonTrace("Skip CDP backup as schedule job is going to start");
    return;
  }
  // The deferred paths are merged into the set first, so the copy taken next holds old and new
  // changes without duplicates.
  cdpFilesFromTempFileList();
  const std::vector<std::string> paths = collectedChanges();
  if (paths.empty()) {
    daemonTrace("No items found for Vexlo CDP backup");
    return;
  }
  const std::vector<std::string> filtered = filterBackupSetForCDP(paths);
  {
    MutexLock lock(changesMu_);
    // Only the copied paths are removed, so changes that arrived since stay for the next tick.
    // Paths that the filter dropped go too, as their parent folder covers them or they no longer
    // exist.
    for (const auto& p : paths) cdpChanges_.erase(p);
  }
  if (filtered.empty()) {
    daemonTrace("No items found after filtering Vexlo CDP backup: " + joined(paths, ", "));
    return;
  }
  if (type == 1) return;
  startCDPBackup(filtered);
}

void TarselVexloCDPBackupController::startCDPBackup(const std::vector<std::string>& paths) {
  std::string user, profile;
  TarselDaemonController* controller = nullptr;
  {
    MutexLock lock(mu_);
    user = userName_;
    profile = profileName_;
    controller = daemonController_;
  }
  OperationStartRequest details;
  details.userName = user;
  details.profileName = profile;
  details.startType = VexloCDPStartType;
  details.serverType = serverTypeForAccount(accountType(user), ServerTypeRequester::ContinuousProtection);
  details.detailedType = OnlineBackupOp;
  details.operationType = OnlineBackup;
  details.vexloCDPBackupSet = paths;
  // The injected service comes first, then the daemon controller's core operations; both receive
  // the same request.
  if (services_.backups) {
    daemonTrace("Starting Vexlo CDP backup: " + joined(paths, ", "));
    services_.backups->startBackup(details);
    return;
  }
  auto core = controller ? controller->services().coreOperations : nullptr;
  if (!core) return;
  daemonTrace("Starting Vexlo CDP backup: " + joined(paths, ", "));
  core->startCDPBackupOperationWithDetails(details);
}

}  // namespace tarsel
