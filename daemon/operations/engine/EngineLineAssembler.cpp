#include "daemon/operations/engine/EngineLineAssembler.h"

namespace tarsel {

std::string_view EngineLineAssembler::append(std::string_view piece) {
  std::size_t lastNl = piece.rfind('\n');
  if (lastNl == std::string_view::npos) {
    carry_.append(piece);
    return {};
  }
  std::string_view complete = piece.substr(0, lastNl + 1);
  std::string_view rest = piece.substr(lastNl + 1);
  if (carry_.empty()) {
    // Common case: reads end at line ends; no copy of the text is made.
    carry_.assign(rest);
    return complete;
  }
  joined_.assign(carry_);
  joined_.append(complete);
  carry_.assign(rest);
  return joined_;
}

std::string EngineLineAssembler::takeRemainder() {
  std::string out;
  out.swap(carry_);
  return out;
}

void EngineLineAssembler::clear() {
  carry_.clear();
  joined_.clear();
}

}  // namespace tarsel
