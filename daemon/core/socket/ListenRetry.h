#pragma once
// ListenRetry: how often, and after which pauses, the daemon tries again to
// open its local socket server when listening fails. A failure is usually
// passing (no loopback yet early in boot, descriptors exhausted for a moment),
// so a few tries with growing pauses are worth it; trying again at once and
// for ever only burns the processor.
//
// Stateless; any thread. The pauses go through the given Clock.

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class ListenRetry {
 public:
  // Attempts in all; the pauses between them are 1, 2, 4, 8 and 16 seconds.
  static constexpr int kAttempts = 6;
  static std::vector<Clock::Duration> pauses();

  using Attempt = std::function<Result<std::uint16_t>()>;
  // Called after each failed attempt (1-based) with its error, before the pause.
  using OnFailure = std::function<void(int attempt, const Status& error)>;

  // Runs `attempt` until it succeeds or kAttempts have failed; the last
  // failure is returned.
  static Result<std::uint16_t> run(const Attempt& attempt, Clock& clock, const OnFailure& onFailure);
};

}  // namespace tarsel
