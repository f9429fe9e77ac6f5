/*
 * Filters raw file-system events and passes the relevant ones to a delegate on another loop.
 * startMonitoring blocks in the source's run, which feeds each block to handleFSData on the
 * reading thread. There the cheap tests come first, then the process lookup, and what survives is
 * posted to the delivery loop. Posted tasks share the delegate slot with the watcher, not the
 * watcher itself.
 */
#include "daemon/enumeration/FSWatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireLoop.h"

namespace tarsel {

FSWatcher::FSWatcher(Services services)
    : services_(std::move(services)),
      ownPid_(services_.ownPid ? services_.ownPid : ::getpid()),
      loop_(requireLoop(services_.deliveryLoop, "FSWatcher")) {}

FSWatcher::~FSWatcher() {
  stopMonitoring();
  setDelegate(nullptr);
}

void FSWatcher::addPaths(const std::vector<std::string>& paths) {
  m_DataFilter_.SetFolderWatchList(paths);
  if (!services_.events) return;
  if (Status s = services_.events->setFolders(paths); !s && !paths.empty())
    MVBackupProgressLogger::progressLogger().logDaemonTrace("File-system watch could not watch the folders: " +
                                                                s.message(), false);
}

void FSWatcher::SetExcludeFiles(const std::vector<std::string>& types) { m_DataFilter_.SetExcludeFiles(types); }

// Deliveries hold the same lock during eventOccured, so clearing the delegate waits for a call
// running on another thread; after that, queued tasks find null and do nothing.
void FSWatcher::setDelegate(FSWatcherDelegate* delegate) {
  MutexLock lock(delivery_->mu);
  delivery_->delegate = delegate;
}

bool FSWatcher::startMonitoring() {
  if (!services_.events) return false;
  // Must precede run, because handleFSData discards everything while the state is 1.
  state_ = 0;
  const Status s = services_.events->run([this](const std::vector<FileSystemEvent>& block) {
    for (const auto& e : block) handleFSData(e);
  });
  state_ = 1;
  if (!s) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace("File-system watch ended: " + s.message(), true);
    return false;
  }
  return true;
}

void FSWatcher::stopMonitoring() {
  state_ = 1;
  if (services_.events) services_.events->stop();
}

// Follows links, so a link to a folder counts as a folder; a path that no longer exists does not.
bool FSWatcher::isDirectory(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> FSWatcher::productProgramFolders() {
  const std::string folder = MVLocalizedString("ApplicationInstallFolder");
  if (folder.empty() || folder.front() != '/') return {};
  return {folder};
}

bool FSWatcher::isOwnProcess(pid_t pid) const {
  if (pid <= 0) return false;
  if (pid == ownPid_) return true;
  if (!services_.processes || services_.ownProgramFolders.empty()) return false;
  const auto info = services_.processes->info(pid);
  if (!info || info->executablePath.empty()) return false;
  for (const auto& folder : services_.ownProgramFolders) {
    // The closing "/" keeps "/opt/app" from matching a program in "/opt/app2".
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    if (info->executablePath.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool FSWatcher::relevant(const std::string& path, bool asFolder) const {
  if (path.empty()) return false;
  // The added "/" leaves the last component without a type, so a folder named "x.tmp" is not
  // dropped when ".tmp" is excluded.
  return m_DataFilter_.FileChangeEvent(asFolder ? path + "/" : path);
}

void FSWatcher::handleFSData(const FileSystemEvent& event) {
  if (state_ == 1) return;
  // Handled before the range test below, which would discard code 999.
  if (event.type == FileSystemEvent::kOverflow) {
    // Changes were missed: the delegate walks what it watches for them.
    MVBackupProgressLogger::progressLogger().logDaemonTrace(
        "File-system events were dropped by the kernel; the watched folders are rescanned", false);
    loop_.post([delivery = delivery_] {
      MutexLock lock(delivery->mu);
      if (delivery->delegate) delivery->delegate->eventOccured(FSData{FileSystemEvent::kOverflow, "", ""});
    });
    return;
  }
  if (event.type < 0 || event.type > 9) return;
  FSData data;
  data.type = event.type;
  switch (event.type) {
    case 5:
    case 8:
      return;
    case 9:
      if (event.path1.empty() || !event.path2.empty() || !relevant(event.path1, false)) return;
      data.path1 = event.path1;
      break;
    case FileSystemEvent::kRenamed: {
      // After a rename only the new path can be examined, so its kind serves for both sides. With
      // "/home/u" watched, a file moved from "/tmp/a" to "/home/u/a" is relevant only at its new
      // path and becomes 11.
      const bool newIsFolder = isDirectory(event.path2);
      const bool r2 = relevant(event.path2, newIsFolder);
      const bool r1 = relevant(event.path1, newIsFolder);
      if (!r1 && !r2) return;
      data.type = r1 && r2 ? 3 : (r1 ? 12 : 11);
      data.path1 = event.path1;
      data.path2 = event.path2;
      break;
    }
    default:
      if (event.path1.empty() || !relevant(event.path1, !event.path2.empty() && isDirectory(event.path2))) return;
      data.path1 = event.path1;
      break;
  }
  // Checked after the cheaper path tests: one process lookup per relevant event.
  if (isOwnProcess(event.pid)) return;
  // Captures the shared slot instead of this, since the task may run after the watcher is
  // destroyed.
  loop_.post([delivery = delivery_, data = std::move(data)] {
    MutexLock lock(delivery->mu);
    if (delivery->delegate) delivery->delegate->eventOccured(data);
  });
}

}  // namespace tarsel
