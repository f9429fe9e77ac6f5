#pragma once
// The world of the cleanup tests: a temporary system root whose profile
// "anna" (this process's uid) signs in to the account "alice"; a real backup
// database of the two, a fake mount table (the root's own disk mounted, the
// mount roots <root>/media and <root>/mnt), the stand-in engine installed
// where the key table expects it with its server tree, a virtual clock and a
// session-log controller of the tests' own that uploads nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/cleanup/ArchiveCleanupController.h"
#include "daemon/cleanup/periodic/PeriodicCleanup.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/keys/MVLocalizedString.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/cleanup/CleanupFakes.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/local_database/LocalDatabaseFakes.h"
#include "foundation/http/WebServiceConfig.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/FakeKeyTable.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

class CleanupWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.addUser("anna", ::getuid(), ::getgid());
    home_ = root_.at("/home/anna");
    mounts_ = std::make_shared<FakeMountTable>();
    mounts_->roots = {root_.at("/media"), root_.at("/mnt")};
    mounts_->add(root_.path(), "ext4", "/dev/sda1");
    mounts_->startup = root_.path();
    accounts_ = std::make_shared<RealAccounts>();
    std::filesystem::create_directories(root_.at("/var/lib/tarsel"));
    installKovra(root_.path());
    std::filesystem::create_directories(root_.at("/kovra"));
    kovra_ = std::make_unique<KovraWorld>(root_.at("/kovra"));
    kovra_->exportToProcess();

    ldb_.fileDatabases.clock = &clock_;
    ldb_.fileDatabases.keys = keys_;
    ldb_.accounts = accounts_;
    ldb_.mounts = mounts_;
    auto machine = std::make_shared<FakeMachineIdentity>();
    machine->prettyName = "Studio";
    ldb_.machine = machine;
    type_ = 2;  // until a test's database names the type
    ldb_.accountKinds = kinds_;
    ldb_.backupDatabases = databases_;
    ldb_.user = user_;
    state_ = std::make_shared<LDBSharedState>(ldb_);
    forms_ = std::make_unique<LDBPathForms>(*state_);
    SessionLogController::Services logServices;
    logServices.clock = &clock_;
    logs_ = OnlineLogController::make(logServices);
  }
  void TearDown() override {
    if (stub_) WebServiceConfig::setCurrent(std::nullopt);
    if (logs_) logs_->waitForUploads();
    periodic_.reset();
    db_.reset();
  }

  // The backup database of "alice" at "anna" for an account type.
  void startDatabase(int type) {
    type_ = type;
    info_.set("alice", type, "Studio");
    db_ = std::make_shared<DataBaseController>(
        "alice", "anna", DataBaseControllerServices(info_, *accounts_, clock_, [](std::string_view k) {
          return MVLocalizedString(k);
        }));
    db_->initializeMainDataBase(type == 1 || type == 2);
    db_->setMountTable(mounts_);
  }

  std::unique_ptr<PeriodicCleanup>& periodic() {
    if (!periodic_) {
      CleanupServices s;
      s.state = state_;
      s.forms = forms_.get();
      auto accounts = std::make_shared<FakeCleanupAccounts>();
      accounts->profileNames = {"anna"};
      s.accounts = accounts;
      s.devices = devices_;
      s.keys = std::make_shared<FakeEngineKeys>();
      s.sessionLogs = logs_.get();
      s.spawner = &test::realSpawner();
      periodic_ = std::make_unique<PeriodicCleanup>(std::move(s));
    }
    return periodic_;
  }

  ArchiveCleanupController::Services archiveServices() {
    ArchiveCleanupController::Services a;
    a.accounts = accounts_;
    a.mounts = mounts_;
    a.accountKinds = kinds_;
    auto names = std::make_shared<FakeComputerNames>();
    names->name = "Studio";
    a.computerNames = names;
    a.databases = databases_;
    a.messages = messages_;
    return a;
  }

  // The stub server on loopback with a test CA; every web request of the
  // process goes to it (verified TLS) until the test ends.
  void startStubServer() {
    pki_ = std::make_unique<TestPki>(root_.at("/tmp/pki"));
    StubServer::Options options;
    options.chainFile = pki_->server.chainFile;
    options.keyFile = pki_->server.keyFile;
    stub_ = std::make_unique<StubServer>(root_.at("/tmp/stub"), options);
    WebServiceConfig::setCurrent(stub_->config(pki_->rootFile, pki_->rootFile, root_.at("/var/lib/tarsel/wl.plist")));
  }
  // An account's plain database with FILE_TABLE (made when missing).
  static void plainTable(DatabaseHandle& h) {
    ASSERT_TRUE(h.openWithOutKey());
    ASSERT_TRUE(h.executeUpdate(
        "CREATE TABLE IF NOT EXISTS FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, "
        "ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, BKSET_LMD char(50), SYNC_DATE char(50))"));
  }

  std::string support() const { return home_ + "/.local/share/tarsel"; }
  void writePlist(const std::string& path, const Value& v) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v));
  }
  // The sized backup set: path -> folder (true) or file.
  void backupSet(const std::vector<std::pair<std::string, bool>>& entries) {
    Value::Dictionary d;
    for (const auto& [path, folder] : entries)
      d[path] = Value::makeDictionary({{"IsFile", Value(folder ? "0" : "1")}});
    writePlist(support() + "/alice/DedupBackupsetSize.plist", Value(d));
  }
  void settings(bool on, std::int64_t days, std::int64_t percent) {
    writePlist(support() + "/appDefaultSettings.plist",
               Value::makeDictionary({{"alice", Value::makeDictionary({{"AutomaticSync", Value(on)},
                                                                       {"mNumberOfDays", Value(days)},
                                                                       {"mPercentageOfFiles", Value(percent)}})}}));
  }
  void signIn(std::optional<bool> isVexlo = std::nullopt) {
    Value login = Value::makeDictionary({{"Username", Value("alice")}, {"alice", Value("server.example")}});
    if (isVexlo) login.set("isVexlo", Value(*isVexlo));
    writePlist(support() + "/LastUserLoginDetails.plist", login);
  }
  std::string touch(const std::string& path, const std::string& content = "x") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
    return path;
  }
  // The same file on the server ("home" module of "alice", the local path below it).
  std::string serverCopy(const std::string& local, const std::string& module = "home") {
    return kovra_->serverRoot() + "/alice/" + module + local;
  }
  // Waits for the cleanup database's queued work.
  void drain() { (void)db_->fetchAndWriteFilesForCleanupForProfile("anna", "Online", {}); }
  std::vector<std::string> cleanupRows() {
    drain();
    return DatabaseFixture::rows(db_->cleanupDBPath(),
                                 "SELECT mvfolder.NAME || mvfile_cleanup.NAME FROM mvfile_cleanup JOIN mvfolder ON "
                                 "mvfile_cleanup.DIRID = mvfolder.DIRID ORDER BY 1");
  }
  std::vector<std::string> syncDates() {
    drain();
    return DatabaseFixture::rows(db_->cleanupDBPath(),
                                 "SELECT mvfile_cleanup.NAME || '=' || IFNULL(SYNC_DATE, 'NULL') FROM mvfile_cleanup "
                                 "ORDER BY 1");
  }
  // Entries of every delete run of the engine so far.
  std::vector<std::vector<std::string>> deleteRuns() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& run : kovra_->invocations())
      if (run["mode"] == "delete") out.push_back(run["deleteList"].get<std::vector<std::string>>());
    return out;
  }
  std::string dayFileText() const {
    std::string out;
    const std::string folder = support() + "/SessionLogsNew/LOGXML";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempRoot root_;
  std::string home_;
  VirtualClock clock_{VirtualClock::defaultStart()};
  // The cleanup's retries and readiness waits, the database's queue waits and
  // the session logs' uploads are on the clock: time moves from one of their
  // deadlines to the next (and by hand where a test moves it).
  BackgroundClockDriver driver_{clock_};
  std::shared_ptr<FakeMountTable> mounts_;
  std::shared_ptr<RealAccounts> accounts_;
  std::unique_ptr<KovraWorld> kovra_;
  std::shared_ptr<FakeKeyTable> keys_ = std::make_shared<FakeKeyTable>();
  std::shared_ptr<FakeAccountKinds> kinds_ = std::make_shared<FakeAccountKinds>();
  std::shared_ptr<FakeBackupDatabases> databases_ = std::make_shared<FakeBackupDatabases>();
  std::shared_ptr<FakeDaemonUser> user_ = std::make_shared<FakeDaemonUser>();
  std::shared_ptr<RecordingClientMessages> messages_ = std::make_shared<RecordingClientMessages>();
  LocalDatabaseServices ldb_;
  std::shared_ptr<LDBSharedState> state_;
  std::unique_ptr<LDBPathForms> forms_;
  std::shared_ptr<OnlineLogController> logs_;
  TableAccountInfo info_;
  // The account type of every account, and the backup database of every pair.
  std::int32_t& type_ = kinds_->otherTypes;
  std::shared_ptr<DataBaseController>& db_ = databases_->database;
  std::unique_ptr<PeriodicCleanup> periodic_;
  // The device ids of the periodic cleanup (set before its first use).
  std::shared_ptr<DeviceIdService> devices_ = [] {
    auto d = std::make_shared<FakeDeviceIds>();
    d->deviceId = "DEV1";
    return d;
  }();
  std::vector<RecordingClientMessages::Sent>& sent_ = messages_->sent;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<StubServer> stub_;
};

}  // namespace tarsel::test
