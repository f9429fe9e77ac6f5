/*
 * Writes the tunnel program's configuration, starts the program and cleans up after it. `launch`
 * first ends earlier tunnels, then checks the settings, prepares the folders, writes the file and
 * waits for the pid file. `child_` is the process this object started and `files_` the paths it
 * must clean up; `stop` releases both and can be called repeatedly.
 */
#include "daemon/managers/SecureTunnel.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "daemon/core/controller/OperationCommands.h"  // killProcessIfExecutable
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool isAddress(const std::string& host) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Settings may store a number as an integer or as text, so 1 and "1" both read as "1"; other types
// and a missing key give an empty text.
std::string integerText(const Value* v) {
  if (!v) return {};
  if (v->isInteger()) return std::to_string(v->integer());
  if (v->isString()) return v->string();
  return {};
}

// Makes the root-only folder of the tunnel's files.
bool prepareFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct stat st {};
  // `lstat` doesn't follow a link, so a symbolic link in the folder's place is refused, and the
  // mode is changed only after this test.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  ::chmod(folder.c_str(), 0700);
  return true;
}

}  // namespace

Result<std::string> SecureTunnel::configurationText(const Configuration& c) {
  std::vector<std::string> values{c.pidFile, c.serverAddress, c.caFile};
  if (c.proxy) {
    values.insert(values.end(), {c.proxy->address, c.proxy->port});
    if (c.proxy->userName) values.push_back(*c.proxy->userName);
    if (c.proxy->password) values.push_back(*c.proxy->password);
  }
  // The configuration has one setting per line, so a line break inside a value would start a
  // further setting. Checked for every text value before any is joined in.
  for (const auto& v : values)
    if (hasLineBreak(v)) return Status::error("a tunnel setting holds a line break", EINVAL);
  if (c.serverAddress.empty() || c.pidFile.empty() || c.caFile.empty())
    return Status::error("the tunnel needs a server, a pid file and a CA file", EINVAL);
  const std::string server = c.serverAddress + ":" + std::to_string(kServerPort);
  std::string text = "pid=" + c.pidFile +
                     "\nforeground=yes\nclient=yes\nsocket = r:TCP_NODELAY=1\n"
                     // The server is verified: its chain and its name.
                     "verifyChain = yes\nCAfile = " +
                     c.caFile + "\n" + (isAddress(c.serverAddress) ? "checkIP = " : "checkHost = ") +
                     c.serverAddress + "\n[Tarsel]\naccept  = 127.0.0.1:" + std::to_string(c.acceptPort) + "\n";
  if (!c.proxy) {
    text += "connect = " + server + "\n";
  } else {
    // With a proxy the connection goes to the proxy, and `protocolHost` names the real server and
    // port the proxy is asked to reach.
    text += "connect = " + c.proxy->address + ":" + c.proxy->port + "\nprotocol=connect\n";
    // Credentials are written only as a pair; a user name or password alone is left out.
    if (c.proxy->password && c.proxy->userName) {
      text += "protocolPassword = " + *c.proxy->password + "\n";
      text += "protocolUsername = " + *c.proxy->userName + "\n";
    }
    text += "protocolHost = " + server + "\n";
  }
  return text;
}

std::optional<SecureTunnel::Proxy> SecureTunnel::proxyFromSettingsFile(const std::string& path) {
  auto read = readPlistFile(path);
  if (!read.isOk() || !read.value().isDictionary() || read.value().dictionary().empty()) return std::nullopt;
  const Value& s = read.value();
  if (integerText(s.get("ProxyEnable")) != "1") return std::nullopt;
  Proxy p;
  p.address = s.stringFor("ProxyAddress");
  p.port = integerText(s.get("ProxyPort"));
  // A stored password counts only while proxy authentication is switched on; user name and
  // password are then set together.
  if (s.contains("ProxyPassword") && integerText(s.get("ProxyAuthEnable")) == "1") {
    p.password = MervoExtension::decryptedString(s.stringFor("ProxyPassword"));
    p.userName = s.stringFor("ProxyUserName");
  }
  return p;
}

SecureTunnel::Files SecureTunnel::filesForBackup() {
  return {MVLocalizedString("STunnelPath"), MVLocalizedString("STunnelConfName"), MVLocalizedString("STunnelPIDName")};
}

SecureTunnel::Files SecureTunnel::filesForRestore() {
  return {MVLocalizedString("SchedulerSTunnelPath"), MVLocalizedString("SchedulerSTunnelConfName"),
          MVLocalizedString("SchedulerSTunnelPIDName")};
}

SecureTunnel::SecureTunnel(Spawner& spawner, Clock& clock) : spawner_(spawner), clock_(clock) {}

SecureTunnel::~SecureTunnel() { stop(); }

bool SecureTunnel::running() const { return child_ && !child_->hasExited(); }

void SecureTunnel::stopTunnelOfFiles(const Files& files) {
  std::ifstream in(files.pidFile);
  long pid = 0;
  // Zero and negative numbers would address process groups in a kill, and 1 is the system's first
  // process; this process is excluded too. An unreadable pid file ends nothing, but both files are
  // still removed.
  if (in >> pid && pid > 1 && pid != ::getpid())
    killProcessIfExecutable(static_cast<pid_t>(pid), fs::path(files.program).filename().string());
  std::error_code ec;
  fs::remove(files.pidFile, ec);
  fs::remove(files.configFile, ec);
}

Status SecureTunnel::launch(const Files& files, const Configuration& configuration) {
  stop();
  // Also ends a tunnel left by an earlier process, and removes its old pid file, which would
  // otherwise end the wait below at once. Both stops precede the checks, so a refused
  // configuration still leaves no earlier tunnel of this object running.
  stopTunnelOfFiles(files);
  auto text = configurationText(configuration);
  if (!text.isOk()) return text.status();
  for (const auto& f : {files.configFile, files.pidFile})
    if (!prepareFolder(fs::path(f).parent_path().string()))
      return Status::error("the tunnel folder is not a plain folder: " + f, ENOTDIR);
  if (Status st = writeFileAtomically(files.configFile, text.value(), 0600); !st.isOk()) return st;
  SpawnRequest request;
  request.executable = files.program;
  request.arguments = {files.configFile};
  request.stdoutSpec = StdioSpec::null();
  request.stderrSpec = StdioSpec::null();
  auto child = spawner_.spawn(request);
  if (!child.isOk()) {
    std::error_code ec;
    // `files_` isn't set yet, so `stop` would not remove this file, which may hold the proxy
    // password.
    fs::remove(files.configFile, ec);
    return child.status();
  }
  child_ = std::move(child).value();
  files_ = files;
  std::error_code ec;
  // 200 steps of 50 ms make the 10 s limit. The exit test inside ends the wait early when the
  // program dies before writing its pid file.
  for (int step = 0; step < 200 && !fs::exists(files.pidFile, ec); ++step) {
    if (child_->hasExited()) {
      stop();
      return Status::error("the tunnel program ended at once", ECHILD);
    }
    clock_.sleepFor(std::chrono::milliseconds(50));
  }
  return Status::ok();
}

void SecureTunnel::stop() {
  if (child_) {
    (void)child_->kill(SIGTERM);
    // Waits for the exit before the files are removed, so the program isn't still using them.
    child_->waitForExit();
    child_.reset();
  }
  if (files_) {
    stopTunnelOfFiles(*files_);
    files_.reset();
  }
}

}  // namespace tarsel
