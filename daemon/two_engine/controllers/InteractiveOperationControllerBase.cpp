/*
 * Carries an interactive backup or restore from set-up to release. The frame setters fill the path
 * catalog, the log controller and the account record; makeManager then picks an engine manager
 * from that record, so the account's details have to be loaded before it. While the run goes on,
 * the manager's reports become progress messages and lines of the session files. At the end
 * deleteControllerObj polls on a private queue until the manager is idle, then finish tells the
 * host, which may destroy the controller inside that call. Names and texts are copied out under
 * short locks, so no host or manager call is made while one of those locks is held.
 */
#include "daemon/two_engine/controllers/InteractiveOperationControllerBase.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// Selectors for pathForApplicationFile: the number alone decides which file or folder comes back,
// so it has to agree with the path catalog.
constexpr std::int32_t kCodeApplicationUserDefault = 0;
constexpr std::int32_t kCodeMonitorUserDefaultsFile = 5;
constexpr std::int32_t kCodeDeamonPreferencePath = 12;
constexpr std::int32_t kCodeMultiplePCStateFilePath = 25;
constexpr std::int32_t kCodeSessionLogsNewFolderPath = 42;
constexpr std::int32_t kCodeRootUserFolder = 59;
constexpr std::int32_t kCodeCDPFilePath = 108;
// 1,048,576 bytes: readUserPlist passes this as the most it will take in from a file the user can
// write.
constexpr std::size_t kMaxSettingsBytes = 1u << 20;
constexpr auto kReleaseTick = std::chrono::milliseconds(1000);
// The gap between two progress messages has to exceed this, see publishProgress.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// Compared as a whole with a record's transfer mode, brackets included; a match keeps the file out
// of the session log.
constexpr const char* kSyncFile = "[Sync File]";

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
  // can hold in non-ASCII text.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool containsText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A missing member reads as empty text, so log lines can be built without testing each lookup.
std::string text(const Value* v) { return v ? v->asString() : std::string(); }

// Returns a reference so that it can be used in the constructor's initializer list, where a null
// service has to throw before it is dereferenced.
template <typename T>
T& required(T* service, const char* name) {
  if (!service) throw std::invalid_argument(std::string("interactive controller: missing service ") + name);
  return *service;
}

}  // namespace

// services_ is declared before files_, so the moved-in services are in place when files_ takes its
// accounts from them; keep that order in the class. member_ is kept as a reference, so the row
// passed in has to outlive the controller, as the constant rows do.
InteractiveOperationControllerBase::InteractiveOperationControllerBase(InteractiveControllerServices services,
                                                                       const InteractiveControllerMember& member)
    : services_(std::move(services)),
      member_(member),
      files_(required(services_.accounts.get(), "accounts")),
      user_(std::make_shared<ClientUser>()) {
  required(services_.clock, "clock");
  required(services_.machine.get(), "machine");
  // A maker wins over a shared object passed in. ownSessionLogging_ keeps the made one alive,
  // while the rest of the code reaches either kind through the raw pointer. A maker that returns
  // null is caught by the check that follows.
  if (services_.makeSessionLogging) {
    ownSessionLogging_ = services_.makeSessionLogging(member_.sessionLogMember);
    services_.sessionLogging = ownSessionLogging_.get();
  }
  required(services_.sessionLogging, "sessionLogging");
  if (!services_.hostFor) throw std::invalid_argument("interactive controller: missing service hostFor");
  // Filled in before the log controller is made, since that one needs a clock of its own.
  if (!services_.sessionLog.clock) services_.sessionLog.clock = services_.clock;
  logController_ = ClientOnlineLogController::make(services_.sessionLog);
  releaseQueue_ = std::make_unique<DispatchQueue>(std::string("controller release ") + member_.operation,
                                                  services_.clock);
}

// Does nothing when a subclass's destructor has already stopped the queue: releaseQueue_ is null
// by then.
InteractiveOperationControllerBase::~InteractiveOperationControllerBase() { shutDownRelease(); }

void InteractiveOperationControllerBase::shutDownRelease() {
  {
    // The stop is marked in a scope of its own. Letting the queue go waits for a running tick, and
    // that tick needs releaseMu_, so holding the lock any longer would deadlock.
    MutexLock lock(releaseMu_);
    releaseStopping_ = true;
  }
  if (!releaseQueue_) return;
  // Freed by the daemon core's call from the release queue itself: that queue
  // cannot wait for its own thread, so another thread lets it go (the task
  // that freed the controller touches nothing of it after).
  if (releaseQueue_->isCurrent()) std::thread([queue = std::move(releaseQueue_)]() mutable { queue.reset(); }).detach();
  else releaseQueue_.reset();
}

// ----- What the manager reads ------------------------------------------------

std::string InteractiveOperationControllerBase::profile() const {
  // Returned as a copy, because the set-up and the manager work on different threads; a reference
  // would outlive the lock.
  MutexLock lock(mu_);
  return profile_;
}

std::string InteractiveOperationControllerBase::userName() const {
  MutexLock lock(mu_);
  return userName_;
}

std::string InteractiveOperationControllerBase::currentBandWidthKey() const {
  MutexLock lock(mu_);
  return currentBandWidthKey_;
}

// Needs no lock for the pointer, which is set once in the constructor. The record behind it is the
// one frameSetUserDetails fills, so holders see what is written there later.
std::shared_ptr<const ClientUser> InteractiveOperationControllerBase::UserObject() const { return user_; }

// Counts the engines in flight, in spite of its name: true adds one, false takes one away. Two
// starts and one end leave 1, and idle() refuses the release until the count is back at 0.
void InteractiveOperationControllerBase::setEnginesStopped(bool started) {
  enginesStopped_.fetch_add(started ? 1 : -1);
}

// Reads the file on each call, so a changed switch counts from the next call on. An unreadable
// file, an unknown user or a member that is no dictionary all mean false.
bool InteractiveOperationControllerBase::EnableExcludeHiddenFiles() const {
  auto defaults = readUserPlist(files_.pathForApplicationFile(kCodeApplicationUserDefault));
  if (!defaults) return false;
  const Value* mine = defaults->get(userName());
  return mine && mine->isDictionary() && mine->boolFor("enableExcludeHiddenFilesKey");
}

// The key kept here is the one frameBandwidthThrottleChange later writes under. The message goes
// out whether or not the key is kept, as an array with the key first and the value second.
void InteractiveOperationControllerBase::bandwidthThrottleValueDidChanged(const std::string& value,
                                                                          const std::string& key) {
  if (member_.storesBandwidthKey) {
    MutexLock lock(mu_);
    currentBandWidthKey_ = key;
  }
  sendProgress("BandwidthChanged", Value::makeArray({Value(key), Value(value)}));
}

// ----- The frame family --------------------------------------------------------

void InteractiveOperationControllerBase::frameSetMainController(TarselDaemonController* controller) {
  // Has to come before frameSetUserDetails, which asks this host for the account type and the user
  // record and skips both when there is none.
  host_ = services_.hostFor(controller);
}

// The profile is needed in three places: here for messages, in the path catalog, and in the log
// controller. Call it before frameSetUserDetails, which hands the profile on to the host.
void InteractiveOperationControllerBase::frameSetProfileName(const std::string& profile) {
  {
    MutexLock lock(mu_);
    profile_ = profile;
  }
  files_.setProfileName(profile);
  logController_->setProfileName(profile);
}

// Loads the account in layers: names into the path catalog, the type from the host, then the login
// details. The host's record is built first and the fields read here are set over it.
void InteractiveOperationControllerBase::frameSetUserDetails(const std::string& user) {
  {
    MutexLock lock(mu_);
    userName_ = user;
  }
  files_.setTarselUserName(user);
  files_.setUserName(user);
  const std::string profileName = profile();
  if (member_.profileToLogController) logController_->setProfileName(profileName);
  if (member_.storesUserType && host_) userType_ = host_->typeOfUser(user);
  // The login details are read once, without following links: the shared
  // members through the daemon core's reader, the rest from the same file.
  auto details = readUserPlist(AccountFiles::loginDetailsPath(files_.homeDirectory(), user));
  // Names and account type are already set at this point; only the record stays unfilled, and
  // isVexloUser_ keeps its value, which starts as false and leads makeManager to the rsync
  // manager.
  if (!details || !details->isDictionary()) {
    trace("Login details of " + user + " in " + profileName + " could not be read: the record stays empty");
    return;
  }
  if (host_) host_->buildUserObject(user, profileName, *user_);
  // The kind of account is decided by whether a marker file exists, not by a field of the login
  // details. An empty path counts as no marker.
  const std::string marker = AccountFiles::vexloUserDetailsPath(details->stringFor("TarselUsername"));
  if (!marker.empty() && MVUtility::isFileExists(marker)) isVexloUser_ = true;
  if (isVexloUser_) {
    user_->setVexloUser(true);
    // A storage-service account has the default key only when EncType is exactly "DEFAULT"; the
    // other kind is always recorded with it.
    user_->setISDefaultKey(details->stringFor("EncType") == "DEFAULT");
  } else {
    user_->setVexloUser(false);
    user_->setISDefaultKey(true);
  }
  user_->setServerIP(details->stringFor("serverIP"));
  // The mere presence of ParentAccount is enough, whatever its value. Without it, an "Unpaid" plan
  // counts as a sub-account only if planspecial holds text.
  bool sub = details->contains("ParentAccount");
  if (!sub && details->stringFor("Plan") == "Unpaid") sub = !details->stringFor("planspecial").empty();
  user_->setIsSubAccount(sub);
}

// Builds one dictionary from four files. A file that cannot be read leaves its part out instead of
// failing the call, with the CDP state as the exception below.
Value InteractiveOperationControllerBase::getPreferencesSettingForUser(const std::string& user) const {
  Value out = Value::makeDictionary();
  if (auto defaults = readUserPlist(files_.pathForApplicationFile(kCodeMonitorUserDefaultsFile))) {
    // The user's own entries are spread over the top level, so the named members set further down
    // replace an entry of the same name.
    if (const Value* mine = defaults->get(user); mine && mine->isDictionary())
      for (const auto& [k, v] : mine->dictionary()) out.set(k, v);
  }
  const std::string cdp = files_.pathForApplicationFile(kCodeCDPFilePath);
  // Separates two cases: with no file there is no CDPState at all, while a file that exists but
  // cannot be read is reported as disabled for this user.
  if (MVUtility::isFileExists(cdp)) {
    if (auto state = readUserPlist(cdp)) out.set("CDPState", *state);
    else out.set("CDPState", Value::makeDictionary({{"Enabled", Value("0")}, {"Username", Value(user)}}));
  }
  if (auto machines = readUserPlist(files_.pathForApplicationFile(kCodeMultiplePCStateFilePath))) {
    if (const Value* mine = machines->get(user)) out.set("MultipleMacState", *mine);
  }
  if (auto prefs = SharedSettingsFile::read(files_.pathForApplicationFile(kCodeDeamonPreferencePath))) {
    const Value* mine = member_.daemonPreferenceOfUser ? prefs->get(userName()) : nullptr;
    out.set("daemonPreference", mine ? *mine : *prefs);
  }
  return out;
}

// A stored folder name "Office" gives "/Office". An unreadable file, an unknown user or an empty
// name falls back to the machine's name, so the result always starts with a slash.
std::string InteractiveOperationControllerBase::mpcName() const {
  if (auto machines = readUserPlist(files_.pathForApplicationFile(kCodeMultiplePCStateFilePath))) {
    if (const Value* mine = machines->get(userName()); mine && mine->isDictionary()) {
      const std::string name = mine->stringFor("MultipleMacFolderName");
      if (!name.empty()) return "/" + name;
    }
  }
  return "/" + MVUtility::machineName(*services_.machine);
}

std::unique_ptr<InteractiveOperationManager> InteractiveOperationControllerBase::makeManager() {
  // isVexloUser_ starts as false, so calling this before frameSetUserDetails would give each
  // account the rsync manager. Both kinds keep a reference to this controller, which has to
  // outlive them.
  if (isVexloUser()) return std::make_unique<VexloOperationManager>(services_.manager, *this);
  RsyncOperationManager::Services r;
  r.clock = services_.manager.clock;
  r.spawner = services_.manager.spawner;
  r.accounts = services_.manager.accounts;
  r.mounts = services_.manager.mounts;
  r.engineEnvironment = services_.manager.engineEnvironment;
  r.trace = services_.manager.trace;
  if (services_.rsync.tunnel) r.tunnel = services_.rsync.tunnel();
  // The account name is bound now, by value: the quota is asked for the user the manager was made
  // for, even if the name changes later. Without a quota service the member stays empty.
  if (services_.rsync.freeQuotaMiB)
    r.freeQuotaMiB = [free = services_.rsync.freeQuotaMiB, account = userName()] { return free(account); };
  auto manager = std::make_unique<RsyncOperationManager>(std::move(r), *this);
  // The search gets its own copy of the user record, so changes made to the record after this
  // point do not reach it.
  if (const auto user = UserObject(); user && services_.rsync.folderSearch)
    manager->setFolderSearch(
        [search = services_.rsync.folderSearch, user = *user](const RsyncOperationManager::FolderSearchRequest& request) {
          return search(user, request);
        });
  return manager;
}

// Uses the account type as it stands now. The frame stores one only for a member with
// storesUserType; otherwise the type stays 0 unless a subclass sets it, and 0 selects
// "ExecuterPathVexlo".
void InteractiveOperationControllerBase::setUserAndProxyToObject(InteractiveOperationManager& manager) const {
  // The proxy reaches the engines through the manager's own engine settings.
  const std::int32_t type = userType();
  manager.setExecutorPath(services_.enginePath
                              ? services_.enginePath(type)
                              : MVLocalizedString(type == 1 || type == 2 ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo"));
}

void InteractiveOperationControllerBase::frameBandwidthThrottleChange(const Value& value) {
  // A whole number 0-100, as a number or its decimal text; nothing else is
  // written into the machine-wide preference file.
  std::optional<std::int64_t> number;
  if (value.isInteger() || value.isReal()) {
    const double d = value.asReal(-1);
    // Fractions and NaN fail this comparison: 42.0 becomes 42, while 42.5 leaves the number unset
    // and is refused below.
    if (std::trunc(d) == d) number = clampedInteger<std::int64_t>(d);
  } else if (value.isString()) {
    const std::string& text = value.string();
    // Three digits at most keeps stoll from overflowing, and the digits-only test shuts out signs
    // and spaces. "007" becomes 7; "999" passes here and is refused by the range test.
    if (!text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos)
      number = std::stoll(text);
  }
  if (!number || *number < 0 || *number > 100) {
    trace("Bandwidth change refused: not a whole number 0-100");
    return;
  }
  const std::string key = currentBandWidthKey();
  // The key arrives through bandwidthThrottleValueDidChanged and is kept only for a member with
  // storesBandwidthKey, so for the other members each change ends here.
  if (key.empty()) {
    trace("Bandwidth change before the manager reported its throttle key: nothing stored");
    return;
  }
  const std::string path = files_.pathForApplicationFile(kCodeDeamonPreferencePath);
  if (!SharedSettingsFile::read(path)) {
    trace("Bandwidth change: the daemon preference file cannot be read, nothing stored");
    return;
  }
  // Fetched before the update, so mu_ is not taken while the settings file is locked.
  const std::string user = userName();
  // Writes to the place daemonPreferencesOfUser reads from. With a dictionary for the account, 40
  // lands in that dictionary under the key; without one it lands at the top level of the file.
  auto st = SharedSettingsFile::update(
      path,
      [&](Value& prefs) {
        // The value in force is read from the account's member when it has one.
        if (Value* mine = prefs.get(user); mine && mine->isDictionary()) mine->set(key, Value(*number));
        else prefs.set(key, Value(*number));
      },
      services_.clock);
  if (!st) trace("Bandwidth change not stored: " + st.message());
}

void InteractiveOperationControllerBase::deleteControllerObj() {
  if (member_.tracesRelease)
    trace("OperationController : online, delete Controller Obj ; mEnumerationDone= " +
          std::to_string(enumerationDone() ? 1 : 0) + " ,enginesStopped= " + std::to_string(enginesStopped()) + " ");
  // The exchange lets only the first caller schedule the release, so two end callbacks arriving
  // together cannot make finish run twice.
  if (releaseStarted_.exchange(true)) return;
  // Checked under the lock because shutDownRelease may be running on another thread. The first
  // test is queued even when the manager is already idle, so finish does not run on the caller's
  // stack.
  MutexLock lock(releaseMu_);
  if (releaseStopping_ || !releaseQueue_) return;
  releaseQueue_->async([this] { releaseTick(); });
}

// Engines in flight block the release for each kind of run. After that a restore waits for its
// search and a backup for its walk. With typeOneIgnoresWalk and no engine left, type 1 is released
// in mid-walk while type 2 still waits for enumerationDone_.
bool InteractiveOperationControllerBase::idle() const {
  if (enginesStopped() > 0) return false;
  if (member_.release == InteractiveControllerMember::Release::NoSearchAndEnginesStopped) return !searchRunning();
  if (member_.typeOneIgnoresWalk && userType() == 1) return true;
  return enumerationDone();
}

void InteractiveOperationControllerBase::releaseTick() {
  {
    // Held over the test and the rescheduling, so the queue cannot be let go between them. It has
    // to be free again before finish: if the host destroys the controller there, shutDownRelease
    // takes this same mutex. An override of searchRunning runs under it too.
    MutexLock lock(releaseMu_);
    if (releaseStopping_) return;
    if (!idle()) {
      releaseQueue_->asyncAfter(kReleaseTick, [this] { releaseTick(); });
      return;
    }
  }
  // Outside the lock: finishing may free this controller.
  finish();
}

void InteractiveOperationControllerBase::finish() {
  // Runs while the manager and the names are still intact, which is the last chance for a subclass
  // to cancel pending work.
  beforeFinish();
  released_ = true;
  // Local copies, because the call at the end may destroy the members. The local host pointer
  // likewise keeps the host alive for the length of its own call, although host_ goes with the
  // controller.
  const std::string user = userName();
  const std::string profileName = profile();
  auto host = host_;
  if (!host) {
    trace("Operation " + operationName() + " of " + user + " ended with no daemon core to tell");
    return;
  }
  // May free this controller: nothing of it is touched after.
  host->OperationFinishedForUser(user, operationName(), profileName);
}

// ----- Helpers ---------------------------------------------------------------------

void InteractiveOperationControllerBase::sendProgress(const std::string& state, const Value& data,
                                                      bool toProfileOnly) {
  const std::string user = userName();
  Value message = Value::makeDictionary({{"type", Value("Progress")},
                                         {"data", data},
                                         {"operation", Value(progressOperation())},
                                         {"State", Value(state)},
                                         {"UserName", Value(user)}});
  if (!host_) {
    trace("Progress " + state + " not sent: no daemon core");
    return;
  }
  // The profile is passed only when the message is meant for that profile alone; otherwise the
  // host gets no profile, just the user.
  host_->sendProgress(message, toProfileOnly ? std::optional<std::string>(profile()) : std::nullopt, user);
}

void InteractiveOperationControllerBase::trace(const std::string& line) const {
  if (services_.trace) services_.trace(line);
  else MVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}

std::optional<Value> InteractiveOperationControllerBase::readUserPlist(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Too large, unreadable and not a plist all come out as nullopt, so callers treat a damaged file
  // like a missing one.
  auto bytes = readUntrustedFile(path, kMaxSettingsBytes);
  if (!bytes) return std::nullopt;
  auto value = parsePlist(bytes.value());
  if (!value) return std::nullopt;
  return std::move(value.value());
}

Value InteractiveOperationControllerBase::daemonPreferencesOfUser() const {
  auto prefs = SharedSettingsFile::read(files_.pathForApplicationFile(kCodeDeamonPreferencePath));
  // An empty dictionary instead of an error lets callers look up switches directly; each then
  // reads as unset.
  if (!prefs) return Value::makeDictionary();
  if (const Value* mine = prefs->get(userName()); mine && mine->isDictionary()) return *mine;
  return *prefs;
}

// A snapshot: later changes of the account or the count do not reach it, apart from the log
// controller, which is shared. It carries the account's password and private key, so keep it out
// of trace lines.
SessionLogSubject InteractiveOperationControllerBase::sessionLogSubject(const std::string& sessionLogPath,
                                                                        std::int64_t totalFileCount) const {
  SessionLogSubject s;
  s.userName = userName();
  s.profile = profile();
  s.password = user_->Password();
  s.encodedPassword = user_->EncodedPwd();
  s.privateKey = user_->PrivateKey();
  s.encodedPrivateKey = user_->EncodedPrivKey();
  s.storageServer = user_->VexloServerIP();
  s.serverAddress = user_->serverIP();
  s.port = user_->Port();
  s.storageService = isVexloUser();
  s.defaultKey = user_->isDefaultKey();
  s.userType = userType();
  s.computerFolder = mpcName();
  s.sessionLogPath = sessionLogPath;
  s.totalFileCount = totalFileCount;
  s.logController = logController_;
  return s;
}

std::string InteractiveOperationControllerBase::sessionTime() const { return MVUtility::getSessionLogTime(clock()); }

// Local time on a 12-hour clock: 15:07:09 ends as "03:07:09 PM". localtime_r fills a caller-owned
// struct, since localtime's shared buffer could be overwritten by another thread.
std::string InteractiveOperationControllerBase::wallTime() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock().now());
  struct tm parts {};
  localtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %d, %Y %I:%M:%S %p", &parts);
  return buf;
}

// An empty path means the run has no session file yet, and the line is dropped without a trace. A
// failed write is only traced, so logging trouble does not stop a backup.
void InteractiveOperationControllerBase::sessionLine(const std::string& line) const {
  const std::string path = sessionFilePath();
  if (path.empty()) return;
  if (auto st = profileFiles_.append(path, line + "\n"); !st) trace("Session log " + path + ": " + st.message());
}

void InteractiveOperationControllerBase::summaryLine(const std::string& line) const {
  const std::string path = sessionFilePath();
  if (path.empty()) return;
  // The suffix is added to the session file's full name, so the summary is found from the log's
  // path alone; errorLine does the same with "_info".
  if (auto st = profileFiles_.append(path + ".summary", line + "\n"); !st)
    trace("Session summary " + path + ": " + st.message());
}

void InteractiveOperationControllerBase::errorLine(const std::string& line) const {
  const std::string path = sessionFilePath();
  if (path.empty()) return;
  if (auto st = profileFiles_.append(path + "_info", line + "\n"); !st)
    trace("Session errors " + path + ": " + st.message());
}

void InteractiveOperationControllerBase::operationMessage(const std::string& line) const {
  onlineLogController()->AppendOperationMessage(line);
}

// ----- What the online and the local backup share ------------------------------------------

InteractiveOperationControllerBase::BackupCounts InteractiveOperationControllerBase::backupCountsOf(
    InteractiveOperationManager& m, bool dedupInSync) {
  BackupCounts c;
  c.considered = m.filesConsideredForBackup();
  // With 3 files already present and 5 found in sync on the server, this gives 8 when dedupInSync
  // is set and 3 when it is not.
  c.already = m.incSuccessFileCount() + (dedupInSync ? m.syncFileCountForDedupUser() : 0);
  c.succeeded = m.succesFileCount();
  c.failed = m.failureFileCount();
  c.bytes = m.mTotalBackedupSize();
  return c;
}

SessionInformation InteractiveOperationControllerBase::backupDayRecord(const BackupCounts& c, const std::string& end,
                                                                      const std::string& opType,
                                                                      std::int64_t totalFiles) const {
  SessionInformation info;
  info.opType = opType;
  info.totalFileCount = totalFiles;
  info.syncFileCount = c.already;
  info.logFilePath = mBackupSessionFilePath();
  info.duration = MVUtility::getSessionDurationWithStartDate(onlineLogController()->operationStartTime(), end);
  info.backupSize = std::to_string(c.bytes);
  // Files already present count as backed up: 10 sent and 8 present give 18, while syncFileCount
  // holds the 8 alone.
  info.totalBackedUpFiles = c.succeeded + c.already;
  return info;
}

TarselDBManaging::DBAccount InteractiveOperationControllerBase::userDBAccount() const {
  auto user = UserObject();
  TarselDBManaging::DBAccount a;
  a.userName = userName();
  a.profile = profile();
  a.isVexloUser = isVexloUser();
  a.engineUserName = user->UserName();
  a.enginePassword = user->Password();
  // The login pair falls back to the engine's name and password, each on its own, when no separate
  // login is recorded. The server address prefers the one from the login details over the storage
  // server's.
  a.loginUserName = user->LoggedUserName().empty() ? user->UserName() : user->LoggedUserName();
  a.loginPassword = user->LoggedPassword().empty() ? user->Password() : user->LoggedPassword();
  a.serverAddress = user->serverIP().empty() ? user->VexloServerIP() : user->serverIP();
  a.webServer = user->WebServerIP();
  a.isDefaultKey = user->isDefaultKey();
  return a;
}

void InteractiveOperationControllerBase::setUpBackupManager(InteractiveOperationManager& m,
                                                            const std::string& destination) {
  m.setUserType(userType());
  m.setRelativeOperation(true);
  // The work files lie in the account's root-owned folder, never in the home.
  m.setApplicationSupportFolder(FileManager().pathForApplicationFile(kCodeRootUserFolder));
  m.setBackupSourceFolder("/");
  m.setDestinationPath(destination);
  m.setForOB(true);
  m.setRestore(false);
  // Only the two-engine manager has flows; for the rsync manager the cast gives null and the step
  // is skipped.
  if (auto* twoEngine = dynamic_cast<VexloOperationManager*>(&m)) twoEngine->setFlows(services().flows);
  // Has to follow setApplicationSupportFolder, which says where the work files lie. Deleting
  // before creating keeps the lists of an earlier run out of this one.
  m.deleteTempFilePaths();
  m.createTempFilePaths();
  m.setCancel(false);
  setUserAndProxyToObject(m);
}

// Needs manager_ to be made and set up already; unlike the stop and pause requests, it does not
// test for null.
void InteractiveOperationControllerBase::startManagerBackup(const std::vector<std::string>& set) {
  const std::string folder = FileManager().pathForApplicationFile(kCodeSessionLogsNewFolderPath) + "/Backup";
  if (auto st = profileFiles_.makeFolders(folder); !st) trace("Session folder " + folder + ": " + st.message());
  {
    // The name is set before the manager starts, so the first callback already finds a session
    // file. The scope ends before the manager is called, because its callbacks may need stateMu_.
    MutexLock lock(stateMu_);
    sessionFile_ = folder + "/" + MVUtility::getLogTime(clock());
  }
  manager_->setFileFolderSetForOperation(set);
  // Reset before the start, so a count reported early by the new run is not wiped.
  totalFileCount_ = 0;
  manager_->startBackup();
}

void InteractiveOperationControllerBase::stopBackup() {
  if (manager_) manager_->CancelBackupProcess();
}

// The flag is set even with no manager to pause. Unlike resumeBackup, this sends no progress
// message itself.
void InteractiveOperationControllerBase::pauseBackup() {
  backupPaused_ = true;
  if (manager_) manager_->pause(true);
}

void InteractiveOperationControllerBase::resumeBackup() {
  backupPaused_ = false;
  if (manager_) manager_->pause(false);
  sendProgress("Resume", Value(""));
}

void InteractiveOperationControllerBase::passVolumeUnmount(const std::string& volumePath) {
  if (manager_) manager_->volumeUnmountedDuringBackup(volumePath);
}

// The last progress message publishProgress let through, in the form it is sent in; a default
// Value until there has been one.
Value InteractiveOperationControllerBase::pauseStateInfo() const {
  MutexLock lock(stateMu_);
  return pauseStateData_;
}

std::string InteractiveOperationControllerBase::backupSessionFile() const {
  MutexLock lock(stateMu_);
  return sessionFile_;
}

void InteractiveOperationControllerBase::cancelManagerPending() {
  if (manager_) manager_->cancleAllperformSelector();
}

// Call it once sessionFilePath() has a value, otherwise sessionLine drops the whole header.
void InteractiveOperationControllerBase::writeSessionHeader(const std::string& start, const std::string& location,
                                                            const std::vector<std::string>& set,
                                                            InteractiveOperationManager& manager) const {
  std::string content;
  // The line break goes before each entry but the first, so the list does not end in an empty
  // line.
  for (std::size_t i = 0; i < set.size(); ++i) content += (i ? "\n" : "") + set[i];
  sessionLine(fillPlaceholders("%@ Version: %@", {MVLocalizedString("ApplicationName"), TARSEL_BUNDLE_VERSION}));
  sessionLine("Username: " + userName());
  sessionLine("Start Time: " + start);
  sessionLine("Backup location: '" + location + "'");
  sessionLine("\nBackup set content:\n" + content);
  const Value throttle = daemonPreferencesOfUser();
  if (throttle.boolFor("EnableBandwidthThrottleKey"))
    sessionLine("\nThrottle Value: [Mac in use: " + text(throttle.get("BandwidthThrottleAutoPauseKey")) +
                "] [Mac not in use: " + text(throttle.get("BandwidthThrottleForIdleKey")) + "]\n");
  sessionLine("\nCurrent bandwidth throttle value: " + manager.bandWidthThrottleValue().value_or("") + "\n");
}

void InteractiveOperationControllerBase::publishProgress(Value& record) {
  // Set before the interval test, so the caller's record is marked even when nothing is sent.
  if (showPercentage_) record.set("showPercentage", Value("Yes"));
  // Uptime, not wall time: setting the system clock back cannot hold up the progress messages.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock().uptime()).count();
  // With the last message at 1000 ms, a record at 1250 is dropped and one at 1251 goes out. A
  // dropped record is not kept as the pause state either.
  if (now - lastProgressUptime_.load() <= kProgressInterval.count()) return;
  Value message = Value::makeDictionary({{"type", Value("Progress")},
                                         {"data", record},
                                         {"operation", Value(progressOperation())},
                                         {"State", Value("InProgress")},
                                         {"UserName", Value(userName())}});
  {
    MutexLock lock(stateMu_);
    pauseStateData_ = message;
  }
  // Once the run has ended nothing more is sent, but the pause state above is still brought up to
  // date.
  if (!ended_) sendProgress("InProgress", record, true);
  lastProgressUptime_ = now;
}

void InteractiveOperationControllerBase::transferLine(const Value& record) {
  // The key's spelling has to match the one in the manager's records; written differently, it
  // would read no mode and let files found in sync into the log.
  const std::string mode = record.stringFor("tansferMode");
  if (record.stringFor("fileTransferedStatus") != "Done" || mode == kSyncFile) return;
  const std::string line = " " + mode + " [" + upper(sessionTime()) + "] File: " + record.stringFor("filename") +
                           " File size: " + text(record.get("filesize"));
  sessionLine(line);
  operationMessage(line);
}

void InteractiveOperationControllerBase::backupErrorText(const std::string& message) {
  // Both wordings mean a source that was not found. Such errors go to the error list alone and do
  // not show up in the operation messages.
  if (containsText(message, "Reason: No such file or directory") || containsText(message, "Reason: Path not Found")) {
    errorLine(message);
    return;
  }
  sessionLine(message);
  operationMessage(message);
}

void InteractiveOperationControllerBase::backupRetrying() {
  isRetry_ = true;
  sendProgress("Retry", Value(""));
}

void InteractiveOperationControllerBase::pushStatus(int status) {
  // Tested first because calling an empty std::function throws.
  if (!services().stopInProgressChannel) {
    trace("Backup status " + std::to_string(status) + " of " + profile() + " not pushed: no remote status push");
    return;
  }
  services().stopInProgressChannel(subject(), status);
}

// Read at the moment of the call, so a status pushed at the end carries the final count and
// session file.
SessionLogSubject InteractiveOperationControllerBase::subject() const {
  return sessionLogSubject(sessionFilePath(), totalFileCount_.load());
}

// On false the request is left untouched. On true the shared fields are filled, and the backup
// set, device and destination are still the caller's to add.
bool InteractiveOperationControllerBase::timeMachineRequest(TimeMachineAttributeRequest& request) const {
  if (!services().backupTimeMachineAttributes) {
    trace("Time Machine attributes of " + profile() + " skipped: no attribute backup");
    return false;
  }
  request.userName = userName();
  request.profile = profile();
  request.computerFolder = mpcName();
  request.user = UserObject();
  // Under the account's root-owned folder: the walk remakes it every time.
  request.listRoot = fillPlaceholders("%@/TimeMachine/", {FileManager().pathForApplicationFile(kCodeRootUserFolder)});
  request.accountType = userType();
  return true;
}

}  // namespace tarsel
