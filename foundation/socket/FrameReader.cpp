/*
 * Bytes collect in pending_ until a whole frame is there; feed then classifies each complete frame
 * in order and keeps the unfinished rest for the next call. Nesting is measured before the JSON is
 * parsed, since parsing recurses. Once failed_ is set, feed returns nothing more.
 */
#include "foundation/socket/FrameReader.h"

namespace tarsel {

namespace {

std::uint64_t littleEndian64(std::string_view bytes) {
  std::uint64_t v = 0;
  // Goes from the last byte to the first, so the first ends lowest: 05 01 followed by six zero
  // bytes gives 0x105, or 261.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// An absurd depth must be refused before it can exhaust the stack.
bool FrameReader::nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::vector<FrameReader::Event> FrameReader::feed(std::string_view bytes) {
  std::vector<Event> events;
  if (failed_) return events;
  pending_.append(bytes.data(), bytes.size());
  std::size_t pos = 0;
  while (pending_.size() - pos >= 8) {
    const std::uint64_t length = littleEndian64(std::string_view(pending_).substr(pos, 8));
    // Checked before the length is used in any arithmetic or waited for.
    if (length > kMaxFrameBytes) {
      Event e;
      e.kind = Event::Kind::TooLong;
      e.length = length;
      events.push_back(std::move(e));
      failed_ = true;
      pending_.clear();
      return events;
    }
    // The loop condition guarantees eight bytes after pos, so this subtraction cannot wrap.
    if (pending_.size() - pos - 8 < length) break;
    const std::string_view body = std::string_view(pending_).substr(pos + 8, static_cast<std::size_t>(length));
    pos += 8 + static_cast<std::size_t>(length);
    Event e;
    e.length = length;
    if (length == 0) {
      e.kind = Event::Kind::EmptyFrame;
    } else if (nestsDeeperThan(body, kMaxNesting)) {
      e.kind = Event::Kind::NotJson;
      e.detail = "nested more than " + std::to_string(kMaxNesting) + " levels deep";
    } else if (auto parsed = Value::fromJson(body); !parsed) {
      e.kind = Event::Kind::NotJson;
      e.detail = parsed.status().context();
    } else if (!parsed->isDictionary()) {
      e.kind = Event::Kind::NotObject;
    } else {
      e.kind = Event::Kind::Message;
      e.body = std::move(parsed.value());
    }
    events.push_back(std::move(e));
  }
  // Erased once, after the loop, because body is a view into pending_.
  pending_.erase(0, pos);
  return events;
}

}  // namespace tarsel
