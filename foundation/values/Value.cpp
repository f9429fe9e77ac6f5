#include "foundation/values/Value.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>

namespace tarsel {

namespace {

const std::string kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
  if (i + 1 == d.size()) {
    unsigned n = d[i] << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == d.size()) {
    unsigned n = (d[i] << 16) | (d[i + 1] << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

nlohmann::json toJsonValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return v.boolean();
    case Value::Type::Integer: return v.integer();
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

Value fromJsonValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(fromJsonValue(e));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Value::Dictionary d;
      for (auto it = j.begin(); it != j.end(); ++it) d.emplace(it.key(), fromJsonValue(it.value()));
      return Value(std::move(d));
    }
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      return Value(Value::Data(b.begin(), b.end()));
    }
    default: return Value();
  }
}

bool textIsTrue(const std::string& s) {
  if (s.empty()) return false;
  char c = s[0];
  // Like the platform's boolValue: leading Y/y/T/t or a non-zero digit is true.
  if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '+' || s[i] == '-' || s[i] == '0')) ++i;
  return i < s.size() && s[i] >= '1' && s[i] <= '9';
}

}  // namespace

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
      double r = real();
      if (!std::isfinite(r)) return fallback;
      if (r >= 9.2e18) return INT64_MAX;
      if (r <= -9.2e18) return INT64_MIN;
      return static_cast<std::int64_t>(r);
    }
    case Type::String: {
      const std::string& s = string();
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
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

void Value::push(Value v) {
  if (!isArray()) v_ = Array();
  array().push_back(std::move(v));
}

std::string Value::toJson(bool pretty) const {
  // Invalid UTF-8 is replaced rather than thrown on: a peer's odd bytes must not crash us.
  return toJsonValue(*this).dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Value> Value::fromJson(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Status::error("not valid JSON");
  return fromJsonValue(j);
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.toJson(); }

}  // namespace tarsel
