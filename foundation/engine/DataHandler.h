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
  // The same for a value that lies in the line being parsed, as the line has
  // it: a record that keeps views of its line may refer to it instead of
  // copying it. Others store it as Data does.
  virtual void DataInLine(std::string_view value, std::string_view key) { Data(value, key); }
  // Empties the record.
  virtual void ClearData() = 0;
};

}  // namespace tarsel
