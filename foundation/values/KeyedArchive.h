#pragma once
// KeyedArchive: the keyed-archiver file layout, over libplist. Both programs
// read and write it (the schedule file is one), so the layout is fixed:
//
//   { "$version": 100000, "$archiver": "NSKeyedArchiver",
//     "$top": { <root key>: UID }, "$objects": [ "$null", ... ] }
//
// Every archived thing sits in "$objects" and is referred to by its index (a
// UID; UID 0 is nil). Strings, numbers, booleans and data are stored as they
// are; a date is {"NS.time": seconds since 2001, "$class"}; an array
// {"NS.objects": [UIDs], "$class"}; a dictionary {"NS.keys", "NS.objects",
// "$class"}; an object of a custom class its fields beside "$class", each
// either a UID or, for encodeInteger/Bool/Double, the number itself; "$class"
// points at {"$classname", "$classes"}. Null inside a collection is an NSNull.
//
// Reading accepts what the platform's archiver writes besides (mutable
// classes, NS.string, NS.data, sets as arrays, XML UIDs as CF$UID
// dictionaries) and fails cleanly, never crashing or looping, on a truncated
// or malformed file, a UID out of range, a cyclic reference, a wrong type, or
// an archive that would expand beyond a fixed budget.
//
// Stateless; all functions may be called from any thread.
//
// Custom classes: a class T that is archived provides
//   static constexpr std::string_view kArchiveClassName = "TarselScheduleItem";
//   void encodeWithCoder(ArchivedObject& coder) const;
//   static T initWithCoder(const ArchivedObject& coder);   // or Result<T>
// and optionally `static std::vector<std::string> archiveSuperclasses()`
// (default {"NSObject"}). archiveObject / unarchiveObject (and the ...Objects
// forms for arrays of them) then turn T into an ArchiveValue and back.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/ArchiveValue.h"
#include "foundation/values/Plist.h"

namespace tarsel {

class KeyedArchive {
 public:
  static constexpr std::string_view kRootKey = "root";

  // The archive bytes, with `root` under `rootKey` in "$top".
  static Result<std::string> archivedData(const ArchiveValue& root, std::string_view rootKey = kRootKey,
                                          PlistFormat format = PlistFormat::Binary);
  // The object stored under `rootKey`; null when the archive has no such key.
  static Result<ArchiveValue> unarchive(std::string_view bytes, std::string_view rootKey = kRootKey);
};

template <typename T>
concept Archivable = requires(const T& t, ArchivedObject& out, const ArchivedObject& in) {
  { T::kArchiveClassName } -> std::convertible_to<std::string_view>;
  t.encodeWithCoder(out);
  T::initWithCoder(in);
};

template <Archivable T>
ArchiveValue archiveObject(const T& object) {
  std::vector<std::string> supers{"NSObject"};
  if constexpr (requires { T::archiveSuperclasses(); }) supers = T::archiveSuperclasses();
  ArchivedObject coder{std::string(T::kArchiveClassName), std::move(supers)};
  object.encodeWithCoder(coder);
  return ArchiveValue(std::move(coder));
}

template <Archivable T>
Result<T> unarchiveObject(const ArchiveValue& value) {
  if (!value.isObject()) return Status::error("keyed archive: expected an object of class " +
                                              std::string(T::kArchiveClassName));
  const ArchivedObject& coder = value.object();
  if (coder.className() != T::kArchiveClassName)
    return Status::error("keyed archive: expected class " + std::string(T::kArchiveClassName) + ", found " +
                         coder.className());
  if constexpr (std::is_same_v<decltype(T::initWithCoder(coder)), Result<T>>) {
    return T::initWithCoder(coder);
  } else {
    return Result<T>(T::initWithCoder(coder));
  }
}

template <Archivable T>
ArchiveValue archiveObjects(const std::vector<T>& objects) {
  ArchiveValue::Array out;
  out.reserve(objects.size());
  for (const auto& o : objects) out.push_back(archiveObject(o));
  return ArchiveValue(std::move(out));
}

// Every element must be a T; the first that is not fails the whole array.
template <Archivable T>
Result<std::vector<T>> unarchiveObjects(const ArchiveValue& value) {
  if (!value.isArray()) return Status::error("keyed archive: expected an array");
  std::vector<T> out;
  out.reserve(value.array().size());
  for (const auto& e : value.array()) {
    auto o = unarchiveObject<T>(e);
    if (!o) return o.status();
    out.push_back(std::move(o).value());
  }
  return out;
}

}  // namespace tarsel
