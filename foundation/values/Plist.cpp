#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel {

namespace {

struct PlistFree {
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr int kMaxDepth = 512;
// Objects a binary list may expand to beyond its size in bytes (see checkBinaryShape).
constexpr std::uint64_t kSharedExpansion = 1u << 16;

plist_t toNode(const Value& v, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (v.type()) {
    case Value::Type::Null: return plist_new_string("");  // plists have no null
    case Value::Type::Bool: return plist_new_bool(v.boolean() ? 1 : 0);
    case Value::Type::Integer: return plist_new_uint(static_cast<uint64_t>(v.integer()));
    case Value::Type::Real: return plist_new_real(v.real());
    case Value::Type::String: return plist_new_string(v.string().c_str());
    case Value::Type::Data:
      return plist_new_data(reinterpret_cast<const char*>(v.data().data()), v.data().size());
    case Value::Type::Date: {
      double s = v.date().secondsSince1970 - kSecondsFrom1970To2001;
      double whole = std::floor(s);
      // The format holds whole seconds in 32 bits: a date past its range is
      // kept at the range's end.
      auto usec = std::isfinite(s) ? static_cast<int32_t>(std::llround((s - whole) * 1e6)) : 0;
      auto sec = clampedInteger<int32_t>(whole);
      if (usec >= 1000000) {
        usec -= 1000000;
        if (sec < INT32_MAX) ++sec;
      }
      return plist_new_date(sec, usec);
    }
    case Value::Type::Array: {
      plist_t a = plist_new_array();
      for (const auto& e : v.array()) {
        plist_t n = toNode(e, depth + 1);
        if (!n) {
          plist_free(a);
          return nullptr;
        }
        plist_array_append_item(a, n);
      }
      return a;
    }
    case Value::Type::Dictionary: {
      plist_t d = plist_new_dict();
      for (const auto& [k, e] : v.dictionary()) {
        plist_t n = toNode(e, depth + 1);
        if (!n) {
          plist_free(d);
          return nullptr;
        }
        plist_dict_set_item(d, k.c_str(), n);
      }
      return d;
    }
  }
  return nullptr;
}

Result<Value> fromNode(plist_t node, int depth) {
  if (depth > kMaxDepth) return Status::error("property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<long long>(u));  // stored two's complement: negatives come back
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      // Read with its length: a NUL inside must not cut the text (the
      // length-blind getter stops the process on it).
      std::uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      if (!s) return Value(std::string());
      if (std::memchr(s, 0, static_cast<std::size_t>(length))) return Status::error("string holds NUL");
      return Value(std::string(s, static_cast<std::size_t>(length)));
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      std::string out = s ? s : "";
      free(s);
      return Value(std::move(out));
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      Value::Data bytes(reinterpret_cast<uint8_t*>(d), reinterpret_cast<uint8_t*>(d) + len);
      free(d);
      return Value(std::move(bytes));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Value::Date{sec + usec / 1e6 + kSecondsFrom1970To2001});
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      // Keyed archives read UIDs through their own codec; plain readers see a dictionary.
      return Value::makeDictionary({{"CF$UID", Value(static_cast<long long>(u))}});
    }
    case PLIST_ARRAY: {
      Value::Array a;
      uint32_t n = plist_array_get_size(node);
      a.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto e = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!e) return e.status();
        a.push_back(std::move(e).value());
      }
      return Value(std::move(a));
    }
    case PLIST_DICT: {
      Value::Dictionary d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        auto e = fromNode(item, depth + 1);
        std::string k = key ? key : "";
        free(key);
        if (!e) {
          free(it);
          return e.status();
        }
        d.insert_or_assign(std::move(k), std::move(e).value());
      }
      free(it);
      return Value(std::move(d));
    }
    default: return Status::error("unsupported property list node");
  }
}

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// The binary layout: "bplist00", objects, an offset table, and a 32-byte
// trailer (offset width, reference width, object count, top object, table
// offset). Only string objects are looked at; anything that does not fit the
// file is left to the parser, which refuses it.
Status checkBinaryText(std::string_view b) {
  constexpr std::size_t kTrailer = 32;
  if (b.size() < 8 + kTrailer) return Status::ok();
  const std::size_t trailer = b.size() - kTrailer;
  const std::size_t offsetWidth = static_cast<std::uint8_t>(b[trailer + 6]);
  const std::uint64_t count = bigEndian(b, trailer + 8, 8);
  const std::uint64_t table = bigEndian(b, trailer + 24, 8);
  if (offsetWidth == 0 || offsetWidth > 8 || table > trailer || count > (trailer - table) / offsetWidth)
    return Status::ok();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = bigEndian(b, static_cast<std::size_t>(table + i * offsetWidth), offsetWidth);
    if (at >= trailer) continue;
    std::size_t pos = static_cast<std::size_t>(at);
    const std::uint8_t marker = static_cast<std::uint8_t>(b[pos++]);
    const std::uint8_t kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6 && kind != 0x7) continue;  // ASCII, UTF-16, UTF-8 strings
    std::uint64_t length = marker & 0x0F;
    if (length == 0x0F) {
      if (pos >= trailer) continue;
      const std::uint8_t intMarker = static_cast<std::uint8_t>(b[pos++]);
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) continue;
      const std::size_t width = std::size_t{1} << (intMarker & 0x0F);
      if (pos + width > trailer) continue;
      length = bigEndian(b, pos, width);
      pos += width;
    }
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;
    if (length > (trailer - pos) / unit) continue;
    const std::string_view text = b.substr(pos, static_cast<std::size_t>(length * unit));
    if (unit == 1) {
      if (text.find('\0') != std::string_view::npos) return Status::error("a string or key holds NUL");
      // The parser hands an ASCII object's bytes on as they are; text past
      // ASCII there is no UTF-8 the writer can store again.
      if (kind == 0x5)
        for (const char c : text)
          if (static_cast<unsigned char>(c) >= 0x80) return Status::error("an ASCII string or key holds a byte past ASCII");
    } else {
      for (std::size_t k = 0; k + 1 < text.size(); k += 2)
        if (text[k] == 0 && text[k + 1] == 0) return Status::error("a string or key holds NUL");
    }
  }
  return Status::ok();
}

// libplist reads nested containers by recursion and parses a binary object
// again each time it is referenced, so a file nested a hundred thousand levels
// deep, or a small binary file whose containers share their children, would
// exhaust the stack or the memory inside the library, before fromNode's own
// depth check could run. These checks look at the shape first, without
// recursion.

// Element nesting of an XML document: "<name", "</name>" and "<name/>";
// declarations, comments and processing instructions are not counted. The
// value at depth d of a property list is an element at depth d + 2 (inside
// <plist> and its container).
Status checkXmlDepth(std::string_view x) {
  int depth = 0;
  for (std::size_t i = x.find('<'); i != std::string_view::npos; i = x.find('<', i + 1)) {
    if (i + 1 >= x.size()) break;
    const char next = x[i + 1];
    if (next == '/') {
      --depth;
      continue;
    }
    if (next == '?' || next == '!') continue;
    const std::size_t end = x.find('>', i + 1);
    if (end == std::string_view::npos) break;
    if (x[end - 1] == '/') continue;
    if (++depth > kMaxDepth + 2) return Status::error("nested too deeply");
  }
  return Status::ok();
}

// The object graph of a binary list, walked from its top object with a stack
// of our own: its depth may not pass kMaxDepth, and the objects it expands to
// (a shared object counted once per reference) may not outnumber the file's
// bytes by more than kSharedExpansion: every reference of a tree takes at
// least one byte, so only containers shared many times over come near it.
// Containers (arrays, sets, dictionaries) are the only objects that refer to
// others. Anything that does not fit the file is left to the parser, which
// refuses it.
Status checkBinaryShape(std::string_view b) {
  constexpr std::size_t kTrailer = 32;
  if (b.size() < 8 + kTrailer) return Status::ok();
  const std::size_t trailer = b.size() - kTrailer;
  const std::size_t offsetWidth = static_cast<std::uint8_t>(b[trailer + 6]);
  const std::size_t refWidth = static_cast<std::uint8_t>(b[trailer + 7]);
  const std::uint64_t count = bigEndian(b, trailer + 8, 8);
  const std::uint64_t top = bigEndian(b, trailer + 16, 8);
  const std::uint64_t table = bigEndian(b, trailer + 24, 8);
  if (offsetWidth == 0 || offsetWidth > 8 || refWidth == 0 || refWidth > 8 || table > trailer ||
      count > (trailer - table) / offsetWidth || top >= count)
    return Status::ok();

  struct Container {
    std::size_t refs = 0;    // where its references begin
    std::uint64_t size = 0;  // how many
    std::uint64_t next = 0;  // the next one to follow
  };
  // The references of object `index`, none for an object that is no container.
  auto containerOf = [&](std::uint64_t index) {
    Container c;
    const std::uint64_t at = bigEndian(b, static_cast<std::size_t>(table + index * offsetWidth), offsetWidth);
    if (at >= trailer) return c;
    std::size_t pos = static_cast<std::size_t>(at);
    const std::uint8_t marker = static_cast<std::uint8_t>(b[pos++]);
    const std::uint8_t kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return c;
    std::uint64_t length = marker & 0x0F;
    if (length == 0x0F) {
      if (pos >= trailer) return c;
      const std::uint8_t intMarker = static_cast<std::uint8_t>(b[pos++]);
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return c;
      const std::size_t width = std::size_t{1} << (intMarker & 0x0F);
      if (pos + width > trailer) return c;
      length = bigEndian(b, pos, width);
      pos += width;
    }
    const std::uint64_t refs = kind == 0xD ? 2 * length : length;
    if (length > trailer || refs > (trailer - pos) / refWidth) return c;
    c.refs = pos;
    c.size = refs;
    return c;
  };

  std::vector<Container> path{containerOf(top)};
  std::uint64_t expanded = 1;
  while (!path.empty()) {
    Container& c = path.back();
    if (c.next == c.size) {
      path.pop_back();
      continue;
    }
    const std::uint64_t child = bigEndian(b, c.refs + static_cast<std::size_t>(c.next++) * refWidth, refWidth);
    if (child >= count) continue;
    if (++expanded > b.size() + kSharedExpansion) return Status::error("objects referred to too often");
    path.push_back(containerOf(child));
    if (path.size() > static_cast<std::size_t>(kMaxDepth) + 1) return Status::error("nested too deeply");
  }
  return Status::ok();
}

}  // namespace

Status checkPlistText(std::string_view bytes) {
  if (bytes.substr(0, 6) == "bplist") {
    if (auto st = checkBinaryText(bytes); !st) return st;
    return checkBinaryShape(bytes);
  }
  if (bytes.find('\0') != std::string_view::npos) return Status::error("the document holds NUL");
  return checkXmlDepth(bytes);
}

Result<Value> parsePlist(std::string_view bytes) {
  if (bytes.empty()) return Status::error("empty property list");
  if (bytes.size() > UINT32_MAX) return Status::error("property list too large");
  if (auto st = checkPlistText(bytes); !st) return Status::error("malformed property list: " + st.context());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return Status::error("malformed property list");
  PlistPtr guard(root);
  return fromNode(root, 0);
}

Result<std::string> serializePlist(const Value& value, PlistFormat format) {
  plist_t root = toNode(value, 0);
  if (!root) return Status::error("value cannot be stored as a property list");
  PlistPtr guard(root);
  char* out = nullptr;
  uint32_t len = 0;
  if (format == PlistFormat::Xml) {
    plist_to_xml(root, &out, &len);
  } else {
    plist_to_bin(root, &out, &len);
  }
  if (!out) return Status::error("property list serialization failed");
  std::string s(out, len);
  free(out);
  return s;
}

Result<Value> readPlistFile(const std::string& path) {
  auto bytes = readWholeFile(path, 64u << 20);
  if (!bytes) return bytes.status();
  auto v = parsePlist(*bytes);
  if (!v) return Status::error(path + ": " + v.status().context());
  return v;
}

Result<Value> readUntrustedPlistFile(const std::string& path) {
  auto bytes = readUntrustedFile(path);
  if (!bytes) return bytes.status();
  auto v = parsePlist(*bytes);
  if (!v) return Status::error(path + ": " + v.status().context());
  return v;
}

Status writePlistFile(const std::string& path, const Value& value, PlistFormat format, mode_t mode) {
  return writePlistFile(realFileSystem(), path, value, format, mode);
}

Status writePlistFile(FileSystem& fs, const std::string& path, const Value& value, PlistFormat format, mode_t mode) {
  auto bytes = serializePlist(value, format);
  if (!bytes) return bytes.status();
  return writeFileAtomically(fs, path, *bytes, mode);
}

}  // namespace tarsel
