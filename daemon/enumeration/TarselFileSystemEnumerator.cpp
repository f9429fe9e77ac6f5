/*
 * Runs one throttled walk per enumerateSet call: it clears the refused folders and the stop flag,
 * takes the settings, then wires the delegate, the stop test and the recording of refusals into
 * ThrottledFolderWalk. The refused folders are kept behind mu_ and outlast the walk, even a
 * stopped one, until clearData or the next enumerateSet.
 */
#include "daemon/enumeration/TarselFileSystemEnumerator.h"

#include "daemon/enumeration/ThrottledFolderWalk.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

TarselFileSystemEnumerator::TarselFileSystemEnumerator(Services services)
    : services_(std::move(services)), clock_(&requireClock(services_.clock, "TarselFileSystemEnumerator")) {}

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
  settings_ = services_.settings ? *services_.settings : EnumerationSettings::read();
  // Without a delegate nothing is walked and no end is announced, but the list, the flag and the
  // settings have already been renewed.
  if (!delegate_) return;
  auto& delegate = *delegate_;

  // Made anew for each walk, so rights given through setRights take effect from the next
  // enumerateSet.
  const DirectoryWalk directory(services_.rights);
  auto callbacks = ThrottledFolderWalk::callbacksFor(delegate);
  callbacks.permissionDenied = [this](const std::string& folder) {
    MutexLock lock(mu_);
    permissionDeniedFolders_.push_back(folder);
  };
  callbacks.stopRequested = [this] { return shouldStopEnumeration_.load(); };
  auto hooks = ThrottledFolderWalk::hooksFor(delegate);
  hooks.fileEntry = [&delegate](const std::string& e) { delegate.didConsiderBackupsetContentFileForBackup(e); };
  ThrottledFolderWalk::walkEntries(entries, services_.mounts.get(), settings_, *clock_, directory, callbacks, hooks);
  completeEnumeration();
}

}  // namespace tarsel
