#pragma once
// How often a text holds a part (overlapping finds count).

#include <cstddef>
#include <string>

namespace tarsel::test {

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace tarsel::test
