/*
 * Connects the daemon's service interfaces to the daemon controller, the user registry, the
 * machine's accounts and the proxy file. The adapters built on ControllerReach share one slot and
 * look the controller up when a call needs it, so they can be made before the controller exists;
 * until then those calls give empty values, false or -1, or do nothing. addDaemonCoreServices
 * builds the adapters, hands them to the operation, request, size, usage and update objects, and
 * returns these in a set; all but the update checker are also entered in the DaemonServices it was
 * given.
 */
#include "daemon/core/DaemonCoreServices.h"

#include "daemon/core/LayerDefaults.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/services/EnumerationService.h"
#include "daemon/core/services/SchedulerService.h"
#include "daemon/database/controller/DataBaseControllerRegistry.h"
#include "daemon/database/dedup/DedupBatchAccess.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace {

// What the services below share: the daemon controller, through the
// program's slot (null before the controller binds itself).
class ControllerReach {
 public:
  explicit ControllerReach(std::shared_ptr<const DaemonControllerSlot> slot) : slot_(std::move(slot)) {}

 protected:
  // Asked of the slot anew at each call. A pointer kept from construction would stay null for
  // objects made before the controller was bound, so callers test the result each time.
  TarselDaemonController* controller() const { return layer_defaults::controllerIn(slot_); }
  std::string consoleUser() const {
    auto* c = controller();
    return c ? c->mConsoleUserName() : std::string();
  }

 private:
  const std::shared_ptr<const DaemonControllerSlot> slot_;
};

// The proxy settings file, read again at every request.
class FileProxySettings final : public ProxySettingsService {
 public:
  ProxySettings proxySettings() const override {
    // The callback is what turns stored text from the settings file into readable text; the file
    // reader itself is only given the path and this function. Nothing is cached here, so a changed
    // file counts from the next request on.
    return daemon::ProxyController::webProxySettingsFromFile(
        standardizePath(MVLocalizedString("ProxySetting")),
        [](const std::string& text) { return MervoExtension::decryptedString(text); });
  }
};

// The maker's pinned endpoint, asked through the proxy.
class PinnedEndpointProxyCheck final : public ProxyCheckService {
 public:
  bool proxyCheck(const ProxySettings& proxy) const override { return DomainResponseHandler::isValidResponse(proxy); }
};

}  // namespace

// Defined between two unnamed namespaces because the function must be visible to other sources
// while the class it makes stays private to this one. Each call makes a new object, which costs
// nothing in consistency since the class holds no state.
std::shared_ptr<const ProxySettingsService> layer_defaults::fileProxySettings() {
  return std::make_shared<FileProxySettings>();
}
std::shared_ptr<const ProxyCheckService> layer_defaults::pinnedEndpointProxyCheck() {
  return std::make_shared<PinnedEndpointProxyCheck>();
}

namespace {

// Gives LocalBackupUsage the same text decoding that the proxy settings reader above uses, behind
// an interface, so that class need not know MervoExtension.
class StoredPasswordUnscramble final : public UnscrambleService {
 public:
  std::string decryptedString(const std::string& text) const override {
    return MervoExtension::decryptedString(text);
  }
};

// The services below reach the daemon controller once the start-up has
// bound it; before that they act as if no user were known.

// The scheduled job as the controller and the user registry know it.
class RealScheduledJobContext final : public ScheduledJobContextService, private ControllerReach {
 public:
  using ControllerReach::ControllerReach;
  std::string currentSchedulerUser() const override {
    auto* c = controller();
    return c ? c->CurrentSchedulerUser() : std::string();
  }
  std::string scheduleOpType() const override {
    auto* c = controller();
    return c ? c->ScheduleOpType() : std::string();
  }
  // The job's profile is the same string as its scheduler user; the state file path below is
  // filled with it.
  std::string scheduleProfile() const override { return currentSchedulerUser(); }
  std::string consoleUserName() const override { return consoleUser(); }
  std::string tarselUserName() const override {
    auto* c = controller();
    return c ? c->gTarselUserName() : std::string();
  }
  // The job's session log, where a cancel writes its reason.
  std::string sessionFilePath() const override { return standardizePath(MVLocalizedString("ScheduledBackupLog")); }
  // The scheduler state of the job's own user.
  std::string schedulerStateFile() const override {
    auto* c = controller();
    if (!c) return std::string();
    // The path may be a template with a "%@" for the profile. With "/state/%@/job" and the profile
    // "anna" the result is "/state/anna/job"; a path without the placeholder is returned unchanged
    // and needs no profile.
    const std::string state = c->applicationFilePathSchedulerState();
    if (state.find("%@") == std::string::npos) return state;
    const std::string profile = scheduleProfile();
    // The name becomes part of a path, so it must be a single component. A profile such as "a/b"
    // would lead into another folder and gives "" instead; callers have to take "" as no state
    // file.
    if (!isSinglePathComponent(profile)) return std::string();
    return standardizePath(fillPlaceholders(state, {profile}));
  }
  bool isCDPBackupRunning() const override {
    auto* c = controller();
    return c && c->runState().continuousBackupRunning();
  }
  bool consoleIsSchedulerUser() const override {
    auto* c = controller();
    if (!c) return false;
    auto account = c->registry().userLoggedInProfile(c->mConsoleUserName());
    return account && *account == c->CurrentSchedulerUser();
  }
  std::int32_t typeOfUser(const std::string& account) const override {
    auto* c = controller();
    // -1 stands for a type that cannot be told yet. It differs from the 1 that
    // updateDatabaseAfterJob tests for, so no checksum table is reset on the strength of a missing
    // controller.
    return c ? c->registry().typeOfUser(account) : -1;
  }
};

// The controller's run state.
class RealJobStopReasons final : public JobStopReasonService, private ControllerReach {
 public:
  using ControllerReach::ControllerReach;
  // `clear` chooses between the take call and the plain read of the same flag, here and in the
  // next two methods. Without a controller the && stops before either, so the answer is false and
  // no flag is touched.
  bool backupSetChanged(bool clear) override {
    auto* c = controller();
    return c && (clear ? c->runState().takeBackupSetModified() : c->runState().backupSetModified());
  }
  bool verifyNowPressed(bool clear) override {
    auto* c = controller();
    return c && (clear ? c->runState().takeVerifyNowPressed() : c->runState().verifyNowPressed());
  }
  bool excludeSettingsModified(bool clear) override {
    auto* c = controller();
    return c && (clear ? c->runState().takeExcludeSettingsModified() : c->runState().excludeSettingsModified());
  }
  // Has no `clear` argument, unlike the three above: a caller cannot ask through this service for
  // the flag to be reset.
  bool diskEjected() override {
    auto* c = controller();
    return c && c->runState().diskEjectedDuringBackup();
  }
};

// The enumeration, backup database, scheduler and housekeeping behind the
// controller.
class RealJobFollowUp final : public JobFollowUpService, private ControllerReach {
 public:
  // The job context is handed in rather than made here, so OperationCommands and its follow-up can
  // work from one object. Only the account type is read from it; the rest comes from the
  // controller.
  RealJobFollowUp(std::shared_ptr<const DaemonControllerSlot> slot,
                  std::shared_ptr<const ScheduledJobContextService> job)
      : ControllerReach(std::move(slot)), job_(std::move(job)) {}

  void stopEnumeration(const std::string& profile, const std::string& account) override {
    auto* c = controller();
    if (!c) return;
    // The registry's entry is of a more general type. The cast gives null both when nothing is
    // registered for the "Online" enumeration and when the entry cannot be stopped this way;
    // either case leaves nothing to do.
    auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(
        c->registry().getEnumerationControllerForProfile(profile, account, "Online"));
    if (control) control->stopEnumeration();
  }
  // The checksum table of the account's backup database for the profile.
  void resetChecksumTable(const std::string& account, const std::string& profile) override {
    auto* c = controller();
    // Both names are needed to find the database, so an empty one ends the call without a trace. A
    // missing database for two proper names is logged below.
    if (!c || account.empty() || profile.empty()) return;
    // The registry's database controller is wrapped first and then asked for its batch access; a
    // null at the end of this chain is caught by the next test.
    auto db = DedupBatchAccess::of(
        RegisteredDataBaseController::fromRegistry(c->registry().dbControllerForUser(account, profile)));
    if (!db) {
      MVBackupProgressLogger::progressLogger().logDaemonTrace("Checksum table not reset: no backup database for " +
                                                                   account, true);
      return;
    }
    (void)db->deleteAllHashValuesFromMvChecksumTable();
  }
  // Works in two steps: the collected backed-up paths are written first, then the checksum table
  // is emptied for accounts of one type. The second step does not depend on the first, so it also
  // runs when no local-database service is there and the paths were not written.
  void updateDatabaseAfterJob() override {
    auto* c = controller();
    if (!c) return;
    // The backed-up paths collected since the last batch reach the backup database.
    if (auto ldb = c->services().localDatabase) ldb->updateBackedUpPathsAfterJob();
    else
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "updateStatusCleanInDBInBackground: no local-database service; backed-up paths not written", true);
    const std::string account = c->gTarselUserName();
    // Only type 1 leads to a reset: an account of type 0 or 2, or the -1 of an unknown one, keeps
    // its checksum table. The account is the controller's, while the profile is the scheduler
    // user.
    if (job_->typeOfUser(account) == 1) resetChecksumTable(account, c->CurrentSchedulerUser());
  }
  void stopProgressChannel(const Value& details) override {
    auto* c = controller();
    // One test covers a missing controller and a missing scheduler, so the trace line below
    // appears in both cases.
    if (c && c->services().scheduler)
      c->services().scheduler->stopProgressChannel("Backup", "2", details.stringFor("Profile"),
                                                   details.stringFor("UserName"));
    else
      MVBackupProgressLogger::progressLogger().logDaemonTrace("stopProgressChannel skipped: no scheduler in this daemon",
                                                              true);
  }
  // The order counts: the shutdown check comes last, after the report, the transfer counts and the
  // logout step have been called. Without a scheduler none of the steps runs.
  void endOfRunReport(const std::string& status) override {
    auto* c = controller();
    if (!c || !c->services().scheduler) return;
    SchedulerService& steps = *c->services().scheduler;
    // An empty status leaves out the notification report only; the three steps after it still run.
    if (!status.empty()) steps.sendNotificationReports(status);
    steps.logFileTransferCounts();
    steps.logoutStr();
    steps.checkForSystemShutdown();
  }
  void clearSchedulerBackupStatus() override {
    auto* c = controller();
    if (c && c->services().housekeeping) c->services().housekeeping->clearSchedulerBackupStatus();
  }
  // Nothing is queued for later: a notice that comes before the controller is bound is dropped.
  void notifyLocalDatabaseUpdate(const std::string& account, const std::string& profile) override {
    if (auto* c = controller()) c->notifyDaemonWithOpCode("bckp", std::nullopt, account, profile);
  }

 private:
  std::shared_ptr<const ScheduledJobContextService> job_;
};

// The machine's accounts, and the console user the controller last saw.
// Volumes and the clock format are not consulted: restored files outside
// the user's home keep their owner, and schedule times read in 12-hour form.
class RealMachineUsers final : public MachineUsersService, private ControllerReach {
 public:
  // `accounts` must not be null, since the home and id lookups use it without a test. They work
  // without the controller; only the console user's name needs it.
  RealMachineUsers(std::shared_ptr<const DaemonControllerSlot> slot, std::shared_ptr<const Accounts> accounts)
      : ControllerReach(std::move(slot)), accounts_(std::move(accounts)) {}
  std::string consoleUserName() const override { return consoleUser(); }
  std::optional<std::string> homeOf(const std::string& user) const override {
    // An empty name is what consoleUserName() gives when nobody is known, so it is answered here
    // and never reaches the account lookup.
    if (user.empty()) return std::nullopt;
    return accounts_->homeOf(user);
  }
  std::optional<std::pair<uid_t, gid_t>> idsOf(const std::string& user) const override {
    auto entry = accounts_->byName(user);
    if (!entry) return std::nullopt;
    // The uid goes first and the gid second. Readers such as ConsoleWalkUser take the two by
    // position, and swapping them would still compile wherever both types are the same integer.
    return std::make_pair(entry->uid, entry->gid);
  }
  std::vector<std::string> volumeRoots() const override { return {}; }
  bool is24HourFormat() const override { return false; }

 private:
  std::shared_ptr<const Accounts> accounts_;
};

// The user registry's account types and the controller's account.
class RealAccountKinds final : public AccountKindService, private ControllerReach {
 public:
  using ControllerReach::ControllerReach;
  std::int32_t typeOfUser(const std::string& account) const override {
    auto* c = controller();
    return c ? c->registry().typeOfUser(account) : -1;
  }
  bool isDedupServer(const std::string& account) const override {
    auto* c = controller();
    return c && c->registry().isDedupServerForUserName(account);
  }
  std::string daemonAccount() const override {
    auto* c = controller();
    return c ? c->gTarselUserName() : std::string();
  }
};

// The user registry's signed-in profiles.
class RealSignedInProfiles final : public SignedInProfilesService, private ControllerReach {
 public:
  using ControllerReach::ControllerReach;
  // The registry's set is copied into a list of the caller's own. An empty list can mean that no
  // profile is signed in, that the registry has no entry, or that the controller is not bound; the
  // caller cannot tell these apart.
  std::vector<std::string> profilesOfAccount(const std::string& account) const override {
    std::vector<std::string> profiles;
    if (auto* c = controller())
      if (auto set = c->registry().profilesForUser(account)) profiles.assign(set->begin(), set->end());
    return profiles;
  }
  void setShouldSkipCacheDBCheck(bool skip) override {
    // The setting lives in the registry, not here, so a call made before the controller is bound
    // has no effect and is not made good later.
    if (auto* c = controller()) c->registry().setShouldSkipCacheDBCheck(skip);
  }
};

// The controller's catalog: the local-backup marker's folder and the
// multiple-computer state ("" before the controller is published).
class ControllerUsageFiles final : public LocalUsageFilesService, private ControllerReach {
 public:
  using ControllerReach::ControllerReach;
  std::string markerFolder() const override {
    auto* c = controller();
    return c ? c->pathForApplicationFile(59) : std::string();
  }
  std::string multiplePCStatePath() const override {
    auto* c = controller();
    return c ? c->applicationFilePathMultiplePCState() : std::string();
  }
};

// The controller's root folder, the product's install folder, and the users
// whose state folders exist as the daemon made them (a real folder of a user
// uid that the machine's account list gives that name).
class ControllerUpdateFolders final : public UpdateFoldersService, private ControllerReach {
 public:
  ControllerUpdateFolders(std::shared_ptr<const DaemonControllerSlot> slot, std::shared_ptr<const Accounts> accounts)
      : ControllerReach(std::move(slot)), accounts_(std::move(accounts)) {}
  std::string rootFolder() const override {
    auto* c = controller();
    return c ? c->applicationFilePathRoot() : std::string();
  }
  // Fixed under the system root and independent of the controller, so it has an answer from the
  // start. It is the same folder that daemonResourceFolder() falls back to.
  std::string installFolder() const override { return systemRootPrefix() + "/opt/tarsel/resources"; }
  // A new UserScheduleFiles at each call, so the list is built at the time of asking. It gets a
  // bare pointer, which stays valid because accounts_ shares ownership for the life of this
  // object.
  std::vector<AccountEntry> requestingUsers() const override { return UserScheduleFiles(accounts_.get()).users(); }

 private:
  std::shared_ptr<const Accounts> accounts_;
};

// The controller's profiles, and its current-jobs record for the running
// backups and restores.
class ControllerProfileActivity final : public ProfileActivityService, private ControllerReach {
 public:
  using ControllerReach::ControllerReach;
  std::map<std::string, std::string> homeDirProfile() const override {
    auto* c = controller();
    return c ? c->homeDirProfile() : std::map<std::string, std::string>{};
  }
  // The jobs record maps an account to a dictionary whose values name profiles. If "acc1" holds
  // one entry with "anna" and another with "bob", asking for "acc1" and "bob" passes over the
  // first, matches the second and gives true; "carl" gives false.
  bool backupRestoreRunning(const std::string& account, const std::string& profile) const override {
    auto* c = controller();
    if (!c || account.empty()) return false;
    // Kept in a local because `mine` points into it; the pointer is good only as long as this
    // value lives.
    const Value jobs = c->currentJobs().read();
    const Value* mine = jobs.get(account);
    if (!mine || !mine->isDictionary()) return false;
    // Any kind of job counts, so the key is ignored. Values that are not strings are passed over
    // and do not end the search.
    for (const auto& [type, who] : mine->dictionary())
      if (who.isString() && who.string() == profile) return true;
    return false;
  }
};

}  // namespace

std::shared_ptr<const ScheduledJobContextService> controllerJobContext(
    std::shared_ptr<const DaemonControllerSlot> slot) {
  return std::make_shared<RealScheduledJobContext>(std::move(slot));
}

std::shared_ptr<JobFollowUpService> controllerJobFollowUp(std::shared_ptr<const DaemonControllerSlot> slot) {
  // The job context takes a copy of the slot before the next line moves it away; with the two
  // lines' uses swapped, the context would hold an empty slot.
  auto job = std::make_shared<RealScheduledJobContext>(slot);
  return std::make_shared<RealJobFollowUp>(std::move(slot), std::move(job));
}

// Reads `services` as well as filling it: controllerSlot and directRunner are taken as they stand,
// so both must be set before this call. `clock` and `spawner` are passed on by address and must
// outlive the objects made here.
DaemonCoreServiceSet addDaemonCoreServices(DaemonServices& services, std::shared_ptr<const Accounts> accounts,
                                           std::shared_ptr<const ProcessTable> processes,
                                           std::shared_ptr<LocalBackupUsageDatabase> localDatabase, Clock& clock,
                                           Spawner& spawner) {
  DaemonCoreServiceSet set;
  const std::shared_ptr<const DaemonControllerSlot> slot = services.controllerSlot;
  auto messages = layer_defaults::controllerMessages(slot);
  // The objects made on these lines are shared by the blocks below, so the request, size, usage
  // and update objects ask the same source about users.
  auto machineUsers = std::make_shared<RealMachineUsers>(slot, accounts);
  auto accountKinds = std::make_shared<RealAccountKinds>(slot);
  auto proxy = std::make_shared<FileProxySettings>();
  {
    auto job = std::make_shared<RealScheduledJobContext>(slot);
    OperationCommands::Services s;
    s.clock = &clock;
    s.processes = processes;
    s.job = job;
    s.messages = messages;
    s.reasons = std::make_shared<RealJobStopReasons>(slot);
    s.followUp = std::make_shared<RealJobFollowUp>(slot, job);
    s.directRunner = services.directRunner;
    set.operationCommands = std::make_shared<OperationCommands>(std::move(s));
    // The set keeps the concrete type, while `services` sees the same object through its
    // interface. A setting made through the set therefore also holds for the layers that use the
    // interface.
    services.jobCommands = set.operationCommands;
  }
  {
    // The continuous-protection cache check and the adoption stops are set
    // by main (setBackupSetCache, setAdoption).
    ControllerServiceRequests::Services s;
    s.users = machineUsers;
    s.messages = messages;
    s.profiles = std::make_shared<RealSignedInProfiles>(slot);
    set.serviceRequests = std::make_shared<ControllerServiceRequests>(std::move(s));
    services.serviceRequests = set.serviceRequests;
  }
  {
    BackupSetSizeCalculator::Services s;
    s.clock = &clock;
    s.users = machineUsers;
    s.accounts = accountKinds;
    set.sizeCalculation = std::make_shared<BackupSetSizeCalculator>(std::move(s));
    services.sizeCalculation = set.sizeCalculation;
  }
  {
    LocalBackupUsage::Services s;
    s.clock = &clock;
    // The last use of the parameter, so it can be moved; a later block that needs the database
    // would find it empty.
    s.database = std::move(localDatabase);
    s.users = machineUsers;
    s.accounts = accountKinds;
    s.files = std::make_shared<ControllerUsageFiles>(slot);
    s.proxy = proxy;
    s.unscramble = std::make_shared<StoredPasswordUnscramble>();
    set.localBackupUsage = std::make_shared<LocalBackupUsage>(std::move(s));
    services.localBackupUsage = set.localBackupUsage;
  }
  {
    UpdateChecker::Services s;
    s.folders = std::make_shared<ControllerUpdateFolders>(slot, accounts);
    s.processes = processes;
    s.profiles = std::make_shared<ControllerProfileActivity>(slot);
    s.users = machineUsers;
    s.messages = messages;
    s.proxy = proxy;
    s.proxyCheck = std::make_shared<PinnedEndpointProxyCheck>();
    s.spawner = &spawner;
    // No entry is made in `services` for this one: the returned set holds the only reference
    // handed out, so a caller that needs the update checker has to keep it from there.
    set.updateChecker = std::make_shared<UpdateChecker>(std::move(s));
  }
  return set;
}

}  // namespace tarsel
