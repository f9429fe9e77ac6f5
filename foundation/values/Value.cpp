/*
 * Gives a dynamic value its JSON form, its lenient readings as bool, number or text, and its
 * member access. Writing goes through toJsonValue, which builds an nlohmann tree that toJson
 * dumps; reading goes through JsonBuilder, which turns the library's SAX events straight into a
 * Value without such a tree. The keyed readers look a member up with get and pass it, with the
 * caller's fallback, to the matching lenient conversion.
 */
#include "foundation/values/Value.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/values/ClampedInteger.h"
#include "foundation/values/JsonLimits.h"

namespace tarsel {

namespace {

const std::string kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 4D 61 6E gives 19, 22, 5,
// 46, so "TWFu". The loop tests i + 2 < size because size - 2 would wrap around for empty or
// one-byte data.
std::string base64(const Value::Data& d) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < d.size(); i += 3) {
    unsigned n = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  // One byte is left: its 8 bits are filled up with zeros to 12, giving two characters and two
  // pads, so 4D becomes "TQ==".
  if (i + 1 == d.size()) {
    unsigned n = d[i] << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == d.size()) {
    // Two bytes are left: 16 bits filled up to 18 give three characters and one pad, so 4D 61
    // becomes "TWE=".
    unsigned n = (d[i] << 16) | (d[i + 1] << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Recurses one call per nesting level. The type of data and dates is lost on the way: reading the
// text back gives a string and a number.
nlohmann::json toJsonValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return v.boolean();
    case Value::Type::Integer: return v.integer();
    // JSON has no NaN or infinity, so these are written as null.
    case Value::Type::Real: return std::isfinite(v.real()) ? nlohmann::json(v.real()) : nlohmann::json(nullptr);
    case Value::Type::String: return v.string();
    case Value::Type::Data: return base64(v.data());
    case Value::Type::Date: return v.date().secondsSince1970;
    case Value::Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.array()) a.push_back(toJsonValue(e));
      return a;
    }
    case Value::Type::Dictionary: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.dictionary()) o[k] = toJsonValue(e);
      return o;
    }
  }
  return nullptr;
}

// Builds a Value from the parser's events with a stack of its own: nothing
// here recurses, and a container opened deeper than kMaxJsonNesting
// stops the parse, so a reply nested a million levels deep costs a short scan
// and a clean failure instead of the stack.
class JsonBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<std::int64_t>(n))); }
  // A number above INT64_MAX would turn negative in the cast, so it is kept as a real, with a
  // double's precision: 9223372036854775807 stays an integer, 9223372036854775808 becomes a real.
  bool number_unsigned(number_unsigned_t u) override {
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return put(Value(static_cast<double>(u)));
    return put(Value(static_cast<std::int64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t& b) override { return put(Value(Value::Data(b.begin(), b.end()))); }
  bool start_object(std::size_t) override { return open(Value(Value::Dictionary())); }
  // Fills the slot that open() added for this dictionary, so the keys of the dictionaries around
  // it stay untouched until their own members are complete.
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Value::Array())); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool tooDeep() const { return tooDeep_; }
  // Moves the result out, so call it once, after a successful parse.
  Value take() { return std::move(root_); }

 private:
  // The limit is tested before the push, so exactly kMaxJsonNesting containers may be open at
  // once. Returning false ends the parse. Arrays get a key slot too, unused, so that both stacks
  // keep the same height and close() can pop them together.
  bool open(Value container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonNesting)) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  // The finished container must leave the stacks before put() runs, so that put() sees its parent
  // and the parent's pending key. In {"a":[1]}, closing the array uncovers the key "a" and stores
  // the array there; closing the object empties the stack and makes it the root.
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }
  // A repeated key keeps its last value.
  bool put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = open_.back();
    if (top.isArray()) top.array().push_back(std::move(v));
    else top.dictionary().insert_or_assign(keys_.back(), std::move(v));
    return true;
  }

  std::vector<Value> open_;         // the containers not yet closed, outermost first
  std::vector<std::string> keys_;   // per open container: the key its next member goes under
  Value root_;
  bool tooDeep_ = false;
};

bool textIsTrue(const std::string& s) {
  if (s.empty()) return false;
  char c = s[0];
  // Like the platform's boolValue: leading Y/y/T/t or a non-zero digit is true.
  if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
  // Skips blanks, signs and zeros to find the first significant digit: "-05" is true, while "000"
  // and "0.5" are false.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '+' || s[i] == '-' || s[i] == '0')) ++i;
  return i < s.size() && s[i] >= '1' && s[i] <= '9';
}

}  // namespace

// The fallback serves null, data, dates and containers only; text such as "abc" reads as false
// even when the fallback is true.
bool Value::asBool(bool fallback) const {
  switch (type()) {
    case Type::Bool: return boolean();
    case Type::Integer: return integer() != 0;
    case Type::Real: return real() != 0;
    case Type::String: return textIsTrue(string());
    default: return fallback;
  }
}

std::int64_t Value::asInteger(std::int64_t fallback) const {
  switch (type()) {
    case Type::Bool: return boolean() ? 1 : 0;
    case Type::Integer: return integer();
    case Type::Real: {
      const double r = real();
      if (!std::isfinite(r)) return fallback;
      return clampedInteger<std::int64_t>(r);
    }
    case Type::String: {
      const std::string& s = string();
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
      // Only text without a leading number takes the fallback: "42abc" gives 42, "abc" the
      // fallback. A number out of range gives the nearest limit of long long.
      if (end == s.c_str()) return fallback;
      return n;
    }
    default: return fallback;
  }
}

double Value::asReal(double fallback) const {
  switch (type()) {
    case Type::Bool: return boolean() ? 1 : 0;
    case Type::Integer: return static_cast<double>(integer());
    case Type::Real: return real();
    case Type::String: {
      const std::string& s = string();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str()) return fallback;
      return d;
    }
    // Dates convert here but not in asInteger, which returns its fallback for them.
    case Type::Date: return date().secondsSince1970;
    default: return fallback;
  }
}

std::string Value::asString(std::string fallback) const {
  switch (type()) {
    case Type::String: return string();
    case Type::Bool: return boolean() ? "1" : "0";
    case Type::Integer: return std::to_string(integer());
    case Type::Real: {
      // The JSON writer gives a short text that reads back as the same double: 0.1 becomes "0.1",
      // where std::to_string would give "0.100000". NaN and infinity become "null".
      nlohmann::json j = real();
      return j.dump();
    }
    default: return fallback;
  }
}

const Value* Value::get(std::string_view key) const {
  if (!isDictionary()) return nullptr;
  const auto& d = dictionary();
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

Value* Value::get(std::string_view key) {
  if (!isDictionary()) return nullptr;
  auto& d = dictionary();
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// Any value that is not a dictionary is replaced by an empty one and its old content is lost. The
// key is copied into a string only when it has to be inserted.
Value& Value::operator[](std::string_view key) {
  if (!isDictionary()) v_ = Dictionary();
  auto& d = dictionary();
  auto it = d.find(key);
  if (it == d.end()) it = d.emplace(std::string(key), Value()).first;
  return it->second;
}

bool Value::erase(std::string_view key) {
  if (!isDictionary()) return false;
  auto& d = dictionary();
  auto it = d.find(key);
  if (it == d.end()) return false;
  d.erase(it);
  return true;
}

std::string Value::stringFor(std::string_view key, std::string fallback) const {
  const Value* v = get(key);
  if (!v || v->isNull() || v->isArray() || v->isDictionary() || v->isData()) return fallback;
  return v->asString(std::move(fallback));
}

std::int64_t Value::integerFor(std::string_view key, std::int64_t fallback) const {
  const Value* v = get(key);
  return v ? v->asInteger(fallback) : fallback;
}

double Value::realFor(std::string_view key, double fallback) const {
  const Value* v = get(key);
  return v ? v->asReal(fallback) : fallback;
}

bool Value::boolFor(std::string_view key, bool fallback) const {
  const Value* v = get(key);
  return v ? v->asBool(fallback) : fallback;
}

std::size_t Value::size() const {
  if (isArray()) return array().size();
  if (isDictionary()) return dictionary().size();
  return 0;
}

// As with operator[], a value of another type is discarded, here in favour of an empty array.
void Value::push(Value v) {
  if (!isArray()) v_ = Array();
  array().push_back(std::move(v));
}

std::string Value::toJson(bool pretty) const {
  // Invalid UTF-8 is replaced rather than thrown on: a peer's odd bytes must not crash us.
  return toJsonValue(*this).dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Value> Value::fromJson(std::string_view text) {
  // A raw NUL is never part of JSON text, and the parser would take it for
  // the end of the input and ignore whatever follows: refused.
  if (text.find('\0') != std::string_view::npos) return Status::error("not valid JSON");
  JsonBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {  // errors come through parse_error; nothing else may escape
    return Status::error("not valid JSON");
  }
  // Tested before the parse result, because excessive depth also makes sax_parse return false and
  // would otherwise be reported as plain invalid JSON.
  if (builder.tooDeep())
    return Status::error("not valid JSON: nested more than " + std::to_string(kMaxJsonNesting) + " levels deep");
  if (!parsed) return Status::error("not valid JSON");
  return builder.take();
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.toJson(); }

}  // namespace tarsel
