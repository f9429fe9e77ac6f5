/*
 * Sorts engine error text by fixed phrases and takes codes, file names and reasons out of it. For
 * a per-file line the path runs from flagsOf through splitErrorLine and generalPair to
 * describeFileError, while fileReasonOf does its own splitting and gives file and reason in one
 * call. Some phrase tests ignore case and others do not, so the same line can pass one test and
 * fail a similar one. Nothing is remembered between calls; text carried over from an earlier read
 * has to be handed in by the caller. The file system is consulted only through stat, for a file's
 * size or to tell whether a path is a folder.
 */
#include "daemon/operations/engine/EngineErrorLines.h"

#include <sys/stat.h>

#include <cmath>
#include <initializer_list>
#include <limits>

#include "daemon/operations/engine/EngineLineAssembler.h"
#include "daemon/operations/engine/EngineText.h"
#include "foundation/process/EngineRetryRule.h"

namespace tarsel::engine_lines {

namespace {

using engine_text::contains;
using engine_text::containsCaseInsensitive;
using engine_text::hasPrefix;

bool anyCaseInsensitive(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (containsCaseInsensitive(text, p)) return true;
  }
  return false;
}

bool anyExact(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// The result is a view into `text`; without a newline it is the whole text.
std::string_view firstLine(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

}  // namespace

// Tries the piece alone, then the previous last line alone, then both joined. The caller's model
// takes over the joined result only when that gives a code.
bool applyCriticalTable(TarselOperationErrorDataModel& model, std::string_view previousLastLine,
                        std::string_view piece) {
  model.erroCodeAndDescriptionForCriticalError(piece);
  if (model.errorCode() != 0) return true;
  if (previousLastLine.empty()) return false;
  // A separate model keeps this probe from leaving its code in the caller's. If the old line
  // matches by itself, its code belongs to the earlier piece, and reporting it here would count
  // one message twice.
  TarselOperationErrorDataModel alone;
  alone.erroCodeAndDescriptionForCriticalError(previousLastLine);
  if (alone.errorCode() != 0) return false;  // already decided with the previous piece
  // Only the first line of the new piece can complete a phrase begun in the previous one, so
  // nothing further is joined. The "\r" is trimmed so that it cannot stand inside or after the
  // phrase.
  std::string joined(previousLastLine);
  joined.push_back('\n');
  joined.append(engine_text::trimSet(firstLine(piece), "\r"));
  TarselOperationErrorDataModel across;
  across.erroCodeAndDescriptionForCriticalError(joined);
  if (across.errorCode() == 0) return false;
  model.setErrorCode(across.errorCode());
  model.setErrorDescription(across.errorDescription());
  return true;
}

// Returns a view into `text`, so the caller's buffer must outlive the result. Whatever follows the
// summary is dropped with it.
std::string_view cutAtTransferSummary(std::string_view text) {
  if (!containsCaseInsensitive(text, "some files could not be transferred")) return text;
  std::size_t at = text.find("kovra error: some files could not be transferred");
  return at == std::string_view::npos ? text : text.substr(0, at);
}

bool holdsNetworkError(std::string_view text) { return EngineRetryRule::classify(text).any(); }

// These phrases are matched with exact case. asksForRetry keeps its own list, with "kovra error:"
// including the colon and "Connection refused" with a capital, so a change to one list does not
// reach the other.
bool holdsRetryError(std::string_view text, bool universal) {
  if (anyExact(text, {"kovra error", "Operation timed out", "nodename nor servname provided, or not known",
                      "hostname nor servname provided, or not known", "failed to connect", "connection refused",
                      "software caused connection abort"})) {
    return true;
  }
  return universal && contains(text, "timeout in data send/receive");
}

bool holdsFailureSkipError(std::string_view text) {
  // The long-name phrase alone ignores case, since the system's own message begins with a capital
  // "File".
  return anyExact(text, {"No such file or directory", "SFERROR", "IOERROR", "mkstemp", "Directory not empty",
                         "A file name with the same directory name already exists"}) ||
         containsCaseInsensitive(text, "file name too long");
}

// "Path not Found" is tested first, so a line that holds both phrases gets kCodePathNotFound.
std::int64_t missingPathCode(std::string_view line) {
  if (containsCaseInsensitive(line, "Path not Found")) return TarselOperationErrorDataModel::kCodePathNotFound;
  if (containsCaseInsensitive(line, "No such file or directory"))
    return TarselOperationErrorDataModel::kCodeFileDoesNotExist;
  return 0;
}

bool setPerFileError(TarselOperationErrorDataModel& model, std::string_view line, std::string fileName,
                     const std::string& description) {
  model.setErrorFileName(std::move(fileName));
  model.setErrorDescription(description.empty() ? std::string(line) : description);
  model.setFailureType(TarselOperationErrorDataModel::kFailureFile);
  const std::int64_t code = missingPathCode(line);
  // A code of 0 is not written, so a line without a missing path leaves the model's present code
  // as it was, although file name, description and failure type have been replaced.
  if (code != 0) model.setErrorCode(code);
  return code != 0;
}

// Inside the callback, returning true goes on to the next line and false ends the walk. When
// `stop` ends it early, the answer gathered so far is still returned.
bool walkKnownErrorLines(std::string_view text, const KnownErrorWalk& walk) {
  bool answer = false;
  EngineLineAssembler::forEachLine(text, [&](std::string_view line) {
    if (walk.stop && walk.stop()) return false;
    if (engine_text::trimSet(line, " \t").empty()) return true;
    if (containsCaseInsensitive(line, "kovra:(Directory) A file name with the same directory name already exists")) {
      answer = true;
      return true;
    }
    if (containsCaseInsensitive(line, "file name too long")) {
      auto path = engine_text::pathvalueForError(line);
      // Passing over the line means neither `record` nor the answer sees it. With rootedFolderToo
      // a path "a/b" is also tried as "/a/b/". If no folder is found, the line goes on to `record`
      // like any other.
      if (path && (isDirectory(*path) || (walk.rootedFolderToo && isDirectory("/" + *path + "/")))) return true;
    }
    // `record` runs before isPerFileLine is asked, so it is called for every line that gets this
    // far; without a `record` only the line's own wording decides.
    const bool recorded = walk.record && walk.record(line);
    if (recorded || isPerFileLine(line)) answer = true;
    return true;
  });
  return answer;
}

bool isPerFileLine(std::string_view line) {
  return anyCaseInsensitive(line, {"file name too long", "No such file or directory", "Path not Found", "not a file",
                                   "Permission denied", "operation not permitted"}) ||
         (containsCaseInsensitive(line, "write failed on") && containsCaseInsensitive(line, "kovra")) ||
         (containsCaseInsensitive(line, "kovra error") && containsCaseInsensitive(line, "error in file IO")) ||
         (containsCaseInsensitive(line, "ERROR:") && containsCaseInsensitive(line, "out of memory"));
}

bool hasPerFileMarker(std::string_view line, bool withWriteFailed, bool withInvalidEntry) {
  if (anyCaseInsensitive(line, {"SFERROR", "IOERROR", "mkstemp", "Directory not empty", "error in file write",
                                "A file name with the same directory name already exists", "file name too long",
                                "delete_file: rmdir", "No such file or directory", "Path not Found",
                                "skipping non-regular"})) {
    return true;
  }
  if (withWriteFailed && containsCaseInsensitive(line, "write failed on") &&
      containsCaseInsensitive(line, "file too large")) {
    return true;
  }
  return withInvalidEntry && containsCaseInsensitive(line, "invalid entry found in --files-from file");
}

// The flags are independent and several can be set for one line. IOERROR, SFERROR and "error in
// file write" count only at the very start and in exact case; the other phrases count anywhere, in
// any case.
LineFlags flagsOf(std::string_view line) {
  LineFlags f;
  f.ioOrSfError = hasPrefix(line, "IOERROR") || hasPrefix(line, "SFERROR");
  f.errorInFileWrite = hasPrefix(line, "error in file write");
  f.fileNameTooLong = containsCaseInsensitive(line, "file name too long");
  f.directoryNotEmpty =
      containsCaseInsensitive(line, "Directory not empty") || containsCaseInsensitive(line, "delete_file: rmdir");
  f.sameDirectoryName = containsCaseInsensitive(line, "A file name with the same directory name already exists");
  f.noSuchFile = containsCaseInsensitive(line, "No such file or directory");
  f.skippingNonRegular = containsCaseInsensitive(line, "skipping non-regular");
  f.writeFailedTooLarge =
      containsCaseInsensitive(line, "write failed on") && containsCaseInsensitive(line, "file too large");
  return f;
}

std::vector<std::string> splitErrorLine(std::string_view line, const LineFlags& flags, bool everyComma) {
  // The separators are tried from the most specific to the loosest, and a later one is used only
  // while the line is still in one piece.
  std::vector<std::string_view> pieces = engine_text::split(line, ", :");
  if (pieces.size() == 1) {
    if (contains(line, " (in mervo), Reason:")) {
      pieces = engine_text::split(line, " (in mervo), Reason:");
    } else if (flags.errorInFileWrite) {
      pieces = engine_text::split(line, "for");
    } else if (everyComma) {
      pieces = engine_text::split(line, ", ");
    } else {
      // Cutting at the last ", " keeps commas inside the path: "[/a, b/c.txt], Permission denied"
      // gives "[/a, b/c.txt]" and "Permission denied", where everyComma would give three pieces.
      std::size_t at = line.rfind(", ");
      if (at != std::string_view::npos) pieces = {line.substr(0, at), line.substr(at + 2)};
    }
  }
  // The pieces are copied into strings, so the result does not depend on the lifetime of `line`.
  return {pieces.begin(), pieces.end()};
}

std::optional<std::pair<std::string, std::string>> generalPair(const std::vector<std::string>& pieces,
                                                               const LineFlags& flags) {
  if (pieces.size() < 2) return std::nullopt;
  // An "error in file write" line names the reason first and the path second; the other shapes
  // have them the other way round. Pieces after the second are ignored.
  const std::string& pathPiece = flags.errorInFileWrite ? pieces[1] : pieces[0];
  std::string reason = flags.errorInFileWrite ? pieces[0] : pieces[1];
  auto path = engine_text::pathvalueForError(pathPiece);
  if (!path) return std::nullopt;
  if (!hasPrefix(reason, "Reason:")) reason = "Reason:" + reason;
  return std::make_pair(std::move(reason), std::move(*path));
}

std::string describeFileError(const std::string& reason, const std::string& path, const std::string& time) {
  // Searched for anywhere in the reason rather than at its start, because generalPair puts
  // "Reason:" in front of it.
  if (containsCaseInsensitive(reason, "error in file write")) {
    std::optional<double> size;
    struct stat st {};
    // When the path is empty or stat fails, the size stays unset instead of becoming 0, so an
    // unknown size is not passed on as an empty file.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) size = static_cast<double>(st.st_size);
    return "[Error] [" + time + "] File: " + path + ", " + reason +
           "  File size: " + engine_text::formatedFileSizeAsString(size) +
           " Description: The destination drive format is of FAT32, so it can backup files only up to 4 GB in size.";
  }
  return "Error Info: [" + time + "] " + path + " " + reason;
}

// A bracketed value "/d/f.txt:10:abc$77" gives path "/d/f.txt", checksum "abc" and fullPathSeekId
// "77". Without a colon the whole value is the path and the tail is empty; without a "$" both ids
// get the same text. front() and back() need split to return at least one piece even for an empty
// tail.
InvalidEntry invalidEntryParts(std::string_view line) {
  InvalidEntry out;
  std::string value = engine_text::pathvalueForError(line).value_or(std::string());
  std::string_view v = value;
  std::size_t firstColon = v.find(':');
  out.path = std::string(v.substr(0, firstColon));
  std::string_view tail;
  if (std::size_t lastColon = v.rfind(':'); lastColon != std::string_view::npos) tail = v.substr(lastColon + 1);
  auto parts = engine_text::split(tail, "$");
  out.fullPathSeekId = std::string(parts.back());
  out.checksum = std::string(parts.front());
  return out;
}

std::span<const CodeRow> criticalCodeRows() {
  // Static storage keeps the returned span valid after the call.
  static constexpr CodeRow kRows[] = {
      {"@ERROR: account has been cancelled", 1001},
      {"Invalid device id", 1007},
      {"@ERROR: failed to get the device information", 1007},
      {"@ERROR: account has been expired", 1001},
      {"password mismatch", 1005},
      {"device is deleted/removed.", 1009},
      {"encryption verification failed", 1008},
  };
  return kRows;
}

namespace {
// The end-of-run order; the account rows are the same phrases in the same
// order, without the leading "unauthorized user" (a flag, not a code: 0) and
// the closing verification row.
constexpr CodeRow kEndOfRunRows[] = {
    {"unauthorized user", 0},
    {"account is under maintenance", 1004},
    {"@ERROR: account has been cancelled", 1001},
    {"Invalid device id", 1007},
    {"@ERROR: failed to get the device information", 1007},
    {"device is deleted/removed.", 1009},
    {"encryption verification failed", 1008},
    {"@ERROR: account has been blocked", 1006},
    {"@ERROR: protocol version mismatch", 1003},
    {"failed verification -- update", kCodeVerificationFailed},
};
}  // namespace

// Skips row 0 and takes rows 1 to 8 of the ten, from "account is under maintenance" to "protocol
// version mismatch". Adding, removing or moving a row means adjusting these two numbers.
std::span<const CodeRow> accountCodeRows() { return std::span<const CodeRow>(kEndOfRunRows).subspan(1, 8); }

std::span<const CodeRow> endOfRunCodeRows() { return kEndOfRunRows; }

// A returned 0 is a match and differs from none. A text with both "unauthorized user" and "@ERROR:
// account has been blocked" gives 0 with the end-of-run rows but 1006 with the account rows, so
// callers must test for a value, not for non-zero.
std::optional<std::int32_t> firstCode(std::span<const CodeRow> rows, std::string_view text) {
  for (const CodeRow& row : rows)
    if (contains(text, row.phrase)) return row.code;
  return std::nullopt;
}

bool namesFailedFile(std::string_view line) {
  return anyExact(line, {"failed: No such file or directory", "SFERROR", "IOERROR", "mkstemp"}) ||
         containsCaseInsensitive(line, "file name too long") ||
         containsCaseInsensitive(line, "failed: Directory not empty");
}

// Overlaps with namesFailedFile: a line with "failed: No such file or directory" or a long name
// answers true to both, while "Path not Found" answers true only here.
bool namesVanishedFile(std::string_view line) {
  return containsCaseInsensitive(line, "file name too long") ||
         anyExact(line, {"No such file or directory", "Path not Found"});
}

// Apart from the long-name phrase the case must match, so "permission denied" in small letters is
// not recognised here, though isPerFileLine accepts it.
bool isRecognisedLine(std::string_view line) {
  return containsCaseInsensitive(line, "File name too long") || contains(line, "No space left on device") ||
         (contains(line, "write failed on") && contains(line, "kovra")) ||
         (contains(line, "kovra error") && contains(line, "error in file IO")) ||
         (contains(line, "mkdir") && contains(line, "failed: No such file or directory")) ||
         anyExact(line, {"not enough free space on device", "not a file"}) ||
         (contains(line, "Permission denied") && contains(line, "kovra") &&
          (contains(line, "failed to stat") || contains(line, "failed:"))) ||
         anyExact(line, {"No such file or directory", "Path not Found", "Permission denied"}) ||
         (contains(line, "ERROR:") && contains(line, "out of memory"));
}

bool asksForRetry(std::string_view text) {
  return anyExact(text, {"kovra error:", "Operation timed out", "nodename nor servname provided, or not known",
                         "failed to connect", "Connection refused"});
}

bool chunkNamesFailedFile(std::string_view text, std::string_view trimmed) {
  return anyExact(text, {"failed: No such file or directory", "SFERROR", "IOERROR", "mkstemp"}) ||
         containsCaseInsensitive(text, "file name too long") || contains(trimmed, "failed: Directory not empty");
}

// Taking the outermost pair keeps brackets within a name: "[/a[1]/b.txt]" gives "/a[1]/b.txt". An
// empty pair "[]" gives an empty string, not none.
std::optional<std::string> textBetween(std::string_view line, char open, char close) {
  const std::size_t first = line.find(open);
  const std::size_t last = line.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return std::nullopt;
  return std::string(line.substr(first + 1, last - first - 1));
}

std::optional<std::pair<std::string, std::string>> fileReasonOf(std::string_view line) {
  // For "IOERROR [/a/b.txt], Permission denied" only the last separator applies, giving file
  // "/a/b.txt" and reason "Reason:Permission denied". A missing bracket, an empty file or an empty
  // reason gives none.
  auto split = [&]() -> std::optional<std::pair<std::string, std::string>> {
    std::vector<std::string_view> fields = engine_text::split(line, ", :");
    if (fields.size() == 1) {
      if (contains(line, " (in mervo), Reason:")) {
        fields = engine_text::split(line, " (in mervo), Reason:");
      } else {
        fields = engine_text::split(line, ", ");
      }
    }
    if (fields.size() < 2) return std::nullopt;
    const std::string_view first = fields[0];
    const std::size_t open = first.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = first.rfind(']');
    if (close == std::string_view::npos || close <= open) return std::nullopt;
    std::string file(first.substr(open + 1, close - open - 1));
    std::string reason(fields[1]);
    if (file.empty() || reason.empty()) return std::nullopt;
    if (!hasPrefix(reason, "Reason:")) reason = "Reason:" + reason;
    return std::make_pair(std::move(file), std::move(reason));
  };
  if (hasPrefix(line, "error in file write")) return split();
  // Tested before the IOERROR and SFERROR prefixes, so such a line with a long name gets this
  // fixed reason and its name from getVexloOutFileName.
  if (containsCaseInsensitive(line, "file name too long")) {
    std::string name = engine_text::getVexloOutFileName(line);
    if (name.empty()) return std::nullopt;
    return std::make_pair(std::move(name), std::string("Reason: file name too long"));
  }
  // Both phrases are required here, in exact case, whereas flagsOf sets directoryNotEmpty for
  // either one.
  const bool directoryNotEmpty = contains(line, "Directory not empty") && contains(line, "delete_file: rmdir");
  if (directoryNotEmpty) {
    std::string name = engine_text::getVexloOutFileName(line);
    if (name.empty()) return std::nullopt;
    return std::make_pair(std::move(name), std::string("Reason: Directory not empty"));
  }
  if (hasPrefix(line, "IOERROR") || hasPrefix(line, "SFERROR")) return split();
  return std::nullopt;
}

std::int64_t sizeValue(std::string_view text) {
  double v = engine_text::numberValue(text);
  constexpr double kMax = 9.2e18;
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0 together with values at or below -9.2e18.
  if (!(v > -kMax)) return 0;
  // Converting a double outside the range of int64 is undefined, so large values are held at
  // 9.2e18, just below the largest int64. Fractions are cut off: 12.7 becomes 12.
  if (v >= kMax) return static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(v);
}

// stat follows symbolic links, so a link to a folder counts as a folder. An empty path or a failed
// stat gives false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tarsel::engine_lines
