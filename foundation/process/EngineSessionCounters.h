#pragma once
// EngineSessionCounters: the size counters of an engine session that the
// engine runners (TSRProcessLib, TarselProcessLib) keep for their
// controllers. A start of a run sets the session's size back to 0.
//
// Thread safety: any thread. The values live in a shared block that the
// runner's thread keeps while it finishes a job after the runner is gone.

#include <memory>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class EngineSessionCounters {
 public:
  double cumulativeSizeForSession() const;
  void setCumulativeSizeForSession(double v);
  double cumulativeSizeTillPrevSession() const;
  void setCumulativeSizeTillPrevSession(double v);
  double cumalativeIncrimaentalSkipSize() const;
  void setCumalativeIncrimaentalSkipSize(double v);
  double cumulativeIncrimaentalSkipSizeTillPrevSession() const;
  void setCumulativeIncrimaentalSkipSizeTillPrevSession(double v);

  // The values themselves, for the runner's thread.
  class Values {
   public:
    double get(int index) const;
    void set(int index, double v);

   private:
    mutable Mutex mu_;
    double values_[4] TARSEL_GUARDED_BY(mu_) = {0, 0, 0, 0};
  };
  static constexpr int kSessionSize = 0;

 protected:
  // `values`: the block the runner's thread keeps.
  explicit EngineSessionCounters(std::shared_ptr<Values> values) : values_(std::move(values)) {}
  ~EngineSessionCounters() = default;

 private:
  const std::shared_ptr<Values> values_;
};

}  // namespace tarsel
