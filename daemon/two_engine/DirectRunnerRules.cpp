/*
 * Turns one engine error line into a reason text, a file name or a yes-or-no answer, by looking
 * for fixed phrases in it. getErrorDescription walks the reason tables in order, and
 * storageServiceErrorLine builds on it and on PathInBack to split a line into file and reason. The
 * other functions stand alone. An empty optional means the line did not have the expected shape.
 */
#include "daemon/two_engine/DirectRunnerRules.h"

#include <array>
#include <span>

#include "daemon/operations/EngineText.h"
#include "daemon/operations/TarselOperationErrorDataModel.h"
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
// Order decides when a line holds several phrases: one with both "permission denied" and "no space
// left on device" gets the permission text, because that row comes first.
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

// Holds the phrase of the second row of kReasonsBeforeMissing, so getErrorDescription answers "
// Reason: update retained" for a line with this text.
constexpr std::string_view kVerificationPhrase = "failed verification -- update retained (will try again).";

}  // namespace

std::string getErrorDescription(std::string_view line) {
  if (auto r = TarselOperationErrorDataModel::firstDescription(line, {std::span<const Row>(kReasonsBeforeMissing)}))
    return *r;
  // Tested between the tables, so a missing file wins over the rows below. "mkdir /x failed: No
  // such file or directory" gives the restore location text; without "mkdir" it gives the plain
  // one.
  if (et::containsCaseInsensitive(line, "no such file or directory"))
    return et::containsCaseInsensitive(line, "mkdir") ? " Reason: Restore location does not exist"
                                                      : " Reason: No such file or directory";
  if (auto r = TarselOperationErrorDataModel::firstDescription(
          line, {std::span<const Row>(kReasonsAfterMissing), std::span<const Row>(kReasonsLast)}))
    return *r;
  return std::string(line);
}

// Searching from both ends keeps inner brackets: "[a[b]c]" gives "a[b]c". With a delimiter both
// characters are the same, so a text holding it once finds one position twice and gives none.
std::optional<std::string> PathInBack(std::string_view text, std::optional<std::string_view> delimiter) {
  char open = '[';
  char close = ']';
  if (delimiter) {
    if (delimiter->empty()) return std::nullopt;
    open = close = delimiter->front();
  }
  const auto first = text.find(open);
  const auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return std::nullopt;
  return std::string(text.substr(first + 1, last - first - 1));
}

std::optional<std::string> updateVerificationFailed(std::string_view line) {
  if (!et::contains(line, kVerificationPhrase)) return std::nullopt;
  // The phrase as it ends the line, with the blanks before it.
  std::string_view name = line;
  // The last occurrence is cut, so a file name that itself contains the phrase stays whole;
  // whatever follows the phrase is dropped too.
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
  bool counted = et::containsCaseInsensitive(line, "file name too long");
  for (const auto phrase : kExact) counted = counted || et::contains(line, phrase);
  if (!counted) return false;
  return !(et::contains(line, "rsync: link_stat") && et::contains(line, "kovra: link_stat"));
}

// Narrower than isCountedErrorLine: a line with "file name too long" is counted there but answers
// false here. Only that phrase is matched in any case; the other two must match exactly.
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
  if (!(a || b || c || d || e)) return out;

  std::vector<std::string> q;
  // A line without this separator comes back as one part and is split again below by the rule for
  // its kind.
  for (const auto part : et::split(line, ", :")) q.emplace_back(part);
  if (q.size() == 1) {
    q.clear();
    if (b || c) {
      q = {MVUtility::getVexloOutFileName(line), b ? "file name too long" : "Directory not empty"};
    } else if (d) {
      q = {et::removeAll(line, "Error in transfer to device : "), "Error in transfer to device"};
    } else {
      // "IOERROR [/a/b], no space left on device" splits at the comma into "IOERROR [/a/b]" and
      // the cause; the file becomes "/a/b" and the reason " Reason: Not enough free space on
      // device".
      for (const auto part : et::split(line, a ? "for" : ", ")) q.emplace_back(part);
    }
  }
  if (b || c || d) {
    out.file = q.front();
  } else {
    // With fewer than two parts there is no bracketed name to look for, and kind stays None.
    if (q.size() < 2) return out;
    // A write error names its file in the second part, an IOERROR line in the first. PathInBack
    // may find no brackets; file is then empty although kind is set below, so callers must test
    // it.
    out.file = PathInBack(a ? q[1] : q[0], std::nullopt);
  }
  if (a) {
    out.kind = StorageServiceErrorLine::Kind::WriteError;
    out.reason = getErrorDescription(q.front());
    return out;
  }
  out.kind = StorageServiceErrorLine::Kind::FileError;
  if (q.size() >= 2) out.reason = getErrorDescription(q[1]);
  return out;
}

// `IOERROR "/a/b","denied"` loses its first nine characters, including the opening quote, and
// splits into `/a/b` and `"denied"`; the second part keeps its quotes. The length check keeps at
// least one character after the cut, and parts beyond the second are ignored.
std::optional<QuotedErrorLine> quotedErrorLine(std::string_view line) {
  if (line.size() < 10) return std::nullopt;
  const auto parts = et::split(line.substr(9), "\",");
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return QuotedErrorLine{std::string(parts[0]), std::string(parts[1])};
}

}  // namespace tarsel::direct_runner
