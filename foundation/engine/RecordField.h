#pragma once
// RecordField: one text field of an engine record: either absent (the line did
// not give it) or a string. Clearing keeps the string's storage, so a record
// reused line after line does not allocate once it has warmed up.
//
// A field may instead refer to its text where the line holds it (refer()):
// no copy per value. Such a field is read with view() only while that line
// lives; value() then copies the text into the field once, so a reader that
// keeps the record beyond the line reads its own copy only if it asked
// value() while the line was there.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarsel {

class RecordField {
 public:
  bool isSet() const { return set_; }
  explicit operator bool() const { return set_; }
  // The text; "" when absent.
  const std::string& value() const {
    if (!set_) return emptyText();
    if (!owned_) own();
    return text_;
  }
  // The text without a copy; "" when absent.
  std::string_view view() const {
    if (!set_) return {};
    return owned_ ? std::string_view(text_) : view_;
  }
  std::optional<std::string> optional() const {
    return set_ ? std::optional<std::string>(std::in_place, view()) : std::nullopt;
  }
  std::string valueOr(std::string_view fallback) const { return std::string(set_ ? view() : fallback); }

  void assign(std::string_view v) {
    text_.assign(v.data(), v.size());
    set_ = true;
    owned_ = true;
  }
  // Sets the field to a text of its own, to be written whole into the
  // string returned (which holds some earlier text until then).
  std::string& ownText() {
    set_ = true;
    owned_ = true;
    return text_;
  }
  // Takes the text where it lies; the caller keeps it alive while the field
  // is read (see above).
  void refer(std::string_view v) {
    view_ = v;
    set_ = true;
    owned_ = false;
  }
  // Absent again. Only the flag is written: the string and the view are left
  // as they are, unread while the field is absent and rewritten when it is
  // set again. A record is cleared for every engine line, so clearing a
  // record of twenty fields is twenty one-byte stores.
  void clear() { set_ = false; }
  // True when set and equal to `other`.
  bool operator==(std::string_view other) const { return set_ && view() == other; }

 private:
  void own() const {
    text_.assign(view_.data(), view_.size());
    owned_ = true;
  }
  static const std::string& emptyText() {
    static const std::string kEmpty;
    return kEmpty;
  }
  // Records are filled and read on one thread at a time, so the copy that
  // value() makes of a referred text needs no lock.
  mutable std::string text_;
  std::string_view view_;
  bool set_ = false;
  mutable bool owned_ = true;
};

// True when the n bytes at x and y are equal. Keys are a few bytes long and
// compared for every value of every engine line: compared in line, word by
// word, rather than through a library call each.
inline bool sameShortBytes(const char* x, const char* y, std::size_t n) {
  auto word64 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  auto word32 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (word64(x + i) != word64(y + i)) return false;
    return word64(x + n - 8) == word64(y + n - 8);
  }
  if (n >= 4) return word32(x) == word32(y) && word32(x + n - 4) == word32(y + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

inline bool sameShortText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameShortBytes(a.data(), b.data(), a.size());
}

// The order in which a record's keys came on the last lines. The engine writes
// a record's attributes in one fixed order, so the key after the one just
// found is nearly always the one that followed it last time: that entry is
// tried first, with one comparison, before the table's chains. Each record
// keeps its own (a record is filled on one thread at a time).
template <std::size_t N>
struct RecordKeyOrder {
  static_assert(N < 255, "key positions are kept in bytes");
  std::uint8_t last = N;  // the entry found last on this line; N: none yet
  std::uint8_t next[N + 1]{};
  constexpr RecordKeyOrder() {
    for (std::size_t i = 0; i < N; ++i) next[i] = static_cast<std::uint8_t>(i + 1);
    next[N] = 0;
  }
  // A new line begins.
  void restart() { last = static_cast<std::uint8_t>(N); }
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
    const std::size_t i = indexOf(key);
    return i < N ? &(r.*(entries_[i].member)) : nullptr;
  }
  // The same, trying first the key that followed the last one found.
  RecordField* find(Record& r, std::string_view key, RecordKeyOrder<N>& order) const {
    const std::size_t guess = order.next[order.last];
    if (guess < N && sameShortText(entries_[guess].key, key)) {
      order.last = static_cast<std::uint8_t>(guess);
      return &(r.*(entries_[guess].member));
    }
    const std::size_t i = indexOf(key);
    if (i >= N) return nullptr;
    order.next[order.last] = static_cast<std::uint8_t>(i);
    order.last = static_cast<std::uint8_t>(i);
    return &(r.*(entries_[i].member));
  }
  // Clears every field. A record is cleared for every engine line: the
  // clears are spelled out one by one (each field at a fixed place of the
  // record) rather than looped through the table's member pointers.
  void clearAll(Record& r) const { clearEach(r, std::make_index_sequence<N>()); }

 private:
  template <std::size_t... I>
  void clearEach(Record& r, std::index_sequence<I...>) const {
    ((r.*(entries_[I].member)).clear(), ...);
  }
  // The entry of a key, or N.
  std::size_t indexOf(std::string_view key) const {
    if (key.empty()) return N;
    for (std::uint16_t k = heads_[bucket(key)]; k != 0; k = next_[k - 1])
      if (sameShortText(entries_[k - 1].key, key)) return k - 1u;
    return N;
  }
  static constexpr std::size_t bucket(std::string_view k) {
    return ((k.size() & 31u) << 5) | (static_cast<unsigned char>(k.empty() ? 0 : k[0]) & 31u);
  }
  Entry entries_[N]{};
  std::uint16_t heads_[1024]{};
  std::uint16_t next_[N]{};
};

}  // namespace tarsel
