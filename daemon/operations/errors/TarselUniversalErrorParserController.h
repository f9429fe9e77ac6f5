#pragma once
// TarselUniversalErrorParserController: classifies the error text of engine
// runs that are no backup or restore transfer (the paged downloads of the
// server's account and repository databases, the server search of a restore)
// with the tests and order of the engine error parser: critical, network,
// per-file lines, retry, failure. It belongs to no engine operation: it writes
// no trace lines, reads no exit status, counts nothing, and hands its decision
// back as the returned model (and to the delegate, when it listens).
//
// The returned model's failure type is cleared at the start of every call, so
// a call that decides nothing never returns the class of an earlier call.
//
// Text may arrive in pieces: whole lines are classified, a line cut by a read
// boundary is held until the next piece brings its end; finishParsing()
// classifies a held last line at the end of the run.
//
// Called only by the object that created it, on that object's thread;
// setShouldStopParsing() may come from any thread.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/operations/engine/EngineLineAssembler.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

// The universal parser's listener; every operation is optional.
class TarselUniversalErrorParserProtocol {
 public:
  virtual ~TarselUniversalErrorParserProtocol() = default;
  // A decision or a per-file record was made.
  virtual void errorReceivedWithErrorData(const TarselOperationErrorDataModel& error) { (void)error; }
  // Whether missing files are reported as failures (YES) or skipped (NO);
  // none when the listener does not say.
  virtual std::optional<bool> notifySpecialFailureState() const { return std::nullopt; }
};

class TarselUniversalErrorParserController {
 public:
  // `clock` gives the time stamps of per-file texts; it must outlive the parser.
  explicit TarselUniversalErrorParserController(const Clock& clock);

  void setDelegate(TarselUniversalErrorParserProtocol* delegate) { delegate_ = delegate; }
  TarselUniversalErrorParserProtocol* delegate() const { return delegate_; }

  // Classifies the whole lines known after this piece; returns the parser's
  // own model, also when nothing was decided.
  const TarselOperationErrorDataModel& parseErrorWithOutput(std::string_view text);
  // Classifies a held last line without a line end (end of the run).
  const TarselOperationErrorDataModel& finishParsing();

  const TarselOperationErrorDataModel& errorModel() const { return errorModel_; }
  void setErrorModel(TarselOperationErrorDataModel model) { errorModel_ = std::move(model); }
  bool shouldStopParsing() const { return shouldStopParsing_.load(std::memory_order_relaxed); }
  void setShouldStopParsing(bool stop) { shouldStopParsing_.store(stop, std::memory_order_relaxed); }

 private:
  friend int failureTypeOfEngineText(std::string_view text);
  // A parser whose per-file texts carry no date: only its failure type is read.
  struct Undated {};
  explicit TarselUniversalErrorParserController(Undated) : clock_(nullptr) {}

  void classify(std::string_view piece);
  bool parseKnownErrorString(std::string_view t);
  bool parseFailureSkipErrorsAndUpdateErrorLogs(std::string_view line);
  std::vector<std::string> errorDictionary(std::string_view line) const;
  std::string updateErrorFileData(const std::vector<std::string>& list) const;
  void report(const TarselOperationErrorDataModel& model);

  TarselUniversalErrorParserProtocol* delegate_ = nullptr;
  const Clock* clock_;  // none: per-file texts are undated
  TarselOperationErrorDataModel errorModel_;
  std::atomic<bool> shouldStopParsing_{false};
  EngineLineAssembler lines_;
  std::string previousLastLine_;
};

// For a line beginning "skipping non-regular file " the rest of the line
// without its first and last character (the quotes around the path);
// otherwise the whole line.
std::string getFileNameFromSkippingError(std::string_view line);

// The failure class (`FailureType`) a fresh parser gives one whole engine
// text; for the runners that only ask whether a critical text means "retry".
int failureTypeOfEngineText(std::string_view text);

}  // namespace tarsel
