#pragma once
// DeleteHandlerData: a record of a deletion command: "op", "fname" and
// "tot_items_deleted"; every other key is ignored.

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/RecordField.h"

namespace tarsel {

class DeleteHandlerData : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override;
  void ClearData() override;

  RecordField operationStatus, fileName, totalItemsDeleted;
};

}  // namespace tarsel
