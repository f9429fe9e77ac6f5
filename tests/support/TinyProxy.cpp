/*
 * Runs a tinyproxy process on a free loopback port and waits until it accepts connections. Each
 * tryStart picks a port, writes the configuration, spawns the program and polls it; the
 * constructor makes up to five such attempts. While the child runs, pid_ holds its process id. It
 * goes back to -1 once a failed child has been reaped, because the system may then give that id to
 * another process.
 */
#include "tests/support/TinyProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/EndChild.h"
#include "tests/support/Eventually.h"

extern char** environ;

namespace tarsel::test {

namespace {

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  // The port must be released before the proxy can bind it. Another process may take it in
  // between, which is one reason for the constructor's retries.
  close(fd);
  return ntohs(addr.sin_port);
}

// One connection attempt, bounded: a listener whose queue is full would
// otherwise hold a blocking connect for the kernel's whole SYN retry time.
bool accepting(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connection also makes the socket writable, so SO_ERROR has to tell success from
    // failure. The wait is at most 1000 ms.
    ok = poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  close(fd);
  return ok;
}

std::string tinyproxyProgram() {
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (std::filesystem::exists(p)) return p;
  }
  // A bare name leaves the search to posix_spawnp, which goes through PATH.
  return "tinyproxy";
}

}  // namespace

TinyProxy::TinyProxy(const std::string& workFolder, std::optional<Credentials> basicAuth) {
  std::filesystem::create_directories(workFolder);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only a false result leads to another attempt with a new port; a spawn error throws and ends
    // the loop.
    if (tryStart(workFolder, basicAuth)) return;
  }
  throw std::runtime_error("tinyproxy did not start");
}

bool TinyProxy::tryStart(const std::string& workFolder, const std::optional<Credentials>& basicAuth) {
  port_ = freeLoopbackPort();
  logFile_ = workFolder + "/tinyproxy.log";
  const std::string conf = workFolder + "/tinyproxy.conf";
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the child
    // reads it.
    std::ofstream out(conf, std::ios::trunc);
    out << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 30\n"
        << "MaxClients 20\n"
        << "LogLevel Connect\n"
        << "LogFile \"" << logFile_ << "\"\n"
        << "PidFile \"" << workFolder << "/tinyproxy.pid\"\n"
        << "Allow 127.0.0.1\n";
    if (basicAuth) out << "BasicAuth " << basicAuth->user << " " << basicAuth->password << "\n";
  }
  // "-d" keeps tinyproxy in the foreground. Otherwise it would detach, and the spawned pid would
  // end while the proxy ran on under another.
  std::vector<std::string> args = {tinyproxyProgram(), "-d", "-c", conf};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (workFolder + "/tinyproxy.stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
  pid_ = pid;
  bool ended = false;  // the port was taken: the caller tries another
  const bool up = eventually(
      [&] {
        // After waitpid has reaped the child, asking again would fail, so the first answer is
        // kept.
        if (ended) return true;
        if (accepting(port_)) return true;
        int status = 0;
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        return ended;
      },
      std::chrono::seconds(10));
  // The child is already reaped here, so there is nothing left to kill or wait for.
  if (ended) {
    pid_ = -1;
    return false;
  }
  if (up) return true;
  // The child still runs but accepted nothing within ten seconds. Reaping it after the kill avoids
  // a zombie and ends its use of the port and files before the next attempt.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

TinyProxy::~TinyProxy() { endChild(pid_, "tinyproxy"); }

std::string TinyProxy::log() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarsel::test
