#pragma once
// RecordField: one text field of an engine record: either absent (the line did
// not give it) or a string. Clearing keeps the string's storage, so a record
// reused line after line does not allocate once it has warmed up.

#include <cstddef>
#include <cstdint>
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

// Finds a record's field by its key. Keys are looked up for every value of
// every engine line, so the table hashes them by length and first byte into
// short chains, built at compile time.
template <class Record, std::size_t N>
class RecordFieldTable {
 public:
  struct Entry {
    std::string_view key;
    RecordField Record::*member = nullptr;
  };

  constexpr explicit RecordFieldTable(const Entry (&list)[N]) {
    for (std::size_t i = N; i-- > 0;) {
      entries_[i] = list[i];
      const std::size_t b = bucket(list[i].key);
      next_[i] = heads_[b];
      heads_[b] = static_cast<std::uint16_t>(i + 1);
    }
  }

  RecordField* find(Record& r, std::string_view key) const {
    if (key.empty()) return nullptr;
    for (std::uint16_t k = heads_[bucket(key)]; k != 0; k = next_[k - 1]) {
      const Entry& e = entries_[k - 1];
      if (e.key.size() != key.size()) continue;
      std::size_t i = 0;
      while (i < key.size() && e.key[i] == key[i]) ++i;
      if (i == key.size()) return &(r.*(e.member));
    }
    return nullptr;
  }
  void clearAll(Record& r) const {
    for (const auto& e : entries_) (r.*(e.member)).clear();
  }

 private:
  static constexpr std::size_t bucket(std::string_view k) {
    return ((k.size() & 31u) << 5) | (static_cast<unsigned char>(k.empty() ? 0 : k[0]) & 31u);
  }
  Entry entries_[N]{};
  std::uint16_t heads_[1024]{};
  std::uint16_t next_[N]{};
};

}  // namespace tarsel
