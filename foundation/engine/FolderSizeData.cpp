/*
 * Stores the two values of a folder-size record by comparing the key with each name, and clears
 * both together.
 */
#include "foundation/engine/FolderSizeData.h"

namespace tarsel {

void FolderSizeData::Data(std::string_view value, std::string_view key) {
  if (key == "folder_size")
    folderSize.assign(value);
  else if (key == "files_count")
    totalFilesCount.assign(value);
}

void FolderSizeData::ClearData() {
  folderSize.clear();
  totalFilesCount.clear();
}

}  // namespace tarsel
