// DirectRunnerErrors: the direct runner's engine error texts. While an
// engine runs, and once more over its whole error file when it ends, each new
// text is classified (a fatal account text ends the run; the files named in
// it are marked). After the run the end-of-run report turns the run's error
// texts and the account's two engine error files into one line per failed
// file in the daemon's session log, the job's session and error log files and
// the shared online log, marks the failed files of a de-duplicating account
// in its backup database and corrects the run's counters.
//
// Error text is only log text and a bound database key: no path taken from it
// is opened, moved or removed.

#include "daemon/two_engine/direct_runner/DirectRunnerErrors.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "daemon/operations/engine/EngineText.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/direct_runner/rules/DirectRunnerRules.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace et = engine_text;
namespace rules = direct_runner;

namespace {

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }

// Exact match by linear search. The callers hold the runner's lock and ask before they append,
// which keeps those lists free of duplicates.
bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Where one line of the report goes.
struct Targets {
  // Both paths are copies taken under the runner's lock. An empty path turns writes to that log
  // into a no-op, so callers need no test of their own.
  std::string sessionFile;
  std::string errorLogFile;
  void sessionLog(const std::string& text) const { logger().logDaemonSession(text, true); }
  void toSessionFile(const std::string& text) const {
    if (!sessionFile.empty()) logger().writeSessionLog(text, sessionFile, true);
  }
  void toErrorLogFile(const std::string& text) const {
    if (!errorLogFile.empty()) logger().writeSessionLog(text, errorLogFile, true);
  }
};

// The caller holds the runner's lock, so that the three numbers belong to the same moment.
std::string countsText(const DirectRunnerState& st) {
  return "mTempCount:" + std::to_string(st.mTempCount) + " mFailureCount:" + std::to_string(st.mFailureCount) +
         " mTotalFileCount:" + std::to_string(st.mTotalFileCount);
}

// The path comes from error text, so it is only measured, and lstat describes a link itself rather
// than its target. An empty path or a file that is gone gives the text for size 0.
std::string fileSizeText(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return MVUtility::formatedFileSizeAsString(0);
  return MVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

// The account name becomes part of a path, so it must be a single path component. Otherwise the
// result is empty, which both callers take as nothing to read.
std::string DirectRunnerErrors::errorFilePath(const char* key, const std::string& account) const {
  if (!isSinglePathComponent(account)) return std::string();
  return standardizePath(fillPlaceholders(MVLocalizedString(key), {account}));
}

// Only an online backup takes the online report. A restore goes through report(false) whatever its
// source, so in report() "not online" covers both local backups and restores, and `local` has to
// tell them apart.
void DirectRunnerErrors::parseError() {
  bool local = false;
  bool restore = false;
  {
    // The flags are copied and the lock is released before report(), which takes the same lock
    // itself.
    MutexLock lock(r_.mu_);
    local = r_.state_.mIsLocalBackup;
    restore = r_.state_.isRestore;
  }
  if (!local && !restore) {
    parseErrorForOnlineBackup();
    return;
  }
  report(false);
}

void DirectRunnerErrors::parseErrorForOnlineBackup() { report(true); }

// The runner's lock is held only for short steps; file reads, log writes and database marks happen
// between them. The state can therefore change during a report, and each counter change is tied to
// a check made under the same lock.
void DirectRunnerErrors::report(bool online) {
  const std::string account = r_.services_.job->tarselUserName();
  const std::string profile = r_.services_.job->scheduleProfile();
  // The value -1 for a job without an account keeps the type-dependent steps below (types 0 to 2,
  // and type 1) switched off.
  const std::int32_t type = account.empty() ? -1 : r_.services_.job->typeOfUser(account);
  // A file that cannot be read counts as an empty one, so the report goes on with whatever text
  // the other sources give.
  auto readErrorFile = [&](const char* key) -> std::string {
    const std::string path = errorFilePath(key, account);
    if (path.empty()) return std::string();
    auto text = readUntrustedFile(path);
    return text ? *text : std::string();
  };
  // Both files are read before the lock is taken. Each is only a fallback: its text is used when
  // no text was kept in the state for that engine.
  const std::string fileOne = readErrorFile("SchedulerEngine1ErrorPath");
  const std::string fileTwo = readErrorFile("SchedulerEngine2ErrorPath");

  std::string s;
  bool local = false;
  bool vexlo = false;
  std::vector<std::string> onlineLines;  // the online log's lines, written together at the end
  Targets to{};
  {
    MutexLock lock(r_.mu_);
    DirectRunnerState& st = r_.state_;
    // Both kept texts are taken: a second report of the run finds them empty.
    s = !st.mEngineOneErrorStr.empty() ? st.mEngineOneErrorStr : fileOne;
    st.mEngineOneErrorStr.clear();
    if (st.mEngineTwoErrorStr.empty()) {
      s += fileTwo;
    } else {
      s += "\n" + st.mEngineTwoErrorStr;
      st.mEngineTwoErrorStr.clear();
    }
    // The entries are joined one per line, so "a" and "b" add "\na\nb". The leading line break
    // keeps the first entry from joining the last engine line.
    if (st.mIsLocalBackup && st.isTarselWifiDevice && !st.wifiWebdavFilesError.empty()) {
      s += "\n";
      for (std::size_t i = 0; i < st.wifiWebdavFilesError.size(); ++i)
        s += (i ? "\n" : "") + st.wifiWebdavFilesError[i];
    }
    // Emptied whether or not the condition above used the Wi-Fi texts, so a later report cannot
    // pick them up.
    st.skippingRegularFilesError.clear();
    st.wifiWebdavFilesError.clear();
    local = st.mIsLocalBackup;
    vexlo = st.mIsVexloUser;
    to.sessionFile = st.mSessionFilePath;
    to.errorLogFile = st.mErrorLogsFilePath;
  }

  // Without any text the counters stay as they are, but the two calls after this block still run,
  // because denied folders are collected separately from the engine texts.
  if (!s.empty()) {
    const std::string all = "ParseError :Complete error string " + s;
    if (online) daemonTrace(all);
    else logger().logScheduleTrace(all, true);

    for (const auto piece : et::split(s, "\n")) {
      const std::string line(piece);
      if (line.empty()) continue;
      {
        MutexLock lock(r_.mu_);
        // The set lives in the runner's state, so a line is handled once across reports too. If
        // both engines give the same line, or it was kept twice, it is logged and counted a single
        // time.
        if (!r_.state_.reportedErrorLines.insert(line).second) continue;
      }
      // There is no `continue` here: a verification line has its own counter and log text, and
      // then still goes through the general test below.
      if (et::contains(line, "failed verification -- update")) {
        if (auto name = rules::updateVerificationFailed(line)) {
          {
            MutexLock lock(r_.mu_);
            ++r_.state_.mVerificationFailedCount;
          }
          const std::string text = "Error:" + *name + " Reason: failed verification -- update retained";
          to.sessionLog(text);
          to.toSessionFile(text);
        }
      }
      // Lines that fail this test leave the error flag and the failure counter alone. Lines that
      // pass are counted before they are parsed, so a line whose form is not recognised further
      // down is counted without being logged.
      if (!rules::isCountedErrorLine(line)) continue;
      {
        MutexLock lock(r_.mu_);
        r_.state_.mIsErrorInTransferFlag = true;
        // For a local backup or a restore each counted line adds one failure; for an online backup
        // only the lines the rule picks do.
        if (!online || rules::countsAsOnlineFailure(line)) ++r_.state_.mFailureCount;
      }
      // This is the time of the report, not of the error. The cast to unsigned char is needed
      // because toupper is undefined for negative char values.
      const std::string time = [&] {
        std::string t = MVUtility::getSessionLogTime(r_.clock_);
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return t;
      }();

      // Accounts without mIsVexloUser are finished in this branch; the parsing, the skip counter
      // and the database marks below are for the others only. The same tail is written as "Error:"
      // to the daemon's log and as "Info:" to the session file.
      if (!vexlo) {
        const auto quoted = rules::quotedErrorLine(line);
        if (!quoted) continue;
        const std::string tail = "[" + time + "] " + quoted->first + " " + quoted->second;
        if (!local) onlineLines.push_back("Error: " + tail);
        to.sessionLog("Error: " + tail);
        to.toSessionFile("Info: " + tail);
        daemonTrace("Error: " + tail);
        continue;
      }

      const auto parsed = rules::storageServiceErrorLine(line);
      using Kind = rules::StorageServiceErrorLine::Kind;
      if (parsed.kind == Kind::None) continue;
      // A write error ends at the `continue` even when no file or reason was found, so it never
      // reaches the skip counter or the failed-file mark below.
      if (parsed.kind == Kind::WriteError) {
        if (parsed.file && parsed.reason) {
          const std::string text = "[Error] File: " + *parsed.file + ", " + *parsed.reason +
                                   " File size: " + fileSizeText(*parsed.file) +
                                   " Description: The destination drive format is of FAT32, so it can backup files "
                                   "only up to 4 GB in size.";
          to.sessionLog(text);
          to.toSessionFile(text);
          if (online) daemonTrace(text);
        }
        continue;
      }
      if (parsed.file && parsed.reason) {
        const std::string& file = *parsed.file;
        const std::string& reason = *parsed.reason;
        // The reason brings its own leading space, which the comparisons below rely on. File
        // "/a/b" with " Reason: Path not Found" gives "/a/b", two spaces, then "Reason: Path not
        // Found".
        const std::string m = "Error Info: [" + time + "] " + file + " " + reason;
        to.sessionLog(m);
        const bool missing = reason == " Reason: No such file or directory" || reason == " Reason: Path not Found";
        // A missing file goes to the error log file instead of the session file and is left out of
        // the online log. The daemon's session log has it either way.
        if (missing) to.toErrorLogFile(m);
        else {
          to.toSessionFile(m);
          if (!local) onlineLines.push_back(m);
        }
        if (online) daemonTrace(m);
        // mTempCount gathers files that were missing or had too long a name, to be taken out of
        // the totals at the end. An online backup counts each file once, through the skip list;
        // otherwise each distinct line counts.
        if ((missing || parsed.nameTooLong) && type >= 0 && type <= 2) {
          MutexLock lock(r_.mu_);
          if (!online) {
            ++r_.state_.mTempCount;
          } else if (!holds(r_.state_.mfilesToBeSkippedForEngineTwo, file)) {
            r_.state_.mfilesToBeSkippedForEngineTwo.push_back(file);
            ++r_.state_.mTempCount;
          }
        }
      }
      // The slash test drops names that are not paths. mFailedBackupFiles is shared with
      // markNamedFiles, so a file already marked while an engine ran is neither counted nor marked
      // again here.
      if (parsed.file && !parsed.file->empty() && parsed.file->find('/') != std::string::npos && type == 1) {
        bool mark = false;
        {
          MutexLock lock(r_.mu_);
          if (!holds(r_.state_.mFailedBackupFiles, *parsed.file)) {
            r_.state_.mFailedBackupFiles.push_back(*parsed.file);
            ++r_.state_.mFailureCount;
            mark = true;
          }
        }
        // The decision was made under the lock; the database call comes after its release, so
        // other threads do not wait for it.
        if (mark) markFailedFile(*parsed.file, local, account);
      }
    }

    // The counters: failures that were also counted as files of the run.
    std::string before;
    std::string after;
    {
      MutexLock lock(r_.mu_);
      DirectRunnerState& st = r_.state_;
      before = "Before parseError " + countsText(st);
      // With 5 failures, 100 files and an mTempCount of 2, a local backup ends with 3 failures and
      // 98 files, while an online backup keeps 5 failures and ends with 98 files. The reset to 0
      // keeps a second report from subtracting the same 2 again.
      if (st.shouldDecreaseCount) {
        if (!online) st.mFailureCount -= static_cast<std::int32_t>(st.mTempCount);
        st.mTotalFileCount -= static_cast<std::int32_t>(st.mTempCount);
        st.mTempCount = 0;
      }
      after = "After parseError " + countsText(st);
    }
    if (!online) {
      daemonTrace(before);
      daemonTrace(after);
    }
  }

  r_.appendOnlineLogLines(account, onlineLines);
  writePermissionDeniedFoldersToLog();
}

// Callers have already put the path in mFailedBackupFiles and raised the failure counter, so a
// missing service or database loses only the mark. The path serves as a key and is stored under
// "Local" or "Online" according to the kind of backup.
void DirectRunnerErrors::markFailedFile(const std::string& path, bool localBackup, const std::string& account) {
  if (!r_.services_.backupDatabases) {
    daemonTrace("No backup database service: the failed file is not marked: " + path);
    return;
  }
  const std::string profile = r_.services_.job->scheduleProfile();
  const auto checksums = r_.services_.backupDatabases->databaseOf(account, profile).checksums;
  if (!checksums) {
    daemonTrace("No backup database for " + account + ": the failed file is not marked: " + path);
    return;
  }
  checksums->setConsideredInMvchecksumAsValue(false, path, profile, localBackup ? "Local" : "Online");
}

void DirectRunnerErrors::writePermissionDeniedFoldersToLog() {
  std::vector<std::string> folders;
  std::string sessionFile;
  {
    MutexLock lock(r_.mu_);
    // The swap takes the list and empties the shared one in a single step under the lock, so each
    // folder is reported once and the logging needs no lock.
    folders.swap(r_.state_.mPermissionDeniedFoldersArr);
    sessionFile = r_.state_.mSessionFilePath;
  }
  for (const auto& folder : folders) {
    const std::string text = "Error: " + folder + " Reason: Permission denied";
    logger().logDaemonSession(text, true);
    if (!sessionFile.empty()) logger().writeSessionLog(text, sessionFile, true);
    daemonTrace(text);
  }
}

// The checks below are independent, and one text can match several. Each looks at the whole text
// but takes only the first quoted name from it.
void DirectRunnerErrors::mMVErrorHandling(const std::string& errorText) {
  daemonTrace("Start of mMVErrorHandling  ");
  bool restore = false;
  {
    MutexLock lock(r_.mu_);
    restore = r_.state_.isRestore;
  }
  // The lists are keyed by name, so a later error for the same file replaces its reason, while the
  // log gets a line each time. An empty name, meaning that none was found, records nothing.
  auto record = [&](const std::string& name, const std::string& reason) {
    if (name.empty()) return;
    {
      MutexLock lock(r_.mu_);
      (restore ? r_.state_.mUnTransferredRestoreFileList : r_.state_.mUnTransferredBackupFileList)[name] =
          "Reason: " + reason;
    }
    const std::string text =
        std::string(restore ? "File not restored: " : "File not backedup: ") + name + ", Reason: " + reason;
    logger().logDaemonSession(text, true);
  };
  // The name from the first double quote to the first of the closing forms after it.
  auto nameBefore = [&](std::string_view closing) -> std::string {
    // For `link_stat "/a/b" failed: No such file or directory` and the closing form quote plus
    // space, the result is /a/b. If either end is not found the name is empty.
    const auto open = errorText.find('"');
    if (open == std::string::npos) return std::string();
    const auto close = errorText.find(closing, open + 1);
    if (close == std::string::npos) return std::string();
    return errorText.substr(open + 1, close - open - 1);
  };
  if (et::contains(errorText, "No such file or directory")) {
    r_.updateState([](DirectRunnerState& s) { s.mIsErrorInTransferFlag = true; });
    record(nameBefore("\" "), "No such file or directory");
  }
  if (et::contains(errorText, "Permission denied")) {
    r_.updateState([](DirectRunnerState& s) { s.mIsErrorInTransferFlag = true; });
    // The closing form has to match the text exactly, or no name is found. `opendir "/x" failed:
    // Permission denied` selects the "failed" form and gives /x. The error flag is already set by
    // then, with or without a name.
    std::string closing = "\": Permission denied";
    if (et::contains(errorText, ", continuing: Permission denied")) closing = "\", continuing: Permission denied";
    else if (et::contains(errorText, " failed: Permission denied")) closing = "\" failed: Permission denied";
    record(nameBefore(closing), "Permission denied");
  }
  if (et::contains(errorText, "Connection refused") || et::contains(errorText, "Connection reset by peer") ||
      et::contains(errorText, "error in rsync protocol data stream")) {
    const DirectRunnerState s = r_.state();
    if (!(s.mIsBackupCancel && s.mAccountUnderMaintananceErrFlag && s.mIsCutoffBackup))
      logger().logDaemonSession("Connection refused", true);
  }
  daemonTrace("Exit of mMVErrorHandling  ");
}

// The added line break keeps texts from running together when report() splits them. Any engine
// number other than 1 goes to the second text, and a text kept here makes report() ignore that
// engine's error file.
void DirectRunnerErrors::ErrorLog(const std::string& errorText, int engine) {
  {
    MutexLock lock(r_.mu_);
    (engine == 1 ? r_.state_.mEngineOneErrorStr : r_.state_.mEngineTwoErrorStr) += errorText + "\n";
  }
  daemonTrace(std::string("Engine ") + (engine == 1 ? "one" : "two") + " encountered an error  - (" + errorText + ")",
              false);
}

// The job controls and the message service are both optional. Without controls the client is still
// told about the key.
void DirectRunnerErrors::encryptionKeyFailed() {
  if (auto c = r_.controls()) c->closeBackupProgressWindow();
  else daemonTrace("Progress display not closed: no job controls in this program");
  if (r_.services_.messages)
    r_.services_.messages->toClientOfProfile(Value::makeDictionary({{"type", Value("IncorrectEncryptionKey")}}), 100,
                                          r_.services_.job->scheduleProfile(), r_.services_.job->tarselUserName());
}

// New paths are gathered under one lock and marked in the database after its release. Two lines
// naming the same file give one list entry, one failure and one mark. Both callers use this only
// for account type 1 and only when the text does not lead to a retry.
void DirectRunnerErrors::markNamedFiles(const std::string& text) {
  bool local = false;
  std::vector<std::string> fresh;
  {
    MutexLock lock(r_.mu_);
    local = r_.state_.mIsLocalBackup;
    for (const auto line : et::split(text, "\n")) {
      const auto path = rules::PathInBack(line, std::nullopt);
      if (!path || path->empty() || path->find('/') == std::string::npos || holds(r_.state_.mFailedBackupFiles, *path))
        continue;
      r_.state_.mFailedBackupFiles.push_back(*path);
      ++r_.state_.mFailureCount;
      fresh.push_back(*path);
    }
  }
  const std::string account = r_.services_.job->tarselUserName();
  for (const auto& path : fresh) markFailedFile(path, local, account);
}

namespace {

// The error text with the engine's name (any case) replaced by its program path.
std::string loggedCopy(const std::string& text, bool storageService, const std::string& executor) {
  // Without a program path there is nothing to put in place of the name, so the text stays
  // unchanged.
  if (executor.empty()) return text;
  const std::string word = storageService ? "kovra" : "rsync";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = std::string::npos;
    // The window is exactly as long as the word, so "contains" here means "equals, in any case".
    // With program path "/opt/e", "Rsync: x" becomes "/opt/e: x". The search goes on in the source
    // text behind the match, so a program path that itself contains the word is not replaced
    // again.
    for (std::size_t i = from; i + word.size() <= text.size(); ++i)
      if (et::containsCaseInsensitive(std::string_view(text).substr(i, word.size()), word)) {
        at = i;
        break;
      }
    if (at == std::string::npos) break;
    out += text.substr(from, at - from) + executor;
    from = at + word.size();
  }
  return out + text.substr(from);
}

bool quotaOverText(const std::string& text) {
  return et::contains(text, "some files could not be transferred due to quota over limit") ||
         et::contains(text, "[skipped-over limit]");
}

const char* engineWord(int engine) { return engine == 1 ? "one" : "two"; }

// What the classification of a trimmed text `t` reads of the run.
rules::ErrorClassInput classInputOf(const DirectRunnerState& now, const std::string& t, int terminationStatus) {
  rules::ErrorClassInput in;
  in.trimmed = t;
  in.storageService = now.mIsVexloUser;
  in.terminationStatus = terminationStatus;
  in.quotaExceeded = now.mVexloQuotaExceeded;
  in.underMaintenance = now.mAccountUnderMaintananceErrFlag;
  in.restore = now.isRestore;
  // Only storage-service accounts get the phrase test; for the others `partialTransfer` keeps its
  // default.
  if (now.mIsVexloUser)
    in.partialTransfer = rules::partialTransferPhrase(t, MVLocalizedString(std::string(rules::kPartialTransfer)));
  return in;
}

}  // namespace

void DirectRunnerErrors::getErrorOfEngine(int engine, const std::string& errorText, int terminationStatus) {
  daemonTrace("Start of getError:  ");
  // The trimmed text is used for the empty test, the fatal-account test and the classification;
  // the encryption and quota tests below read the raw text.
  const std::string t = rules::trimmedErrorText(errorText);
  const DirectRunnerState before = r_.state();
  const bool storage = before.mIsVexloUser;
  // Tested before the cancel check, so a wrong key is reported even for a cancelled backup. It
  // returns before the classification, so no retry flag is set.
  if (storage && et::contains(errorText, "encryption verification failed")) {
    r_.updateState([](DirectRunnerState& s) { s.mISEncFailedCount = 1; });
    encryptionKeyFailed();
    return;
  }
  // Has to come before the second state copy below: the classification reads the quota flag from
  // that copy, not from `before`.
  if (storage && quotaOverText(errorText)) r_.updateState([](DirectRunnerState& s) { s.mVexloQuotaExceeded = true; });
  const std::string u = loggedCopy(errorText, storage, before.mMervoExecutorPath);
  auto end = [] { daemonTrace("End of getError In ZavuzirarAzeController"); };
  if (t.empty() || before.mIsBackupCancel) return end();
  // True means the job has already been ended and its state reset, so nothing more may be set or
  // logged for it here.
  if (storage && handleCancelAccount(t)) return;

  const DirectRunnerState now = r_.state();
  const rules::ErrorClassInput in = classInputOf(now, t, terminationStatus);
  const auto verdict = rules::classifyRunningEngineError(in);
  if (verdict.outOfMemory) daemonTrace("ERROR: out of memory from server");
  if (verdict.outcome == rules::ErrorOutcome::CleanUp) {
    // The flags are set before the clean-up starts, so it can find the cause in the state. The |=
    // only adds: a verdict without a flag does not clear one set earlier.
    r_.updateState([&](DirectRunnerState& s) {
      s.mAccountUnderMaintananceErrFlag |= verdict.underMaintenance;
      s.mIsUnauthorizedUser |= verdict.unauthorized;
      s.specialErrorOnAccountMove |= verdict.specialErrorOnAccountMove;
    });
    if (auto c = r_.controls()) c->cleanUpSection();
    else daemonTrace("getError: the clean-up is skipped: no job controls in this program");
    return;
  }
  // A retry is only requested here, through the flags of the engine concerned; this method does
  // not restart anything.
  r_.updateState([&](DirectRunnerState& s) {
    s.specialErrorOnAccountMove |= verdict.specialErrorOnAccountMove;
    if (verdict.outcome == rules::ErrorOutcome::Retry) {
      (engine == 1 ? s.mEngineOneRetryFlag : s.mEngineTwoRetryFlag) = true;
      (engine == 1 ? s.mEngineOneRetryInProgress : s.mEngineTwoRetryInProgress) = true;
    }
  });
  if (verdict.outcome == rules::ErrorOutcome::Retry) {
    logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) + " encountered an error  - (" + u + ") ",
                              true);
  } else if (r_.services_.job->typeOfUser(r_.services_.job->tarselUserName()) == 1) {
    markNamedFiles(u);
  }
  // A restore's lines go to its session file.
  if (now.isRestore) {
    for (const auto piece : et::split(u, "\n")) {
      const std::string line(piece);
      if (line.empty() || et::contains(line, "some files could not be transferred") ||
          et::contains(line, "error: error in"))
        continue;
      bool missing = false;
      if (et::contains(line, "No such file or directory") && et::contains(line, "mkdir")) {
        r_.updateState([](DirectRunnerState& s) { s.mDestinationNotFound = true; });
      }
      // Read back from the state rather than from this line alone, so a missing destination found
      // earlier also leads to the clean-up below.
      missing = r_.state().mDestinationNotFound;
      std::optional<std::string> name;
      // Storage-service lines are all searched for a path, others only when they mention link_stat
      // or mkdir, where the name stands in double quotes. Without a name the message is the reason
      // alone.
      if (storage) name = rules::PathInBack(line, std::nullopt);
      else if (et::contains(line, "link_stat") || et::contains(line, "mkdir")) name = rules::PathInBack(line, "\"");
      const std::string reason = rules::getErrorDescription(line);
      const std::string message = name && !name->empty() ? *name + reason : reason;
      if (!now.mSessionFilePath.empty()) logger().writeSessionLog("Error: " + message, now.mSessionFilePath, true);
      if (missing) {
        if (auto c = r_.controls()) c->cleanUpSection();
      }
    }
  }
  // Only texts with a verification failure are kept at this point. The rest reaches the kept text
  // through parseErrorFileforEngine, and lines that arrive both ways are dropped as repeats by
  // report().
  if (et::contains(u, "failed verification -- update"))
    r_.updateState([&](DirectRunnerState& s) { (engine == 1 ? s.mEngineOneErrorStr : s.mEngineTwoErrorStr) += u + "\n"; });
  logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) + " encountered an error  - (" + u + ")", true);
  end();
}

// Follows the same order of tests as getErrorOfEngine but on the engine's whole error file. Here a
// clean-up does not end the method, and the text is kept whatever the verdict. A missing,
// unreadable or empty file changes nothing.
void DirectRunnerErrors::parseErrorFileforEngine(int engine, int terminationStatus) {
  const std::string path =
      errorFilePath(engine == 1 ? "SchedulerEngine1ErrorPath" : "SchedulerEngine2ErrorPath", r_.services_.job->tarselUserName());
  if (path.empty()) return;
  auto read = readUntrustedFile(path);
  if (!read || read->empty()) return;
  const std::string& text = *read;
  const std::string t = rules::trimmedErrorText(text);
  const DirectRunnerState before = r_.state();
  const bool storage = before.mIsVexloUser;
  if (storage && et::contains(text, "encryption verification failed")) {
    // Sets isEncryptionVerificationFailed as well, which the check on a running engine does not
    // do.
    r_.updateState([](DirectRunnerState& s) {
      s.mISEncFailedCount = 1;
      s.isEncryptionVerificationFailed = true;
    });
    encryptionKeyFailed();
    return;
  }
  if (storage && quotaOverText(text)) r_.updateState([](DirectRunnerState& s) { s.mVexloQuotaExceeded = true; });
  const std::string u = loggedCopy(text, storage, before.mMervoExecutorPath);
  // After these returns nothing is kept from this file, so report() falls back to reading it
  // itself if no other text was kept for the engine.
  if (t.empty() || before.mIsBackupCancel) return;
  if (storage && handleCancelAccount(t)) return;

  const DirectRunnerState now = r_.state();
  const rules::ErrorClassInput in = classInputOf(now, t, terminationStatus);
  const auto verdict = rules::classifyEndedEngineError(in);
  // All flags change in one update, so no other thread sees a retry request without the account
  // flags that came with it.
  r_.updateState([&](DirectRunnerState& s) {
    s.mAccountUnderMaintananceErrFlag |= verdict.underMaintenance;
    s.mIsUnauthorizedUser |= verdict.unauthorized;
    s.specialErrorOnAccountMove |= verdict.specialErrorOnAccountMove;
    s.mDestinationNotFound |= verdict.destinationNotFound;
    if (verdict.outcome == rules::ErrorOutcome::Retry) {
      (engine == 1 ? s.mEngineOneRetryFlag : s.mEngineTwoRetryFlag) = true;
      (engine == 1 ? s.mEngineOneRetryInProgress : s.mEngineTwoRetryInProgress) = true;
    }
  });
  // The clean-up comes on top of the outcome: the file marks and the kept text below still follow.
  if (verdict.cleanUpToo) {
    if (auto c = r_.controls()) c->cleanUpSection();
  }
  if (verdict.outcome == rules::ErrorOutcome::Retry) {
    logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) +
                                  " encountered an error slashNFilteredErrorString - (" + t + ") ",
                              true);
  } else if (r_.services_.job->typeOfUser(r_.services_.job->tarselUserName()) == 1) {
    markNamedFiles(u);
  }
  // This is the text report() later takes in place of the error file. It is added to what is
  // there, so verification lines kept during the run stay.
  r_.updateState([&](DirectRunnerState& s) { (engine == 1 ? s.mEngineOneErrorStr : s.mEngineTwoErrorStr) += u + "\n"; });
  logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) + " encountered an error  - (" + u + ")", true);
}

// Returns false with nothing changed when the text is not fatal for the account. Otherwise it logs
// the reason, tells the clients, stops the file managers and resets the job's state; callers must
// return at once on true. The decisions below use the copy `s`, since the state itself is reset
// towards the end.
bool DirectRunnerErrors::handleCancelAccount(const std::string& trimmedText) {
  const std::string account = r_.services_.job->tarselUserName();
  const DirectRunnerState s = r_.state();
  const auto fatal = rules::fatalAccountError(trimmedText, account, s.mISCDPBackupRunning);
  if (!fatal) return false;
  const std::string profile = r_.services_.job->scheduleProfile();
  if (fatal->passwordMismatch) {
    r_.updateState([](DirectRunnerState& st) { ++st.mFailureCount; });
    if (s.shouldDisplayDesktopNotificationForEnterpriseAccount && r_.services_.messages) {
      // Without a details provider the notice starts from an empty dictionary, so the type and the
      // message are still sent.
      Value details = r_.services_.notificationDetails ? r_.services_.notificationDetails(account) : Value::makeDictionary({});
      details.set("ScheduledType", Value(s.isRestore ? "Restore" : "Backup"));
      details.set("ErrorMessage", Value(rules::passwordMismatchNotice(s.isRestore, s.mIsLocalBackup)));
      r_.services_.messages->toMonitors(
          Value::makeDictionary({{"type", Value("ShowDesktopNotification")}, {"data", details}}), 1, profile);
    }
  }
  daemonTrace(fatal->reason);
  logger().logDaemonSession(fatal->reason, true);
  if (!s.mSessionFilePath.empty()) {
    logger().writeSessionLog(fatal->reason, s.mSessionFilePath, true);
    // The summary file lies beside the session file, under the same name with ".summary" added. It
    // is not written while mISCDPBackupRunning is set.
    if (!s.mISCDPBackupRunning) logger().writeSessionLog(fatal->reason, s.mSessionFilePath + ".summary", true);
  }
  const auto jobControls = r_.controls();
  if (jobControls) jobControls->closeBackupProgressWindow();
  if (r_.services_.messages) {
    if (fatal->sendIncorrectEncryptionKey)
      r_.services_.messages->toClientOfProfile(Value::makeDictionary({{"type", Value("IncorrectEncryptionKey")}}), 100,
                                            profile, account);
    if (fatal->sendInvalidDeviceId)
      r_.services_.messages->toClientOfProfile(Value::makeDictionary({{"type", Value("InvalidDeviceId")}}), 100, profile,
                                            account);
  }
  // Reports go out for a running backup without mISCDPBackupRunning, or when the rule asks for the
  // session log to be filed. The schedule settings are posted in the first case only.
  const bool report = (!s.mISCDPBackupRunning && s.mIsBackupRunning) || fatal->fileUnderContinuousLog;
  if (!s.mISCDPBackupRunning && s.mIsBackupRunning) {
    if (r_.services_.scheduler) r_.services_.scheduler->postScheduleSettings();
  }
  if (fatal->fileUnderContinuousLog) r_.fileSessionLogUnderContinuousLog(s.mSessionFilePath);
  if (report) {
    if (r_.services_.scheduler) r_.services_.scheduler->sendNotificationReports(fatal->reason);
    else daemonTrace("Notification report not sent: no scheduler in this program");
  }
  daemonTrace("sendNotificationReports 02");
  if (jobControls) jobControls->killFileManagers();
  r_.deleteProcessFileList();
  // One update moves the job from running to ended, so other threads do not see half of it.
  // Clearing the retry flags and counters drops a retry that an earlier text had requested.
  r_.updateState([](DirectRunnerState& st) {
    st.mIsErrorInTransferFlag = false;
    st.mEngineOneRetryFlag = st.mEngineTwoRetryFlag = false;
    st.mEngineOneRetryInProgress = st.mEngineTwoRetryInProgress = false;
    st.mRetryCountEngine1 = st.mRetryCountEngine2 = 0;
    st.mCleanupCalledOnce = true;
    st.mIsBackupRunning = st.mISCDPBackupRunning = false;
    st.mIsRunning = false;
    st.mSchedulerState = "0";
    st.mISScheduleBackup = st.shouldSendScheduleProgress = false;
  });
  // The daemon core's clean-up of this job has nothing left to do.
  if (jobControls) jobControls->markCleanUpDone();
  // The job and online log services are used without a null test, so the runner must always have
  // them; messages, scheduler and controls may be absent.
  r_.services_.onlineLog->setIsCDP(false);
  const std::string stateFile = r_.services_.job->schedulerStateFile();
  // Writes the same "0" that mSchedulerState was just given, so file and memory agree. The result
  // is dropped on purpose: a failed write does not stop the job from ending.
  if (!stateFile.empty()) (void)UserStateFolder::writeAsFolderOwner(stateFile, "0");
  r_.writeBackupFailureCountToFile("Backup failed");
  return true;
}

}  // namespace tarsel
