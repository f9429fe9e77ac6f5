/*
 * Supplies what a downloader under test asks for: fakes that answer from settable functions or
 * fixed values, a fixture that fills the temporary root, and a delegate a test can wait on. A test
 * adds server files, opens a controller with database(), passes it through services() to a
 * downloader, and afterwards reads runs() to see what the engine was asked. SetUp has to come
 * first, because addServerFiles(), services() and runs() all use the world it creates. The
 * delegate keeps its list and counter behind one mutex, since its calls can arrive on another
 * thread than the test's.
 */
#pragma once
// A signed-in account for the server-database download tests: cloud user
// "alice" at profile "anna" (home <root>/home/anna), her login record and
// device file in a temporary root, and the kovra stand-in whose server tree
// holds her files.

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/server/ServerDatabasePagedDownloader.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/Eventually.h"
#include <nlohmann/json.hpp>

#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel::test {

// A profile's home, port and key from the test's table.
class FakeEngineAccess final : public ProfileEngineAccessService {
 public:
  std::optional<std::string> homeOf(const std::string& profile) const override {
    return home ? home(profile) : std::nullopt;
  }
  // Falls back to "443" while portOf is unset. A test may set a function that blocks, which holds
  // a downloader at the moment it asks for the port.
  std::string port(const std::string& profile) const override { return portOf ? portOf(profile) : "443"; }
  std::string privateKey(const std::string&) const override { return key; }
  std::function<std::optional<std::string>(const std::string& profile)> home;
  std::function<std::string(const std::string& profile)> portOf;
  std::string key;
};

// No proxy; the test's class of a critical text.
class FakeEngineSettings final : public EngineSettingsService {
 public:
  std::string proxyArgument() const override { return "--proxy="; }
  int failureType(const std::string& lowerText) const override { return failure ? failure(lowerText) : 0; }
  std::function<int(const std::string& lowerText)> failure;
};

class SignedInAccount : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    std::filesystem::create_directories(root_.at("/kovra"));
    world_ = std::make_unique<KovraWorld>(root_.at("/kovra"));
    Value login = Value::makeDictionary({{"Username", "alice"},
                                         {"EPassword", MervoExtension::encryptedString("s3cret-pw")},
                                         {"serverName", "srv.example"},
                                         {"serverIP", "127.0.0.1"}});
    const std::string loginPath = AccountFiles::lastLoginDetailsPath(home_);
    std::filesystem::create_directories(std::filesystem::path(loginPath).parent_path());
    ASSERT_TRUE(AccountFiles::writeAccountDictionary(loginPath, login).isOk()) << loginPath;
    writeDeviceId("DEV-1");
  }
  // Can be called again to replace the id, and a blank id still leaves a device file in place.
  // ASSERT_TRUE returns from this helper alone, so a test body that calls it goes on after a
  // failed write.
  void writeDeviceId(const std::string& id) {
    const std::string path = root_.at("/var/lib/tarsel/users/alice/DeviceInfo.plist");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"device_id", id}})).isOk());
  }
  // Here n is a count and from the first index: (3) adds f0.txt to f2.txt, while (1, 10) adds just
  // f10.txt.
  void addServerFiles(int n, int from = 0) {
    for (int i = from; i < from + n; ++i)
      world_->addServerFile("alice", "Users/anna/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  }
  // Anna's home, the default port and a fixed key.
  std::shared_ptr<FakeEngineAccess> engineAccess() {
    auto access = std::make_shared<FakeEngineAccess>();
    // Captures the fixture, so the access object must not be asked for a home once the fixture is
    // gone.
    access->home = [this](const std::string& profile) -> std::optional<std::string> {
      return profile == "anna" ? std::optional<std::string>(home_) : std::nullopt;
    };
    access->key = "pk-secret";
    return access;
  }
  ServerDatabaseDownloadServices services(std::shared_ptr<TSServerDatabaseController> db,
                                          const std::string& faults = "") {
    ServerDatabaseDownloadServices s;
    s.executablePath = kovraDedupPath();
    s.access = engineAccess();
    // Hands out the same controller at each call, so the downloader writes into the database the
    // test later reads.
    s.database = [db] { return db; };
    // The error parser's decision for the critical texts these tests use.
    auto settings = std::make_shared<FakeEngineSettings>();
    // The search is case-sensitive and relies on text already in lower case. "kovra error: invalid
    // device id" has no "connection reset" and gives 1.
    settings->failure = [](const std::string& lower) {
      return lower.find("connection reset") != std::string::npos ? 2 : 1;
    };
    s.settings = settings;
    s.environment = world_->environment(faults);
    s.clock = &clock_.inner();
    s.spawner = &test::realSpawner();
    return s;
  }
  std::shared_ptr<TSServerDatabaseController> database(ServerDatabaseType type) {
    auto c = std::make_shared<TSServerDatabaseController>("alice", "anna", clock_.inner());
    // EXPECT_TRUE, because ASSERT_TRUE cannot be used in a function that returns a value. The
    // controller is therefore returned even when opening it failed.
    EXPECT_TRUE(type == ServerDatabaseType::Account ? c->initializeAccountServerDatabase()
                                                    : c->initializeRepoServerDatabase());
    return c;
  }
  // The options of each kovra run (read from its argument file).
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    // A run without options still adds an empty list, so the size counts runs and the indexes
    // match those of invocations().
    for (const auto& j : world_->invocations()) out.push_back(j.value("options", std::vector<std::string>{}));
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  std::unique_ptr<KovraWorld> world_;
};

// Records the failure and end calls of the downloads.
class RecordingDownloadDelegate final : public AccountDatabaseDownloadFailedProtocol {
 public:
  // Does not wake waitForEnd, which waits for the end call alone.
  void startAccountDBDownlaodInFailureForUser(const std::string& user, const std::string& profile) override {
    std::lock_guard<std::mutex> g(mu_);
    failures_.push_back(user + "/" + profile);
  }
  void serverDatabaseDownloadDidEnd(ServerDatabasePagedDownloader&) override {
    std::lock_guard<std::mutex> g(mu_);
    ++ends_;
    cv_.notify_all();
  }
  bool waitForEnd(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lk(mu_);
    // An end that came before the wait returns true at once, and a timeout gives false. The
    // counter is not reset, so a second download needs a new delegate.
    return cv_.wait_for(lk, limit, [&] { return ends_ > 0; });
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> g(mu_);
    return failures_;
  }
  int ends() {
    std::lock_guard<std::mutex> g(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> failures_;
  int ends_ = 0;
};

}  // namespace tarsel::test
