/*
 * Records each measured path of an account in its details file and, where a size list already
 * exists, in that list too. When the walk ends, the list is searched for entries still marked
 * "--", and the flag file is rewritten to tell whether any are left. The account and the console
 * user are set by other threads, so both callbacks copy them under the lock and then work on the
 * files without holding it.
 */
#include "daemon/core/local_storage/MVSizeCalculationDelegate.h"

#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

constexpr const char* kProgress = ".progress";

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

MVSizeCalculationDelegate::MVSizeCalculationDelegate(Services services)
    : services_(std::move(services)), clock_(&requireClock(services_.clock, "MVSizeCalculationDelegate")) {}

// nullopt means that no home is known; the two callbacks then return without touching a file.
std::optional<std::pair<std::string, FileOwner>> MVSizeCalculationDelegate::userHome(const std::string& macUser) const {
  if (!services_.users) return std::nullopt;
  auto home = services_.users->homeOf(macUser);
  if (!home) return std::nullopt;
  // A user without ids leaves the files to root.
  FileOwner owner;
  if (!macUser.empty())
    if (auto ids = services_.users->idsOf(macUser)) owner = FileOwner{ids->first, ids->second};
  return std::make_pair(*home, owner);
}

void MVSizeCalculationDelegate::setUserName(const std::string& name) {
  MutexLock lock(mu_);
  userName_ = name;
}
std::string MVSizeCalculationDelegate::userName() const {
  MutexLock lock(mu_);
  return userName_;
}
void MVSizeCalculationDelegate::setConsoleUserName(const std::string& name) {
  MutexLock lock(mu_);
  consoleUserName_ = name;
}
std::string MVSizeCalculationDelegate::consoleUserName() const {
  MutexLock lock(mu_);
  return consoleUserName_;
}

bool MVSizeCalculationDelegate::checkDedupStatusFromPlist() const {
  const auto home = userHome(consoleUserName());
  // Without a home there is no status to read, and the answer falls back to true.
  if (!home) return true;
  return BackupSetSizeFiles::dedupStatusAllowsNetworkDrive(home->first, userName());
}

std::string MVSizeCalculationDelegate::sizeListPath(const std::string& home, const std::string& account,
                                                    bool local) const {
  bool networkDrive = false;
  if (!local && services_.accounts) {
    const std::int32_t type = services_.accounts->typeOfUser(account);
    // The status is read for account types 1 and 2 only; other accounts, and the local list, keep
    // networkDrive false.
    networkDrive = (type == 1 || type == 2) && BackupSetSizeFiles::dedupStatusAllowsNetworkDrive(home, account);
  }
  return BackupSetSizeFiles::sizeListPath(home, account, local, networkDrive);
}

void MVSizeCalculationDelegate::didCalculateSize(std::int64_t size, std::int64_t count, const std::string& path,
                                                 bool localBackup, bool canBackup) {
  const std::string account = userName();
  if (account.empty() || path.empty()) return;
  const auto home = userHome(consoleUserName());
  if (!home) return;
  const auto& [folder, owner] = *home;

  const std::string detailsPath = BackupSetSizeFiles::sizeDetailsPath(folder, account, localBackup);
  Value details = Value::makeDictionary();
  // A details file that cannot be read or is no dictionary counts as empty, so the write below
  // starts it again with this one path.
  if (auto read = readUntrustedPlistFile(detailsPath); read && read.value().isDictionary()) details = read.value();
  details.set(path, Value::makeDictionary({{"fileCount", Value(count)},
                                           {"fileSize", Value(size)},
                                           {"fileStatus", Value(canBackup)}}));
  (void)BackupSetSizeFiles::writeUserPlist(detailsPath, details, owner);

  const std::string listPath = sizeListPath(folder, account, localBackup);
  // Held from the read to the write of the list: another holder of this mutex could otherwise save
  // in between, and one of the two changes would be lost.
  std::lock_guard listLock(BackupSetSizeFiles::sizeListMutex());
  if (auto list = readUntrustedPlistFile(listPath); list && list.value().isDictionary()) {
    Value updated = list.value();
    // Sizes are kept as decimal text (2048 becomes "2048"), which replaces the "--" that
    // didFinishSizeCalculation looks for.
    updated.set(path, Value(std::to_string(size)));
    (void)BackupSetSizeFiles::writeUserPlist(listPath, updated, owner);
  }
}

void MVSizeCalculationDelegate::didFinishSizeCalculation(bool localBackup) {
  shouldCalculateSizeForUIDisplay_ = false;
  const std::string account = userName();
  const auto home = userHome(consoleUserName());
  if (!home) return;
  const auto& [folder, owner] = *home;
  const std::string flagPath = BackupSetSizeFiles::flagFilePath(folder, localBackup);
  const std::string flag = BackupSetSizeFiles::readFlagFile(flagPath);
  // The flag must be the account followed by ".progress": "anna.progress" has 13 characters, and
  // taking off 9 leaves "anna". A flag of another account, or one without the suffix, is left as
  // it stands and nobody is notified.
  if (!endsWith(flag, kProgress) || flag.substr(0, flag.size() - std::string(kProgress).size()) != account) return;

  bool missing = false;
  if (auto list = readUntrustedPlistFile(sizeListPath(folder, account, localBackup)); list && list.value().isDictionary()) {
    // A single "--" is enough to write the bare account name back; with none left the flag becomes
    // an empty string.
    for (const auto& [key, value] : list.value().dictionary())
      if (value.isString() && value.string() == "--") missing = true;
  }
  (void)BackupSetSizeFiles::writeFlagFile(*clock_, flagPath, missing ? account : std::string(), owner);
  if (services_.finished) services_.finished(localBackup, account, consoleUserName());
}

}  // namespace tarsel
