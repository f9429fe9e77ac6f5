#pragma once
// DedupChecksumData: one file's checksum data as the engine's checksum
// replies carry it (the record parser fills it by attribute name). A value
// is stored only under the name of one of its eight fields; other
// attributes are ignored.
//
// Threads: one parser at a time.

#include <string>
#include <string_view>

#include "foundation/engine/DataHandler.h"

namespace tarsel {

class DedupChecksumData final : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;
  // "fileName %@ \nfileChecksum %@  \nfileSeekID %@ \nfolderSeekID %@ \nmdt %@ \nfileSize %@ \nstatus %@"
  std::string description() const;

  std::string fname, checksum, fileSeekID, folderSeekID, mdt, fileSize, status, fullPathSeekID;
};

}  // namespace tarsel
