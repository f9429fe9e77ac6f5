#pragma once
// LineDecoder: turns the bytes of an output stream, as they arrive in reads of
// any size, into complete lines of text.
//
// The partial last line is carried to the next read, so a line (or an error
// phrase) split across two reads is joined before anyone sees it, and a
// multi-byte character split across reads arrives whole. Each line is decoded
// on its own: valid UTF-8 as it is, anything else as Mac OS Roman, so one bad
// line cannot spoil its neighbours.
//
// Not thread-safe; one decoder per stream.

#include <string>
#include <string_view>

namespace tarsel {

class LineDecoder {
 public:
  // Adds the bytes of one read; returns the text of the lines completed by it,
  // each ending with "\n" (empty when none was completed).
  std::string feed(std::string_view bytes);
  // The carried incomplete line, decoded (no "\n" added), and forgets it.
  std::string takeRemainder();
  bool hasRemainder() const { return !carry_.empty(); }
  void reset() { carry_.clear(); }

 private:
  std::string carry_;
};

}  // namespace tarsel
