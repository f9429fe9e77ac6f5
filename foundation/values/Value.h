#pragma once
// tarsel::Value: the one dynamic value of the system (a plist or JSON value):
// null, bool, integer, real, string, data, date, array, dictionary with string keys.
// Conversions: JSON here; plists (XML, binary) in Plist.h; keyed archives in KeyedArchive.h.
//
// A Value is a plain value type: copy freely, no sharing, not thread-safe on its own.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/runtime/Status.h"

namespace tarsel {

class Value {
 public:
  enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;
  using Data = std::vector<std::uint8_t>;
  // A point in time; plists store it as seconds since 2001-01-01 00:00:00 UTC.
  struct Date {
    double secondsSince1970 = 0;
    bool operator==(const Date&) const = default;
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  static Value makeArray(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value makeDictionary(std::initializer_list<std::pair<const std::string, Value>> items = {}) {
    return Value(Dictionary(items));
  }
  static Value dateFromSeconds1970(double s) { return Value(Date{s}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isInteger() || isReal() || isBool(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Strict accessors: only valid for the matching type (checked, throws std::bad_variant_access
  // inside our code only; callers test the type first).
  bool boolean() const { return std::get<bool>(v_); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  const std::string& string() const { return std::get<std::string>(v_); }
  const Data& data() const { return std::get<Data>(v_); }
  Date date() const { return std::get<Date>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const Dictionary& dictionary() const { return std::get<Dictionary>(v_); }
  Dictionary& dictionary() { return std::get<Dictionary>(v_); }

  // Lenient readings, as the platform's value objects give them: a number or a
  // numeric string as a number, "1"/"YES"/"true" as true, a number as its text.
  bool asBool(bool fallback = false) const;
  std::int64_t asInteger(std::int64_t fallback = 0) const;
  double asReal(double fallback = 0) const;
  std::string asString(std::string fallback = "") const;  // numbers and bools as text

  // Dictionary access. get() returns nullptr when this is not a dictionary or has no such key.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Makes this a dictionary when it is null; inserts a null member when missing.
  Value& operator[](std::string_view key);
  void set(std::string_view key, Value v) { (*this)[key] = std::move(v); }
  bool erase(std::string_view key);
  // Typed member readings with a fallback for missing or mistyped members.
  std::string stringFor(std::string_view key, std::string fallback = "") const;
  std::int64_t integerFor(std::string_view key, std::int64_t fallback = 0) const;
  double realFor(std::string_view key, double fallback = 0) const;
  bool boolFor(std::string_view key, bool fallback = false) const;

  // Array access.
  std::size_t size() const;  // members of an array or dictionary, else 0
  const Value& at(std::size_t i) const { return array().at(i); }
  void push(Value v);  // makes this an array when it is null

  bool operator==(const Value& o) const { return v_ == o.v_; }
  bool operator!=(const Value& o) const { return !(*this == o); }

  // JSON. Data becomes base64 text and a date its seconds since 1970 (JSON has neither).
  std::string toJson(bool pretty = false) const;
  static Result<Value> fromJson(std::string_view text);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary> v_;
};

// Prints the JSON form (test failure messages, traces).
std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace tarsel
