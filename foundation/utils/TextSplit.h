#pragma once
// A text cut at every occurrence of a separator, the empty pieces kept: "a//b"
// at "/" gives "a", "", "b"; "" gives one empty piece. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

std::vector<std::string> splitText(std::string_view text, std::string_view separator);

}  // namespace tarsel
