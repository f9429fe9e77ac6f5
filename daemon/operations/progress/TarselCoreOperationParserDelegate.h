#pragma once
// What the output and error parsers of one engine use of their engine operation.
//
// The engine operation implements it and owns both parsers; the parsers hold it
// as a non-owning pointer and call it synchronously on the engine's thread,
// one line at a time, so the implementation sees the calls in line order and
// never concurrently for one engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationProgressModel;
class TarselOperationErrorDataModel;

// One file's result from an output line: the engine's progress record and,
// only for a finished file, whether it was already in sync on the server.
// `progressData` is the parser's one record that the next line overwrites:
// valid only during the call; copy what you keep.
struct TarselFileProgressResult {
  const TarselCoreOperationProgressModel& progressData;
  std::optional<bool> syncFile;
};

// Where input-list creation of a database-driven backup stands; the output
// parser paces its progress by it.
struct TarselEngineFileCreationProgress {
  static constexpr std::int64_t kCreationComplete = 4002;
  std::int64_t engineFileCreationState = 0;
  std::int64_t totalEnginefileIndex = 0;
  std::int64_t currentEnginefileIndex = 0;
  std::int64_t totalEngineLinkFileCreationIndex = 0;
  std::int64_t currentLinkEngineIndex = 0;
};

class TarselCoreOperationParserDelegate {
 public:
  virtual ~TarselCoreOperationParserDelegate() = default;

  // Operation type 0-3 (online backup, local backup, online restore, local restore).
  virtual int engineOperationType() const = 0;
  virtual int engineOperationDetailedType() const = 0;
  virtual std::int64_t engineNumber() const = 0;
  // Account type of the engine's user (the user registry's typeOfUser).
  virtual int accountType() const = 0;
  virtual std::string serverRoot() const = 0;

  // --- used by the output parser ---
  virtual bool containsFileInBackupList(std::string_view path) const = 0;
  // Engines that keep no in-sync list answer false.
  virtual bool containsFileInSyncList(std::string_view path) const { (void)path; return false; }
  virtual void addSkippingNonRegularFile(std::string_view line) = 0;
  virtual bool shouldSlowDownProgress() const = 0;
  // Input-list creation state of a database-driven backup manager; none for
  // every other manager (no pacing then).
  virtual std::optional<TarselEngineFileCreationProgress> engineFileCreationProgress() const {
    return std::nullopt;
  }
  virtual void parserDidReceiveProgressForFileData(const TarselFileProgressResult& result) = 0;

  // --- used by both parsers ---
  // A decision about a piece of error text, a per-file error or a failed link.
  virtual void errorParserDidReceiveErrorForFileData(const TarselOperationErrorDataModel& error) {
    (void)error;
  }

  // --- used by the error parser ---
  virtual bool notifySpecialFailureState() const = 0;
  virtual std::int64_t filePermissionError() const = 0;
  virtual void setFilePermissionError(std::int64_t count) = 0;
  // A batch (array of dictionaries) of files whose link failed, to back up again.
  virtual void willSendToCollectLinkFailedDetails(const Value& failedLinkFiles) = 0;
  // The entries of the backup-set file named by `key` ("BackupsetPath",
  // "LocalBackupsetPath", "NetworkBackupsetPath"), formatted with the console
  // user's home folder and the user name of its last-login file; empty when
  // there is none.
  virtual std::vector<std::string> backupSetForKey(std::string_view key) const {
    (void)key;
    return {};
  }
};

// "OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore" by operation
// type; "Unknown" outside 0-3.
std::string_view engineOperationTypeName(int operationType);

}  // namespace tarsel
