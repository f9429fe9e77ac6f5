/*
 * Sorts the error text of two engines into flags, failure counts, retry marks and hook calls.
 * While an engine runs, getError joins its pieces into whole lines and handleChunk classifies
 * them. When a run ends, parseErrorFileforEngine goes over the text once more and keeps it, and
 * parseError draws codes from the kept online text at the end of the operation. state_ gathers the
 * results; seen_ holds the lines already handled, so a line may enter it only after it was
 * classified. reset comes first for each operation, or the previous one's counts and seen lines
 * would carry over.
 */
#include "daemon/two_engine/shared_flows/TwoEngineErrors.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <filesystem>

#include "daemon/operations/engine/EngineErrorLines.h"
#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/logging/LogLineFormat.h"
#include "foundation/process/EngineRetryRule.h"

namespace tarsel {

namespace {

using engine_text::contains;

// An engine's error file is text of a few lines per failed file; a larger
// one is read up to this size.
constexpr std::size_t kMaxErrorFileBytes = 64u << 20;

std::string_view trimmedOf(std::string_view raw) { return engine_text::trimSet(raw, "\n\r"); }

// The form in which a line is stored in seen_ and looked up there: "x" and "x\r" share one key, so
// a different line ending does not make a line new.
std::string_view lineKey(std::string_view line) { return engine_text::trimSet(line, "\r"); }

// Gates the failure added for a whole piece or file and the count of vanished files. ParseERROR
// counts its failures without asking it.
bool isCountedAccount(std::int32_t type) { return type == 0 || type == 1 || type == 2; }

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 127 can have; hence the
  // cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TwoEngineErrors::TwoEngineErrors(Hooks hooks) : hooks_(std::move(hooks)) {}

void TwoEngineErrors::reset(Kind kind, std::string executorPath) {
  kind_ = kind;
  executorPath_ = std::move(executorPath);
  state_ = State{};
  keptLocal_.clear();
  keptOne_.clear();
  keptTwo_.clear();
  seen_.clear();
  failedBackupFiles_.clear();
  skippedOne_.clear();
  skippedTwo_.clear();
  linesOne_.clear();
  linesTwo_.clear();
  runTextOne_.clear();
  runTextTwo_.clear();
}

void TwoEngineErrors::trace(const std::string& line) const {
  if (hooks_.trace) hooks_.trace(line);
}

// Local backup and restore share one text for both engines, so the engine number matters only
// online.
const std::string& TwoEngineErrors::keptText(int engine) const {
  if (!kind_.online()) return keptLocal_;
  return engine == 1 ? keptOne_ : keptTwo_;
}

bool TwoEngineErrors::countable(std::string_view line) const { return seen_.count(std::string(lineKey(line))) == 0; }

// One new line is enough to make the whole text new: with two seen lines and one unseen the answer
// is false. Text of blank lines alone counts as seen.
bool TwoEngineErrors::allSeen(std::string_view text) const {
  bool all = true;
  EngineLineAssembler::forEachLine(text, [&](std::string_view line) {
    if (!lineKey(line).empty() && countable(line)) all = false;
    return all;
  });
  return all;
}

void TwoEngineErrors::see(std::string_view text) {
  EngineLineAssembler::forEachLine(text, [&](std::string_view line) {
    if (!lineKey(line).empty()) seen_.emplace(lineKey(line));
    return true;
  });
}

// ----- While the engines run ---------------------------------------------------

void TwoEngineErrors::getError(std::string_view text, int engine, bool cancelled, FileCounts counts,
                               TwoEngineRetryFlags& retry) {
  // Each engine has its own assembler, so the unfinished line of one is never joined to text of
  // the other.
  EngineLineAssembler& lines = engine == 1 ? linesOne_ : linesTwo_;
  // Whole lines only: a phrase cut by a read boundary waits for its end.
  const std::string whole(lines.append(text));
  if (whole.empty()) return;
  // The run's text, for the pass at its end when its file is gone.
  std::string& run = engine == 1 ? runTextOne_ : runTextTwo_;
  // The size is tested before the piece is added, so the buffer can pass the limit by at most one
  // piece; later pieces are still classified, just not buffered.
  if (run.size() < kMaxErrorFileBytes) run += whole;
  handleChunk(whole, engine, cancelled, counts, retry);
}

void TwoEngineErrors::handleChunk(std::string_view raw, int engine, bool cancelled, FileCounts counts,
                                  TwoEngineRetryFlags& retry) {
  const std::string_view trimmed = trimmedOf(raw);
  if (trimmed.empty()) return;
  trace(std::string(raw));
  // Text already handled (this run's earlier pieces, or an earlier run's
  // error file) is neither counted nor reported again; its flags and its
  // retry still count (a retried engine that fails the same way asks again).
  const bool repeated = allSeen(trimmed);
  // The destructor marks the lines as seen on whichever return is taken. Marking them earlier
  // would make countable false for this very piece, and ParseERROR and reportFilesOf would then
  // pass over its failures.
  struct Seen {
    TwoEngineErrors& e;
    std::string_view text;
    ~Seen() { e.see(text); }
  } seenAtEnd{*this, trimmed};

  State& s = state_;
  const int status = hooks_.terminationStatus ? hooks_.terminationStatus(engine) : 0;
  // This check, the password flag and the quota check stand before the cancelled test, so a
  // cancelled run still records them.
  if (contains(raw, "encryption verification failed")) {
    s.isInCorrectEncryptionKey = true;
    if (!repeated) ++s.failureCount;
    return;
  }
  // No return here: the flag is set and the same piece goes on to be classified.
  if (contains(raw, "password mismatch")) s.isInCorrectPassword = true;
  if (contains(raw, "some files could not be transferred due to quota over limit") ||
      contains(raw, "[skipped-over limit]")) {
    s.vexloQuotaExceeded = true;
    if (hooks_.stopBothEngines) hooks_.stopBothEngines();
    return;
  }
  if (cancelled) return;
  // Once a critical error was reported this is true for each later piece, which then adds no
  // failure, retry or file report.
  if (handleCritialErrors(trimmed)) return;
  if (contains(trimmed, "account is under maintenance")) {
    s.accountUnderMaintenance = true;
    return;
  }
  if (contains(trimmed, "account has been blocked")) {
    s.accountBlocked = true;
    return;
  }
  if (contains(trimmed, "No space left on device") || contains(trimmed, "not enough free space on device")) {
    s.spaceError = true;
    return;
  }
  // Online, the same phrase is looked at only further down, after network failures and lines that
  // name failed files, so those take precedence there.
  if (!kind_.online() && contains(trimmed, "unauthorized user")) {
    s.unauthorizedUser = true;
    return;
  }
  const bool summary = contains(trimmed, "some files could not be transferred");
  const std::string_view text = summary ? engine_lines::cutAtTransferSummary(trimmed) : trimmed;

  // What the piece leads to. CountFile adds one failure and marks the named files, MarkFiles marks
  // without adding, Retry marks the engine instead. The first branch that matches decides, so
  // their order is part of the rule.
  enum class Next { CountFile, MarkFiles, Retry };
  Next next;
  if (kind_.online() && EngineRetryRule::isNetworkFailure(text)) {
    // Tested before ParseERROR, which would already have raised failureCount for files that the
    // retry may still send.
    next = Next::Retry;
  } else if (ParseERROR(text)) {
    next = Next::MarkFiles;  // the failures are counted already
  } else if (status == 0 && !engine_lines::asksForRetry(text)) {
    // The engine is running or ended cleanly. The piece adds one failure however many lines it
    // has: three unrecognised new lines take failureCount from 4 to 5.
    next = Next::CountFile;
  } else if (engine_lines::chunkNamesFailedFile(text, trimmed)) {
    next = Next::CountFile;
  } else if (text.empty() || s.accountUnderMaintenance || contains(text, "failed verification -- update") ||
             (summary && contains(text, "kovra error: some files could not be transferred"))) {
    next = Next::MarkFiles;
  } else if (kind_.online() && contains(text, "unauthorized user")) {
    s.unauthorizedUser = true;
    next = Next::MarkFiles;
  } else {
    next = Next::Retry;
  }
  if (next == Next::CountFile && isCountedAccount(kind_.userType) && !repeated) ++s.failureCount;
  // Repeated text gets here too; failedBackupFiles_ keeps the hook from being called twice for a
  // path.
  if (next != Next::Retry && kind_.userType == 1) markFailedFiles(raw);
  if (next == Next::Retry) markRetry(engine, raw, retry, false);
  if (repeated) return;

  // A restore logs one description for the whole piece and never reaches reportFilesOf, so the
  // file counts stay as they are.
  if (kind_.restore) {
    if (hooks_.sessionLog) hooks_.sessionLog(TarselOperationErrorDataModel::getErrorDescription(raw), true);
    return;
  }
  if (reportFilesOf(raw, engine, counts)) return;
  const std::string description = TarselOperationErrorDataModel::getErrorDescription(raw);
  if (description == "Error: Network is unreachable") ++s.networkErrorCount;
  // The first network error is logged, at count 1. From the second on the count is above 1, and
  // this silences every later description, not just those about the network, until reset.
  if (s.networkErrorCount <= 1 && description != "Error: some files could not be transferred" && hooks_.sessionLog)
    hooks_.sessionLog(description, false);
}

void TwoEngineErrors::markRetry(int engine, std::string_view raw, TwoEngineRetryFlags& retry, bool errorFile) {
  retry.mark(engine);
  const std::string which = engine == 1 ? "Engine one" : "Engine two";
  trace(which + (errorFile ? " encountered an error in parseErrorFileForOnlineBackup  - (" : " encountered an error  - (") +
        std::string(raw) + ") ");
}

void TwoEngineErrors::markFailedFiles(std::string_view raw) {
  EngineLineAssembler::forEachLine(raw, [&](std::string_view line) {
    std::optional<std::string> path = engine_lines::pathInBrackets(line);
    if (!path) return true;
    // A de-duplicating entry names "PATH$$$SEEK$$$CHECKSUM": the path is the key.
    if (const std::size_t cut = path->find("$$$"); cut != std::string::npos) path->resize(cut);
    // Bracketed text without a slash is not taken for a path.
    if (path->empty() || path->find('/') == std::string::npos) return true;
    if (!failedBackupFiles_.insert(*path).second) return true;
    if (hooks_.markFailedFile) hooks_.markFailedFile(*path, kind_.localBackup ? "Local" : "Online");
    return true;
  });
}

// Reports each file named by a line not seen before, and takes vanished files out of the caller's
// counts. False means no such file was found, and the caller then logs a general description
// instead.
bool TwoEngineErrors::reportFilesOf(std::string_view raw, int engine, FileCounts counts) {
  // file -> reason, in the order first named; a later line for a file
  // replaces its reason.
  std::vector<std::pair<std::string, std::string>> reasons;
  EngineLineAssembler::forEachLine(raw, [&](std::string_view line) {
    if (!countable(line)) return true;
    auto pair = engine_lines::fileReasonOf(line);
    if (!pair) return true;
    auto at = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == pair->first; });
    if (at != reasons.end()) at->second = std::move(pair->second);
    else reasons.push_back(std::move(*pair));
    return true;
  });
  if (reasons.empty()) return false;
  State& s = state_;
  const std::string time = upper(hooks_.sessionTime ? hooks_.sessionTime() : std::string());
  auto& skipped = engine == 1 ? skippedOne_ : skippedTwo_;
  for (const auto& [file, reason] : reasons) {
    if (hooks_.fileError) hooks_.fileError("Error Info: [" + time + "] " + file + " " + reason, file);
    const bool vanished = reason == "Reason: No such file or directory" || reason == "Reason: Path not Found" ||
                          equalsIgnoringCase(reason, "Reason: file name too long");
    if (!vanished || !isCountedAccount(kind_.userType)) continue;
    // Online, a file is taken out once per engine and batch, even if several different lines name
    // it; newBatch opens it for counting again.
    if (kind_.online() && !skipped.insert(file).second) continue;
    ++s.tempFileCount;
  }
  const std::string counts0 = std::to_string(s.failureCount) + " mTempFileCount " + std::to_string(s.tempFileCount);
  trace(kind_.online() ? "Two Before mFailureCount " + counts0 : "Two Before Decrement mFailureCount " + counts0 + " ");
  // While the counts are not final, tempFileCount is carried over to a later call. With 3 vanished
  // files, a count of 10 becomes 7 and a count of 2 becomes 0.
  if (counts.shouldDecreaseCount && s.tempFileCount != 0) {
    const std::uint64_t t = static_cast<std::uint64_t>(s.tempFileCount);
    // Never below none.
    for (std::uint64_t* c : {counts.filesConsideredforOp, counts.filesConsideredforBackup})
      if (c) *c = *c > t ? *c - t : 0;
    // Vanished files are taken back from the failures only outside online backup, where ParseERROR
    // counted them; online it leaves them out from the start. 5 failures less 2 give 3, but 1 less
    // 2 would be negative, so 1 stays.
    if (!kind_.online() && s.failureCount - s.tempFileCount >= 0) s.failureCount -= s.tempFileCount;
    s.tempFileCount = 0;
  }
  if (kind_.online())
    trace("Two After mFailureCount " + std::to_string(s.failureCount) + " mTempFileCount " +
          std::to_string(s.tempFileCount));
  return true;
}

// ----- Classifiers -------------------------------------------------------------

bool TwoEngineErrors::ParseERROR(std::string_view text) {
  State& s = state_;
  bool recognised = false;
  bool decided = false;
  EngineLineAssembler::forEachLine(text, [&](std::string_view line) {
    // After one of these account codes any further line is accepted unread: nothing more is
    // counted, and the caller takes the text as recognised.
    if (s.errorCode == 1001 || s.errorCode == 1003 || s.errorCode == 1004 || s.errorCode == 1006) {
      decided = true;
      return false;
    }
    if (engine_lines::namesFailedFile(line)) {
      // Set even when the line is not counted, so that a failure met before is still recognised
      // and does not end up as a retry.
      recognised = true;
      // Each line counts once per operation, however often it comes again.
      if (countable(line) && (!kind_.online() || !engine_lines::namesVanishedFile(line))) ++s.failureCount;
    }
    // An account code ends the pass. Failures counted on earlier lines stay, later lines are not
    // looked at.
    if (const auto code = engine_lines::firstCode(engine_lines::accountCodeRows(), line)) {
      s.errorCode = *code;
      s.codeDescription = TarselOperationErrorDataModel::getErrorDescription(line);
      if (*code == 1004) s.accountUnderMaintenance = true;
      decided = true;
      return false;
    }
    if (engine_lines::isRecognisedLine(line)) {
      recognised = true;
      if (contains(line, "ERROR:") && contains(line, "out of memory")) trace("ERROR: out of memory from server");
    }
    return true;
  });
  return decided || recognised;
}

bool TwoEngineErrors::handleCritialErrors(std::string_view text) {
  State& s = state_;
  if (s.criticalErrorCalledOnce) return true;
  const auto code = engine_lines::firstCode(engine_lines::criticalCodeRows(), text);
  if (!code) return false;
  s.errorCode = *code;
  // Set before the hook is called, so a call that leads back here finds the error already
  // reported.
  s.criticalErrorCalledOnce = true;
  if (hooks_.critical) hooks_.critical(*code, TarselOperationErrorDataModel::getErrorDescription(text));
  return true;
}

// ----- When a run ends -----------------------------------------------------------

void TwoEngineErrors::parseErrorFileforEngine(int engine, const std::string& errorFile, bool cancelled,
                                              TwoEngineRetryFlags& retry) {
  // The engine's runner removes its files when the run ends, after handing
  // on every line: the run's text as it came stands in for a file that is gone.
  std::string raw = std::exchange(engine == 1 ? runTextOne_ : runTextTwo_, std::string());
  if (!errorFile.empty()) {
    // Read first, then removed, even if the read failed. Only a successful, non-empty read
    // replaces the buffered text; the error code keeps a failed removal from throwing.
    auto read = readUntrustedFile(errorFile, kMaxErrorFileBytes);
    std::error_code ec;
    std::filesystem::remove(errorFile, ec);
    if (read.isOk() && !read.value().empty()) raw = std::move(read.value());
  }
  if (raw.empty()) {
    // An engine that died without a word (a crash, the kernel's out-of-memory
    // kill) did not finish its batch: without a retry the run would end as a
    // success with those files never sent.
    const int status = cancelled || !hooks_.terminationStatus ? 0 : hooks_.terminationStatus(engine);
    if (status != 0)
      markRetry(engine, "the engine ended with status " + std::to_string(status) + " and no error text", retry, true);
    return;
  }
  const std::string_view trimmed = trimmedOf(raw);
  trace(std::string(trimmed));
  // Only the copy to be kept is rewritten. The checks below need the engine's own wording.
  const std::string kept = logline::replaceIgnoringCase(raw, "kovra", executorPath_);
  State& s = state_;
  // A cancelled run leaves before its text is classified, marked as seen or kept.
  if (cancelled) {
    trace("End of parseErrorFileforEngine  ");
    return;
  }
  // Must be taken before see below. Lines that already came through getError are in seen_, so a
  // file that merely repeats them adds no failure.
  const bool anyNew = !allSeen(trimmed);
  const int status = hooks_.terminationStatus ? hooks_.terminationStatus(engine) : 0;
  if (contains(trimmed, "account is under maintenance")) {
    s.accountUnderMaintenance = true;
    // Drops the retries that pieces asked for while the engine ran. Unlike in handleChunk, these
    // account and space checks do not return: the text is still classified and kept.
    retry.clearAll();
  }
  if (contains(trimmed, "account is blocked")) {
    s.accountBlocked = true;
    retry.clearAll();
  }
  if (contains(trimmed, "No space left on device")) {
    s.spaceError = true;
    retry.clearAll();
  }
  const std::string_view text =
      contains(trimmed, "some files could not be transferred") ? engine_lines::cutAtTransferSummary(trimmed) : trimmed;
  bool retryIt = false;
  if (contains(text, "unauthorized user")) {
    s.unauthorizedUser = true;
  } else if (kind_.online() && EngineRetryRule::isNetworkFailure(text)) {
    retryIt = true;
  } else if (ParseERROR(text)) {
  } else if (status != 0 || engine_lines::asksForRetry(text)) {
    retryIt = true;
  } else if (anyNew && isCountedAccount(kind_.userType)) {
    // One failure for the whole file, and only if it holds a new line and the engine ended with
    // status 0.
    ++s.failureCount;
  }
  if (retryIt) markRetry(engine, raw, retry, true);
  else if (kind_.userType == 1) markFailedFiles(raw);
  see(trimmed);
  keep(engine, kept);
  trace("End of parseErrorFileforEngine  ");
}

void TwoEngineErrors::keep(int engine, std::string_view raw) {
  const bool online = kind_.online();
  std::string& kept = !online ? keptLocal_ : engine == 1 ? keptOne_ : keptTwo_;
  // The newline closes the last line of an online run, so parseError does not read it as one with
  // the first line of the next run.
  const std::string piece = online ? std::string(raw) + "\n" : std::string(raw);
  // The same text of two runs is kept once.
  if (const std::size_t at = kept.find(piece); at != std::string::npos) kept.erase(at, piece.size());
  // Erasing and appending moves repeated text to the end: runs A, B, A leave B, A. parseError lets
  // the last match decide, so the latest run prevails.
  kept += piece;
  if (online && hooks_.daemonTrace)
    hooks_.daemonTrace(std::string(engine == 1 ? "Engine one" : "Engine two") + " encountered an error  - (" +
                       std::string(raw) + ")");
}

// The seen lines stay, so only a line not met before can count such a file again.
void TwoEngineErrors::newBatch(int engine) { (engine == 1 ? skippedOne_ : skippedTwo_).clear(); }

void TwoEngineErrors::parseError() {
  if (!kind_.online()) {
    keptLocal_.clear();
    return;
  }
  std::string collected;
  // The kept texts are emptied as they are taken, so a second call counts nothing twice. Engine
  // two's text comes last, and its last match therefore overrides engine one's code.
  if (!keptOne_.empty()) collected = std::exchange(keptOne_, std::string());
  if (!keptTwo_.empty()) collected += "\n" + std::exchange(keptTwo_, std::string());
  if (collected.empty()) return;
  State& s = state_;
  EngineLineAssembler::forEachLine(collected, [&](std::string_view line) {
    const auto code = engine_lines::firstCode(engine_lines::endOfRunCodeRows(), line);
    if (!code) return true;
    // Code 0 stands for an unauthorized user here: it sets the flag and leaves an errorCode found
    // earlier in place.
    if (*code == 0) {
      s.unauthorizedUser = true;
      return true;
    }
    if (*code == 1004) s.accountUnderMaintenance = true;
    if (*code == engine_lines::kCodeVerificationFailed) {
      // Counted for every matching line without asking seen_, unlike the failures in ParseERROR.
      ++s.failureCount;
      if (TarselOperationErrorDataModel::updateVerificationFailed(line)) ++s.verificationFailedCount;
    } else {
      s.codeDescription = TarselOperationErrorDataModel::getErrorDescription(line);
    }
    // The last matching line decides the code.
    s.errorCode = *code;
    return true;
  });
}

}  // namespace tarsel
