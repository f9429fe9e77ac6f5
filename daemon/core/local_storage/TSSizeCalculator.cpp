/*
 * Measures backup set entries on a walk thread and hands each usable result to the delegate.
 * mCalState_ steers it: 0 is idle, 1 a walk under way, 2 a walk told to stop, and only the change
 * from 0 to 1 admits a walk. The stop and changed flags are read between paths and between folder
 * entries, so a long walk can end early; a folder broken off this way yields size -1, which is not
 * reported. mu_ guards the path list, the rule and the threads, and is not held while a folder is
 * walked.
 */
#include "daemon/core/local_storage/TSSizeCalculator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "daemon/core/accounts/ConsoleWalkUser.h"
#include "daemon/core/accounts/ScopedUserRights.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr int kEntriesBetweenPauses = 500;
constexpr auto kPause = std::chrono::seconds(1);
constexpr auto kStopWait = std::chrono::seconds(3);

// Without a status the key is absent, and calculateSize then takes the path as fit for backup.
Value result(std::int64_t size, std::int64_t count, std::optional<bool> status = std::nullopt) {
  Value v = Value::makeDictionary({{"size", Value(size)}, {"count", Value(count)}});
  if (status) v.set("fileStatus", Value(*status));
  return v;
}

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string text = "(";
  for (std::size_t i = 0; i < paths.size(); ++i) text += (i ? ", " : "") + paths[i];
  return text + ")";
}

}  // namespace

TSSizeCalculator::TSSizeCalculator(TSSizeCalculatorDelegate* delegate, Services services)
    : delegate_(delegate),
      services_(std::move(services)),
      clock_(&requireClock(services_.clock, "TSSizeCalculator")) {}

TSSizeCalculator::~TSSizeCalculator() {
  destroying_ = true;
  shouldStopSizeCalculation_ = true;
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    // Swapped out under the lock but joined without it: a walk takes mu_ itself to update
    // filePaths_, so joining while holding it could wait forever.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void TSSizeCalculator::setExclusionRule(std::function<bool(const std::string&)> rule) {
  MutexLock lock(mu_);
  exclusion_ = std::move(rule);
}

bool TSSizeCalculator::isCalculatingSize() const {
  MutexLock lock(mu_);
  return !filePaths_.empty();
}

void TSSizeCalculator::calculateSizeForFilePaths(const std::vector<std::string>& paths) {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(
      "Backupset Size calculation statrted for filepaths :" + joinPaths(paths), true);
  shouldStopSizeCalculation_ = false;
  MutexLock lock(mu_);
  // Threads of walks that have ended are joined as new ones start.
  threads_.emplace_back([this, paths] { calculateSIzeInBackground(paths); });
}

void TSSizeCalculator::setShouldStopSizeCalculation(bool stop) {
  std::int32_t running = 1;
  // Exchanged only from 1: a 2 written over an idle 0 would be reset by no walk, and later starts,
  // which need 0, would be turned away.
  if (stop) mCalState_.compare_exchange_strong(running, 2);
  shouldStopSizeCalculation_ = stop;
  clock_->sleepFor(kStopWait);
}

void TSSizeCalculator::waitUntilIdle() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool TSSizeCalculator::flagFileHasAccount() const {
  if (!services_.user) return false;
  const std::string path = services_.user->flagFilePath(mIsLocalBackup_);
  if (path.empty()) return false;
  auto text = readUntrustedFile(path, 1 << 20);
  // An unreadable file and an empty one both count as naming no account, which ends a background
  // walk.
  return text && !text.value().empty();
}

bool TSSizeCalculator::exclusionSaysSkip(const std::string& path) const {
  std::function<bool(const std::string&)> rule;
  {
    MutexLock lock(mu_);
    // Copied so that the rule runs without mu_; a rule calling back into this object would
    // otherwise block on it.
    rule = exclusion_;
  }
  return rule && rule(path);
}

void TSSizeCalculator::calculateSIzeInBackground(std::vector<std::string> paths) {
  std::int32_t idle = 0;
  if (!mCalState_.compare_exchange_strong(idle, 1)) return;
  {
    MutexLock lock(mu_);
    filePaths_ = paths;
  }
  // The signed index can fall below 0 and end the loop: three paths give 2, 1, 0. An empty list
  // skips the loop but still reaches the finishing call.
  for (std::ptrdiff_t index = static_cast<std::ptrdiff_t>(paths.size()) - 1; index >= 0; --index) {
    if (mCalState_.load() != 1 || destroying_) break;
    if (shouldStopSizeCalculation_ || shouldOnlineBackupsetChanged_ || shouldLocalBackupsetChanged_) break;
    if (isBackground_ && !flagFileHasAccount()) {
      std::int32_t running = 1;
      mCalState_.compare_exchange_strong(running, 2);
      shouldStopSizeCalculation_ = true;
      break;
    }
    const std::string path = paths[static_cast<std::size_t>(index)];
    calculateSize(path);
    MutexLock lock(mu_);
    filePaths_.erase(std::remove(filePaths_.begin(), filePaths_.end(), path), filePaths_.end());
  }
  // Cleared here so that a change flagged during this walk does not end the next one as well.
  shouldOnlineBackupsetChanged_ = false;
  shouldLocalBackupsetChanged_ = false;
  {
    MutexLock lock(mu_);
    filePaths_.clear();
  }
  // Idle again before the delegate is told, so a walk started from its callback is admitted. A
  // walk that broke off early is reported as finished too.
  mCalState_ = 0;
  if (delegate_) delegate_->didFinishSizeCalculation(mIsLocalBackup_);
}

void TSSizeCalculator::calculateSize(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  const Value measured = sizeOfFolder(path);
  const std::int64_t size = measured.get("size") ? measured.get("size")->integer() : -1;
  const std::int64_t count = measured.get("count") ? measured.get("count")->integer() : -1;
  const Value* status = measured.get("fileStatus");
  const bool canBackup = status ? status->boolean() : true;
  if (!delegate_) return;
  // A size of -1 never passes. A size of 0 passes while no local change is flagged, so a refused
  // path reaches the delegate with canBackup false.
  if (size > 0 || (size == 0 && !shouldLocalBackupsetChanged_))
    delegate_->didCalculateSize(size, count, path, mIsLocalBackup_, canBackup);
}

Value TSSizeCalculator::sizeOfFolder(const std::string& path) {
  if (shouldStopSizeCalculation_ || exclusionSaysSkip(path)) return result(0, 0);

  std::optional<MeasuringUser> user;
  if (services_.user) user = services_.user->measuringUser();
  if (!user) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "Backupset size of " + path + " not measured: no user to measure it for", true);
    return result(-1, -1);
  }
  // Held until this function returns, so the file system calls below are answered by the user's
  // rights and not root's.
  ScopedUserRights rights(user->uid, user->gid, user->name);
  if (!rights.active()) return result(-1, -1);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Refused on the way to the entry: it exists for root (checked before),
    // but not for the user.
    if (errno == EACCES || errno == EPERM) return result(0, 0, false);
    return result(-1, -1);
  }
  if (!S_ISDIR(st.st_mode)) {
    // Opening checks the user's rights (access() would check root's).
    bool status = true;
    // O_NONBLOCK keeps a named pipe without a writer from blocking the walk. O_NOFOLLOW makes a
    // final symbolic link fail with an error that is no refusal, so status stays true.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) ::close(fd);
    else if (errno == EACCES || errno == EPERM) status = false;
    return result(static_cast<std::int64_t>(st.st_size), 1, status);
  }

  std::error_code ec;
  // Opened once beforehand to notice a refusal of the folder itself; skip_permission_denied below
  // would turn that into an empty walk without an error.
  fs::directory_iterator probe(path, ec);
  const bool status = !(ec && (ec.value() == EACCES || ec.value() == EPERM));
  if (shouldOnlineBackupsetChanged_) return result(-1, -1);

  std::int64_t total = 0;
  int taken = 0;
  bool interrupted = false;
  if (status) {
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
    while (!ec && it != end) {
      if (shouldLocalBackupsetChanged_ || shouldStopSizeCalculation_ || destroying_) {
        interrupted = true;
        break;
      }
      std::error_code entryError;
      const fs::file_status type = it->symlink_status(entryError);
      if (!entryError && fs::is_regular_file(type)) {
        const auto bytes = it->file_size(entryError);
        if (!entryError) total += static_cast<std::int64_t>(bytes);
      }
      if (shouldOnlineBackupsetChanged_) {
        interrupted = true;
        break;
      }
      // Every entry counts, not just regular files: the 501st makes taken exceed 500, which pauses
      // the walk and starts again from 0.
      if (++taken > kEntriesBetweenPauses) {
        clock_->sleepFor(kPause);
        taken = 0;
      }
      it.increment(ec);
      if (ec && (ec.value() == EACCES || ec.value() == EPERM)) ec.clear();
    }
  }
  if (interrupted) return result(-1, -1);
  // The count of a folder is 0 whatever it holds; only a single file reports 1.
  return result(total, 0, status);
}

}  // namespace tarsel
