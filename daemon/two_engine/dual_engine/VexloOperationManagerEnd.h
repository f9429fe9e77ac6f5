#pragma once
// VexloOperationManagerEnd: what follows an engine's end in a
// VexloOperationManager's run (the decision itself is TwoEngineEndDecision):
// the retries, the hand-out of the next batch, the cancel, the manager's own
// failure and the run's one outcome (TwoEngineOutcome). It works on the
// manager's state, engines and queue; the manager owns it.
//
// Threads: every member runs on the manager's queue, except those that say
// they go there themselves.

#include <cstdint>
#include <string>

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

namespace tarsel {

class VexloOperationManagerEnd {
 public:
  using Engine = VexloOperationManager::Engine;
  using Condition = VexloOperationManager::Condition;
  using ListMove = VexloOperationManager::ListMove;
  using PreparingList = VexloOperationManager::PreparingList;
  using State = VexloOperationManager::State;

  explicit VexloOperationManagerEnd(VexloOperationManager& manager) : m_(manager) {}
  VexloOperationManagerEnd(const VexloOperationManagerEnd&) = delete;
  VexloOperationManagerEnd& operator=(const VexloOperationManagerEnd&) = delete;

  // The manager's members of the same names (any thread: they go to the queue).
  void noteCondition(Condition condition);
  void requestRetry(Engine engine);
  void noteCriticalError(std::int32_t code, std::string description);
  void StopBackupSizeCalculation();
  void interactivePreparingList(const PreparingList& info);
  void stopProgressChannel(const std::string& operation, const std::string& progressType);

  // On the queue.
  void fail(const std::string& reason);
  void engineEnded(Engine engine);
  // Carries out the end decision; true when the engine stays counted (it
  // waits for its retry or for more batches).
  [[nodiscard]] bool decideEngineEnd(Engine engine);
  // An engine run was started and its end has not been taken from the queue yet.
  bool runInFlight(Engine engine) const;
  void retryEngine(Engine engine, std::uint64_t generation);
  bool handOutNextBatch(Engine engine, bool smallFiles);
  void stopAllEngines();
  void endRun();
  void resetRunState();
  // A backup's or restore's start: its clock, end and progress counters and
  // the engines' session sizes from zero, the dashboard's names. On the queue.
  void startRunCounters();
  void cancel(bool restore);

 private:
  VexloOperationManager& m_;
};

}  // namespace tarsel
