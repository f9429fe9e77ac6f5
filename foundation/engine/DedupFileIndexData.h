#pragma once
// DedupFileIndexData: a file-index record of a de-duplicating account.

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/RecordField.h"

namespace tarsel {

class DedupFileIndexData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  RecordField mod_time, size, file_ver, in_trash, thumb, restype, index, fnameold, attrib_ornt, attrib_star,
      attrib_desc, share_id, fname, last_recreate_time, fullpath_seekid;
};

}  // namespace tarsel
