// The installation check against the stub update service, with stub
// installation and clean-up programs that record their arguments.
#include "daemon/core/UpdateChecker.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Plist.h"
#include "platform/processes/FakeProcessTable.h"
#include "tests/daemon/core/FakeConsoleUserWorld.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// The real spawner, noting the name of every program the checker starts: the
// checker starts its programs before checkForUpdate() returns, so "not
// started" is known at once, without waiting for what a child would write.
class RecordingSpawner final : public Spawner {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override {
    {
      MutexLock lock(mu_);
      names_.push_back(fs::path(request.executable).filename().string());
    }
    return RealSpawner::shared().spawn(request);
  }
  bool started(const std::string& name) const {
    MutexLock lock(mu_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> names_ TARSEL_GUARDED_BY(mu_);
};

class UpdateCheckerTest : public HttpTest {
 protected:
  UpdateCheckerTest() {
    rootFolder = root_.at("/var/lib/tarsel");
    installFolder = root_.at("/opt/tarsel/resources");
    fs::create_directories(installFolder);
    fs::permissions(installFolder, fs::perms(0755));
    writeRecorder("installApp", root_.at("/tmp/installApp.args"));
    writeRecorder("launchApp", root_.at("/tmp/launchApp.args"));
    startStub();
  }

  void writeRecorder(const std::string& name, const std::string& out) {
    const std::string path = installFolder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out << ".tmp'\n/bin/mv '" << out
                        << ".tmp' '" << out << "'\n";
    fs::permissions(path, fs::perms(0755));
  }

  // The daemon's folders, its profiles and the monitors, as the fixture holds them.
  class World final : public UpdateFoldersService, public ProfileActivityService, public MonitorMessageService {
   public:
    explicit World(UpdateCheckerTest& t) : t_(t) {}
    std::string rootFolder() const override { return t_.rootFolder; }
    std::string installFolder() const override { return t_.installFolder; }
    std::map<std::string, std::string> homeDirProfile() const override {
      return {{t_.root_.at("/home/alice"), "alice"}};
    }
    bool backupRestoreRunning(const std::string& account, const std::string& user) const override {
      return t_.backupRunning && account == "ann" && user == "alice";
    }
    void toMonitors(const Value& m, long tag, const std::optional<std::string>& profile) override {
      t_.sent.push_back(m);
      t_.tags.push_back(tag);
      t_.profiles.push_back(profile.value_or("<all>"));
    }
    // The checker tells monitors only: anything else shows up as an extra message.
    void toClientsOfAccount(const Value& m, long tag, const std::string&) override { toMonitors(m, tag, "<clients>"); }
    void toClientOfProfile(const Value& m, long tag, const std::string&, const std::string&) override {
      toMonitors(m, tag, "<client>");
    }

   private:
    UpdateCheckerTest& t_;
  };

  std::unique_ptr<UpdateChecker> checker() {
    auto world = std::make_shared<World>(*this);
    UpdateChecker::Services s;
    s.folders = world;
    s.processes = processes;
    s.spawner = &spawner;
    s.profiles = world;
    s.users = std::make_shared<FakeConsoleUserWorld>();  // "alice" at the console
    s.messages = world;
    return std::make_unique<UpdateChecker>(std::move(s));
  }

  void requestInstall(const std::string& type) {
    ASSERT_TRUE(writePlistFile(rootFolder + "/checkfile.plist", Value::makeDictionary({{"InstallType", Value(type)}})));
  }
  void leavePackage(const std::string& content = "stub package\n") {
    // Where the monitor's download puts it: a folder named after the package.
    fs::create_directories(rootFolder + "/TarselSetup");
    std::ofstream(rootFolder + "/TarselSetup/TarselSetup.deb") << content;
  }
  // The arguments a stub program was started with (waits for it to write them).
  std::optional<std::vector<std::string>> argsOf(const std::string& name) {
    const std::string path = root_.at("/tmp/" + name + ".args");
    if (!eventually([&] { return fs::exists(path); })) return std::nullopt;
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool started(const std::string& name) const { return spawner.started(name); }

  std::string rootFolder, installFolder;
  RecordingSpawner spawner;
  std::shared_ptr<FakeProcessTable> processes = std::make_shared<FakeProcessTable>();
  bool backupRunning = false;
  std::vector<Value> sent;
  std::vector<long> tags;
  std::vector<std::string> profiles;
};

TEST_F(UpdateCheckerTest, OrdinaryInstallStartsInstallerWithRootWordAndProductNameEvenDuringABackup) {
  backupRunning = true;
  leavePackage();
  requestInstall("Default");
  checker()->checkForUpdate();
  auto args = argsOf("installApp");
  ASSERT_TRUE(args);
  // The full name "Tarsel Backup" loses its blank; the product name is the setup name.
  EXPECT_EQ(*args, (std::vector<std::string>{rootFolder, "TarselBackup", "Tarsel"}));
  EXPECT_FALSE(fs::exists(rootFolder + "/checkfile.plist"));
  EXPECT_EQ(root_.readFile("/var/lib/tarsel/autoLaunchCheckfile.txt"), "0");
  EXPECT_FALSE(started("launchApp"));
  EXPECT_TRUE(sent.empty());

  Value requests = stub_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.at(0).stringFor("path"), "/tarsel/app/getAppVersionAndSetup");
  EXPECT_EQ(requests.at(0).get("query_fields")->stringFor("appname"), "TarselBackupforMacVexlo");
}

TEST_F(UpdateCheckerTest, SilentInstallCleansUpTellsTheMonitorAndInstalls) {
  leavePackage();
  requestInstall("SilentInstall");
  checker()->checkForUpdate();
  auto cleaner = argsOf("launchApp");
  ASSERT_TRUE(cleaner);
  EXPECT_EQ(*cleaner, (std::vector<std::string>{rootFolder, "Tarsel Backup"}));
  ASSERT_TRUE(argsOf("installApp"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].toJson(false),
            R"({"data":{"ChannelType":"updateprogress","opType":"updateprogress","profile":"alice"},"type":"RemoteManage"})");
  EXPECT_EQ(tags[0], 1);
  EXPECT_EQ(profiles[0], "alice");
}

TEST_F(UpdateCheckerTest, SilentInstallWaitsWhileTheAppRunsOrABackupRuns) {
  leavePackage();
  requestInstall("SilentInstall");
  processes->add(4242, "Tarsel Backup");
  checker()->checkForUpdate();
  EXPECT_TRUE(fs::exists(rootFolder + "/checkfile.plist"));
  processes->table.clear();

  root_.writeFile("/home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                  *serializePlist(Value::makeDictionary({{"TarselUsername", Value("ann")}})));
  backupRunning = true;
  checker()->checkForUpdate();
  EXPECT_TRUE(fs::exists(rootFolder + "/checkfile.plist"));
  EXPECT_TRUE(stub_->requests().size() == 0);

  backupRunning = false;
  checker()->checkForUpdate();
  EXPECT_TRUE(argsOf("installApp"));
}

TEST_F(UpdateCheckerTest, PackageThatFailsItsCheckIsNeverInstalled) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"package changed after download", [this] { leavePackage("tampered\n"); }},
      {"no package", [] {}},
      {"reply without a digest",
       [this] {
         leavePackage();
         stub_->script("GET", "/tarsel/app/getAppVersionAndSetup",
                         Value::makeArray({reply(200, R"({"setupname":"TarselSetup.deb"})")}));
       }},
      {"reply that is not JSON",
       [this] {
         leavePackage();
         stub_->script("GET", "/tarsel/app/getAppVersionAndSetup", Value::makeArray({reply(200, "<html>")}));
       }},
      {"no reply",
       [this] {
         leavePackage();
         stub_->script("GET", "/tarsel/app/getAppVersionAndSetup", Value::makeArray({drop()}));
       }},
      {"package name that leaves the folder",
       [this] {
         leavePackage();
         stub_->script("GET", "/tarsel/app/getAppVersionAndSetup",
                         Value::makeArray({reply(200, R"({"setupname":"../lib/tarsel/TarselSetup.deb","sha256":"x"})")}));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(rootFolder + "/TarselSetup/TarselSetup.deb");
    c.arrange();
    requestInstall("Default");
    checker()->checkForUpdate();
    EXPECT_FALSE(started("installApp"));
  }
}

TEST_F(UpdateCheckerTest, InstallerInAFolderOthersMayWriteIsNotStarted) {
  leavePackage();
  fs::permissions(installFolder, fs::perms(0777));
  requestInstall("Default");
  checker()->checkForUpdate();
  EXPECT_FALSE(started("installApp"));
  fs::permissions(installFolder, fs::perms(0755));
  fs::permissions(installFolder + "/installApp", fs::perms(0757));
  requestInstall("Default");
  checker()->checkForUpdate();
  EXPECT_FALSE(started("installApp"));
}

TEST_F(UpdateCheckerTest, NoCheckFileDoesNothing) {
  checker()->checkForUpdate();
  EXPECT_EQ(stub_->requests().size(), 0u);
  EXPECT_FALSE(fs::exists(rootFolder + "/autoLaunchCheckfile.txt"));
}

}  // namespace
}  // namespace tarsel::test
