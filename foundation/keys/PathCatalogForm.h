#pragma once
// One entry of a numbered path catalog: a key of the key table and the form in
// which its value is filled. Shared by the daemon catalog (TarselDaemonFilePaths)
// and the support catalog (TSSupportFileManager).
//
// The form is a short text; each letter is one step, left to right:
//   H  the console user's home folder      U  the account user name
//   P  the profile's home folder           D  the destination drive
//   L  the local user (login name) whose state folder holds the file
//   k  the literal "%@" (kept for the caller)
//   l  the literal "%ld"                    d  the literal "%d"
//   s  the finished path is standardized (the last letter when present)
// An empty form returns the value unchanged; an entry without key has no path.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

struct PathCatalogEntry {
  const char* key = nullptr;
  const char* form = "";
};

// Supplies H, U, P and D; nullopt when the value cannot be found (the whole
// path is then the empty string).
using PathCatalogArgument = std::function<std::optional<std::string>(char letter)>;

// Evaluates one entry: the key's value, filled in the form's order, standardized
// when the form ends in "s". Empty for an entry without key or a missing argument.
std::string evaluatePathCatalogEntry(const PathCatalogEntry& entry, const PathCatalogArgument& argument);

}  // namespace tarsel
