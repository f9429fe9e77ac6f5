#pragma once
// The direct runner's pure rules for its engines' error lines: the reason
// texts, the name between delimiters, the failed-verification name, which
// lines the end-of-run report counts, and how a line of a storage-service
// account or of an rsync-module account names its file. DirectRunner applies
// them; they read and change nothing else.
//
// Error text is only ever log text and a database key: nothing here (nor in
// the runner) opens a path taken from it, except the size of the named file
// in a write-error line, read with stat(2).
//
// Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tarsel::direct_runner {

// The reason text of an engine error line (`getErrorDescription:`): the
// first row of the runner's reason table whose phrase the line holds, in any
// case; the line itself when none does.
std::string getErrorDescription(std::string_view line);

// The text between the first opening and the last closing character
// (`PathInBack:withDelimiter:`): "[" and "]" without a delimiter, else the
// delimiter's first character both times. "" when they are adjacent; none
// when one is missing or the closing one does not come after the opening one.
std::optional<std::string> PathInBack(std::string_view text, std::optional<std::string_view> delimiter);

// The file name of a failed-verification warning (`updateVerificationFailed:`):
// the line without "failed verification -- update retained (will try again)."
// and the blanks before it at its end, and without "WARNING:" at its start.
// None when the line does not hold that phrase.
std::optional<std::string> updateVerificationFailed(std::string_view line);

// Whether the end-of-run report counts the line as a failed file.
bool isCountedErrorLine(std::string_view line);
// Whether the online report's failure counter takes the line (it leaves out
// names too long, missing files and paths not found).
bool countsAsOnlineFailure(std::string_view line);

// What a storage-service account's error line says.
struct StorageServiceErrorLine {
  enum class Kind {
    None,        // no file rule applies: the line is only counted
    WriteError,  // a write error on the destination drive (FAT limit)
    FileError,   // a file failed
  };
  Kind kind = Kind::None;
  std::optional<std::string> file;    // F
  std::optional<std::string> reason;  // the reason text of the line's reason part
  bool nameTooLong = false;           // the line holds "file name too long"
};
StorageServiceErrorLine storageServiceErrorLine(std::string_view line);

// What an rsync-module account's error line says: the first two parts of the
// line from its tenth character, split at each double quote followed by a
// comma; none when the line is too short or a part is missing or empty.
struct QuotedErrorLine {
  std::string first;
  std::string second;
};
std::optional<QuotedErrorLine> quotedErrorLine(std::string_view line);

}  // namespace tarsel::direct_runner
