/*
 * Takes an operation from its start request to its completion report within one blocking call. If
 * the operation set yields files, they go as one list to one engine run; otherwise made-up files
 * are counted out at the pace of the clock. The operation state lives in the operation data, while
 * mu_ guards the flags and the last progress. Pause, resume and cancel change the state first and
 * then wake cv_, so that a waiting start call looks at it again. Whichever way was taken, the
 * start call ends in complete().
 */
#include "tests/daemon/operations/StandInOperationManager.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/files/AtomicFile.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// The stand-in starts no engine; the pipeline's services name none, so its
// engines controller gets the machine's spawner.
TarselCoreOperationManagerServices withSpawner(TarselCoreOperationManagerServices services) {
  // A spawner chosen by the caller is kept; only an empty one is filled in. This has to happen
  // before the base class is built, as it receives the services.
  if (!services.spawner) services.spawner = &test::realSpawner();
  return services;
}

}  // namespace

// The last progress starts as an empty dictionary and not as a null Value, so a query before the
// first file still gets a dictionary.
StandInOperationManager::StandInOperationManager(Kind kind, TarselCoreOperationManagerServices services, Plan plan)
    : TarselCoreOperationManager(withSpawner(std::move(services))), kind_(kind), plan_(plan), lastProgress_(Value::Dictionary{}) {}

std::vector<std::string> StandInOperationManager::filesOfOperationSet(const std::vector<std::string>& set,
                                                                      std::size_t cap) {
  std::vector<std::string> out;
  for (const auto& entry : set) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is neither a regular file nor a folder
    // here and is left out. Entries that do not exist are passed over without an error.
    if (out.size() >= cap || ::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out.push_back(entry);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    // Unreadable folders are skipped. Another error while opening or advancing ends the walk of
    // this entry only, and the files found so far are kept.
    for (fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && out.size() < cap; it.increment(ec)) {
      // is_regular_file() follows links, so a link to a file would pass it; the second test keeps
      // such links out.
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path().string());
    }
  }
  return out;
}

bool StandInOperationManager::stopped() const {
  return operationData()->operationCurrentState() == TarselOperationDataModel::kStateCancelled;
}

void StandInOperationManager::startOperationExecutionWithDetails(const OperationStartRequest& request) {
  writeTraceWithString("Stand-in manager: this daemon has no manager of this flow yet", true);
  // The request has to be taken over first: the states, the operation type and the operation set
  // used below are read from the operation data.
  setOperationDataWithDetails(request);
  // No engine has run yet: a stop has no engine to cancel.
  operationData()->setEnginesProcessingState(TarselOperationDataModel::kEnginesAllEnded);
  if (auto c = controllerDelegate()) c->operationDidStart();
  std::vector<std::string> files;
  if (isBackupOperation(operationData()->operationType())) {
    initializeBackupDetails();
    setBackupArguments();
    files = filesOfOperationSet(operationData()->operationSet(), kMaxListedFiles);
  }
  // There are three outcomes: files and leave to go on start the engine, no files lead to the
  // fixed reports, and files without leave to go on run nothing and fall through to the
  // completion.
  if (!files.empty() && shouldContinueOperation()) runOneEngine(files);
  else if (files.empty()) reportFixedFiles();
  complete();
}

void StandInOperationManager::runOneEngine(const std::vector<std::string>& files) {
  std::string list;
  for (const auto& f : files) list += f + "\n";
  // The single list has index 0, the index later given to the engines controller both as the total
  // and as the list to start.
  const std::string listPath = TransferEngine::inputListPath(pathForOperationFolder(), "File", 0);
  if (auto st = writeFileAtomically(listPath, list, 0600); !st.isOk()) {
    writeTraceWithString("Stand-in manager: engine list not written: " + st.message(), true);
    return;
  }
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    // A file that vanished since the walk adds no bytes but is still counted: files of 10 and 20
    // bytes and a vanished one are added as 3 files and 30 bytes.
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    if (!ec) bytes += size;
  }
  addConsideredFiles(files.size(), bytes);
  operationData()->setEngineFileCreationState(TarselOperationDataModel::kEngineFileCreationComplete);
  operationData()->setEnginesProcessingState(TarselOperationDataModel::kEnginesStarted);
  if (auto c = controllerDelegate()) c->operationDidCompleteEngineFileGeneration();
  prepareEngines(1);
  auto& engines = enginesController();
  {
    // Set before the engine starts, so that progress queries go to the base class from then on.
    // The lock is dropped again before the start, because the completion callback takes it too.
    MutexLock lock(mu_);
    engineRan_ = true;
  }
  engines.setTotalEnginefileIndex(0);
  engines.startEngineForInputFileIndex(0);
  MutexLock lock(mu_);
  // The flag is kept, so a callback that came before this wait is not lost. Pause, resume and
  // cancel also wake the wait, but it ends only when the engines controller reports completion,
  // even after a cancel.
  cv_.wait(lock.native(), [this]() TARSEL_REQUIRES(mu_) { return enginesDone_; });
}

// The state is set before the flag, since the woken start call goes straight on to complete().
void StandInOperationManager::enginesControllerDidCompleteAllEnginesProcessing() {
  operationData()->setEnginesProcessingState(TarselOperationDataModel::kEnginesAllEnded);
  MutexLock lock(mu_);
  enginesDone_ = true;
  cv_.notify_all();
}

void StandInOperationManager::reportFixedFiles() {
  for (int i = 1; i <= plan_.files; ++i) {
    {
      MutexLock lock(mu_);
      // The step ends early on a stop. A pause during the step does not end it; the wait after it
      // then holds the file back.
      clock().waitFor(lock.native(), cv_, plan_.step, [this] { return stopped(); });
      // Paused: no file moves until resume or stop (an event, not an interval).
      cv_.wait(lock.native(), [this] {
        return stopped() || operationData()->operationCurrentState() != TarselOperationDataModel::kStatePaused;
      });
    }
    // Checked before the file is counted, so a stop during the step or a pause leaves that file
    // out of the statistics and the reports.
    if (stopped()) return;
    const std::string name = "/stand-in/file-" + std::to_string(i);
    Value progress = Value::makeDictionary({{"filename", Value(name)},
                                            {"filesize", Value("1 KB")},
                                            {"fileTransferedStatus", Value("Done")},
                                            {"tansferMode", Value("[Full Backup]")},
                                            {"percentage", Value(100)}});
    {
      // Stored before the delegate hears of the file, so a query from the callback finds this one.
      // The lock is released by then, as that query takes it as well.
      MutexLock lock(mu_);
      lastProgress_ = progress;
    }
    withStatsModel([](TarselCoreOperationStatsModel& s) {
      s.setFileCountConsideredForEngine(s.fileCountConsideredForEngine() + 1);
      s.setFileCountSuccessForEngine(s.fileCountSuccessForEngine() + 1);
    });
    if (auto c = controllerDelegate()) {
      c->operationDidReceiveSuccessFileData(progress);
      // The end of list generation is announced with the last file: with a plan of 3 it follows
      // the success report of file 3.
      if (i == plan_.files) {
        operationData()->setEngineFileCreationState(TarselOperationDataModel::kEngineFileCreationComplete);
        c->operationDidCompleteEngineFileGeneration();
      }
    }
  }
}

void StandInOperationManager::complete() {
  auto data = operationData();
  const auto state = data->operationCurrentState();
  // A cancelled or failed state is kept; any other one becomes completed. The controller is told
  // last, when the states are final and the folder has been dealt with.
  if (state != TarselOperationDataModel::kStateCancelled && state != TarselOperationDataModel::kStateFailed)
    data->setOperationCurrentState(TarselOperationDataModel::kStateCompleted);
  data->setEnginesProcessingState(TarselOperationDataModel::kEnginesAllEnded);
  removeOperationFolderUnlessRetained();
  updateControllerWithOperationCompletion();
}

void StandInOperationManager::pauseOperation() {
  TarselCoreOperationManager::pauseOperation();
  // The state changed outside mu_, so the lock is needed for the wake-up: without it the notice
  // could fall between a waiter's test and its sleep, and be lost.
  MutexLock lock(mu_);
  cv_.notify_all();
}

void StandInOperationManager::resumeOperation() {
  TarselCoreOperationManager::resumeOperation();
  MutexLock lock(mu_);
  cv_.notify_all();
}

void StandInOperationManager::cancelOperation() {
  // The state comes before stopOperation(), so whatever the stop sets off already sees a cancelled
  // operation, and complete() does not turn it into a completed one.
  operationData()->setOperationCurrentState(TarselOperationDataModel::kStateCancelled);
  stopOperation();
  MutexLock lock(mu_);
  cv_.notify_all();
}

Value StandInOperationManager::getLastProgressDictionary() {
  {
    MutexLock lock(mu_);
    // Without an engine run the fixed reports are the only source. After one, the base class
    // answers, and it is called with the lock released.
    if (!engineRan_) return lastProgress_;
  }
  return TarselCoreOperationManager::getLastProgressDictionary();
}

}  // namespace tarsel
