#include "daemon/enumeration/TarselFileSystemEnumerator.h"

#include "daemon/enumeration/ThrottledFolderWalk.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

TarselFileSystemEnumerator::TarselFileSystemEnumerator(Seams seams)
    : seams_(std::move(seams)), clock_(seams_.clock ? seams_.clock : &Clock::system()) {}

void TarselFileSystemEnumerator::stopEnumeration() {
  shouldStopEnumeration_ = true;
  MVBackupProgressLogger::progressLogger().logInteractiveTrace("Enumeration Stopped ", false);
}

std::vector<std::string> TarselFileSystemEnumerator::permissionDeniedFolders() const {
  MutexLock lock(mu_);
  return permissionDeniedFolders_;
}

void TarselFileSystemEnumerator::clearData() {
  MutexLock lock(mu_);
  permissionDeniedFolders_.clear();
}

void TarselFileSystemEnumerator::completeEnumeration() {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace("Enumeration Completed ", false);
  if (delegate_) delegate_->didEndEnumeration();
}

void TarselFileSystemEnumerator::enumerateSet(const std::vector<std::string>& entries) {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace("Initialize Enumeration ", false);
  {
    MutexLock lock(mu_);
    permissionDeniedFolders_.clear();
  }
  shouldStopEnumeration_ = false;  // a stop asked before the walk began is forgotten
  settings_ = seams_.settings ? *seams_.settings : EnumerationSettings::read();
  if (!delegate_) return;
  auto& delegate = *delegate_;

  const DirectoryWalk directory(seams_.rights);
  const auto volumes = ThrottledFolderWalk::VolumeFolders::of(seams_.mounts.get());
  const std::string startup = seams_.mounts ? seams_.mounts->startupVolumePath() : "/";
  ThrottledFolderWalk::Callbacks callbacks;
  callbacks.shouldExclude = [&delegate](const std::string& p, const struct stat& st) {
    return delegate.shouldExcludeFromEnumerationForFolder(p, st);
  };
  callbacks.didFoundFile = [&delegate](const std::string& p, const struct stat& st) { delegate.didFoundFile(p, st); };
  callbacks.permissionDenied = [this](const std::string& folder) {
    MutexLock lock(mu_);
    permissionDeniedFolders_.push_back(folder);
  };
  callbacks.stopRequested = [this] { return shouldStopEnumeration_.load(); };

  for (const auto& entry : entries) {
    const bool isRootVolume = entry == "/" || entry == startup;
    delegate.resetFileSizeCount();
    if (shouldStopEnumeration_) break;
    struct stat st{};
    const int error = directory.statPath(entry, st);
    if (error == 0 && S_ISLNK(st.st_mode)) {
      delegate.writeSizeInPlist(entry);
      continue;
    }
    if (error == 0) {
      if (!delegate.shouldExcludeFromEnumerationForFolder(entry, st)) {
        if (S_ISDIR(st.st_mode)) {
          ThrottledFolderWalk::walk(entry, isRootVolume, volumes, settings_, *clock_, directory, callbacks);
        } else {
          delegate.didConsiderBackupsetContentFileForBackup(entry);
          delegate.didFoundFile(entry, st);
        }
      }
    } else if (DirectoryWalk::isRefusal(error)) {
      callbacks.permissionDenied(entry);
    } else {
      delegate.backupsetFileFolderDoesNotExistDuringEnumeration(entry);
    }
    delegate.didCalculateSizeofFolder(entry, 0);
    if (shouldStopEnumeration_) break;
    delegate.writeSizeInPlist(entry);
  }
  completeEnumeration();
}

}  // namespace tarsel
