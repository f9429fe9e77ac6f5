/*
 * Chooses the single ending of an operation from the facts gathered about it and passes it to the
 * sinks. report lets the first call through, has decide pick the outcome, then calls the matching
 * sink. decide only reads its facts, and the order of its tests is the priority among conditions
 * that hold together.
 */
#include "daemon/two_engine/shared_flows/TwoEngineOutcome.h"

#include <string>

#include "daemon/two_engine/shared_flows/TwoEngineRetryRule.h"

namespace tarsel {

namespace two_engine_outcome {

namespace {

Outcome failure(std::string message, std::string trace = {}, bool stopItem = true) {
  return {Kind::Failure, std::move(message), stopItem, std::move(trace)};
}

}  // namespace

Outcome decide(const Facts& f) {
  // Outranks everything else, a cancel included.
  if (f.ownFailure) return failure(*f.ownFailure);
  // One engine at its limit is enough.
  const bool retriesUsedUp =
      two_engine_retry::atLimit(f.retryCountOne) || two_engine_retry::atLimit(f.retryCountTwo);
  const bool critical = f.errorCode != 0 && !f.criticalDescription.empty();

  if (f.restore) {
    // One message whatever holds: the first condition in this order.
    if (f.underMaintenance) return failure(kUnderMaintenance, {}, false);
    // The first three restore endings pass false for stopItem, so report does not call that sink
    // for them.
    if (f.noSpace) return failure(kNoSpace, {}, false);
    if (f.blocked) return failure(kBlocked, {}, false);
    if (f.wrongKey) return failure(kWrongKey);
    if (f.unauthorized) return failure(kUnauthorized);
    if (retriesUsedUp) return failure(kConnectionFailed);
    // In a restore, used-up retries, a wrong key and a missing authorization win over a cancel; in
    // a backup a cancel comes before those last two.
    if (f.cancelled) return {Kind::Cancel, {}, true, {}};
    if (critical) return failure(f.criticalDescription);
    if (f.wrongPassword) return failure(kPasswordMismatch);
    // The message is empty, so the failed sink is called without a reason text.
    if (f.failureCount > 0) return failure({});
    if (f.errorCode != 0) return failure({}, "The engines reported error code " + std::to_string(f.errorCode));
    return {Kind::Success, {}, true, "Successfully operationDidFinishSuccessfully 1"};
  }

  // Used-up retries fail a backup only if files are left over: 120 considered and 118 accounted
  // for fails here, 120 and 120 goes on to the tests below.
  if (retriesUsedUp && f.filesConsidered != f.filesAccounted)
    return failure(kConnectionFailed,
                   "Entered error part. Retry count of both the engines have exceeded 10\nUnable to continue backup "
                   "operation. Reason: Connection Failed. Unable to connect to the server. Try later.");
  if (f.cancelled) return {Kind::Cancel, {}, true, {}};
  if (f.noSpace) return failure(kNoSpace);
  if (f.blocked) return failure(kBlocked);
  if (f.quotaExceeded) return {Kind::OverQuota, kQuotaExceeded, true, {}};
  if (f.underMaintenance) return failure(kUnderMaintenance, "Account is under maintenance");
  if (f.wrongKey) return failure(kWrongKey);
  if (f.unauthorized) return failure(kUnauthorized);
  if (critical) return failure(f.criticalDescription);
  if (f.wrongPassword) return failure(kPasswordMismatch);
  if (f.failureCount > 0) return failure({});
  // An engine error code is never a success, even without a description.
  if (f.errorCode != 0) return failure({}, "The engines reported error code " + std::to_string(f.errorCode));
  // Stopped by the controller without failures of its own: still one end.
  if (f.backupStopped) return failure({}, "The backup was stopped before it ended");
  return {Kind::Success, {}, true, "Successfully operationDidFinishSuccessfully 2"};
}

}  // namespace two_engine_outcome

bool TwoEngineOutcomeReporter::report(const two_engine_outcome::Facts& facts, const TwoEngineOutcomeSinks& sinks) {
  // exchange sets the flag and returns its old value in one step, so of several callers one gets
  // past. It is set before the sinks run, so a sink that calls report again gets false.
  if (reported_.exchange(true)) return false;
  const auto outcome = two_engine_outcome::decide(facts);
  if (!outcome.trace.empty() && sinks.trace) sinks.trace(outcome.trace);
  switch (outcome.kind) {
    case two_engine_outcome::Kind::Success:
      if (sinks.finished) sinks.finished();
      break;
    case two_engine_outcome::Kind::Failure:
      if (sinks.failed) sinks.failed(outcome.message);
      break;
    case two_engine_outcome::Kind::OverQuota:
      if (sinks.overQuota) sinks.overQuota(outcome.message);
      break;
    case two_engine_outcome::Kind::Cancel:
      if (sinks.cancelled) sinks.cancelled();
      break;
  }
  // Comes after the sink for the ending, which has then already been told the result.
  if (outcome.stopItem && sinks.stopItem) sinks.stopItem();
  return true;
}

}  // namespace tarsel
