#pragma once
// The engine operation the output and error parser targets run under, from
// the low four bits of their first input byte: operation type 0-3 (bits 0-1),
// a de-duplicating account (bit 2), detailed type 8 or 0 (bit 3).
#include <cstdint>

#include "tests/daemon/operations/FakeParserDelegate.h"

namespace tarsel::fuzz {

inline void setEngineOperation(test::FakeParserDelegate& engine, std::uint8_t settings) {
  engine.operationType = settings & 3;
  engine.account = (settings >> 2) & 1;
  engine.detailedType = (settings >> 3) & 1 ? 8 : 0;
}

}  // namespace tarsel::fuzz
