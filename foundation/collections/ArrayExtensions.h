#pragma once
// Helpers on arrays that both programs share (the array "MyExtensions"):
//  - a first-in first-out queue on a growable array (enqueueObject / dequeueObject);
//  - arrays stored as keyed-archive files under a caller-chosen root key (the
//    schedule list is stored this way under "Schedules");
//  - path filters (objectsWithPrefix, filterRemovableMediaFilePaths).
//
// Class operations only. They keep no state and may be called from any thread;
// the arrays themselves are the caller's to guard.
//
// Keyed-archive files: the writer replaces the file atomically, so a failed
// write leaves the previous file in place. These helpers take no lock: a file
// that several processes rewrite (the schedule file) is guarded by its caller
// holding a FileLock around the whole read-modify-write.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/ArchiveValue.h"
#include "foundation/values/KeyedArchive.h"

namespace tarsel {

class ArrayExtensions {
 public:
  // ---- queue

  // Appends the object at the end.
  template <typename Container>
  static void enqueueObject(Container& queue, typename Container::value_type object) {
    queue.push_back(std::move(object));
  }
  // Removes and returns the first object; nothing when the queue is empty.
  template <typename Container>
  static std::optional<typename Container::value_type> dequeueObject(Container& queue) {
    if (queue.empty()) return std::nullopt;
    auto first = std::move(queue.front());
    queue.erase(queue.begin());
    return first;
  }

  // ---- keyed-archive files

  // Archives the array under `rootKey` (binary keyed archive), writes it to
  // `path` atomically, then sets the file's mode (also after a failed write,
  // on the file that is there). Returns whether the write succeeded; the
  // reason of a failure goes to `failure` when given.
  static bool writeToArchivedFile(const ArchiveValue::Array& array, const std::string& path,
                                  std::string_view rootKey, mode_t mode = 0644, Status* failure = nullptr);
  // The elements stored under `rootKey`: nothing when the path is empty or the
  // file cannot be read or decoded (the reason goes to `failure`); an empty
  // array when the archive holds nothing under that key.
  static std::optional<ArchiveValue::Array> initWithContentsOfArchivedFile(const std::string& path,
                                                                          std::string_view rootKey,
                                                                          Status* failure = nullptr);

  // The same for arrays of an archived class (see KeyedArchive.h).
  template <Archivable T>
  static bool writeToArchivedFile(const std::vector<T>& objects, const std::string& path, std::string_view rootKey,
                                  mode_t mode = 0644, Status* failure = nullptr) {
    return writeToArchivedFile(archiveObjects(objects).array(), path, rootKey, mode, failure);
  }
  // Nothing as above, and also when an element is not a T.
  template <Archivable T>
  static std::optional<std::vector<T>> initWithContentsOfArchivedFile(const std::string& path,
                                                                     std::string_view rootKey,
                                                                     Status* failure = nullptr) {
    auto elements = initWithContentsOfArchivedFile(path, rootKey, failure);
    if (!elements) return std::nullopt;
    auto objects = unarchiveObjects<T>(ArchiveValue(std::move(*elements)));
    if (!objects) {
      if (failure) *failure = Status::error(path + ": " + objects.status().context());
      return std::nullopt;
    }
    return std::move(objects).value();
  }

  // ---- path filters

  // The elements that begin with `prefix`, in order (plain text comparison).
  static std::vector<std::string> objectsWithPrefix(const std::vector<std::string>& array, std::string_view prefix);

  // Removes every path on a removable medium of the mount table (the medium's
  // folder itself or anything below it), then every path whose file system is
  // a network one or cannot be queried (for example a path that does not exist).
  static void filterRemovableMediaFilePaths(std::vector<std::string>& paths, const MountTable& mounts);
};

}  // namespace tarsel
