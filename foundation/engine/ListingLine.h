#pragma once
// Two readings of engine listing output that the restore and version screens
// need: the columns of a bracketed listing line, and the date stamp of a
// nightly snapshot folder in a path.

#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

// "[mtime][size][version][flag][name]": with five or more bracketed pieces,
// fills the out-parameters that are given (the name may hold "]"); with fewer,
// sets nothing and returns false.
bool parsedEntriesForOutputInfoSearch1(std::string_view line, std::string* fileSize, std::string* filePath,
                                       std::string* fileModifiedDate, std::string* version);

// For a path holding "BackUp_nightly.": the text between the first and second
// "." of the part between the path's first and second "_" (the snapshot's date
// stamp); "" otherwise.
std::string snapshotVersion(std::string_view path);

}  // namespace tarsel
