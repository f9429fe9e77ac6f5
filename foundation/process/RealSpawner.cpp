#include "foundation/process/RealSpawner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarsel {

namespace {

// posix_spawn's file actions and attributes, released however we leave.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Sets up one standard stream; on a pipe, `parentEnd` receives our end and
// `childEnd` the end the child gets (closed in the parent after the spawn).
Status setupStream(SpawnSetup& s, int target, const StdioSpec& spec, UniqueFd& parentEnd, UniqueFd& childEnd) {
  switch (spec.kind) {
    case StdioSpec::Kind::Inherit:
      return Status::ok();
    case StdioSpec::Kind::Null: {
      int r = posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return r == 0 ? Status::ok() : Status::error("posix_spawn_file_actions_addopen /dev/null", r);
    }
    case StdioSpec::Kind::File: {
      // No O_CLOEXEC: when the target descriptor is free in the child (our own
      // stream closed), the file opens right there and would be closed again
      // by the exec, leaving the child without that stream.
      int r = posix_spawn_file_actions_addopen(&s.actions, target, spec.path.c_str(), spec.flags & ~O_CLOEXEC, spec.mode);
      return r == 0 ? Status::ok() : Status::error("posix_spawn_file_actions_addopen " + spec.path, r);
    }
    case StdioSpec::Kind::Descriptor: {
      if (spec.fd < 0) return Status::error("spawn: bad stream descriptor", EBADF);
      // dup2 onto the standard stream clears close-on-exec for the copy only.
      int r = posix_spawn_file_actions_adddup2(&s.actions, spec.fd, target);
      return r == 0 ? Status::ok() : Status::error("posix_spawn_file_actions_adddup2", r);
    }
    case StdioSpec::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Status::fromErrno("pipe");
      // fds[0] reads, fds[1] writes; the child's stdin reads.
      UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
      if (target == 0) {
        childEnd = std::move(readEnd);
        parentEnd = std::move(writeEnd);
      } else {
        childEnd = std::move(writeEnd);
        parentEnd = std::move(readEnd);
      }
      // dup2 onto the standard stream clears close-on-exec for the copy only.
      int r = posix_spawn_file_actions_adddup2(&s.actions, childEnd.get(), target);
      return r == 0 ? Status::ok() : Status::error("posix_spawn_file_actions_adddup2", r);
    }
  }
  return Status::error("unknown stream kind");
}


// ---- Children that run for a user ----------------------------------------
//
// posix_spawn cannot change ids, set no_new_privs or ask for a death signal,
// so such children are made with vfork: the child borrows our memory until
// its exec while the calling thread waits, so no copy of the daemon's page
// tables is made for each engine and no page of ours is copied on our next
// write to it. Between vfork and exec the child makes only system calls (the
// daemon has many threads; nothing else is safe there), changes nothing of
// ours but its own frames, and reports a failure as its errno through a
// close-on-exec pipe.

struct ForkedStream {
  StdioSpec::Kind kind = StdioSpec::Kind::Null;
  int fd = -1;  // Pipe: the child's end
  const char* path = nullptr;
  int flags = 0;
  mode_t mode = 0;
};

[[noreturn]] void failInChild(int errorPipe, int err) {
  while (::write(errorPipe, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void runForkedChild(const SpawnRequest& req, const ForkedStream (&streams)[3],
                                 const std::vector<InheritedFd>& inherited, int errorPipe, pid_t parent,
                                 char* const* argv, char* const* envp) {
  // Every signal arrives blocked (see forkSpawn): the handlers go back to
  // their defaults before any may run, since ours would run on our memory.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Every descriptor the child keeps goes first above the highest number it
  // will have, so that no later dup2 overwrites one still to be placed.
  int highest = 2;
  for (const auto& h : inherited) highest = std::max(highest, h.childFd);
  if (errorPipe <= highest) {
    int moved = ::fcntl(errorPipe, F_DUPFD_CLOEXEC, highest + 1);
    if (moved < 0) failInChild(errorPipe, errno);
    errorPipe = moved;
  }
  int streamFds[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    const ForkedStream& st = streams[i];
    int fd = -1;
    if (st.kind == StdioSpec::Kind::Null) {
      fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    } else if (st.kind == StdioSpec::Kind::File) {
      fd = ::open(st.path, st.flags | O_CLOEXEC, st.mode);
    } else if (st.kind == StdioSpec::Kind::Pipe || st.kind == StdioSpec::Kind::Descriptor) {
      fd = st.fd;
    } else {
      continue;
    }
    if (fd < 0) failInChild(errorPipe, errno);
    if (fd <= highest) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
      if (moved < 0) failInChild(errorPipe, errno);
      fd = moved;
    }
    streamFds[i] = fd;
  }
  std::vector<int>::size_type count = inherited.size();
  int sources[64];
  if (count > 64) failInChild(errorPipe, EMFILE);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = inherited[i].fd;
    if (fd <= highest) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
    if (fd < 0) failInChild(errorPipe, errno);
    sources[i] = fd;
  }
  for (int i = 0; i < 3; ++i)
    if (streamFds[i] >= 0 && ::dup2(streamFds[i], i) < 0) failInChild(errorPipe, errno);
  for (std::size_t i = 0; i < count; ++i)
    if (::dup2(sources[i], inherited[i].childFd) < 0) failInChild(errorPipe, errno);
  // Nothing else of ours reaches the program: above the numbers it keeps,
  // every descriptor closes at the exec (the error pipe with them).
  if (::syscall(SYS_close_range, static_cast<unsigned>(highest + 1), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = highest + 1; fd < 65536; ++fd)
      if (fd != errorPipe) ::close(fd);
  }
  for (int fd = 3; fd <= highest; ++fd) {
    bool kept = false;
    for (const auto& h : inherited) kept = kept || h.childFd == fd;
    if (!kept) ::close(fd);
  }

  if (req.runAs) {
    const ChildCredentials& c = *req.runAs;
    // The raw calls: the C library's wrappers would try to reach the
    // parent's other threads, which do not exist in this child.
    if (::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0) failInChild(errorPipe, errno);
    if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) failInChild(errorPipe, errno);
    if (::syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0) failInChild(errorPipe, errno);
    // Moving every uid away from 0 cleared the capabilities; make sure.
    if (::getuid() != c.uid || ::geteuid() != c.uid || ::getgid() != c.gid) failInChild(errorPipe, EPERM);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failInChild(errorPipe, errno);
  }
  if (req.dieWithParent) {
    // Set after the change of ids, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) failInChild(errorPipe, errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  if (!req.workingDirectory.empty() && ::chdir(req.workingDirectory.c_str()) != 0) failInChild(errorPipe, errno);
  ::execve(req.executable.c_str(), argv, envp);
  failInChild(errorPipe, errno);
}

Result<std::unique_ptr<ChildProcess>> forkSpawn(const SpawnRequest& request, char* const* argv, char* const* envp) {
  if (request.runAs && request.runAs->uid == 0) return Status::error("spawn: a user's child may not run as root", EPERM);
  if (request.runAs && request.runAs->groups.size() > 65536) return Status::error("spawn: too many groups", EINVAL);
  for (const auto& h : request.inheritedFds)
    if (h.fd < 0 || h.childFd < 3 || h.childFd > 1023) return Status::error("spawn: bad inherited descriptor", EBADF);
  if (request.inheritedFds.size() > 64) return Status::error("spawn: too many inherited descriptors", EMFILE);

  UniqueFd parent[3], child[3];
  ForkedStream streams[3];
  const StdioSpec* specs[3] = {&request.stdinSpec, &request.stdoutSpec, &request.stderrSpec};
  for (int i = 0; i < 3; ++i) {
    streams[i].kind = specs[i]->kind;
    if (specs[i]->kind == StdioSpec::Kind::File) {
      streams[i].path = specs[i]->path.c_str();
      streams[i].flags = specs[i]->flags & ~O_CLOEXEC;
      streams[i].mode = specs[i]->mode;
    } else if (specs[i]->kind == StdioSpec::Kind::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Status::fromErrno("pipe");
      UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
      if (i == 0) {
        child[i] = std::move(readEnd);
        parent[i] = std::move(writeEnd);
      } else {
        child[i] = std::move(writeEnd);
        parent[i] = std::move(readEnd);
      }
      streams[i].fd = child[i].get();
    } else if (specs[i]->kind == StdioSpec::Kind::Descriptor) {
      if (specs[i]->fd < 0) return Status::error("spawn: bad stream descriptor", EBADF);
      streams[i].fd = specs[i]->fd;
    }
  }
  int errorFds[2];
  if (::pipe2(errorFds, O_CLOEXEC) != 0) return Status::fromErrno("pipe");
  UniqueFd errorRead(errorFds[0]), errorWrite(errorFds[1]);

  const pid_t self = ::getpid();
  const int errorFd = errorWrite.get();
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) runForkedChild(request, streams, request.inheritedFds, errorFd, self, argv, envp);
  const int vforkErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    errno = vforkErrno;
    return Status::fromErrno("fork " + request.executable);
  }
  errorWrite.reset();
  for (auto& c : child) c.reset();
  int childErrno = 0;
  ssize_t got;
  while ((got = ::read(errorRead.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Status::error("start " + request.executable, childErrno ? childErrno : ECHILD);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::make_unique<ChildProcess>(pid, pidfd, parent[0].release(), parent[1].release(), parent[2].release());
}

// The program's argument and environment vectors as exec wants them: the
// strings they point into live as long as this object.
struct ExecVectors {
  explicit ExecVectors(const SpawnRequest& request)
      : argvStrings(1, request.executable),
        envStrings((request.environment ? *request.environment : Environment::current()).toStrings()) {
    argvStrings.insert(argvStrings.end(), request.arguments.begin(), request.arguments.end());
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  std::vector<std::string> argvStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> RealSpawner::spawn(const SpawnRequest& request) {
  if (request.executable.empty()) return Status::error("spawn: no executable", EINVAL);
  ExecVectors exec(request);
  if (request.runAs || request.dieWithParent || !request.inheritedFds.empty())
    return forkSpawn(request, exec.argv.data(), exec.envp.data());
  SpawnSetup s;
  UniqueFd parent[3], child[3];
  const StdioSpec* specs[3] = {&request.stdinSpec, &request.stdoutSpec, &request.stderrSpec};
  for (int i = 0; i < 3; ++i) {
    Status st = setupStream(s, i, *specs[i], parent[i], child[i]);
    if (!st) return st;
  }
  if (!request.workingDirectory.empty()) {
    int r = posix_spawn_file_actions_addchdir_np(&s.actions, request.workingDirectory.c_str());
    if (r != 0) return Status::error("posix_spawn_file_actions_addchdir_np", r);
  }
  // Nothing of ours but the three streams reaches the child, even descriptors
  // that some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int r = posix_spawn(&pid, request.executable.c_str(), &s.actions, &s.attr, exec.argv.data(), exec.envp.data());
  if (r != 0) return Status::error("posix_spawn " + request.executable, r);
  for (auto& c : child) c.reset();

  // A pidfd (close-on-exec by nature) tells us of the end without polling;
  // kernels before 5.3 have none and the reaper polls instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::make_unique<ChildProcess>(pid, pidfd, parent[0].release(), parent[1].release(), parent[2].release());
}

}  // namespace tarsel
