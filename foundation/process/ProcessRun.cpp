/*
 * Runs a single child from launch to reaping on behalf of one driving thread, while other threads
 * may signal or query it. `start()` turns the spec into a spawn request, moving options into a
 * private argument file when the child has `runAs` ids or an option holds a secret. The driving
 * thread then drains the pipes or waits with ticks. `mu_` guards the child pointer and the kill
 * flag, but is not held during long waits, so `kill()` can get in.
 */
#include "foundation/process/ProcessRun.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/process/EngineRecords.h"

namespace tarsel {

ProcessRun::ProcessRun(Spawner& spawner, Clock& clock) : spawner_(spawner), clock_(clock) {}

ProcessRun::~ProcessRun() {
  std::unique_ptr<ChildProcess> child;
  {
    std::lock_guard<std::mutex> g(mu_);
    child = std::move(child_);
  }
  // The pid is read before the child object goes, because the record can only be removed by pid
  // once the child is gone.
  const pid_t pid = child ? child->pid() : 0;
  child.reset();  // kills and reaps a child that still runs
  if (recorded_) EngineRecords::remove(pid);
  argumentFile_.remove();
}

namespace {
constexpr int kFirstHandedFd = 3;
std::string fdPath(int fd) { return "/dev/fd/" + std::to_string(fd); }
}  // namespace

Result<std::vector<std::string>> ProcessRun::handOver(const ProcessRunSpec& spec, std::vector<std::string> options,
                                                      std::vector<UniqueFd>& handed) {
  const std::string_view argFile = EngineArguments::kArgumentFileOption;
  // The list is expanded first, since file options inside the argument file would otherwise miss
  // the rewriting below.
  if (options.size() == 1 && options[0].rfind(argFile, 0) == 0) {
    auto read = EngineArguments::readArgumentFile(options[0].substr(argFile.size()));
    if (!read) return read.status();
    options = std::move(read.value());
  }
  for (auto& option : options) {
    for (const auto& h : spec.handedFiles) {
      if (option.size() <= h.option.size() || option.rfind(h.option, 0) != 0) continue;
      const std::string path = option.substr(h.option.size());
      // A path that already names a descriptor stays as it is and takes no new number.
      if (path.rfind("/dev/fd/", 0) == 0) break;
      int fd = ::open(path.c_str(), h.flags | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return Status::fromErrno("open " + path);
      handed.emplace_back(fd);
      // The number follows from the position in `handed`: the second file opened gives 3 + 2 - 1,
      // so its option ends in "/dev/fd/4".
      option = h.option + fdPath(kFirstHandedFd + static_cast<int>(handed.size()) - 1);
      break;
    }
  }
  return options;
}

Status ProcessRun::start(const ProcessRunSpec& spec) {
  if (spec.arguments.empty()) return Status::error("no executable", EINVAL);
  SpawnRequest req;
  req.executable = spec.arguments[0];
  std::vector<std::string> options(spec.arguments.begin() + 1, spec.arguments.end());
  std::vector<UniqueFd> handed;
  if (spec.runAs) {
    auto rewritten = handOver(spec, std::move(options), handed);
    if (!rewritten) return rewritten.status();
    // The options reach the child through an argument file of ours, handed
    // as a descriptor: it may read its own options, nobody else's.
    auto file = PrivateArgumentFile::create(rewritten.value());
    if (!file) return file.status();
    argumentFile_ = std::move(file.value());
    int fd = ::open(argumentFile_.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Status::fromErrno("open " + argumentFile_.path());
    handed.emplace_back(fd);
    // The argument file comes last: after two handed files it is the third entry and the child
    // reads it as "/dev/fd/5".
    req.arguments = {std::string(EngineArguments::kArgumentFileOption) +
                     fdPath(kFirstHandedFd + static_cast<int>(handed.size()) - 1)};
    // The same 3 + i numbering as in the option texts; changing one without the other would point
    // options at wrong files. `handed` keeps our descriptors open until the spawn has returned.
    for (std::size_t i = 0; i < handed.size(); ++i)
      req.inheritedFds.push_back({handed[i].get(), kFirstHandedFd + static_cast<int>(i)});
  } else if (EngineArguments::containsSecret(options)) {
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
  req.runAs = spec.runAs;
  req.dieWithParent = spec.dieWithParent;

  // Held across the spawn, so a concurrent `kill()` either comes first and stops the launch, or
  // waits and finds a child to signal.
  std::lock_guard<std::mutex> g(mu_);
  if (killRequested_) return Status::error("stopped before launch", ECANCELED);
  if (child_) return Status::error("already started", EBUSY);
  auto child = spawner_.spawn(req);
  if (!child) return child.status();
  child_ = std::move(child.value());
  // A child that must die with us is on record until it has ended.
  if (spec.dieWithParent) {
    EngineRecords::add(child_->pid());
    recorded_ = true;
  }
  return Status::ok();
}

void ProcessRun::pumpPipes(const ChunkHandler& onChunk) {
  ChildProcess* child;
  {
    // The lock covers only the pointer's copy. The pointer stays valid afterwards because only the
    // destructor takes the child away.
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
    // The pipes fill the first slots, so index i means the same stream in `fds`, `kinds` and
    // `owners`; the pidfd, added after them, is never read.
    const nfds_t pipeCount = n;
    // Once the exit is seen the pidfd is left out: it would stay readable and make every `poll()`
    // return at once.
    if (pidfd >= 0 && !exitSeen) fds[n++] = {pidfd, POLLIN, 0};
    int timeout = -1;
    if (exitSeen) {
      auto left = kDrainAfterExit - (std::chrono::steady_clock::now() - *exitSeen);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // The cast rounds down, so 1 is added to keep a last fraction of a millisecond from becoming
      // a zero timeout that spins. With 0.5 s left the timeout is 501.
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    } else if (pidfd < 0) {
      // Without a pidfd nothing wakes `poll()` at the exit, so it returns every 50 ms for the
      // check at the loop's end.
      timeout = 50;
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < pipeCount; ++i) {
      // A hang-up is read too, because the pipe may still hold output; only a read of 0 or a
      // lasting error ends the stream.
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
  // Both pipes can close while the child still runs, so the exit is awaited separately.
  child->waitForExit();
}

void ProcessRun::waitWithTicks(Clock::Duration interval, const std::function<void()>& onTick) {
  ChildProcess* child;
  {
    std::lock_guard<std::mutex> g(mu_);
    child = child_.get();
  }
  if (!child) return;
  // The tick runs only when an interval passes without an exit, so a child that ends within the
  // first one gets none.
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
  // False also before the start, so a caller that must tell this from a running child needs
  // `started()`.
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
  // Set even if the child has already ended or the signal fails, and never cleared: `killedByUs()`
  // reports that a stop was asked for, not what ended the child.
  killRequested_ = true;
  if (!child_) return Status::ok();
  return child_->kill(signal);
}

bool ProcessRun::killedByUs() const {
  std::lock_guard<std::mutex> g(mu_);
  return killRequested_;
}

// Built from the spec's own arguments, so it shows the original paths rather than the "/dev/fd/N"
// forms. `start()` writes `arguments_` without `mu_`, so this belongs on the driving thread.
std::string ProcessRun::maskedCommandLine() const { return EngineArguments::maskedCommandLine(arguments_); }

}  // namespace tarsel
