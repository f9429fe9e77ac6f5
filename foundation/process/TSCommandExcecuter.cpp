/*
 * Runs a command as a child process, on the caller's thread (runStreaming, with runSync on top) or
 * on the runner's own thread (runAsync), and starts it again with new options when EngineRetryRule
 * finds a failure worth a retry. Each attempt copies the settings, registers its run, launches it,
 * pumps the pipes and clears the current run before the errors are judged. Settings, texts and the
 * retry count are shared under shell.mu. The listener is called through the gate with that lock
 * released.
 */
#include "foundation/process/TSCommandExcecuter.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/process/CallbackGate.h"
#include "foundation/process/EngineRetryRule.h"
#include "foundation/process/LineDecoder.h"
#include "foundation/process/RunnerShell.h"
#include "foundation/process/TextDecoding.h"

namespace tarsel {

namespace {
// Compared with the text after a whole chunk was added, so a piece can be larger than this.
constexpr size_t kPieceThreshold = 51200;

// "yyyy-MM-dd HH-mm-ss-SSS" in local time, then a sequence number so that two
// pieces written in one millisecond never share a name (and names sort in
// the order the pieces were written).
std::string pieceName(Clock::WallTime now, std::uint64_t sequence) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // 12345 ms since the epoch give 12 s for the calendar fields and 345 for the milliseconds in the
  // name.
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
  // A child may catch SIGTERM and take its time to end, so the process can still be there when a
  // stop returns.
  Impl(TSCommandExcecuter* o, Clock& cl, Spawner& sp) : gate(o, nullptr), shell(cl, sp, SIGTERM) {}

  std::optional<std::string> runSync(std::optional<std::string>* errorText, pid_t* pidOut);
  bool runStreaming(const std::function<void(std::string_view)>& output, const std::function<void()>& newAttempt,
                    std::optional<std::string>* errorText, pid_t* pidOut, bool* completed = nullptr);
  void runAsync(std::uint64_t gen, int type);
  void writePiece(std::vector<std::string>& written);
  EngineRetryPlan planRetry(EngineFailure failure) {
    MutexLock g(shell.mu);
    // Counted before the rule decides, so a plan that refuses the relaunch uses up a retry too.
    ++shell.retries;
    return EngineRetryRule::plan(arguments, failure, serverName, serverIP, accountPort);
  }

  bool mayRetry() const {
    MutexLock g(shell.mu);
    // With N retries allowed, a job makes at most N + 1 attempts, unless a new job resets the
    // count meanwhile.
    return shell.retries < EngineRetryRule::kMaxRetries;
  }
  // The command and its options, as the next attempt starts them.
  ProcessRunSpec specOfAttempt() const {
    // The copy is taken under the lock, so a setter called during a run touches the next attempt
    // and not the one under way.
    MutexLock g(shell.mu);
    ProcessRunSpec spec;
    spec.arguments.push_back(command);
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.environment = environment;
    spec.pipeStdout = spec.pipeStderr = true;
    if (runAs) {
      spec.runAs = runAs;
      spec.dieWithParent = true;
      spec.handedFiles = EngineArguments::handedFileOptions();
    }
    return spec;
  }

  CallbackGate<TSCommandExcecuter, TSCommandDelegate> gate;
  // Guarded by shell.mu: the settings and texts below.
  std::string command;
  // A retry overwrites these, so they hold the options of the latest attempt and not just what the
  // setter gave.
  std::vector<std::string> arguments;
  std::optional<ChildCredentials> runAs;
  // The server names and the port are read when a retry is planned; the child gets to see only the
  // command and `arguments`.
  std::string serverName, serverIP, accountPort, passwordText, listingFolder;
  std::optional<Environment> environment;
  bool showProgress = false;
  // Filled by the asynchronous runs; the synchronous ones hand their texts straight to the caller.
  std::string outText, errorText;
  // Goes on rising across attempts and jobs, so a later job does not start again at 1.
  std::uint64_t pieceSequence = 0;
  RunnerShell shell;  // last: its thread goes first, while the rest still stands
};

// Collects the output in memory and empties it before each retry, so the text comes from the last
// attempt alone. A child that ran but failed still gives its text: nullopt means a failed launch
// or bytes that are not UTF-8.
std::optional<std::string> TSCommandExcecuter::Impl::runSync(std::optional<std::string>* errorOut, pid_t* pidOut) {
  std::string out;
  if (!runStreaming([&](std::string_view bytes) { out.append(bytes); }, [&] { out.clear(); }, errorOut, pidOut))
    return std::nullopt;
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

// Returns false when an attempt cannot be launched and true once the last attempt was read to its
// end, however that ended. A caller that needs to know whether the child exited by itself with
// code 0 must look at `completed`.
bool TSCommandExcecuter::Impl::runStreaming(const std::function<void(std::string_view)>& output,
                                            const std::function<void()>& newAttempt,
                                            std::optional<std::string>* errorOut, pid_t* pidOut, bool* completed) {
  if (completed) *completed = false;
  std::uint64_t gen;
  {
    MutexLock g(shell.mu);
    gen = shell.beginJob();
  }
  for (;;) {
    const ProcessRunSpec spec = specOfAttempt();
    // The caller's thread waits for this run: a stop reaches it once it runs.
    std::shared_ptr<ProcessRun> processRun = shell.beginAttempt(std::nullopt);
    std::string failureText;
    Status started = shell.launch(*processRun, spec, "Engine", &failureText);
    if (!started) {
      // A stop that met the launch is no launch failure worth a trace, but the
      // caller still learns why there is no output.
      if (failureText.empty()) failureText = "Engine launch failed: " + started.message();
      if (errorOut) *errorOut = failureText;
      MutexLock g(shell.mu);
      shell.run.reset();
      return false;
    }
    if (pidOut) *pidOut = processRun->pid();
    // Raw bytes, decoded in one go after the pipes end, so a character split between two chunks
    // stays whole.
    std::string err;
    processRun->pumpPipes([&](OutputStream s, std::string_view bytes) {
      if (s == OutputStream::Stdout) {
        output(bytes);
      } else {
        err.append(bytes);
      }
    });
    // A stop that comes between two attempts finds no run to kill and leaves only its mark, so
    // both are asked.
    const bool stopped = processRun->killedByUs() || shell.stoppedSince(gen);
    const ExitStatus exit = processRun->exitStatus();
    if (completed) *completed = !stopped && exit.exited && exit.code == 0;
    {
      MutexLock g(shell.mu);
      shell.run.reset();
    }
    processRun.reset();
    EngineFailure failure;
    if (!err.empty()) {
      std::string text = decodeUtf8OrMacRoman(err);
      failure = EngineRetryRule::classify(text);
      if (errorOut) *errorOut = std::move(text);
    }
    if (!failure.any() || stopped || !mayRetry()) return true;
    EngineRetryPlan plan = planRetry(failure);
    if (!plan.relaunch) return true;
    // Withdraws what the failed attempt handed out: the error text here, the output through
    // newAttempt. That callback runs without shell.mu, so it may use the getters.
    if (errorOut) *errorOut = std::nullopt;
    newAttempt();
    MutexLock g(shell.mu);
    // The changed options stay in place after this job; commandArguments() returns them and a
    // later job starts with them.
    arguments = plan.options;
  }
}

// Moves the finished lines of outText into a new file and tells the listener. The text is cut out
// under the lock but written without it, so outStr() or a stop need not wait for the disk.
// `written` collects the paths, which a retry deletes.
void TSCommandExcecuter::Impl::writePiece(std::vector<std::string>& written) {
  std::string folder, piece;
  std::uint64_t seq;
  {
    MutexLock g(shell.mu);
    // Everything up to the last "\n" goes; the line still being written stays.
    size_t lastNl = outText.rfind('\n');
    // One long line without an end is not cut: it grows past the threshold and is looked at again
    // with the next chunk.
    if (lastNl == std::string::npos) return;
    piece = outText.substr(0, lastNl);
    // For "ab\ncd\nef" the last line end is at index 5: the piece is "ab\ncd", "ef" stays, and the
    // line end between them goes into neither.
    outText.erase(0, lastNl + 1);
    folder = listingFolder;
    seq = ++pieceSequence;
  }
  if (folder.empty()) return;
  std::error_code ec;
  // Only a folder made here gets mode 0700; one that exists keeps its own.
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  std::string path = (std::filesystem::path(folder) / pieceName(shell.clock().now(), seq)).string();
  Status st = writeFileAtomically(path, piece, 0644);
  if (!st) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace("Listing piece not written: " + st.message(), true);
    return;
  }
  written.push_back(path);
  // The listener may call outStr() or stopProcess(), which take shell.mu, so the lock must be free
  // here.
  gate.deliver([](TSCommandDelegate& d, TSCommandExcecuter& o) { d.readOutPut(o); });
}

// The body of a job on the runner's thread, with one turn of the loop per attempt. A failed launch
// is judged like a failed run and also leads to vexloTaskFinished, but a silenced job or a closed
// gate ends it without that call. Types 1 and 2 write pieces to the listing folder; with other
// values the whole output stays in outText.
void TSCommandExcecuter::Impl::runAsync(std::uint64_t gen, int type) {
  if (gate.closed()) return;
  for (;;) {
    {
      MutexLock g(shell.mu);
      outText.clear();
      errorText.clear();
    }
    const ProcessRunSpec spec = specOfAttempt();
    // Passing the generation lets a stop reach a job still in the queue: with jobs 4 and 5
    // waiting, a stop marks 5 and neither launches.
    std::shared_ptr<ProcessRun> processRun = shell.beginAttempt(gen);
    std::vector<std::string> piecesOfThisAttempt;
    std::string failureText;
    Status started = shell.launch(*processRun, spec, "Engine", &failureText);
    if (started) {
      LineDecoder outLines, errLines;
      int chunks = 0;
      processRun->pumpPipes([&](OutputStream s, std::string_view bytes) {
        // Counts the chunks of both streams together. Chunk 200 pauses 10 ms when it is output and
        // 100 ms when it is error text, while chunk 100 pauses only for output.
        ++chunks;
        if (s == OutputStream::Stdout) {
          std::string text = outLines.feed(bytes);
          bool full;
          {
            MutexLock g(shell.mu);
            outText += text;
            // A text of 51199 bytes waits and one of 51200 is cut. What remains when the child
            // ends is not written but left for the listener to fetch.
            full = (type == 1 || type == 2) && outText.size() >= kPieceThreshold;
          }
          // Called after the block above has let go of shell.mu, because writePiece locks it
          // again.
          if (full) writePiece(piecesOfThisAttempt);
          if (chunks % 100 == 0) shell.pause(std::chrono::milliseconds(10));
        } else {
          std::string text = errLines.feed(bytes);
          {
            MutexLock g(shell.mu);
            errorText += text;
          }
          if (chunks % 200 == 0) shell.pause(std::chrono::milliseconds(100));
        }
      });
      MutexLock g(shell.mu);
      // The decoders may still hold an unfinished end; without this step a last line with no line
      // end would be lost.
      outText += outLines.takeRemainder();
      errorText += errLines.takeRemainder();
    } else if (!failureText.empty()) {
      MutexLock g(shell.mu);
      // Stands in for the child's error text, so the listener reads it through errorStr(). A stop
      // before the launch leaves failureText empty and adds nothing.
      errorText = failureText + "\n";
    }
    std::string errors;
    {
      MutexLock g(shell.mu);
      shell.run.reset();
      errors = errorText;
    }
    const bool silenced = shell.silencedSince(gen);
    // Must be read before the reset below, which gives up the run object that killedByUs() asks.
    const bool stopped = processRun->killedByUs() || shell.stoppedSince(gen);
    processRun.reset();  // the process handle, and a private argument file with it
    if (silenced || gate.closed()) return;
    if (started) shell.pause(RunnerShell::kHalt);

    EngineFailure failure = EngineRetryRule::classify(errors);
    if (failure.any() && !stopped && mayRetry()) {
      EngineRetryPlan plan = planRetry(failure);
      if (plan.relaunch) {
        // The next attempt lists everything again: what this one wrote goes.
        for (const auto& p : piecesOfThisAttempt) ::unlink(p.c_str());
        // The lock ends with this block, so it is free again when the next turn of the loop takes
        // it.
        MutexLock g(shell.mu);
        arguments = plan.options;
        continue;
      }
    }
    shell.pause(RunnerShell::kEndPause);
    // The listener may destroy the executer inside this call, so nothing of the owner is used
    // after it.
    gate.deliver([](TSCommandDelegate& d, TSCommandExcecuter& o) { d.vexloTaskFinished(o); });
    return;
  }
}

TSCommandExcecuter::TSCommandExcecuter(Clock& clock, Spawner& spawner)
    : impl_(std::make_shared<Impl>(this, clock, spawner)) {}

// Shuts the shell down by hand: a job in progress holds its own share of Impl, so letting go of
// impl_ alone would leave the child running.
TSCommandExcecuter::~TSCommandExcecuter() { impl_->shell.shutdown(impl_->gate); }

// Writes a locked setter and getter. The getter returns a copy, as a reference would be read after
// the lock is gone.
#define TARSEL_FIELD(setter, getter, field)        \
  void TSCommandExcecuter::setter(std::string v) { \
    MutexLock g(impl_->shell.mu);                  \
    impl_->field = std::move(v);                   \
  }                                                \
  std::string TSCommandExcecuter::getter() const { \
    MutexLock g(impl_->shell.mu);                  \
    return impl_->field;                           \
  }
// Mind the second pair: setVexloServerIP fills serverName, and setServerIP fills serverIP. The
// retry rule gets both as separate values.
TARSEL_FIELD(setCommandString, commandString, command)
TARSEL_FIELD(setVexloServerIP, VexloServerIP, serverName)
TARSEL_FIELD(setServerIP, serverIP, serverIP)
TARSEL_FIELD(setPassword, password, passwordText)
#undef TARSEL_FIELD

void TSCommandExcecuter::setEnvironment(Environment environment) {
  MutexLock g(impl_->shell.mu);
  impl_->environment = std::move(environment);
}

void TSCommandExcecuter::setRunAs(std::optional<ChildCredentials> credentials) {
  MutexLock g(impl_->shell.mu);
  impl_->runAs = std::move(credentials);
}

void TSCommandExcecuter::setCommandArguments(std::vector<std::string> arguments) {
  MutexLock g(impl_->shell.mu);
  impl_->arguments = std::move(arguments);
}
std::vector<std::string> TSCommandExcecuter::commandArguments() const {
  MutexLock g(impl_->shell.mu);
  return impl_->arguments;
}
void TSCommandExcecuter::setAccountPort(std::string portOption) {
  MutexLock g(impl_->shell.mu);
  impl_->accountPort = std::move(portOption);
}
void TSCommandExcecuter::shouldShowprogress(bool on) {
  MutexLock g(impl_->shell.mu);
  impl_->showProgress = on;
}
void TSCommandExcecuter::setDelegate(TSCommandDelegate* delegate) { impl_->gate.setListener(delegate); }
void TSCommandExcecuter::setListingPath(std::optional<std::string> folder) {
  // nullopt keeps the folder set before; an empty string replaces it.
  if (!folder) return;
  MutexLock g(impl_->shell.mu);
  impl_->listingFolder = std::move(*folder);
}
std::string TSCommandExcecuter::listingFolderPath() const {
  MutexLock g(impl_->shell.mu);
  return impl_->listingFolder;
}

std::optional<std::string> TSCommandExcecuter::excecute(std::optional<std::string>* errorText, pid_t* pid) {
  return impl_->runSync(errorText, pid);
}
bool TSCommandExcecuter::excecuteStreaming(const std::function<void(std::string_view)>& output,
                                           const std::function<void()>& newAttempt,
                                           std::optional<std::string>* errorText, pid_t* pid, bool* completed) {
  return impl_->runStreaming(output, newAttempt, errorText, pid, completed);
}
// Takes the same path as excecute, retries included, so the command must bear being started more
// than once.
std::optional<std::string> TSCommandExcecuter::excecuteForDelete(std::optional<std::string>* errorText, pid_t* pid) {
  return impl_->runSync(errorText, pid);
}

void TSCommandExcecuter::performAsynchronousExecutionFor(int type, std::optional<std::string> folder) {
  std::uint64_t gen;
  {
    MutexLock g(impl_->shell.mu);
    // Taken here and not on the runner's thread, so a stop right after this call already covers
    // the job.
    gen = impl_->shell.beginJob();
    if (folder) impl_->listingFolder = std::move(*folder);
  }
  // The job shares ownership of Impl, which must last until runAsync returns even if a callback
  // destroys the executer.
  std::shared_ptr<Impl> impl = impl_;
  impl_->shell.post([impl, gen, type] { impl->runAsync(gen, type); });
}

std::string TSCommandExcecuter::outStr() const {
  MutexLock g(impl_->shell.mu);
  return impl_->outText;
}
std::string TSCommandExcecuter::errorStr() const {
  MutexLock g(impl_->shell.mu);
  return impl_->errorText;
}
int TSCommandExcecuter::retryCount() const { return impl_->shell.retryCount(); }

// Also false between two attempts and in the pause before vexloTaskFinished, so false does not
// mean that the job is over.
bool TSCommandExcecuter::isRunning() const { return impl_->shell.processRunning(); }
pid_t TSCommandExcecuter::processId() const {
  MutexLock g(impl_->shell.mu);
  return impl_->shell.run ? impl_->shell.run->pid() : 0;
}

// Silences the job as well, so no vexloTaskFinished follows; after stopProcessForRestore the
// listener can still get that call.
void TSCommandExcecuter::stopProcess() { (void)impl_->shell.stop(true); }
void TSCommandExcecuter::stopProcessForRestore() { (void)impl_->shell.stop(false); }

}  // namespace tarsel
