#include "foundation/process/TSCommandExcecuter.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/CallbackGate.h"
#include "foundation/process/ClockPause.h"
#include "foundation/process/EngineRetryRule.h"
#include "foundation/process/LineDecoder.h"
#include "foundation/process/ProcessRun.h"
#include "foundation/process/RunnerThread.h"
#include "foundation/process/TextDecoding.h"

namespace tarsel {

namespace {
constexpr auto kFinishDelay = std::chrono::seconds(1);
constexpr auto kHalt = std::chrono::milliseconds(20);
constexpr size_t kPieceThreshold = 51200;

// "yyyy-MM-dd HH-mm-ss-SSS" in local time, then a sequence number so that two
// pieces written in one millisecond never share a name (and names sort in
// the order the pieces were written).
std::string pieceName(Clock::WallTime now, std::uint64_t sequence) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d-%02d-%03d-%06llu", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000),
                static_cast<unsigned long long>(sequence));
  return buf;
}
}  // namespace

struct TSCommandExcecuter::Impl {
  Impl(TSCommandExcecuter* o, Clock& cl, Spawner& sp) : gate(o, nullptr), clock(cl), spawner(sp) {}

  std::optional<std::string> runSync(std::optional<std::string>* errorText, pid_t* pidOut);
  void runAsync(std::uint64_t gen, int type);
  void writePiece(std::vector<std::string>& written);
  bool stoppedSince(std::uint64_t gen) const {
    std::lock_guard<std::mutex> g(mu);
    return stoppedUpTo >= gen;
  }
  EngineRetryPlan planRetry(EngineFailure failure) {
    std::lock_guard<std::mutex> g(mu);
    ++retryCount;
    return EngineRetryRule::plan(arguments, failure, serverName, serverIP, accountPort);
  }

  bool mayRetry() const {
    std::lock_guard<std::mutex> g(mu);
    return retryCount < EngineRetryRule::kMaxRetries;
  }

  CallbackGate<TSCommandExcecuter, TSCommandDelegate> gate;
  Clock& clock;
  Spawner& spawner;

  mutable std::mutex mu;
  std::string command;  // guarded by mu (and all below)
  std::vector<std::string> arguments;
  std::string serverName, serverIP, accountPort, passwordText, listingFolder;
  std::optional<Environment> environment;
  bool showProgress = false;
  std::string outText, errorText;
  int retryCount = 0;
  std::uint64_t pieceSequence = 0;
  std::shared_ptr<ProcessRun> run;
  std::uint64_t generation = 0;
  std::uint64_t stoppedUpTo = 0;
  std::uint64_t silencedUpTo = 0;

  // A pause of clock time that ends early once the runner is gone.
  void pause(Clock::Duration d) { pauses.pause(clock, d, [this] { return gate.closed(); }); }
  void wakePauses() { pauses.wake(); }
  ClockPause pauses;

  RunnerThread thread;
};

std::optional<std::string> TSCommandExcecuter::Impl::runSync(std::optional<std::string>* errorOut, pid_t* pidOut) {
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> g(mu);
    gen = ++generation;
    retryCount = 0;
  }
  for (;;) {
    ProcessRunSpec spec;
    auto processRun = std::make_shared<ProcessRun>(spawner, clock);
    {
      std::lock_guard<std::mutex> g(mu);
      spec.arguments.push_back(command);
      spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
      spec.environment = environment;
      run = processRun;
    }
    spec.pipeStdout = spec.pipeStderr = true;
    Status started = processRun->start(spec);
    if (!started) {
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "Engine launch failed: " + started.message() + " : " + EngineArguments::maskedCommandLine(spec.arguments),
          true);
      if (errorOut) *errorOut = "Engine launch failed: " + started.message();
      std::lock_guard<std::mutex> g(mu);
      run.reset();
      return std::nullopt;
    }
    if (pidOut) *pidOut = processRun->pid();
    std::string out, err;
    processRun->pumpPipes([&](OutputStream s, std::string_view bytes) {
      (s == OutputStream::Stdout ? out : err).append(bytes);
    });
    const bool stopped = processRun->killedByUs() || stoppedSince(gen);
    {
      std::lock_guard<std::mutex> g(mu);
      run.reset();
    }
    processRun.reset();
    std::optional<std::string> result;
    if (isValidUtf8(out)) result = std::move(out);
    EngineFailure failure;
    if (!err.empty()) {
      std::string text = decodeUtf8OrMacRoman(err);
      failure = EngineRetryRule::classify(text);
      if (errorOut) *errorOut = std::move(text);
    }
    if (!failure.any() || stopped || !mayRetry()) return result;
    EngineRetryPlan plan = planRetry(failure);
    if (!plan.relaunch) return result;
    if (errorOut) *errorOut = std::nullopt;
    std::lock_guard<std::mutex> g(mu);
    arguments = plan.options;
  }
}

void TSCommandExcecuter::Impl::writePiece(std::vector<std::string>& written) {
  std::string folder, piece;
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> g(mu);
    // Everything up to the last "\n" goes; the line still being written stays.
    size_t lastNl = outText.rfind('\n');
    if (lastNl == std::string::npos) return;
    piece = outText.substr(0, lastNl);
    outText.erase(0, lastNl + 1);
    folder = listingFolder;
    seq = ++pieceSequence;
  }
  if (folder.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  std::string path = (std::filesystem::path(folder) / pieceName(clock.now(), seq)).string();
  Status st = writeFileAtomically(path, piece, 0644);
  if (!st) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace("Listing piece not written: " + st.message(), true);
    return;
  }
  written.push_back(path);
  gate.deliver([](TSCommandDelegate& d, TSCommandExcecuter& o) { d.readOutPut(o); });
}

void TSCommandExcecuter::Impl::runAsync(std::uint64_t gen, int type) {
  if (gate.closed()) return;
  for (;;) {
    ProcessRunSpec spec;
    auto processRun = std::make_shared<ProcessRun>(spawner, clock);
    {
      std::lock_guard<std::mutex> g(mu);
      outText.clear();
      errorText.clear();
      spec.arguments.push_back(command);
      spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
      spec.environment = environment;
      run = processRun;
      if (stoppedUpTo >= gen) (void)processRun->kill(SIGTERM);
    }
    spec.pipeStdout = spec.pipeStderr = true;
    std::vector<std::string> piecesOfThisAttempt;
    Status started = processRun->start(spec);
    if (started) {
      LineDecoder outLines, errLines;
      int chunks = 0;
      processRun->pumpPipes([&](OutputStream s, std::string_view bytes) {
        ++chunks;
        if (s == OutputStream::Stdout) {
          std::string text = outLines.feed(bytes);
          bool full;
          {
            std::lock_guard<std::mutex> g(mu);
            outText += text;
            full = (type == 1 || type == 2) && outText.size() >= kPieceThreshold;
          }
          if (full) writePiece(piecesOfThisAttempt);
          if (chunks % 100 == 0) pause(std::chrono::milliseconds(10));
        } else {
          std::string text = errLines.feed(bytes);
          {
            std::lock_guard<std::mutex> g(mu);
            errorText += text;
          }
          if (chunks % 200 == 0) pause(std::chrono::milliseconds(100));
        }
      });
      std::lock_guard<std::mutex> g(mu);
      outText += outLines.takeRemainder();
      errorText += errLines.takeRemainder();
    } else if (started.errorNumber() != ECANCELED) {
      std::lock_guard<std::mutex> g(mu);
      errorText = "Engine launch failed: " + started.message() + "\n";
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          errorText + EngineArguments::maskedCommandLine(spec.arguments), true);
    }
    std::string errors;
    bool silenced;
    {
      std::lock_guard<std::mutex> g(mu);
      run.reset();
      errors = errorText;
      silenced = silencedUpTo >= gen;
    }
    const bool stopped = processRun->killedByUs() || stoppedSince(gen);
    processRun.reset();  // the process handle, and a private argument file with it
    if (silenced || gate.closed()) return;
    if (started) pause(kHalt);

    EngineFailure failure = EngineRetryRule::classify(errors);
    if (failure.any() && !stopped && mayRetry()) {
      EngineRetryPlan plan = planRetry(failure);
      if (plan.relaunch) {
        // The next attempt lists everything again: what this one wrote goes.
        for (const auto& p : piecesOfThisAttempt) ::unlink(p.c_str());
        std::lock_guard<std::mutex> g(mu);
        arguments = plan.options;
        continue;
      }
    }
    pause(kFinishDelay);
    gate.deliver([](TSCommandDelegate& d, TSCommandExcecuter& o) { d.vexloTaskFinished(o); });
    return;
  }
}

TSCommandExcecuter::TSCommandExcecuter(Clock& clock, Spawner& spawner)
    : impl_(std::make_shared<Impl>(this, clock, spawner)) {}

TSCommandExcecuter::~TSCommandExcecuter() {
  std::shared_ptr<ProcessRun> run;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stoppedUpTo = impl_->silencedUpTo = impl_->generation;
    run = impl_->run;
  }
  impl_->gate.close(impl_->thread.isCurrent());
  impl_->wakePauses();
  if (run) (void)run->kill(SIGTERM);
  // Waits for the current job (it ends quickly now), unless this is that job.
  impl_->thread.shutdown();
}

#define TARSEL_FIELD(setter, getter, field)                   \
  void TSCommandExcecuter::setter(std::string v) {            \
    std::lock_guard<std::mutex> g(impl_->mu);                 \
    impl_->field = std::move(v);                              \
  }                                                           \
  std::string TSCommandExcecuter::getter() const {            \
    std::lock_guard<std::mutex> g(impl_->mu);                 \
    return impl_->field;                                      \
  }
TARSEL_FIELD(setCommandString, commandString, command)
TARSEL_FIELD(setVexloServerIP, VexloServerIP, serverName)
TARSEL_FIELD(setServerIP, serverIP, serverIP)
TARSEL_FIELD(setPassword, password, passwordText)
#undef TARSEL_FIELD

void TSCommandExcecuter::setEnvironment(Environment environment) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->environment = std::move(environment);
}

void TSCommandExcecuter::setCommandArguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->arguments = std::move(arguments);
}
std::vector<std::string> TSCommandExcecuter::commandArguments() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->arguments;
}
void TSCommandExcecuter::setAccountPort(std::string portOption) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->accountPort = std::move(portOption);
}
void TSCommandExcecuter::shouldShowprogress(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->showProgress = on;
}
void TSCommandExcecuter::setDelegate(TSCommandDelegate* delegate) { impl_->gate.setListener(delegate); }
void TSCommandExcecuter::setListingPath(std::optional<std::string> folder) {
  if (!folder) return;
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->listingFolder = std::move(*folder);
}
std::string TSCommandExcecuter::listingFolderPath() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->listingFolder;
}

std::optional<std::string> TSCommandExcecuter::excecute(std::optional<std::string>* errorText, pid_t* pid) {
  return impl_->runSync(errorText, pid);
}
std::optional<std::string> TSCommandExcecuter::excecuteForDelete(std::optional<std::string>* errorText, pid_t* pid) {
  return impl_->runSync(errorText, pid);
}

void TSCommandExcecuter::performAsynchronousExecutionFor(int type, std::optional<std::string> folder) {
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    gen = ++impl_->generation;
    impl_->retryCount = 0;
    if (folder) impl_->listingFolder = std::move(*folder);
  }
  std::shared_ptr<Impl> impl = impl_;
  impl_->thread.post([impl, gen, type] { impl->runAsync(gen, type); });
}

std::string TSCommandExcecuter::outStr() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->outText;
}
std::string TSCommandExcecuter::errorStr() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->errorText;
}
int TSCommandExcecuter::retryCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->retryCount;
}

bool TSCommandExcecuter::isRunning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->run && impl_->run->started() && !impl_->run->hasExited();
}
pid_t TSCommandExcecuter::processId() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->run ? impl_->run->pid() : 0;
}

void TSCommandExcecuter::stopProcess() {
  std::shared_ptr<ProcessRun> run;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stoppedUpTo = impl_->silencedUpTo = impl_->generation;
    run = impl_->run;
  }
  if (run) (void)run->kill(SIGTERM);
}

void TSCommandExcecuter::stopProcessForRestore() {
  std::shared_ptr<ProcessRun> run;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stoppedUpTo = impl_->generation;
    run = impl_->run;
  }
  if (run) (void)run->kill(SIGTERM);
}

}  // namespace tarsel
