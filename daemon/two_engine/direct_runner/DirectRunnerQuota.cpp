// DirectRunner: the quota limit of an rsync-module account's engine list.
// The engine measures its list in a size run (EngineSizeCheck, the one size
// check the interactive rsync-protocol manager uses too) with this runner's
// files (the account's request list, increment list and size file of each
// engine) and ports (the tunnel's accept port through it, else "NonSSLPort"); a
// list that does not fit into the free quota is cut down to it.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "daemon/schedule_logs/reports/RemoteFolderName.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "daemon/two_engine/shared_flows/EngineSizeCheck.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

void quotaTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

}  // namespace

int DirectRunner::engineNumber(const TarselProcessLib& engine) const {
  MutexLock lock(mu_);
  if (&engine == engineOne_.get()) return 1;
  if (&engine == engineTwo_.get()) return 2;
  return 0;
}

namespace {

// The engine's files of the size check ("" each for another runner: none).
EngineSizeCheck::Files sizeFiles(int engine, const std::function<std::string(const char*)>& path) {
  EngineSizeCheck::Files f;
  if (engine != 1 && engine != 2) return f;
  const bool one = engine == 1;
  f.source = path(one ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath");
  f.requestList = path(one ? "ScheduleBackupRequestListA" : "ScheduleBackupRequestListB");
  f.incrementList = path(one ? "ScheduleBackupRequestIncrementListA" : "ScheduleBackupRequestIncrementListB");
  f.sizeFile = path(one ? "ScheduleBackupRequestSizeA" : "ScheduleBackupRequestSizeB");
  return f;
}

}  // namespace

void DirectRunner::checkforBackupQuotaLimitForEngine(const TarselProcessLib& engine) {
  const DirectRunnerState s = state();
  if (s.mIsBusinessUser || s.mIsVexloUser) return;
  calculateBackupDataSizeForEngine(engine);
  const double size = getBackupsetSize(engine);
  double limit = 0;
  EngineSizeCheck::Verdict verdict{};
  {
    MutexLock lock(mu_);
    verdict = EngineSizeCheck::verdict(size, state_.mTotalAvailableQuota);
    if (verdict != EngineSizeCheck::Verdict::Trimmed) state_.mTotalAvailableQuota -= size;
    if (verdict != EngineSizeCheck::Verdict::Fits) state_.bNoBackup2GBLimit = true;
    limit = state_.mTotalAvailableQuota;
  }
  if (verdict != EngineSizeCheck::Verdict::Trimmed) return;
  // The cut runs without the lock; the free quota is the runner's alone
  // while its launches check their lists one after the other.
  updateTransferFilesForEngine(engine, &limit, size);
  updateState([&](DirectRunnerState& st) { st.mTotalAvailableQuota = limit; });
}

void DirectRunner::calculateBackupDataSizeForEngine(const TarselProcessLib& engine) {
  const int number = engineNumber(engine);
  const std::string account = services_.job->tarselUserName();
  const EngineSizeCheck::Files files = sizeFiles(number, [&](const char* key) { return errorFilePath(key, account); });
  const DirectRunnerState s = state();
  EngineSizeCheck::Run run;
  run.executable = s.mMervoExecutorPath;
  run.engineOne = number == 1;
  // Through the tunnel, the accept port of the runner's tunnel, where its engines go too.
  run.port = s.mIsUseSSL ? std::to_string(SecureTunnel::kBackupAcceptPort) : MVLocalizedString("NonSSLPort");
  run.account = s.guserName;
  run.host = s.mIsUseSSL ? std::string("localhost") : s.gServerName;
  run.password = s.scriptPassword;
  run.environment = services_.engineEnvironment ? *services_.engineEnvironment : Environment::current();
  // The destination: this computer's folder when the account backs up
  // several computers, else the module's top.
  const std::string folder = multipleComputerFolderName(account);
  run.destination = folder.empty() ? "/" : folder;
  updateState([&](DirectRunnerState& st) { st.mDestinationPath = run.destination; });
  if (files.requestList.empty()) return;  // another runner: no files, no run
  run.workingDirectory = std::filesystem::path(files.requestList).parent_path().string();
  std::error_code ec;
  if (std::filesystem::create_directories(run.workingDirectory, ec)) ::chmod(run.workingDirectory.c_str(), 0700);
  const auto rights = EngineSizeCheck::profileRights(services_.accounts.get(), services_.job->scheduleProfile(),
                                                     quotaTrace);
  const EngineSizeCheck check(*services_.spawner, quotaTrace);
  if (!rights) {
    // The files are still made empty: the list reads as size 0.
    EngineSizeCheck::Files empty = files;
    empty.source.clear();
    (void)check.measure(run, empty);
    return;
  }
  run.runAs = *rights;
  (void)check.measure(run, files);
}

double DirectRunner::getBackupsetSize(const TarselProcessLib& engine) const {
  const int number = engineNumber(engine);
  const std::string account = services_.job->tarselUserName();
  EngineSizeCheck::Files files;
  files.sizeFile = errorFilePath(number == 1 ? "ScheduleBackupRequestSizeA" : "ScheduleBackupRequestSizeB", account);
  return files.sizeFile.empty() ? 0 : EngineSizeCheck::measuredMiB(files);
}

void DirectRunner::updateTransferFilesForEngine(const TarselProcessLib& engine, double* withAvailableLimit,
                                                double /*withBackupSize*/) {
  if (!withAvailableLimit) return;
  const int number = engineNumber(engine);
  if (number == 0) return;  // another runner: nothing kept, nothing written, the limit as it was
  const std::string account = services_.job->tarselUserName();
  const EngineSizeCheck::Files files = sizeFiles(number, [&](const char* key) { return errorFilePath(key, account); });
  if (files.source.empty()) return;
  const EngineSizeCheck check(*services_.spawner, quotaTrace);
  const std::size_t dropped = check.trim(files, *withAvailableLimit);
  quotaTrace("The list of engine " + std::to_string(number) + " was cut to the free quota: " +
             std::to_string(dropped) + " entries left out");
}

}  // namespace tarsel
