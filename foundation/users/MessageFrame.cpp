/*
 * Puts a message's JSON behind its own byte count, so a reader knows where the frame ends.
 */
#include "foundation/users/MessageFrame.h"

namespace tarsel {

std::string encodeFrameLength(std::uint64_t length) {
  std::string out(8, '\0');
  // Lowest byte first: length 258 (0x102) gives bytes 02 01 and then six zeros.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  return out;
}

std::string encodeMessageFrame(const Value& message) {
  if (!message.isDictionary()) return encodeFrameLength(0);
  std::string body = message.toJson(false);
  std::string frame = encodeFrameLength(body.size());
  frame += body;
  return frame;
}

}  // namespace tarsel
