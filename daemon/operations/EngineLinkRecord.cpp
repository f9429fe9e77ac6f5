#include "daemon/operations/EngineErrorLines.h"

namespace tarsel::engine_lines {

// Reads link records through the engine record parser once it is in the tree;
// until then every line counts as rejected.
std::optional<LinkRecord> parseLinkRecord(std::string_view line) {
  (void)line;
  return std::nullopt;
}

}  // namespace tarsel::engine_lines
