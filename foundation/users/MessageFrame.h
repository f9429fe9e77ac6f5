#pragma once
// The frame of the daemon's local socket, both directions: an 8-byte unsigned
// length, little-endian, then that many bytes of compact UTF-8 JSON holding one
// object ({"type": name, "data": payload, ...}).

#include <cstdint>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

// The whole frame of one message. A message that is not a dictionary cannot be
// written as a JSON object and gives a frame of length 0 (eight zero bytes).
std::string encodeMessageFrame(const Value& message);
// The 8 length bytes of a body of `length` bytes.
std::string encodeFrameLength(std::uint64_t length);

}  // namespace tarsel
