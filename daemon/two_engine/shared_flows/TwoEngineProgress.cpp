/*
 * Turns engine output into counters, one progress dictionary and now and then a dashboard record.
 * `updateProgress` cuts the text into lines and hands each to `handleLine`, which parses it into
 * the single reused `record_`, updates the counters and path lists, derives percentage, rate and
 * times from them, and then decides whether anyone is told. `reset` has to come before the first
 * line of a run, because elapsed time, the dashboard interval and the recognition of repeated
 * files all rest on what it sets. The path lists keep a file from being counted twice when an
 * engine repeats it.
 */
#include "daemon/two_engine/shared_flows/TwoEngineProgress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "daemon/operations/engine/EngineRecordRules.h"
#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/progress/OperationEstimate.h"
#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"
#include "daemon/schedule_logs/reports/RemoteProgressRecord.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

constexpr auto kRemoteInterval = std::chrono::seconds(5);
constexpr const char* kZeroRate = "0.00kB/s";

// The view points into the line being handled, so it must not outlive that call; values kept
// longer are copied into a `std::string` first.
std::optional<std::string_view> text(const RecordField& f) {
  return f.isSet() ? std::optional<std::string_view>(f.view()) : std::nullopt;
}

double number(std::optional<std::string_view> field) { return field ? engine_text::numberValue(*field) : 0.0; }

// A byte figure of a record as a whole count; none when it is no usable number.
std::optional<std::uint64_t> bytesOf(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  const double v = engine_text::numberValue(*field);
  // 1.8e19 lies just below 2^64 (about 1.845e19). Converting a double outside the target's range
  // is undefined, so such values are turned away before the cast.
  if (!std::isfinite(v) || v < 0 || v >= 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Unlike `bytesOf` this always yields a number: negative and non-finite sums become 0, and finite
// ones from 1.8e19 up become the largest count.
std::uint64_t wholeBytes(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  if (v >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::string format(const char* pattern, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

std::string sizeText(std::uint64_t bytes) { return MVUtility::formatedFileSizeAsString(bytes); }

}  // namespace

TwoEngineProgress::TwoEngineProgress(Clock& clock, Hooks hooks)
    : clock_(&clock), hooks_(std::move(hooks)), record_(std::make_unique<FileTransferData>()) {
  // Each record is read within the handling of its own line.
  record_->setRefersToLine(true);
}

// Defined here because the header only forward-declares `FileTransferData`, and `unique_ptr` needs
// the complete type to delete it.
TwoEngineProgress::~TwoEngineProgress() = default;

void TwoEngineProgress::reset(Kind kind, std::string userName, Clock::WallTime start) {
  kind_ = kind;
  userName_ = std::move(userName);
  counters_ = Counters{};
  syncList_.clear();
  completedOne_.clear();
  completedTwo_.clear();
  blockCount_ = 0;
  startTime_ = start;
  // Counting from the start means the first dashboard record goes out only once more than five
  // seconds of the run have passed.
  lastRemote_ = start;
  compareRemotePercentage_ = 0;
  timeElapsedSeconds_ = 0;
  elapsedtime_.clear();
  progress_ = Value();
  // Drops a half line left by the previous run, which would otherwise be joined to the first
  // output of this one.
  linesOne_.clear();
  linesTwo_.clear();
}

void TwoEngineProgress::trace(const std::string& line) const {
  if (hooks_.trace) hooks_.trace(line);
}

bool TwoEngineProgress::containsFileInSyncList(const std::string& path) const { return syncList_.count(path) != 0; }

bool TwoEngineProgress::containsFileInBackupList(const std::string& path) const {
  return completedOne_.count(path) != 0 || completedTwo_.count(path) != 0;
}

std::size_t TwoEngineProgress::completedFileCount(int engine) const {
  return engine == 1 ? completedOne_.size() : completedTwo_.size();
}

bool TwoEngineProgress::takeCompletedFile(const std::string& path, int engine) {
  // For engine two a miss goes on to the erase below, so a path that engine one completed is
  // removed although the answer is false.
  if ((engine == 1 ? completedOne_ : completedTwo_).erase(path) > 0) return true;
  completedOne_.erase(path);
  return false;
}

// Paths of the earlier batch are no longer recognised as repeats after this; the counters keep
// what those files added.
void TwoEngineProgress::newBatch(int engine) { (engine == 1 ? completedOne_ : completedTwo_).clear(); }

void TwoEngineProgress::noteFileInSync(const std::string& path, std::uint64_t size) {
  ++counters_.incSuccessCount;
  // `emplace` tells whether the path was new, so its size is added once, while the count above
  // rises on every call.
  if (syncList_.emplace(path, size).second) counters_.totalSyncSize += size;
}

void TwoEngineProgress::addSucceededFiles(std::int64_t count) {
  counters_.successCount += static_cast<std::int32_t>(count);
}

// 1200 of 1000 bytes shows 100 % and 1000 bytes; 995 of 1000 shows 99 % but still 995 bytes. A
// total of 0 shows 0 for both, which also avoids the division.
TwoEngineProgress::Shown TwoEngineProgress::shownPercentage(std::uint64_t done, std::uint64_t total) {
  Shown s;
  if (total == 0) return s;
  s.bytes = std::min(done, total);
  double p = static_cast<double>(s.bytes) / static_cast<double>(total) * 100.0;
  if (p > 100) p = 100;
  if (p > 99 && p < 100) p = 99;  // never a rounded 100 before the end
  if (p >= 100) s.bytes = total;
  s.percentage = p;
  return s;
}

bool TwoEngineProgress::passesThinning(std::int32_t blockCount, bool complete) {
  // A reported line sets the counter to 1 and a skipped one adds 1, so it runs 0 (reported), 1, 2
  // (skipped), 3 (reported), then 1 again.
  return complete || blockCount % 3 == 0;
}

void TwoEngineProgress::updateProgress(std::string_view text, int engine, const Figures& figures,
                                       TwoEngineRetryFlags& retry, LineSource source) {
  if (text.empty()) return;
  const std::uint64_t totalSize = figures.totalBytes > 0 ? static_cast<std::uint64_t>(figures.totalBytes) : 0;
  // All lines of one call write into this dictionary: a later line overwrites the keys it sets and
  // leaves the others standing.
  progress_ = Value::makeDictionary();
  progress_.set("totalFileCount", std::to_string(static_cast<long long>(figures.filesConsideredforOp)));
  if (source == LineSource::Device) {
    // Whole lines: never joined with a piece of engine one's output that
    // waits for its end.
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t nl = text.find('\n', from);
      // Text without a final newline still gives a last line; `from` then passes the end and the
      // loop stops.
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(from, nl - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handleLine(line, 1, figures, retry, totalSize, source);
      from = nl + 1;
    }
    return;
  }
  // Each engine has its own assembler, since their outputs arrive interleaved and the half line of
  // one must not be completed by the other.
  EngineLineAssembler& lines = engine == 1 ? linesOne_ : linesTwo_;
  lines.appendEachLine(text, [&](std::string_view line) {
    handleLine(line, engine, figures, retry, totalSize, source);
    return true;
  });
}

void TwoEngineProgress::handleLine(std::string_view line, int engine, const Figures& figures,
                                   TwoEngineRetryFlags& retry, std::uint64_t totalSize, LineSource source) {
  const bool device = source == LineSource::Device;
  if (line.size() < engine_records::kMinimumRecordLength) return;
  FileTransferData& r = *record_;
  if (MVSYNCParser::ParseLineStr(line, r, kind_.restore ? MVSYNCParser::sFileTransfer_old : MVSYNCParser::sFileTransfer) !=
      0) {
    if (!device) trace("(updateProgress) Parsing failed FOR = " + std::string(line) + "\n");
    return;
  }
  // Output proves the engine works again, unless its retry is under way; a
  // file on the device clears engine one's flag in any case.
  if (device || !retry.inProgress(engine)) retry.retry(engine) = false;
  Value& d = progress_;
  // Set before the file name is checked: a line without one leaves only this status and the file
  // count behind, and is neither reported nor counted for thinning.
  d.set("fileTransferedStatus", "Inprogress");
  const std::optional<std::string_view> fname = engine_records::fileNameOf(r);
  if (!fname) return;
  engine_records::pathOf(path_, *fname, !kind_.restore && !kind_.localBackup);
  const std::string& path = path_;
  // No size and a size of 0 differ: an empty file is counted when it completes, a file with an
  // unusable size is not.
  const std::optional<std::uint64_t> size = bytesOf(text(r.size));
  const engine_records::TransferKind kind = engine_records::transferKindOf(text(r.trf_type));
  const bool counted = kind != engine_records::TransferKind::InSync;
  const std::string_view mode = engine_records::transferModeText(kind, kind_.restore);
  // A file on the device asks engine one's completed list once, and leaves it.
  const bool inBackupList = device ? takeCompletedFile(path, 1) : containsFileInBackupList(path);
  if (!counted) {
    ++counters_.syncFilesCountTheFly;
    // This must run before the completion block below enters the path into `syncList_`; otherwise
    // an engine's line would find its own path there and never count.
    if (device || (!containsFileInSyncList(path) && !inBackupList)) ++counters_.incSuccessCount;
    d.set("fileTransferedStatus", "Done");
  }
  const double sessionBytes = number(text(r.tottrf_sz));
  // A file already in a completed list passes no sizes on; a missing figure is passed as 0.
  if (!inBackupList && hooks_.engineSizes) hooks_.engineSizes(engine, sessionBytes, number(text(r.cum_size)));

  const std::optional<std::string_view> per = text(r.per);
  const bool complete = per && number(per) == 100.0;
  if (complete) {
    if (!path.empty() && size) {
      // Device lines arrive here with engine 1, so their files enter engine one's list.
      auto& completed = engine == 1 ? completedOne_ : completedTwo_;
      if (device && counted) {
        // It reached the device: it counts; its size once.
        ++counters_.successCount;
        if (!containsFileInSyncList(path) && !inBackupList) {
          counters_.totalBackedupSize += *size;
          completed.emplace(path, *size);
        }
      } else if (device) {
        if (!inBackupList) {
          counters_.totalSyncSize += *size;
          syncList_.emplace(path, *size);
        }
      } else if (counted && !containsFileInSyncList(path) && !containsFileInBackupList(path)) {
        // Both lists were asked first, so a 500-byte file reported at 100 % by engine one and
        // again by engine two within the batch adds one file and 500 bytes, not two and 1000.
        ++counters_.successCount;
        counters_.totalBackedupSize += *size;
        completed.emplace(path, *size);
      } else if (!counted && !containsFileInBackupList(path) && !containsFileInSyncList(path)) {
        counters_.totalSyncSize += *size;
        syncList_.emplace(path, *size);
      }
    } else if (!device) {
      trace("(updateProgress) COUNT NOT INCLUDED \n,transferedFilePath = " + path +
            "    FormatedFileSize = 0\n fileSize = " + std::string(text(r.size).value_or("(null)")));
    }
    d.set("fileTransferedStatus", "Done");
    if (kind_.localBackup) {
      d.set("encFilename", std::string(text(r.enc_name).value_or("")));
      d.set("mpcName", std::string(text(r.mpc).value_or("")));
      d.set("folderID", std::string(text(r.folder_id).value_or("")));
      if (const auto chk = text(r.chk)) d.set("checkSum", std::string(*chk));
    }
  }
  if (counted) {
    // The session figure is a running total, so it replaces the engine's value instead of being
    // added to it. With 4000 bytes from earlier runs and 1500 in this one, engine one stands at
    // 5500; lines of files in sync leave it alone.
    if (engine == 1)
      counters_.totalTransferedBytes1 = wholeBytes(sessionBytes + figures.cumulativeTillPreviousOne);
    else
      counters_.totalTransferedBytes2 = wholeBytes(sessionBytes + figures.cumulativeTillPreviousTwo);
  }
  counters_.totalTransferedBytes = counters_.totalTransferedBytes1 + counters_.totalTransferedBytes2;

  d.set("filename", path);
  d.set("filesize", sizeText(size.value_or(0)));
  d.set("tansferMode", std::string(mode));
  d.set("Remotefilesize", std::string(text(r.size).value_or("")));

  // Files on the device: what is done is what was counted.
  const Shown shown = shownPercentage(
      counters_.totalSyncSize + (device ? counters_.totalBackedupSize : counters_.totalTransferedBytes), totalSize);
  if (shown.percentage >= 100 && device) {
    // Only the retry requests are dropped here; the in-progress marks stay as they are, whereas an
    // engine's line at 100 % clears all four flags.
    retry.oneRetry = false;
    retry.twoRetry = false;
  } else if (shown.percentage >= 100) {
    retry.clearAll();
  }
  const std::string percentage = format("%.0f", shown.percentage);
  const std::string cumulative = sizeText(shown.bytes);
  d.set("RemoteCumulativeSize", std::to_string(shown.bytes));
  d.set("cumulativetransfersize", cumulative);
  d.set("RemotePercentage", percentage);
  d.set("percentage", percentage);
  d.set("totalsize", static_cast<std::int64_t>(std::min<std::uint64_t>(totalSize, INT64_MAX)));
  d.set("RemoteTotalSize", std::to_string(totalSize));

  const double elapsed = std::chrono::duration<double>(clock_->now() - startTime_).count();
  // At least one second, so that a run that has just begun, or a wall clock set back, gives no
  // zero or negative time.
  const double e = std::max(1.0, elapsed);
  if (const auto rate = text(r.rate_trf)) {
    // An engine that reports no rate of its own is shown with the
    // operation's: the bytes shown over the active time.
    const double active = std::max(1.0, e - figures.pausedSeconds);
    // With 80,000,000 bytes shown after 60 s, 20 of them paused, the rate is taken over 40 s:
    // 2,000,000 bytes per second.
    const std::string shownRate = *rate == kZeroRate
                                      ? TarselCoreOperationProgressManager::formatRate(
                                            static_cast<double>(shown.bytes) / active)
                                      : std::string(*rate);
    d.set("transferSpeed", cumulative + " out of " + sizeText(totalSize));
    d.set("speed", shownRate);
    d.set("RemoteTransferSpeed", shownRate);
  }
  // The subtraction cannot wrap, because `shownPercentage` caps the bytes shown at the total.
  const std::uint64_t left =
      operation_estimate::secondsLeft(static_cast<double>(totalSize - shown.bytes), static_cast<double>(shown.bytes),
                                      e, figures.pausedSeconds);
  d.set("estimatedTime", TarselCoreOperationProgressManager::formatDuration(left));
  if (const auto version = text(r.file_ver)) d.set("VersionNumber", std::string(*version));
  else d.set("VersionNumber", kind_.localBackup ? "1" : "-1");

  timeElapsedSeconds_ = e;
  // Only the elapsed time displayed follows this clock; the rate and time left above keep using
  // the time since the start.
  if (figures.clockSeconds) timeElapsedSeconds_ = *figures.clockSeconds;
  elapsedtime_ = TarselCoreOperationProgressManager::formatDuration(wholeBytes(std::floor(timeElapsedSeconds_)));
  d.set("elapsedtime", elapsedtime_);

  // A skipped line has already updated the counters and `progress_`; it is kept only from the
  // dashboard and the controller.
  if (!passesThinning(blockCount_, complete)) {
    ++blockCount_;
    return;
  }
  if (figures.remoteActive && clock_->now() - lastRemote_ > kRemoteInterval) {
    // Taken before sending, so an attempt that finds no channel or is held back by its percentage
    // also waits out the next interval.
    lastRemote_ = clock_->now();
    sendRemote(shown.percentage);
  }
  if (device) {
    if (hooks_.report) hooks_.report(d, source);
    blockCount_ = 1;
    return;
  }
  if (kind_.userType == 1 || kind_.userType == 2) {
    // Clamped at 0 first, since a negative count cast to unsigned would become enormous.
    const std::uint64_t completed =
        static_cast<std::uint64_t>(std::max(0, counters_.successCount)) +
        static_cast<std::uint64_t>(std::max(0, counters_.incSuccessCount));
    d.set("dedupCompletedFiles", std::to_string(completed));
    // Never below none: more files accounted for than considered leaves none.
    std::uint64_t remaining = 0;
    // With 100 files considered, 40 completed and 20 in `syncFileCountForDedup`, 40 remain.
    // Without a backup figure the operation's own file count is used and the 20 are not
    // subtracted.
    if (figures.filesConsideredforBackup != 0) {
      const std::uint64_t done = completed + figures.syncFileCountForDedup;
      remaining = figures.filesConsideredforBackup > done ? figures.filesConsideredforBackup - done : 0;
    } else {
      remaining = figures.filesConsideredforOp > completed ? figures.filesConsideredforOp - completed : 0;
    }
    d.set("dedupRemainingFiles", std::to_string(remaining));
  }
  d.set("currentFilePercent", std::string(per.value_or("")));
  if (!figures.paused && hooks_.report) hooks_.report(d, source);
  // Set even when a pause kept the report back, so thinning keeps its rhythm.
  blockCount_ = 1;
}

void TwoEngineProgress::sendRemote(double percentage) {
  const std::string record = remoteProgressRecord(progress_, kind_.restore ? "Restore" : "Backup", userName_,
                                                  kind_.restore ? "3" : "1");
  const std::shared_ptr<RemoteProgressChannels> channel = hooks_.channel ? hooks_.channel() : nullptr;
  // Leaves before `stopPreparingList` is called, so the preparing-list messages go on until a
  // channel exists.
  if (!channel) return;
  // The first record replaces the preparing-list messages still waiting.
  if (hooks_.stopPreparingList && hooks_.stopPreparingList()) channel->emptyPendingProgressItems();
  // An equal percentage is still sent, so the record's other figures stay fresh; after 40, a 38 is
  // dropped and the mark stays at 40.
  if (percentage >= compareRemotePercentage_) {
    compareRemotePercentage_ = percentage;
    channel->appendProgressItem(record);
  }
}

}  // namespace tarsel
