#pragma once
// How kovra reaches the files it is given. A path "/dev/fd/N" names a
// descriptor the caller handed down: it is used as it stands, never opened
// again by its path (the daemon keeps such files in folders that the user
// running the engine cannot enter, so a reopen would be refused).

#include <string>
#include <vector>

namespace kovra {

// The descriptor number of a "/dev/fd/N" path, else -1.
int handedDescriptor(const std::string& path);
// The whole content of a file (a handed one from its start, so a file read
// again and again, such as the cancel file, is read whole each time); `ok`
// false when it cannot be read.
std::string readWholeFile(const std::string& path, bool& ok);
// The non-empty lines of a file (a "\r" before the "\n" dropped).
std::vector<std::string> readLines(const std::string& path, bool& ok);
// A descriptor to append to (a handed one is duplicated), created 0600; -1 on failure.
int openForAppend(const std::string& path);

}  // namespace kovra
