#include "foundation/process/RealSpawner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace

RealSpawner& RealSpawner::shared() {
  static RealSpawner instance;
  return instance;
}

Result<std::unique_ptr<ChildProcess>> RealSpawner::spawn(const SpawnRequest& request) {
  if (request.executable.empty()) return Status::error("spawn: no executable", EINVAL);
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

  std::vector<std::string> argvStrings;
  argvStrings.reserve(request.arguments.size() + 1);
  argvStrings.push_back(request.executable);
  for (const auto& a : request.arguments) argvStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings =
      (request.environment ? *request.environment : Environment::current()).toStrings();
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int r = posix_spawn(&pid, request.executable.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (r != 0) return Status::error("posix_spawn " + request.executable, r);
  for (auto& c : child) c.reset();

  // A pidfd (close-on-exec by nature) tells us of the end without polling;
  // kernels before 5.3 have none and the reaper polls instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::make_unique<ChildProcess>(pid, pidfd, parent[0].release(), parent[1].release(), parent[2].release());
}

}  // namespace tarsel
