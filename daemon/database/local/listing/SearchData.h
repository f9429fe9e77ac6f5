#pragma once
// SearchData: one line of the flat search output of the older account type
// (column option 8: perm, size, mod_time, fname), or the attributes of an
// `item` line, as the record parser (MVSYNCParser) hands them over. A field
// the line did not give answers nullopt. Keys that name no field are ignored.
//
// One thread at a time; the search controllers use a fresh record per line.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/RecordField.h"

namespace tarsel {

class SearchData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  std::optional<std::string> ModifiedTime() const { return mod_time.optional(); }
  std::optional<std::string> FileSize() const { return size.optional(); }
  std::optional<std::string> FileVersion() const { return file_ver.optional(); }
  std::optional<std::string> InTrash() const { return in_trash.optional(); }
  std::optional<std::string> FilePath() const { return fname.optional(); }
  // "D" is a folder.
  std::optional<std::string> resType() const { return restype.optional(); }
  // A folder's begins with "d".
  std::optional<std::string> Permissions() const { return perm.optional(); }

  void SetModifiedTime(std::string_view v) { mod_time.assign(v); }
  void SetFileSize(std::string_view v) { size.assign(v); }
  void SetFileVersion(std::string_view v) { file_ver.assign(v); }
  void SetInTrash(std::string_view v) { in_trash.assign(v); }
  void SetFilePath(std::string_view v) { fname.assign(v); }
  void setResType(std::string_view v) { restype.assign(v); }
  void SetPermissions(std::string_view v) { perm.assign(v); }

  RecordField mod_time, size, file_ver, in_trash, fname, restype, perm;
};

}  // namespace tarsel
