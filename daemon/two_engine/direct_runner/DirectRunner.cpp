#include "daemon/two_engine/direct_runner/DirectRunner.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "daemon/operations/engine/EngineText.h"
#include "daemon/two_engine/direct_runner/DirectRunnerListRules.h"
#include "daemon/two_engine/direct_runner/DirectRunnerRules.h"
#include "daemon/two_engine/controllers/VersionRestoreController.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace et = engine_text;
namespace rules = direct_runner;

namespace {

MVBackupProgressLogger& logger() { return MVBackupProgressLogger::progressLogger(); }
void daemonTrace(const std::string& line, bool flush = true) { logger().logDaemonTrace(line, flush); }

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Where one line of the report goes.
struct Targets {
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

std::string countsText(const DirectRunnerState& st) {
  return "mTempCount:" + std::to_string(st.mTempCount) + " mFailureCount:" + std::to_string(st.mFailureCount) +
         " mTotalFileCount:" + std::to_string(st.mTotalFileCount);
}

std::string fileSizeText(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return MVUtility::formatedFileSizeAsString(0);
  return MVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

DirectRunner::DirectRunner(Services services)
    : services_(std::move(services)), clock_(requireClock(services_.clock, "DirectRunner")) {
  if (!services_.spawner) throw std::invalid_argument("DirectRunner: no spawner");
  if (!services_.job) throw std::invalid_argument("DirectRunner: no job context");
  if (!services_.onlineLog) throw std::invalid_argument("DirectRunner: no online log");
  queue_ = std::make_unique<DispatchQueue>("DirectRunner", &clock_);
}

DirectRunner::~DirectRunner() {
  // The end notices still queued do nothing; then the runners, which call
  // back into this object, go. A restore's search goes first (it waits for
  // its callback under way), and any let go while the queue went after it.
  std::unique_ptr<DispatchQueue> queue, lists;
  std::vector<std::shared_ptr<SearchControllerBase>> searches;
  {
    MutexLock lock(mu_);
    closing_ = true;
    searches.push_back(std::move(fetchFiles_));
    queue = std::move(queue_);
    lists = std::move(listQueue_);
  }
  lists.reset();  // a walk stops at its next step
  searches.clear();
  queue.reset();
  {
    MutexLock lock(mu_);
    searches.swap(searchesToRelease_);
    searches.push_back(std::move(fetchFiles_));
  }
  searches.clear();
  std::unique_ptr<TarselProcessLib> one, two;
  {
    MutexLock lock(mu_);
    one = std::move(engineOne_);
    two = std::move(engineTwo_);
  }
}

DirectRunnerState DirectRunner::state() const {
  MutexLock lock(mu_);
  return state_;
}

TarselProcessLib* DirectRunner::mEngineOne() const {
  MutexLock lock(mu_);
  return engineOne_.get();
}

TarselProcessLib* DirectRunner::mEngineTwo() const {
  MutexLock lock(mu_);
  return engineTwo_.get();
}

bool DirectRunner::anyEngineRunning() const {
  const TarselProcessLib* one = mEngineOne();
  const TarselProcessLib* two = mEngineTwo();
  return (one && one->isRunning()) || (two && two->isRunning());
}

bool DirectRunner::isQuotaExceededforUser(const std::string& /*account*/) { return false; }

void DirectRunner::createEngineRunners() {
  TarselProcessLibController* const controller = this;
  MutexLock lock(mu_);
  if (!engineOne_) engineOne_ = std::make_unique<TarselProcessLib>(controller, clock_, *services_.spawner);
  if (!engineTwo_) engineTwo_ = std::make_unique<TarselProcessLib>(controller, clock_, *services_.spawner);
}

void DirectRunner::releaseRequiredDictionaryForBackup() {
  MutexLock lock(mu_);
  DirectRunnerState& s = state_;
  s.mTotalSyncFileList.clear();
  s.mEngineOneBackupFileList.clear();
  s.mEngineTwoBackupFileList.clear();
  s.mUnTransferredBackupFileList.clear();
  s.mBackupsetTableDict.clear();
  s.mfilesToBeSkippedForEngineOne.clear();
  s.mfilesToBeSkippedForEngineTwo.clear();
}

void DirectRunner::initializeRequiredDictionaryForBackup() {
  releaseRequiredDictionaryForBackup();
  MutexLock lock(mu_);
  state_.reportedErrorLines.clear();
  state_.mFailedBackupFiles.clear();
  state_.mTotalSyncFileListSize = 0.0;
}

void DirectRunner::deleteProcessFileList() {
  const std::string account = services_.job->tarselUserName();
  if (account.empty()) return;
  if (!isSinglePathComponent(account)) {
    daemonTrace("deleteProcessFileList: the account name is not a plain name; nothing removed");
    return;
  }
  const std::string folder =
      standardizePath(fillPlaceholders(MVLocalizedString("ScheduleBackupFolderPath"), {account}));
  if (auto st = removeTreeWithoutLinks(folder); !st) daemonTrace("deleteProcessFileList: " + st.message());
}

std::string DirectRunner::errorFilePath(const char* key, const std::string& account) const {
  if (!isSinglePathComponent(account)) return std::string();
  return standardizePath(fillPlaceholders(MVLocalizedString(key), {account}));
}

void DirectRunner::parseError() {
  bool local = false;
  bool restore = false;
  {
    MutexLock lock(mu_);
    local = state_.mIsLocalBackup;
    restore = state_.isRestore;
  }
  if (!local && !restore) {
    parseErrorForOnlineBackup();
    return;
  }
  report(false);
}

void DirectRunner::parseErrorForOnlineBackup() { report(true); }

void DirectRunner::report(bool online) {
  const std::string account = services_.job->tarselUserName();
  const std::string profile = services_.job->scheduleProfile();
  const std::int32_t type = account.empty() ? -1 : services_.job->typeOfUser(account);
  auto readErrorFile = [&](const char* key) -> std::string {
    const std::string path = errorFilePath(key, account);
    if (path.empty()) return std::string();
    auto text = readUntrustedFile(path);
    return text ? *text : std::string();
  };
  const std::string fileOne = readErrorFile("SchedulerEngine1ErrorPath");
  const std::string fileTwo = readErrorFile("SchedulerEngine2ErrorPath");

  std::string s;
  bool local = false;
  bool vexlo = false;
  std::vector<std::string> onlineLines;  // the online log's lines, written together at the end
  Targets to{};
  {
    MutexLock lock(mu_);
    DirectRunnerState& st = state_;
    // Both kept texts are taken: a second report of the run finds them empty.
    s = !st.mEngineOneErrorStr.empty() ? st.mEngineOneErrorStr : fileOne;
    st.mEngineOneErrorStr.clear();
    if (st.mEngineTwoErrorStr.empty()) {
      s += fileTwo;
    } else {
      s += "\n" + st.mEngineTwoErrorStr;
      st.mEngineTwoErrorStr.clear();
    }
    if (st.mIsLocalBackup && st.isTarselWifiDevice && !st.wifiWebdavFilesError.empty()) {
      s += "\n";
      for (std::size_t i = 0; i < st.wifiWebdavFilesError.size(); ++i)
        s += (i ? "\n" : "") + st.wifiWebdavFilesError[i];
    }
    st.skippingRegularFilesError.clear();
    st.wifiWebdavFilesError.clear();
    local = st.mIsLocalBackup;
    vexlo = st.mIsVexloUser;
    to.sessionFile = st.mSessionFilePath;
    to.errorLogFile = st.mErrorLogsFilePath;
  }

  if (!s.empty()) {
    const std::string all = "ParseError :Complete error string " + s;
    if (online) daemonTrace(all);
    else logger().logScheduleTrace(all, true);

    for (const auto piece : et::split(s, "\n")) {
      const std::string line(piece);
      if (line.empty()) continue;
      {
        MutexLock lock(mu_);
        if (!state_.reportedErrorLines.insert(line).second) continue;
      }
      if (et::contains(line, "failed verification -- update")) {
        if (auto name = rules::updateVerificationFailed(line)) {
          {
            MutexLock lock(mu_);
            ++state_.mVerificationFailedCount;
          }
          const std::string text = "Error:" + *name + " Reason: failed verification -- update retained";
          to.sessionLog(text);
          to.toSessionFile(text);
        }
      }
      if (!rules::isCountedErrorLine(line)) continue;
      {
        MutexLock lock(mu_);
        state_.mIsErrorInTransferFlag = true;
        if (!online || rules::countsAsOnlineFailure(line)) ++state_.mFailureCount;
      }
      const std::string time = [&] {
        std::string t = MVUtility::getSessionLogTime(clock_);
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return t;
      }();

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
        const std::string m = "Error Info: [" + time + "] " + file + " " + reason;
        to.sessionLog(m);
        const bool missing = reason == " Reason: No such file or directory" || reason == " Reason: Path not Found";
        if (missing) to.toErrorLogFile(m);
        else {
          to.toSessionFile(m);
          if (!local) onlineLines.push_back(m);
        }
        if (online) daemonTrace(m);
        if ((missing || parsed.nameTooLong) && type >= 0 && type <= 2) {
          MutexLock lock(mu_);
          if (!online) {
            ++state_.mTempCount;
          } else if (!holds(state_.mfilesToBeSkippedForEngineTwo, file)) {
            state_.mfilesToBeSkippedForEngineTwo.push_back(file);
            ++state_.mTempCount;
          }
        }
      }
      if (parsed.file && !parsed.file->empty() && parsed.file->find('/') != std::string::npos && type == 1) {
        bool mark = false;
        {
          MutexLock lock(mu_);
          if (!holds(state_.mFailedBackupFiles, *parsed.file)) {
            state_.mFailedBackupFiles.push_back(*parsed.file);
            ++state_.mFailureCount;
            mark = true;
          }
        }
        if (mark) markFailedFile(*parsed.file, local, account);
      }
    }

    // The counters: failures that were also counted as files of the run.
    std::string before;
    std::string after;
    {
      MutexLock lock(mu_);
      DirectRunnerState& st = state_;
      before = "Before parseError " + countsText(st);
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

  appendOnlineLogLines(account, onlineLines);
  writePermissionDeniedFoldersToLog();
}

void DirectRunner::markFailedFile(const std::string& path, bool localBackup, const std::string& account) {
  if (!services_.backupDatabases) {
    daemonTrace("No backup database service: the failed file is not marked: " + path);
    return;
  }
  const std::string profile = services_.job->scheduleProfile();
  const auto checksums = services_.backupDatabases->databaseOf(account, profile).checksums;
  if (!checksums) {
    daemonTrace("No backup database for " + account + ": the failed file is not marked: " + path);
    return;
  }
  checksums->setConsideredInMvchecksumAsValue(false, path, profile, localBackup ? "Local" : "Online");
}

void DirectRunner::writePermissionDeniedFoldersToLog() {
  std::vector<std::string> folders;
  std::string sessionFile;
  {
    MutexLock lock(mu_);
    folders.swap(state_.mPermissionDeniedFoldersArr);
    sessionFile = state_.mSessionFilePath;
  }
  for (const auto& folder : folders) {
    const std::string text = "Error: " + folder + " Reason: Permission denied";
    logger().logDaemonSession(text, true);
    if (!sessionFile.empty()) logger().writeSessionLog(text, sessionFile, true);
    daemonTrace(text);
  }
}

void DirectRunner::mMVErrorHandling(const std::string& errorText) {
  daemonTrace("Start of mMVErrorHandling  ");
  bool restore = false;
  {
    MutexLock lock(mu_);
    restore = state_.isRestore;
  }
  auto record = [&](const std::string& name, const std::string& reason) {
    if (name.empty()) return;
    {
      MutexLock lock(mu_);
      (restore ? state_.mUnTransferredRestoreFileList : state_.mUnTransferredBackupFileList)[name] =
          "Reason: " + reason;
    }
    const std::string text =
        std::string(restore ? "File not restored: " : "File not backedup: ") + name + ", Reason: " + reason;
    logger().logDaemonSession(text, true);
  };
  // The name from the first double quote to the first of the closing forms after it.
  auto nameBefore = [&](std::string_view closing) -> std::string {
    const auto open = errorText.find('"');
    if (open == std::string::npos) return std::string();
    const auto close = errorText.find(closing, open + 1);
    if (close == std::string::npos) return std::string();
    return errorText.substr(open + 1, close - open - 1);
  };
  if (et::contains(errorText, "No such file or directory")) {
    updateState([](DirectRunnerState& s) { s.mIsErrorInTransferFlag = true; });
    record(nameBefore("\" "), "No such file or directory");
  }
  if (et::contains(errorText, "Permission denied")) {
    updateState([](DirectRunnerState& s) { s.mIsErrorInTransferFlag = true; });
    std::string closing = "\": Permission denied";
    if (et::contains(errorText, ", continuing: Permission denied")) closing = "\", continuing: Permission denied";
    else if (et::contains(errorText, " failed: Permission denied")) closing = "\" failed: Permission denied";
    record(nameBefore(closing), "Permission denied");
  }
  if (et::contains(errorText, "Connection refused") || et::contains(errorText, "Connection reset by peer") ||
      et::contains(errorText, "error in rsync protocol data stream")) {
    const DirectRunnerState s = state();
    if (!(s.mIsBackupCancel && s.mAccountUnderMaintananceErrFlag && s.mIsCutoffBackup))
      logger().logDaemonSession("Connection refused", true);
  }
  daemonTrace("Exit of mMVErrorHandling  ");
}

void DirectRunner::ErrorLog(const std::string& errorText, int engine) {
  {
    MutexLock lock(mu_);
    (engine == 1 ? state_.mEngineOneErrorStr : state_.mEngineTwoErrorStr) += errorText + "\n";
  }
  daemonTrace(std::string("Engine ") + (engine == 1 ? "one" : "two") + " encountered an error  - (" + errorText + ")",
              false);
}

void DirectRunner::updateProgress(const std::string& text, TarselProcessLib& engine) {
  if (!text.empty()) engineReported(engineNumber(engine));
  updateProgressOfEngine(text, &engine == mEngineOne() ? 1 : 2);
}

void DirectRunner::getError(const std::string& text, TarselProcessLib& engine) {
  getErrorOfEngine(&engine == mEngineOne() ? 1 : 2, text, engine.terminationStatus());
}

void DirectRunner::setJobControls(std::shared_ptr<DirectRunnerJobControls> controls) {
  MutexLock lock(mu_);
  controls_ = std::move(controls);
}

std::shared_ptr<DirectRunnerJobControls> DirectRunner::controls() const {
  MutexLock lock(mu_);
  return controls_;
}

std::int64_t DirectRunner::calculateEstimatedTime(double remaining, double moved, std::int64_t elapsedSeconds) {
  return VersionRestoreController::calculateEstimatedTime(remaining, moved, elapsedSeconds);
}

bool DirectRunner::containsFileInBackupList(const std::string& path) const {
  MutexLock lock(mu_);
  return state_.mEngineOneBackupFileList.count(path) > 0 || state_.mEngineTwoBackupFileList.count(path) > 0;
}

void DirectRunner::encryptionKeyFailed() {
  if (auto c = controls()) c->closeBackupProgressWindow();
  else daemonTrace("Progress display not closed: no job controls in this program");
  if (services_.messages)
    services_.messages->toClientOfProfile(Value::makeDictionary({{"type", Value("IncorrectEncryptionKey")}}), 100,
                                          services_.job->scheduleProfile(), services_.job->tarselUserName());
}

void DirectRunner::markNamedFiles(const std::string& text) {
  bool local = false;
  std::vector<std::string> fresh;
  {
    MutexLock lock(mu_);
    local = state_.mIsLocalBackup;
    for (const auto line : et::split(text, "\n")) {
      const auto path = rules::PathInBack(line, std::nullopt);
      if (!path || path->empty() || path->find('/') == std::string::npos || holds(state_.mFailedBackupFiles, *path))
        continue;
      state_.mFailedBackupFiles.push_back(*path);
      ++state_.mFailureCount;
      fresh.push_back(*path);
    }
  }
  const std::string account = services_.job->tarselUserName();
  for (const auto& path : fresh) markFailedFile(path, local, account);
}

namespace {

// The error text with the engine's name (any case) replaced by its program path.
std::string loggedCopy(const std::string& text, bool storageService, const std::string& executor) {
  if (executor.empty()) return text;
  const std::string word = storageService ? "kovra" : "rsync";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = std::string::npos;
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
  if (now.mIsVexloUser)
    in.partialTransfer = rules::partialTransferPhrase(t, MVLocalizedString(std::string(rules::kPartialTransfer)));
  return in;
}

}  // namespace

void DirectRunner::getErrorOfEngine(int engine, const std::string& errorText, int terminationStatus) {
  daemonTrace("Start of getError:  ");
  const std::string t = rules::trimmedErrorText(errorText);
  const DirectRunnerState before = state();
  const bool storage = before.mIsVexloUser;
  if (storage && et::contains(errorText, "encryption verification failed")) {
    updateState([](DirectRunnerState& s) { s.mISEncFailedCount = 1; });
    encryptionKeyFailed();
    return;
  }
  if (storage && quotaOverText(errorText)) updateState([](DirectRunnerState& s) { s.mVexloQuotaExceeded = true; });
  const std::string u = loggedCopy(errorText, storage, before.mMervoExecutorPath);
  auto end = [] { daemonTrace("End of getError In ZavuzirarAzeController"); };
  if (t.empty() || before.mIsBackupCancel) return end();
  if (storage && handleCancelAccount(t)) return;

  const DirectRunnerState now = state();
  const rules::ErrorClassInput in = classInputOf(now, t, terminationStatus);
  const auto verdict = rules::classifyRunningEngineError(in);
  if (verdict.outOfMemory) daemonTrace("ERROR: out of memory from server");
  if (verdict.outcome == rules::ErrorOutcome::CleanUp) {
    updateState([&](DirectRunnerState& s) {
      s.mAccountUnderMaintananceErrFlag |= verdict.underMaintenance;
      s.mIsUnauthorizedUser |= verdict.unauthorized;
      s.specialErrorOnAccountMove |= verdict.specialErrorOnAccountMove;
    });
    if (auto c = controls()) c->cleanUpSection();
    else daemonTrace("getError: the clean-up is skipped: no job controls in this program");
    return;
  }
  updateState([&](DirectRunnerState& s) {
    s.specialErrorOnAccountMove |= verdict.specialErrorOnAccountMove;
    if (verdict.outcome == rules::ErrorOutcome::Retry) {
      (engine == 1 ? s.mEngineOneRetryFlag : s.mEngineTwoRetryFlag) = true;
      (engine == 1 ? s.mEngineOneRetryInProgress : s.mEngineTwoRetryInProgress) = true;
    }
  });
  if (verdict.outcome == rules::ErrorOutcome::Retry) {
    logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) + " encountered an error  - (" + u + ") ",
                              true);
  } else if (services_.job->typeOfUser(services_.job->tarselUserName()) == 1) {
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
        updateState([](DirectRunnerState& s) { s.mDestinationNotFound = true; });
      }
      missing = state().mDestinationNotFound;
      std::optional<std::string> name;
      if (storage) name = rules::PathInBack(line, std::nullopt);
      else if (et::contains(line, "link_stat") || et::contains(line, "mkdir")) name = rules::PathInBack(line, "\"");
      const std::string reason = rules::getErrorDescription(line);
      const std::string message = name && !name->empty() ? *name + reason : reason;
      if (!now.mSessionFilePath.empty()) logger().writeSessionLog("Error: " + message, now.mSessionFilePath, true);
      if (missing) {
        if (auto c = controls()) c->cleanUpSection();
      }
    }
  }
  if (et::contains(u, "failed verification -- update"))
    updateState([&](DirectRunnerState& s) { (engine == 1 ? s.mEngineOneErrorStr : s.mEngineTwoErrorStr) += u + "\n"; });
  logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) + " encountered an error  - (" + u + ")", true);
  end();
}

void DirectRunner::parseErrorFileforEngine(int engine, int terminationStatus) {
  const std::string path =
      errorFilePath(engine == 1 ? "SchedulerEngine1ErrorPath" : "SchedulerEngine2ErrorPath", services_.job->tarselUserName());
  if (path.empty()) return;
  auto read = readUntrustedFile(path);
  if (!read || read->empty()) return;
  const std::string& text = *read;
  const std::string t = rules::trimmedErrorText(text);
  const DirectRunnerState before = state();
  const bool storage = before.mIsVexloUser;
  if (storage && et::contains(text, "encryption verification failed")) {
    updateState([](DirectRunnerState& s) {
      s.mISEncFailedCount = 1;
      s.isEncryptionVerificationFailed = true;
    });
    encryptionKeyFailed();
    return;
  }
  if (storage && quotaOverText(text)) updateState([](DirectRunnerState& s) { s.mVexloQuotaExceeded = true; });
  const std::string u = loggedCopy(text, storage, before.mMervoExecutorPath);
  if (t.empty() || before.mIsBackupCancel) return;
  if (storage && handleCancelAccount(t)) return;

  const DirectRunnerState now = state();
  const rules::ErrorClassInput in = classInputOf(now, t, terminationStatus);
  const auto verdict = rules::classifyEndedEngineError(in);
  updateState([&](DirectRunnerState& s) {
    s.mAccountUnderMaintananceErrFlag |= verdict.underMaintenance;
    s.mIsUnauthorizedUser |= verdict.unauthorized;
    s.specialErrorOnAccountMove |= verdict.specialErrorOnAccountMove;
    s.mDestinationNotFound |= verdict.destinationNotFound;
    if (verdict.outcome == rules::ErrorOutcome::Retry) {
      (engine == 1 ? s.mEngineOneRetryFlag : s.mEngineTwoRetryFlag) = true;
      (engine == 1 ? s.mEngineOneRetryInProgress : s.mEngineTwoRetryInProgress) = true;
    }
  });
  if (verdict.cleanUpToo) {
    if (auto c = controls()) c->cleanUpSection();
  }
  if (verdict.outcome == rules::ErrorOutcome::Retry) {
    logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) +
                                  " encountered an error slashNFilteredErrorString - (" + t + ") ",
                              true);
  } else if (services_.job->typeOfUser(services_.job->tarselUserName()) == 1) {
    markNamedFiles(u);
  }
  updateState([&](DirectRunnerState& s) { (engine == 1 ? s.mEngineOneErrorStr : s.mEngineTwoErrorStr) += u + "\n"; });
  logger().logScheduleTrace(std::string("Engine ") + engineWord(engine) + " encountered an error  - (" + u + ")", true);
}

bool DirectRunner::handleCancelAccount(const std::string& trimmedText) {
  const std::string account = services_.job->tarselUserName();
  const DirectRunnerState s = state();
  const auto fatal = rules::fatalAccountError(trimmedText, account, s.mISCDPBackupRunning);
  if (!fatal) return false;
  const std::string profile = services_.job->scheduleProfile();
  if (fatal->passwordMismatch) {
    updateState([](DirectRunnerState& st) { ++st.mFailureCount; });
    if (s.shouldDisplayDesktopNotificationForEnterpriseAccount && services_.messages) {
      Value details = services_.notificationDetails ? services_.notificationDetails(account) : Value::makeDictionary({});
      details.set("ScheduledType", Value(s.isRestore ? "Restore" : "Backup"));
      details.set("ErrorMessage", Value(rules::passwordMismatchNotice(s.isRestore, s.mIsLocalBackup)));
      services_.messages->toMonitors(
          Value::makeDictionary({{"type", Value("ShowDesktopNotification")}, {"data", details}}), 1, profile);
    }
  }
  daemonTrace(fatal->reason);
  logger().logDaemonSession(fatal->reason, true);
  if (!s.mSessionFilePath.empty()) {
    logger().writeSessionLog(fatal->reason, s.mSessionFilePath, true);
    if (!s.mISCDPBackupRunning) logger().writeSessionLog(fatal->reason, s.mSessionFilePath + ".summary", true);
  }
  const auto jobControls = controls();
  if (jobControls) jobControls->closeBackupProgressWindow();
  if (services_.messages) {
    if (fatal->sendIncorrectEncryptionKey)
      services_.messages->toClientOfProfile(Value::makeDictionary({{"type", Value("IncorrectEncryptionKey")}}), 100,
                                            profile, account);
    if (fatal->sendInvalidDeviceId)
      services_.messages->toClientOfProfile(Value::makeDictionary({{"type", Value("InvalidDeviceId")}}), 100, profile,
                                            account);
  }
  const bool report = (!s.mISCDPBackupRunning && s.mIsBackupRunning) || fatal->fileUnderContinuousLog;
  if (!s.mISCDPBackupRunning && s.mIsBackupRunning) {
    if (services_.scheduler) services_.scheduler->postScheduleSettings();
  }
  if (fatal->fileUnderContinuousLog) fileSessionLogUnderContinuousLog(s.mSessionFilePath);
  if (report) {
    if (services_.scheduler) services_.scheduler->sendNotificationReports(fatal->reason);
    else daemonTrace("Notification report not sent: no scheduler in this program");
  }
  daemonTrace("sendNotificationReports 02");
  if (jobControls) jobControls->killFileManagers();
  deleteProcessFileList();
  updateState([](DirectRunnerState& st) {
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
  services_.onlineLog->setIsCDP(false);
  const std::string stateFile = services_.job->schedulerStateFile();
  if (!stateFile.empty()) (void)UserStateFolder::writeAsFolderOwner(stateFile, "0");
  writeBackupFailureCountToFile("Backup failed");
  return true;
}

void DirectRunner::processFinishedOfEngine(TarselProcessLib& engine) {
  daemonTrace(std::string("Direct runner: engine ") + (&engine == mEngineOne() ? "one" : "two") + " finished");
  onQueue(Clock::Duration::zero(), [this, &engine] { engineEnded(engine); });
}

// ----- The restore listing (DirectRunnerRestoreListing) -----

void DirectRunner::parseURL(const std::string& serverPath) { restoreListing_->parseURL(serverPath); }
void DirectRunner::remoteListingRoot(const std::string& reply) { restoreListing_->remoteListingRoot(reply); }
void DirectRunner::writeRestoreSetObjectsToFile(const Value& restoreSet) {
  restoreListing_->writeRestoreSetObjectsToFile(restoreSet);
}
void DirectRunner::searchDidStart(SearchControllerBase& controller) {
  restoreListing_->searchDidStart(controller);
}
void DirectRunner::searchDidCancel(SearchControllerBase& controller) {
  restoreListing_->searchDidCancel(controller);
}
void DirectRunner::searchDidReceiveData(const Value& entries, SearchControllerBase& controller) {
  restoreListing_->searchDidReceiveData(entries, controller);
}
void DirectRunner::searchDidFinishSuccessfully(SearchControllerBase& controller) {
  restoreListing_->searchDidFinishSuccessfully(controller);
}
void DirectRunner::searchDidFailWithError(const std::string& error, SearchControllerBase& controller) {
  restoreListing_->searchDidFailWithError(error, controller);
}
void DirectRunner::writeRestoreSetToOperationFiles(std::vector<std::string> paths) {
  restoreListing_->writeRestoreSetToOperationFiles(std::move(paths));
}
void DirectRunner::writeRestoreSetList(const std::vector<std::string>& entries, const std::string& parentFolder,
                                       std::int64_t number, std::int64_t engine) {
  restoreListing_->writeRestoreSetList(entries, parentFolder, number, engine);
}
void DirectRunner::writeRestoreSet(const std::vector<std::string>& paths, const std::string& parentFolder) {
  restoreListing_->writeRestoreSet(paths, parentFolder);
}
void DirectRunner::writeRestoreFiles(const std::vector<std::string>& paths) {
  restoreListing_->writeRestoreFiles(paths);
}

// ----- The runner's queue -----

DispatchQueue* DirectRunner::runnerQueue() const {
  MutexLock lock(mu_);
  return queue_.get();
}

void DirectRunner::onQueue(Clock::Duration delay, DispatchQueue::Task task) {
  MutexLock lock(mu_);
  if (closing_ || !queue_) return;
  if (delay <= Clock::Duration::zero()) queue_->async(std::move(task));
  else queue_->asyncAfter(delay, std::move(task));
}

// ----- Completion, retries and continuation (DirectRunnerCompletion) -----

bool DirectRunner::containsFileInSyncList(const std::string& path) const {
  return completion_->containsFileInSyncList(path);
}
bool DirectRunner::containsFileInBackupFileLists(const std::string& path, int engine) const {
  return completion_->containsFileInBackupFileLists(path, engine);
}
bool DirectRunner::IsContinueBackupOrRestoreForEngineRequire(TarselProcessLib& engine) const {
  return completion_->IsContinueBackupOrRestoreForEngineRequire(engine);
}
bool DirectRunner::continueBackupOrRestoreForEngine(TarselProcessLib& engine) {
  return completion_->continueBackupOrRestoreForEngine(engine);
}
bool DirectRunner::continueBackupOrRestoreForEngine_ForLessThan3MB(TarselProcessLib& engine) {
  return completion_->continueBackupOrRestoreForEngine_ForLessThan3MB(engine);
}
void DirectRunner::engineReported(int engine) { completion_->engineReported(engine); }
void DirectRunner::engineEnded(TarselProcessLib& engine) { completion_->engineEnded(engine); }
void DirectRunner::startSmallPassEndCheck(TarselProcessLib& engine) { completion_->startSmallPassEndCheck(engine); }
void DirectRunner::sessionLogs(const std::string& daemonText, const std::string& fileText) {
  completion_->sessionLogs(daemonText, fileText);
}
bool DirectRunner::hardLimitReached() { return completion_->hardLimitReached(); }
std::string DirectRunner::cleanUpStatus() { return completion_->cleanUpStatus(); }
void DirectRunner::writeHardLimitDetailsToLogSendnotification() {
  completion_->writeHardLimitDetailsToLogSendnotification();
}
void DirectRunner::writeQuotaExcededDetailsToLogSendnotification() {
  completion_->writeQuotaExcededDetailsToLogSendnotification();
}

std::int64_t DirectRunner::CheckArray(const std::vector<std::string>& entries, const std::string& path) {
  return direct_runner_lists::CheckArray(entries, path);
}

void DirectRunner::startListing(DirectRunnerState& s, const std::vector<std::string>& given) {
  s.isEngine1Started = s.isEngine2Started = 0;
  s.mFilesEnumerationComplete = s.shouldDecreaseCount = false;
  s.mTempCount = 0;
  s.mPermissionDeniedFoldersArr.clear();
  s.mBackupsetCountOnTheFly = s.mBackupsetCountOnTheFly_LessThan3MB = -1;
  s.mSkippedFiles.clear();
  s.mExcludedFiles.clear();
  s.mBackupsetFileCount = s.mBackupsetFileCount_LessThan3MB = 0;
  s.mIsBackupRunning = true;
  s.mTotalFileCount = s.mFileInSyncCount = 0;
  s.mFilesEnumerationDone = false;
  s.shouldStartBackupForLessThan3MBSchB = s.isLessThan3MBBackupStartedSchB = false;
  s.mSelectedFilePaths = given;
}

// ----- The engine lists (DirectRunnerLists) -----

std::string DirectRunner::listPath(std::int64_t number, bool smallFiles) const {
  return lists_->listPath(number, smallFiles);
}
bool DirectRunner::prepareListFolder(bool removeFirst) { return lists_->prepareListFolder(removeFirst); }
bool DirectRunner::writeFile(const std::string& fileName, const std::string& contents,
                             const std::optional<std::string>& parentFolder) {
  return lists_->writeFile(fileName, contents, parentFolder);
}
void DirectRunner::startEngineOn(int engine, const std::string& path) { lists_->startEngineOn(engine, path); }
void DirectRunner::writeBackupSetList(const std::vector<std::string>& given, std::int64_t number, std::int64_t engine) {
  lists_->writeBackupSetList(given, number, engine);
}
void DirectRunner::writeKeyFile() { lists_->writeKeyFile(); }
void DirectRunner::sendSizeCalculated() { lists_->sendSizeCalculated(); }
void DirectRunner::reportFailedRun(const std::string& notification, const char* reportTrace) {
  lists_->reportFailedRun(notification, reportTrace);
}
void DirectRunner::endStoppedRun(std::optional<std::int32_t> totalFileCount) { lists_->endStoppedRun(totalFileCount); }
void DirectRunner::writeBackupsetObjectsToFile(const std::vector<std::string>& given) {
  lists_->writeBackupsetObjectsToFile(given);
}

// ----- The engine starts, load sharing and the elapsed-time clock (DirectRunnerLaunch) -----

std::string DirectRunner::runnerFile(const char* key) const { return launch_->runnerFile(key); }
void DirectRunner::setSourceFileContents(const std::string& listPath, int engine) {
  launch_->setSourceFileContents(listPath, engine);
}
std::string DirectRunner::setRestoreSourceFileContents(const std::string& listPath, int engine) {
  return launch_->setRestoreSourceFileContents(listPath, engine);
}
std::optional<std::optional<ChildCredentials>> DirectRunner::engineRights() const { return launch_->engineRights(); }
Environment DirectRunner::engineEnvironment(const char* passwordVariable, const std::string& password) const {
  return launch_->engineEnvironment(passwordVariable, password);
}
bool DirectRunner::isMultipleMacEnabled() const { return launch_->isMultipleMacEnabled(); }
void DirectRunner::fireBackupProcessForEnginge1WithFile(const std::string& listPath) {
  launch_->fireBackupProcessForEnginge1WithFile(listPath);
}
void DirectRunner::fireBackupProcessForEnginge2WithFile(const std::string& listPath) {
  launch_->fireBackupProcessForEnginge2WithFile(listPath);
}
void DirectRunner::VexlofireBackupProcessForEngine(int engine, const std::string& listPath) {
  launch_->VexlofireBackupProcessForEngine(engine, listPath);
}
std::string DirectRunner::storagePortOption() const { return launch_->storagePortOption(); }
void DirectRunner::VexloProcessLoadsharing(int engine) { launch_->VexloProcessLoadsharing(engine); }
void DirectRunner::processLoadSharingForEngine(int engine) { launch_->processLoadSharingForEngine(engine); }
void DirectRunner::clearTheBackupStatusDueToErrors(int engine) { launch_->clearTheBackupStatusDueToErrors(engine); }
void DirectRunner::endRunForEjectedDestination(bool restart) { launch_->endRunForEjectedDestination(restart); }
std::string DirectRunner::elapsedTimeText(double seconds) { return DirectRunnerLaunch::elapsedTimeText(seconds); }
void DirectRunner::startBackUpRestoreTimer() { launch_->startBackUpRestoreTimer(); }
void DirectRunner::updateBackupRestoreScreenTime() { launch_->updateBackupRestoreScreenTime(); }
void DirectRunner::stopBackUpRestoreTimer() { launch_->stopBackUpRestoreTimer(); }

// ----- The backup and restore entries (DirectRunnerEntry) -----

void DirectRunner::ExecuteBackup() { entry_->ExecuteBackup(); }
DirectRunner::CutOffSetting DirectRunner::cutOffSetting() const { return entry_->cutOffSetting(); }
void DirectRunner::endFailedStep(const std::string& what) { entry_->endFailedStep(what); }
void DirectRunner::ExecuteRestore() { entry_->ExecuteRestore(); }
void DirectRunner::endEmptyRestore(bool fromListing) { entry_->endEmptyRestore(fromListing); }
void DirectRunner::releaseSearchLater(std::shared_ptr<SearchControllerBase> search) {
  entry_->releaseSearchLater(std::move(search));
}

// ----- The job's preparation and controls (DirectRunnerControl) -----

bool DirectRunner::isJobAlreadyInProgress() { return control_->isJobAlreadyInProgress(); }
void DirectRunner::resetBackupCountVariables() { control_->resetBackupCountVariables(); }
void DirectRunner::patternReformation() { control_->patternReformation(); }
void DirectRunner::pauseResume() { control_->pauseResume(); }
void DirectRunner::resetPauseControl() { control_->resetPauseControl(); }
void DirectRunner::hideShowProgress() { control_->hideShowProgress(); }
std::string DirectRunner::setJobLabel() { return control_->setJobLabel(); }
void DirectRunner::postInProgressLogEntry(const std::string& label) { control_->postInProgressLogEntry(label); }
void DirectRunner::sendProgressNotice(const std::string& phase) { control_->sendProgressNotice(phase); }
void DirectRunner::sendStatusNotice() { control_->sendStatusNotice(); }
void DirectRunner::multipleMacFolderForJob() { control_->multipleMacFolderForJob(); }
void DirectRunner::loadMultipleMacBackupState() { control_->loadMultipleMacBackupState(); }
void DirectRunner::recordBackupDetailsForLocalDatabase() { control_->recordBackupDetailsForLocalDatabase(); }
void DirectRunner::killPreviousMervoSchRsyncExcutables() { control_->killPreviousMervoSchRsyncExcutables(); }
void DirectRunner::cleanExecutables() { control_->cleanExecutables(); }

}  // namespace tarsel
