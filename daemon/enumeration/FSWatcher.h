#pragma once
// FSWatcher: the stream of file-system changes for continuous protection. It
// reads the events of a FileSystemEvents source (fanotify as root, inotify
// otherwise), drops those of the product's own processes, keeps those whose
// paths lie in the watched folders and whose file type is not excluded,
// classifies renames by which side is watched (3 both, 12 only the old path:
// moved out, 11 only the new path: moved in) and hands each one as an FSData
// record to its delegate on the delivery RunLoop (the main one unless told).
//
// Codes delivered: 0 created, 1 deleted, 2 attributes changed, 3 / 11 / 12
// renames, 4 written, 7 folder created, and 999 (FileSystemEvent::kOverflow,
// no path): the kernel dropped events, so changes may have been missed and
// the delegate must look at what it watches again.
//
// Own processes: this process (by pid) and programs whose executable lies in
// one of the product's program folders (its engines). inotify names no
// process, so with it nothing can be told apart.
//
// Threads: startMonitoring blocks its caller (the watch thread) until
// stopMonitoring, which any thread may call and which ends the wait at once.
// addPaths and SetExcludeFiles may be called at any time. Records are posted
// to the delivery loop; none reaches a delegate after setDelegate(nullptr) or
// the watcher's destruction has returned.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/enumeration/DataFilter.h"
#include "foundation/platform_api/FileSystemEvents.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel {

struct FSData {
  std::int32_t type = 0;
  std::string path1;
  std::string path2;  // renames only
  bool operator==(const FSData&) const = default;
};

class FSWatcherDelegate {
 public:
  virtual ~FSWatcherDelegate() = default;
  virtual void eventOccured(const FSData& data) = 0;
};

class FSWatcher {
 public:
  struct Services {
    std::shared_ptr<FileSystemEvents> events;
    std::shared_ptr<const ProcessTable> processes;  // none: only ownPid is own
    pid_t ownPid = 0;                                // 0: this process
    std::vector<std::string> ownProgramFolders;      // executables below these are the product's
    RunLoop* deliveryLoop = nullptr;                 // required: the loop the delegate hears events on
  };

  // Throws std::invalid_argument without a delivery loop.
  explicit FSWatcher(Services services);
  ~FSWatcher();
  FSWatcher(const FSWatcher&) = delete;
  FSWatcher& operator=(const FSWatcher&) = delete;

  // Replaces the watched folders; an empty list leaves nothing relevant.
  void addPaths(const std::vector<std::string>& paths);
  void SetExcludeFiles(const std::vector<std::string>& types);
  void setDelegate(FSWatcherDelegate* delegate);

  // Reads until stopMonitoring. True when the loop ended; false (traced, and
  // the watcher reads as stopped) when it could not start or a read failed.
  bool startMonitoring();
  void stopMonitoring();
  // 1 stopped, 0 running.
  int getState() const { return state_.load(); }

  // One event from the source (the reading thread).
  void handleFSData(const FileSystemEvent& event);

  static bool isDirectory(const std::string& path);
  // The product's program folders (the key "ApplicationInstallFolder"): the
  // usual `ownProgramFolders`.
  static std::vector<std::string> productProgramFolders();

 private:
  struct Delivery {
    Mutex mu;
    FSWatcherDelegate* delegate TARSEL_GUARDED_BY(mu) = nullptr;
  };
  bool isOwnProcess(pid_t pid) const;
  bool relevant(const std::string& path, bool asFolder) const;

  Services services_;
  pid_t ownPid_;
  RunLoop& loop_;
  DataFilter m_DataFilter_;
  std::atomic<int> state_{1};
  std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
};

}  // namespace tarsel
