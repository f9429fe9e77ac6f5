#pragma once
// Folder creation shared by both programs. Callable from any thread.

#include <sys/types.h>

#include <string>

namespace tarsel {

class FileManagerExtensions {
 public:
  // Creates the folder and every missing parent, each with `mode` (the umask
  // does not widen or narrow it). An existing folder and any failure are
  // ignored: callers find out when they use the folder.
  static void createDirectoryHierarchyAtPath(const std::string& path, mode_t mode = 0755);
};

}  // namespace tarsel
