/*
 * Finds processes in a process table by short command name or by executable file name, optionally
 * narrowed to one user, and can end those it finds. Matching by executable compares the last path
 * component exactly, while the short-name searches compare only the first kShortProcessNameLength
 * characters. A separate pair of functions takes and releases a whole-file lock, with the caller
 * holding the descriptor in between.
 */
#include "foundation/process/ProcessLookup.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/ProcessTable.h"

namespace tarsel {

namespace {

constexpr int kConsoleLookupAttempts = 3;

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool shortNameMatches(const std::string& shortName, const char* wanted) {
  return std::strncmp(shortName.c_str(), wanted, kShortProcessNameLength) == 0;
}

bool isExecutable(const ProcessInfo& p, const std::string& executableName) {
  // A process whose executable path is empty never matches.
  return !p.executablePath.empty() && lastComponent(p.executablePath) == executableName;
}

}  // namespace

// Returns 0 when something was found, -1 when nothing was, -2 for unusable arguments and -5 when
// there are more matches than places. With -5 the array is full and its ids are still valid.
int GetAllPIDsForProcessName(const ProcessTable& table, const char* processName, pid_t* pidArray,
                             std::size_t arraySize, std::size_t* numberOfPIDs, int* errorNumber) {
  if (!processName || !pidArray || !numberOfPIDs || arraySize == 0) return -2;
  for (std::size_t i = 0; i < arraySize; ++i) pidArray[i] = 0;
  *numberOfPIDs = 0;
  if (errorNumber) *errorNumber = 0;
  for (const ProcessInfo& p : table.processes()) {
    if (p.pid <= 0 || !shortNameMatches(p.commandName, processName)) continue;
    if (*numberOfPIDs == arraySize) return -5;
    pidArray[(*numberOfPIDs)++] = p.pid;
  }
  return *numberOfPIDs > 0 ? 0 : -1;
}

pid_t GetPIDForProcessName(const ProcessTable& table, const char* processName) {
  pid_t pid = 0;
  std::size_t count = 0;
  // With room for one id, a second match gives -5, so this returns the pid only when the name is
  // unique and -1 otherwise.
  if (GetAllPIDsForProcessName(table, processName, &pid, 1, &count) != 0) return -1;
  return pid;
}

int processIDsForUserName(const ProcessTable& table, const std::string& executableName, const std::string& userName,
                          const Accounts& accounts) {
  int count = 0;
  for (const ProcessInfo& p : table.processes()) {
    if (!isExecutable(p, executableName)) continue;
    auto owner = accounts.byUid(p.uid);
    if (owner && owner->name == userName) ++count;
  }
  return count;
}

std::vector<pid_t> processIDsForName(const ProcessTable& table, const std::string& processName,
                                     const ConsoleUser& consoleUser, const Accounts& accounts) {
  auto console = consoleUser.currentConsoleUser();
  // No console user gives the single element -1, whereas a user without an account entry, or
  // without a matching process, gives an empty list. Callers must tell the two apart before using
  // an id.
  if (!console || console->empty()) return {-1};
  auto entry = accounts.byName(*console);
  if (!entry) return {};
  // The wanted name is cut to the same length as the table's short names, since the comparison
  // below is for equality.
  const std::string shortName = processName.substr(0, kShortProcessNameLength);
  std::vector<pid_t> found;
  // Reads the table again, without a pause, until a pass finds something or three passes are done.
  for (int attempt = 0; attempt < kConsoleLookupAttempts && found.empty(); ++attempt) {
    for (const ProcessInfo& p : table.processes())
      if (p.uid == entry->uid && p.commandName == shortName) found.push_back(p.pid);
  }
  return found;
}

std::vector<pid_t> getAllProcessIDsWithName(const ProcessTable& table, const std::string& executableName) {
  std::vector<pid_t> found;
  for (const ProcessInfo& p : table.processes())
    if (isExecutable(p, executableName)) found.push_back(p.pid);
  return found;
}

int killAllProcessesWithName(const ProcessTable& table, const std::string& executableName) {
  int signalled = 0;
  for (pid_t pid : getAllProcessIDsWithName(table, executableName)) {
    // The caller may be running the same program and must not end itself.
    if (pid == ::getpid()) continue;
    // Hold the process by a pidfd, then check that it is still the program:
    // the signal then cannot reach another process that took over the id.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto now = table.info(pid);
    const bool same = now && isExecutable(*now, executableName);
    if (pidfd >= 0) {
      if (same && ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) ++signalled;
      ::close(pidfd);
    } else if (same && ::kill(pid, SIGTERM) == 0) {
      ++signalled;
    }
  }
  return signalled;
}

// Returns 1 with the open, locked descriptor in *fd, or 0 with *fd unchanged. The lock lasts as
// long as that open file description, so the caller keeps *fd open until cleanuplockfiles.
int ChildLockfile(const char* path, struct flock* lock, int* fd) {
  if (!path || !lock || !fd) return 0;
  int f = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (f < 0) return 0;
  // Zeroing also sets l_pid to 0, which the F_OFD commands require. l_start 0 with l_len 0 covers
  // the whole file, however far it grows.
  std::memset(lock, 0, sizeof *lock);
  lock->l_type = F_WRLCK;
  lock->l_whence = SEEK_SET;
  lock->l_start = 0;
  lock->l_len = 0;
  // An open-file-description lock: a second open, even in this process, is refused.
  if (::fcntl(f, F_OFD_SETLK, lock) != 0) {
    ::close(f);
    return 0;
  }
  *fd = f;
  return 1;
}

// The lock file itself stays on disk. Setting *fd to -1 makes a second call return -1 instead of
// closing a descriptor number that may have been reused.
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
