#include "foundation/runtime/TraceHook.h"

#include <atomic>
#include <cstdio>

namespace tarsel {

namespace {

// Constant-initialised, so a receiver installed during static initialisation
// is never overwritten by this definition's own initialisation.
constinit std::atomic<TraceReceiver> gReceiver{nullptr};

}  // namespace

TraceReceiver setTraceReceiver(TraceReceiver receiver) {
  return gReceiver.exchange(receiver, std::memory_order_acq_rel);
}

void reportTrace(const std::string& line) {
  if (TraceReceiver receiver = gReceiver.load(std::memory_order_acquire)) {
    receiver(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace tarsel
