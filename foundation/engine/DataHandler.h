#pragma once
// DataHandler: the record interface that the record parser (MVSYNCParser)
// fills from one engine output line: ClearData before the line, then one
// Data call per value with its key.
//
// Records are filled and read on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

class RecordField;

// What the record parser remembers of the last element line it read into a
// record: each attribute as the engine wrote it (" key=\"") and the field
// that takes its value. The engine writes the attributes of its records in
// one fixed order, so the next line is first read against this: one compare
// per attribute and the value handed to its field without a lookup. A line
// that differs anywhere is read the general way, which learns it anew.
struct RecordLineLayout {
  struct Slot {
    std::string opening;  // " key=\""
    RecordField* field = nullptr;  // null: the value goes through DataInLine / Data
    // The opening as machine words, for a compare of a few loads: its first
    // eight bytes (zero-padded; `headMask` covers the bytes it has), the
    // eight after them and its last eight.
    std::uint64_t head = 0, headMask = 0, middle = 0, tail = 0;
    std::string_view key() const { return std::string_view(opening).substr(1, opening.size() - 3); }
  };
  std::vector<Slot> slots;

  RecordLineLayout() = default;
  // A copy belongs to another record, whose fields lie elsewhere: it starts
  // with nothing learnt.
  RecordLineLayout(const RecordLineLayout&) {}
  RecordLineLayout& operator=(const RecordLineLayout&) {
    slots.clear();
    return *this;
  }
};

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
  // The field of this record that both DataInLine and Data fill for `key`
  // (DataInLine by RecordField::refer, Data by RecordField::assign), or null
  // when the value has to go through those calls. Asked once per layout the
  // parser learns, never per line.
  virtual RecordField* lineField(std::string_view /*key*/) { return nullptr; }

  // The parser's memory of this record's last element line (see above).
  RecordLineLayout& lineLayout() { return lineLayout_; }

 protected:
  // For a record whose lineField answers change (the parser asks again).
  void forgetLineLayout() { lineLayout_.slots.clear(); }

 private:
  RecordLineLayout lineLayout_;
};

}  // namespace tarsel
