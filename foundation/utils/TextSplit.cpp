/*
 * Cuts text by searching for the separator from just past the previous match, so matches never
 * overlap.
 */
#include "foundation/utils/TextSplit.h"

namespace tarsel {

std::vector<std::string> splitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  // An empty separator would match everywhere without advancing, so the text stays whole.
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace tarsel
