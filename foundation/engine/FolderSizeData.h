#pragma once
// FolderSizeData: a folder-size record: "folder_size" and "files_count";
// every other key is ignored.

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/RecordField.h"

namespace tarsel {

class FolderSizeData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  RecordField folderSize, totalFilesCount;
};

}  // namespace tarsel
