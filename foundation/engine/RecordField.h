#pragma once
// RecordField: one text field of an engine record: either absent (the line did
// not give it) or a string. Clearing keeps the string's storage, so a record
// reused line after line does not allocate once it has warmed up.

#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

class RecordField {
 public:
  bool isSet() const { return set_; }
  explicit operator bool() const { return set_; }
  // The text; "" when absent.
  const std::string& value() const { return text_; }
  std::optional<std::string> optional() const { return set_ ? std::optional<std::string>(text_) : std::nullopt; }
  std::string valueOr(std::string_view fallback) const { return set_ ? text_ : std::string(fallback); }

  void assign(std::string_view v) {
    text_.assign(v.data(), v.size());
    set_ = true;
  }
  void clear() {
    text_.clear();
    set_ = false;
  }
  // True when set and equal to `other`.
  bool operator==(std::string_view other) const { return set_ && text_ == other; }

 private:
  std::string text_;
  bool set_ = false;
};

// Finds a record's field by its key. `Entry` lists {key, member}.
template <class Record, std::size_t N>
struct RecordFieldTable {
  struct Entry {
    std::string_view key;
    RecordField Record::*member;
  };
  Entry entries[N];

  RecordField* find(Record& r, std::string_view key) const {
    for (const auto& e : entries)
      if (e.key.size() == key.size() && e.key == key) return &(r.*(e.member));
    return nullptr;
  }
  void clearAll(Record& r) const {
    for (const auto& e : entries) (r.*(e.member)).clear();
  }
};

}  // namespace tarsel
