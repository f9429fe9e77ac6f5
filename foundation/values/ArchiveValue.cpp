/*
 * Builds, compares and reads the value trees that stand for a keyed archive in memory. Plain
 * values are converted member by member in both directions, and the way back stops at the first
 * custom object. An object keeps its fields in a list with unique keys, which all writers fill
 * through one function and all readers search through another. The readers turn a missing or
 * unsuitable field into a neutral result, so code that loads an object need not test each key.
 */
#include "foundation/values/ArchiveValue.h"

#include <algorithm>

namespace tarsel {

// ---- ArchiveValue ----

ArchiveValue::ArchiveValue(const Value& v) {
  if (v.isArray()) {
    Array a;
    a.reserve(v.array().size());
    for (const auto& e : v.array()) a.emplace_back(e);
    v_ = std::move(a);
  } else if (v.isDictionary()) {
    Dictionary d;
    for (const auto& [k, e] : v.dictionary()) d.emplace(k, ArchiveValue(e));
    v_ = std::move(d);
  } else {
    // Null lands here too and is kept as a scalar, which is why isNull looks for it there.
    v_ = v;
  }
}

ArchiveValue::ArchiveValue(Array a) : v_(std::move(a)) {}
ArchiveValue::ArchiveValue(Dictionary d) : v_(std::move(d)) {}
// Copies of the value share this one object. That is harmless because it is held as const and
// cannot change after construction.
ArchiveValue::ArchiveValue(ArchivedObject o)
    : v_(std::shared_ptr<const ArchivedObject>(std::make_shared<ArchivedObject>(std::move(o)))) {}

// Empty arrays and dictionaries are not null.
bool ArchiveValue::isNull() const { return isScalar() && scalar().isNull(); }

Result<Value> ArchiveValue::toValue() const {
  switch (v_.index()) {
    case 0: return scalar();
    case 1: {
      Value::Array out;
      out.reserve(array().size());
      for (const auto& e : array()) {
        auto v = e.toValue();
        // The first failure ends the whole conversion and is passed up as it is, so the message
        // names the class of the nested object.
        if (!v) return v.status();
        out.push_back(std::move(v).value());
      }
      return Value(std::move(out));
    }
    case 2: {
      Value::Dictionary out;
      for (const auto& [k, e] : dictionary()) {
        auto v = e.toValue();
        if (!v) return v.status();
        out.emplace(k, std::move(v).value());
      }
      return Value(std::move(out));
    }
    default: return Status::error("an object of class " + object().className() + " is not a plain value");
  }
}

bool ArchiveValue::operator==(const ArchiveValue& o) const {
  // The kinds must match first, because the accessors below throw when asked for a kind the other
  // side does not hold.
  if (v_.index() != o.v_.index()) return false;
  switch (v_.index()) {
    case 0: return scalar() == o.scalar();
    case 1: return array() == o.array();
    case 2: return dictionary() == o.dictionary();
    // This compares the contents of the two objects, not whether they share a pointer.
    default: return object() == o.object();
  }
}

// ---- ArchivedObject ----

ArchivedObject::ArchivedObject(std::string className, std::vector<std::string> superclasses) {
  // The class name goes in first, so the list is never empty and className() can read its front.
  classes_.reserve(superclasses.size() + 1);
  classes_.push_back(std::move(className));
  for (auto& s : superclasses) classes_.push_back(std::move(s));
}

// Replacing in place keeps keys unique, which the comparison of objects relies on. Writing a, b
// and then a again leaves the order a, b, with the new value and flag on a.
void ArchivedObject::put(std::string_view key, ArchiveValue value, bool isInline) {
  for (auto& f : fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      f.isInline = isInline;
      return;
    }
  }
  fields_.push_back(Field{std::string(key), std::move(value), isInline});
}

// The pointer leads into the field list, so a later write that adds a field may leave it dangling.
// The same holds for the pointer decodeObjectForKey returns.
const ArchivedObject::Field* ArchivedObject::find(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  return nullptr;
}

void ArchivedObject::encodeObject(ArchiveValue value, std::string_view key) { put(key, std::move(value), false); }
void ArchivedObject::encodeInteger(std::int64_t value, std::string_view key) { put(key, Value(value), true); }
void ArchivedObject::encodeBool(bool value, std::string_view key) { put(key, Value(value), true); }
void ArchivedObject::encodeDouble(double value, std::string_view key) { put(key, Value(value), true); }

bool ArchivedObject::containsValueForKey(std::string_view key) const { return find(key) != nullptr; }

const ArchiveValue* ArchivedObject::decodeObjectForKey(std::string_view key) const {
  const Field* f = find(key);
  // A stored null reads like a missing key here, while containsValueForKey still reports it as
  // present.
  if (!f || f->value.isNull()) return nullptr;
  return &f->value;
}

// Numeric kinds convert into one another: a stored true reads as 1. A text such as "5" is not
// parsed and gives 0.
std::int64_t ArchivedObject::decodeIntegerForKey(std::string_view key) const {
  const Field* f = find(key);
  if (!f || !f->value.isScalar()) return 0;
  const Value& v = f->value.scalar();
  if (v.isInteger()) return v.integer();
  if (v.isBool()) return v.boolean() ? 1 : 0;
  if (v.isReal()) return v.asInteger();
  return 0;
}

bool ArchivedObject::decodeBoolForKey(std::string_view key) const {
  const Field* f = find(key);
  if (!f || !f->value.isScalar()) return false;
  const Value& v = f->value.scalar();
  if (v.isBool()) return v.boolean();
  if (v.isInteger()) return v.integer() != 0;
  // Any real other than zero counts as true, so 0.5 does.
  if (v.isReal()) return v.real() != 0;
  return false;
}

double ArchivedObject::decodeDoubleForKey(std::string_view key) const {
  const Field* f = find(key);
  if (!f || !f->value.isScalar()) return 0;
  const Value& v = f->value.scalar();
  if (v.isReal()) return v.real();
  // Integers beyond 2^53 may be rounded, as a double cannot hold each of them.
  if (v.isInteger()) return static_cast<double>(v.integer());
  if (v.isBool()) return v.boolean() ? 1 : 0;
  return 0;
}

// Nothing is converted to text, so an integer 5 reads as "". The caller cannot tell a missing
// field from an empty one by this result.
std::string ArchivedObject::decodeStringForKey(std::string_view key) const {
  const ArchiveValue* v = decodeObjectForKey(key);
  if (!v || !v->isScalar() || !v->scalar().isString()) return "";
  return v->scalar().string();
}

std::optional<Value::Date> ArchivedObject::decodeDateForKey(std::string_view key) const {
  const ArchiveValue* v = decodeObjectForKey(key);
  if (!v || !v->isScalar() || !v->scalar().isDate()) return std::nullopt;
  return v->scalar().date();
}

bool ArchivedObject::operator==(const ArchivedObject& o) const {
  // With equal counts and unique keys, finding each field of one side in the other is enough. The
  // comparison includes the inline flag, so the same number stored by encodeInteger and by
  // encodeObject differs.
  if (classes_ != o.classes_ || fields_.size() != o.fields_.size()) return false;
  return std::all_of(fields_.begin(), fields_.end(), [&](const Field& f) {
    const Field* other = o.find(f.key);
    return other && *other == f;
  });
}

}  // namespace tarsel
