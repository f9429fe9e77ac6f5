#pragma once
// What an engine operation reports to the controller that created it: the
// engines controller, or the link handler of a de-duplicating backup (which
// hands the reports of its link engines on to the engines controller through
// TarselLinkEngineOperationControllerProtocol).
//
// Calls come on engine threads, except didCompleteEngineTaskWithEngineNumber,
// which comes once the engine has finished and left its queue.

#include <cstdint>

namespace tarsel {

class TarselEngineControllerProtocol {
 public:
  virtual ~TarselEngineControllerProtocol() = default;

  // The engine has ended; `engineRetryCount` is its count of retry-class
  // errors since its last output (above its limit when it ran out of retries).
  virtual void didCompleteEngineTaskWithEngineNumber(std::int64_t engineNumber, std::int64_t engineRetryCount) = 0;
  // A retry-class error; `retry` is always true from an engine.
  virtual void engineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber, bool retry) = 0;
  // Files the ended engine accounted for (transferred, in sync, skipped, failed).
  virtual void totalOutputFileFromEngine(std::uint64_t count) { (void)count; }
  // An engine behind the secure tunnel failed four times in a row: run every
  // engine of the operation again without the tunnel.
  virtual void relaunchEnginesAndDisableSSl() {}
};

// The link handler's reports of its link engines, to the engines controller.
class TarselLinkEngineOperationControllerProtocol {
 public:
  virtual ~TarselLinkEngineOperationControllerProtocol() = default;
  virtual void didCompleteLinkEngineTaskWithEngineNumber(std::int64_t engineNumber, std::int64_t engineRetryCount) = 0;
  virtual void linkEngineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber, bool retry) = 0;
};

}  // namespace tarsel
