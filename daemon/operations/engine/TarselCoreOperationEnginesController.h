#pragma once
// TarselCoreOperationEnginesController: runs the engines of one backup or
// restore. The manager configures it; its input-list creators announce each
// numbered list; the controller starts one engine per list on a queue whose
// width is the number of engines (1, 2 or 4), starts the next list whenever an
// engine ends, runs the small-file lists of a Wi-Fi disk backup and, for
// de-duplicating backups, the link lists through the link handler, counts the
// retries of all engines together (the operation stops at 301), and tells the
// manager when all engine work is done. It builds each engine's command line
// from the operation's option dictionary and relaunches the engines of an
// rsync-protocol account without the secure tunnel when one of them keeps
// failing through it.
//
// Paused rsync-protocol operations: while the throttle file says paused, no
// engine is started (its bandwidth limit would be negative); the starts
// resume when the manager reports the resume
// (setLatestBandwidthThrottleValueForRsync).
//
// Threads: every start decision, engine end, cancellation and relaunch runs
// one at a time on the serial queue "enginesCreationQueue"; the two "all done"
// queries wait for it (never call them from it). Retry reports come from
// engine threads and are counted under the controller's lock. Every member may
// be called from any thread.
//
// Ownership: the manager owns the controller; the controller owns its queues,
// the engines it queues (until they finish) and the link handler, and holds
// the manager, the operation data and the coordinator without owning them
// (the operation data is shared).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/operations/engine/EngineEndDecision.h"
#include "daemon/operations/engine/TarselEngineControllerProtocol.h"
#include "daemon/operations/controllers/TarselLinkOperationHandling.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class TarselCoreOperationEngineOperation;
class TarselEngineControllerOperationManagerProtocol;
class TarselOperationDataModel;
class TarselOperationPresence;

class TarselCoreOperationEnginesController final : public TarselEngineControllerProtocol,
                                                   public TarselLinkEngineOperationControllerProtocol {
 public:
  // Retry-class errors of all engines together that stop the operation.
  static constexpr std::int64_t kCumulativeRetryLimit = 301;

  // `clock` times the engines' reads, pauses and retry waits and the
  // relaunch's wait; `spawner` starts the engines.
  TarselCoreOperationEnginesController(Clock& clock, Spawner& spawner);
  // Stops every engine, waits for the queue, and clears the link handler's delegates.
  ~TarselCoreOperationEnginesController() override;
  TarselCoreOperationEnginesController(const TarselCoreOperationEnginesController&) = delete;
  TarselCoreOperationEnginesController& operator=(const TarselCoreOperationEnginesController&) = delete;

  // --- set up by the manager, in this order ---
  void setOperationData(std::shared_ptr<TarselOperationDataModel> operationData);
  void setDelegate(TarselEngineControllerOperationManagerProtocol* manager);
  void setNumberOfEngines(std::int64_t count);
  // The count of retries of all engines that stops the operation
  // (kCumulativeRetryLimit unless lowered, as tests of the wiring do).
  void setCumulativeRetryLimit(std::int64_t limit) { cumulativeRetryLimit_ = limit; }
  // Engines state 0, the per-engine retry limit, the queue's width.
  void initialize();
  void setPathForOperationFolder(std::string folder);  // ends with "/"
  void setEngineInputFileName(std::string base);        // "File"
  void setEngineArguments(EngineOptions arguments);
  EngineOptions engineArguments() const;
  void setEngineArgumentsForRsyncAccountWithDisabledSSl(EngineOptions arguments);
  // How the link handler of a de-duplicating backup is made (before initializeLinkOperation).
  void setLinkOperationHandlerFactory(TarselLinkOperationHandlerFactory factory);
  void initializeLinkOperation();
  // The coordinator the engines ask whether their operation still exists.
  void setCoordinator(const TarselOperationPresence* coordinator);

  // --- announcements of the input-list creators ---
  void setTotalEnginefileIndex(std::int64_t index);
  std::int64_t totalEnginefileIndex() const { return totalEnginefileIndex_.load(); }
  void setTotalEnginefileLessThan3mbIndex(std::int64_t index);
  std::int64_t totalEnginefileLessThan3mbIndex() const { return totalEnginefileLessThan3mbIndex_.load(); }
  void setTotalEngineLinkFileCreationIndex(std::int64_t index);
  std::int64_t totalEngineLinkFileCreationIndex() const { return totalEngineLinkFileCreationIndex_.load(); }
  // Starts at most one engine, on the next list not yet started (the index is not used).
  void startEngineForInputFileIndex(std::int64_t index);
  void startLinkEngineForInputFileIndex(std::int64_t index);

  // --- queries ---
  bool didAllEnginesCompletedProcessingAndWaiting();
  bool didAllLinkBackupEnginesCompletedProcessingAndWaiting();
  std::uint64_t totalFilesOutputFromEngine() const { return totalFilesOutputFromEngine_.load(); }
  TarselLinkOperationHandling* linkOpHandler() const;
  std::int64_t numberOfEngines() const { return numberOfEngines_.load(); }
  std::int64_t numberOfEnginesLaunched() const { return numberOfEnginesLaunched_.load(); }
  std::int64_t numberOfEnginesCompletedProcessing() const { return numberOfEnginesCompletedProcessing_.load(); }
  std::int64_t totalRetryCountofEngines() const;
  std::int64_t totalPerEngineRetryCount() const { return totalPerEngineRetryCount_.load(); }
  std::int64_t currentEnginefileIndex() const { return currentEnginefileIndex_.load(); }
  std::int64_t currentEnginefileLessThan3mbIndex() const { return currentEnginefileLessThan3mbIndex_.load(); }
  std::int64_t currentLinkEngineIndex() const { return currentLinkEngineIndex_.load(); }
  bool isLessThan3MBEngineFilesStartedProcessing() const { return isLessThan3MBEngineFilesStartedProcessing_.load(); }
  std::string pathForOperationFolder() const;
  std::string engineInputFileName() const;
  // Engines in the queue (running or waiting).
  std::size_t engineOperationCount() const { return enginesManagerOperationQueue_.operationCount(); }
  std::vector<std::shared_ptr<TarselCoreOperationEngineOperation>> engineOperations() const;

  // --- command lines ---
  // The full command line of list N: executable, list, output and error file
  // options, then the per-engine part. A restore's list loses its first line
  // (and, for rsync-protocol accounts, its last) the first time.
  std::vector<std::string> argumentsWithInputFileIndex(std::int64_t index);
  std::vector<std::string> getArgumentArrayWithAdditionalOperationEngineSpecificArgumentsForFileIndex(
      std::int64_t index);

  // --- control ---
  // The manager's stop: kills the engines, or completes at once when none ran.
  void cancelEngineOperations();
  // The manager's terminate: stops every engine and cancels the queue.
  void killEngineOperations();
  // The manager's completion: no call reaches the manager afterwards.
  void clearDelegateReferenceOnComplteOperation();
  // After every pause or resume of an rsync-protocol operation: the bandwidth
  // limit the throttle file now gives goes into the option dictionaries for the
  // engines started afterwards; on resume the held starts are made.
  void setLatestBandwidthThrottleValueForRsync();
  // Waits until every task submitted to the serial queue so far has run (tests, shutdown).
  void waitForPendingDecisions();

  // --- TarselEngineControllerProtocol ---
  void didCompleteEngineTaskWithEngineNumber(std::int64_t engineNumber, std::int64_t engineRetryCount) override;
  void engineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber, bool retry) override;
  void totalOutputFileFromEngine(std::uint64_t count) override;
  void relaunchEnginesAndDisableSSl() override;

  // --- TarselLinkEngineOperationControllerProtocol ---
  void didCompleteLinkEngineTaskWithEngineNumber(std::int64_t engineNumber, std::int64_t engineRetryCount) override;
  void linkEngineDidReceiveRetryWithEngineNumber(std::int64_t engineNumber, bool retry) override;

 private:
  struct HeldRelaunch {
    std::int64_t index;
    std::int64_t number;
    std::string oldDestination;  // backups: the destination; restores: the source
  };

  TarselEngineControllerOperationManagerProtocol* delegate() const;
  bool continuing(TarselEngineControllerOperationManagerProtocol* manager) const;
  std::int32_t operationType() const;
  bool isRestore() const;
  bool isDedupOnlineBackup() const;
  // An rsync-protocol operation whose throttle file says paused.
  bool startsHeldWhilePaused() const;
  void trace(const std::string& message) const;

  void startNextEngine();
  void createEngineOperationWithArguments(std::vector<std::string> arguments, std::int64_t engineNumber,
                                          std::int64_t fileIndex);
  void proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(std::int64_t engineNumber);
  void handleEngineEnd(std::int64_t engineNumber, std::int64_t engineRetryCount);
  void handleLinkEngineEnd(std::int64_t engineNumber, std::int64_t engineRetryCount);
  // The work a dedup backup still has once its engines (`endOf`: "backup
  // engine" or "link engine") are done, first that applies: the pending
  // link-failed files, the pending failed files, the link file generation
  // (only while the operation goes on). False when there is none.
  bool runPendingBackupWork(TarselEngineControllerOperationManagerProtocol* m, bool go, std::string_view endOf);
  void countRetry(std::int64_t engineNumber, bool retry, bool link);
  // The end of an engine (`link`: a link engine): the facts of the moment,
  // then the steps engine_end::decide names, carried out in order (on the
  // engines creation queue).
  engine_end::Facts engineEndFacts(TarselEngineControllerOperationManagerProtocol* manager, bool link,
                                   std::int64_t engineRetryCount);
  void carryOutEngineEnd(TarselEngineControllerOperationManagerProtocol* manager, bool link,
                         std::int64_t engineNumber, std::int64_t engineRetryCount);
  // False when no further step may run (pending work was started).
  bool runEngineEndStep(engine_end::Step step, const engine_end::Facts& facts,
                        TarselEngineControllerOperationManagerProtocol* manager, std::int64_t engineNumber,
                        std::int64_t engineRetryCount);
  void startNextLinkList(bool fromEngineEnd, bool fromLinkEngineEnd);
  void killNow();
  void relaunchNow();
  void createRelaunchedEngine(const HeldRelaunch& held);
  void startHeldEngines();
  void flushServerDatabaseUpdater(TarselEngineControllerOperationManagerProtocol* manager);
  engine_command_line::EngineSpecificFacts factsForCurrentList();
  std::int64_t linkCompleted() const;
  std::int64_t linkLaunched() const;

  Clock& clock_;
  Spawner& spawner_;
  std::atomic<bool> closing_{false};

  mutable Mutex mu_;
  TarselEngineControllerOperationManagerProtocol* delegate_ TARSEL_GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<TarselOperationDataModel> operationData_ TARSEL_GUARDED_BY(mu_);
  const TarselOperationPresence* coordinator_ TARSEL_GUARDED_BY(mu_) = nullptr;
  std::string pathForOperationFolder_ TARSEL_GUARDED_BY(mu_);
  std::string engineInputFileName_ TARSEL_GUARDED_BY(mu_);
  EngineOptions engineArguments_ TARSEL_GUARDED_BY(mu_);
  EngineOptions engineArgumentsForRsyncAccountWithDisabledSSl_ TARSEL_GUARDED_BY(mu_);
  TarselLinkOperationHandlerFactory linkHandlerFactory_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<TarselLinkOperationHandling> linkOpHandler_ TARSEL_GUARDED_BY(mu_);
  std::int64_t totalRetryCountofEngines_ TARSEL_GUARDED_BY(mu_) = 0;
  // Restores: each list's lines before its first command line took its base
  // folder, and the source that command line named (the tunnel relaunch
  // rebuilds both).
  std::map<std::int64_t, std::vector<std::string>> originalRestoreLists_ TARSEL_GUARDED_BY(mu_);
  std::map<std::int64_t, std::string> restoreSources_ TARSEL_GUARDED_BY(mu_);
  std::vector<HeldRelaunch> heldRelaunches_ TARSEL_GUARDED_BY(mu_);
  int accountType_ TARSEL_GUARDED_BY(mu_) = 0;

  std::atomic<std::int64_t> numberOfEngines_{0};
  std::atomic<std::int64_t> numberOfEnginesLaunched_{0};
  std::atomic<std::int64_t> numberOfEnginesCompletedProcessing_{0};
  std::atomic<std::int64_t> totalPerEngineRetryCount_{0};
  std::atomic<std::int64_t> cumulativeRetryLimit_{kCumulativeRetryLimit};
  std::atomic<std::int64_t> totalEnginefileIndex_{-1};
  std::atomic<std::int64_t> totalEnginefileLessThan3mbIndex_{-1};
  std::atomic<std::int64_t> currentEnginefileIndex_{-1};
  std::atomic<std::int64_t> currentEnginefileLessThan3mbIndex_{-1};
  std::atomic<std::int64_t> currentLinkEngineIndex_{0};
  std::atomic<std::int64_t> totalEngineLinkFileCreationIndex_{0};
  std::atomic<bool> isLessThan3MBEngineFilesStartedProcessing_{false};
  std::atomic<std::uint64_t> totalFilesOutputFromEngine_{0};

  // Last: destroyed first, while everything its tasks and engines use still stands.
  DispatchQueue enginesCreationQueue_;
  mutable OperationQueue enginesManagerOperationQueue_;
};

}  // namespace tarsel
