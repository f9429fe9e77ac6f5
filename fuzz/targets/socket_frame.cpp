// The local socket's byte stream, as either program reads it from its peer:
// the frame reader (length prefix + JSON body) and the frame writer that
// answers with the decoded messages.
//  - The events must not depend on how the stream was cut into reads: the
//    bytes fed whole and fed in pieces (sizes taken from the input) give the
//    same frames.
//  - A decoded message written again and read back is the same message.
#include <algorithm>
#include <string_view>
#include <vector>

#include "foundation/socket/FrameReader.h"
#include "foundation/users/MessageFrame.h"
#include "fuzz/FuzzTarget.h"

namespace {

using tarsel::FrameReader;

struct Seen {
  FrameReader::Event::Kind kind;
  std::uint64_t length;
  std::string body;  // the message written again, for Message
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> summary(const std::vector<FrameReader::Event>& events) {
  std::vector<Seen> out;
  for (const auto& e : events)
    out.push_back({e.kind, e.length,
                   e.kind == FrameReader::Event::Kind::Message ? tarsel::encodeMessageFrame(e.body) : std::string()});
  return out;
}

}  // namespace

TARSEL_FUZZ_TARGET(socket_frame) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  FrameReader whole;
  const auto events = whole.feed(stream);
  const auto expected = summary(events);

  // The same bytes in pieces of 1..16 bytes, the sizes read from the bytes.
  FrameReader pieces;
  std::vector<Seen> got;
  for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (data[i % size] & 15));
    const auto part = summary(pieces.feed(stream.substr(at, n)));
    got.insert(got.end(), part.begin(), part.end());
    at += n;
  }
  TARSEL_FUZZ_CHECK(got == expected);
  TARSEL_FUZZ_CHECK(pieces.failed() == whole.failed());
  TARSEL_FUZZ_CHECK(pieces.bufferedBytes() == whole.bufferedBytes());

  for (const auto& seen : expected) {
    if (seen.kind != FrameReader::Event::Kind::Message) continue;
    FrameReader again;
    const auto back = again.feed(seen.body);
    TARSEL_FUZZ_CHECK(back.size() == 1 && back[0].kind == FrameReader::Event::Kind::Message);
    TARSEL_FUZZ_CHECK(tarsel::encodeMessageFrame(back[0].body) == seen.body);
    TARSEL_FUZZ_CHECK(!again.midFrame());
  }
  return 0;
}
