// The installation check against the stub update service, with stub
// installation and clean-up programs that record their arguments. alice's
// monitor leaves the request and the package in her own state folder; the
// daemon installs a checked copy in its root folder.
#include "daemon/core/watchers/UpdateChecker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/keys/UserStateFolder.h"
#include "tests/support/RealTestSpawner.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Plist.h"
#include "platform/processes/FakeProcessTable.h"
#include "tests/daemon/core/FakeConsoleUserWorld.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 1001;
constexpr uid_t kBob = 1002;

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
    return test::realSpawner().spawn(request);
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
    EXPECT_TRUE(UserStateFolder::ensure("alice", kAlice, kAlice).isOk());
    aliceFolder = UserStateFolder::path("alice");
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
    std::vector<AccountEntry> requestingUsers() const override {
      AccountEntry alice;
      alice.name = "alice";
      alice.uid = alice.gid = kAlice;
      return {alice};
    }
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

  // What alice's monitor leaves in her folder (as root here: the owner of
  // the files does not matter, the folder's does).
  void requestInstall(const std::string& type, const std::string& folder = "") {
    ASSERT_TRUE(writePlistFile((folder.empty() ? aliceFolder : folder) + "/checkfile.plist",
                               Value::makeDictionary({{"InstallType", Value(type)}})));
  }
  void leavePackage(const std::string& content = "stub package\n", const std::string& folder = "") {
    // Where the monitor's download puts it: a folder named after the package.
    const std::string at = (folder.empty() ? aliceFolder : folder) + "/TarselSetup";
    fs::create_directories(at);
    std::ofstream(at + "/TarselSetup.deb") << content;
  }
  std::string requestFile() const { return aliceFolder + "/checkfile.plist"; }
  std::string stagedCopy() const { return rootFolder + "/TarselSetup/TarselSetup.deb"; }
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

  std::string rootFolder, aliceFolder, installFolder;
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
  EXPECT_FALSE(fs::exists(requestFile()));
  // The installer's package is the daemon's checked copy, which alice cannot change.
  EXPECT_EQ(root_.readFile("/var/lib/tarsel/TarselSetup/TarselSetup.deb"), "stub package\n");
  struct stat st {};
  ASSERT_EQ(::lstat(stagedCopy().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(fs::path(stagedCopy()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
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
  EXPECT_TRUE(fs::exists(requestFile()));
  processes->table.clear();

  root_.writeFile("/home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                  *serializePlist(Value::makeDictionary({{"TarselUsername", Value("ann")}})));
  backupRunning = true;
  checker()->checkForUpdate();
  EXPECT_TRUE(fs::exists(requestFile()));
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
    fs::remove(aliceFolder + "/TarselSetup/TarselSetup.deb");
    c.arrange();
    requestInstall("Default");
    checker()->checkForUpdate();
    EXPECT_FALSE(started("installApp"));
    EXPECT_FALSE(fs::exists(requestFile()));  // consumed all the same
    // No copy is left where the installer would look, nor a partial one.
    EXPECT_FALSE(fs::exists(stagedCopy()));
    EXPECT_FALSE(fs::exists(rootFolder + "/TarselSetup/.TarselSetup.deb.part"));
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
  // The daemon's own root folder is no place for a request: users cannot write there.
  leavePackage("stub package\n", rootFolder);
  requestInstall("Default", rootFolder);
  checker()->checkForUpdate();
  EXPECT_FALSE(started("installApp"));
}

// alice may place links in her own folder; the daemon follows none of them,
// whichever part of the way to the request or the package they stand for.
// Each link leads to a complete request and a matching package, so only the
// link stops the install.
TEST_F(UpdateCheckerTest, ALinkInAnyComponentOfTheWayToThePackageRefusesTheInstall) {
  const std::string elsewhere = root_.at("/home/alice/elsewhere");
  const auto aliceLink = [](const std::string& target, const std::string& link) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kAlice, kAlice), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"the parent of the users' folders",
       [&] {
         // A copy of the whole tree elsewhere, reached through a link of alice's.
         const std::string parent = UserStateFolder::parent();
         fs::rename(parent, elsewhere);
         aliceLink(elsewhere, parent);
         leavePackage();
         requestInstall("Default");
       }},
      {"alice's folder",
       [&] {
         fs::remove_all(aliceFolder);
         fs::create_directories(elsewhere);
         ASSERT_EQ(::chown(elsewhere.c_str(), kAlice, kAlice), 0);
         aliceLink(elsewhere, aliceFolder);
         leavePackage();
         requestInstall("Default");
       }},
      {"the package's folder",
       [&] {
         leavePackage("stub package\n", elsewhere);
         aliceLink(elsewhere + "/TarselSetup", aliceFolder + "/TarselSetup");
         requestInstall("Default");
       }},
      {"the package",
       [&] {
         leavePackage("stub package\n", elsewhere);
         fs::create_directories(aliceFolder + "/TarselSetup");
         aliceLink(elsewhere + "/TarselSetup/TarselSetup.deb", aliceFolder + "/TarselSetup/TarselSetup.deb");
         requestInstall("Default");
       }},
      {"the request",
       [&] {
         leavePackage();
         fs::create_directories(elsewhere);
         requestInstall("Default", elsewhere);
         aliceLink(elsewhere + "/checkfile.plist", requestFile());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layout: alice's real folder, nothing staged.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(UserStateFolder::parent(), ec))) fs::remove(UserStateFolder::parent());
    fs::remove_all(UserStateFolder::parent(), ec);
    fs::remove_all(elsewhere, ec);
    fs::remove_all(rootFolder + "/TarselSetup", ec);
    fs::create_directories(root_.at("/home/alice"));
    ASSERT_TRUE(UserStateFolder::ensure("alice", kAlice, kAlice).isOk());
    c.arrange();
    checker()->checkForUpdate();
    EXPECT_FALSE(started("installApp"));
    EXPECT_FALSE(fs::exists(stagedCopy()));
  }
}

TEST_F(UpdateCheckerTest, AFolderThatIsNotTheUsersOwnIsNotRead) {
  leavePackage();
  requestInstall("Default");
  ASSERT_EQ(::chown(aliceFolder.c_str(), kBob, kBob), 0);  // bob's folder under alice's name
  checker()->checkForUpdate();
  EXPECT_FALSE(started("installApp"));
  EXPECT_TRUE(fs::exists(requestFile()));  // not even read
  EXPECT_EQ(stub_->requests().size(), 0u);

  ASSERT_EQ(::chown(aliceFolder.c_str(), kAlice, kAlice), 0);
  checker()->checkForUpdate();
  EXPECT_TRUE(argsOf("installApp"));
}

}  // namespace
}  // namespace tarsel::test
