#pragma once
// Fakes of the services the local-database layer (and the cleanup layer on
// top of it) is handed: tables a test fills, and records of what was asked.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/local_database/LocalDatabaseServices.h"
#include "foundation/runtime/Clock.h"

namespace tarsel::test {

// The daemon's account and the registry's account types.
class FakeAccountKinds final : public AccountKindService {
 public:
  std::int32_t typeOfUser(const std::string& account) const override {
    auto it = types.find(account);
    return it != types.end() ? it->second : otherTypes;
  }
  bool isDedupServer(const std::string& account) const override {
    const std::int32_t type = typeOfUser(account);
    return type == 1 || type == 2;
  }
  std::string daemonAccount() const override { return account; }

  std::string account;
  std::map<std::string, int> types;
  std::int32_t otherTypes = 0;  // the type of every account not in `types`
};

// The signed-in user; the login details loaded are kept.
class FakeDaemonUser final : public DaemonUserService {
 public:
  std::string legacyUserName() const override { return legacyUser; }
  std::string consoleUserName() const override { return console; }
  std::string serverRoot() const override { return root; }
  void loadLoginDetails(const Value& loginDetails) override { loaded.push_back(loginDetails); }

  std::string legacyUser;
  std::string console;
  std::string root;
  std::vector<Value> loaded;
};

class FakeRunningOperation final : public CurrentOperationService {
 public:
  std::string operationProfile() const override { return profile; }
  bool isContinuousBackupRunning() const override { return continuousBackup; }

  std::string profile;
  bool continuousBackup = false;
};

class FakeLocalBackupRun final : public LocalBackupRunService {
 public:
  bool isLocalBackupRunning() const override { return running; }
  bool running = false;
};

// One backup database, for every account and profile or, when `user` or
// `profile` is set, for those only.
class FakeBackupDatabases final : public BackupDatabaseLookupService {
 public:
  FakeBackupDatabases() = default;
  explicit FakeBackupDatabases(std::shared_ptr<DataBaseController> db) : database(std::move(db)) {}
  BackupDatabaseAreas databaseOf(const std::string& u, const std::string& p) const override {
    if ((!user.empty() && u != user) || (!profile.empty() && p != profile)) return {};
    return BackupDatabaseAreas::of(database);
  }

  std::shared_ptr<DataBaseController> database;
  std::string user;
  std::string profile;
};

// The drives' restore databases opened on the test's clock; the releases are kept.
class ClockedRestoreDatabases final : public RestoreDatabaseService {
 public:
  explicit ClockedRestoreDatabases(Clock& clock) : clock_(clock) {}
  std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase(const std::string& dbPath, bool isDedupUser) override {
    return LocalDatabaseQueueWrapper::initWithDbPath(dbPath, isDedupUser, clock_);
  }
  void releaseRestoreDatabase(const std::string& dbPath) override { released.push_back(dbPath); }

  std::vector<std::string> released;

 private:
  Clock& clock_;
};

// The cleanup layer's work and the machine-details report, in the order asked.
class RecordingFollowUps final : public LocalCleanupService, public MachineDetailsService {
 public:
  void periodicCleanup() override { calls.push_back("periodic cleanup"); }
  void performAutosync(const std::string& user) override { calls.push_back("autosync " + user); }
  void performListingUsingCGIScript(const std::string& user) override { calls.push_back("listing " + user); }
  void systemInfoUpdate(const std::string& user) override { calls.push_back("machine details " + user); }

  std::vector<std::string> calls;
};

}  // namespace tarsel::test
