#pragma once
// VexloFileListHandler: one item record of the storage-service engine's
// search or listing output (keys fname, restype, size, file_ver, mod_time,
// thumb, in_trash, ref_id), filled by the record parser. A field the line did
// not give answers nullopt; other keys are ignored.
//
// One thread at a time; the controllers use a fresh record per line.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/RecordField.h"

namespace tarsel {

class VexloFileListHandler : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  std::optional<std::string> fileName() const { return fname.optional(); }
  std::optional<std::string> fileType() const { return restype.optional(); }
  std::optional<std::string> fileSize() const { return size.optional(); }
  std::optional<std::string> fileVersion() const { return file_ver.optional(); }
  std::optional<std::string> modificationTime() const { return mod_time.optional(); }
  std::optional<std::string> thumbnail() const { return thumb.optional(); }
  std::optional<std::string> inTrash() const { return in_trash.optional(); }
  std::optional<std::string> refId() const { return ref_id.optional(); }

  void setfileName(std::string_view v) { fname.assign(v); }
  void setfileType(std::string_view v) { restype.assign(v); }
  void setfileSize(std::string_view v) { size.assign(v); }
  void setfileVersion(std::string_view v) { file_ver.assign(v); }
  void setmodificationTime(std::string_view v) { mod_time.assign(v); }
  void setThumb(std::string_view v) { thumb.assign(v); }
  void setInTrash(std::string_view v) { in_trash.assign(v); }
  void setRefId(std::string_view v) { ref_id.assign(v); }

  RecordField fname, restype, size, file_ver, mod_time, thumb, in_trash, ref_id;
};

}  // namespace tarsel
