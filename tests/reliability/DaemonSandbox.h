#pragma once
// The built TarselDaemon in a temporary root, backing up a generated tree
// through the stand-in engine, for the crash test and the fault runs:
//  - `AwkwardTree`: a seeded tree of files whose names have spaces, quotes,
//    XML and shell characters, non-ASCII UTF-8 and long paths;
//  - `DaemonSandbox`: the root (user alice, uid 1000, at the console; her
//    account a@x.com signed in with an enumerating online backup of the
//    tree), the daemon started in a process group of its own, a monitor
//    connection that asks for a backup, and the checks made after a run:
//    every database of the root passes its integrity check, no argument or
//    temporary file is left, the server holds the tree byte for byte.
//
// Engines of a killed daemon are ended with its process group, as the
// service manager does when it restarts a daemon; this process is a child
// subreaper, so it reaps them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/database/DatabaseKeySetting.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/values/Plist.h"
#include "foundation/values/Value.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {

namespace sandbox_fs = std::filesystem;

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The first lines of a list, one per line, and how many there were in all
// ("" for none): what a failed check prints.
inline std::string joined(const std::vector<std::string>& lines, std::size_t shown = 10) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < shown; ++i) out += "  " + lines[i] + "\n";
  if (lines.size() > shown) out += "  ... " + std::to_string(lines.size()) + " in all\n";
  return out;
}

// A seeded tree of regular files below `top`. The same seed gives the same
// names and contents.
class AwkwardTree {
 public:
  AwkwardTree(std::string top, std::uint64_t seed, int fileCount) : top_(std::move(top)) {
    std::mt19937_64 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    static const char* const kParts[] = {
        "plain",        "with space",   "two  spaces",   "trailing ",     "it's quoted",   "say \"hi\"",
        "a&b",          "<angle>",      "semi;colon",    "dollar $HOME",  "back\\slash",   "star*glob?",
        "percent %s %n", "[brackets]",  "{braces}",      "#hash",         "tab\there",     "caf\xc3\xa9",
        "\xc3\xbc" "ber", "\xe6\x97\xa5\xe6\x9c\xac", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
        "\xf0\x9f\x93\x81 emoji", "-leading-dash", "mid.dot.name", "colon:name",    "comma,name",
        "equals=sign",  "pipe|bar",     "ampersand&amp;", "x_MVVER_1",    "\xe2\x80\x8b" "zero-width"};
    constexpr std::size_t kPartCount = sizeof kParts / sizeof kParts[0];
    // Folders: a few levels of awkward names, and one long chain.
    std::vector<std::string> folders = {""};
    for (int i = 0; i < 40; ++i) {
      const std::string parent = folders[pick(folders.size())];
      if (std::count(parent.begin(), parent.end(), '/') >= 4) continue;
      // " dir" keeps a folder's name apart from the files' (which end in their
      // number or ".txt"): a file made first must never take a later folder's path.
      folders.push_back(parent + "/" + kParts[pick(kPartCount)] + " " + std::to_string(i) + " dir");
    }
    std::string chain;
    for (int level = 0; level < 7; ++level) chain += "/" + std::string(180, static_cast<char>('a' + level));
    folders.push_back(chain);
    for (int i = 0; i < fileCount; ++i) {
      const std::string folder = folders[pick(folders.size())];
      std::string name = std::string(kParts[pick(kPartCount)]) + " " + std::to_string(i);
      if (i % 7 == 0) name += ".txt";
      // Mostly small files; a few large enough to be cut by a kill mid-file.
      std::size_t size = pick(4096);
      if (i % 500 == 3) size = 1024 * 1024 + pick(2 * 1024 * 1024);
      if (i % 97 == 5) size = 0;
      std::string content(size, '\0');
      for (auto& c : content) c = static_cast<char>(random());
      const std::string path = top_ + folder + "/" + name;
      sandbox_fs::create_directories(top_ + folder);
      std::ofstream(path, std::ios::binary) << content;
      files_.push_back(folder + "/" + name);
    }
  }

  const std::string& top() const { return top_; }
  // Paths relative to the top, each starting with "/".
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::string top_;
  std::vector<std::string> files_;
};

// One connection to the daemon's local socket, as root (the daemon takes
// requests for any profile from root).
class DaemonConnection {
 public:
  explicit DaemonConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DaemonConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  DaemonConnection(const DaemonConnection&) = delete;
  DaemonConnection& operator=(const DaemonConnection&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  bool send(const std::string& json) {
    std::string frame(8, '\0');
    std::uint64_t length = json.size();
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    frame += json;
    std::size_t done = 0;
    while (fd_ >= 0 && done < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return done == frame.size();
  }
  // Whatever arrived so far (frames are not decoded: the tests look for types).
  std::string drain() {
    std::string out;
    char buffer[65536];
    while (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class DaemonSandbox {
 public:
  static constexpr const char* kAccount = "a@x.com";
  static constexpr const char* kProfile = "alice";
  // This computer's folder in the account (its name, letters and digits).
  static constexpr const char* kComputer = "SandboxPC";

  // `fileCount` files in the tree of `seed`.
  DaemonSandbox(std::uint64_t seed, int fileCount) {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    root.addUser(kProfile, 1000, 1000);
    root.setConsoleUser(kProfile);
    root.writeFile("etc/machine-info", "PRETTY_HOSTNAME=\"Sandbox PC\"\n");
    sandbox_fs::create_directories(root.at("var/lib/tarsel/logs"));
    sandbox_fs::create_directories(root.at("world"));
    installKovra(root.path());
    kovra = std::make_unique<KovraWorld>(root.at("world"));
    kovra->exportToProcess();
    home = root.at("home/alice");
    support = home + "/.local/share/tarsel/" + kAccount;
    sandbox_fs::create_directories(support);
    (void)writePlistFile(support + "/LoginDetails.plist",
                         Value::makeDictionary({{"isVexlo", Value(true)},
                                                {"Username", Value(kAccount)},
                                                {"TarselUsername", Value(kAccount)},
                                                {"Password", Value("crash-test-password")},
                                                {"serverName", Value("backup.example")}}));
    // An enumerating online backup (not one fed from the server database).
    (void)writePlistFile(support + "/UserStatusForDedup.plist",
                         Value::makeDictionary({{"EnumerationStatus", Value("0")}}));
    tree = std::make_unique<AwkwardTree>(kovra->sourceRoot() + "/tree", seed, fileCount);
    (void)writePlistFile(support + "/backupReferenceFile.plist", Value::makeArray({Value(tree->top())}));
    // The walk reads with alice's rights.
    // alice's engines run as alice: the world is open to her (see KovraWorld::openTo).
    ::chmod(root.path().c_str(), 0755);
    kovra->openTo(1000, 1000);
    for (const auto& e : sandbox_fs::recursive_directory_iterator(home)) (void)::lchown(e.path().c_str(), 1000, 1000);
    (void)::chown(home.c_str(), 1000, 1000);
    for (const auto& e : sandbox_fs::recursive_directory_iterator(tree->top())) {
      (void)::lchown(e.path().c_str(), 1000, 1000);
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    }
    (void)::chown(tree->top().c_str(), 1000, 1000);
    // The walk runs without pauses.
    (void)writePlistFile(root.at("var/lib/tarsel/FileEnumerationSettings.plist"),
                         Value::makeDictionary({{"filedelay", Value(0.0)}, {"folderdelay", Value(0.0)}}));
  }

  ~DaemonSandbox() { killDaemon(); }

  // Starts TarselDaemon in a process group of its own (the engines join it).
  // `faults` go to the engines through KOVRA_FAULTS.
  void startDaemon(const std::string& faults = "") {
    kovra->exportToProcess(faults);
    (void)::unlink(portFile().c_str());
    const std::string program = buildDir() + "/TarselDaemon";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(121);
    }
    ::setpgid(pid_, pid_);
    ++starts_;
  }

  // The port the daemon published, once it listens; 0 when it did not in time
  // or the daemon ended.
  int waitForPort(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int port = 0;
    eventually(
        [&] {
          if (pid_ > 0 && ::waitpid(pid_, &lastStatus_, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          auto plist = readPlistFile(portFile());
          if (!plist || !plist->isDictionary()) return false;
          port = static_cast<int>(plist->integerFor("port", 0));
          return port > 0;
        },
        limit);
    return pid_ > 0 ? port : 0;
  }

  bool daemonRunning() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  // Processes of the daemon's group other than the daemon: its engines.
  std::vector<pid_t> engineProcesses() const {
    std::vector<pid_t> out;
    if (pid_ <= 0) return out;
    std::error_code ec;
    for (const auto& e : sandbox_fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readWhole(e.path().string() + "/stat");
      // pid (comm) state ppid pgrp ...: the command may hold spaces and ")".
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      long ppid = 0, group = 0;
      rest >> state >> ppid >> group;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (group == pid_ && pid != pid_ && state != "Z") out.push_back(pid);
    }
    return out;
  }
  pid_t daemonPid() const { return pid_; }
  int lastStatus() const { return lastStatus_; }

  // SIGKILL to the daemon, then to what is left of its process group (its
  // engines); every one of them reaped.
  void killDaemon() {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &lastStatus_, 0);
    pid_ = -1;
    ::kill(-group, SIGKILL);
    while (::waitpid(-group, nullptr, 0) > 0) {
    }
  }

  // Asks for a backup of alice's set and keeps the connection (the request
  // is checked against this peer while it is handled).
  bool requestBackup(int port) {
    connection_ = std::make_unique<DaemonConnection>(port);
    if (!connection_->isOpen()) return false;
    const std::string names = std::string("\"profileName\":\"") + kProfile + "\"";
    return connection_->send(std::string("{\"type\":\"PingFromMonitor\",\"data\":{") + names +
                             ",\"tarselUserName\":\"" + kAccount + "\"}}") &&
           connection_->send(std::string("{\"type\":\"clientCoreOperation\",\"data\":{\"userName\":\"") + kAccount +
                             "\"," + names +
                             ",\"operationType\":0,\"operationDetailedType\":0,\"operationStartType\":0,"
                             "\"serverType\":0,\"actionType\":0}}");
  }
  // Frames the daemon sent on the request's connection so far.
  std::string framesReceived() { return connection_ ? connection_->drain() : std::string(); }
  bool sendFrame(const std::string& json) { return connection_ && connection_->send(json); }

  std::string portFile() const { return root.at("run/tarsel/TCPPort.plist"); }
  std::string jobsFile() const { return root.at("var/lib/tarsel/CurrentJobs.plist"); }
  std::string trace() const { return readWhole(root.at("var/lib/tarsel/logs/InteractiveTrace.log")); }
  std::string daemonTrace() const { return readWhole(root.at("var/lib/tarsel/logs/DaemonTrace.log")); }
  std::string allTraces() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : sandbox_fs::directory_iterator(root.at("var/lib/tarsel/logs"), ec))
      if (e.is_regular_file()) all += "== " + e.path().filename().string() + "\n" + readWhole(e.path());
    return all;
  }
  bool jobsFileNamesAJob() const { return readWhole(jobsFile()).find("operationType") != std::string::npos; }
  // Completions written to the interactive trace so far, by status.
  std::size_t completions(const std::string& status = "") const {
    return countOf(trace(), "Operation Did Complete With Status " + status);
  }
  // The status of the last completion in the trace; -1 without one.
  int lastCompletionStatus() const {
    const std::string text = trace();
    const std::string marker = "Operation Did Complete With Status ";
    const std::size_t at = text.rfind(marker);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + marker.size());
  }
  std::size_t interruptedJobsLogged() const {
    return countOf(trace(), "------Daemon quit during operation in progress : ");
  }

  // Where the stand-in server keeps alice's copy of a file of the tree (the
  // module "home" holds this computer's folder, and in it the source's full
  // path).
  std::string serverCopy(const std::string& relative) const {
    return kovra->serverRoot() + "/" + kAccount + "/home/" + kComputer + tree->top() + relative;
  }
  // Files of the account's server tree (versions aside).
  std::size_t filesOnServer() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = sandbox_fs::recursive_directory_iterator(kovra->serverRoot(), ec);
         it != sandbox_fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == ".kovra-ver") it.disable_recursion_pending();
      else if (it->is_regular_file(ec)) ++n;
    }
    return n;
  }
  // The first files of the server tree (what a failed comparison prints).
  std::string serverListing() const {
    std::vector<std::string> all;
    std::error_code ec;
    for (auto it = sandbox_fs::recursive_directory_iterator(kovra->serverRoot(), ec);
         it != sandbox_fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) all.push_back(it->path().string());
    return "server tree:\n" + joined(all);
  }
  // Files of the tree whose server copy is missing or differs.
  std::vector<std::string> filesNotOnServer() const {
    std::vector<std::string> out;
    for (const auto& f : tree->files())
      if (!sandbox_fs::exists(serverCopy(f)) || readWhole(serverCopy(f)) != readWhole(tree->top() + f))
        out.push_back(f);
    return out;
  }

  // Every database file of the root (the server and source trees aside):
  // plain SQLite files by their header, keyed ones by their names.
  std::vector<std::string> databaseFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string world = root.at("world");
    for (auto it = sandbox_fs::recursive_directory_iterator(root.path(), ec);
         it != sandbox_fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (path.rfind(world, 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string name = it->path().filename().string();
      if (isPlainSqlite(path) || endsWith(name, ".mv") || endsWith(name, ".mvenc") || endsWith(name, ".db") ||
          endsWith(name, ".sqlite"))
        out.push_back(path);
    }
    return out;
  }
  // "ok", or what the check of `path` found.
  static std::string integrityOf(const std::string& path) {
    DatabaseHandle db(path, tarsel::test::realClock());
    const std::string key = DatabaseKeySetting::databaseKey();
    const bool keyed = !isPlainSqlite(path) && sandbox_fs::file_size(path) > 0;
    const bool opened = db.openWithFlags(DatabaseHandle::kOpenReadWrite, keyed ? &key : nullptr);
    if (!opened) return "cannot open: " + db.lastErrorMessage();
    ResultSet rs = db.executeQuery("PRAGMA integrity_check;");
    std::string result;
    while (rs.next()) result += (result.empty() ? "" : "; ") + rs.text(0);
    if (result.empty()) return "no answer: " + db.lastErrorMessage();
    return result;
  }
  // Databases that fail their check, with what the check said.
  std::vector<std::string> damagedDatabases() const {
    std::vector<std::string> out;
    for (const auto& path : databaseFiles())
      if (const std::string r = integrityOf(path); r != "ok") out.push_back(path + ": " + r);
    return out;
  }

  // Engine argument files (they hold secrets) left in their folder.
  std::vector<std::string> argumentFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sandbox_fs::directory_iterator(root.at("run/tarsel/engine-arguments"), ec))
      out.push_back(e.path().string());
    return out;
  }
  // Temporary files of atomic writes ("<name>.tmp.XXXXXX") anywhere in the
  // root (the server and source trees aside).
  std::vector<std::string> temporaryFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string world = root.at("world");
    for (auto it = sandbox_fs::recursive_directory_iterator(root.path(), ec);
         it != sandbox_fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (path.rfind(world, 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string name = it->path().filename().string();
      if (name.size() > 11 && name.compare(name.size() - 11, 5, ".tmp.") == 0) out.push_back(path);
    }
    return out;
  }
  // The engines' lists and output files in the account's work folders.
  std::vector<std::string> workFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const char* work : {"Backup", "Restore"})
      for (auto it = sandbox_fs::recursive_directory_iterator(
               root.at(std::string("var/lib/tarsel/users/") + kAccount + "/Operation/" + work), ec);
           it != sandbox_fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().string());
    return out;
  }

  TempRoot root;
  std::unique_ptr<KovraWorld> kovra;
  std::unique_ptr<AwkwardTree> tree;
  std::string home, support;

 private:
  static bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  static bool isPlainSqlite(const std::string& path) {
    char header[16] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(header, sizeof header);
    return in.gcount() == 16 && std::string(header, 16) == std::string("SQLite format 3\0", 16);
  }

  pid_t pid_ = -1;
  int lastStatus_ = 0;
  int starts_ = 0;
  std::unique_ptr<DaemonConnection> connection_;
};

}  // namespace tarsel::test
