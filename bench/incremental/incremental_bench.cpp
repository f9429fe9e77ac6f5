// incremental: the de-duplicating enumeration of an account whose tree has
// not changed since the last one.
//   incremental_bench run TREE ROOT
// Under the system root ROOT (the stand-in engine linked where the key table
// expects it) it enumerates TREE once, untimed, so every file has its
// checksum; the database becomes the cache copy and its file table starts
// empty, as for a re-enumeration; then it enumerates TREE again and prints
// "second SECONDS FILES SKIPPED PAUSED CPU PEAK": the walk, the attribute
// reads, the cache comparison and the insertion of every file from the cache.
// The walker's pauses are off; the database's pauses go to a clock that does
// not sleep but adds them up: PAUSED is the seconds they would have taken.
// CPU is the seconds of processor time of the second enumeration (every
// thread, user and system), PEAK the program's peak memory in MB (both runs).

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"

namespace {

using namespace tarsel;

// Real time, but every pause returns at once and is only added up (waits on
// conditions still wait).
class NoPauseClock final : public Clock {
 public:
  WallTime now() const override { return real_.now(); }
  Duration uptime() const override { return real_.uptime(); }
  void sleepFor(Duration d) override { paused_ += d.count(); }
  double pausedSeconds() const { return std::chrono::duration<double>(Duration(paused_.load())).count(); }
  void resetPauses() { paused_ = 0; }
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const Predicate& pred) override {
    return real_.waitFor(lock, cv, d, pred);
  }

 private:
  RealClock real_;
  std::atomic<Duration::rep> paused_{0};
};

// The one backup database of every profile.
class OneDatabase final : public ProfileObjectsService {
 public:
  explicit OneDatabase(std::shared_ptr<DataBaseController> db) : db_(std::move(db)) {}
  BackupDatabaseAreas backupDatabase(const std::string&, const std::string&) override {
    return BackupDatabaseAreas::of(db_);
  }
  std::shared_ptr<ArchiveCleanupRunner> archiveCleanup(const std::string&, const std::string&) override {
    return nullptr;
  }

 private:
  std::shared_ptr<DataBaseController> db_;
};

class OneAccount final : public DatabaseAccountInfo {
 public:
  int typeOfUser(const std::string&) override { return 1; }
  std::string currentMPCNameForUser(const std::string&) override { return "Bench"; }
};

// Runs one enumeration to its end; false when it did not finish.
bool enumerate(DedupFileEnumeration& e) {
  e.startEnumeration();
  for (int i = 0; i < 600000 && e.checksumCreationStatus() != 2; ++i) ::usleep(1000);
  return e.checksumCreationStatus() == 2;
}

int run(const std::string& tree, const std::string& root) {
  ::setenv("TARSEL_ROOT", root.c_str(), 1);
  reloadSystemRoot();
  const std::string home = root + "/home/bench";
  auto accounts = std::make_shared<FakeAccounts>();
  accounts->add("bench", ::getuid(), home);
  std::filesystem::create_directories(home + "/.local/share/tarsel/acct");
  if (!writePlistFile(home + "/.local/share/tarsel/acct/DedupBackupsetOrder.plist",
                      Value::makeDictionary({{"0", Value(tree)}})))
    return 1;

  UserDS::Services rs;
  rs.accounts = accounts;
  UserDS registry(rs);
  registry.setUserNameType({{"acct", 1}});
  OneAccount info;
  NoPauseClock databaseClock;
  RealClock walkerClock;  // the walker's pauses are off; its waits are real
  RealSpawner spawner;
  auto db = std::make_shared<DataBaseController>("acct", "bench",
                                                 DataBaseControllerServices(info, *accounts, databaseClock));
  db->initializeMainDataBase(true);

  auto make = [&] {
    DedupFileEnumeration::Services services;
    services.accounts = accounts;
    services.mounts = std::make_shared<FakeMountTable>();
    services.registry = &registry;
    services.objects = std::make_shared<OneDatabase>(db);
    EnumerationSettings none;
    none.fileDelay = 0;
    none.folderDelay = 0;
    services.settings = none;
    services.clock = &walkerClock;
    services.spawner = &spawner;
    auto e = std::make_shared<DedupFileEnumeration>(std::move(services));
    e->setUserName("acct");
    e->setProfileName("bench");
    return e;
  };

  {
    auto first = make();
    if (!enumerate(*first)) return 1;
  }
  db->copyMainDBToCacheDB();
  db->deleteAllRecordsforProfileName("bench", "Online");

  auto cpuSeconds = [] {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  auto second = make();
  databaseClock.resetPauses();
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (!enumerate(*second)) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("second %.4f %lld %lld %.4f %.4f %.0f\n", seconds,
              static_cast<long long>(second->fileCountUpdationForDedup()),
              static_cast<long long>(second->checksumSkippedFileCount()), databaseClock.pausedSeconds(), cpu,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return second->checksumConsideredFileCount() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc >= 4) return run(argv[2], argv[3]);
  std::fprintf(stderr, "usage: incremental_bench run TREE ROOT\n");
  return 2;
}
