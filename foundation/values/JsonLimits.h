#pragma once
// The bounds Value::fromJson holds JSON text to, whoever sent it (a peer, a
// server, a file): malformed text, and text whose arrays and objects nest
// deeper than kMaxJsonNesting, fail cleanly. The parse itself never recurses,
// so no input can exhaust the stack, and no caller has to check first.

namespace tarsel {

// The deepest nesting of arrays and objects fromJson accepts: the depth a
// property list may have, so every parsed value can also be stored as one.
inline constexpr int kMaxJsonNesting = 512;

}  // namespace tarsel
