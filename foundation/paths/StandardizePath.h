#pragma once
// Path standardization, as the path catalogs and the trace writers apply it:
// a leading "~" or "~user" expanded, "." components and doubled or trailing
// separators removed, ".." components resolved against the component before
// them ("/.." stays "/"). The path is treated as text: no link is followed and
// nothing on disk is read, so the result is the same whether the file exists.
//
// "~" expands to $HOME, "~user" to that user's home from the system's account
// database; a "~" that cannot be expanded is left as it is.

#include <string>
#include <string_view>

namespace tarsel {

std::string standardizePath(std::string_view path);

// The last path component ("a/b.txt" -> "b.txt", "/a/b/" -> "b", "/" -> "/").
std::string lastPathComponent(std::string_view path);
// Everything before the last component ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
std::string deletingLastPathComponent(std::string_view path);

}  // namespace tarsel
