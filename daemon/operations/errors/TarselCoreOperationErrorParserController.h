#pragma once
// TarselCoreOperationErrorParserController: decides what one engine's error
// text means for the operation. Tests run in a fixed order, the first match
// deciding: a critical account or device error (class 1, the operation ends),
// a network error (class 2, the engine restarts), a line-by-line pass for
// per-file errors (skipped or failed files), the retry case (class 2), and
// last a failure (class 4) carrying the whole text. Each decision reaches the
// engine operation as an error model through
// errorParserDidReceiveErrorForFileData(). The link variant also collects the
// files whose link failed, for their re-backup.
//
// Text may arrive in any pieces: the parser works on whole lines and holds a
// line cut by a read boundary until the next piece brings its end. At the end
// of the engine run the engine operation calls finish...() so that a last line
// without a line end is classified too.
//
// One parser per engine operation, called on that engine's thread only;
// setShouldStopParsing() may come from any thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/operations/engine/EngineLineAssembler.h"
#include "daemon/operations/progress/TarselCoreOperationParserDelegate.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselCoreOperationErrorParserController {
 public:
  // Files whose link failed are handed on in batches of this size.
  static constexpr std::size_t kLinkFailedBatch = 4000;

  // `clock` gives the time stamps of the error texts; it must outlive the parser.
  explicit TarselCoreOperationErrorParserController(const Clock& clock);

  void setOpDelegate(TarselCoreOperationParserDelegate* delegate) { opDelegate_ = delegate; }
  TarselCoreOperationParserDelegate* opDelegate() const { return opDelegate_; }

  // A fresh own model; held text of the previous run is dropped. Called before
  // the engine restarts after a retry.
  void resetParserController();

  // One piece of error text of a normal engine, with the engine process's
  // termination status (0 while it runs).
  void parseErrorString(std::string_view text, int terminationStatus);
  // The same for a link engine.
  void parseLinkErrorString(std::string_view text, int terminationStatus);
  // End of the run: classifies a held last line that had no line end.
  void finishErrorString(int terminationStatus);
  void finishLinkErrorString(int terminationStatus);

  const TarselOperationErrorDataModel& errorModel() const { return errorModel_; }
  void setErrorModel(TarselOperationErrorDataModel model) { errorModel_ = std::move(model); }
  bool shouldStopParsing() const { return shouldStopParsing_.load(std::memory_order_relaxed); }
  void setShouldStopParsing(bool stop) { shouldStopParsing_.store(stop, std::memory_order_relaxed); }
  // Failed-link entries not yet handed on (empty between pieces).
  const Value::Array& failedLinkFilesArray() const { return failedLinkFilesArray_; }

 private:
  void classify(std::string_view piece, int terminationStatus, bool link);
  bool handleCritialErrors(std::string_view trimmed, bool link);
  bool handleNetworkErrors(std::string_view t, bool link);
  bool parseKnownErrorString(std::string_view t, bool isFromBackupEngine);
  bool parseFailureSkipErrorsAndUpdateErrorLogs(std::string_view line);
  bool parseFailureSkipErrorsAndUpdateErrorLogsDedupFlow(std::string_view line);
  std::vector<std::string> errorDictionary(std::string_view line) const;
  std::vector<std::string> errorDictionaryDedupFlow(std::string_view line) const;
  std::string updateErrorFileData(const std::vector<std::string>& list) const;
  bool updateRetainedLine(std::string_view line, TarselOperationErrorDataModel& model) const;
  void classifyMissingFileDedup(std::string_view line, TarselOperationErrorDataModel& model) const;
  void examineLinkLines(std::string_view text);
  void linkFilesFailedDetails(Value::Dictionary entry);
  void completePendingLinkFilesFailedDetails();
  void report(const TarselOperationErrorDataModel& model);
  void trace(const std::string& line) const;
  std::string now() const;
  std::string_view typeName() const;

  TarselCoreOperationParserDelegate* opDelegate_ = nullptr;
  const Clock* clock_;
  TarselOperationErrorDataModel errorModel_;
  std::atomic<bool> shouldStopParsing_{false};
  Value::Array failedLinkFilesArray_;
  EngineLineAssembler lines_;
  // Last line of the previous piece: a two-line critical phrase may straddle
  // a read boundary.
  std::string previousLastLine_;
};

}  // namespace tarsel
