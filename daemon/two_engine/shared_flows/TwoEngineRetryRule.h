#pragma once
// The retry rule of a two-engine run, as a pure decision: an engine whose run
// asked to be retried is relaunched on the same batch, at first after 60 s;
// once it has had nine such retries it gets two more after 10 s, but only
// while the other engine is itself between its first and ninth retry (both
// engines failing together points at the connection, not at one batch).
// Otherwise its retries are used up and the run ends.
//
// Pure functions; any thread. The rsync-protocol manager and the direct
// runner take the same rule.

#include <chrono>
#include <cstdint>

namespace tarsel::two_engine_retry {

constexpr std::int32_t kLongRetries = 9;      // retries 1..9: after 60 s
constexpr std::int32_t kLastRetry = 11;       // retries 10 and 11: after 10 s
constexpr std::int32_t kLimit = 10;           // a count of 10 or more: the retries are used up
constexpr std::chrono::seconds kLongWait{60};
constexpr std::chrono::seconds kShortWait{10};

struct Verdict {
  bool retry = false;               // relaunch after `wait`; otherwise the retries are used up
  std::chrono::seconds wait{0};
  std::int32_t count = 0;           // the engine's retry count after this request
};

// `ownCount`: retries this engine had so far; `otherCount`: the other engine's.
Verdict next(std::int32_t ownCount, std::int32_t otherCount);

// A retry count that has reached its limit (the run reports a connection failure).
inline bool atLimit(std::int32_t count) { return count >= kLimit; }

}  // namespace tarsel::two_engine_retry
