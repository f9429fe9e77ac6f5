#pragma once
// MVUtility: stateless class operations that both programs share. Every
// operation may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

class MVUtility {
 public:
  // ===== Patterns, e-mail addresses, folder sizes, existence ===============
  // (MVUtilityCollections.cpp)

  // True when `string` matches the shell wildcard `pattern` (fnmatch: "*", "?",
  // bracket sets, backslash escapes; "/" and a leading "." are not special),
  // ignoring case.
  static bool isStringMatchesPattern(std::string_view string, std::string_view pattern);

  // True when the text holds exactly one "@" and the part after it splits at
  // "." into at least two parts, the first of them not empty. The part before
  // the "@" may be empty.
  static bool isEmailID(std::string_view text);

  // For "/" and for a path in `mountedVolumePaths` (listMountedVolumesPaths):
  // the volume's used space in bytes (its size less its free space). For any
  // other folder: the bytes its files occupy on disk (allocated blocks, counted
  // without following symbolic links; unreadable parts count as empty); 0 for
  // a path that is not a folder. Nothing when nothing exists at the path.
  static std::optional<std::uint64_t> getFolderSize(const std::string& path,
                                                    const std::vector<std::string>& mountedVolumePaths);

  // False when the path cannot be given to the system (empty, or holding a NUL
  // character) or the system reports that nothing exists there; true for every
  // other outcome, errors such as a denied access included.
  static bool isFileExistsForAutoSync(const std::string& path);
};

}  // namespace tarsel
