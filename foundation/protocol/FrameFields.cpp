/*
 * Reads typed members out of one dictionary Value. Readers reach the object through take(), which
 * notes the key as known and looks it up; a value of the wrong type goes to fail() and comes back
 * as nullopt. Callers can therefore run all their readers without checking in between, then ask
 * for the outcome once. Both status functions report the first fault, but only status() also
 * refuses members that were not asked for.
 */
#include "foundation/protocol/FrameFields.h"

namespace tarsel::protocol {

// Only a reference to the object is kept, so it must outlive the reader. A value that is not a
// dictionary is recorded as a fault at once, and the readers then all return nullopt.
FrameFields::FrameFields(const Value& object, std::string where) : object_(object), where_(std::move(where)) {
  if (!object_.isDictionary()) fault_ = where_ + ": not an object";
}

// Later faults are dropped, so the order of the reader calls decides which one is reported.
void FrameFields::fail(std::string_view key, std::string_view what) {
  if (!fault_) fault_ = where_ + ": member \"" + std::string(key) + "\" " + std::string(what);
}

const Value* FrameFields::take(std::string_view key, bool required) {
  // Noted before the lookup and whatever the outcome, so a mistyped member is reported for its
  // type and not as unknown.
  known_.emplace(key);
  if (!object_.isDictionary()) return nullptr;
  const Value* v = object_.get(key);
  if (!v && required) fail(key, "is missing");
  return v;
}

// The member's type is not checked; this only keeps status() from refusing it.
void FrameFields::allow(std::string_view key) { known_.emplace(key); }

std::optional<std::string> FrameFields::string(std::string_view key, bool required) {
  const Value* v = take(key, required);
  if (!v) return std::nullopt;
  if (!v->isString()) {
    fail(key, "is not a string");
    return std::nullopt;
  }
  return v->string();
}

std::optional<std::int64_t> FrameFields::integer(std::string_view key, bool required) {
  const Value* v = take(key, required);
  if (!v) return std::nullopt;
  if (!v->isInteger()) {
    fail(key, "is not an integer");
    return std::nullopt;
  }
  return v->integer();
}

std::optional<std::int64_t> FrameFields::integerIn(std::string_view key, std::int64_t low, std::int64_t high,
                                                   bool required) {
  auto n = integer(key, required);
  // Both ends are allowed: with 0 and 3, a 3 passes and a 4 fails with "is outside 0-3". An absent
  // optional member skips the test and is no fault.
  if (n && (*n < low || *n > high)) {
    fail(key, "is outside " + std::to_string(low) + "-" + std::to_string(high));
    return std::nullopt;
  }
  return n;
}

std::optional<bool> FrameFields::boolean(std::string_view key) {
  const Value* v = take(key, false);
  if (!v) return std::nullopt;
  // Stricter than flag(): a 1 is a fault here.
  if (!v->isBool()) {
    fail(key, "is not a boolean");
    return std::nullopt;
  }
  return v->boolean();
}

std::optional<bool> FrameFields::flag(std::string_view key) {
  const Value* v = take(key, false);
  if (!v) return std::nullopt;
  if (v->isBool()) return v->boolean();
  // Numbers go through the Value's own conversion; a string such as "true" falls through to the
  // fault.
  if (v->isInteger() || v->isReal()) return v->asBool();
  fail(key, "is not a boolean");
  return std::nullopt;
}

std::optional<std::string> FrameFields::text(std::string_view key) {
  const Value* v = take(key, false);
  if (!v) return std::nullopt;
  if (v->isString()) return v->string();
  if (v->isInteger() || v->isReal()) return v->asString();
  fail(key, "is not a text");
  return std::nullopt;
}

std::optional<Value> FrameFields::number(std::string_view key) {
  const Value* v = take(key, false);
  if (!v) return std::nullopt;
  if (!v->isInteger() && !v->isReal()) {
    fail(key, "is not a number");
    return std::nullopt;
  }
  return *v;
}

// The caller receives a Value of its own. A nested FrameFields built on it holds a reference, so
// the returned optional must stay alive while that reader is in use.
std::optional<Value> FrameFields::dictionary(std::string_view key, bool required) {
  const Value* v = take(key, required);
  if (!v) return std::nullopt;
  if (!v->isDictionary()) {
    fail(key, "is not an object");
    return std::nullopt;
  }
  return *v;
}

// One item of another type refuses the whole list. An empty list gives an empty vector, not
// nullopt.
std::optional<std::vector<std::string>> FrameFields::strings(std::string_view key) {
  const Value* v = take(key, false);
  if (!v) return std::nullopt;
  if (!v->isArray()) {
    fail(key, "is not a list");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const Value& item : v->array()) {
    if (!item.isString()) {
      fail(key, "holds a member that is not a string");
      return std::nullopt;
    }
    out.push_back(item.string());
  }
  return out;
}

std::optional<std::vector<std::int64_t>> FrameFields::integers(std::string_view key) {
  const Value* v = take(key, false);
  if (!v) return std::nullopt;
  if (!v->isArray()) {
    fail(key, "is not a list");
    return std::nullopt;
  }
  std::vector<std::int64_t> out;
  for (const Value& item : v->array()) {
    if (!item.isInteger()) {
      fail(key, "holds a member that is not an integer");
      return std::nullopt;
    }
    out.push_back(item.integer());
  }
  return out;
}

std::optional<Value> FrameFields::any(std::string_view key) {
  const Value* v = take(key, false);
  if (!v) return std::nullopt;
  return *v;
}

Status FrameFields::status() const {
  // Must come first: for a value that is not a dictionary the constructor has set a fault, so the
  // loop below never runs on one.
  if (fault_) return Status::error(*fault_);
  for (const auto& [key, value] : object_.dictionary())
    if (!known_.count(key)) return Status::error(where_ + ": unknown member \"" + key + "\"");
  return Status::ok();
}

Status FrameFields::statusOfReadMembers() const {
  if (fault_) return Status::error(*fault_);
  return Status::ok();
}

}  // namespace tarsel::protocol
