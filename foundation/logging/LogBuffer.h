#pragma once
// LogBuffer: the pending lines of one log file, with their length in UTF-16
// code units (the unit of the write limit). Not thread-safe: its owner guards it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsel {

class LogBuffer {
 public:
  // A buffer is written once it holds more than this many characters.
  static constexpr std::size_t kLimit = 51199;

  void append(std::string_view line);
  bool empty() const { return text_.empty(); }
  bool overLimit() const { return units_ > kLimit; }
  std::size_t length() const { return units_; }
  const std::string& text() const { return text_; }
  void assign(std::string text);
  // The pending text; the buffer is empty afterwards.
  std::string take();
  void clear();

 private:
  std::string text_;
  std::size_t units_ = 0;
};

}  // namespace tarsel
