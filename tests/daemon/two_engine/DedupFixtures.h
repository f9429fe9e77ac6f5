#pragma once
// What the tests of the database-fed flows share: a content's checksum, the
// account's kind, the backup database of one account, and an enumeration
// registry whose walk a test scripts.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/services/BackupDatabaseLookupService.h"
#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/managers/db_fetch/DBFetchServices.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::test {

// The MD5 of `bytes` in lower-case hex (the checksum the backup database keeps).
inline std::string md5(const std::string& bytes) { return MVUtility::md5HashOfString(bytes); }

class AccountType final : public DatabaseAccountInfo {
 public:
  explicit AccountType(int type) : type_(type) {}
  int typeOfUser(const std::string&) override { return type_; }
  std::string currentMPCNameForUser(const std::string&) override { return "Studio"; }

 private:
  int type_;
};

// The backup database of one account and profile ("Anna" of "mac" unless given).
class OneDatabase final : public BackupDatabaseLookupService {
 public:
  explicit OneDatabase(std::shared_ptr<DataBaseController> db, std::string user = "Anna", std::string profile = "mac")
      : db_(std::move(db)), user_(std::move(user)), profile_(std::move(profile)) {}
  BackupDatabaseAreas databaseOf(const std::string& user, const std::string& profile) const override {
    {
      std::lock_guard<std::mutex> g(mu_);
      asked_.push_back(user + "/" + profile);
    }
    return user == user_ && profile == profile_ ? BackupDatabaseAreas::of(db_) : BackupDatabaseAreas{};
  }
  // Every "user/profile" looked up, in order (the flows look up from their own threads).
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }

 private:
  std::shared_ptr<DataBaseController> db_;
  std::string user_;
  std::string profile_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

// An ordinary account's enumeration: its walk adds the set's files to the
// backup database in two steps, a page apart.
class FillingEnumeration final : public RegistryEnumeration {
 public:
  bool isEnumerationProgress() const override { return running; }
  bool isSyncCheckDone() const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  bool didSkipSyncCheck() const override { return false; }
  int checksumCreationStatus() const override { return checksumStatus; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  std::atomic<bool> running{false};
  std::atomic<int> checksumStatus{0};
};

class Enumerations final : public BackupEnumerationRegistryService, public BackupEnumerationRunService {
 public:
  std::shared_ptr<RegistryEnumeration> enumeration(const std::string&, const std::string&) override { return registered; }
  void removeEnumeration(const std::string&, const std::string&) override {
    ++removed;
    registered.reset();
  }
  std::shared_ptr<RegistryEnumeration> createEnumeration(const std::string& user, const std::string& profile) override {
    made.push_back(user + "/" + profile);
    registered = made_;
    return made_;
  }
  void removeBackupTimer(const std::string&) override {}
  void runEnumeration(const std::shared_ptr<RegistryEnumeration>&) override {
    made_->running = true;
    if (walk) walk();
    made_->running = false;
  }
  void stopEnumeration(const std::shared_ptr<RegistryEnumeration>&) override { ++stopped; }
  std::optional<CreatorStatistics> enumerationTotals(const std::shared_ptr<RegistryEnumeration>&) override {
    return std::nullopt;
  }
  void startBackupChecksumPass(const std::shared_ptr<RegistryEnumeration>&) override {}
  bool isBackupInitiatedChecksum(const std::shared_ptr<RegistryEnumeration>&) override { return false; }
  std::vector<std::string> ejectedVolumes(const std::shared_ptr<RegistryEnumeration>&) override { return ejected; }
  bool didExclude(const std::shared_ptr<RegistryEnumeration>&) override { return excluded; }

  std::shared_ptr<FillingEnumeration> made_ = std::make_shared<FillingEnumeration>();
  std::shared_ptr<RegistryEnumeration> registered;
  std::function<void()> walk;
  std::vector<std::string> made;
  std::atomic<int> removed{0};
  std::atomic<int> stopped{0};
  // What the enumeration reports of its walk.
  std::vector<std::string> ejected;
  bool excluded = false;
};

inline constexpr const char* kZeroBytes = "000000000000000000000000000000NA";

}  // namespace tarsel::test
