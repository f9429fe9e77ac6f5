#pragma once
// FrameReader: cuts the byte stream of one connection of the local socket into
// messages. A frame is an 8-byte unsigned little-endian length followed by
// that many bytes of UTF-8 JSON holding one object.
//
// The reader decides only what each frame is; the connection acts on it:
//  - Message: a complete body that parsed as a JSON object;
//  - EmptyFrame, NotJson, NotObject: that one frame is skipped, the stream
//    goes on with the next frame;
//  - TooLong: the length is above kMaxFrameBytes; nothing after it can be
//    trusted, so the reader stops (failed()) and the connection is closed.
//
// Not thread-safe: one reader belongs to one connection and its reading thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

class FrameReader {
 public:
  static constexpr std::uint64_t kMaxFrameBytes = 16u << 20;  // 16 MiB
  // Deeper bodies are skipped as not JSON (no message of the table nests
  // more than a few levels).
  static constexpr int kMaxNesting = 128;

  // Whether JSON text nests arrays and objects deeper than `limit` (strings
  // skipped). The conversion to Value recurses once per level, so other readers
  // of network JSON check this before parsing too.
  static bool nestsDeeperThan(std::string_view text, int limit = kMaxNesting);

  struct Event {
    enum class Kind { Message, EmptyFrame, NotJson, NotObject, TooLong };
    Kind kind = Kind::Message;
    Value body;                // the object, for Message
    std::uint64_t length = 0;  // the frame's length field
    std::string detail;        // why a frame was skipped (parser message)
  };

  // Takes the next bytes of the stream and returns the frames they completed,
  // in order. After a TooLong event the reader ignores everything further.
  std::vector<Event> feed(std::string_view bytes);

  // True while part of a frame (length or body) has arrived but not all of it.
  bool midFrame() const { return !failed_ && !pending_.empty(); }
  bool failed() const { return failed_; }
  // Bytes of the frame being read that are held now.
  std::size_t bufferedBytes() const { return pending_.size(); }
  // Drops what is held (the connection has closed) and reads nothing more.
  void discard() {
    std::string().swap(pending_);
    failed_ = true;
  }

 private:
  std::string pending_;  // bytes of the frame being read (length first)
  bool failed_ = false;
};

}  // namespace tarsel
