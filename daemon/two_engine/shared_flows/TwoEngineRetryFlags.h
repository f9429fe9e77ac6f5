#pragma once
// The retry state of the two engines of one operation: an engine marked for
// retry is started again on the same batch when its run ends; the flag is
// cleared again when output proves the engine works (no retry in progress),
// when the operation reaches 100 %, or by an account condition that ends the
// operation instead. Owned by the manager, touched on its queue only.

namespace tarsel {

struct TwoEngineRetryFlags {
  bool oneRetry = false;
  bool twoRetry = false;
  bool oneInProgress = false;
  bool twoInProgress = false;

  // Engine 1 or 2 (any other number: engine two).
  bool& retry(int engine) { return engine == 1 ? oneRetry : twoRetry; }
  bool& inProgress(int engine) { return engine == 1 ? oneInProgress : twoInProgress; }
  void mark(int engine) { retry(engine) = inProgress(engine) = true; }
  void clearAll() { oneRetry = twoRetry = oneInProgress = twoInProgress = false; }
  bool operator==(const TwoEngineRetryFlags&) const = default;
};

}  // namespace tarsel
