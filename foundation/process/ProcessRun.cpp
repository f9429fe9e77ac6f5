#include "foundation/process/ProcessRun.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tarsel {

ProcessRun::ProcessRun(Spawner& spawner, Clock& clock) : spawner_(spawner), clock_(clock) {}

ProcessRun::~ProcessRun() {
  std::unique_ptr<ChildProcess> child;
  {
    std::lock_guard<std::mutex> g(mu_);
    child = std::move(child_);
  }
  child.reset();  // kills and reaps a child that still runs
  argumentFile_.remove();
}

Status ProcessRun::start(const ProcessRunSpec& spec) {
  if (spec.arguments.empty()) return Status::error("no executable", EINVAL);
  SpawnRequest req;
  req.executable = spec.arguments[0];
  std::vector<std::string> options(spec.arguments.begin() + 1, spec.arguments.end());
  if (EngineArguments::containsSecret(options)) {
    auto file = PrivateArgumentFile::create(options);
    if (!file) return file.status();
    argumentFile_ = std::move(file.value());
    req.arguments = {argumentFile_.option()};
  } else {
    req.arguments = std::move(options);
  }
  arguments_ = spec.arguments;
  req.environment = spec.environment;
  req.workingDirectory = spec.workingDirectory;
  req.stdinSpec = StdioSpec::null();
  req.stdoutSpec = spec.pipeStdout ? StdioSpec::pipe() : StdioSpec::null();
  req.stderrSpec = spec.pipeStderr ? StdioSpec::pipe() : StdioSpec::null();

  std::lock_guard<std::mutex> g(mu_);
  if (killRequested_) return Status::error("stopped before launch", ECANCELED);
  if (child_) return Status::error("already started", EBUSY);
  auto child = spawner_.spawn(req);
  if (!child) return child.status();
  child_ = std::move(child.value());
  return Status::ok();
}

void ProcessRun::pumpPipes(const ChunkHandler& onChunk) {
  ChildProcess* child;
  {
    std::lock_guard<std::mutex> g(mu_);
    child = child_.get();
  }
  if (!child) return;
  UniqueFd out = child->takeStdout();
  UniqueFd err = child->takeStderr();
  const int pidfd = child->pidfd();
  std::string buf(65536, '\0');
  // Once the child has exited, a descendant that still holds a pipe open gets
  // this long (real time) before we stop reading.
  constexpr auto kDrainAfterExit = std::chrono::seconds(2);
  std::optional<std::chrono::steady_clock::time_point> exitSeen;

  while (out.valid() || err.valid()) {
    pollfd fds[3];
    OutputStream kinds[2];
    UniqueFd* owners[2];
    nfds_t n = 0;
    if (out.valid()) {
      fds[n] = {out.get(), POLLIN, 0};
      kinds[n] = OutputStream::Stdout;
      owners[n++] = &out;
    }
    if (err.valid()) {
      fds[n] = {err.get(), POLLIN, 0};
      kinds[n] = OutputStream::Stderr;
      owners[n++] = &err;
    }
    const nfds_t pipeCount = n;
    if (pidfd >= 0 && !exitSeen) fds[n++] = {pidfd, POLLIN, 0};
    int timeout = -1;
    if (exitSeen) {
      auto left = kDrainAfterExit - (std::chrono::steady_clock::now() - *exitSeen);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    } else if (pidfd < 0) {
      timeout = 50;
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < pipeCount; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        onChunk(kinds[i], std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();  // this stream has ended
      }
    }
    if (!exitSeen && child->hasExited()) exitSeen = std::chrono::steady_clock::now();
  }
  child->waitForExit();
}

void ProcessRun::waitWithTicks(Clock::Duration interval, const std::function<void()>& onTick) {
  ChildProcess* child;
  {
    std::lock_guard<std::mutex> g(mu_);
    child = child_.get();
  }
  if (!child) return;
  while (!child->waitForExit(clock_, interval)) {
    if (onTick) onTick();
  }
}

void ProcessRun::waitForExit() {
  ChildProcess* child;
  {
    std::lock_guard<std::mutex> g(mu_);
    child = child_.get();
  }
  if (child) child->waitForExit();
}

pid_t ProcessRun::pid() const {
  std::lock_guard<std::mutex> g(mu_);
  return child_ ? child_->pid() : 0;
}

bool ProcessRun::hasExited() const {
  std::lock_guard<std::mutex> g(mu_);
  return child_ && child_->hasExited();
}

bool ProcessRun::started() const {
  std::lock_guard<std::mutex> g(mu_);
  return child_ != nullptr;
}

ExitStatus ProcessRun::exitStatus() const {
  std::lock_guard<std::mutex> g(mu_);
  return child_ ? child_->exitStatus() : ExitStatus{};
}

Status ProcessRun::kill(int signal) {
  std::lock_guard<std::mutex> g(mu_);
  killRequested_ = true;
  if (!child_) return Status::ok();
  return child_->kill(signal);
}

bool ProcessRun::killedByUs() const {
  std::lock_guard<std::mutex> g(mu_);
  return killRequested_;
}

std::string ProcessRun::maskedCommandLine() const { return EngineArguments::maskedCommandLine(arguments_); }

}  // namespace tarsel
