#pragma once
// The write helpers through which every log line reaches the disk.
//
// writeToFile appends text to a file: an existing file is opened for appending
// (a symbolic link at the path is refused), so each call is one write at the
// end of the file, also when another process appends to it too. A missing file
// is created whole: the text goes to a temporary file in the same folder, which
// is then linked into place, so no reader sees a half-written new file and two
// writers that create the file at the same moment do not overwrite each other.
// A missing folder is not created: the write fails. Failures are silent (lines
// are lost); the loggers do not report them.
//
// The C variants are the same helpers under the names the per-owner logger uses.
// All are safe to call from any thread.

#include <string_view>

namespace tarsel {

// Appends `text` (UTF-8) to the file at `path`; nothing for an empty path or text.
void writeToFile(std::string_view path, std::string_view text);
// Opens the file for appending, creating it (mode 0600) when missing; writes nothing.
void flushFileData(const char* path);
// The first byte of the file (0-255); -1 for an empty file; 0 when it cannot be opened.
int readFile(const char* path);

void CwriteToFile(std::string_view path, std::string_view text);
void CflushFileData(const char* path);
int CreadFile(const char* path);

}  // namespace tarsel
