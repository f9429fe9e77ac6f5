/*
 * Turns two retry counts into one verdict: 9 and 3 give a retry after 10 s, 9 and 0 none, both
 * with count 10.
 */
#include "daemon/two_engine/shared_flows/TwoEngineRetryRule.h"

namespace tarsel::two_engine_retry {

Verdict next(std::int32_t ownCount, std::int32_t otherCount) {
  Verdict v;
  v.count = ownCount + 1;
  if (ownCount >= 0 && ownCount < kLongRetries) {
    v.retry = true;
    v.wait = kLongWait;
  } else if (ownCount >= kLongRetries && ownCount < kLastRetry && otherCount >= 1 && otherCount <= kLongRetries) {
    v.retry = true;
    v.wait = kShortWait;
  }
  return v;
}

}  // namespace tarsel::two_engine_retry
