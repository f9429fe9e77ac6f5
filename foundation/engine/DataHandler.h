#pragma once
// DataHandler: the record interface that the record parser (MVSYNCParser)
// fills from one engine output line: ClearData before the line, then one
// Data call per value with its key.
//
// Records are filled and read on one thread at a time.

#include <string_view>

namespace tarsel {

class DataHandler {
 public:
  virtual ~DataHandler() = default;
  // Stores one value under its key; keys the record does not know are ignored.
  virtual void Data(std::string_view value, std::string_view key) = 0;
  // Empties the record.
  virtual void ClearData() = 0;
};

}  // namespace tarsel
