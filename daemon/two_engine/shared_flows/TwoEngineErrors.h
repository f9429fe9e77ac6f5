#pragma once
// TwoEngineErrors: what the two-engine manager makes of its engines' error
// text, while they run (each new piece of an engine's error file) and when a
// run ends (the whole error file once more), and the pass over the kept text
// when the operation ends.
//
// Each piece is classified as an account condition (its flag takes effect
// when the engine ends), a critical error (the operation fails at once,
// once), failures of single files (counted, reported to the controller with
// their reason, marked in the backup database of a de-duplicating account),
// or a transient fault (the engine is retried when it ends). The phrases and
// codes are the tables of engine_lines and TarselOperationErrorDataModel.
//
// Only whole lines are classified: a read boundary never splits a phrase.
// Every line is counted and reported once per operation: a line already
// handled (in a piece, or in the error file of an earlier run) is kept in a
// set of seen lines and neither counted nor reported again, though it still
// sets flags and asks for retries.
//
// Paths taken from error lines serve only as database keys and log text:
// nothing is opened, moved or removed by them.
//
// Not thread-safe: the manager calls it on its queue only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "daemon/operations/engine/EngineLineAssembler.h"
#include "daemon/two_engine/shared_flows/TwoEngineRetryFlags.h"

namespace tarsel {

class TwoEngineErrors {
 public:
  struct Kind {
    bool restore = false;
    bool localBackup = false;
    std::int32_t userType = 0;  // 1 and 2: the de-duplicating accounts
    bool online() const { return !restore && !localBackup; }
  };
  // The outcome conditions of the operation (read when an engine ends and
  // when the operation ends).
  struct State {
    std::int32_t failureCount = 0;
    std::int32_t tempFileCount = 0;  // vanished or too-long files not yet taken out of the counts
    std::int32_t verificationFailedCount = 0;
    bool isInCorrectEncryptionKey = false;
    bool isInCorrectPassword = false;
    bool vexloQuotaExceeded = false;
    bool accountUnderMaintenance = false;
    bool accountBlocked = false;
    bool spaceError = false;
    bool unauthorizedUser = false;
    std::int32_t errorCode = 0;  // 1001..1009; 0: none
    // The description of the line that set an account code without a
    // critical report (not the verification code 1002: its failed files
    // speak for it); empty: none.
    std::string codeDescription;
    bool criticalErrorCalledOnce = false;
    std::int64_t networkErrorCount = 0;
  };
  // The file counts that vanished files are taken out of, once final.
  struct FileCounts {
    bool shouldDecreaseCount = false;
    std::uint64_t* filesConsideredforOp = nullptr;
    std::uint64_t* filesConsideredforBackup = nullptr;
  };
  struct Hooks {
    // The engine's exit status: 0 while it runs or after a clean end.
    std::function<int(int engine)> terminationStatus;
    // The quota is exhausted: both engines stop.
    std::function<void()> stopBothEngines;
    // A critical error (its code, its description) ends the operation
    // through the manager's one failure path.
    std::function<void(std::int32_t code, const std::string& description)> critical;
    // One failed file, with its "Error Info: …" message.
    std::function<void(const std::string& message, const std::string& file)> fileError;
    // A description for the backup (restore: true, the restore) session log.
    std::function<void(const std::string& description, bool restore)> sessionLog;
    // A de-duplicating (type 1) account's failed file: its checksum is
    // offered again to the next backup ("Local" or "Online").
    std::function<void(const std::string& path, const std::string& backupType)> markFailedFile;
    // "MM-DD-YYYY HH:MM:SS" of now.
    std::function<std::string()> sessionTime;
    std::function<void(const std::string&)> trace;        // interactive trace
    std::function<void(const std::string&)> daemonTrace;  // daemon trace
  };

  explicit TwoEngineErrors(Hooks hooks);

  // A new operation: every flag, count, kept text and seen line is dropped.
  // `executorPath` replaces the engine's name in the kept text.
  void reset(Kind kind, std::string executorPath);

  // A piece of engine 1 or 2's error file while it runs.
  void getError(std::string_view text, int engine, bool cancelled, FileCounts counts, TwoEngineRetryFlags& retry);
  // The engine's run ended: its error file is read whole, then removed; a
  // file already gone gives way to the run's lines as they came.
  void parseErrorFileforEngine(int engine, const std::string& errorFile, bool cancelled,
                               TwoEngineRetryFlags& retry);
  // The operation ends: the pass over the kept text.
  void parseError();
  // The engine was handed its next batch: its files may be taken out of
  // the counts again.
  void newBatch(int engine);

  // Classifies every line; true when one was recognised. Counts the failed
  // files among the lines not seen before.
  bool ParseERROR(std::string_view text);
  // True when the text holds a critical error (then reported, once) or one
  // was reported already.
  bool handleCritialErrors(std::string_view text);

  const State& state() const { return state_; }
  State& state() { return state_; }
  // The kept text of the finished runs (online: engine 1 or 2's own).
  const std::string& keptText(int engine) const;
  const std::unordered_set<std::string>& failedBackupFiles() const { return failedBackupFiles_; }

 private:
  void handleChunk(std::string_view raw, int engine, bool cancelled, FileCounts counts, TwoEngineRetryFlags& retry);
  void markRetry(int engine, std::string_view raw, TwoEngineRetryFlags& retry, bool errorFile);
  void markFailedFiles(std::string_view raw);
  bool reportFilesOf(std::string_view raw, int engine, FileCounts counts);
  void keep(int engine, std::string_view raw);
  bool allSeen(std::string_view text) const;
  void see(std::string_view text);
  bool countable(std::string_view line) const;
  void trace(const std::string& line) const;

  Hooks hooks_;
  Kind kind_;
  std::string executorPath_;
  State state_;
  std::string keptLocal_;
  std::string keptOne_;
  std::string keptTwo_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> failedBackupFiles_;
  std::unordered_set<std::string> skippedOne_;
  std::unordered_set<std::string> skippedTwo_;
  EngineLineAssembler linesOne_;
  EngineLineAssembler linesTwo_;
  // Each engine's whole lines of its current run.
  std::string runTextOne_;
  std::string runTextTwo_;
};

}  // namespace tarsel
