#pragma once
// UserFiles: how the root daemon reads files that a user can write (files in
// home folders, lists the monitor keeps) and accepts names that come from such
// files or from messages.
//  - A file is opened without following a symbolic link at its last
//    component, only when it is a regular file, and only up to a size bound,
//    so a user cannot point the daemon at another file, a device or a pipe.
//  - A name (profile, account) is accepted only as one path component: not
//    empty, not "." or "..", without "/", NUL, LF or CR.
//
// Stateless; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/values/Value.h"

namespace tarsel {

class UserFiles {
 public:
  static constexpr std::size_t kMaxBytes = 8u << 20;

  // The file's bytes; nullopt when it is missing, a link, not a regular file,
  // larger than maxBytes or unreadable.
  static std::optional<std::string> read(const std::string& path, std::size_t maxBytes = kMaxBytes);
  // The property list in the file (any type); nullopt as for read() or when it
  // does not parse.
  static std::optional<Value> readPlist(const std::string& path, std::size_t maxBytes = kMaxBytes);
  // The dictionary in the file; nullopt when it holds anything else.
  static std::optional<Value> readDictionary(const std::string& path);

  static bool isNameComponent(std::string_view name);
};

}  // namespace tarsel
