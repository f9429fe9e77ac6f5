/*
 * Measures the console user's online and local backup sets in the background, with a flag file in
 * that user's home as the request channel. A request only writes an account name to the flag; a
 * later poll reads it, picks entries from the size list, marks the flag as in progress and starts
 * the walk. Each kind has its own calculator, delegate and start time, and the polls and message
 * handlers share these. createSizeCalculators() must have run before a poll can start anything.
 * When a delegate reports an end, the result goes on to the remote access service, if one is set.
 */
#include "daemon/core/local_storage/BackupSetSizeCalculator.h"

#include <vector>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

constexpr const char* kProgress = ".progress";
constexpr auto kStartSpacing = std::chrono::seconds(5);

// The length test comes first because the subtraction is unsigned: "bob" less the 9 characters of
// ".progress" would wrap to a huge position and compare() would throw.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// clock_ and walkUser_ are built from services_, not from the moved-from parameter, so services_
// must stay declared before them.
BackupSetSizeCalculator::BackupSetSizeCalculator(Services services)
    : services_(std::move(services)),
      clock_(&requireClock(services_.clock, "BackupSetSizeCalculator")),
      walkUser_(std::make_shared<ConsoleWalkUser>(services_.users)) {
  MVSizeCalculationDelegate::Services ds;
  ds.clock = clock_;
  ds.users = services_.users;
  ds.accounts = services_.accounts;
  ds.finished = [this](bool local, const std::string& account, const std::string& macUser) {
    std::shared_ptr<RemoteAccessService> remote;
    {
      // The pointer is copied under the lock and called after it is released, so a slow remote
      // call never blocks setRemoteAccess() and the service stays alive until the call returns.
      MutexLock lock(remoteMu_);
      remote = remote_;
    }
    // The profile is the Mac user whose set was measured.
    if (remote) remote->updateBackupSetSizeDetails(!local, account, macUser, Value(), true);
  };
  // Both delegates get a copy of the same services; the callback tells the kinds apart by its
  // first argument.
  onlineDelegate_ = std::make_unique<MVSizeCalculationDelegate>(ds);
  localDelegate_ = std::make_unique<MVSizeCalculationDelegate>(ds);
}

BackupSetSizeCalculator::~BackupSetSizeCalculator() {
  // The calculators hold raw pointers to the delegates, and the delegates' callback uses remoteMu_
  // and remote_. Those two are declared last and would be destroyed first, so the calculators are
  // dropped here while everything they can reach still exists.
  online_.reset();
  local_.reset();
}

std::string BackupSetSizeCalculator::consoleUserName() const {
  return services_.users ? services_.users->consoleUserName() : std::string();
}

std::optional<std::string> BackupSetSizeCalculator::homeOf(const std::string& macUser) const {
  return services_.users ? services_.users->homeOf(macUser) : std::nullopt;
}

// With no such user the result is empty, and the file is then written without being given to
// anyone.
std::optional<FileOwner> BackupSetSizeCalculator::ownerOf(const std::string& name) const {
  auto user = walkUser_->userNamed(name);
  if (!user) return std::nullopt;
  return FileOwner{user->uid, user->gid};
}

std::string BackupSetSizeCalculator::flagPathForConsole(bool local) const { return walkUser_->flagFilePath(local); }

// Until this runs both calculators are null, which is why the other methods test them before use.
void BackupSetSizeCalculator::createSizeCalculators() {
  for (const bool local : {false, true}) {
    TSSizeCalculator::Services cs;
    cs.clock = clock_;
    cs.user = walkUser_;
    auto calculator = std::make_unique<TSSizeCalculator>(local ? localDelegate_.get() : onlineDelegate_.get(), cs);
    calculator->setIsBackground(true);
    calculator->setMIsLocalBackup(local);
    (local ? local_ : online_) = std::move(calculator);
  }
}

// Turns a started request back into a waiting one: "alice.progress" has 14 characters, and cutting
// the last 9 leaves "alice". Without this a leftover in-progress flag would be skipped by each
// poll. A flag without the ending is left as it is.
void BackupSetSizeCalculator::reStartSizeCalacualtion(bool local) {
  const std::string path = flagPathForConsole(local);
  if (path.empty()) return;
  const std::string flag = BackupSetSizeFiles::readFlagFile(path);
  if (!endsWith(flag, kProgress)) return;
  const std::string console = consoleUserName();
  (void)BackupSetSizeFiles::writeFlagFile(*clock_, path, flag.substr(0, flag.size() - 9), ownerOf(console));
}

// An empty flag means that nothing is wanted, so the next poll that reads it also asks the
// calculator to stop.
void BackupSetSizeCalculator::unscheduleSizeCalculation(bool local) {
  const std::string path = flagPathForConsole(local);
  if (path.empty()) return;
  const std::string console = consoleUserName();
  (void)BackupSetSizeFiles::writeFlagFile(*clock_, path, "", ownerOf(console));
}

void BackupSetSizeCalculator::backupSetDidChange() { poll(false); }
void BackupSetSizeCalculator::localBackupSetDidChange() { poll(true); }

// Decides in one pass whether a walk of this kind starts. Requests that cannot lead to a walk are
// cleared from the flag, so that later polls do not repeat the work; the early returns for spacing
// or a null calculator leave the flag for the next poll.
void BackupSetSizeCalculator::poll(bool local) {
  TSSizeCalculator* calculator = local ? local_.get() : online_.get();
  MVSizeCalculationDelegate& delegate = local ? *localDelegate_ : *onlineDelegate_;
  const std::string console = consoleUserName();
  const auto home = !console.empty() ? homeOf(console) : std::nullopt;
  if (!home) return;
  const std::string flagPath = BackupSetSizeFiles::flagFilePath(*home, local);
  const std::string flag = BackupSetSizeFiles::readFlagFile(flagPath);
  if (flag.empty()) {
    if (calculator) calculator->setShouldStopSizeCalculation(true);
    return;
  }
  // The walk for this request has already been started; going on would measure the same set again.
  if (endsWith(flag, kProgress)) return;
  // A name from a user-writable file names a folder only as one path component.
  if (flag.find('/') != std::string::npos || flag == "." || flag == ".." || flag.find('\n') != std::string::npos ||
      flag.find('\0') != std::string::npos || flag.find('\r') != std::string::npos) {
    // Clearing the flag also keeps the same bad name from being traced at every poll.
    daemonTrace("Backupset size flag file holds no account name; ignored");
    unscheduleSizeCalculation(local);
    return;
  }
  const std::string& account = flag;

  bool networkDrive = false;
  // Without an accounts service the ordinary online list is used. The type is that of the account
  // in the flag, while the status file read is that of the daemon's own account.
  if (!local && services_.accounts) {
    const std::int32_t type = services_.accounts->typeOfUser(account);
    const std::string daemonAccount = services_.accounts->daemonAccount();
    networkDrive = (type == 1 || type == 2) && BackupSetSizeFiles::dedupStatusAllowsNetworkDrive(*home, daemonAccount);
  }
  auto list = readUntrustedPlistFile(BackupSetSizeFiles::sizeListPath(*home, account, local, networkDrive));
  if (!list || !list.value().isDictionary() || list.value().size() == 0) {
    unscheduleSizeCalculation(local);
    return;
  }
  std::vector<std::string> entries;
  // For display every entry is measured again, otherwise only unknown ones. With {"A": "--", "B":
  // "12 KB"} a normal poll takes A, a display poll takes A and B.
  const bool all = delegate.shouldCalculateSizeForUIDisplay();
  for (const auto& [key, value] : list.value().dictionary())
    if (all || (value.isString() && value.string() == "--")) entries.push_back(key);
  if (entries.empty()) {
    unscheduleSizeCalculation(local);
    return;
  }
  {
    // The lock covers only the start time, since the flag write further down can sleep between its
    // tries.
    MutexLock lock(timesMu_);
    auto& previous = previousStart_[local ? 1 : 0];
    if (previous) {
      const auto since = clock_->now() - *previous;
      // The time is cleared even when this poll gives up, so at most one poll is held back per
      // start. After a start at 0 s, a poll at 3 s returns here and one at 4 s goes ahead. A wall
      // clock set backwards likewise costs one poll, not a long wait.
      previous.reset();
      if (since < kStartSpacing) return;
    }
  }
  if (!calculator) return;
  if (calculator->isCalculatingSize()) calculator->setShouldStopSizeCalculation(true);

  std::string measuredAccount = account;
  if (local) {
    measuredAccount = BackupSetSizeFiles::readFlagFile(flagPath);
    if (measuredAccount.empty()) return;
  }
  (void)BackupSetSizeFiles::writeFlagFile(*clock_, flagPath, measuredAccount + kProgress, ownerOf(console));
  delegate.setUserName(measuredAccount);
  delegate.setConsoleUserName(console);
  // The rules are fetched again for each walk, so changed rules apply from the next one. A local
  // set passes an empty account and is told apart by the console user alone.
  if (services_.exclusionRules)
    calculator->setExclusionRule(
        services_.exclusionRules->pathTestFor(local ? std::string() : measuredAccount, console));
  calculator->calculateSizeForFilePaths(entries);
  MutexLock lock(timesMu_);
  previousStart_[local ? 1 : 0] = clock_->now();
}

// Starts no walk itself: it writes the flag for the poll to find and sets the display mark, which
// makes that poll take every entry. A kind whose calculation is going on is left untouched.
void BackupSetSizeCalculator::CalculateSizeOnTarselAppLaunchAndSuccessfullLogin(const std::string& user) {
  const std::string console = consoleUserName();
  for (const bool local : {false, true}) {
    TSSizeCalculator* calculator = local ? local_.get() : online_.get();
    if (calculator && calculator->isBackupSetSizeCalculationGoingOn()) continue;
    daemonTrace(local ? "CalculateSizeOnTarselAppLaunchAndSuccessfullLogin Recalcualte for local backup"
                : "CalculateSizeOnTarselAppLaunchAndSuccessfullLogin Recalcualte for online backup");
    const std::string path = flagPathForConsole(local);
    // Written with a single try, unlike writeFlagFile(), so the calling thread never sleeps here.
    if (!path.empty()) (void)BackupSetSizeFiles::writeUserFile(path, user, ownerOf(console));
    if (calculator) {
      if (local) calculator->setShouldLocalBackupsetChanged(false);
      else calculator->setShouldOnlineBackupsetChanged(false);
    }
    (local ? *localDelegate_ : *onlineDelegate_).setShouldCalculateSizeForUIDisplay(true);
  }
  daemonTrace("CalculateSizeOnTarselAppLaunchAndSuccessfullLogin");
}

// Stops only walks of a kind marked for display. The marks must be read before they are cleared
// below, or neither stop would be sent. The flag files are not changed.
void BackupSetSizeCalculator::StopSizeCalculationOfUIDisplay() {
  daemonTrace("StopSizeCalculationOfUIDisplay");
  if (onlineDelegate_->shouldCalculateSizeForUIDisplay()) {
    daemonTrace("StopSizeCalculationOfUIDisplay online backup stop calculation");
    if (online_) online_->setShouldStopSizeCalculation(true);
  }
  if (localDelegate_->shouldCalculateSizeForUIDisplay()) {
    daemonTrace("StopSizeCalculationOfUIDisplay local backup stop calculation");
    if (local_) local_->setShouldStopSizeCalculation(true);
  }
  onlineDelegate_->setShouldCalculateSizeForUIDisplay(false);
  localDelegate_->setShouldCalculateSizeForUIDisplay(false);
}

void BackupSetSizeCalculator::setShouldOnlineBackupsetChanged(bool changed) {
  if (online_) online_->setShouldOnlineBackupsetChanged(changed);
}
void BackupSetSizeCalculator::setShouldLocalBackupsetChanged(bool changed) {
  if (local_) local_->setShouldLocalBackupsetChanged(changed);
}

void BackupSetSizeCalculator::stopOnlineBackgroundSizeCalculator() {
  daemonTrace("stopOnlineBackgroundSizeCalculator");
  // The request is withdrawn before the walk is stopped, so that the next poll does not find it
  // and start again.
  unscheduleSizeCalculation(false);
  if (online_ && online_->isCalculatingSize()) online_->setShouldStopSizeCalculation(true);
}

void BackupSetSizeCalculator::stopLocalBackgroundSizeCalculator() {
  daemonTrace("stopLocalBackgroundSizeCalculator");
  unscheduleSizeCalculation(true);
  if (local_ && local_->isCalculatingSize()) local_->setShouldStopSizeCalculation(true);
}

}  // namespace tarsel
