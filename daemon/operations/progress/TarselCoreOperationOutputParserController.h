#pragma once
// TarselCoreOperationOutputParserController: turns an engine's output records
// into per-file progress. Each record line fills the one progress record of
// the engine run (a line overwrites the fields it names and leaves the rest);
// the parser decides whether the file is finished and whether it was already
// in sync on the server, and hands one result per file to its engine
// operation. Link engines use parseLinkOutputForEngine(), whose records end in
// a server-side reference or a failed link.
//
// Text may arrive in any pieces: a line cut by a read boundary is held until
// the piece that brings its end. A last line that never gets its line end is
// never parsed (an engine that died mid-line left half a record).
//
// Pacing: while the input lists of a database-driven backup are still being
// created and every list so far has an engine, progress is consumed slowly
// (pauses every few records), and each in-sync record pauses briefly. The
// pauses go through the clock and can be switched off (benchmarks).
//
// One parser per engine operation, called on that engine's thread only;
// setShouldStopParsing() may come from any thread.

#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/operations/engine/EngineLineAssembler.h"
#include "daemon/operations/engine/EngineRecordRules.h"
#include "daemon/operations/progress/TarselCoreOperationParserDelegate.h"
#include "daemon/operations/progress/TarselCoreOperationProgressModel.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class FileTransferData;

class TarselCoreOperationOutputParserController {
 public:
  // Lines shorter than this are not records.
  static constexpr std::size_t kMinimumRecordLength = engine_records::kMinimumRecordLength;

  // `clock` paces the progress; it must outlive the parser.
  explicit TarselCoreOperationOutputParserController(Clock& clock);
  ~TarselCoreOperationOutputParserController();

  void setOpDelegate(TarselCoreOperationParserDelegate* delegate) { opDelegate_ = delegate; }
  TarselCoreOperationParserDelegate* opDelegate() const { return opDelegate_; }

  // A fresh progress record; held text of the old run is dropped. The flags
  // keep their values. Called before the engine restarts after a retry.
  void resetParserController();

  // One piece of output of a normal engine.
  void parseOutputForEngine(std::string_view text);
  // One piece of output of a link engine.
  void parseLinkOutputForEngine(std::string_view text);

  // None for none; "/" + name for an online backup (the engine reports paths
  // relative to the root); the name itself otherwise.
  std::optional<std::string> getFileNamePath(const std::optional<std::string>& name) const;
  // "[Full Backup]", "[Incremental Restore]", ... or "[Sync File]" for any
  // other kind (after the in-sync pause).
  std::string fileTransferMode(const std::optional<std::string>& trfType);
  // For a local backup: the record's encoded name, computer name, folder id
  // and checksum into the progress record, each only when the record has it.
  void updateLocalBackupDictWithData(const FileTransferData& record);

  const TarselCoreOperationProgressModel& progressModel() const { return progressModel_; }
  void setProgressModel(TarselCoreOperationProgressModel model);
  bool shouldStopParsing() const { return shouldStopParsing_.load(std::memory_order_relaxed); }
  void setShouldStopParsing(bool stop) { shouldStopParsing_.store(stop, std::memory_order_relaxed); }
  bool shouldSkipAlreadyProcessedPath() const { return shouldSkipAlreadyProcessedPath_; }
  void setShouldSkipAlreadyProcessedPath(bool skip) { shouldSkipAlreadyProcessedPath_ = skip; }
  // Switches the deliberate pauses on (default) or off.
  void setPacingEnabled(bool enabled) { pacingEnabled_ = enabled; }

 private:
  struct Records;  // the engine record objects, reused for every line

  void parseLines(std::string_view text, bool link);
  // False when the line was dropped without being counted.
  bool handleTransferLine(std::string_view line);
  bool handleLinkLine(std::string_view line);
  void paceTransfer(std::int64_t counter);
  void paceLink(std::int64_t counter, std::int64_t& divisor);
  std::string_view transferModeFor(std::optional<std::string_view> trfType);
  // The record's transfer kind; a file found in sync takes the sync pause.
  engine_records::TransferKind pacedTransferKind(std::optional<std::string_view> trfType);
  // updateLocalBackupDictWithData() for an operation of `type`.
  void updateLocalBackupDict(const FileTransferData& record, int type);
  // The display text of `bytes` into the progress record, formatted only
  // when the size differs from the one the text was last made from.
  void putFileSizeString(double bytes);
  void sleepSeconds(double seconds);
  std::string_view typeName() const;

  TarselCoreOperationParserDelegate* opDelegate_ = nullptr;
  Clock* clock_;
  TarselCoreOperationProgressModel progressModel_;
  std::atomic<bool> shouldStopParsing_{false};
  bool shouldSkipAlreadyProcessedPath_ = false;
  bool pacingEnabled_ = true;
  EngineLineAssembler lines_;
  std::unique_ptr<Records> records_;
};

}  // namespace tarsel
