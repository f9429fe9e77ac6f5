#pragma once
// FileTail: reads what a child appends to a file, from where the last read
// stopped. A file that does not exist yet is not an error: the next read tries
// again. Not thread-safe; one tail per file.

#include <string>

#include "foundation/files/UniqueFd.h"

namespace tarsel {

class FileTail {
 public:
  FileTail() = default;
  explicit FileTail(std::string path) : path_(std::move(path)) {}

  void setPath(std::string path) {
    close();
    path_ = std::move(path);
  }
  const std::string& path() const { return path_; }
  // Every byte added since the previous read (empty when none, or when the
  // file does not exist yet). The first read opens the file at offset 0.
  std::string readNew();
  // Passes over what the file holds now: the next read returns only bytes
  // added after this call (a file left over from an earlier run that is
  // appended to again). Nothing to pass over when the file does not exist.
  void skipExisting();
  // Closes the file; the next read starts again at offset 0.
  void close() { fd_.reset(); }
  bool isOpen() const { return fd_.valid(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace tarsel
