/*
 * Lets tests steer and observe code that depends on these services without the real ones behind
 * it. Most overrides test a public std::function member and, if it is set, pass their arguments on
 * and return its result; otherwise they give a neutral value or do nothing. The hooks run
 * synchronously on the caller's thread, once per call, with nothing cached, so a test can change
 * an answer between two calls. Nothing here locks: set the hooks before other threads use the
 * fake, and guard whatever a hook records if calls come from several threads.
 */
#pragma once
// Fakes of the services the enumeration layer is handed: each answers from
// the behaviour a test sets (a missing behaviour: nothing known, nothing
// done) and is shared by the enumeration, continuous-protection and manager
// tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/core/services/ServerDatabaseService.h"
#include "daemon/enumeration/services/ContinuousProtectionServices.h"
#include "daemon/enumeration/services/DedupEnumerationServices.h"
#include "daemon/enumeration/services/ProfileObjectsService.h"
#include "daemon/enumeration/services/RunningOperationService.h"
#include "daemon/enumeration/services/SteeringServices.h"

namespace tarsel::test {

class FakeProfileObjects final : public ProfileObjectsService {
 public:
  // Leaves `database` empty, so backupDatabase builds its areas from a null controller.
  FakeProfileObjects() = default;
  // Every profile's backup database is `db`.
  explicit FakeProfileObjects(std::shared_ptr<DataBaseController> db)
      : database([db](const std::string&, const std::string&) { return db; }) {}
  BackupDatabaseAreas backupDatabase(const std::string& user, const std::string& profile) override {
    return BackupDatabaseAreas::of(database ? database(user, profile) : nullptr);
  }
  // Takes profile before user, the reverse of backupDatabase. Both are strings, so a lambda
  // written with the two swapped still compiles and simply sees the wrong values.
  std::shared_ptr<ArchiveCleanupRunner> archiveCleanup(const std::string& profile, const std::string& user) override {
    return cleanup ? cleanup(profile, user) : nullptr;
  }
  std::function<std::shared_ptr<DataBaseController>(const std::string& user, const std::string& profile)> database;
  std::function<std::shared_ptr<ArchiveCleanupRunner>(const std::string& profile, const std::string& user)> cleanup;
};

class FakeRunningOperations final : public RunningOperationService {
 public:
  // Const, yet the hook may still change state it captured by reference, such as a call counter,
  // because calling a std::function is itself const.
  std::optional<Value> currentOperation(const std::string& user, std::int64_t type,
                                        const std::string& profile) const override {
    return current ? current(user, type, profile) : std::nullopt;
  }
  std::function<std::optional<Value>(const std::string& user, std::int64_t type, const std::string& profile)> current;
};

class FakeAccountKinds final : public AccountKindService {
 public:
  // `account` here is the parameter, which hides the member of the same name. Without a hook the
  // answer is -1, which isDedupServer reads as no.
  std::int32_t typeOfUser(const std::string& account) const override { return type ? type(account) : -1; }
  // Derived from typeOfUser, so a test sets one hook and both answers agree: a hook returning 2
  // gives true, while 0, 3 or the default -1 give false.
  bool isDedupServer(const std::string& account) const override {
    const std::int32_t t = typeOfUser(account);
    return t == 1 || t == 2;
  }
  std::string daemonAccount() const override { return account; }
  std::function<std::int32_t(const std::string& account)> type;
  // Independent of `type`: naming an account here gives it no kind.
  std::string account;  // the daemon's
};

class FakeServerDatabases final : public ServerDatabaseService {
 public:
  // This call and the next two leave no trace, so a test can't tell whether they were made;
  // accountDownload is the one observable hook of this fake.
  void startAsyncServerDBDownload() override {}
  void startAccountDBDownloadTimer() override {}
  void deduplicationCheckMethodWithDetails(const Value&) override {}
  void accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user,
                                                                const std::string& profile) override {
    if (accountDownload) accountDownload(user, profile);
  }
  std::function<void(const std::string& user, const std::string& profile)> accountDownload;
};

class FakeEnumerationClient final : public EnumerationClientService {
 public:
  void sendToClient(const Value& message, const std::string& profile) override {
    if (sent) sent(message, profile);
  }
  void sendScanningStatus(const std::string& profile, const std::string& user, bool shouldStop,
                          bool isDBUpdate) override {
    if (scanning) scanning(profile, user, shouldStop, isDBUpdate);
  }
  void* countdownOwner() override { return owner; }
  // The arguments are references valid for the duration of the call, so a hook that records
  // messages has to copy them.
  std::function<void(const Value& message, const std::string& profile)> sent;
  std::function<void(const std::string& profile, const std::string& user, bool shouldStop, bool isDBUpdate)> scanning;
  // A plain pointer handed back as it is; the fake never frees it, so the test keeps the object
  // behind it alive.
  void* owner = nullptr;
};

class FakeProfileEnumerations final : public ProfileEnumerationsService {
 public:
  // The empty vector is spelled out because a bare {} can't be an operand of the conditional
  // operator.
  std::vector<std::string> profiles() const override { return profilesOf ? profilesOf() : std::vector<std::string>{}; }
  std::shared_ptr<DedupFileEnumeration> makeEnumeration(const std::string& user, const std::string& profile,
                                                        const std::string& type) override {
    return make ? make(user, profile, type) : nullptr;
  }
  // Asks the hook every time, so a test that needs one control shared between calls must return
  // the same pointer each time.
  std::shared_ptr<ContinuousProtectionControl> continuousProtection() override { return cdp ? cdp() : nullptr; }
  std::function<std::vector<std::string>()> profilesOf;
  std::function<std::shared_ptr<DedupFileEnumeration>(const std::string& user, const std::string& profile,
                                                      const std::string& type)>
      make;
  std::function<std::shared_ptr<ContinuousProtectionControl>()> cdp;
};

class FakeBackupPipeline final : public BackupPipelineService {
 public:
  bool isOnlineScheduleBackupRunning(const std::string& user, const std::string& profile) override {
    // The first operand guards the second: calling an empty std::function would throw
    // std::bad_function_call. Without a hook the answer is false.
    return scheduleRuns && scheduleRuns(user, profile);
  }
  void stopBackupAndRestartEnumerationAndBackup(const Value& details) override {
    if (restart) restart(details);
  }
  void checkForBackup(const BackupRestoreRequest& request) override {
    if (backup) backup(request);
  }
  bool isDedupStateChanged() override { return dedupStateChanged && dedupStateChanged(); }
  void updateCacheDBSkip(const std::string& user, const std::string& profile) override {
    if (cacheSkip) cacheSkip(user, profile);
  }
  std::function<bool(const std::string& user, const std::string& profile)> scheduleRuns;
  std::function<void(const Value& details)> restart;
  std::function<void(const BackupRestoreRequest& request)> backup;
  std::function<bool()> dedupStateChanged;
  std::function<void(const std::string& user, const std::string& profile)> cacheSkip;
};

class FakeContinuousBackupStart final : public ContinuousBackupStartService {
 public:
  // The request in its wire form.
  void startBackup(const OperationStartRequest& request) override {
    // The conversion runs only when a hook is set, and the hook receives the resulting Value
    // rather than the typed request.
    if (start) start(request.toValue());
  }
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) override {
    if (initiate) initiate(user, profile, isFromTimer);
  }
  std::function<void(const Value& details)> start;
  std::function<void(const std::string& user, const std::string& profile, bool isFromTimer)> initiate;
};

class FakeEnumerationChanges final : public EnumerationChangesService {
 public:
  // Profile comes before user here, unlike in initiateCDPBackup.
  void changeRecord(const std::string& profile, const std::string& user, const Value& record) override {
    if (forward) forward(profile, user, record);
  }
  std::function<void(const std::string& profile, const std::string& user, const Value& record)> forward;
};

class FakeEnumerationSteps final : public EnumerationStepsService {
 public:
  void journalCodeReplayed(int code) override {
    if (replayed) replayed(code);
  }
  void walkEndStepRan(const std::string& step) override {
    if (stepRan) stepRan(step);
  }
  // If both hooks append to one list, it shows replayed codes and finished steps in the order the
  // calls were made.
  std::function<void(int code)> replayed;
  std::function<void(const std::string& step)> stepRan;
};

}  // namespace tarsel::test
