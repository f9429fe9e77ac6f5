#pragma once
// How the backup database stores names, sets and dates, in one place:
//  - folder NAME: "'" + absolute folder path + "/'"; the root folder is "'/'";
//  - file NAME: "'" + last path component + "'";
//  - full path of a row: both NAMEs without their first and last character, joined;
//  - backup-set name: "Default Backupset_" + profile name;
//  - file dates "MM-dd-yyyy HH:mm:ss", folder dates "yyyy-MM-dd HH:mm:ss +0000".
// Paths are byte strings: any byte but NUL may stand in a name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/runtime/Clock.h"

namespace tarsel::dbforms {

// "/a/b/c" -> "/a/b", "/a" -> "/", "/" -> "/"; trailing "/" ignored.
std::string parentPath(std::string_view path);
// "/a/b/c" -> "c", "/a/b/" -> "b", "/" -> "/".
std::string lastPathComponent(std::string_view path);
// The folder NAME of a folder path ("'/'" for "/").
std::string folderName(std::string_view folderPath);
// The file NAME of a file path.
std::string fileName(std::string_view filePath);
// The same, written into `out` (its storage reused).
void fileNameInto(std::string& out, std::string_view filePath);
// The text without its first and last character ("" when shorter than 2).
std::string trimFirstLastCharacters(std::string_view text);
// Folder NAME + file NAME of a row -> the file's full path.
std::string fullPathFromRow(std::string_view folderNameValue, std::string_view fileNameValue);

// The half-open range [low, high) of folder NAMEs of a folder and every
// folder below it, compared byte for byte ("%" and "_" have no meaning here).
struct NameRange {
  std::string low;
  std::string high;
};
NameRange folderSubtreeRange(std::string_view folderPath);

std::string backupSetName(std::string_view profile);
// The set name two page reads use: "Default Backupset_" for "Online",
// "Local Backupset_" for any other backup type, then the profile.
std::string pageBackupSetName(std::string_view backupType, std::string_view profile);

// True when the extension (any case) is one of the image kinds that get a thumbnail.
bool isSupportedImage(std::string_view path);

// "yyyy-MM-dd HH:mm:ss +0000" of a moment.
std::string defaultDateText(Clock::WallTime t);
// A file date "MM-dd-yyyy HH:mm:ss" as a comparable number (seconds of a
// proleptic calendar, no time zone); nullopt when the text is not such a date.
std::optional<std::int64_t> parseFileDate(std::string_view text);

// What a folder row records of a folder on disk: its modification date text
// (now when unreadable) and its size attribute (1024 when unreadable).
struct FolderAttributes {
  std::string lmd;
  std::int64_t size = 1024;
};
FolderAttributes folderAttributes(const std::string& path, Clock& clock);

// True when the path names a folder on disk (symbolic links not followed).
bool isDirectoryOnDisk(const std::string& path);

}  // namespace tarsel::dbforms
