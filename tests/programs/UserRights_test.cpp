// The built TarselDaemon, as root in a temporary root, running backups and
// restores for alice while she plays tricks with links: the engine and the
// daemon's own reads of her tree act with her rights only. A planted or
// swapped link to a root-only folder makes her items fail; no root-only byte
// or name reaches her server folder and no file of root's appears outside
// the daemon's own folders. The engine runs under her uid and ends with the
// daemon.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/Plist.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kAlice = 1000;
constexpr const char* kAccount = "alice@example.com";
constexpr const char* kRootOnly = "ROOT-ONLY-BYTES";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAs(const std::string& path, const std::string& text, uid_t uid, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void mkdirAs(const std::string& path, uid_t uid, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every regular file below `folder` (links not followed) with its owner.
std::set<std::string> rootOwnedFiles(const std::string& folder) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_uid == 0)
      found.insert(it->path().string());
  }
  return found;
}

// Everything below `folder`: names and contents, for a search of root's bytes.
std::string namesAndBytes(const std::string& folder) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    all += it->path().string() + "\n";
    if (it->is_regular_file(ec)) all += readAll(it->path().string()) + "\n";
  }
  return all;
}

// The kovra processes whose parent is `daemon`.
std::vector<pid_t> enginesOf(pid_t daemon) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == daemon && stat.find("(kovra") != std::string::npos && state != 'Z') found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// A process that is gone or a zombie (ended, not yet reaped by its new parent).
bool ended(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

std::string statusLine(pid_t pid, const std::string& key) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

class UserRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    // alice's engine must reach her home and the engine below the root.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    root_.addUser("alice", kAlice, kAlice);
    root_.setConsoleUser("alice");
    home_ = root_.at("home/alice");
    mkdirAs(home_, kAlice, 0755);
    fs::create_directories(root_.at("var/lib/tarsel/logs"));
    test::installKovra(root_.path());
    // The stand-in's server: alice's account folder is hers, as on a server.
    server_ = root_.at("srv");
    mkdirAs(server_, 0, 0755);
    mkdirAs(server_ + "/" + kAccount, kAlice, 0755);
    // A folder only root may enter, with a file in it.
    secret_ = root_.at("var/lib/secret");
    mkdirAs(secret_, 0, 0700);
    writeAs(secret_ + "/a.txt", kRootOnly, 0, 0600);
    // kovra's pause folder and invocation log, which alice's engine writes.
    pause_ = root_.at("pause");
    mkdirAs(pause_, 0, 0777);
    log_ = root_.at("kovra-log.jsonl");
    writeAs(log_, "", 0, 0666);

    const std::string support = home_ + "/.local/share/tarsel/" + kAccount;
    writeAs(support + "/LoginDetails.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>isVexlo</key><true/>"
            "<key>TarselUsername</key><string>alice@example.com</string><key>Username</key>"
            "<string>alice@example.com</string><key>Password</key><string>pw</string><key>serverName</key>"
            "<string>backup.example</string></dict></plist>",
            kAlice);
    writeAs(support + "/UserStatusForDedup.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>EnumerationStatus</key>"
            "<string>0</string></dict></plist>",
            kAlice);
    for (const auto& folder : {home_ + "/.local", home_ + "/.local/share", home_ + "/.local/share/tarsel", support})
      ASSERT_EQ(::chown(folder.c_str(), kAlice, kAlice), 0);
    // alice's earlier sign-in, confirmed by the account service as the
    // daemon recorded it: her account is bound to her profile.
    ASSERT_TRUE(writePlistFile(root_.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", Value::makeDictionary({{"account", Value(kAccount)},
                                                                                       {"credential", Value("d")},
                                                                                       {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
    }
    // An engine still waiting for its go must not outlive the test.
    if (!pause_.empty()) std::ofstream(pause_ + "/go").flush();
  }

  // Starts the daemon; with `pause` the engine waits after reading its list;
  // `faults`: other faults of every engine run.
  void startDaemon(bool pause, const std::string& faults = "") {
    const std::string program = test::buildDir() + "/TarselDaemon";
    const std::string serverVar = "KOVRA_SERVER_ROOT=" + server_;
    const std::string logVar = "KOVRA_LOG=" + log_;
    std::string faultList = pause ? "pause-after-list=" + pause_ : "";
    if (!faults.empty()) faultList += (faultList.empty() ? "" : ";") + faults;
    const std::string faultVar = "KOVRA_FAULTS=" + faultList;
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::putenv(const_cast<char*>(serverVar.c_str()));
      ::putenv(const_cast<char*>(logVar.c_str()));
      ::putenv(const_cast<char*>(faultVar.c_str()));
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execv(program.c_str(), argv);
      _exit(121);
    }
    const std::string portFile = root_.at("run/tarsel/TCPPort.plist");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(portFile); }, 30s)) << "no port file";
    auto plist = readPlistFile(portFile);
    ASSERT_TRUE(plist.isOk());
    port_ = static_cast<int>(plist->integerFor("port"));
  }

  // alice's monitor: registers, then sends `operations` in order; with
  // `waitFor`, true when a message of that type came within `timeout` s.
  void sendAsAlice(const std::string& operation) { sendAsAlice(std::vector<std::string>{operation}); }
  bool sendAsAlice(const std::vector<std::string>& operations, const std::string& waitFor = "",
                   const std::string& timeout = "1") {
    const std::string client = test::buildDir() + "/tools/socket-client/tarsel-socket-client";
    const std::string ping = std::string(R"({"type":"PingFromMonitor","data":{"profileName":"alice","tarselUserName":")") +
                             kAccount + "\"}}";
    std::vector<std::string> words = {client, "--port", std::to_string(port_), "--send", ping};
    for (const auto& operation : operations) words.insert(words.end(), {"--send", operation});
    if (!waitFor.empty()) words.insert(words.end(), {"--wait-for", waitFor});
    words.insert(words.end(), {"--timeout", timeout});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kAlice) != 0 || ::setuid(kAlice) != 0) _exit(120);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execv(client.c_str(), argv.data());
      _exit(121);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 120) << "client could not run: " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The operation's end: its job has left the current-jobs file.
  bool operationEnded() const {
    const std::string jobs = readAll(root_.at("var/lib/tarsel/CurrentJobs.plist"));
    return jobs.find("operationType") == std::string::npos;
  }
  int engineRuns(const std::string& mode) const {
    std::istringstream in(readAll(log_));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("\"mode\":\"" + mode + "\"") != std::string::npos;
    return n;
  }
  void waitForEnd(const std::string& mode) {
    ASSERT_TRUE(test::eventually([&] { return engineRuns(mode) > 0; }, 60s)) << "no " << mode << " engine ran";
    ASSERT_TRUE(test::eventually([&] { return operationEnded(); }, 60s)) << "the operation did not end";
  }
  bool paused() const { return fs::exists(pause_ + "/listed"); }
  void go() const { std::ofstream(pause_ + "/go").flush(); }

  // A restore of `files` (absolute paths as backed up; a name ending in "/"
  // is a folder, restored with what it holds) into `location`.
  std::string restoreMessage(const std::vector<std::string>& files, const std::string& location) const {
    std::string entries;
    for (const auto& f : files) {
      const bool folder = f.back() == '/';
      entries += (entries.empty() ? "" : ",") + std::string(R"({"FileName":")") +
                 (folder ? f.substr(0, f.size() - 1) : f) + R"(","FileType":")" + (folder ? "Folder" : "File") +
                 R"(","fileSize":8})";
    }
    return std::string(R"({"type":"clientCoreOperation","data":{"userName":")") + kAccount +
           R"(","profileName":"alice","operationType":2,"operationDetailedType":2,"operationStartType":0,)"
           R"("serverType":0,"actionType":0,"operationData":{"restoreLocation":")" +
           location + R"(","restoreSetDictionary":{"restoreSetSize":[)" + entries + "]}}}}";
  }
  // A start (action 0) or a stop (action 3) of alice's online backup.
  std::string backupMessage(int action = 0) const {
    return std::string(R"({"type":"clientCoreOperation","data":{"userName":")") + kAccount +
           R"(","profileName":"alice","operationType":0,"operationDetailedType":0,"operationStartType":0,)"
           R"("serverType":0,"actionType":)" +
           std::to_string(action) + "}}";
  }
  void setBackupSet(const std::vector<std::string>& paths) const {
    std::string items;
    for (const auto& p : paths) items += "<string>" + p + "</string>";
    writeAs(home_ + "/.local/share/tarsel/" + std::string(kAccount) + "/backupReferenceFile.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>" + items + "</array></plist>",
            kAlice);
  }
  // A file alice backed up earlier, as the stand-in's server keeps it.
  void putOnServer(const std::string& path, const std::string& text) const {
    const std::string stored = server_ + "/" + kAccount + "/home" + path;
    writeAs(stored, text, kAlice);
    for (fs::path p = fs::path(stored).parent_path(); p.string().size() > (server_ + "/" + kAccount).size();
         p = p.parent_path())
      ASSERT_EQ(::chown(p.c_str(), kAlice, kAlice), 0);
  }
  // Root-owned files in her home, her server folder and root's folder. Her
  // account databases are left out: the database layer keeps them in her
  // home, and who owns them is that layer's decision, not the engine's.
  std::set<std::string> rootFilesOutsideTheDaemon() const {
    std::set<std::string> found;
    const std::string databases = home_ + "/.local/share/tarsel/Databases/";
    for (const auto& f : rootOwnedFiles(home_))
      if (f.rfind(databases, 0) != 0) found.insert(f);
    for (const auto& f : rootOwnedFiles(server_)) found.insert(f);
    for (const auto& f : rootOwnedFiles(secret_)) found.insert(f);
    return found;
  }

  test::TempRoot root_;
  std::string home_, server_, secret_, pause_, log_;
  pid_t daemon_ = 0;
  int port_ = 0;
};

TEST_F(UserRights, ARestoreThroughALinkPlantedInTheRestoreFolderWritesNothingThere) {
  const std::string sample = home_ + "/sample";
  putOnServer(sample + "/top.txt", "top file");
  for (int i = 1; i <= 3; ++i) putOnServer(sample + "/sub/f" + std::to_string(i) + ".txt", "content");
  // The folder "sub" is restored with its files into ~/RF/sub.
  const std::vector<std::string> files{sample + "/top.txt", sample + "/sub/"};
  // alice's restore folder holds "sub", a link to a folder only root may enter.
  mkdirAs(home_ + "/RF", kAlice, 0755);
  ASSERT_EQ(::symlink(secret_.c_str(), (home_ + "/RF/sub").c_str()), 0);
  ASSERT_EQ(::lchown((home_ + "/RF/sub").c_str(), kAlice, kAlice), 0);
  const std::set<std::string> before = rootFilesOutsideTheDaemon();

  startDaemon(false);
  sendAsAlice(restoreMessage(files, home_ + "/RF"));
  waitForEnd("restore");

  EXPECT_EQ(readAll(home_ + "/RF/top.txt"), "top file") << "the ordinary file is restored";
  std::vector<std::string> inSecret;
  for (const auto& e : fs::directory_iterator(secret_)) inSecret.push_back(e.path().filename().string());
  EXPECT_EQ(inSecret, std::vector<std::string>{"a.txt"}) << "the engine wrote into root's folder";
  EXPECT_EQ(rootFilesOutsideTheDaemon(), before);
}

TEST_F(UserRights, ARestoreFolderSwappedForALinkWhileTheEngineRunsGetsNothingWrittenThrough) {
  const std::string sample = home_ + "/sample";
  std::vector<std::string> files;
  for (int i = 1; i <= 3; ++i) {
    files.push_back(sample + "/f" + std::to_string(i) + ".txt");
    putOnServer(files.back(), "content " + std::to_string(i));
  }
  mkdirAs(home_ + "/RF", kAlice, 0755);
  const std::set<std::string> before = rootFilesOutsideTheDaemon();

  startDaemon(true);
  sendAsAlice(restoreMessage(files, home_ + "/RF"));
  ASSERT_TRUE(test::eventually([&] { return paused(); }, 60s)) << "the engine did not read its list";
  // Checked as a folder; now, while the engine runs, a link to root's folder.
  fs::rename(home_ + "/RF", home_ + "/RF.old");
  ASSERT_EQ(::symlink(secret_.c_str(), (home_ + "/RF").c_str()), 0);
  ASSERT_EQ(::lchown((home_ + "/RF").c_str(), kAlice, kAlice), 0);
  go();
  waitForEnd("restore");

  std::vector<std::string> inSecret;
  for (const auto& e : fs::directory_iterator(secret_)) inSecret.push_back(e.path().filename().string());
  EXPECT_EQ(inSecret, std::vector<std::string>{"a.txt"}) << "the engine wrote into root's folder";
  EXPECT_EQ(rootFilesOutsideTheDaemon(), before);
}

TEST_F(UserRights, ABackupFolderSwappedForALinkWhileTheEngineRunsSendsNoRootOnlyByte) {
  writeAs(home_ + "/bset/docs/a.txt", "alice's own words", kAlice);
  mkdirAs(home_ + "/bset", kAlice, 0755);
  mkdirAs(home_ + "/bset/docs", kAlice, 0755);
  setBackupSet({home_ + "/bset"});
  const std::set<std::string> before = rootFilesOutsideTheDaemon();

  startDaemon(true);
  sendAsAlice(backupMessage());
  ASSERT_TRUE(test::eventually([&] { return paused(); }, 60s)) << "the engine did not read its list";
  // The walk saw alice's folder; the engine now finds root's in its place.
  fs::rename(home_ + "/bset/docs", home_ + "/bset/docs.old");
  ASSERT_EQ(::symlink(secret_.c_str(), (home_ + "/bset/docs").c_str()), 0);
  ASSERT_EQ(::lchown((home_ + "/bset/docs").c_str(), kAlice, kAlice), 0);
  go();
  waitForEnd("backup");

  const std::string onServer = namesAndBytes(server_);
  EXPECT_EQ(onServer.find(kRootOnly), std::string::npos) << onServer;
  EXPECT_EQ(rootFilesOutsideTheDaemon(), before);
}

// The engine says the computer was deleted from the account: the backup
// fails with that reason, and the daemon takes the account out of service on
// this computer: her login and backup-set files go (removed with her rights),
// the removal is recorded in root's record, and her monitor is logged out.
TEST_F(UserRights, AnEnginesDeviceDeletedLineRemovesTheAccountsFilesAndLogsTheMonitorOut) {
  writeAs(home_ + "/bset/a.txt", "alice's own words", kAlice);
  mkdirAs(home_ + "/bset", kAlice, 0755);
  setBackupSet({home_ + "/bset"});
  const std::string support = home_ + "/.local/share/tarsel/" + kAccount;
  ASSERT_TRUE(fs::exists(support + "/LoginDetails.plist"));

  startDaemon(false, "critical=Unable to proceed as device is deleted/removed");
  EXPECT_TRUE(sendAsAlice({backupMessage()}, "logoutOnMachineDelete", "60"))
      << readAll(root_.at("var/lib/tarsel/logs/RemoteTrace.log"));
  ASSERT_TRUE(test::eventually([&] { return engineRuns("backup") > 0; }, 60s)) << "no backup engine ran";

  EXPECT_FALSE(fs::exists(fs::symlink_status(support + "/LoginDetails.plist")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(support + "/backupReferenceFile.plist")));
  const std::string record = root_.at("var/lib/tarsel/remote/alice/RemoteManageInfo.plist");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }, 20s));
  auto entries = readPlistFile(record);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u) << entries->toJson();
  EXPECT_EQ(entries->at(0).stringFor("cname"), kAccount);
  EXPECT_EQ(entries->at(0).stringFor("pname"), "alice");
  const std::string trace = readAll(root_.at("var/lib/tarsel/logs/RemoteTrace.log"));
  EXPECT_NE(trace.find("logoutOnMachineDelete message sent to App  on machine Delete from cloud or user : " +
                       std::string(kAccount)),
            std::string::npos)
      << trace;
}

TEST_F(UserRights, ATimeMachineStoreThatIsALinkToRootsFolderGivesUpNoNameOrAttribute) {
  writeAs(home_ + "/sample/note.txt", "a note", kAlice);
  mkdirAs(home_ + "/sample", kAlice, 0755);
  // Root's folder, with an entry whose name is itself a secret.
  const std::string store = root_.at("var/lib/store");
  mkdirAs(store, 0, 0700);
  mkdirAs(store + "/ROOTMACHINE", 0, 0700);
  writeAs(store + "/ROOTMACHINE/child", kRootOnly, 0, 0600);
  mkdirAs(home_ + "/tm", kAlice, 0755);
  ASSERT_EQ(::symlink(store.c_str(), (home_ + "/tm/Backups.backupdb").c_str()), 0);
  ASSERT_EQ(::lchown((home_ + "/tm/Backups.backupdb").c_str(), kAlice, kAlice), 0);
  setBackupSet({home_ + "/sample", home_ + "/tm/Backups.backupdb"});
  const std::set<std::string> before = rootFilesOutsideTheDaemon();

  startDaemon(false);
  sendAsAlice(backupMessage());
  waitForEnd("backup");
  // The attribute lists go up after the backup, from a thread of their own.
  std::this_thread::sleep_for(2s);

  const std::string onServer = namesAndBytes(server_);
  EXPECT_NE(onServer.find("a note"), std::string::npos) << "the ordinary file is backed up\n" << onServer;
  EXPECT_EQ(onServer.find("ROOTMACHINE"), std::string::npos) << onServer;
  EXPECT_EQ(onServer.find(kRootOnly), std::string::npos) << onServer;
  EXPECT_EQ(rootFilesOutsideTheDaemon(), before);
}

// The server search that lists a chosen folder's files for a restore runs
// with alice's rights as the restore does, and its output still reaches the
// daemon (handed as a descriptor): the folder's files are restored.
TEST_F(UserRights, TheRestoreSearchOfAFolderRunsAsTheProfileUser) {
  const std::string sample = home_ + "/sample";
  for (int i = 1; i <= 2; ++i) putOnServer(sample + "/sub/f" + std::to_string(i) + ".txt", "content");
  mkdirAs(home_ + "/RF", kAlice, 0755);

  startDaemon(false);
  sendAsAlice(restoreMessage({sample + "/sub/"}, home_ + "/RF"));
  waitForEnd("restore");

  std::istringstream in(readAll(log_));
  std::string line;
  int searches = 0;
  while (std::getline(in, line)) {
    if (line.find("\"mode\":\"search\"") == std::string::npos) continue;
    ++searches;
    EXPECT_NE(line.find("\"uid\":1000"), std::string::npos) << "a search ran with other rights: " << line;
  }
  EXPECT_GT(searches, 0) << "no search ran";
  EXPECT_EQ(readAll(home_ + "/RF/sub/f1.txt"), "content") << "the search's output did not reach the restore";
  EXPECT_EQ(readAll(home_ + "/RF/sub/f2.txt"), "content");
}

// A second start finds alice's backup slot taken and waits for it; her stop,
// sent right behind it, ends the running backup at once (it does not wait
// behind the start), and the waiting start then runs within its tries.
TEST_F(UserRights, AStopSentBehindAStartWaitingForTheSlotEndsTheBackupAndTheStartThenRuns) {
  writeAs(home_ + "/sample/note.txt", "a note", kAlice);
  mkdirAs(home_ + "/sample", kAlice, 0755);
  setBackupSet({home_ + "/sample"});
  startDaemon(true);
  sendAsAlice(backupMessage());
  ASSERT_TRUE(test::eventually([&] { return paused(); }, 60s)) << "the engine did not read its list";
  ASSERT_EQ(engineRuns("backup"), 1);
  sendAsAlice(std::vector<std::string>{backupMessage(0), backupMessage(3)});
  ASSERT_TRUE(test::eventually([&] { return engineRuns("backup") == 2; }, 30s))
      << "the waiting start never ran: the stop waited behind it";
  go();
  ASSERT_TRUE(test::eventually([&] { return operationEnded(); }, 60s)) << "the second backup did not end";
}

TEST_F(UserRights, TheEngineRunsAsTheProfileUserAndEndsWithAKilledDaemon) {
  writeAs(home_ + "/sample/note.txt", "a note", kAlice);
  mkdirAs(home_ + "/sample", kAlice, 0755);
  setBackupSet({home_ + "/sample"});
  startDaemon(true);
  sendAsAlice(backupMessage());
  ASSERT_TRUE(test::eventually([&] { return paused(); }, 60s)) << "the engine did not read its list";
  const std::vector<pid_t> engines = enginesOf(daemon_);
  ASSERT_EQ(engines.size(), 1u);
  const pid_t engine = engines.front();
  // What ps shows: alice's uid and gid, no capabilities, no way to gain any.
  EXPECT_EQ(statusLine(engine, "Uid"), "1000\t1000\t1000\t1000");
  EXPECT_EQ(statusLine(engine, "Gid"), "1000\t1000\t1000\t1000");
  EXPECT_EQ(statusLine(engine, "CapEff"), "0000000000000000");
  EXPECT_EQ(statusLine(engine, "NoNewPrivs"), "1");

  ::kill(daemon_, SIGKILL);
  int status = 0;
  ::waitpid(daemon_, &status, 0);
  daemon_ = 0;
  // The engine waits for a go that never comes: only the daemon's death ends it.
  EXPECT_TRUE(test::eventually([&] { return ended(engine); }, 10s))
      << "engine " << engine << " outlived the daemon";
}

}  // namespace
}  // namespace tarsel
