// The direct runner's progress: what each chunk of its engines' output
// records makes of the job (counts, totals, session-log and online-log lines,
// local-database records, thumbnail requests, the monitors' "Progress"
// messages, the remote progress item, the time estimate), and the cut-off
// that a running backup meets while its engines report.
//
// A chunk is worked out under the state's lock; what it asks of the logs, the
// databases, the thumbnails, the engine runners and the peers is carried out
// after the lock is let go, in the order of its lines.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "daemon/local_database/BackedUpPathCollector.h"
#include "daemon/local_database/LocalBackupRecords.h"
#include "daemon/operations/engine/EngineRecordRules.h"
#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "daemon/operations/progress/TarselCoreOperationProgressManager.h"
#include "daemon/schedule_logs/reports/RemoteProgressRecord.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerProgressRules.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerRules.h"
#include "daemon/two_engine/shared_flows/TwoEngineProgress.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

namespace rules = direct_runner;

constexpr auto kRemoteInterval = std::chrono::seconds(5);
constexpr auto kMessageInterval = std::chrono::milliseconds(250);
constexpr std::string_view kSyncLabel = "[Sync File]";
constexpr std::string_view kZeroRate = "0.00kB/s";

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }

std::optional<std::string_view> text(const RecordField& f) {
  return f.isSet() ? std::optional<std::string_view>(f.view()) : std::nullopt;
}

double number(std::optional<std::string_view> field) { return field ? engine_text::numberValue(*field) : 0.0; }

std::uint64_t wholeBytes(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  if (v >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::string sizeText(std::uint64_t bytes) { return MVUtility::formatedFileSizeAsString(bytes); }

std::string printf1(const char* pattern, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

std::string hms(std::int64_t seconds) {
  return TarselCoreOperationProgressManager::formatDuration(static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)));
}

std::string trimmed(std::string_view t) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  return std::string(t);
}

int secondOfDay(Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// What one chunk asks of the world, carried out once the state's lock is let go.
struct Effects {
  struct Sizes {
    int engine;
    double session;
    double cumulative;
  };
  struct Record {
    Value record;
    int engine;
  };
  struct Message {
    Value message;
    bool toClients;
  };
  std::vector<Sizes> engineSizes;
  std::vector<std::string> sessionLines;  // the daemon's session log and the job's
  std::vector<std::string> onlineLines;
  std::vector<std::string> thumbnails;
  std::vector<Record> records;
  std::vector<std::string> backedUp;
  std::vector<Message> messages;
  std::vector<std::string> remoteItems;
  std::vector<std::string> traces;
};

// What a chunk reads besides the state, fixed for the chunk.
struct ChunkContext {
  int engine = 1;
  std::int32_t userType = -1;
  std::string account;
  std::string time;  // the session logs' time, in capitals
  Clock::WallTime now{};
};

// The record handed to the local file database for a finished file.
Value localRecordOf(const FileTransferData& r, const std::string& path, std::string_view label) {
  Value record = Value::makeDictionary();
  record.set(path, std::string(text(r.file_ver).value_or("1")));
  if (const auto v = text(r.enc_name)) record.set("encFilename", std::string(*v));
  if (const auto v = text(r.mpc)) record.set("mpcName", std::string(*v));
  if (const auto v = text(r.folder_id)) record.set("folderID", std::string(*v));
  if (const auto v = text(r.chk)) record.set("checkSum", std::string(*v));
  record.set("LDBFilePath", path);
  record.set("tansferMode", std::string(label));
  return record;
}

// One record line of the chunk (Algorithms of the progress): changes the
// state and notes what is to be done. `r` is the chunk's one record, refilled
// here from the line (it refers to the line, which outlives this call).
void handleRecordLine(std::string_view line, FileTransferData& r, DirectRunnerState& s, const ChunkContext& c,
                      Effects& fx) {
  if (line.size() < engine_records::kMinimumRecordLength) return;
  const int parsed =
      MVSYNCParser::ParseLineStr(line, r, s.isRestore ? MVSYNCParser::sFileTransfer_old : MVSYNCParser::sFileTransfer);
  s.specialErrorOnAccountMove = false;
  if (parsed != MVSYNCParser::kParsed) return;
  const std::optional<std::string_view> fname = engine_records::fileNameOf(r);
  if (!fname) return;
  const int engine = c.engine;
  if (engine == 1 && !s.mEngineOneRetryInProgress) s.mEngineOneRetryFlag = false;
  if (engine == 2 && !s.mEngineTwoRetryInProgress) s.mEngineTwoRetryFlag = false;

  const bool restore = s.isRestore;
  const bool local = s.mIsLocalBackup;
  std::string path;
  engine_records::pathOf(path, *fname, !restore && !local);
  const std::uint64_t size = wholeBytes(number(text(r.size)));
  const double offset = number(text(r.offset));
  const std::string_view label = rules::transferModeLabel(text(r.trf_type), restore);
  const bool sync = label == kSyncLabel;
  // The lists are read here under the lock they are written under.
  const bool inBackupList = s.mEngineOneBackupFileList.count(path) > 0 || s.mEngineTwoBackupFileList.count(path) > 0;
  const bool inSyncList = s.mTotalSyncFileList.count(path) > 0;

  const double sessionBytes = number(text(r.tottrf_sz));
  if (!inBackupList) fx.engineSizes.push_back({engine, sessionBytes, number(text(r.cum_size))});
  const std::optional<std::string_view> per = text(r.per);
  s.mTotalPercentageValue = std::string(per.value_or(""));
  if (sync) ++s.mSyncFilesCountTheFly;

  const bool finished = per && engine_text::numberValue(*per) == 100.0;
  if (finished) {
    const std::string shownSize = sizeText(size);
    if (!sync) {
      if (!inSyncList && !inBackupList) {
        ++s.mSuccessCount;
        // A file of a restore (the empty label too) is a restored file; of a
        // backup, a backed-up one.
        const bool restoredFile = label == "[Full Restore]" || label == "[Incremental Restore]" ||
                                  (label.empty() && restore);
        if (restoredFile) {
          if (!s.mIsBackupCancel) {
            if (!local)
              fx.onlineLines.push_back("Success: [" + c.time + "] " + std::string(label) + " Restored file: " + path +
                                       " Size: " + shownSize);
            fx.sessionLines.push_back(std::string(label) + " [" + c.time + "] Restored file: " + path +
                                      " File Size: " + shownSize);
          }
        } else {
          s.mTotalBackedupSize += size;
          if (!restore && !s.mIsBackupCancel) {
            if (!local)
              fx.onlineLines.push_back("Success: " + std::string(label) + " [" + c.time + "] Backed up file: " + path +
                                       " Size: " + shownSize);
            if (s.mIsVexloUser && !local && MVUtility::isSupportedImage(path)) fx.thumbnails.push_back(path);
            fx.sessionLines.push_back(std::string(label) + " [" + c.time + "] Backed up file: " + path +
                                      " File Size: " + shownSize);
          }
        }
        // A restored file is entered too, so that a file the engine reports
        // done again (after a retry) is counted once.
        (engine == 1 ? s.mEngineOneBackupFileList : s.mEngineTwoBackupFileList)[path] = std::to_string(size);
      }
    } else if (!inBackupList && !inSyncList) {
      s.mTotalSyncSize += size;
      if (c.userType == 1 || c.userType == 2) ++s.fileInSyncCount;
      s.mTotalSyncFileList[path] = std::to_string(size);
    }
    // Every finished file.
    if (label == "[Full Backup]") {
      s.mUsedQuota = std::max(0.0, s.mUsedQuota);
      s.mUsedQuota = std::max(0.0, s.mUsedQuota + offset / 1048576.0);
    }
    if (!restore) {
      if (local) fx.records.push_back({localRecordOf(r, path, label), engine});
      else fx.backedUp.push_back(path);
    }
    s.shouldSendEmailNotification = true;
  }

  // Bytes moved.
  if (!sync) {
    if (engine == 1) s.mTotalTransferedBytes1 = wholeBytes(sessionBytes + s.mCumulativeSizeTillPreviousSession1);
    else s.mTotalTransferedBytes2 = wholeBytes(sessionBytes + s.mCumulativeSizeTillPreviousSession2);
  }
  s.mTotalTransferedBytes = s.mTotalTransferedBytes1 + s.mTotalTransferedBytes2 + s.mTotalTransferedBytes3;

  Value d = Value::makeDictionary();
  d.set("filename", path);
  d.set("filesize", sizeText(size));
  d.set("tansferMode", std::string(label));
  d.set("Remotefilesize", static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX)));

  // The job's percentage.
  const rules::JobPercentage p = rules::jobPercentage(s.mTotalSyncSize + s.mTotalTransferedBytes, s.mTotalSize, local);
  if (p.percentage >= 100.0) {
    s.mEngineOneRetryFlag = s.mEngineTwoRetryFlag = false;
    s.mEngineOneRetryInProgress = s.mEngineTwoRetryInProgress = false;
  }
  const std::string percentage = printf1("%.0f", p.percentage);
  d.set("percentage", percentage);
  d.set("RemotePercentage", percentage);
  d.set("cumulativetransfersize", sizeText(p.moved));
  d.set("totalsize", sizeText(s.mTotalSize));
  d.set("RemoteTotalSize", std::to_string(s.mTotalSize));
  d.set("RemoteCumulativeSize", printf1("%.0f", static_cast<double>(p.moved)));

  // Elapsed time and speed: the rate shown is the engine's, or the job's own
  // (bytes shown over the active time) when the engine reports none.
  const Clock::WallTime start = s.mElapsedStartDate.value_or(c.now);
  const double elapsed = std::max(1.0, std::chrono::duration<double>(c.now - start).count());
  const double active = std::max(1.0, elapsed - s.mTotalPausedTime);
  double movedForEstimate = static_cast<double>(p.moved);
  const std::optional<std::string_view> rateField = text(r.rate_trf);
  if (s.mTotalSize != 0 && rateField) {
    const std::string rate = trimmed(*rateField);
    s.indexValueTrans = s.transferSpeedAddCounter % 10;
    const std::string shownRate =
        rate == kZeroRate ? TarselCoreOperationProgressManager::formatRate(static_cast<double>(p.moved) / active) : rate;
    if (!restore || s.isSearchFinished) {
      d.set("transferSpeed", sizeText(p.moved) + " out of " + sizeText(s.mTotalSize));
      d.set("RemoteTransferSpeed", shownRate);
    } else {
      d.set("transferSpeed", "Calculating ...");
    }
    const auto slot = static_cast<std::size_t>(s.indexValueTrans);
    if (slot < s.mTransferSpeedValueArray.size()) s.mTransferSpeedValueArray[slot] = rate;
    else s.mTransferSpeedValueArray.insert(s.mTransferSpeedValueArray.begin() +
                                               static_cast<std::ptrdiff_t>(std::min(slot, s.mTransferSpeedValueArray.size())),
                                           rate);
    ++s.transferSpeedAddCounter;
  } else if (s.mTotalSize == 0 && local && rateField) {
    d.set("transferSpeed", sizeText(p.moved) + " out of " + sizeText(p.moved));
    d.set("RemoteTransferSpeed", std::string(*rateField));
    movedForEstimate = 0;
  }

  // Time left: the one estimate of the transfers.
  const auto activeWhole = static_cast<std::int64_t>(std::floor(elapsed - s.mTotalPausedTime));
  const std::int64_t left = DirectRunner::calculateEstimatedTime(
      static_cast<double>(s.mTotalSize) - movedForEstimate, movedForEstimate, activeWhole);
  d.set("estimatedTime", hms(left));
  s.timeElapsedSeconds = elapsed;
  s.elapsedtimestr = hms(static_cast<std::int64_t>(elapsed));
  d.set("elapsedtime", s.elapsedtimestr);
  d.set("UserName", s.guserName);
  if (s.progressStarted) d.set("showPercentage", "Yes");

  // De-duplicating accounts: the files done and left.
  if (c.userType == 1 || c.userType == 2) {
    const auto counts = rules::dedupFileCounts(s.fileInSyncCount, s.mSuccessCount, s.mTotalFileCount, s.totaFileCount,
                                               s.successFileCount, local);
    if (counts.negative && !local) {
      fx.traces.push_back("Remaining file count is -ve " + std::to_string(counts.remaining) + " ");
      fx.traces.push_back("Possible -ve count case mTotalFileCount " + std::to_string(s.mTotalFileCount) +
                          "| totaFileCount :" + std::to_string(s.totaFileCount) +
                          " | mSuccessCount : " + std::to_string(s.mSuccessCount) +
                          " | fileInSyncCount:" + std::to_string(s.fileInSyncCount) +
                          " | mFileInSyncCount: " + std::to_string(s.mFileInSyncCount));
    }
    d.set("dedupCompletedFiles", std::to_string(counts.completed));
    d.set("dedupRemainingFiles", std::to_string(counts.remaining));
  }

  // Remote management: at most every five seconds.
  if (!s.mISCDPBackupRunning && s.remoteBackupStop && c.now - s.remoteProgressInterval > kRemoteInterval) {
    s.remoteProgressInterval = c.now;
    fx.remoteItems.push_back(remoteProgressRecord(d, restore ? "Restore" : "Backup", c.account, restore ? "3" : "2"));
  }

  // The monitors: every finished file and every third record, at most one a
  // quarter second.
  if (TwoEngineProgress::passesThinning(s.mBlockCounts, finished) && !s.isPause && !s.mISCDPBackupRunning) {
    s.isRetry = false;
    Value message = Value::makeDictionary({{"type", Value("Progress")},
                                           {"data", d},
                                           {"operation", Value(s.ScheduleOpType)},
                                           {"State", Value("InProgress")},
                                           {"UserName", Value(s.CurrentSchedulerUser)}});
    if (!s.progressMsgTime || c.now - *s.progressMsgTime > kMessageInterval) {
      fx.messages.push_back({message, s.shouldSendScheduleProgress});
      s.progressMsgTime = c.now;
    }
    s.scPausestatedata = std::move(message);
    s.mBlockCounts = 1;
  } else if (s.mISCDPBackupRunning) {
    s.mBlockCounts = 1;
  } else {
    ++s.mBlockCounts;
  }
}

}  // namespace

void DirectRunner::updateProgressOfEngine(const std::string& text, int engine) {
  if (!text.empty()) parseOutput(text, engine);
  (void)checkCutOff();
}

void DirectRunner::parseOutput(const std::string& text, int engine) {
  // Chunks of both engines one at a time, their effects in order.
  MutexLock chunks(progressMu_);
  // The whole lines of the chunk; a line cut at its end waits for the next.
  std::vector<std::string> lines;
  (engine == 1 ? linesOne_ : linesTwo_).appendEachLine(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  if (handSmallFileLines(lines)) return;
  progressOfLines(lines, engine);
}

void DirectRunner::progressOfLines(const std::vector<std::string>& lines, int engine) {
  ChunkContext c;
  c.engine = engine == 1 ? 1 : 2;
  c.account = services_.job->tarselUserName();
  c.userType = c.account.empty() ? -1 : services_.job->typeOfUser(c.account);
  c.now = clock_.now();
  c.time = MVUtility::getSessionLogTime(clock_);
  std::transform(c.time.begin(), c.time.end(), c.time.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });

  Effects fx;
  std::string sessionFile;
  bool dedupServer = c.userType == 1 || c.userType == 2;
  {
    MutexLock lock(mu_);
    DirectRunnerState& s = state_;
    if (dedupServer && !s.mIsLocalBackup) s.mTotalSize = s.mTotalSizeForDedupUser;
    if (s.isRestore) s.mTotalSize = static_cast<std::uint64_t>(std::max<std::int64_t>(s.mTotalBytes, 0));
    // One record for the whole chunk: it keeps its fields' storage and the
    // layout of the engine's lines that the record parser has learnt from
    // the first line, where a record per line would start both anew.
    FileTransferData record;
    record.setRefersToLine(true);
    for (const auto& line : lines) {
      if (s.mIsBackupCancel) break;  // the rest of the chunk is dropped
      handleRecordLine(line, record, s, c, fx);
    }
    sessionFile = s.mSessionFilePath;
  }

  for (const auto& t : fx.traces) logger().logDaemonTrace(t, false);
  if (!fx.engineSizes.empty()) {
    if (TarselProcessLib* runner = c.engine == 1 ? mEngineOne() : mEngineTwo()) {
      for (const auto& e : fx.engineSizes) {
        runner->setCumulativeSizeForSession(e.session);
        runner->setCumalativeIncrimaentalSkipSize(e.cumulative);
      }
    }
  }
  for (const auto& line : fx.sessionLines) {
    logger().logDaemonSession(line, false);
    if (!sessionFile.empty()) logger().writeSessionLog(line, sessionFile, false);
  }
  appendOnlineLogLines(c.account, fx.onlineLines);
  if (!fx.thumbnails.empty() && services_.thumbnails) {
    if (const auto manager = services_.thumbnails(c.account))
      for (const auto& path : fx.thumbnails) manager->addToCraeteThumbnail(path);
  }
  if (services_.localRecords) {
    for (const auto& r : fx.records) {
      if (dedupServer) services_.localRecords->insertRecordinLocalDB(r.record, r.engine, false);
      else services_.localRecords->insertRecord(r.record, r.engine, false);
    }
  }
  if (services_.backedUpPaths)
    for (const auto& path : fx.backedUp) services_.backedUpPaths->addBackedUpFile(path);
  if (services_.messages) {
    for (const auto& m : fx.messages) {
      services_.messages->toMonitors(m.message, 100, std::nullopt);
      if (m.toClients) services_.messages->toClientsOfAccount(m.message, 100, c.account);
    }
  }
  if (!fx.remoteItems.empty() && services_.dashboard) {
    if (const auto channels = services_.dashboard->channelsForProfile(services_.job->scheduleProfile()))
      for (const auto& item : fx.remoteItems) channels->appendProgressItem(item);
  }
}

void DirectRunner::appendOnlineLogLines(const std::string& account, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const std::string folder =
      isSinglePathComponent(account)
          ? standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {account})) + "/SessionUpload/Sch"
          : std::string();
  services_.onlineLog->withFlow([&](OnlineLogController& log) {
    // Without a session of its own the shared log writes into the account's
    // scheduled-job session folder, so no line is dropped.
    if (log.OperationSessionFile().empty() && log.SessionPath().empty() && !folder.empty()) log.SetSessionPath(folder);
    for (const auto& line : lines) log.AppendOperationMessage(line);
  });
}

bool DirectRunner::checkCutOff() {
  bool restore = false;
  {
    MutexLock lock(mu_);
    restore = state_.isRestore;
  }
  // The account's cut-off settings, read afresh for every chunk.
  bool enabled = false;
  std::optional<Clock::WallTime> cutOff;
  if (!restore) {
    const CutOffSetting setting = cutOffSetting();
    enabled = setting.enabled;
    cutOff = setting.time;
  }
  const Clock::WallTime now = clock_.now();
  bool reached = false;
  {
    MutexLock lock(mu_);
    DirectRunnerState& s = state_;
    s.mEnableCutoffFlag = enabled;
    if (enabled && cutOff) s.cutOffTime = cutOff;
    // Once per job: a job already stopped by its cut-off is not stopped again.
    // The cut-off is the first of its time of day after the job's start (an
    // overnight job is not stopped by a morning cut-off before the morning).
    bool due = false;
    if (s.cutOffTime) {
      const int cut = secondOfDay(*s.cutOffTime);
      due = s.mElapsedStartDate ? rules::cutOffDue(secondOfDay(*s.mElapsedStartDate),
                                                   std::chrono::duration<double>(now - *s.mElapsedStartDate).count(), cut)
                                : rules::cutOffReached(secondOfDay(now), cut);
    }
    if (s.mEnableCutoffFlag && s.mIsBackupRunning && due && !s.mIsCutoffBackup) {
      s.mIsCutoffBackup = true;
      reached = true;
    }
  }
  if (!reached) return false;
  logger().logScheduleTrace("<<<< In Update Progress  >>>", true);
  stopBackupDueToCutoff();
  return true;
}

void DirectRunner::stopBackupDueToCutoff() {
  logger().logDaemonTrace("Backup stopped due to cut off", true);
  // The engines' end reads this flag to end the job as a cut-off, whoever stopped it.
  updateState([](DirectRunnerState& s) { s.mIsCutoffBackup = true; });
  if (TarselProcessLib* one = mEngineOne()) one->stopProcess();
  if (TarselProcessLib* two = mEngineTwo()) two->stopProcess();
  if (auto c = controls()) c->closeBackupProgressWindow();
  else logger().logDaemonTrace("Progress display not closed: no job controls in this program", true);
}

}  // namespace tarsel
