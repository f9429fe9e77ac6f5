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
#include <vector>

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

// ----- Classification of the engines' error texts -----

// The engine's closing summary of a partial transfer.
inline constexpr std::string_view kPartialTransfer = "kovra error: some files could not be transferred";

// The text without line feeds, then carriage returns, at both ends.
std::string trimmedErrorText(std::string_view text);
// The partial-transfer phrase P of a trimmed text: none when the text does
// not report a partial transfer; the engine's own summary when it holds it;
// else the key table's form of it (`localizedPhrase`).
std::optional<std::string> partialTransferPhrase(std::string_view trimmed, std::string_view localizedPhrase);
// The head X: the trimmed text before the first P (all of it without P).
std::string headBeforePartialTransfer(std::string_view trimmed, const std::optional<std::string>& phrase);

enum class ErrorOutcome {
  PerFile,  // the named files failed
  Retry,    // the engine is retried when it ends
  CleanUp,  // the operation stops through the clean-up
};

struct ErrorClassInput {
  std::string_view trimmed;  // T
  std::optional<std::string> partialTransfer;  // P (storage-service accounts)
  bool storageService = false;
  int terminationStatus = 0;  // 0 while the engine runs
  bool quotaExceeded = false;
  bool underMaintenance = false;
  bool restore = false;
};

struct ErrorClass {
  std::string rule;  // the row that decided ("A1".."D3")
  ErrorOutcome outcome = ErrorOutcome::PerFile;
  bool underMaintenance = false;           // the account is under maintenance
  bool unauthorized = false;               // the server refused the user
  bool specialErrorOnAccountMove = false;  // the server does not know the account or its host
  bool outOfMemory = false;                // traced as the server's
  bool cleanUpToo = false;                 // the clean-up runs beside a per-file outcome
  bool destinationNotFound = false;        // a restore's location is missing
};

// A running engine's text (the storage-service table, or the table of the
// other accounts). The fatal account texts are looked for before this.
ErrorClass classifyRunningEngineError(const ErrorClassInput& in);
// An ended engine's whole error file; a backup is retried only while the
// quota holds.
ErrorClass classifyEndedEngineError(const ErrorClassInput& in);

// Whether a running backup has reached its cut-off: from 30 s before the
// cut-off's time of day on (a quiet minute does not skip it).
bool cutOffReached(int nowSecondOfDay, int cutOffSecondOfDay);

// ----- Fatal account errors -----

// What a fatal account text means for the run: the reason told to the user
// and the messages that go with it. None when the text holds no fatal text.
struct FatalAccountError {
  std::string reason;                 // R
  bool passwordMismatch = false;      // one more failure, and the desktop notification
  bool sendIncorrectEncryptionKey = false;
  bool sendInvalidDeviceId = false;
  // During a continuous-protection run: the session log is filed under the
  // day's continuous-protection log and the reports are sent.
  bool fileUnderContinuousLog = false;
};
// `account`: the account named in the reasons; `continuousRun`: a
// continuous-protection backup runs.
std::optional<FatalAccountError> fatalAccountError(std::string_view text, const std::string& account,
                                                   bool continuousRun);
// The desktop notification's text of a password mismatch.
std::string passwordMismatchNotice(bool restore, bool localBackup);

// ----- Rates and time estimates -----

// The average of the runner's ring of rate texts ("12.50kB/s", "1.2MB/s",
// "0.9GB/s"), in bytes per second: the sum of the ring over 10; a text of
// another unit counts the one before it again (0 for the first); 51,200
// when the sum is 0.
double calulateAverageTransferSpeed(const std::vector<std::string>& rates);
// Whether an estimate of `hours` is plausible for `bytes`: always up to one
// hour; in the band (n - 0.5, n + 0.5] for n = 2..12 from (n - 1) GiB on;
// never between 1 and 1.5 hours, nor above 12.5.
bool checkEstimatedTimeRange(double bytes, double hours);

}  // namespace tarsel::direct_runner
