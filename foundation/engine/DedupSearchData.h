#pragma once
// DedupSearchData: a search record of a de-duplicating account.

#include <string>

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/RecordField.h"

namespace tarsel {

class DedupSearchData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;
  // A multi-line description of the fields (for trace lines).
  std::string description() const;

  RecordField fname, checksum, version, repo_number, soft_link, ref_id, fullpath_seekid;
};

}  // namespace tarsel
