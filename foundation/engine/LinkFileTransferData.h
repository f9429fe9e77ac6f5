#pragma once
// LinkFileTransferData: a record of the link step (a server-side reference to
// content the server already holds): the transfer fields and seven more.

#include "foundation/engine/FileTransferData.h"

namespace tarsel {

class LinkFileTransferData : public FileTransferData {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  RecordField checksum, fileSeekID, folderSeekID, mdt, status, fullPathSeekID, fileSize;
};

}  // namespace tarsel
