#pragma once
// The small file steps every part of the monitor controller shares: reading a
// settings plist (missing or unreadable reads as nothing), and writing a file
// of the monitor user's state folder that the daemon reads (whole,
// atomically, 0600: the user's alone; a failure is one trace line).
//
// Stateless; any thread.

#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

// The plist at `path` (any kind), with a 4 MiB cap; nothing for "", a missing
// or an unreadable file.
std::optional<Value> readPlistAt(const std::string& path);
// The same, only when it is a dictionary.
std::optional<Value> readDictionaryAt(const std::string& path);
// The folder is made (0700) when it is missing and its parent lets us;
// normally the daemon has made it, under its root-owned parent.
void writeOwnStateFile(const std::string& path, const std::string& text);
// A small text file (at most 64 KiB) whole; "" for "", a missing, an
// unreadable or a larger file.
std::string readTextAt(const std::string& path);
// ASCII letters lower-cased.
std::string lowerCased(std::string text);

}  // namespace tarsel::monitor
