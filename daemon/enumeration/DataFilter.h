#pragma once
// DataFilter: which paths of the file-system events matter. A path is
// relevant when it lies in one of the watched folders (letter case ignored;
// the folder must end at a "/" of the path; "/" watches everything; a folder
// given with a trailing "/" watches what lies below it) and its file type
// (the text from its last "." in the last component, "." included:
// ".DS_Store", ".gz") is not an excluded one (case-sensitive).
//
// Threads: the lists are replaced whole under a lock, so a test running on
// another thread uses either the complete old or the complete new lists.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Mutex.h"

namespace tarsel {

class DataFilter {
 public:
  // An empty list removes the watched folders: nothing is relevant.
  void SetFolderWatchList(const std::vector<std::string>& folders);
  // An empty list removes the excluded types.
  void SetExcludeFiles(const std::vector<std::string>& types);
  bool FileChangeEvent(std::string_view path) const;

  // The file type of a path; none when its last component has no ".".
  static std::optional<std::string_view> LocateFileType(std::string_view path);

 private:
  struct Lists {
    std::vector<std::string> folders;  // lower-cased, without trailing "/" (but "/")
    std::set<std::string, std::less<>> types;
  };
  std::shared_ptr<const Lists> lists() const;

  mutable Mutex mu_;
  std::shared_ptr<const Lists> lists_ TARSEL_GUARDED_BY(mu_) = std::make_shared<Lists>();
  // The folder that matched last is tried first.
  mutable std::atomic<std::size_t> mIterateIndex_{0};
};

}  // namespace tarsel
