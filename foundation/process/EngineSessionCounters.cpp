/*
 * Keeps four session sizes in one mutex-guarded array, which the named accessors reach by fixed
 * index through a shared block. Every call locks for itself, so a read followed by a write is not
 * one atomic step.
 */
#include "foundation/process/EngineSessionCounters.h"

namespace tarsel {

double EngineSessionCounters::Values::get(int index) const {
  MutexLock g(mu_);
  // The index is not checked: it must be 0 to 3.
  return values_[index];
}

void EngineSessionCounters::Values::set(int index, double v) {
  MutexLock g(mu_);
  values_[index] = v;
}

double EngineSessionCounters::cumulativeSizeForSession() const { return values_->get(kSessionSize); }
// Replaces the stored size rather than adding to it.
void EngineSessionCounters::setCumulativeSizeForSession(double v) { values_->set(kSessionSize, v); }
double EngineSessionCounters::cumulativeSizeTillPrevSession() const { return values_->get(1); }
void EngineSessionCounters::setCumulativeSizeTillPrevSession(double v) { values_->set(1, v); }
double EngineSessionCounters::cumalativeIncrimaentalSkipSize() const { return values_->get(2); }
void EngineSessionCounters::setCumalativeIncrimaentalSkipSize(double v) { values_->set(2, v); }
double EngineSessionCounters::cumulativeIncrimaentalSkipSizeTillPrevSession() const { return values_->get(3); }
void EngineSessionCounters::setCumulativeIncrimaentalSkipSizeTillPrevSession(double v) { values_->set(3, v); }

}  // namespace tarsel
