#pragma once
// The substring lists and line shapes of the engine's error text, shared by
// the engine error parser and the universal error parser. Pure functions.

#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/operations/errors/TarselOperationErrorDataModel.h"

namespace tarsel::engine_lines {

// Critical-error table over a piece of text. When the piece alone matches no
// row, a phrase that runs from the previous piece's last line into this
// piece's first line is looked for too (a read boundary may fall between the
// two lines of a two-line message). True when the model got a code.
bool applyCriticalTable(TarselOperationErrorDataModel& model, std::string_view previousLastLine,
                        std::string_view piece);
// The text before the engine's closing "kovra error: some files could not be
// transferred" summary, when the text holds that summary (ignoring case).
std::string_view cutAtTransferSummary(std::string_view text);

bool holdsNetworkError(std::string_view text);
// `universal` adds "timeout in data send/receive".
bool holdsRetryError(std::string_view text, bool universal);
bool holdsFailureSkipError(std::string_view text);
// The code of a line that names a missing path: kCodePathNotFound for "Path
// not Found", else kCodeFileDoesNotExist for "No such file or directory"
// (ignoring case); 0 for any other line.
std::int64_t missingPathCode(std::string_view line);
// A per-file error line in `model`: its file, its description (the line
// itself when `description` is empty), a file failure, and the code of a
// missing path. True when the line names a missing path: the caller decides
// whether that failure is skipped.
bool setPerFileError(TarselOperationErrorDataModel& model, std::string_view line, std::string fileName,
                     const std::string& description);
// The line walk of both error parsers over a text of known (per-file) errors.
// Blank lines carry nothing; the engine's "same directory name" note counts as
// dealt with; a "file name too long" line about a folder is passed over (the
// engine complains about folders whose own name is long; they were handled).
// Every other line goes to `record`. True when a line was dealt with: the
// note, a line `record` took, or a per-file line.
struct KnownErrorWalk {
  std::function<bool()> stop;  // looked at before each line
  // The folder of a long-name line is also looked for as "/<path>/".
  bool rootedFolderToo = false;
  std::function<bool(std::string_view line)> record;
};
bool walkKnownErrorLines(std::string_view text, const KnownErrorWalk& walk);
// A line that by itself is a per-file error the operation has dealt with.
bool isPerFileLine(std::string_view line);
bool hasPerFileMarker(std::string_view line, bool withWriteFailed, bool withInvalidEntry);

struct LineFlags {
  bool ioOrSfError = false;      // begins "IOERROR" or "SFERROR"
  bool errorInFileWrite = false; // begins "error in file write"
  bool fileNameTooLong = false;
  bool directoryNotEmpty = false;  // or "delete_file: rmdir"
  bool sameDirectoryName = false;
  bool noSuchFile = false;
  bool skippingNonRegular = false;
  bool writeFailedTooLarge = false;  // "write failed on" with "file too large"
  bool anyPerFileShape(bool withWriteFailed = true) const {
    return ioOrSfError || errorInFileWrite || fileNameTooLong || directoryNotEmpty || sameDirectoryName ||
           noSuchFile || skippingNonRegular || (withWriteFailed && writeFailedTooLarge);
  }
};
LineFlags flagsOf(std::string_view line);

// Pieces of an error line: split at ", :"; when that does not split it, at
// " (in mervo), Reason:", else at "for" for an "error in file write" line,
// else at the last ", " (or at every ", " with `everyComma`).
std::vector<std::string> splitErrorLine(std::string_view line, const LineFlags& flags, bool everyComma);
// (reason, path) of a split line; the path is the bracketed part of the
// path piece, none when it has none. The reason starts with "Reason:".
std::optional<std::pair<std::string, std::string>> generalPair(const std::vector<std::string>& pieces,
                                                               const LineFlags& flags);

// The log text of a per-file error: the FAT32 size note for a failed write
// to the destination drive, "Error Info: [time] path reason" otherwise.
std::string describeFileError(const std::string& reason, const std::string& path, const std::string& time);

struct InvalidEntry {
  std::string path;            // the bracketed part before its first ":"
  std::string fullPathSeekId;  // last "$" part after the last ":"
  std::string checksum;        // first "$" part after the last ":"
};
InvalidEntry invalidEntryParts(std::string_view line);

// A link record of the link engine's error text, taken apart.
struct LinkRecord {
  std::string path;
  std::string status;
  std::string checksum;
  std::string modificationTime;  // epoch seconds, text
  std::string size;
  std::string fileSeekId;
  std::string folderSeekId;
  std::string fullPathSeekId;
  bool complete = false;  // all six "$" parts were there
};
// None when the record parser rejects the line.
std::optional<LinkRecord> parseLinkRecord(std::string_view line);

// ----- The two-engine managers' tables -----
// Rows are tried top to bottom; the first whose phrase the text holds wins.
// Phrases are exact (case-sensitive) unless a row says otherwise.
struct CodeRow {
  std::string_view phrase;
  std::int32_t code;
};
// Critical errors reported at once while the engines run.
std::span<const CodeRow> criticalCodeRows();
// Account-level codes of a classified line.
std::span<const CodeRow> accountCodeRows();
// The end-of-run pass over an online backup's kept error text ("failed
// verification -- update" is the file-verification row, code 1002).
std::span<const CodeRow> endOfRunCodeRows();
inline constexpr std::int32_t kCodeVerificationFailed = 1002;
// The code of the first row `text` holds; none when no row matches.
std::optional<std::int32_t> firstCode(std::span<const CodeRow> rows, std::string_view text);

// A line about one failed file: "failed: No such file or directory", "file
// name too long" (any case), "SFERROR", "IOERROR", "mkstemp" or "failed:
// Directory not empty" (any case).
bool namesFailedFile(std::string_view line);
// A failed file that vanished or whose name is too long: not counted as a
// failure by an online backup's line walk.
bool namesVanishedFile(std::string_view line);
// The other recognised per-file and destination lines (no space, write
// failures, missing paths, permissions, out of memory).
bool isRecognisedLine(std::string_view line);
// Texts that make the engine be retried when they come from a run that
// failed or still runs: "kovra error:", "Operation timed out", a failed name
// lookup, "failed to connect", "Connection refused".
bool asksForRetry(std::string_view text);
// The texts of one failed file within a chunk (the chunk handler's test).
bool chunkNamesFailedFile(std::string_view text, std::string_view trimmed);

// The text between the first `open` and the last `close` after it; none when
// either is missing or they are in the wrong order.
std::optional<std::string> textBetween(std::string_view line, char open, char close);
// The text between the first "[" and the last "]" after it.
inline std::optional<std::string> pathInBrackets(std::string_view line) { return textBetween(line, '[', ']'); }
// The per-file reason of one error line: (file, reason) when the line is an
// "error in file write", long-name, "Directory not empty"/"delete_file: rmdir"
// or IOERROR/SFERROR line that gives both.
std::optional<std::pair<std::string, std::string>> fileReasonOf(std::string_view line);

std::int64_t sizeValue(std::string_view text);
bool isDirectory(const std::string& path);

}  // namespace tarsel::engine_lines
