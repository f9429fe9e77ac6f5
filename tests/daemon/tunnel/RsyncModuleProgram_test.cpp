// The built TarselDaemon running alice's interactive backup and restore for
// an account of the older rsync-module kind (no storage marker): her desktop
// client asks over the socket, the daemon's rsync-module manager runs the
// stand-in engine, whose rsync client talks to a real rsync daemon (module
// "mervo", alice's password) either through the daemon's own TLS tunnel to a
// TLS server on the server's port, or, with "SKeyL" NO in the daemon's root-only
// tunnel preferences, straight on the plain port. Everything runs in a network
// of its own: the ports are the product's fixed ones.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/tunnel/RsyncServers.h"
#include "tests/programs/StubKeyTable.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/SocketClient.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::eventually;

constexpr uid_t kAlice = 1000;
constexpr const char* kAccount = "a@x.com";
constexpr const char* kModulePassword = "AccountPassword!";
constexpr std::int32_t kCodeBackupset = 20;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Whether a folder itself is opened (listed) from the watch's start: an
// inotify watch on it.
class FolderOpenWatch {
 public:
  explicit FolderOpenWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ONLYDIR);
  }
  ~FolderOpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderOpenWatch(const FolderOpenWatch&) = delete;
  FolderOpenWatch& operator=(const FolderOpenWatch&) = delete;
  bool watching() const { return fd_ >= 0 && watch_ >= 0; }
  // True once an open of the folder has been seen (and not forgotten).
  bool opened() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->wd == watch_ && event->len == 0 && (event->mask & IN_OPEN)) seen_ = true;
        at += sizeof(inotify_event) + event->len;
      }
    return seen_;
  }
  void forget() { seen_ = false; }

 private:
  int fd_;
  int watch_ = -1;
  bool seen_ = false;
};

class RsyncModuleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::RsyncServers::available()) GTEST_SKIP() << "needs root, rsync and stunnel4 (scripts/install-deps.sh)";
    ASSERT_FALSE(network.broken()) << "the test's own network has no loopback";
    root.addUser("alice", kAlice, kAlice);
    web.start(root);
    root.setConsoleUser("alice");
    fs::create_directories(root.at("var/lib/tarsel/logs"));
    fs::create_directories(root.at("world"));
    ::chmod(root.path().c_str(), 0755);
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    kovra->exportToProcess();  // the daemon and its engines inherit it
    kovra->openTo(kAlice, kAlice);
    ::setenv("KOVRA_RSYNC_DAEMON", "1", 1);
    // The tunnel program where the key table names it; the server's chain
    // is the stub's, whose root the key table's CA file names.
    fs::create_directories(root.at("usr/bin"));
    fs::create_symlink("/usr/bin/stunnel4", root.at("usr/bin/stunnel4"));
    servers = std::make_unique<test::RsyncServerFiles>(root.at("srv/rsync"), kModulePassword,
                                                       web.pki->server.chainFile, web.pki->server.keyFile, true);
    // alice's earlier sign-in: a@x.com is hers.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", Value::makeDictionary({{"account", Value(kAccount)},
                                                                                       {"credential", Value("c")},
                                                                                       {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    // An rsync-module account: no storage marker; the module's user and
    // password (scrambled, as the sign-in stores it) in her login details:
    // the storage password the interactive runs take and the password she
    // signed in with, which scheduled runs take.
    RealAccounts accounts;
    TSSupportFileManager files(accounts);
    files.setTarselUserName(std::string(kAccount));
    files.setProfileName("alice");
    const std::string home = root.at("home/alice");
    userPlist(AccountFiles::loginDetailsPath(home, kAccount),
              Value::makeDictionary({{"TarselUsername", Value(kAccount)},
                                     {"Username", Value("alice")},
                                     {"TarselPassword", Value(MervoExtension::encryptedString(kModulePassword))},
                                     {"Password", Value(MervoExtension::encryptedString(kModulePassword))},
                                     {"serverName", Value("localhost")},
                                     {"serverIP", Value("127.0.0.1")}}));
    const std::string machines = AccountFiles::multiplePCStatePath();
    fs::create_directories(fs::path(machines).parent_path());
    ASSERT_TRUE(writePlistFile(machines, Value::makeDictionary({{kAccount, Value::makeDictionary({{"MultipleMacFolderName",
                                                                                                   Value("Mac1")}})}}))
                    .isOk());
    for (int i = 0; i < 6; ++i) {
      const std::string file = home + "/Documents/set/d" + std::to_string(i % 2) + "/file " + std::to_string(i) + ".txt";
      userFile(file, "content of " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(i) * 1000, 'x'));
      sources.push_back(file);
    }
    const std::string binary = home + "/Documents/set/deep/b.bin";
    userFile(binary, std::string(70000, '\x01'));
    sources.push_back(binary);
    userPlist(files.pathForApplicationFile(kCodeBackupset), Value::makeArray({Value(home + "/Documents/set")}));
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    ::unsetenv("KOVRA_RSYNC_DAEMON");
  }

  void userFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ownUp(path);
  }
  void userPlist(const std::string& path, const Value& value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, value, PlistFormat::Xml, 0600).isOk());
    ownUp(path);
  }
  void ownUp(const std::string& path) {
    const std::string home = root.at("home/alice");
    for (fs::path p = path; p.string().size() >= home.size(); p = p.parent_path())
      ASSERT_EQ(::chown(p.c_str(), kAlice, kAlice), 0) << p;
  }
  // The daemon's own tunnel preferences (root's, never a monitor's file).
  void tunnelPreference(std::optional<bool> skeyl) {
    const std::string path = root.at("var/lib/tarsel/TunnelPreferences.plist");
    if (!skeyl) {
      fs::remove(path);
      return;
    }
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"SKeyL", Value(*skeyl)}}), PlistFormat::Xml, 0600).isOk());
  }

  // `environment`: more of the daemon's (and so its engines') environment.
  int startDaemon(const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const std::string program = test::buildDir() + "/TarselDaemon";
    pid = fork();
    if (pid == 0) {
      ::setenv("TARSEL_KEY_TABLE", web.keyTable.c_str(), 1);
      ::setenv("TZ", "UTC", 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(121);
    }
    const std::string portFile = root.at("run/tarsel/TCPPort.plist");
    if (!eventually([&] { return fs::exists(portFile); }, std::chrono::seconds(60))) return 0;
    auto plist = readPlistFile(portFile);
    return plist.isOk() ? static_cast<int>(plist->integerFor("port")) : 0;
  }
  std::string traces() const {
    return readAll(root.at("var/lib/tarsel/logs/DaemonTrace.log")) +
           readAll(root.at("var/lib/tarsel/logs/InteractiveTrace.log"));
  }
  bool jobGone(const char* job) {
    return eventually(
        [&] { return readAll(root.at("var/lib/tarsel/CurrentJobs.plist")).find(job) == std::string::npos; },
        std::chrono::seconds(30));
  }
  // The "Progress" states alice's client got for `operation`, in order.
  static std::vector<std::string> statesOf(const std::string& frames, const std::string& operation) {
    std::vector<std::string> states;
    std::istringstream lines(frames);
    for (std::string line; std::getline(lines, line);) {
      auto message = Value::fromJson(line);
      if (!message || message->stringFor("type") != "Progress") continue;
      if (message->stringFor("operation") == operation) states.push_back(message->stringFor("State"));
    }
    return states;
  }
  // The engine runs of her backups and restores since the log was last
  // emptied (not the size runs, nor the session log's upload).
  std::vector<nlohmann::json> engineRuns() const {
    std::vector<nlohmann::json> out;
    for (auto& run : kovra->invocations()) {
      if (run.value("mode", "") != "backup" && run.value("mode", "") != "restore") continue;
      const auto options = test::optionsOf(run);
      if (std::any_of(options.begin(), options.end(), [](const std::string& o) { return o.starts_with("alice@"); }))
        out.push_back(run);
    }
    return out;
  }
  void freshEngineLog() {
    fs::remove(kovra->logPath());
    kovra->openTo(kAlice, kAlice);
  }
  std::string inModule(const std::string& source) const { return servers->module + "/Mac1" + source; }

  // `count` files of alice's in `folder`, `perFolder` to a subfolder, hers
  // with their folders; their paths.
  std::vector<std::string> manyFiles(const std::string& folder, std::size_t count, std::size_t perFolder) {
    std::vector<std::string> files;
    files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string sub = folder + "/f" + std::to_string(i / perFolder);
      if (i % perFolder == 0) fs::create_directories(sub);
      files.push_back(sub + "/n" + std::to_string(i) + ".txt");
      std::ofstream(files.back(), std::ios::binary) << i << "\n";
    }
    for (const auto& e : fs::recursive_directory_iterator(folder)) (void)::lchown(e.path().c_str(), kAlice, kAlice);
    ownUp(folder);
    return files;
  }
  // Her backup set from now on: `folders`, in this order.
  void backupSet(const std::vector<std::string>& folders) {
    RealAccounts accounts;
    TSSupportFileManager files(accounts);
    files.setTarselUserName(std::string(kAccount));
    files.setProfileName("alice");
    Value set = Value::makeArray();
    for (const auto& folder : folders) set.push(Value(folder));
    userPlist(files.pathForApplicationFile(kCodeBackupset), set);
  }
  // A message of her client's about her interactive backup (`state`: "Stop",
  // "Pause", "Resume") on a connection of its own that waits for no answer.
  void tell(int port, const std::string& state) {
    (void)test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port),
                                   {R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":")" + state +
                                    R"(","UserName":"a@x.com","Profile":"alice"}})"},
                                   "NoSuchAnswer", std::nullopt, "1");
  }
  // The files of `files` not in the module, byte for byte.
  std::vector<std::string> notInModule(const std::vector<std::string>& files) const {
    std::vector<std::string> missing;
    for (const auto& file : files)
      if (readAll(inModule(file)) != readAll(file)) missing.push_back(file);
    return missing;
  }

  test::PrivateNetwork network;  // first: the daemon, the servers and the tunnel are made inside it
  test::TempRoot root;
  test::StubKeyTable web;
  std::unique_ptr<test::KovraWorld> kovra;
  std::unique_ptr<test::RsyncServerFiles> servers;
  std::vector<std::string> sources;
  pid_t pid = -1;
};

TEST_F(RsyncModuleProgram, AlicesBackupLandsInHerModuleAndHerRestoreBringsItBackAsHers) {
  test::RsyncServers running(*servers);
  ASSERT_TRUE(running.ready());
  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  const std::string ping = R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})";
  const std::string backup =
      R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})";

  struct Case {
    const char* name;
    std::optional<bool> skeyl;
    const char* port;
    const char* host;
  };
  for (const Case& c : {Case{"through the tunnel", std::nullopt, "43720", "alice@localhost::mervo/Mac1"},
                        Case{"SKeyL NO: straight to the module", false, "65368", "alice@localhost::mervo/Mac1"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(servers->module + "/Mac1");
    freshEngineLog();
    tunnelPreference(c.skeyl);
    const auto frames =
        test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping, backup}, "Progress", std::string("Success"), "120");
    ASSERT_TRUE(frames) << traces();
    const auto states = statesOf(*frames, "IntBackup");
    EXPECT_EQ(std::count(states.begin(), states.end(), "Start"), 1) << *frames;
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "Success") << *frames;
    for (const auto& source : sources) {
      EXPECT_TRUE(fs::exists(inModule(source))) << source;
      EXPECT_EQ(readAll(inModule(source)), readAll(source)) << source;
    }
    const auto runs = engineRuns();
    ASSERT_FALSE(runs.empty()) << traces();
    for (const auto& run : runs) {
      const auto options = test::optionsOf(run);
      EXPECT_NE(std::find(options.begin(), options.end(), std::string("--port=") + c.port), options.end())
          << run.dump();
      EXPECT_EQ(options.back(), c.host) << run.dump();
      // The password only in the engine's own environment; the engine is alice's.
      EXPECT_EQ(run["env"].value("RSYNC_PASSWORD", ""), kModulePassword);
      EXPECT_EQ(run["uid"], kAlice);
    }
    ASSERT_TRUE(jobGone("IntBackup"));
    // The tunnel ended with the run: nothing listens on its port, its configuration is gone.
    EXPECT_TRUE(eventually([] { return !test::isListeningOnLoopback(43720); }, std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(root.at("run/tarsel/tunnel/SchedulerTunnel.conf")));
  }
  // The engines' work folder (the interactive run's own) is root's alone.
  struct stat work {};
  ASSERT_EQ(::stat(root.at("var/lib/tarsel/users/a@x.com/Operation/Interactive/Backup").c_str(), &work), 0);
  EXPECT_EQ(work.st_uid, 0u);
  EXPECT_EQ(work.st_mode & 07777, 0700u);
  // The daemon never held the password in its own environment.
  EXPECT_EQ(readAll("/proc/" + std::to_string(pid) + "/environ").find("RSYNC_PASSWORD"), std::string::npos);

  // Her restore of every file and of one folder through the tunnel into a
  // new folder of her home: the folder's files are found by the module's
  // listing and come back below their path in the module.
  tunnelPreference(std::nullopt);
  freshEngineLog();
  const std::string home = root.at("home/alice");
  const std::string target = home + "/Restored";
  const std::string folder = home + "/Documents/set/d0";
  Value items = Value::makeArray();
  for (const auto& source : sources)
    items.push(Value::makeDictionary(
        {{"FileName", Value("/Mac1" + source)}, {"FileType", Value("File")}, {"fileSize", Value(10)}}));
  items.push(Value::makeDictionary({{"FileName", Value("/Mac1" + folder)}, {"FileType", Value("Folder")}}));
  Value data = Value::makeDictionary({{"JobType", Value("IntRestore")},
                                      {"State", Value("Start")},
                                      {"UserName", Value(kAccount)},
                                      {"Profile", Value("alice")}});
  data.set("dragDrop", Value::makeDictionary({{"restoreLocation", Value(target)}, {"restoreFilesSize", items}}));
  const std::string restore = Value::makeDictionary({{"type", Value("BackupRestore")}, {"data", data}}).toJson();
  const auto frames =
      test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping, restore}, "Progress", std::string("Success"), "120");
  ASSERT_TRUE(frames) << traces();
  const auto states = statesOf(*frames, "IntRestore");
  EXPECT_EQ(std::count(states.begin(), states.end(), "Start"), 1) << *frames;
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "Success") << *frames;
  for (const auto& source : sources) {
    const std::string restored = target + "/" + fs::path(source).filename().string();
    EXPECT_EQ(readAll(restored), readAll(source)) << restored;
    EXPECT_EQ(ownerOf(restored), kAlice) << restored;
  }
  EXPECT_EQ(ownerOf(target), kAlice);
  std::size_t inFolder = 0;
  for (const auto& source : sources) {
    if (!source.starts_with(folder + "/")) continue;
    ++inFolder;
    const std::string restored = target + "/Mac1" + source;
    EXPECT_EQ(readAll(restored), readAll(source)) << restored;
    EXPECT_EQ(ownerOf(restored), kAlice) << restored;
    for (fs::path p = fs::path(restored).parent_path(); p.string().size() > target.size(); p = p.parent_path())
      EXPECT_EQ(ownerOf(p.string()), kAlice) << p;
  }
  EXPECT_EQ(inFolder, 3u);
  const auto runs = engineRuns();
  ASSERT_FALSE(runs.empty()) << traces();
  for (const auto& run : runs) {
    const auto options = test::optionsOf(run);
    EXPECT_NE(std::find(options.begin(), options.end(), "--port=43720"), options.end()) << run.dump();
    EXPECT_EQ(run["uid"], kAlice);
  }
  // The folder's listing: one engine run of alice's, with her password in
  // its own environment only.
  std::vector<nlohmann::json> listings;
  for (auto& run : kovra->invocations())
    if (run.value("mode", "") == "list") listings.push_back(run);
  ASSERT_EQ(listings.size(), 1u) << traces();
  EXPECT_EQ(test::optionsOf(listings[0]).back(), "alice@localhost::mervo/Mac1" + folder) << listings[0].dump();
  EXPECT_EQ(listings[0]["uid"], kAlice);
  EXPECT_EQ(listings[0]["env"].value("RSYNC_PASSWORD", ""), kModulePassword);
  EXPECT_TRUE(jobGone("IntRestore"));
}

// Her interactive backup and a scheduled backup of the same account side by
// side: the interactive run is paused with lists still to send while the
// scheduled one starts, runs and ends; each run keeps its lists in a work
// folder of its own, so neither empties the other's, and once she resumes,
// every file of both sets is in the module.
TEST_F(RsyncModuleProgram, HerInteractiveBackupAndAScheduledOneOfTheSameAccountBothSendEveryFile) {
  using namespace std::chrono_literals;
  test::RsyncServers running(*servers);
  ASSERT_TRUE(running.ready());
  const std::string home = root.at("home/alice");
  // The interactive run's set makes three engine lists; the scheduled run's, one.
  const auto interactive = manyFiles(home + "/Documents/interactive", 2000, 500);
  const auto scheduled = manyFiles(home + "/Documents/scheduled", 40, 20);
  backupSet({home + "/Documents/interactive"});
  ASSERT_TRUE(UserStateFolder::ensure("alice", kAlice, kAlice).isOk());
  // Both runs straight to the module: what is kept apart here is the runs'
  // work folders, not their tunnels.
  tunnelPreference(false);
  // Each engine takes a while per file, so the pause lands while lists still wait.
  const int port = startDaemon({{"KOVRA_FAULTS", "slow=20"}});
  ASSERT_GT(port, 0) << "no port file";
  const std::string ping = R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})";
  const std::string backup =
      R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})";
  auto run = std::async(std::launch::async, [&] {
    return test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping, backup}, "Progress",
                                    std::string("Success"), "480");
  });
  // Her run's first lists are written; she pauses it, and its throttle file says so.
  const std::string work = root.at("var/lib/tarsel/users/a@x.com/Operation/Interactive/Backup");
  ASSERT_TRUE(eventually([&] { return fs::exists(work + "/File_0"); }, 120s)) << traces();
  tell(port, "Pause");
  ASSERT_TRUE(eventually([&] { return readAll(work + "/MVThrottle") == "-1"; }, 60s)) << traces();

  // The scheduled backup, due now, takes the set she has by then. The daily
  // account check before it writes the server the account service names
  // into her login details, and the scheduled run goes there: the service
  // names this test's server.
  const Value details = Value::makeDictionary(
      {{"status", Value(200)},
       {"body", Value(R"(<?xml version="1.0"?><root message="SUCCESS" accstat="Y" acctype="TARSEL" )"
                      R"(server2="localhost" server5="quota.example.test" dedup_enabled="0" )"
                      R"(quota="1073741824" quota_used="536870912" username="a@x.com"/>)")}});
  web.stub->script("POST", "/cgi-bin/v1/user-details.cgi", Value::makeArray({details, details, details}));
  backupSet({home + "/Documents/scheduled"});
  TarselScheduleItem item(std::chrono::system_clock::now());
  item.username = std::string(kAccount) + ": alice";
  item.TarselUserName = kAccount;
  item.profileName = "alice";
  item.frequency = TarselScheduleItem::Daily;
  ScheduleFile schedule(UserStateFolder::file("alice", "Schedules.plist"));
  schedule.setOwner(kAlice, kAlice);
  ASSERT_TRUE(schedule.write({item}).isOk());
  const auto completed = [&] { return traces().find("Operation Did Complete With Status") != std::string::npos; };
  ASSERT_TRUE(eventually(completed, 240s)) << traces();
  EXPECT_NE(traces().find("Operation Did Complete With Status 0"), std::string::npos) << traces();
  EXPECT_EQ(notInModule(scheduled).size(), 0u) << traces();
  // Her paused run still has files to send: its lists waited in its folder
  // through the scheduled run.
  ASSERT_GT(notInModule(interactive).size(), 0u) << "the pause came after her run had sent everything";

  // Resumed, her interactive run sends what waited and ends in success.
  tell(port, "Resume");
  const auto frames = run.get();
  ASSERT_TRUE(frames) << traces();
  const auto states = statesOf(*frames, "IntBackup");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "Success") << *frames;
  const auto missing = notInModule(interactive);
  EXPECT_EQ(missing.size(), 0u) << (missing.empty() ? std::string() : missing.front()) << "\n" << traces();
  EXPECT_EQ(notInModule(scheduled).size(), 0u);
  EXPECT_TRUE(jobGone("IntBackup"));
}

// Her Stop while her backup walks a set of 100,000 files and then a last
// folder: the walk, on a thread of its own, ends at its flag, so the run's
// cancel comes before the walk reaches that folder (it is never opened) and
// with only part of the set listed; a ping from another connection of hers,
// sent right behind the Stop, is answered: the daemon's main queue does not
// wait for the walk.
TEST_F(RsyncModuleProgram, AStopDuringAHundredThousandFileWalkEndsItWhileHerPingIsAnswered) {
  using namespace std::chrono_literals;
  constexpr std::size_t kFiles = 100000;
  test::RsyncServers running(*servers);
  ASSERT_TRUE(running.ready());
  const std::string home = root.at("home/alice");
  (void)manyFiles(home + "/Documents/many", kFiles, 1000);
  const std::string last = home + "/Documents/last";
  (void)manyFiles(last, 3, 3);
  backupSet({home + "/Documents/many", last});
  // Whether the walk ever opens the last folder; the watch is seen to work first.
  FolderOpenWatch lastOpened(last);
  ASSERT_TRUE(lastOpened.watching());
  ASSERT_FALSE(fs::is_empty(last));
  ASSERT_TRUE(lastOpened.opened());
  lastOpened.forget();

  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  const std::string ping = R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})";
  const std::string backup =
      R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})";
  auto run = std::async(std::launch::async, [&] {
    return test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping, backup}, "Progress",
                                    std::string("Cancel"), "600");
  });
  // The walk has handed its first lists over.
  const std::string work = root.at("var/lib/tarsel/users/a@x.com/Operation/Interactive/Backup");
  ASSERT_TRUE(eventually([&] { return fs::exists(work + "/File_0"); }, 240s)) << traces();
  const std::string stop =
      R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Stop","UserName":"a@x.com","Profile":"alice"}})";
  const std::string monitorPing =
      R"({"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":"a@x.com"}})";
  const auto answered = test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {stop, monitorPing},
                                                 "ResetProfileUser", std::nullopt, "120");
  EXPECT_TRUE(answered) << traces();
  const auto frames = run.get();
  ASSERT_TRUE(frames) << traces();
  EXPECT_FALSE(lastOpened.opened()) << "the walk went through the whole set before the Stop ended the run";
  // The cancel's counts: part of the set listed, not all of it.
  std::optional<Value> cancel;
  std::istringstream lines(*frames);
  for (std::string line; std::getline(lines, line);)
    if (auto message = Value::fromJson(line);
        message && message->stringFor("type") == "Progress" && message->stringFor("State") == "Cancel")
      cancel = *message;
  ASSERT_TRUE(cancel) << *frames;
  const Value* data = cancel->get("data");
  ASSERT_TRUE(data && data->isDictionary()) << cancel->toJson();
  const std::string considered = data->stringFor("filesConsideredForBackup");
  ASSERT_FALSE(considered.empty()) << cancel->toJson();
  EXPECT_GT(std::stoull(considered), 0u) << cancel->toJson();
  EXPECT_LT(std::stoull(considered), kFiles) << cancel->toJson();
  EXPECT_TRUE(jobGone("IntBackup"));
  // Nor does the walk go on after the run's end.
  EXPECT_FALSE(lastOpened.opened());
}

}  // namespace
}  // namespace tarsel
