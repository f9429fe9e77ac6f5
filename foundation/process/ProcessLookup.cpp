#include "foundation/process/ProcessLookup.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"

namespace tarsel {

namespace {

constexpr const char* kProcRoot = "/proc";
constexpr int kConsoleLookupAttempts = 3;

// Every process id in the table, or nullopt (errno set) when /proc cannot be read.
std::optional<std::vector<pid_t>> allProcessIds() {
  DIR* dir = ::opendir(kProcRoot);
  if (!dir) return std::nullopt;
  std::vector<pid_t> pids;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

std::string procPath(pid_t pid, const char* entry) {
  return std::string(kProcRoot) + "/" + std::to_string(pid) + "/" + entry;
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool shortNameMatches(const std::string& shortName, const char* wanted) {
  return std::strncmp(shortName.c_str(), wanted, kShortProcessNameLength) == 0;
}

}  // namespace

std::optional<std::string> executablePathOfProcess(pid_t pid) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

std::optional<uid_t> effectiveUidOfProcess(pid_t pid) {
  std::ifstream in(procPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> shortNameOfProcess(pid_t pid) {
  std::ifstream in(procPath(pid, "comm"));
  std::string name;
  if (!std::getline(in, name)) return std::nullopt;
  return name;
}

int GetAllPIDsForProcessName(const char* processName, pid_t* pidArray, std::size_t arraySize,
                             std::size_t* numberOfPIDs, int* errorNumber) {
  if (!processName || !pidArray || !numberOfPIDs || arraySize == 0) return -2;
  for (std::size_t i = 0; i < arraySize; ++i) pidArray[i] = 0;
  *numberOfPIDs = 0;
  if (errorNumber) *errorNumber = 0;

  auto pids = allProcessIds();
  if (!pids) {
    if (errorNumber) *errorNumber = errno;
    return -3;
  }
  for (pid_t pid : *pids) {
    auto name = shortNameOfProcess(pid);  // a process that ended meanwhile has none
    if (!name || !shortNameMatches(*name, processName)) continue;
    if (*numberOfPIDs == arraySize) return -5;
    pidArray[(*numberOfPIDs)++] = pid;
  }
  return *numberOfPIDs > 0 ? 0 : -1;
}

pid_t GetPIDForProcessName(const char* processName) {
  pid_t pid = 0;
  std::size_t count = 0;
  if (GetAllPIDsForProcessName(processName, &pid, 1, &count) != 0) return -1;
  return pid;
}

int processIDsForUserName(const std::string& executableName, const std::string& userName, const Accounts& accounts) {
  auto pids = allProcessIds();
  if (!pids) return 0;
  int count = 0;
  for (pid_t pid : *pids) {
    auto exe = executablePathOfProcess(pid);
    if (!exe || lastComponent(*exe) != executableName) continue;
    auto uid = effectiveUidOfProcess(pid);
    if (!uid) continue;
    auto owner = accounts.byUid(*uid);
    if (owner && owner->name == userName) ++count;
  }
  return count;
}

std::vector<pid_t> processIDsForName(const std::string& processName, const ConsoleUser& consoleUser,
                                     const Accounts& accounts) {
  auto console = consoleUser.currentConsoleUser();
  if (!console || console->empty()) return {-1};
  auto entry = accounts.byName(*console);
  if (!entry) return {};
  std::vector<pid_t> found;
  for (int attempt = 0; attempt < kConsoleLookupAttempts && found.empty(); ++attempt) {
    auto pids = allProcessIds();
    if (!pids) continue;
    for (pid_t pid : *pids) {
      auto name = shortNameOfProcess(pid);
      if (!name || *name != processName.substr(0, kShortProcessNameLength)) continue;
      auto uid = effectiveUidOfProcess(pid);
      if (uid && *uid == entry->uid) found.push_back(pid);
    }
  }
  return found;
}

std::vector<pid_t> getAllProcessIDsWithName(const std::string& executableName) {
  std::vector<pid_t> found;
  auto pids = allProcessIds();
  if (!pids) return found;
  for (pid_t pid : *pids) {
    auto exe = executablePathOfProcess(pid);
    if (exe && lastComponent(*exe) == executableName) found.push_back(pid);
  }
  return found;
}

int killAllProcessesWithName(const std::string& executableName) {
  int signalled = 0;
  for (pid_t pid : getAllProcessIDsWithName(executableName)) {
    if (pid == ::getpid()) continue;
    // The id may have been reused since the table was read: check it again.
    auto exe = executablePathOfProcess(pid);
    if (!exe || lastComponent(*exe) != executableName) continue;
    if (::kill(pid, SIGTERM) == 0) ++signalled;
  }
  return signalled;
}

int ChildLockfile(const char* path, struct flock* lock, int* fd) {
  if (!path || !lock || !fd) return 0;
  int f = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (f < 0) return 0;
  std::memset(lock, 0, sizeof *lock);
  lock->l_type = F_WRLCK;
  lock->l_whence = SEEK_SET;
  lock->l_start = 0;
  lock->l_len = 0;
  if (::fcntl(f, F_OFD_SETLK, lock) != 0) {
    ::close(f);
    return 0;
  }
  *fd = f;
  return 1;
}

int cleanuplockfiles(struct flock* lock, int* fd) {
  if (!fd || *fd < 0) return -1;
  if (lock) {
    lock->l_type = F_UNLCK;
    ::fcntl(*fd, F_OFD_SETLK, lock);
  }
  ::close(*fd);
  *fd = -1;
  return 1;
}

}  // namespace tarsel
