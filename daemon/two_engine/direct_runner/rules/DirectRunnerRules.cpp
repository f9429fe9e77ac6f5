/*
 * Reads the engines' error lines and texts and turns them into reasons for the log, file names,
 * and a decision on what the runner does next. Single lines go through the line parsers, which use
 * getErrorDescription for their reasons. Whole texts are trimmed, cut before the partial-transfer
 * phrase and then classified by one of two rule chains, for a running or an ended engine. The
 * remaining functions cover account errors, notices, the cut-off, and speed and time estimates.
 * Nothing is kept between calls, but the order of the tests decides the result when a text matches
 * several.
 */
#include "daemon/two_engine/direct_runner/rules/DirectRunnerRules.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "daemon/operations/engine/EngineErrorLines.h"
#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::direct_runner {

namespace et = engine_text;
using Row = TarselOperationErrorDataModel::DescriptionRow;

namespace {

// The runner's reason table, in its order; a missing file stands between the
// two parts (its text depends on whether the line made a folder).
constexpr std::array<Row, 3> kReasonsBeforeMissing{{
    {"device is not connected", " Reason: Device is not connected"},
    {"failed verification -- update retained", " Reason: update retained"},
    {": syntax or usage error", " Unable to proceed. Reason : Command compatibility issue with syntax error."},
}};
// These rows are searched only after the missing-file test in getErrorDescription has failed, so a
// line that also says "no such file or directory" does not get a reason from here.
constexpr std::array<Row, 15> kReasonsAfterMissing{{
    {"path not Found", " Reason: Path not Found"},
    {"permission denied", " Reason: permission denied"},
    {"file name too long", " Reason: file name too long"},
    {"skipped-over limit", " Reason: Quota exceeded. For further backups, upgrade your account"},
    {"device or resource busy", " Reason: Read error, file possibly open for access"},
    {"mount device busy", " Reason: Read error, file possibly open for access"},
    {"not enough free space on device", " Reason: Not enough free space on device"},
    {"no space left on device", " Reason: Not enough free space on device"},
    {"account has been blocked", "Error: Account has been blocked"},
    {"account has been cancelled", " Reason: account has been cancelled"},
    {"password mismatch", " Reason: Password mismatch"},
    {"account is under maintenance", " Reason: account is under maintenance"},
    {"error in file write", "Reason: error in file write"},
    {"directory not empty", "Reason: Directory not empty"},
    {"skipping non-regular", "Reason: Skipping non-regular"},
}};
constexpr std::array<Row, 1> kReasonsLast{{
    {"Error in transfer to device", "Reason: Error in transfer to device"},
}};

constexpr std::string_view kVerificationPhrase = "failed verification -- update retained (will try again).";

}  // namespace

// The result is never missing: a line that no row matches comes back unchanged as its own reason.
std::string getErrorDescription(std::string_view line) {
  if (auto r = TarselOperationErrorDataModel::firstDescription(line, {std::span<const Row>(kReasonsBeforeMissing)}))
    return *r;
  // A missing file on a line that also names mkdir means that a folder could not be made, so the
  // restore location is blamed instead of the file.
  if (et::containsCaseInsensitive(line, "no such file or directory"))
    return et::containsCaseInsensitive(line, "mkdir") ? " Reason: Restore location does not exist"
                                                      : " Reason: No such file or directory";
  if (auto r = TarselOperationErrorDataModel::firstDescription(
          line, {std::span<const Row>(kReasonsAfterMissing), std::span<const Row>(kReasonsLast)}))
    return *r;
  return std::string(line);
}

std::optional<std::string> PathInBack(std::string_view text, std::optional<std::string_view> delimiter) {
  if (!delimiter) return engine_lines::pathInBrackets(text);
  // An empty delimiter has no first character to read, so it yields nothing. Of a longer one only
  // the first character counts, and it marks both ends of the text.
  if (delimiter->empty()) return std::nullopt;
  return engine_lines::textBetween(text, delimiter->front(), delimiter->front());
}

std::optional<std::string> updateVerificationFailed(std::string_view line) {
  if (!et::contains(line, kVerificationPhrase)) return std::nullopt;
  // The phrase as it ends the line, with the blanks before it.
  std::string_view name = line;
  // The last occurrence is taken, so a file name that itself holds the phrase is not cut short.
  // The line "WARNING: a.txt " followed by the phrase gives " a.txt": the blanks before the phrase
  // go, the one after the colon stays.
  if (const auto at = name.rfind(kVerificationPhrase); at != std::string_view::npos) {
    name = name.substr(0, at);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  }
  if (et::hasPrefix(name, "WARNING:")) name.remove_prefix(std::string_view("WARNING:").size());
  return std::string(name);
}

bool isCountedErrorLine(std::string_view line) {
  static constexpr std::array<std::string_view, 9> kExact{
      "SFERROR", "[skipped-over limit]", "IOERROR", "mkstemp", "failed: No such file or directory",
      "error in file write", "Directory not empty", "skipping non-regular", "Error in transfer to device"};
  // Only this phrase is matched in any letter case; the ones in the table must appear as written.
  bool counted = et::containsCaseInsensitive(line, "file name too long");
  for (const auto phrase : kExact) counted = counted || et::contains(line, phrase);
  if (!counted) return false;
  return !(et::contains(line, "rsync: link_stat") && et::contains(line, "kovra: link_stat"));
}

// Lines about an overlong name or a missing path are left out, as they concern a single entry.
bool countsAsOnlineFailure(std::string_view line) {
  return !et::containsCaseInsensitive(line, "file name too long") && !et::contains(line, "No such file or directory") &&
         !et::contains(line, "Path not Found");
}

StorageServiceErrorLine storageServiceErrorLine(std::string_view line) {
  StorageServiceErrorLine out;
  const bool a = et::hasPrefix(line, "error in file write");
  const bool b = et::containsCaseInsensitive(line, "file name too long");
  const bool c = et::contains(line, "Directory not empty");
  const bool d = et::contains(line, "Error in transfer to device :");
  const bool e = et::hasPrefix(line, "IOERROR");
  out.nameTooLong = b;
  // A line with none of the five marks is returned with the fields at their defaults, so the
  // caller must look at the kind before using the rest.
  if (!(a || b || c || d || e)) return out;

  std::vector<std::string> q;
  for (const auto part : et::split(line, ", :")) q.emplace_back(part);
  // A single part means that the separator did not occur, so the line is taken apart again in the
  // way its own kind of message needs.
  if (q.size() == 1) {
    q.clear();
    if (b || c) {
      // Both the file and the reason are set here, so these kinds have two parts from now on. An
      // overlong name takes precedence over a directory that is not empty.
      q = {MVUtility::getVexloOutFileName(line), b ? "file name too long" : "Directory not empty"};
    } else if (d) {
      // "Error in transfer to device : /a/b" becomes the file "/a/b" and a fixed text, which
      // getErrorDescription below turns into "Reason: Error in transfer to device".
      q = {et::removeAll(line, "Error in transfer to device : "), "Error in transfer to device"};
    } else {
      for (const auto part : et::split(line, a ? "for" : ", ")) q.emplace_back(part);
    }
  }
  // For these three kinds the first part is already the file. The other two carry the path in
  // brackets, in the second part for a write error and in the first for an IOERROR.
  if (b || c || d) {
    out.file = q.front();
  } else {
    // This guards q[1] below; a line that cannot be split leaves without a kind or file.
    if (q.size() < 2) return out;
    out.file = PathInBack(a ? q[1] : q[0], std::nullopt);
  }
  // The write error is tested before the general kind, so a line that starts with it stays a
  // WriteError even when it also says that the name is too long. Its reason stands in the first
  // part, that of the others in the second.
  if (a) {
    out.kind = StorageServiceErrorLine::Kind::WriteError;
    out.reason = getErrorDescription(q.front());
    return out;
  }
  out.kind = StorageServiceErrorLine::Kind::FileError;
  if (q.size() >= 2) out.reason = getErrorDescription(q[1]);
  return out;
}

std::optional<QuotedErrorLine> quotedErrorLine(std::string_view line) {
  // The first nine characters are dropped unread, so a shorter line has nothing left to parse.
  if (line.size() < 10) return std::nullopt;
  // If /a/b",busy remains after the nine characters, the file is /a/b and the reason busy. Parts
  // after the second are ignored, and an empty file or reason voids the line.
  const auto parts = et::split(line.substr(9), "\",");
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return QuotedErrorLine{std::string(parts[0]), std::string(parts[1])};
}

// ----- Classification of the engines' error texts -----

std::string trimmedErrorText(std::string_view text) {
  // Line feeds go first so that a text ending in "\r\n" loses both; in the other order the
  // carriage return would still be covered by the line feed and stay.
  auto t = et::trimSet(text, "\n");
  return std::string(et::trimSet(t, "\r"));
}

std::optional<std::string> partialTransferPhrase(std::string_view trimmed, std::string_view localizedPhrase) {
  if (!et::contains(trimmed, "some files could not be transferred")) return std::nullopt;
  // The fixed English phrase is preferred when the text holds it. Otherwise the localized one is
  // returned without a check that it occurs, which headBeforePartialTransfer allows for by keeping
  // the whole text.
  if (et::contains(trimmed, kPartialTransfer)) return std::string(kPartialTransfer);
  return std::string(localizedPhrase);
}

std::string headBeforePartialTransfer(std::string_view trimmed, const std::optional<std::string>& phrase) {
  // An empty phrase would be found at position 0 and cut the whole text away, so it is handled
  // like no phrase.
  if (!phrase || phrase->empty()) return std::string(trimmed);
  const auto at = trimmed.find(*phrase);
  return std::string(at == std::string_view::npos ? trimmed : trimmed.substr(0, at));
}

namespace {

bool anyOf(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (const auto p : phrases)
    if (et::contains(text, p)) return true;
  return false;
}

// The texts after which a failing or ended engine's text still names files.
bool namesFilesDespiteFailure(std::string_view x) {
  // Such a text can be settled file by file, so the classifiers do not go on to the retry decision
  // when one of these is present.
  return anyOf(x, {"failed: No such file or directory", "SFERROR", "IOERROR", "mkstemp",
                   "received SIGINT, SIGTERM, or SIGHUP"});
}

// The retry decision of a storage-service text.
void retryDecision(const ErrorClassInput& in, const std::string& x, ErrorClass& out) {
  // A retry needs some text before the partial-transfer phrase: an empty head means that only the
  // summary was reported. The maintenance flag tested here is the caller's, not one found in this
  // text.
  const bool asks = !x.empty() && !in.underMaintenance && !et::contains(x, "failed verification -- update") &&
                    !(in.partialTransfer && et::contains(x, *in.partialTransfer));
  // This only marks the account move; the outcome is still decided by the line below.
  if (anyOf(x, {"unauthorized user", "nodename nor servname provided, or not known",
                "hostname nor servname provided, or not known"}))
    out.specialErrorOnAccountMove = true;
  // A used-up quota turns a wanted retry into per-file handling, for restores as well as backups.
  out.outcome = asks && !in.quotaExceeded ? ErrorOutcome::Retry : ErrorOutcome::PerFile;
}

}  // namespace

// The rules are tried from top to bottom and the first match ends the search; `rule` records which
// one it was. A branch that sets no outcome leaves the default of ErrorClass, so a new rule must
// be placed with the ones below it in mind.
ErrorClass classifyRunningEngineError(const ErrorClassInput& in) {
  ErrorClass out;
  if (!in.storageService) {
    const std::string_view t = in.trimmed;
    // A zero exit status is not enough: an "rsync error:" in the text still sends it on to the
    // next rules.
    if (in.terminationStatus == 0 && !et::contains(t, "rsync error:")) {
      out.rule = "B1";
    } else if (anyOf(t, {"failed: No such file or directory", "SFERROR", "IOERROR",
                         "some files could not be transferred", "mkstemp", "received SIGINT, SIGTERM, or SIGHUP",
                         "failed: Directory not empty"}) ||
               et::containsCaseInsensitive(t, "file name too long")) {
      out.rule = "B2";
    } else {
      out.rule = "B3";
      out.outcome = in.quotaExceeded ? ErrorOutcome::PerFile : ErrorOutcome::Retry;
    }
    return out;
  }
  // The storage-service rules look at the text before the partial-transfer phrase, so that the
  // closing summary does not decide the rule.
  const std::string x = headBeforePartialTransfer(in.trimmed, in.partialTransfer);
  // Three things must meet here: the denied permission, the engine's name and a failing file. The
  // "Directory not empty" test reads the uncut text, unlike the others.
  if (anyOf(x, {"Permission denied"}) && et::contains(x, "kovra") &&
      (anyOf(x, {"failed to stat", "failed:"}) || et::containsCaseInsensitive(x, "file name too long") ||
       et::contains(in.trimmed, "failed: Directory not empty"))) {
    out.rule = "A1";
  } else if (et::contains(x, "account is under maintenance")) {
    out.rule = "A2";
    out.underMaintenance = true;
    out.outcome = ErrorOutcome::CleanUp;
  } else if (et::contains(x, "unauthorized user")) {
    out.rule = "A3";
    out.unauthorized = out.specialErrorOnAccountMove = true;
    out.outcome = ErrorOutcome::CleanUp;
  } else if (et::contains(x, "@ERROR: protocol version mismatch")) {
    out.rule = "A4";
  } else if (et::contains(x, "error in file write")) {
    out.rule = "A5";
  } else if (et::contains(x, "ERROR:") && et::contains(x, "out of memory")) {
    out.rule = "A6";
    out.outOfMemory = true;
  } else if (et::containsCaseInsensitive(x, "error in file IO")) {
    out.rule = "A7";
  } else if (in.terminationStatus != 0 || engine_lines::asksForRetry(x)) {
    // A zero exit status also gets here when the text itself asks for a retry. Texts that name
    // files keep the default outcome.
    out.rule = "A8";
    if (!namesFilesDespiteFailure(x)) retryDecision(in, x, out);
  } else {
    out.rule = "A9";
  }
  return out;
}

ErrorClass classifyEndedEngineError(const ErrorClassInput& in) {
  ErrorClass out;
  if (!in.storageService) {
    const std::string_view t = in.trimmed;
    // Unlike the check for a running engine, this one also takes "kovra error:" as a failure
    // despite a zero exit status.
    if (in.terminationStatus == 0 && !et::contains(t, "rsync error:") && !et::contains(t, "kovra error:")) {
      out.rule = "D1";
    } else if (anyOf(t, {"failed: No such file or directory", "Directory not empty", "SFERROR", "IOERROR",
                         "some files could not be transferred", "mkstemp", "received SIGINT, SIGTERM, or SIGHUP",
                         "skipping non-regular"}) ||
               et::containsCaseInsensitive(t, "file name too long")) {
      out.rule = "D2";
    } else {
      out.rule = "D3";
      // The quota is not looked at here because the last step of the function does it: a backup
      // over its quota ends as PerFile, a restore keeps Retry.
      out.outcome = ErrorOutcome::Retry;
    }
  } else {
    const std::string x = headBeforePartialTransfer(in.trimmed, in.partialTransfer);
    // Shared by C7 and C8. It settles on per-file handling and, for a restore whose mkdir failed
    // on a missing path, reports that the destination is gone.
    auto missingFileCheck = [&] {
      out.outcome = ErrorOutcome::PerFile;
      if (in.restore && et::contains(x, "failed: No such file or directory") && et::contains(x, "mkdir"))
        out.destinationNotFound = true;
    };
    if (et::contains(x, "unauthorized user")) {
      out.rule = "C1";
      out.unauthorized = out.specialErrorOnAccountMove = true;
    } else if (et::containsCaseInsensitive(x, "Operation timed out") ||
               et::containsCaseInsensitive(x, "Network is unreachable") ||
               et::containsCaseInsensitive(x, "io timeout after") || et::containsCaseInsensitive(x, "Network is down")) {
      // Lost connections are tested before the file errors and whatever the exit status, so a text
      // that holds both leads to a retry.
      out.rule = "C2";
      out.outcome = ErrorOutcome::Retry;
    } else if (et::contains(x, "Permission denied") && et::contains(x, "failed to stat") && et::contains(x, "kovra")) {
      out.rule = "C3";
    } else if (et::contains(x, "account is under maintenance")) {
      out.rule = "C4";
      out.underMaintenance = true;
    } else if (et::contains(x, "@ERROR: protocol version mismatch")) {
      out.rule = "C5";
      // The mismatch asks for a clean-up through its own flag and leaves the outcome as it is.
      out.cleanUpToo = true;
    } else if (et::containsCaseInsensitive(x, "file name too long") || et::contains(x, "Directory not empty") ||
               et::contains(x, "skipping non-regular") || et::containsCaseInsensitive(x, "error in file IO")) {
      out.rule = "C6";
    } else if (in.terminationStatus != 0 || engine_lines::asksForRetry(x)) {
      out.rule = "C7";
      // The retry decision applies the quota itself, so a restore over its quota gets PerFile
      // here, while C2 and D3 let it retry.
      if (namesFilesDespiteFailure(x)) missingFileCheck();
      else retryDecision(in, x, out);
    } else {
      out.rule = "C8";
      missingFileCheck();
    }
  }
  // A backup is retried only while the quota holds; a restore as its rule says.
  if (out.outcome == ErrorOutcome::Retry && !in.restore && in.quotaExceeded) out.outcome = ErrorOutcome::PerFile;
  return out;
}

// This compares plain times of day and knows nothing of the start. With a cut-off at 3600 it is
// true from 3570 to the end of the day; cutOffDue is the rule that reaches over midnight.
bool cutOffReached(int nowSecondOfDay, int cutOffSecondOfDay) { return nowSecondOfDay >= cutOffSecondOfDay - 30; }

std::optional<FatalAccountError> fatalAccountError(std::string_view text, const std::string& account,
                                                   bool continuousRun) {
  static constexpr std::array<std::string_view, 8> kTriggers{
      "@ERROR: account has been cancelled", "@ERROR: account has been expired", "password mismatch",
      "@ERROR: account has been blocked", "Invalid device id", "@ERROR: failed to get the device information",
      "device is deleted/removed.", "encryption verification failed"};
  // Without one of the triggers the text is not an account error, and the caller gets no value
  // instead of an empty reason.
  if (std::none_of(kTriggers.begin(), kTriggers.end(), [&](std::string_view t) { return et::contains(text, t); }))
    return std::nullopt;
  FatalAccountError out;
  // Within this chain the first match wins, so the password flag stays unset when the text also
  // reports a cancelled, expired or blocked account.
  if (et::contains(text, "@ERROR: account has been cancelled")) {
    out.reason = "Unable to connect to the server.\nReason: Account '" + account + "' has been canceled.";
  } else if (et::contains(text, "@ERROR: account has been expired")) {
    out.reason = "Unable to connect to the server.\nReason: Account '" + account + "' has been expired.";
  } else if (et::contains(text, "@ERROR: account has been blocked")) {
    out.reason = std::string(continuousRun ? "The Continuous Backup has failed." : "The scheduled backup has failed.") +
                 " Reason: Your account has been blocked. Contact your Administrator.";
  } else if (et::contains(text, "password mismatch")) {
    out.reason = "Unable to login to account '" + account + "'.\nReason: Password mismatch.";
    out.passwordMismatch = true;
  }
  // Each of these replaces the reason: the last that the text holds wins.
  if (et::contains(text, "Invalid device id") || et::contains(text, "@ERROR: failed to get the device information")) {
    // Only the reason is replaced: a text with both "password mismatch" and this error keeps
    // passwordMismatch set beside the new reason.
    out.reason = "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information";
    out.sendInvalidDeviceId = true;
  }
  if (et::contains(text, "encryption verification failed")) {
    out.reason = "Unable to perform backup operation.\nReason: encryption verification failed";
    out.sendIncorrectEncryptionKey = true;
  }
  if (et::contains(text, "device is deleted/removed."))
    out.reason = "Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed.";
  // An expired account is not filed under the continuous-protection log.
  static constexpr std::array<std::string_view, 7> kFiled{
      "@ERROR: account has been blocked", "password mismatch", "@ERROR: account has been cancelled",
      "Invalid device id", "@ERROR: failed to get the device information", "device is deleted/removed.",
      "encryption verification failed"};
  out.fileUnderContinuousLog =
      continuousRun && std::any_of(kFiled.begin(), kFiled.end(), [&](std::string_view t) { return et::contains(text, t); });
  return out;
}

std::string passwordMismatchNotice(bool restore, bool localBackup) {
  // Restore is tested first, so it decides the wording even when localBackup is set too.
  if (restore) return "Unable to perform the restore operation. Reason: Password mismatch.";
  if (localBackup) return "Unable to perform the local backup operation. Reason: Password mismatch.";
  return "Unable to perform the backup operation. Reason: Password mismatch.";
}

double calulateAverageTransferSpeed(const std::vector<std::string>& rates) {
  double sum = 0;
  double last = 0;
  for (const auto& rate : rates) {
    const std::string_view text(rate);
    double factor = 0;
    if (text.ends_with("kB/s")) factor = 1024.0;
    else if (text.ends_with("MB/s")) factor = 1024.0 * 1024.0;
    else if (text.ends_with("GB/s")) factor = 1024.0 * 1024.0 * 1024.0;
    // The unit is four characters long and is cut off before the number is read. A rate without a
    // known unit repeats the previous one, so "1.00MB/s" followed by an unreadable entry adds
    // 1048576 twice.
    if (factor > 0) last = et::numberValue(text.substr(0, text.size() - 4)) * factor;
    sum += last;
  }
  // The divisor is fixed, so the result is the mean of exactly ten rates; five of "2.00kB/s" give
  // 5 * 2048 / 10 = 1024. A sum of 0, as for an empty list, gives 51200 bytes per second instead.
  return sum == 0 ? 51200.0 : sum / 10.0;
}

bool checkEstimatedTimeRange(double bytes, double hours) {
  // Short estimates are accepted whatever the size.
  if (hours <= 1.0) return true;
  constexpr double kGiB = 1073741824.0;
  // Each band is one hour wide around n and asks for n - 1 GiB. An estimate of 3 hours lies above
  // 2.5 and up to 3.5, so it holds from 2 GiB on.
  for (int n = 2; n <= 12; ++n)
    if (hours > n - 0.5 && hours <= n + 0.5) return bytes >= (n - 1) * kGiB;
  // Reached when no band holds the hours, as with anything above 12.5, however large the job is.
  return false;
}

}  // namespace tarsel::direct_runner
