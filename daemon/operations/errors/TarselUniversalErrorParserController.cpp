/*
 * Decides a failure class for engine text by an ordered chain of tests in classify(), where the
 * first test that answers ends the chain. parseErrorWithOutput() feeds it whole lines from lines_
 * and finishParsing() feeds it the held rest, so finishParsing() has to come last. Critical,
 * network, retry and leftover failure decisions go into the shared errorModel_, which is both
 * reported and returned. Per-file lines take another path: their records are built in a separate
 * model and reach the delegate alone, so the returned class stays kFailureNone for them.
 */
#include "daemon/operations/errors/TarselUniversalErrorParserController.h"

#include "daemon/operations/engine/EngineErrorLines.h"
#include "daemon/operations/engine/EngineText.h"

namespace tarsel {

namespace {
using engine_text::contains;
using engine_text::containsCaseInsensitive;
}  // namespace

TarselUniversalErrorParserController::TarselUniversalErrorParserController(const Clock& clock) : clock_(&clock) {}

void TarselUniversalErrorParserController::report(const TarselOperationErrorDataModel& model) {
  if (delegate_) delegate_->errorReceivedWithErrorData(model);
}

const TarselOperationErrorDataModel& TarselUniversalErrorParserController::parseErrorWithOutput(
    std::string_view text) {
  // Comes before the stop check so that a stopped parser answers kFailureNone; code and
  // description keep their last values until classify() resets them.
  errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureNone);
  if (shouldStopParsing()) return errorModel_;
  std::string_view whole = lines_.append(text);
  if (!whole.empty()) classify(whole);
  return errorModel_;
}

const TarselOperationErrorDataModel& TarselUniversalErrorParserController::finishParsing() {
  errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureNone);
  std::string rest = lines_.takeRemainder();
  if (!shouldStopParsing() && !rest.empty()) classify(rest);
  return errorModel_;
}

void TarselUniversalErrorParserController::classify(std::string_view piece) {
  std::string_view trimmed = engine_text::trimSet(piece, "\n\r");
  if (trimmed.empty() || shouldStopParsing()) return;
  // The critical test needs the last line of the piece before, so it is moved out before this
  // piece's last line takes its place. After a piece with the lines "a" and "b", previousLastLine_
  // is "b".
  const std::string previous = std::move(previousLastLine_);
  std::size_t nl = trimmed.rfind('\n');
  previousLastLine_.assign(engine_text::trimSet(trimmed.substr(nl == std::string_view::npos ? 0 : nl + 1), "\r"));

  // errorModel_ is reused and a table without a matching row leaves it unchanged, so an old
  // description or code would otherwise show up in this decision.
  errorModel_.setErrorDescription({});
  errorModel_.setErrorCode(0);
  if (engine_lines::applyCriticalTable(errorModel_, previous, trimmed)) {
    errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
    report(errorModel_);
    return;
  }

  // The critical test above saw the uncut text; the tests from here on see what the cut leaves.
  std::string_view t = engine_lines::cutAtTransferSummary(trimmed);

  if (engine_lines::holdsNetworkError(t)) {
    errorModel_.errorDescriptionForNetworkErros(t);
    errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureRetry);
    report(errorModel_);
    return;
  }

  // True ends the chain with errorModel_ still at kFailureNone, so a caller that reads the return
  // value sees no per-file failure.
  if (parseKnownErrorString(t)) return;
  // The flag may have been set during the walk, by the delegate or another thread; the text is
  // then left undecided.
  if (shouldStopParsing()) return;

  if (engine_lines::holdsRetryError(t, /*universal=*/true) && !engine_lines::holdsFailureSkipError(t)) {
    // These texts pass the retry test but do not restart the engine: the call ends with
    // kFailureNone and no report.
    if (t.empty() || contains(t, "failed verification -- update") || contains(t, "some files could not be transferred")) {
      return;
    }
    errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureRetry);
    report(errorModel_);
    return;
  }

  // What no test claimed becomes a failure with the engine's own text as description and code 0.
  errorModel_.setErrorDescription(std::string(t));
  errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureFile);
  report(errorModel_);
}

bool TarselUniversalErrorParserController::parseKnownErrorString(std::string_view t) {
  engine_lines::KnownErrorWalk walk;
  walk.stop = [this] { return shouldStopParsing(); };
  walk.record = [this](std::string_view line) { return parseFailureSkipErrorsAndUpdateErrorLogs(line); };
  return engine_lines::walkKnownErrorLines(t, walk);
}

// Answers true for a line with a per-file marker and false for one tried against the known-error
// table. The model is reported in both cases.
bool TarselUniversalErrorParserController::parseFailureSkipErrorsAndUpdateErrorLogs(std::string_view line) {
  TarselOperationErrorDataModel model;
  bool answer = true;
  if (engine_lines::hasPerFileMarker(line, /*withWriteFailed=*/false, /*withInvalidEntry=*/false)) {
    auto list = errorDictionary(line);
    const bool missing = engine_lines::setPerFileError(model, line, list.empty() ? std::string() : list.back(),
                                                       updateErrorFileData(list));
    // A missing path is skipped only when the delegate does not ask to hear of it.
    if (missing && delegate_) {
      // No answer keeps the class setPerFileError() gave; an explicit false is needed to turn it
      // into a skip.
      std::optional<bool> notify = delegate_->notifySpecialFailureState();
      if (notify && !*notify) model.setFailureType(TarselOperationErrorDataModel::kFailureSkip);
    }
  } else {
    model.errorDescriptionForKnownErrors(line);
    answer = false;
  }
  report(model);
  return answer;
}

// Appends two texts per shape, for the fixed shapes the reason and then the name, so the caller
// finds the name in list.back(). A line with two fixed shapes gives at least four entries, and
// updateErrorFileData() then returns an empty text because it wants exactly two.
std::vector<std::string> TarselUniversalErrorParserController::errorDictionary(std::string_view line) const {
  engine_lines::LineFlags f = engine_lines::flagsOf(line);
  std::vector<std::string> list;
  if (!f.anyPerFileShape(/*withWriteFailed=*/false)) return list;

  auto pieces = engine_lines::splitErrorLine(line, f, /*everyComma=*/true);
  if (!f.fileNameTooLong && !f.directoryNotEmpty && !f.noSuchFile && !f.sameDirectoryName && pieces.size() >= 2) {
    if (auto pair = engine_lines::generalPair(pieces, f)) {
      list.push_back(std::move(pair->first));
      list.push_back(std::move(pair->second));
    }
  }
  const std::string name = engine_text::getVexloOutFileName(line);
  if (f.fileNameTooLong) {
    list.emplace_back("Reason: file name too long");
    list.push_back(name.empty() ? engine_text::getVexloOutSpecialFileName(line) : name);
  }
  if (f.directoryNotEmpty) {
    list.emplace_back("Reason: A directory name with the same file name already exists");
    list.push_back(name);
  }
  if (f.sameDirectoryName) {
    list.emplace_back("Reason: A file name with the same directory name already exists");
    list.push_back(name);
  }
  if (f.noSuchFile) {
    list.emplace_back("Reason: File / Folder does not exist");
    list.push_back(name);
  }
  if (f.skippingNonRegular) {
    list.emplace_back("Reason: skipping non-regular file");
    list.push_back(getFileNameFromSkippingError(line));
  }
  return list;
}

std::string TarselUniversalErrorParserController::updateErrorFileData(const std::vector<std::string>& list) const {
  if (list.size() != 2) return {};
  return engine_lines::describeFileError(list[0], list[1], clock_ ? engine_text::sessionLogTime(*clock_) : std::string());
}

std::string getFileNameFromSkippingError(std::string_view line) {
  constexpr std::string_view kPrefix = "skipping non-regular file ";
  if (!engine_text::hasPrefix(line, kPrefix)) return std::string(line);
  std::string_view rest = line.substr(kPrefix.size());
  // On an empty rest substr(1) would throw, and with fewer than two characters size() - 2 would
  // wrap round.
  if (rest.size() < 2) return {};
  return std::string(rest.substr(1, rest.size() - 2));
}

int failureTypeOfEngineText(std::string_view text) {
  TarselUniversalErrorParserController parser{TarselUniversalErrorParserController::Undated{}};
  // The whole lines decide; a last line without its line end only when they
  // decided nothing.
  const int lines = static_cast<int>(parser.parseErrorWithOutput(text).FailureType());
  // Both calls return the same model, so the first class had to be copied into lines before this
  // call clears it.
  const int last = static_cast<int>(parser.finishParsing().FailureType());
  return lines != TarselOperationErrorDataModel::kFailureNone ? lines : last;
}

}  // namespace tarsel
