#pragma once
// The records of continuous protection's change journal, typed: the change
// event continuous protection hands the backup database, the journal row as
// read back, and one entry of a mixed change list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

// Update type codes, as stored in cdp_temp.UPDATE_TYPE.
enum CdpUpdateType : int {
  kCdpCreation = 0,
  kCdpRename = 1,
  kCdpParentRename = 2,
  kCdpContentModified = 3,
  kCdpDelete = 4,
};

// "Creation" -> 0 ... "Delete" -> 4; nullopt for any other text.
inline std::optional<int> cdpUpdateTypeCode(std::string_view typeText) {
  if (typeText == "Creation") return kCdpCreation;
  if (typeText == "Rename") return kCdpRename;
  if (typeText == "Parent_Rename") return kCdpParentRename;
  if (typeText == "Content_Modified") return kCdpContentModified;
  if (typeText == "Delete") return kCdpDelete;
  return std::nullopt;
}

// One file-system change ("Type", "filePath", "newPath", "LMD", "fileSize",
// "isFolder", "isExcluded"). Paths are absolute, without a trailing "/".
struct ChangeEvent {
  std::string type;             // "Creation", "Rename", "Parent_Rename", "Content_Modified", "Delete"
  std::string filePath;
  std::string newPath;          // renames and moves
  std::int64_t lmd = 0;         // modification date, seconds since 1970
  std::int64_t fileSize = 0;
  bool isFolder = false;
  int isExcluded = 0;
};

// One row of cdp_temp as the journal read returns it ("PATH", "LMD", "SIZE",
// "THUMB", "UPDATED_NAME"). A folder's path keeps its trailing "/".
struct JournalRecord {
  std::string path;
  std::int64_t lmd = 0;         // empty reads as 0 (the first instant of 1970)
  std::int64_t size = 0;        // empty reads as 0
  int thumb = 0;
  std::string updatedName;      // the new path of a rename or move, or ""
};

// One entry of a mixed change list ("type", "data").
struct MixedChange {
  int type = 0;
  ChangeEvent data;
};

}  // namespace tarsel
