#include "foundation/engine/MVSYNCParser.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/engine/RecordField.h"
#include "foundation/text/Utf8.h"

namespace tarsel {

namespace {

const std::vector<std::vector<std::string>>& columnLists() {
  static const std::vector<std::vector<std::string>> lists = {
      {"offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "rate_trf", "remain_time", "trf_type", "fname"},
      {"mod_time", "size", "file_ver", "in_trash", "fname"},
      {"perm", "size", "file_ver", "mod_time", "fname"},
      {"mod_time", "size", "ver"},
      {"op", "fname"},
      {"quota_used", "files_count"},
      {"folder_size", "files_count"},
      {"offset", "size", "tottrf_sz", "tot_sz", "cum_size", "per", "rate_trf", "remain_time", "trf_type", "fname"},
      {"perm", "size", "mod_time", "fname"},
  };
  return lists;
}

// Decodes the reference that starts at text[i] ("&"); on success appends it
// and returns the length consumed, else returns 0.
size_t decodeReference(std::string_view text, size_t i, std::string& out) {
  std::string_view rest = text.substr(i);
  struct Named {
    std::string_view ref;
    char ch;
  };
  static constexpr Named kNamed[] = {{"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}};
  for (const auto& n : kNamed)
    if (rest.substr(0, n.ref.size()) == n.ref) {
      out += n.ch;
      return n.ref.size();
    }
  if (rest.size() < 4 || rest[1] != '#') return 0;
  size_t p = 2;
  int base = 10;
  if (rest[p] == 'x' || rest[p] == 'X') {
    base = 16;
    ++p;
  }
  const size_t digitsStart = p;
  // At most 9 decimal or 8 hexadecimal digits: enough for U+10FFFF, never
  // an overflow; a longer number is no reference.
  const size_t maxDigits = base == 16 ? 8 : 9;
  std::uint32_t cp = 0;
  while (p < rest.size() && p - digitsStart < maxDigits) {
    char c = rest[p];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    ++p;
  }
  if (p == digitsStart || p >= rest.size() || rest[p] != ';') return 0;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  appendUtf8(out, static_cast<char32_t>(cp));
  return p + 1;
}

void decodeInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const void* amp = std::memchr(text.data() + i, '&', text.size() - i);
    if (!amp) {
      out.append(text.data() + i, text.size() - i);
      break;
    }
    size_t a = static_cast<const char*>(amp) - text.data();
    out.append(text.data() + i, a - i);
    size_t used = decodeReference(text, a, out);
    if (used == 0) {
      out += '&';  // not a reference we know: stays as written
      used = 1;
    }
    i = a + used;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Bytes that end an attribute name: blank, "=", ">", "/" and the quotes.
struct KeyStops {
  bool stop[256] = {};
  constexpr KeyStops() {
    for (unsigned char c : {' ', '\t', '=', '>', '/', '"', '\''}) stop[c] = true;
  }
};
constexpr KeyStops kKeyStops;

// Sixteen bytes at a time: a bit per byte that meets the test. Names and
// values are short and many, so the scans below test sixteen bytes per step
// in line and only finish byte by byte near the end of the line.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bit i set where byte i of the comparison result is marked.
inline unsigned bitsOf(Bytes16 m) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(m)));
#else
  unsigned bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= (m[i] ? 1u : 0u) << i;
  return bits;
#endif
}

inline Bytes16 equalTo(Bytes16 v, unsigned char c) { return reinterpret_cast<Bytes16>(v == c); }

// The first byte at or after p that ends an attribute name (or end).
inline const char* findKeyStop(const char* p, const char* end) {
  while (end - p >= 16) {
    const Bytes16 v = load16(p);
    const unsigned bits = bitsOf(equalTo(v, ' ') | equalTo(v, '\t') | equalTo(v, '=') | equalTo(v, '>') |
                                 equalTo(v, '/') | equalTo(v, '"') | equalTo(v, '\''));
    if (bits) return p + __builtin_ctz(bits);
    p += 16;
  }
  while (p < end && !kKeyStops.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first `quote` at or after p (or end); `amp` tells whether an "&" came
// before it.
inline const char* findValueEnd(const char* p, const char* end, char quote, bool& amp) {
  const unsigned char q = static_cast<unsigned char>(quote);
  while (end - p >= 16) {
    const Bytes16 v = load16(p);
    const unsigned quotes = bitsOf(equalTo(v, q));
    const unsigned amps = bitsOf(equalTo(v, '&'));
    if (quotes) {
      // An "&" counts only before the quote.
      const unsigned at = static_cast<unsigned>(__builtin_ctz(quotes));
      if (amps & ((1u << at) - 1u)) amp = true;
      return p + at;
    }
    if (amps) amp = true;
    p += 16;
  }
  while (p < end && *p != quote) {
    amp = amp || *p == '&';
    ++p;
  }
  return p;
}

// True when [p, end) starts with `key` (not empty) followed by "=".
inline bool startsWithKey(const char* p, const char* end, const std::string& key) {
  const std::size_t n = key.size();
  return n != 0 && static_cast<std::size_t>(end - p) > n && p[n] == '=' && sameShortBytes(p, key.data(), n);
}

// The bytes equal to '"' and to '&' among the 64 at p (none past end), a
// bit per byte. `lineStart` is where the line begins (at or before p).
struct Marks64 {
  std::uint64_t quotes = 0;
  std::uint64_t amps = 0;
};

inline Marks64 marks64(const char* p, const char* end, const char* lineStart) {
  Marks64 m;
  const std::size_t len = static_cast<std::size_t>(end - p);
  const std::size_t whole = len < 64 ? len & ~std::size_t{15} : 64;
  for (std::size_t o = 0; o < whole; o += 16) {
    const Bytes16 v = load16(p + o);
    m.quotes |= static_cast<std::uint64_t>(bitsOf(equalTo(v, '"'))) << o;
    m.amps |= static_cast<std::uint64_t>(bitsOf(equalTo(v, '&'))) << o;
  }
  if (whole == 64 || whole == len) return m;
  // The last window of a line ends inside sixteen bytes: they are read as
  // the sixteen that end the line (never a byte past it), their marks moved
  // down to the bytes of the window.
  const std::size_t rest = len - whole;  // 1..15
  if (end - lineStart >= 16) {
    const Bytes16 v = load16(end - 16);
    const unsigned drop = static_cast<unsigned>(16 - rest);
    m.quotes |= static_cast<std::uint64_t>(bitsOf(equalTo(v, '"')) >> drop) << whole;
    m.amps |= static_cast<std::uint64_t>(bitsOf(equalTo(v, '&')) >> drop) << whole;
  } else {
    for (std::size_t i = 0; i < rest; ++i) {
      m.quotes |= static_cast<std::uint64_t>(p[whole + i] == '"') << (whole + i);
      m.amps |= static_cast<std::uint64_t>(p[whole + i] == '&') << (whole + i);
    }
  }
  return m;
}

inline std::uint64_t word64At(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Fills the word forms of a slot's opening.
void prepareOpening(RecordLineLayout::Slot& slot) {
  const std::string& o = slot.opening;
  const std::size_t n = o.size();
  slot.head = slot.headMask = slot.middle = slot.tail = 0;
  std::memcpy(&slot.head, o.data(), n < 8 ? n : 8);
  std::memset(&slot.headMask, 0xFF, n < 8 ? n : 8);
  if (n >= 16) std::memcpy(&slot.middle, o.data() + 8, 8);
  if (n >= 8) std::memcpy(&slot.tail, o.data() + n - 8, 8);
}

// True when [p, end) starts with the slot's opening. Where sixteen bytes or
// more remain (all but the end of a line) the opening is compared as up to
// three words.
inline bool openingAt(const RecordLineLayout::Slot& slot, const char* p, const char* end) {
  const std::size_t n = slot.opening.size();
  if (static_cast<std::size_t>(end - p) < n) return false;
  if (end - p < 16 || n > 24) return sameShortBytes(p, slot.opening.data(), n);
  if ((word64At(p) & slot.headMask) != slot.head) return false;
  if (n <= 8) return true;
  if (n > 16 && word64At(p + 8) != slot.middle) return false;
  return word64At(p + n - 8) == slot.tail;
}

// The attributes of one line read against the record's layout of the last
// line: each one `opening` (" key=\"") of its slot, its value up to the next
// '"', and after the last one the element's end. Values are handed over as
// they are found; false when any byte differs from what the layout expects
// (the caller then empties the record again and reads the line the general
// way).
bool readAgainstLayout(const char* lineStart, const char* p, const char* end, DataHandler& handler,
                       const RecordLineLayout& layout, std::string& decoded) {
  // A window of 64 bytes whose quotes and ampersands are known; moved to the
  // value being read when that lies beyond it.
  const char* base = p;
  Marks64 marks = marks64(base, end, lineStart);
  for (const RecordLineLayout::Slot& slot : layout.slots) {
    if (!openingAt(slot, p, end)) return false;
    const char* const value = p + slot.opening.size();
    const char* from = value;
    bool amp = false;
    for (;;) {
      if (from - base >= 64) {
        base = from;
        marks = marks64(base, end, lineStart);
      }
      const unsigned shift = static_cast<unsigned>(from - base);
      const std::uint64_t quotes = marks.quotes >> shift;
      const std::uint64_t amps = marks.amps >> shift;
      if (quotes) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(quotes));
        if (amps & ((std::uint64_t{1} << at) - 1u)) amp = true;
        from += at;
        break;
      }
      if (amps) amp = true;
      from = base + 64;
      if (from >= end) return false;  // the value's quote is never closed
    }
    const std::string_view text(value, static_cast<std::size_t>(from - value));
    if (amp) {
      if (slot.field) {
        decodeInto(text, slot.field->ownText());
      } else {
        decodeInto(text, decoded);
        handler.Data(decoded, slot.key());
      }
    } else if (slot.field) {
      slot.field->refer(text);
    } else {
      handler.DataInLine(text, slot.key());
    }
    p = from + 1;
  }
  while (p < end && isSpace(*p)) ++p;
  return p != end && (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>'));
}

// Makes the record's layout the one of a line just read: `keys` in their
// order, each written as " key=\"" (else the layout is emptied).
void learnLayout(DataHandler& handler, const std::vector<std::string_view>& keys, bool plain) {
  RecordLineLayout& layout = handler.lineLayout();
  if (!plain || keys.empty()) {
    layout.slots.clear();
    return;
  }
  bool same = layout.slots.size() == keys.size();
  for (std::size_t i = 0; same && i < keys.size(); ++i) same = layout.slots[i].key() == keys[i];
  if (same) return;
  layout.slots.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    RecordLineLayout::Slot& slot = layout.slots[i];
    slot.opening.clear();
    slot.opening.reserve(keys[i].size() + 3);
    slot.opening.push_back(' ');
    slot.opening.append(keys[i]);
    slot.opening.append("=\"");
    prepareOpening(slot);
    slot.field = handler.lineField(keys[i]);
  }
}

}  // namespace

std::string stringByEncodingXMLEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c == 0) {
          out += "&#xFFFD;";
        } else if (c < 0x20) {
          out.append("&#").append(std::to_string(c)).push_back(';');
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string stringByDecodingXMLEntities(std::string_view text) {
  std::string out;
  decodeInto(text, out);
  return out;
}

const std::vector<std::string>* MVSYNCParser::HeadderForType(int type) {
  const auto& lists = columnLists();
  if (type < 0 || static_cast<size_t>(type) >= lists.size()) return nullptr;
  return &lists[static_cast<size_t>(type)];
}

int MVSYNCParser::ParseLineStr(std::string_view line, DataHandler& handler, int columnOption) {
  handler.ClearData();
  if (line.size() < 2) return kTooShort;
  if (line[0] == '[') {
    const auto* columns = HeadderForType(columnOption);
    if (!columns) return kTooShort;
    return FlatParseStringData(line, handler, *columns);
  }
  if (line[0] == '<') return xmlParseStringData(line, handler);
  size_t lt = line.find('<');
  if (lt != std::string_view::npos && line.find('>', lt) != std::string_view::npos)
    return xmlParseStringData(line.substr(lt), handler);
  return kNotARecord;
}

int MVSYNCParser::FlatParseStringData(std::string_view line, DataHandler& handler,
                                      const std::vector<std::string>& columns) {
  if (columns.empty()) return kTooShort;
  // Split at every "]"; a ten-piece transfer line lacks the cum_size column.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t close = line.find(']', start);
    pieces.push_back(line.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start));
    if (close == std::string_view::npos) break;
    start = close + 1;
  }
  static constexpr std::string_view kMissingCumSize = "[              0";
  if (pieces.size() == 10) pieces.insert(pieces.begin() + 4, kMissingCumSize);
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  if (pieces.size() < columns.size()) return kTooShort;

  auto afterBracket = [](std::string_view p) {
    size_t b = p.find('[');
    return b == std::string_view::npos ? p : p.substr(b + 1);
  };
  const size_t last = columns.size() - 1;
  for (size_t i = 0; i < last; ++i) handler.DataInLine(afterBracket(pieces[i]), columns[i]);
  std::string rest(afterBracket(pieces[last]));
  for (size_t i = last + 1; i < pieces.size(); ++i) {
    rest += ']';
    rest.append(pieces[i]);
  }
  handler.Data(rest, columns[last]);
  return kParsed;
}

int MVSYNCParser::xmlParseStringData(std::string_view line, DataHandler& handler) {
  // Values reach the record as they are found; a malformed element empties
  // the record again, so a record is still read whole or not at all.
  thread_local std::string decoded;
  // The keys of the last element, in their order: the engine writes the
  // attributes of its records in one order, so a key is first compared with
  // the one the last line had at its place before the line is scanned for
  // the end of the name.
  thread_local std::vector<std::string> lastKeys;
  auto malformed = [&handler] {
    handler.ClearData();
    return kNotARecord;
  };

  const char* p = line.data();
  const char* end = p + line.size();
  if (p == end || *p != '<') return kNotARecord;
  ++p;
  while (p < end && !isSpace(*p) && *p != '/' && *p != '>') ++p;  // element name
  if (!handler.lineLayout().slots.empty()) {
    if (readAgainstLayout(line.data(), p, end, handler, handler.lineLayout(), decoded)) return kParsed;
    handler.ClearData();  // the values of the attributes that did match
  }
  // The keys of this line for the record's layout, while every attribute is
  // written as the engine writes it: one blank, key, "=", a double quote.
  thread_local std::vector<std::string_view> lineKeys;
  lineKeys.clear();
  bool plain = true;
  bool closed = false;
  std::size_t index = 0;  // attributes with a key so far
  while (p < end) {
    const char* blanks = p;
    while (p < end && isSpace(*p)) ++p;
    if (p == end) break;
    if (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>')) {
      closed = true;
      break;
    }
    if (p - blanks != 1 || *blanks != ' ') plain = false;
    const char* keyStart = p;
    if (index < lastKeys.size() && startsWithKey(p, end, lastKeys[index])) {
      // The key the last line had at this place: the same bytes, then "=".
      p += lastKeys[index].size();
    } else {
      for (;;) {
        p = findKeyStop(p, end);
        if (p < end && *p == '/' && !(p + 1 < end && p[1] == '>')) {
          ++p;  // a "/" inside a name
          continue;
        }
        break;
      }
      if (p < end && (*p == '"' || *p == '\'')) return malformed();  // a quote outside any value
      if (p == end || *p != '=') {  // a bare word: no value, skipped
        plain = false;
        continue;
      }
      // The guess for the next line. Only a key without "/" is one: no other
      // byte that ends a name is ever inside a key.
      const std::string_view found(keyStart, static_cast<size_t>(p - keyStart));
      if (index >= lastKeys.size()) lastKeys.resize(index + 1);
      lastKeys[index].assign(found.find('/') == std::string_view::npos ? found : std::string_view());
    }
    std::string_view key(keyStart, static_cast<size_t>(p - keyStart));
    ++p;  // "="
    if (p == end || (*p != '"' && *p != '\'')) return malformed();
    const char quote = *p++;
    if (quote != '"' || key.empty()) plain = false;
    bool amp = false;
    const char* valueEnd = findValueEnd(p, end, quote, amp);
    if (valueEnd == end) return malformed();  // the value's quote is never closed
    if (!key.empty()) {
      const std::string_view value(p, static_cast<size_t>(valueEnd - p));
      if (amp) {
        decodeInto(value, decoded);
        handler.Data(decoded, key);
      } else {
        handler.DataInLine(value, key);
      }
      ++index;
      lineKeys.push_back(key);
    }
    p = valueEnd + 1;
  }
  if (!closed) return malformed();
  learnLayout(handler, lineKeys, plain);
  return kParsed;
}

}  // namespace tarsel
