/*
 * Keeps the text and its UTF-16 length in step, so the limit test needs no recount.
 */
#include "foundation/logging/LogBuffer.h"

#include "foundation/logging/LogLineFormat.h"

namespace tarsel {

void LogBuffer::append(std::string_view line) {
  text_.append(line);
  units_ += logline::utf16Length(line);
}

void LogBuffer::assign(std::string text) {
  // Counted before the move, which leaves `text` unspecified.
  units_ = logline::utf16Length(text);
  text_ = std::move(text);
}

std::string LogBuffer::take() {
  std::string out = std::move(text_);
  clear();
  return out;
}

void LogBuffer::clear() {
  text_.clear();
  units_ = 0;
}

}  // namespace tarsel
