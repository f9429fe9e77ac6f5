#pragma once
// SqlValue: one value bound to a statement parameter. Text is bound byte for
// byte (names may hold any byte, including invalid UTF-8), blobs as blobs.
// A SqlValue owns its bytes, so an argument list may outlive the strings it
// was made from.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarsel {

class SqlValue {
 public:
  struct Blob {
    std::vector<std::uint8_t> bytes;
  };
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  SqlValue() = default;  // NULL
  SqlValue(std::nullptr_t) {}
  SqlValue(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}
  SqlValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(double d) : v_(d) {}
  SqlValue(const char* s) : v_(std::string(s ? s : "")) {}
  SqlValue(std::string s) : v_(std::move(s)) {}
  SqlValue(std::string_view s) : v_(std::string(s)) {}
  SqlValue(Blob b) : v_(std::move(b)) {}

  const Storage& storage() const { return v_; }
  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Storage v_;
};

using SqlArguments = std::vector<SqlValue>;
// Named parameters: the name with or without its ":", "@" or "$" prefix.
using SqlNamedArguments = std::map<std::string, SqlValue, std::less<>>;

}  // namespace tarsel
