/*
 * Compares each key with three names in turn, stores the value in the matching field, and clears
 * those same three fields between records.
 */
#include "foundation/engine/DeleteHandlerData.h"

namespace tarsel {

void DeleteHandlerData::Data(std::string_view value, std::string_view key) {
  if (key == "op")
    operationStatus.assign(value);
  else if (key == "fname")
    fileName.assign(value);
  else if (key == "tot_items_deleted")
    totalItemsDeleted.assign(value);
}

void DeleteHandlerData::ClearData() {
  operationStatus.clear();
  fileName.clear();
  totalItemsDeleted.clear();
}

}  // namespace tarsel
