/*
 * Turns the engines' raw text and byte counts into plain values: lists for two engines, progress
 * records, percentages and time estimates, retry decisions, failure reasons, and a backup list cut
 * to the free quota. The functions keep no state between calls, so the caller holds all running
 * totals and acts on the results. Engine text is matched by case-sensitive substrings, so the word
 * tables below decide what counts as a failure and what rules out a retry. Error output is split
 * into lines and progress arrives one line at a time, while the quota trim reads lists separated
 * by carriage returns.
 */
#include "daemon/two_engine/rsync_protocol/RsyncOperationRules.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "daemon/managers/TwoListBalancer.h"
#include "daemon/operations/engine/EngineErrorLines.h"
#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/LogLineFormat.h"

namespace tarsel::rsync_operation {

namespace {

std::string trimmed(std::string_view text) { return std::string(engine_text::trimSet(text, " \t")); }

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// The pieces are views into `text`, which must outlive them. Empty pieces are kept, so "a\n" gives
// "a" and "", and empty input gives one empty piece; callers have to tolerate these.
std::vector<std::string_view> splitAt(std::string_view text, char c) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(c, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// One of these anywhere in the text rules out a retry of the whole run, even when other lines
// report different errors.
constexpr std::array<std::string_view, 6> kNoRetry = {"failed: No such file or directory",
                                                      "File name too long",
                                                      "SFERROR",
                                                      "IOERROR",
                                                      "some files could not be transferred",
                                                      "mkstemp"};

// This manager's own text for a path not found; the other reasons are the
// rows the two-engine managers share (it has no device rows).
constexpr TarselOperationErrorDataModel::DescriptionRow kPathNotFound[] = {{"path not Found", "Reason: Path not found"}};

// Matching is case-sensitive, so "error" does not cover "SFERROR" or "IOERROR"; they need entries
// of their own.
constexpr std::array<std::string_view, 7> kFailureWords = {"error",   "[skipped-over limit]", "SFERROR",
                                                           "IOERROR", "mkstemp",              "failed:",
                                                           "File name too long"};
constexpr std::string_view kVerification = "failed verification -- update retained (will try again).";

}  // namespace

// ----- Sets -----

std::vector<EngineList> splitIntoLists(const std::vector<std::string>& paths, std::size_t perList) {
  std::vector<EngineList> out;
  // List 0 is engine one's; engine two takes the first path.
  TwoListAlternator lists(perList, 1, [&](std::vector<std::string>& entries, int list) {
    out.push_back({list + 1, entries});
  });
  for (const std::string& path : paths) lists.add(path);
  lists.finish();
  return out;
}

// ----- Progress -----

Mode modeOf(std::string_view t) {
  // Both the upper-case and the title-case spellings are accepted, as prefixes only. Any other
  // text, empty included, counts as Sync.
  if (startsWith(t, "FULL") || startsWith(t, "Full Backup")) return Mode::Full;
  if (startsWith(t, "INCREMENTAL") || startsWith(t, "Incremental Backup")) return Mode::Incremental;
  return Mode::Sync;
}

std::string modeText(Mode mode, bool restore) {
  switch (mode) {
    case Mode::Full: return restore ? "[Full Restore]" : "[Full Backup]";
    case Mode::Incremental: return restore ? "[Incremental Restore]" : "[Incremental Backup]";
    case Mode::Sync: break;
  }
  return "[Sync File]";
}

std::optional<ProgressLine> readProgressLine(std::string_view line, bool restore) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Shorter lines are rejected before parsing; the carriage return is removed first so that it
  // does not count towards the length.
  if (line.size() < 76) return std::nullopt;
  FileTransferData record;
  if (MVSYNCParser::ParseLineStr(line, record, restore ? MVSYNCParser::sFileTransfer_old : MVSYNCParser::sFileTransfer) !=
      MVSYNCParser::kParsed)
    return std::nullopt;
  const std::string name = trimmed(record.fname.valueOr(""));
  if (name == "(null)") return std::nullopt;
  ProgressLine p;
  p.path = "/" + name;
  // Clamped before the cast, because converting a negative double to an unsigned integer is
  // undefined.
  p.size = static_cast<std::uint64_t>(std::max(0.0, engine_text::numberValue(record.size.view())));
  p.sessionBytes = engine_text::numberValue(record.tottrf_sz.view());
  p.cumulativeSize = engine_text::numberValue(record.cum_size.view());
  p.percent = engine_text::numberValue(record.per.view());
  if (record.rate_trf) p.rate = trimmed(record.rate_trf.view());
  p.mode = modeOf(trimmed(record.trf_type.view()));
  return p;
}

Shown shownPercentage(double done, std::uint64_t total) {
  const double n = total == 0 ? 1053741824.0 : static_cast<double>(total);
  float q = static_cast<float>(done / n * 100.0);
  // Past the end, the bytes shown are capped at the total: 300 done of 200 gives 100 percent and
  // 200. With an unknown total the real byte count is kept, since the divisor is not a true size.
  if (q >= 100.0f) return {100.0, total == 0 ? done : n};
  return {std::max(0.0f, q), done};
}

// Scales the elapsed time by the work left: 10 seconds for 100 bytes with 300 remaining gives 30.
// The 5 stands in when there is no usable estimate or it falls below one second; results from 1 to
// 4 are returned as they are. The cap of 43200 also keeps the cast within range.
std::int64_t estimatedSeconds(std::int64_t elapsed, double remaining, double done) {
  if (done <= 0 || remaining <= 0) return 5;
  const double r = std::floor(static_cast<double>(elapsed) * remaining / done);
  if (r < 1) return 5;
  return static_cast<std::int64_t>(std::min(r, 43200.0));
}

// ----- Engine error text -----

bool isNoRetryText(std::string_view text) {
  return std::any_of(kNoRetry.begin(), kNoRetry.end(), [&](std::string_view t) { return has(text, t); });
}

bool asksForRetry(std::string_view text, int status, bool maintenance) {
  // The error text can ask for a retry even when the exit status is 0. A no-retry text or account
  // maintenance overrides both signals.
  return (status != 0 || has(text, "rsync error:")) && !isNoRetryText(text) && !maintenance;
}

std::string errorDescription(std::string_view text) {
  using M = TarselOperationErrorDataModel;
  // Text that no row matches is returned unchanged, so the result still carries the engine's own
  // words.
  return M::firstDescription(text, {M::sharedRowsBeforePath(), kPathNotFound, M::sharedRowsBeforeDevice(),
                                    M::sharedRowsAfterDevice()})
      .value_or(std::string(text));
}

std::optional<std::string> sessionLineForStandardError(std::string_view text) {
  if (has(text, "failed verification -- update")) return std::nullopt;
  // Messages of these kinds yield no session line; parseErrorText is where failures are counted
  // and tied to paths.
  if (has(text, "No such file or directory") || has(text, "some files could not be transferred") ||
      has(text, "Permission denied"))
    return std::nullopt;
  return errorDescription(text);
}

std::string replaceEngineName(std::string_view text, std::string_view replacement) {
  return logline::replaceIgnoringCase(text, "rsync", replacement);
}

std::optional<std::string> pathInBack(std::string_view text, std::optional<char> delimiter) {
  // A given delimiter serves as both the opening and closing mark, as with the double quote for
  // link_stat lines; without one, the text between square brackets is taken.
  return engine_lines::textBetween(text, delimiter.value_or('['), delimiter.value_or(']'));
}

ErrorPass parseErrorText(std::string_view text) {
  ErrorPass pass;
  if (text.empty()) return pass;
  auto setReason = [&](std::string path, std::string reason) {
    // A path reported again keeps its first position but takes the latest reason, so each path
    // appears once.
    for (auto& [p, r] : pass.reasons)
      if (p == path) {
        r = std::move(reason);
        return;
      }
    pass.reasons.emplace_back(std::move(path), std::move(reason));
  };
  for (std::string_view line : splitAt(text, '\n')) {
    if (has(line, "account is under maintenance")) pass.maintenance = true;
    if (has(line, "failed verification -- update") && has(line, kVerification)) ++pass.verificationFailures;
    const bool failureWord =
        std::any_of(kFailureWords.begin(), kFailureWords.end(), [&](std::string_view w) { return has(line, w); });
    if (!failureWord || (has(line, "some files could not be transferred") && has(line, "error in socket IO"))) continue;
    // Counted before a path is looked for, so `failures` can exceed the number of entries in
    // `reasons`.
    ++pass.failures;
    if (has(line, "link_stat")) {
      if (auto path = pathInBack(line, '"'); path && !path->empty()) setReason(*path, "Reason: No such file or directory");
      continue;
    }
    if (line.size() < 10) continue;
    // Skips a nine-character lead-in, then cuts at the quote and comma closing the path. For
    // `SFERROR "/a/b",full` the rest is `/a/b",full`, giving path /a/b and reason "full".
    const std::string_view rest = line.substr(9);
    const auto cut = rest.find("\",");
    if (cut == std::string_view::npos) continue;
    std::string_view path = rest.substr(0, cut);
    if (!path.empty() && path.front() == '"') path.remove_prefix(1);  // the path's opening quote
    std::string_view reason = rest.substr(cut + 2);
    if (const auto next = reason.find("\","); next != std::string_view::npos) reason = reason.substr(0, next);
    if (path.empty() || reason.empty()) continue;
    setReason(std::string(path), std::string(reason));
  }
  return pass;
}

// ----- Backup-size limit -----

double sizeInMiB(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty() || t == "0") return 0;
  return engine_text::numberValue(t) * (1.0 / 1048576.0);
}

Trim trimToQuota(std::string_view listText, std::string_view incListText, double available,
                 const std::function<std::optional<std::uint64_t>(const std::string&)>& sizeOf) {
  Trim t;
  // These entries are kept whatever their size and are not charged against `available`.
  for (std::string_view e : splitAt(incListText, '\r'))
    if (!e.empty() && e != " ") t.kept.emplace_back(e);
  for (std::string_view e : splitAt(listText, '\r')) {
    if (e.empty() || e == " ") continue;
    std::string path = e.front() == '/' ? std::string(e) : "/" + std::string(e);
    // A path whose size cannot be found is dropped, as its cost is unknown; without `sizeOf` that
    // applies to every path in this list.
    const auto bytes = sizeOf ? sizeOf(path) : std::nullopt;
    if (!bytes) {
      ++t.dropped;
      continue;
    }
    // Cost is rounded down to whole MiB, so a file under 1 MiB costs nothing. With 5 available and
    // files of 3.5, 4 and 2 MiB, the first leaves 2, the second is dropped and the third still
    // fits, leaving 0; one drop does not end the pass.
    const double cost = std::floor(static_cast<double>(*bytes) / 1048576.0);
    if (available - cost >= 0) {
      available -= cost;
      t.kept.push_back(std::move(path));
    } else {
      ++t.dropped;
    }
  }
  t.available = available;
  return t;
}

}  // namespace tarsel::rsync_operation
