/*
 * Writes value trees as keyed archives in property list form and reads them back. The encoder
 * flattens a tree into one table of nodes that refer to each other by index, the UID, and
 * archivedData wraps that table with the header and a named root reference. On the way back,
 * unarchive checks the text and the header first, then lists the table and lets the decoder follow
 * references from the root. Index 0 stands for null on both sides. Decoding is bounded in depth,
 * refuses cycles and works against a byte budget shared by the whole archive.
 */
#include "foundation/values/KeyedArchive.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "foundation/values/UntrustedPlist.h"

namespace tarsel {

namespace {

// Written to each archive. The reader checks that a version, when present, is a number, but does
// not compare it with this value.
constexpr std::uint64_t kArchiveVersion = 100000;
constexpr const char* kArchiverName = "NSKeyedArchiver";
// Encoder and decoder recurse once per level, so this bounds their use of the stack. The root
// counts as level 0.
constexpr int kMaxDepth = 256;
// Decoding never builds more than this many bytes of values, nor more than 64
// times the archive's own size: shared references cannot blow a small file up.
constexpr std::size_t kMinExpansionBudget = 4u << 20;
constexpr std::size_t kExpansionFactor = 64;
// The flat price of one decoded value, charged at each visit. Texts and data pay for their bytes
// on top.
constexpr std::size_t kNodeCost = sizeof(ArchiveValue);

// Freeing a node frees everything below it. A node placed in a dictionary or array belongs to that
// container, so its pointer must be released at that moment or it would be freed twice.
struct PlistFree {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Status archiveError(const std::string& what) { return Status::error("keyed archive: " + what); }

// ---------------------------------------------------------------- encoding

class Encoder {
 public:
  // Takes index 0 before anything else, so no real value can receive the UID that means null.
  Encoder() { slots_.push_back(plist_new_string("$null")); }
  ~Encoder() {
    // Frees what was not handed over. Empty slots are normal here: they were passed on by
    // takeObjects, or reserved for a container whose encoding failed halfway.
    for (plist_t p : slots_)
      if (p) plist_free(p);
  }
  // The slots own their nodes, so a copy would free them a second time.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // UID of the value; 0 for null.
  Result<std::uint64_t> encode(const ArchiveValue& v, int depth) {
    if (depth > kMaxDepth) return archiveError("value nested too deeply");
    // Null is also a scalar, so this test must come first; encodeScalar has no case for it and
    // would report an error.
    if (v.isNull()) return std::uint64_t{0};
    if (v.isScalar()) return encodeScalar(v.scalar());
    if (v.isArray()) return encodeArray(v.array(), depth);
    if (v.isDictionary()) return encodeDictionary(v.dictionary(), depth);
    return encodeObject(v.object(), depth);
  }

  // Hands the "$objects" array over to the caller.
  plist_t takeObjects() {
    plist_t a = plist_new_array();
    // The order of the slots becomes the order of the array, which keeps each UID valid. Clearing
    // the slot passes ownership on. Call this after a successful encode, when each reserved slot
    // has been filled.
    for (plist_t& p : slots_) {
      plist_array_append_item(a, p);
      p = nullptr;
    }
    return a;
  }

 private:
  // Claims an index before the node exists, so that members encoded meanwhile get later ones. The
  // caller must fill the slot.
  std::uint64_t reserve() {
    slots_.push_back(nullptr);
    return slots_.size() - 1;
  }
  std::uint64_t append(plist_t node) {
    slots_.push_back(node);
    return slots_.size() - 1;
  }

  // Same text, number or class: one entry in "$objects".
  std::uint64_t unique(const std::string& key, plist_t (*make)(const void*), const void* arg) {
    // The first letter of the key tells the kinds apart: the text "1" is "s1" and the integer 1 is
    // "i1". The node is built only when the key is new, and the argument is needed no longer than
    // this call.
    auto it = uniques_.find(key);
    if (it != uniques_.end()) return it->second;
    const std::uint64_t uid = append(make(arg));
    uniques_.emplace(key, uid);
    return uid;
  }

  Result<std::uint64_t> encodeString(const std::string& s) {
    // The library takes C strings, so the text would be cut at the first NUL without notice.
    if (s.find('\0') != std::string::npos) return archiveError("a text holding a NUL character cannot be stored");
    return unique("s" + s, [](const void* p) { return plist_new_string(static_cast<const std::string*>(p)->c_str()); },
                  &s);
  }

  Result<std::uint64_t> encodeScalar(const Value& v) {
    switch (v.type()) {
      case Value::Type::Bool: {
        const bool b = v.boolean();
        return unique(b ? "b1" : "b0", [](const void* p) { return plist_new_bool(*static_cast<const bool*>(p)); },
                      &b);
      }
      case Value::Type::Integer: {
        const std::int64_t i = v.integer();
        return unique("i" + std::to_string(i),
                      [](const void* p) {
                        // The property list stores integers as unsigned 64-bit values. The cast
                        // keeps the bit pattern, so -1 is written as 2^64 - 1 and scalarOf turns
                        // it back into -1.
                        return plist_new_uint(static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(p)));
                      },
                      &i);
      }
      case Value::Type::Real: {
        const double d = v.real();
        std::uint64_t bits;
        // The key uses the exact bits, so reals that print alike do not share an entry, and 0.0
        // and -0.0 stay apart.
        std::memcpy(&bits, &d, sizeof bits);
        return unique("r" + std::to_string(bits),
                      [](const void* p) { return plist_new_real(*static_cast<const double*>(p)); }, &d);
      }
      case Value::Type::String: return encodeString(v.string());
      case Value::Type::Data:
        // Data is not looked up among earlier entries: equal blocks are stored once for each use.
        return append(plist_new_data(reinterpret_cast<const char*>(v.data().data()), v.data().size()));
      case Value::Type::Date: {
        plist_t d = plist_new_dict();
        // The archive counts seconds from the start of 2001, so a moment ten seconds after it is
        // stored as 10 and an earlier one as a negative number.
        plist_dict_set_item(d, "NS.time", plist_new_real(v.date().secondsSince1970 - kSecondsFrom1970To2001));
        plist_dict_set_item(d, "$class", plist_new_uid(classUid({"NSDate", "NSObject"})));
        return append(d);
      }
      // Arrays and dictionaries have been converted to their own kinds and null was handled by the
      // caller, so none of them should arrive here.
      default: return archiveError("unexpected plain value");
    }
  }

  // Null inside a collection is an NSNull object (a collection cannot hold nil).
  Result<std::uint64_t> encodeElement(const ArchiveValue& v, int depth) {
    // Each null element gets an object of its own, while the class description behind them is
    // shared. A null field of an object takes the other way and refers to UID 0.
    if (v.isNull()) {
      plist_t d = plist_new_dict();
      plist_dict_set_item(d, "$class", plist_new_uid(classUid({"NSNull", "NSObject"})));
      return append(d);
    }
    return encode(v, depth);
  }

  // For an array holding "a", the array takes UID 1, the text 2 and the class 3, so the node has
  // NS.objects [2] and $class 3. A second "a" would add another reference to 2 and no new entry.
  Result<std::uint64_t> encodeArray(const ArchiveValue::Array& a, int depth) {
    const std::uint64_t self = reserve();  // a container precedes its members, as the platform writes it
    PlistPtr refs(plist_new_array());
    for (const auto& e : a) {
      auto uid = encodeElement(e, depth + 1);
      // On this return the reference list frees itself, and the reserved slot stays empty, which
      // the destructor accepts.
      if (!uid) return uid.status();
      plist_array_append_item(refs.get(), plist_new_uid(*uid));
    }
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "NS.objects", refs.release());
    plist_dict_set_item(d, "$class", plist_new_uid(classUid({"NSArray", "NSObject"})));
    // The slot is addressed by index because encoding the members may have grown the vector and
    // moved its storage.
    slots_[self] = d;
    return self;
  }

  Result<std::uint64_t> encodeDictionary(const ArchiveValue::Dictionary& dict, int depth) {
    const std::uint64_t self = reserve();
    // Two parallel lists: the key at one position belongs to the object at the same position. Both
    // are appended to after the key and the value have been encoded, so they stay equally long.
    PlistPtr keys(plist_new_array());
    PlistPtr objects(plist_new_array());
    for (const auto& [k, e] : dict) {
      // Keys go through the same lookup as other texts, so a key and a value with the same text
      // share one UID.
      auto keyUid = encodeString(k);
      if (!keyUid) return keyUid.status();
      auto uid = encodeElement(e, depth + 1);
      if (!uid) return uid.status();
      plist_array_append_item(keys.get(), plist_new_uid(*keyUid));
      plist_array_append_item(objects.get(), plist_new_uid(*uid));
    }
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "NS.keys", keys.release());
    plist_dict_set_item(d, "NS.objects", objects.release());
    plist_dict_set_item(d, "$class", plist_new_uid(classUid({"NSDictionary", "NSObject"})));
    slots_[self] = d;
    return self;
  }

  Result<std::uint64_t> encodeObject(const ArchivedObject& o, int depth) {
    const std::uint64_t self = reserve();
    PlistPtr d(plist_new_dict());
    for (const auto& f : o.fields()) {
      // Names that begin with "$" belong to the format, and a field called "$class" would collide
      // with the entry added below. The test for an empty name must precede the look at its first
      // character.
      if (f.key.empty() || f.key[0] == '$' || f.key.find('\0') != std::string::npos)
        return archiveError("field name \"" + f.key + "\" of class " + o.className() + " cannot be stored");
      plist_t node = nullptr;
      // Only booleans, integers and reals can stand in the object itself. For other kinds no node
      // comes back and the field falls through to a reference.
      if (f.isInline && f.value.isScalar()) node = inlineNode(f.value.scalar());
      if (!node) {
        auto uid = encode(f.value, depth + 1);
        if (!uid) return uid.status();
        node = plist_new_uid(*uid);
      }
      plist_dict_set_item(d.get(), f.key.c_str(), node);
    }
    plist_dict_set_item(d.get(), "$class", plist_new_uid(classUid(o.classes())));
    slots_[self] = d.release();
    return self;
  }

  static plist_t inlineNode(const Value& v) {
    switch (v.type()) {
      case Value::Type::Bool: return plist_new_bool(v.boolean() ? 1 : 0);
      case Value::Type::Integer: return plist_new_uint(static_cast<std::uint64_t>(v.integer()));
      case Value::Type::Real: return plist_new_real(v.real());
      default: return nullptr;  // anything else goes by reference
    }
  }

  // The key joins the names of the whole chain, each closed by a line break, so the chain "A", "B"
  // cannot be confused with the single class "AB". Classes with the same name but different
  // ancestors get separate entries.
  std::uint64_t classUid(const std::vector<std::string>& chain) {
    std::string key = "c";
    for (const auto& c : chain) key += c + '\n';
    return unique(key,
                  [](const void* p) {
                    const auto& ch = *static_cast<const std::vector<std::string>*>(p);
                    plist_t d = plist_new_dict();
                    plist_t classes = plist_new_array();
                    for (const auto& c : ch) plist_array_append_item(classes, plist_new_string(c.c_str()));
                    plist_dict_set_item(d, "$classes", classes);
                    // The front of the chain is the class itself. The chain must not be empty,
                    // which ArchivedObject guarantees by its constructor.
                    plist_dict_set_item(d, "$classname", plist_new_string(ch.front().c_str()));
                    return d;
                  },
                  &chain);
  }

  // A node's position is its UID, so entries are appended and filled but not moved or removed.
  std::vector<plist_t> slots_;
  // Maps a tagged key, as built for unique, to the UID it received.
  std::map<std::string, std::uint64_t> uniques_;
};

// ---------------------------------------------------------------- decoding

std::optional<std::uint64_t> uidOf(plist_t node) {
  if (!node) return std::nullopt;
  std::uint64_t v = 0;
  if (plist_get_node_type(node) == PLIST_UID) {
    plist_get_uid_val(node, &v);
    return v;
  }
  // XML has no UID type: it spells one {"CF$UID": n}.
  if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) == 1) {
    // The dictionary must hold this one entry and no other, so an ordinary object that happens to
    // have such a key among others is not taken for a reference.
    plist_t n = plist_dict_get_item(node, "CF$UID");
    if (n && plist_get_node_type(n) == PLIST_UINT) {
      plist_get_uint_val(n, &v);
      return v;
    }
  }
  return std::nullopt;
}

// Nothing means that the node is no text, which callers report as an error; an empty text is a
// valid result. The length comes from the library, so the copy does not depend on a terminator.
std::optional<std::string> stringOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* s = plist_get_string_ptr(node, &length);
  if (!s) return std::string();
  return std::string(s, static_cast<std::size_t>(length));
}

// Gives nothing for arrays, dictionaries and references, which tells the decoder to look at the
// node in another way.
std::optional<Value> scalarOf(plist_t node) {
  if (!node) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<long long>(u));  // two's complement: negatives come back
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: return Value(*stringOf(node));
    case PLIST_DATA: {
      char* d = nullptr;
      std::uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      // The library hands out an allocated copy, so the bytes are copied into the value and the
      // buffer is freed here.
      Value::Data bytes(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + len);
      free(d);
      return Value(std::move(bytes));
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // The library's dates count from 2001 as well: 10 seconds and 500000 microseconds mean 10.5
      // seconds after its start, shifted here to the 1970 base of Value.
      return Value(Value::Date{sec + usec / 1e6 + kSecondsFrom1970To2001});
    }
    default: return std::nullopt;
  }
}

// Kinds of fixed size cost nothing extra, since the flat price per value covers them.
std::size_t payloadSize(const Value& v) {
  if (v.isString()) return v.string().size();
  if (v.isData()) return v.data().size();
  return 0;
}

// Rebuilds values from the node table by following UIDs. The nodes are borrowed from the parsed
// property list, which must outlive the decoder; the values it returns hold their own copies.
class Decoder {
 public:
  // The flags are sized from the member objects_, as the parameter has been moved from by then.
  // This works because objects_ is declared before inProgress_, and members are initialized in
  // that order.
  Decoder(std::vector<plist_t> objects, std::size_t budget)
      : objects_(std::move(objects)), inProgress_(objects_.size(), false), budget_(budget) {}

  // References are resolved through this function, so the range, depth, cycle and budget checks
  // stand here once. Results are not cached: an object referred to ten times is decoded and
  // charged ten times.
  Result<ArchiveValue> decodeUid(std::uint64_t uid, int depth) {
    if (uid == 0) return ArchiveValue();
    if (uid >= objects_.size())
      return archiveError("UID " + std::to_string(uid) + " out of range (the archive holds " +
                          std::to_string(objects_.size()) + " objects)");
    if (depth > kMaxDepth) return archiveError("objects nested too deeply");
    // The flag marks objects on the current path, not all objects seen. Two elements may share
    // object 5, but object 5 may not lead back to itself.
    if (inProgress_[uid]) return archiveError("cyclic reference through object " + std::to_string(uid));
    if (auto s = charge(kNodeCost); !s) return s;
    inProgress_[uid] = true;
    auto r = decodeNode(uid, depth);
    // Cleared as soon as the node is done, so that a later sibling may refer to the same object.
    inProgress_[uid] = false;
    return r;
  }

 private:
  Status charge(std::size_t cost) {
    // Comparing before subtracting keeps the unsigned budget from wrapping around to a huge value.
    if (cost > budget_) return archiveError("the archive expands beyond what a stored file may hold");
    budget_ -= cost;
    return Status::ok();
  }

  Status wrongType(std::uint64_t uid, const std::string& what) {
    return archiveError("object " + std::to_string(uid) + ": " + what);
  }

  Result<ArchiveValue> decodeNode(std::uint64_t uid, int depth) {
    plist_t node = objects_[uid];
    if (auto scalar = scalarOf(node)) {
      if (auto s = charge(payloadSize(*scalar)); !s) return s;
      return ArchiveValue(*scalar);
    }
    // In XML a reference is itself a dictionary, so it has to be excluded explicitly before the
    // node is read as an instance.
    if (plist_get_node_type(node) != PLIST_DICT || uidOf(node))
      return wrongType(uid, "not a value, collection or object");
    return decodeInstance(uid, node, depth);
  }

  // The chain begins with the class's own name. Testing the whole chain lets a subclass be read as
  // its known ancestor: a class that lists NSArray among its classes decodes as an array.
  struct ClassInfo {
    std::string name;
    std::vector<std::string> chain;
    bool is(std::string_view c) const { return std::find(chain.begin(), chain.end(), c) != chain.end(); }
  };

  Result<const ClassInfo*> classOf(std::uint64_t uid, plist_t node) {
    auto classUid = uidOf(plist_dict_get_item(node, "$class"));
    if (!classUid) return wrongType(uid, "no $class reference");
    if (*classUid == 0 || *classUid >= objects_.size())
      return wrongType(uid, "$class reference " + std::to_string(*classUid) + " out of range");
    // Each class description is parsed once per archive. Returning a pointer into the map is sound
    // because its entries keep their address when more classes are added.
    if (auto it = classes_.find(*classUid); it != classes_.end()) return &it->second;
    plist_t c = objects_[*classUid];
    if (plist_get_node_type(c) != PLIST_DICT) return wrongType(uid, "$class is not a class description");
    auto name = stringOf(plist_dict_get_item(c, "$classname"));
    if (!name || name->empty()) return wrongType(uid, "class without $classname");
    ClassInfo info;
    info.name = *name;
    plist_t classes = plist_dict_get_item(c, "$classes");
    if (classes && plist_get_node_type(classes) == PLIST_ARRAY) {
      const std::uint32_t n = plist_array_get_size(classes);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto s = stringOf(plist_array_get_item(classes, i));
        if (!s) return wrongType(uid, "$classes holds a non-text entry");
        info.chain.push_back(std::move(*s));
      }
    }
    // Ensures that the chain starts with the class itself. The name "A" with the list "B",
    // "NSObject" becomes "A", "B", "NSObject", and a missing list leaves just "A". The constructor
    // call in decodeInstance skips the first entry and so needs at least one.
    if (info.chain.empty() || info.chain.front() != info.name) info.chain.insert(info.chain.begin(), info.name);
    return &classes_.emplace(*classUid, std::move(info)).first->second;
  }

  // Collects the UIDs without resolving them, so a malformed list is refused before any member is
  // decoded.
  Result<std::vector<std::uint64_t>> references(std::uint64_t uid, plist_t node, const char* key) {
    plist_t list = plist_dict_get_item(node, key);
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return wrongType(uid, std::string(key) + " missing");
    std::vector<std::uint64_t> out;
    const std::uint32_t n = plist_array_get_size(list);
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto r = uidOf(plist_array_get_item(list, i));
      if (!r) return wrongType(uid, std::string(key) + " holds a non-reference");
      out.push_back(*r);
    }
    return out;
  }

  // Chooses the result by class: known collections and values become their plain counterparts, and
  // what remains becomes an ArchivedObject with its fields. Members are decoded one level deeper
  // than the instance.
  Result<ArchiveValue> decodeInstance(std::uint64_t uid, plist_t node, int depth) {
    auto found = classOf(uid, node);
    if (!found) return found.status();
    const ClassInfo* cls = *found;

    if (cls->is("NSDictionary")) {
      auto keys = references(uid, node, "NS.keys");
      if (!keys) return keys.status();
      auto values = references(uid, node, "NS.objects");
      if (!values) return values.status();
      if (keys->size() != values->size()) return wrongType(uid, "NS.keys and NS.objects differ in length");
      ArchiveValue::Dictionary d;
      for (std::size_t i = 0; i < keys->size(); ++i) {
        auto k = decodeUid((*keys)[i], depth + 1);
        if (!k) return k.status();
        // The key was resolved like any other value, so both a bare text node and an NSString
        // instance are accepted.
        if (!k->isScalar() || !k->scalar().isString()) return wrongType(uid, "a dictionary key is not a text");
        auto v = decodeUid((*values)[i], depth + 1);
        if (!v) return v.status();
        // When a key occurs twice in the archive, the later value wins.
        d.insert_or_assign(k->scalar().string(), std::move(v).value());
      }
      return ArchiveValue(std::move(d));
    }
    // Sets become arrays in their stored order. The difference is not kept, so encoding the result
    // again writes an NSArray.
    if (cls->is("NSArray") || cls->is("NSSet") || cls->is("NSOrderedSet")) {
      auto refs = references(uid, node, "NS.objects");
      if (!refs) return refs.status();
      ArchiveValue::Array a;
      a.reserve(refs->size());
      for (std::uint64_t r : *refs) {
        auto v = decodeUid(r, depth + 1);
        if (!v) return v.status();
        a.push_back(std::move(v).value());
      }
      return ArchiveValue(std::move(a));
    }
    if (cls->is("NSString")) {
      // This handles a text wrapped in an instance; bare text nodes were already taken by
      // decodeNode.
      auto s = stringOf(plist_dict_get_item(node, "NS.string"));
      if (!s) return wrongType(uid, "NSString without NS.string");
      if (auto st = charge(s->size()); !st) return st;
      return ArchiveValue(Value(std::move(*s)));
    }
    if (cls->is("NSData")) {
      plist_t d = plist_dict_get_item(node, "NS.data");
      auto v = scalarOf(d);
      if (!v || !v->isData()) return wrongType(uid, "NSData without NS.data");
      if (auto st = charge(v->data().size()); !st) return st;
      return ArchiveValue(*v);
    }
    if (cls->is("NSDate")) {
      // A whole number of seconds may have been stored as an integer, so both numeric kinds are
      // accepted.
      auto t = scalarOf(plist_dict_get_item(node, "NS.time"));
      if (!t || !(t->isReal() || t->isInteger())) return wrongType(uid, "NSDate without NS.time");
      return ArchiveValue(Value(Value::Date{t->asReal() + kSecondsFrom1970To2001}));
    }
    if (cls->is("NSNull")) return ArchiveValue();

    // The constructor puts the class name in front itself, so the first entry of the chain is left
    // out here.
    ArchivedObject object(cls->name, std::vector<std::string>(cls->chain.begin() + 1, cls->chain.end()));
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    // The library allocates the iterator, and the loop has several early returns. The guard frees
    // it on each of them.
    std::unique_ptr<void, decltype(&free)> iterGuard(it, &free);
    for (;;) {
      char* rawKey = nullptr;
      plist_t item = nullptr;
      // The key comes back as an allocated copy that must be freed in each round, also in the last
      // one. A missing item marks the end.
      plist_dict_next_item(node, it, &rawKey, &item);
      if (!item) {
        free(rawKey);
        break;
      }
      std::string key = rawKey ? rawKey : "";
      free(rawKey);
      // "$class" names the class; any other name the format keeps for itself
      // (or no name) is no member, and could not be written back.
      if (key.empty() || key[0] == '$') continue;
      if (auto ref = uidOf(item)) {
        auto v = decodeUid(*ref, depth + 1);
        if (!v) return v.status();
        object.encodeObject(std::move(v).value(), key);
      } else if (auto scalar = scalarOf(item)) {
        // An inline value does not pass through decodeUid, so the flat price is charged here
        // together with its bytes.
        if (auto st = charge(kNodeCost + payloadSize(*scalar)); !st) return st;
        // Using the typed writers sets the inline flag again, so numbers and booleans found inside
        // the object are written back in the same form. Texts, data and dates are recorded as
        // references instead.
        if (scalar->isBool()) {
          object.encodeBool(scalar->boolean(), key);
        } else if (scalar->isInteger()) {
          object.encodeInteger(scalar->integer(), key);
        } else if (scalar->isReal()) {
          object.encodeDouble(scalar->real(), key);
        } else {
          object.encodeObject(ArchiveValue(*scalar), key);
        }
      } else {
        // An array or dictionary placed directly in a field ends here, because the format keeps
        // collections in the object table.
        return wrongType(uid, "field \"" + key + "\" is neither a value nor a reference");
      }
    }
    return ArchiveValue(std::move(object));
  }

  // The position in this list is the UID. The pointers are borrowed and are not freed here.
  std::vector<plist_t> objects_;
  // One flag per UID, set while that object is being decoded.
  std::vector<bool> inProgress_;
  std::map<std::uint64_t, ClassInfo> classes_;  // class descriptions read so far, by UID
  // The bytes still allowed. It only goes down, over all objects together.
  std::size_t budget_;
};

}  // namespace

Result<std::string> KeyedArchive::archivedData(const ArchiveValue& root, std::string_view rootKey,
                                               PlistFormat format) {
  // The key is passed on as a C string, so a NUL would cut it short and file the root under
  // another name.
  if (rootKey.empty() || rootKey.find('\0') != std::string_view::npos) return archiveError("invalid root key");
  Encoder enc;
  // A null root gives UID 0 and is a valid archive, whose root entry refers to "$null".
  auto rootUid = enc.encode(root, 0);
  if (!rootUid) return rootUid.status();

  PlistPtr top(plist_new_dict());
  plist_dict_set_item(top.get(), std::string(rootKey).c_str(), plist_new_uid(*rootUid));
  PlistPtr archive(plist_new_dict());
  plist_dict_set_item(archive.get(), "$version", plist_new_uint(kArchiveVersion));
  plist_dict_set_item(archive.get(), "$archiver", plist_new_string(kArchiverName));
  plist_dict_set_item(archive.get(), "$top", top.release());
  // The table may be taken now because the encoding above succeeded and left no slot empty. From
  // here on the archive owns the nodes.
  plist_dict_set_item(archive.get(), "$objects", enc.takeObjects());

  char* out = nullptr;
  std::uint32_t len = 0;
  if (format == PlistFormat::Xml) {
    plist_to_xml(archive.get(), &out, &len);
  } else {
    plist_to_bin(archive.get(), &out, &len);
  }
  if (!out) return archiveError("the property list could not be written");
  // The library allocated the output, so it is copied by length, as binary output may contain NUL
  // bytes, and then freed.
  std::string bytes(out, len);
  free(out);
  return bytes;
}

Result<ArchiveValue> KeyedArchive::unarchive(std::string_view bytes, std::string_view rootKey) {
  if (bytes.empty()) return archiveError("empty file");
  // The parser takes a 32-bit length, so a larger size would be cut by the cast below.
  if (bytes.size() > UINT32_MAX) return archiveError("file too large");
  // The text is checked before the parser sees it, and the reason for a refusal is carried into
  // the message.
  if (auto st = checkPlistText(bytes); !st) return archiveError("not a property list (" + st.context() + ")");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  if (!raw) return archiveError("not a property list (truncated or malformed)");
  // Owns the whole tree. The nodes picked out below are borrowed from it, so it has to stay alive
  // until the decoder is done.
  PlistPtr root(raw);

  if (plist_get_node_type(raw) != PLIST_DICT) return archiveError("the top level is not a dictionary");
  // A missing or non-text entry yields no string and compares unequal, so it is refused along with
  // a different name.
  if (stringOf(plist_dict_get_item(raw, "$archiver")) != std::string(kArchiverName))
    return archiveError("$archiver is not " + std::string(kArchiverName));
  // The version may be absent; only one of the wrong type is refused.
  if (plist_t version = plist_dict_get_item(raw, "$version");
      version && plist_get_node_type(version) != PLIST_UINT)
    return archiveError("$version is not a number");
  plist_t objects = plist_dict_get_item(raw, "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY) return archiveError("$objects missing");
  plist_t top = plist_dict_get_item(raw, "$top");
  if (!top || plist_get_node_type(top) != PLIST_DICT) return archiveError("$top missing");

  // Listing the nodes once makes a UID a plain index into a vector.
  std::vector<plist_t> list;
  list.reserve(plist_array_get_size(objects));
  plist_array_iter it = nullptr;
  plist_array_new_iter(objects, &it);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(objects, it, &item);
    if (!item) break;
    list.push_back(item);
  }
  free(it);
  // The decoder reads UID 0 as null without looking at the node, so the table must really begin
  // that way.
  if (list.empty() || stringOf(list[0]) != std::string("$null")) return archiveError("$objects does not begin with $null");

  plist_t rootRef = plist_dict_get_item(top, std::string(rootKey).c_str());
  // A root key the archive does not have gives null and no error. Callers that need the root must
  // test for it.
  if (!rootRef) return ArchiveValue();
  auto uid = uidOf(rootRef);
  if (!uid) return archiveError("$top entry \"" + std::string(rootKey) + "\" is not a reference");

  // An archive of 10000 bytes would get 640000 and is raised to the minimum of 4 MiB, while one of
  // 100000 bytes gets 6400000. The factor takes over above 65536 bytes.
  const std::size_t budget = std::max(kMinExpansionBudget, bytes.size() * kExpansionFactor);
  Decoder dec(std::move(list), budget);
  return dec.decodeUid(*uid, 0);
}

}  // namespace tarsel
