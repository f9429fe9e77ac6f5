// The frame cutter of the local socket, fed the way a TCP stream arrives.
#include "foundation/socket/FrameReader.h"

#include <gtest/gtest.h>

#include "foundation/users/MessageFrame.h"

namespace tarsel {
namespace {

using Kind = FrameReader::Event::Kind;

// The length prefix counts the bytes of the body alone, not itself, and goes through the same
// encoder the product code uses.
std::string frame(std::string_view body) { return encodeFrameLength(body.size()) + std::string(body); }

TEST(FrameReader, AFrameSplitAcrossManyReadsComesOutWhenItsLastByteArrives) {
  const std::string bytes = frame(R"({"type":"PingFromMonitor","data":{"profileName":"alice"}})");
  FrameReader reader;
  // Stops one byte short of the end, so each read up to there has to give no event. midFrame()
  // must already be true after the first byte, when not even a whole length prefix needs to have
  // arrived.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    EXPECT_TRUE(reader.feed(bytes.substr(i, 1)).empty()) << "byte " << i;
    EXPECT_TRUE(reader.midFrame());
  }
  auto events = reader.feed(bytes.substr(bytes.size() - 1));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Message);
  EXPECT_EQ(events[0].body.stringFor("type"), "PingFromMonitor");
  EXPECT_EQ(events[0].body.get("data")->stringFor("profileName"), "alice");
  EXPECT_FALSE(reader.midFrame());
}

TEST(FrameReader, SeveralFramesInOneReadComeOutInOrderAndAPartialOneWaits) {
  const std::string third = frame(R"({"type":"C","data":""})");
  // Only the first five bytes of the third frame go in. The reader has to keep them, as the next
  // read brings just the bytes from index 5 on and the frame must still come out whole.
  const std::string bytes = frame(R"({"type":"A","data":{}})") + frame(R"({"type":"B","data":{}})") +
                            third.substr(0, 5);
  FrameReader reader;
  auto events = reader.feed(bytes);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].body.stringFor("type"), "A");
  EXPECT_EQ(events[1].body.stringFor("type"), "B");
  EXPECT_TRUE(reader.midFrame());
  events = reader.feed(third.substr(5));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body.stringFor("type"), "C");
}

TEST(FrameReader, BadFramesAreSkippedOneByOneAndTheStreamGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  };
  // Text that does not parse is NotJson, which takes in bad UTF-8 and nesting too deep to accept.
  // Valid JSON of another shape is NotObject. A length of 0 leaves no body to parse and has a kind
  // of its own.
  const Case cases[] = {
      {"length 0", encodeFrameLength(0), Kind::EmptyFrame},
      {"plain text", frame("hello daemon"), Kind::NotJson},
      {"cut JSON", frame(R"({"type":"PingFromMonitor")"), Kind::NotJson},
      {"array", frame("[]"), Kind::NotObject},
      {"string", frame(R"("PingFromMonitor")"), Kind::NotObject},
      {"invalid UTF-8", frame("{\"type\":\"\xff\xfe\"}"), Kind::NotJson},
      {"nested 1000 deep", frame(std::string(1000, '[') + std::string(1000, ']')), Kind::NotJson},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    // The good frame arrives in the same read, right behind the bad one. It is found only if the
    // reader skips exactly as many bytes as the bad frame's length announced.
    auto events = reader.feed(c.bytes + frame(R"({"type":"After","data":{}})"));
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].kind, c.kind) << c.name;
    EXPECT_EQ(events[1].kind, Kind::Message) << c.name;
    EXPECT_EQ(events[1].body.stringFor("type"), "After") << c.name;
    EXPECT_FALSE(reader.failed()) << c.name;
  }
}

TEST(FrameReader, ALengthAbove16MiBStopsTheReaderForGood) {
  // The lengths sit where arithmetic tends to slip: 2^63 turns negative as a signed number,
  // 16777217 is one byte over 16 MiB, and the largest 64-bit value wraps to 0 when 1 is added.
  for (std::uint64_t length : {std::uint64_t{1} << 63, std::uint64_t{16u << 20} + 1, ~std::uint64_t{0}}) {
    FrameReader reader;
    auto events = reader.feed(encodeFrameLength(length) + frame(R"({"type":"After","data":{}})"));
    // One event, not two: the frame behind the bad length is dropped, since without a usable
    // length nobody can tell where the next frame starts.
    ASSERT_EQ(events.size(), 1u) << length;
    EXPECT_EQ(events[0].kind, Kind::TooLong);
    EXPECT_EQ(events[0].length, length);
    EXPECT_TRUE(reader.failed());
    EXPECT_TRUE(reader.feed(frame(R"({"type":"Later","data":{}})")).empty());
  }
}

TEST(FrameReader, ALengthOfExactlyTheLimitIsAcceptedAndWaitsForItsBody) {
  FrameReader reader;
  // The limit itself is allowed. Just seven bytes of the body are there, so the reader waits
  // instead of reporting an event.
  EXPECT_TRUE(reader.feed(encodeFrameLength(FrameReader::kMaxFrameBytes) + "{\"type\"").empty());
  EXPECT_FALSE(reader.failed());
  EXPECT_TRUE(reader.midFrame());
}

}  // namespace
}  // namespace tarsel
