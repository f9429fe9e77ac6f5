#pragma once
// ArchiveValue and ArchivedObject: what a keyed archive holds. An ArchiveValue
// is a plain value (null, bool, integer, real, string, data, date), an array or
// a string-keyed dictionary of ArchiveValues, or an object of a custom class.
// An ArchivedObject is that object: its class name, its class chain and its
// keyed fields. It doubles as the coder a class writes itself into and reads
// itself back from (encodeWithCoder / initWithCoder, see KeyedArchive.h).
//
// Both are value types: copy freely; not thread-safe on their own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ArchivedObject;

class ArchiveValue {
 public:
  using Array = std::vector<ArchiveValue>;
  using Dictionary = std::map<std::string, ArchiveValue, std::less<>>;

  ArchiveValue() = default;  // null
  // A Value; its arrays and dictionaries become ArchiveValue ones, member by member.
  ArchiveValue(const Value& v);  // NOLINT: implicit by design
  ArchiveValue(Array a);         // NOLINT
  ArchiveValue(Dictionary d);    // NOLINT
  ArchiveValue(ArchivedObject o);  // NOLINT

  bool isNull() const;
  // A plain value other than an array or a dictionary.
  bool isScalar() const { return v_.index() == 0; }
  bool isArray() const { return v_.index() == 1; }
  bool isDictionary() const { return v_.index() == 2; }
  bool isObject() const { return v_.index() == 3; }

  // Strict accessors: only for the matching kind.
  const Value& scalar() const { return std::get<Value>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  const Dictionary& dictionary() const { return std::get<Dictionary>(v_); }
  const ArchivedObject& object() const { return *std::get<std::shared_ptr<const ArchivedObject>>(v_); }

  // The plain Value; fails when an object sits anywhere inside.
  Result<Value> toValue() const;

  bool operator==(const ArchiveValue& o) const;
  bool operator!=(const ArchiveValue& o) const { return !(*this == o); }

 private:
  std::variant<Value, Array, Dictionary, std::shared_ptr<const ArchivedObject>> v_;
};

class ArchivedObject {
 public:
  struct Field {
    std::string key;
    ArchiveValue value;
    // Stored in the object itself (encodeInteger/Bool/Double) rather than as a
    // reference to an archived object (encodeObject).
    bool isInline = false;
    bool operator==(const Field&) const = default;
  };

  // `superclasses` are the ancestors, nearest first; the chain stored in the
  // archive is the class followed by them.
  explicit ArchivedObject(std::string className, std::vector<std::string> superclasses = {"NSObject"});

  const std::string& className() const { return classes_.front(); }
  const std::vector<std::string>& classes() const { return classes_; }
  // In the order they were encoded; a key encoded twice keeps its first place.
  const std::vector<Field>& fields() const { return fields_; }

  // Writing, as a class's encodeWithCoder does.
  void encodeObject(ArchiveValue value, std::string_view key);
  void encodeInteger(std::int64_t value, std::string_view key);
  void encodeBool(bool value, std::string_view key);
  void encodeDouble(double value, std::string_view key);

  // Reading, as a class's initWithCoder does: an absent or mistyped key reads
  // as 0, false, nullptr or the empty text.
  bool containsValueForKey(std::string_view key) const;
  const ArchiveValue* decodeObjectForKey(std::string_view key) const;
  std::int64_t decodeIntegerForKey(std::string_view key) const;
  bool decodeBoolForKey(std::string_view key) const;
  double decodeDoubleForKey(std::string_view key) const;
  std::string decodeStringForKey(std::string_view key) const;
  std::optional<Value::Date> decodeDateForKey(std::string_view key) const;

  // Same class chain and the same fields, whatever their order.
  bool operator==(const ArchivedObject& o) const;

 private:
  void put(std::string_view key, ArchiveValue value, bool isInline);
  const Field* find(std::string_view key) const;

  std::vector<std::string> classes_;
  std::vector<Field> fields_;
};

}  // namespace tarsel
