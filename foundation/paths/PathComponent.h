#pragma once
// Names that come from peers, files or the registry (accounts, profiles,
// packages) are used as one folder or file name inside a path we build; a name
// that could climb out of that folder or cut a line-based file is refused.

#include <string_view>

namespace tarsel {

// True for a non-empty name other than "." and "..", without "/", NUL or line breaks.
inline bool isSinglePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0\n\r", 4)) == std::string_view::npos;
}

}  // namespace tarsel
