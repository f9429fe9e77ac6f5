#pragma once
// A world for database-fetch backups: the managers' world (account "alice" of
// profile "anna", the stand-in engine) with a real backup database of the
// pair, filled as the de-duplicating enumeration fills it (each file's
// checksum, size, date and seek ids), and the account's real server-database
// updater, which records every upload in the database's checksum table (the
// account's server database is not downloaded). Engine work files are kept,
// so a test reads the lists the engines were given.

#include <sys/stat.h>

#include <ctime>
#include <map>

#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/server/TSServerDatabaseUpdater.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/enumeration/dedup/DedupWorld.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {

// No server database downloaded; every account's updater is `updater`.
class UpdaterOnlyServerDatabases final : public AccountServerDatabasesService {
 public:
  explicit UpdaterOnlyServerDatabases(std::shared_ptr<TSServerDatabaseUpdater> updater) : updater_(std::move(updater)) {}
  std::shared_ptr<TSServerDatabaseController> accountDatabase(const std::string&) override { return nullptr; }
  std::shared_ptr<TSServerDatabaseController> repoDatabase(const std::string&) override { return nullptr; }
  std::shared_ptr<TSServerDatabaseUpdater> updater(const std::string&, const std::string&) override { return updater_; }

 private:
  std::shared_ptr<TSServerDatabaseUpdater> updater_;
};

// The updater's databases: the backup database only, the account's server
// database not downloaded.
class BackupDatabaseOnly final : public UpdaterDatabasesService {
 public:
  explicit BackupDatabaseOnly(std::shared_ptr<DataBaseController> db) : db_(std::move(db)) {}
  std::shared_ptr<TSServerDatabaseController> accountDatabase() override { return nullptr; }
  std::shared_ptr<DedupBatchAccess> checksumTable() override { return DedupBatchAccess::of(db_); }
  bool isAccountDBDownloaded() override { return false; }

 private:
  std::shared_ptr<DataBaseController> db_;
};

// Enumerations made and run by the test: storage accounts' own, and the
// registered one of a de-duplicating account.
class MadeEnumerations final : public BackupEnumerationRegistryService, public BackupEnumerationRunService {
 public:
  std::shared_ptr<RegistryEnumeration> enumeration(const std::string&, const std::string&) override { return registered; }
  void removeEnumeration(const std::string&, const std::string&) override {}
  std::shared_ptr<RegistryEnumeration> createEnumeration(const std::string& user, const std::string& profile) override {
    return create ? create(user, profile) : nullptr;
  }
  void removeBackupTimer(const std::string&) override {}
  void runEnumeration(const std::shared_ptr<RegistryEnumeration>& e) override {
    if (run) run(e);
  }
  void stopEnumeration(const std::shared_ptr<RegistryEnumeration>& e) override {
    if (stop) stop(e);
  }
  std::optional<CreatorStatistics> enumerationTotals(const std::shared_ptr<RegistryEnumeration>&) override {
    return std::nullopt;
  }
  void startBackupChecksumPass(const std::shared_ptr<RegistryEnumeration>&) override {}
  bool isBackupInitiatedChecksum(const std::shared_ptr<RegistryEnumeration>& e) override {
    return initiated ? initiated(e) : false;
  }
  std::function<std::shared_ptr<RegistryEnumeration>(const std::string& user, const std::string& profile)> create;
  std::function<void(const std::shared_ptr<RegistryEnumeration>&)> run;
  std::function<void(const std::shared_ptr<RegistryEnumeration>&)> stop;
  // The account's registered enumeration (de-duplicating accounts), if any.
  std::shared_ptr<RegistryEnumeration> registered;
  // Asked after the backup-time index check whether the backup waits for a checksum pass.
  std::function<bool(const std::shared_ptr<RegistryEnumeration>&)> initiated;
};

class DBFetchWorld : public ManagersWorld {
 public:
  explicit DBFetchWorld(int accountType) : ManagersWorld(accountType) {
    info.set("alice", accountType);
    db = std::make_shared<DataBaseController>("alice", "anna",
                                              DataBaseControllerServices(info, accounts, *clock, &shippedKey));
    db->initializeMainDataBase(accountType == 1 || accountType == 2);
    TSServerDatabaseUpdater::Services s;
    s.databases = std::make_shared<BackupDatabaseOnly>(db);
    s.clock = clock.get();
    updater = std::make_shared<TSServerDatabaseUpdater>("alice", "anna", s);
    // Keep the engines' lists for the test to read.
    const std::string retain = MVLocalizedString("RetainDetailsFile");
    std::filesystem::create_directories(std::filesystem::path(retain).parent_path());
    (void)writePlistFile(retain, Value::makeDictionary({{"ShouldRetainCoreOperationFiles", Value("1")}}));
    std::filesystem::create_directories(kovra.sourceRoot());
    writeBackupSet({kovra.sourceRoot()});
  }

  TarselCoreOperationManagerServices dbServices() {
    auto s = services();
    auto o = objects();
    o->database = db;
    s.objects = o;
    return s;
  }
  DBFetchManagerOptions options() {
    DBFetchManagerOptions o;
    o.serverDatabases = std::make_shared<UpdaterOnlyServerDatabases>(updater);
    o.enumerationHeadStart = 0;
    o.spawner = &test::realSpawner();
    return o;
  }

  // Source files (path under the source tree -> content) as the enumeration
  // records them: considered, pending unless `inSync`.
  std::vector<std::string> addFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                    bool inSync = false) {
    std::vector<ChecksumRecord> records;
    std::vector<std::string> paths;
    for (const auto& [rel, content] : files) {
      const std::string path = kovra.sourceRoot() + rel;
      kovra.addSourceFile(rel, content);
      struct stat st {};
      ::stat(path.c_str(), &st);
      std::tm tm{};
      localtime_r(&st.st_mtime, &tm);
      char lmd[32];
      std::strftime(lmd, sizeof lmd, "%m-%d-%Y %H:%M:%S", &tm);
      ChecksumRecord r;
      r.fileName = path;
      r.checksum = md5Hex(content);
      r.lmd = lmd;
      r.fileSize = static_cast<std::int64_t>(content.size());
      r.fileSeekId = "f" + std::to_string(std::hash<std::string>{}(std::filesystem::path(path).filename().string()));
      r.folderSeekId = "d" + std::to_string(std::hash<std::string>{}(std::filesystem::path(path).parent_path().string()));
      r.fullPathSeekId = "p" + std::to_string(std::hash<std::string>{}(path));
      r.backupStatus = inSync ? 0 : 1;
      r.considered = 1;
      records.push_back(r);
      paths.push_back(path);
    }
    EXPECT_TRUE(db->insertChecksumConsideredAndBackupstatusInMvfile(records, "anna", "Online", false, false));
    return paths;
  }

  // The next backup of the account: fresh operation data of the same kind,
  // its completion not yet heard.
  void nextBackup() {
    auto fresh = std::make_shared<TarselOperationDataModel>();
    fresh->setOperationType(data->operationType());
    fresh->setOperationDetailedType(data->operationDetailedType());
    fresh->setOperationStartType(data->operationStartType());
    fresh->setServerType(data->serverType());
    fresh->setOperationNameForTrace(data->operationNameForTrace());
    data = fresh;
    std::lock_guard<std::mutex> g(counting.mu);
    counting.status.reset();
    counting.completions = 0;
  }

  // The lines of every list the engines were given, by mode ("link" or "backup").
  std::vector<std::string> listedLines(bool link) const {
    std::vector<std::string> out;
    for (const auto& inv : kovra.invocations()) {
      if ((inv.value("mode", "") == "link") != link) continue;
      // A list handed to the engine as a descriptor is in the log itself.
      if (inv.contains("list")) {
        for (const auto& line : inv["list"]) out.push_back(line.get<std::string>());
        continue;
      }
      std::istringstream in(contentOf(listOf(inv)));
      std::string line;
      while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  std::string stored(const std::string& path) const { return contentOf(kovra.serverRoot() + "/alice/home" + path); }

  TableAccountInfo info;
  std::shared_ptr<DataBaseController> db;
  std::shared_ptr<TSServerDatabaseUpdater> updater;
};

}  // namespace tarsel::test
