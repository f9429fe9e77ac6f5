#pragma once
// SessionLogTruncation: the start-up trim of the trace and session logs. A
// file of kLimitBytes or more is cut down to (at most) its last kKeepBytes.
// The cut falls at the start of a line, so the file never begins with half a
// line or half a UTF-8 sequence; only when the kept part holds no line break
// at all does it fall at the first character boundary instead. The shortened
// file replaces the old one atomically, with the old file's mode and owner.
//
// Stateless; any thread. A file being appended to while it is trimmed may lose
// what was appended meanwhile; the daemon trims before it writes its logs.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"

namespace tarsel {

class SessionLogTruncation {
 public:
  static constexpr std::int64_t kLimitBytes = 512001;
  static constexpr std::int64_t kKeepBytes = 51200;

  // Trims the file when it has kLimitBytes or more; `cut` tells whether it did.
  // A missing file, a symbolic link or a smaller file is left alone.
  static Status truncateFile(const std::string& path, bool& cut);

  // The part of `tail` to keep: after its first line feed; when
  // `precededByLineEnd` (the byte before the tail ends a line) the whole tail;
  // without any line feed, from the first byte that starts a UTF-8 character.
  static std::string_view keptPart(std::string_view tail, bool precededByLineEnd);
};

}  // namespace tarsel
