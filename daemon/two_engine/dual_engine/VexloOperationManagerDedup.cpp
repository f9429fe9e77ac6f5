// The de-duplicating account's parts of the two-engine manager: its dedup
// work folder and the index sync check an interactive backup makes before it
// takes its files from the backup database.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/managers/db_fetch/DedupIndexSyncCheck.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "daemon/two_engine/shared_flows/TwoEngineErrors.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/users/ClientUser.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Passed to pathForApplicationFile to find the folder that holds LastCreateTime.txt.
constexpr std::int32_t kCodeUserFolder = 58;
constexpr const char* kOnline = "Online";

// One row of the table below. With anyCase both the phrase and the text are lowercased before the
// search; without it the text must hold the phrase exactly as written.
struct Phrase {
  std::string_view text;
  std::int32_t code;
  bool anyCase;
};
// In the order they are looked for; the first found gives the code.
constexpr Phrase kSyncCheckCritical[] = {
    {"account has been cancelled", 1001, false},     {"Invalid device id", 1007, false},
    {"failed to get the device information", 1007, false}, {"account has been expired", 1001, false},
    {"password mismatch", 1005, false},              {"device is deleted/removed.", 1009, false},
    {"encryption verification failed", 1008, false}, {"account is under maintenance", 1004, true},
    {"account has been blocked", 1006, true},        {"protocol version mismatch", 1003, true},
};

// Works byte by byte. The unsigned char parameter matters: std::tolower is undefined for a
// negative value, which a byte above 127 would be where char is signed.
std::string lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Finds a phrase anywhere in the text. Table order decides, not position in the text, so a text
// with two phrases gets the code of the earlier row. For example "Error: password mismatch" gives
// 1005, "Password mismatch" gives nothing because that row is case-sensitive, and "Account Has
// Been Blocked" gives 1006.
std::optional<std::int32_t> VexloOperationManager::syncCheckCriticalCode(std::string_view text) {
  const std::string lower = lowercase(text);
  for (const Phrase& p : kSyncCheckCritical) {
    const bool found = p.anyCase ? lower.find(lowercase(p.text)) != std::string::npos
                                 : text.find(p.text) != std::string_view::npos;
    if (found) return p.code;
  }
  return std::nullopt;
}

// The folder name is read on the queue, but the disk work runs on the calling thread. The member
// is set only after the folder exists with its permissions, so a failure leaves the earlier value
// in place and callers must test it for empty.
void VexloOperationManager::createCheckSumTempFilePaths() {
  std::string folder;
  onQueue([&] {
    const State& s = *state_;
    if (s.applicationSupportFolder.empty()) return;
    folder = (fs::path(s.applicationSupportFolder) / "Operation" / "Interactive" / "IntCheckSumLink").string() + "/";
  });
  if (folder.empty()) {
    onQueue([&] { trace("createCheckSumTempFilePaths: no account folder"); });
    return;
  }
  // The daemon's own folder: the lists and answers of the checks and link
  // runs are root's and private, whatever the folders above allow.
  std::error_code ec;
  // The error code decides, not the return value: create_directories also returns false when the
  // folder already exists, which is fine here.
  fs::create_directories(folder, ec);
  // Replaces the mode of the last folder only; the folders above it keep theirs.
  if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) {
    onQueue([&] { trace("createCheckSumTempFilePaths: " + folder + " not made: " + ec.message()); });
    return;
  }
  MutexLock g(dedupMu_);
  checkSumVexloTempPath_ = folder;
}

// Returns a copy made under dedupMu_, so the caller's string stays valid if the path is set again
// meanwhile.
std::string VexloOperationManager::checkSumVexloTempPath() const {
  MutexLock g(dedupMu_);
  return checkSumVexloTempPath_;
}

// True means the run has a critical error, not that this text holds one: once criticalNoted is
// set, even a harmless text gives true. Otherwise the text must match a phrase of the table, and
// the match is reported before returning.
bool VexloOperationManager::criticalErrorHandling(const std::string& text) {
  bool already = false;
  onQueue([&] { already = state_->criticalNoted; });
  if (already) return true;
  const auto code = syncCheckCriticalCode(text);
  if (!code) return false;
  noteCriticalError(*code, TarselOperationErrorDataModel::getErrorDescription(text));
  return true;
}

// Gives true only when the check lets the backup go on and nothing has stopped the run. The run's
// state is copied into the setup in one queue step; the check itself then runs on the calling
// thread, and its callbacks go back to the queue for each read.
bool VexloOperationManager::performSyncCheckWithIndexCommand() {
  if (checkSumVexloTempPath().empty()) createCheckSumTempFilePaths();
  DedupIndexSyncCheck::Setup setup;
  bool stoppedNow = false;
  bool noLocalUser = false;
  onQueue([&] {
    const State& s = *state_;
    // Must come before the read of s.errors below: a new run marks the output readers as not ready
    // until their first use.
    prepareOutputReading();
    stoppedNow = s.cancelled || s.criticalNoted || s.errors->state().errorCode != 0 || s.backupStopped || s.runEnded;
    const auto user = controller_.UserObject();
    // The names recorded for the run win over the controller's present ones. With neither a
    // recorded name nor a user, userName is empty.
    const std::string profile = !s.remoteProfileName.empty() ? s.remoteProfileName : controller_.profile();
    const std::string userName = !s.remoteUserName.empty() ? s.remoteUserName : user ? user->UserName() : std::string();
    setup.clock = services_.clock;
    setup.spawner = services_.spawner;
    if (services_.backupDatabases) setup.status = services_.backupDatabases->databaseOf(userName, profile).status;
    setup.profile = profile;
    setup.backupType = kOnline;
    setup.executable = s.executorPath;
    setup.deviceId = s.userDeviceID;
    setup.userName = userName;
    if (user) {
      setup.serverName = user->VexloServerIP();
      setup.portOption = user->Port();
      setup.encodedPwd = user->EncodedPwd();
      setup.encodedPrivKey = user->EncodedPrivKey();
      setup.runnerServerIP = user->serverIP();
      setup.runnerVexloServerIP = user->VexloServerIP();
    }
    setup.proxyArgument =
        services_.engineSettings ? services_.engineSettings->proxyArgument() : engineOption(EngineOption::EmptyProxy);
    const auto rights = launch_->engineRights();
    if (rights) setup.runAs = rights->runAs;
    else noLocalUser = true;
    setup.environment = services_.engineEnvironment;
    const auto account = services_.accounts->byName(controller_.profile());
    setup.owner = account;
    // Both values fill the path's placeholders, so with either one missing the index path is left
    // unset.
    if (account && !account->home.empty() && !userName.empty())
      setup.fileIndexPath = fillPlaceholders(MVLocalizedString("FileIndexPathForDedupUser"), {account->home, userName});
    setup.lastCreateTimePath = controller_.FileManager().pathForApplicationFile(kCodeUserFolder) + "/LastCreateTime.txt";
  });
  // Tested before the missing local user, so a run that is already stopped is not also reported as
  // failed.
  if (stoppedNow) return false;
  // As root it would read the account's index with the daemon's rights.
  if (noLocalUser) {
    flowHost_->flowTrace("performSyncCheckWithIndexCommand: the profile has no local user: no index sync check is made");
    flowHost_->flowFailed("The profile has no local user to run its engines.");
    return false;
  }
  // Read again because the creation above may have failed.
  setup.workFolder = checkSumVexloTempPath();
  if (setup.workFolder.empty()) {
    onQueue([&] { trace("performSyncCheckWithIndexCommand: no dedup work folder, no check"); });
    // The flow does not return here: the check object is still built and its answer still counts,
    // only with the device id blanked.
    setup.deviceId.clear();
  }
  setup.runs = DedupIndexSyncCheck::kBackupRuns;
  setup.waitBetweenRuns = DedupIndexSyncCheck::kBackupWaitBetweenRuns;
  // The error code counts only once the output readers are ready for this run, so a poll neither
  // prepares them nor takes an earlier run's code for a stop.
  auto stopped = [this] {
    bool v = false;
    onQueue([&] {
      const State& s = *state_;
      v = s.cancelled || s.criticalNoted || s.backupStopped || s.runEnded ||
          (s.outputReadingReady && s.errors->state().errorCode != 0);
    });
    return v;
  };
  // Copied, not moved, because the return below calls stopped once more.
  setup.stopped = stopped;
  // Narrower than stopped: a critical error or an ended run does not count as a cancel.
  setup.cancelled = [this] {
    bool v = false;
    onQueue([&] { v = state_->cancelled; });
    return v;
  };
  setup.critical = [this](const std::string& text) { return criticalErrorHandling(text); };
  setup.trace = [this](const std::string& line, bool) { onQueue([&] { trace(line); }); };
  // The setup is moved from here on and must not be read again.
  DedupIndexSyncCheck check(std::move(setup));
  const bool goOn = check.performSyncCheckWithIndexCommand();
  // A stop that came while the check ran ends the flow as well.
  return goOn && !stopped();
}

}  // namespace tarsel
