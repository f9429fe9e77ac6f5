#pragma once
// The world of the de-duplicating enumeration tests: a temporary system root
// with one machine user ("anna", home <root>/home/anna) signed in to the cloud
// account "alice", the stand-in engine where the key table expects it, a real
// backup database, a user registry of the test's own, a virtual clock that a
// driver moves from one deadline of the waiting threads to the next, and a
// host that records what the enumeration sends.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/database/controller/DataBaseController.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/enumeration/EnumerationFakes.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

// Every call of the enumeration on its host, as "kind" plus the message.
class RecordingHost final : public DedupEnumerationHost {
 public:
  void sendToClient(const Value& message, const std::string& profile, const std::string& user) override {
    record("client", message, profile, user);
  }
  void sendScanningStatus(const std::string& type, const std::string& profile, const std::string& user,
                          bool shouldStop, bool isDBUpdate) override {
    record("scanning", Value::makeDictionary({{"type", Value(type)}, {"stop", Value(shouldStop)},
                                              {"dbUpdate", Value(isDBUpdate)}}),
           profile, user);
  }
  void updateBackupSetSizeDetails(int type, const std::string& user, const std::string& profile,
                                  const Value& details, bool shouldUpdateDB) override {
    record("sizes", Value::makeDictionary({{"type", Value(type)}, {"details", details},
                                           {"updateDB", Value(shouldUpdateDB)}}),
           profile, user);
  }
  bool validateBackupTimer(const std::string&) override { return timerRuns; }
  void initiateBackupTimer(const Value& request) override { record("countdown", request, "", ""); }
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool) override {
    record("cdpBackup", Value(), profile, user);
  }

  struct Call {
    std::string kind;
    Value message;
    std::string profile, user;
  };
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Client messages of one "type".
  std::vector<Value> clientMessages(const std::string& type) const {
    std::vector<Value> out;
    for (const auto& c : calls())
      if (c.kind == "client" && c.message.stringFor("type") == type) out.push_back(c.message);
    return out;
  }
  std::vector<bool> scanningStops() const {
    std::vector<bool> out;
    for (const auto& c : calls())
      if (c.kind == "scanning") out.push_back(c.message.boolFor("stop"));
    return out;
  }
  std::function<void(const Call&)> onCall;
  bool timerRuns = false;

 private:
  void record(const std::string& kind, const Value& message, const std::string& profile, const std::string& user) {
    Call c{kind, message, profile, user};
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(c);
    }
    if (onCall) onCall(c);
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

inline std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

class DedupWorld {
 public:
  // `databaseClock`: the clock the backup database waits for its queued work
  // on (the virtual one when null). Tests whose enumeration works while other
  // threads move virtual time give the database real time, so that a wait for
  // work that is still running is not cut short by a jump of virtual time.
  explicit DedupWorld(int accountType, Clock* databaseClock = nullptr)
      : clock_(VirtualClock::defaultStart()), kovra_(root_.at("kovra")) {
    root_.addUser("anna", 1000, 1000);
    std::filesystem::create_directories(root_.at("kovra"));
    std::filesystem::create_directories(root_.at("var/lib/tarsel/logs"));
    installKovra(root_.path());
    ::setenv("KOVRA_LOG", kovra_.logPath().c_str(), 1);
    ::unsetenv("KOVRA_FAULTS");
    accounts_ = std::make_shared<RealAccounts>();
    mounts_ = std::make_shared<FakeMountTable>();
    mounts_->roots = {root_.at("/media"), root_.at("/run/media"), root_.at("/mnt")};
    mounts_->startup = root_.at("/");
    UserDS::Services rs;
    rs.accounts = accounts_;
    registry_ = std::make_unique<UserDS>(rs);
    registry_->setUserNameType({{"alice", accountType}});
    info_.set("alice", accountType);
    db_ = std::make_shared<DataBaseController>(
        "alice", "anna",
        DataBaseControllerServices(info_, *accounts_, databaseClock ? *databaseClock : clock_, &shippedKey));
    db_->initializeMainDataBase(accountType == 1 || accountType == 2);
    host_ = std::make_shared<RecordingHost>();
  }
  // The registry lets go of the enumerations first: their work still reads it.
  ~DedupWorld() {
    registry_->setFileEnumerationControllers({});
    ::unsetenv("KOVRA_FAULTS");
  }

  std::string home() const { return root_.at("/home/anna"); }
  std::string supportFolder() const { return home() + "/.local/share/tarsel/alice"; }
  const TempRoot& root() const { return root_; }
  VirtualClock& clock() { return clock_; }
  UserDS& registry() { return *registry_; }
  DataBaseController& db() { return *db_; }
  std::shared_ptr<DataBaseController> dbPtr() { return db_; }
  RecordingHost& host() { return *host_; }
  std::shared_ptr<FakeMountTable> mounts() { return mounts_; }
  const KovraWorld& kovra() const { return kovra_; }

  DedupFileEnumeration::Services services() {
    DedupFileEnumeration::Services s;
    s.accounts = accounts_;
    s.mounts = mounts_;
    s.clock = &clock_;
    s.spawner = &test::realSpawner();
    s.registry = registry_.get();
    s.objects = std::make_shared<FakeProfileObjects>(db_);
    EnumerationSettings quick;
    quick.fileDelay = 0;
    quick.folderDelay = 0;
    s.settings = quick;
    return s;
  }
  // A registered enumeration of ("alice", "anna", "Online") with the recording host.
  std::shared_ptr<DedupFileEnumeration> make(DedupFileEnumeration::Services s) {
    auto e = std::make_shared<DedupFileEnumeration>(std::move(s));
    e->setUserName("alice");
    e->setProfileName("anna");
    e->setBackupType("Online");
    e->setMainController(host_);
    registry_->addEnumerationController(e, "anna", "alice", "Online");
    return e;
  }
  std::shared_ptr<DedupFileEnumeration> make() { return make(services()); }

  // A file under the home folder; returns its absolute path.
  std::string file(const std::string& relative, const std::string& content) const {
    const std::string path = home() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Folders 0755 from the root down, so the walking user reaches them; the
  // checksum runs read as that user too and add to the stand-in's log.
  void openFolders() const {
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
      if (e.is_directory() && !e.is_symlink()) std::filesystem::permissions(e.path(), std::filesystem::perms(0755));
    kovra_.openTo(1000, 1000);
  }
  // The online backup set of a de-duplicating account, and of the others.
  void setBackupSet(const std::vector<std::string>& entries) const {
    Value order = Value::makeDictionary();
    Value array = Value::makeArray();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      order.set(std::to_string(i), Value(entries[i]));
      array.push(Value(entries[i]));
    }
    std::filesystem::create_directories(supportFolder());
    ASSERT_TRUE(writePlistFile(supportFolder() + "/DedupBackupsetOrder.plist", order));
    ASSERT_TRUE(writePlistFile(supportFolder() + "/backupReferenceFile.plist", array));
  }
  Value readPlist(const std::string& path) const {
    auto v = readPlistFile(path);
    return v ? v.value() : Value();
  }
  // Rows of the main file table: "name|checksum|size|backup status|considered".
  std::vector<std::string> fileRows(const std::string& where = "1") const {
    return DatabaseFixture::rows(db_->dbPath(),
                                 "SELECT NAME, ifnull(HASH_VALUE,''), FILE_SIZE, BACKUP_STATUS, CONSIDERED FROM mvfile "
                                 "WHERE " + where + " ORDER BY NAME");
  }
  std::size_t engineRuns() const { return kovra_.invocations().size(); }

 private:
  TempRoot root_;
  VirtualClock clock_;
  // The enumeration's threads pause and wait on the clock (the order file's
  // retries, the queue waits, the timers) while the test waits for their
  // results; the world's parts wait on it while they end.
  BackgroundClockDriver driver_{clock_};
  KovraWorld kovra_;
  std::shared_ptr<RealAccounts> accounts_;
  std::shared_ptr<FakeMountTable> mounts_;
  std::unique_ptr<UserDS> registry_;
  TableAccountInfo info_;
  std::shared_ptr<DataBaseController> db_;
  std::shared_ptr<RecordingHost> host_;
};

}  // namespace tarsel::test
