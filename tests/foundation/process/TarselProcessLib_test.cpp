#include "foundation/process/TarselProcessLib.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process/EngineArguments.h"
#include "tests/foundation/process/RunnerFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

using std::chrono::milliseconds;
using Args = std::vector<std::string>;

class TarselProcessLibTest : public ::testing::Test, public TarselProcessLibController, protected test::RunnerFixture {
 protected:
  // The operation folder, as the daemon makes it.
  void SetUp() override { std::filesystem::create_directories(root.at("op")); }

  void updateProgress(const std::string& text, TarselProcessLib&) override { rec.output(text); }
  void getError(const std::string& text, TarselProcessLib&) override { rec.error(text); }
  void processFinishedOfEngine(TarselProcessLib& r) override {
    rec.finished();
    // Taken out before the call, so that a run started inside the hook does not set it off again
    // when it ends.
    if (onFinish) std::exchange(onFinish, nullptr)(r);
  }
  void cleanUpSection() override { rec.event("cleanUpSection"); }

  // Called once, inside the next end call, on the runner's thread.
  std::function<void(TarselProcessLib&)> onFinish;

  std::string op(const std::string& name) const { return root.at("op/" + name); }

  // Source files a.txt, b.txt, ... and their list.
  std::string makeList(int files, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries;
    for (int i = 0; i < files; ++i)
      entries.push_back(world.addSourceFile("Users/alice/file-" + std::to_string(i) + ".txt",
                                            "content of file " + std::to_string(i)));
    // These names get no source file, so the engine reports them as missing.
    for (const auto& e : extra) entries.push_back(e);
    return world.writeList("op/File_1", entries);
  }

  Args backupOptions(const std::string& list, const std::string& destination = "alice@backup.example::home/") {
    // The --o and --e paths must be the ones runner() gives to setOutDataText and
    // setErrorDataText, or the runner would read other files than the engine writes. The port and
    // the destination stand last because lastTwo() and the retry checks look for them there.
    return {"--files-from=" + list, "--o=" + op("OutData_1.txt"), "--e=" + op("ErrorData_1.txt"),
            "--relative",           "--xml-output",                "--add-progress",
            "--chk-cancel=" + op("intCancel"), "--bw-file=" + op("MVThrottle"), world.sourceRoot(),
            "--port=443",           destination};
  }

  std::unique_ptr<TarselProcessLib> runner(const Args& options, const std::string& faults = "") {
    auto r = std::make_unique<TarselProcessLib>(this, *clock, test::realSpawner());
    Args args{test::kovraPath()};
    args.insert(args.end(), options.begin(), options.end());
    r->setArguments(args);
    r->setEnvironment(world.environment(faults));
    r->setOutDataText(op("OutData_1.txt"));
    r->setErrorDataText(op("ErrorData_1.txt"));
    // A retry after a name failure looks for this name in the destination and puts the server IP
    // in its place. Tests with another host in the destination set it again.
    r->setServerName("backup.example");
    r->setServerIP("127.0.0.1");
    return r;
  }

  void writeControl(const std::string& name, const std::string& value) { root.writeFile("op/" + name, value); }

  // Picks out the port option and the destination, the two options a retry changes. The invocation
  // must have at least two options, otherwise the range would begin before the list.
  static Args lastTwo(const nlohmann::json& invocation) {
    auto options = invocation["options"].get<Args>();
    return Args(options.end() - 2, options.end());
  }

};

TEST_F(TarselProcessLibTest, BackupRecordsReachTheControllerAsCompleteLines) {
  auto r = runner(backupOptions(makeList(3, {"/Users/alice/missing.txt"})));
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto lines = rec.outputLines();
  // Four names were listed, but the missing one gives an error line and no record.
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind("<item ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("fname=\"Users/alice/file-" + std::to_string(i) + ".txt\""), std::string::npos);
  }
  EXPECT_EQ(rec.allErrors(),
            "SFERROR [" + world.sourceRoot() + "/Users/alice/missing.txt], : No such file or directory\n");
  EXPECT_EQ(r->terminationStatus(), 23);
  EXPECT_FALSE(r->isRunning());
  // The engine's files are removed after the run; the copies are on the server.
  EXPECT_FALSE(root.exists("op/OutData_1.txt"));
  EXPECT_FALSE(root.exists("op/ErrorData_1.txt"));
  EXPECT_TRUE(std::filesystem::exists(world.serverFile("alice", "Users/alice/file-2.txt")));
}

TEST_F(TarselProcessLibTest, NameFailureIsRetriedOnceWithServerAddressAndPlainPort) {
  auto r = runner(backupOptions(makeList(2)), "getaddrinfo");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(lastTwo(runs[0]), (Args{"--port=443", "alice@backup.example::home/"}));
  // After a name failure both change: port 443 becomes 4437 and backup.example becomes 127.0.0.1.
  EXPECT_EQ(lastTwo(runs[1]), (Args{"--port=4437", "alice@127.0.0.1::home/"}));
  EXPECT_EQ(r->retryCount(), 1);
  // Two files give two records, so the failed attempt added none.
  EXPECT_EQ(rec.outputLines().size(), 2u);
  EXPECT_EQ(rec.allErrors().find("getaddrinfo"), std::string::npos) << "retry texts are kept back";
  EXPECT_EQ(rec.finishes(), 1);
}

TEST_F(TarselProcessLibTest, NetworkFailureIsRetriedOnThePlainPortOnly) {
  auto r = runner(backupOptions(makeList(1)), "network");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 2u);
  // The name was resolved this time, so the host stays and only the port changes.
  EXPECT_EQ(lastTwo(runs[1]), (Args{"--port=4437", "alice@backup.example::home/"}));
  EXPECT_EQ(rec.outputLines().size(), 1u);
}

TEST_F(TarselProcessLibTest, NameFailureTextSplitAcrossReadsIsStillRecognised) {
  // Each line reaches the file in two halves with a pause between, so reads
  // see "kovra: getad" and "drinfo..." apart.
  auto r = runner(backupOptions(makeList(1), "alice@127.0.0.1::home/"),
                  "error=kovra: getaddrinfo: 127.0.0.1: temporary failure;split-lines=40");
  r->setServerName("127.0.0.1");
  r->setServerIP("127.0.0.2");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(lastTwo(runs[1]), (Args{"--port=4437", "alice@127.0.0.2::home/"}));
  // Both halves are looked for, because the first could have been handed on before the second
  // arrived and made the text recognisable.
  EXPECT_EQ(rec.allErrors().find("getad"), std::string::npos);
  EXPECT_EQ(rec.allErrors().find("drinfo"), std::string::npos);
}

TEST_F(TarselProcessLibTest, StoppedRunIsNeverRetriedWhateverTextItLeft) {
  // The engine reports a name failure, then stops answering; we stop it.
  auto r = runner(backupOptions(makeList(2), "alice@127.0.0.1::home/"),
                  "error=kovra: getaddrinfo: lookup failed;hang-after=0");
  r->setServerName("127.0.0.1");
  r->startProcess();
  // The engine's error file shows that it has started, so the stop meets a live process and not a
  // run still to be launched.
  ASSERT_TRUE(test::eventually([&] { return root.exists("op/ErrorData_1.txt"); }));
  r->stopProcess();
  ASSERT_TRUE(rec.waitForFinish());
  EXPECT_EQ(world.invocationCount(), 1u);
  EXPECT_EQ(r->retryCount(), 0);
  EXPECT_EQ(r->terminationStatus(), SIGKILL);
}

TEST_F(TarselProcessLibTest, CancelledRunIsNeverRetried) {
  auto r = runner(backupOptions(makeList(1)), "network");
  // The flag does not prevent the launch: the engine still runs once, and only the retry that a
  // network failure would bring is left out.
  r->setIsCancelled(true);
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  EXPECT_EQ(world.invocationCount(), 1u);
}

TEST_F(TarselProcessLibTest, RetriesAreCountedPerRunNotPerRunner) {
  // Every attempt reports a network failure: three retries, then the end.
  auto r = runner(backupOptions(makeList(1)), "error=kovra: connect: Network is unreachable");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish(1));
  EXPECT_EQ(world.invocationCount(), 4u);
  EXPECT_EQ(r->retryCount(), 3);
  // A new run on the same runner has its own three retries.
  Args args{test::kovraPath()};
  auto options = backupOptions(world.writeList("op/File_1", {"/Users/alice/file-0.txt"}));
  args.insert(args.end(), options.begin(), options.end());
  r->setArguments(args);
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish(2));
  // Four more attempts make eight. A count carried over from the first run would already stand at
  // three, and the second run would end after one attempt, with five in all.
  EXPECT_EQ(world.invocationCount(), 8u);
}

TEST_F(TarselProcessLibTest, CancelFileStopsTheEngineMidRun) {
  writeControl("intCancel", "1");
  // The slowed engine needs long enough for its 20 files that the change of the control file falls
  // in the middle of the run.
  auto r = runner(backupOptions(makeList(20)), "slow=30");
  r->startProcess();
  ASSERT_TRUE(rec.waitForLines(1));
  writeControl("intCancel", "3");
  ASSERT_TRUE(rec.waitForFinish());
  EXPECT_LT(rec.outputLines().size(), 20u);
  // Nobody called a stop on the runner: the engine saw the 3 and ended with status 20, where a
  // kill would have left SIGKILL's number, 9.
  EXPECT_EQ(r->terminationStatus(), 20);
  EXPECT_EQ(world.invocationCount(), 1u);
}

// Counts the times a file is read to its end and closed (inotify), so a test
// knows that a process has looked at it, however slow the machine is.
class ReadsOfFile {
 public:
  // The file must already exist, since a watch cannot be put on a missing path, and reads made
  // before this point are not counted. IN_CLOSE_NOWRITE reports the closing of files that were
  // opened for reading only, so a test's own writes to the file do not add to the count.
  explicit ReadsOfFile(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE);
  }
  ~ReadsOfFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor; a copy would close it a second time.
  ReadsOfFile(const ReadsOfFile&) = delete;
  ReadsOfFile& operator=(const ReadsOfFile&) = delete;
  // True once the file has been closed after reading `count` times in all;
  // false when that has not happened within `limit`.
  bool waitFor(int count, milliseconds limit = milliseconds(30'000)) {
    // Real time, not the fixture's virtual clock, because the limit is for another process on a
    // real machine.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The count runs on from earlier calls, so `count` is a total since the watch was set and not
    // a number of further reads.
    while (reads_ < count) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      // Without a descriptor no event can come, so the wait fails at once instead of using up the
      // limit.
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Zero means the time is up, a negative value an error or an interrupting signal. Either way
      // the deadline test above decides whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // The events are read in place through a cast pointer, so the buffer must be aligned for
      // them.
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // One read can return several events. If it fails, n is -1 and the loop is skipped.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_CLOSE_NOWRITE) ++reads_;
        // An event is followed by len bytes of name. For a watch on a single file len is 0, so the
        // step is 16 bytes, and a read of 32 bytes holds two events.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  int reads_ = 0;
};

TEST_F(TarselProcessLibTest, PauseFileHoldsTheEngineUntilResumed) {
  // This has to be written before the watch is set and before the engine starts, or the first file
  // might be copied unpaused.
  writeControl("MVThrottle", "-1");
  ReadsOfFile throttleReads(op("MVThrottle"));
  auto r = runner(backupOptions(makeList(3)));
  r->startProcess();
  // The engine reads the file before its first file and, paused, again every
  // few milliseconds: a third read means it has been held there.
  ASSERT_TRUE(throttleReads.waitFor(3));
  // The held engine has written no record yet, although the run is under way.
  EXPECT_EQ(root.readFile("op/OutData_1.txt"), "");
  EXPECT_TRUE(rec.outputLines().empty());
  EXPECT_TRUE(r->isRunning());
  writeControl("MVThrottle", "100");
  ASSERT_TRUE(rec.waitForFinish());
  EXPECT_EQ(rec.outputLines().size(), 3u);
}

TEST_F(TarselProcessLibTest, ArgumentFileModeRewritesTheFileForTheRetry) {
  Args options = backupOptions(makeList(1));
  // Put at the front so that the port and the destination remain the last two options.
  options.insert(options.begin(), "--pvt-key=a2V5");
  const std::string argFile = op("ArgData_1.txt");
  ASSERT_TRUE(EngineArguments::writeArgumentFile(argFile, options).isOk());
  auto r = runner({}, "getaddrinfo");
  Args args{test::kovraPath()};
  args.insert(args.end(), options.begin(), options.end());
  // In this mode the runner gets the full options as well as the file that holds them, with the
  // file's path last. The check of argv below shows that the engine is given only the file.
  args.push_back(argFile);
  r->setArguments(args);
  r->setIsUtf8Commnd(true);
  r->setArgDataText(argFile);
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    // The retry uses the same path, so the new port and host must have been written into the file
    // itself, and its mode has to be 0600 again.
    EXPECT_EQ(run["argv"].get<Args>(), Args{"--utf8-cmd=" + argFile});
    EXPECT_EQ(run["argumentFileMode"], "0600");
  }
  EXPECT_EQ(runs[1]["options"][0], "--pvt-key=a2V5");
  EXPECT_EQ(lastTwo(runs[1]), (Args{"--port=4437", "alice@127.0.0.1::home/"}));
  EXPECT_FALSE(std::filesystem::exists(argFile)) << "removed after the run";
}

TEST_F(TarselProcessLibTest, SecretOptionsNeverStandOnTheCommandLine) {
  Args options = backupOptions(makeList(1));
  options.insert(options.begin(), {"--password-file=c2VjcmV0", "--proxy=bob:pr0xy@proxy.lan:3128"});
  auto r = runner(options);
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto runs = world.invocations();
  ASSERT_EQ(runs.size(), 1u);
  auto argv = runs[0]["argv"].get<Args>();
  // Neither the password nor the proxy login is visible in a process list: the one argument names
  // a file readable by its owner alone, inside a folder closed to others.
  ASSERT_EQ(argv.size(), 1u);
  ASSERT_EQ(argv[0].rfind("--utf8-cmd=", 0), 0u);
  EXPECT_EQ(runs[0]["argumentFileMode"], "0600");
  EXPECT_EQ(runs[0]["argumentFolderMode"], "0700");
  // The engine read back from the file the same options in the same order.
  EXPECT_EQ(runs[0]["options"].get<Args>(), options);
  // "--utf8-cmd=" is 11 characters long; the rest is the path.
  const std::string file = argv[0].substr(11);
  // The parent is tested, since the runner made a folder for this file and the folder has to go
  // too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path())) << "removed after the run";
  EXPECT_EQ(rec.outputLines().size(), 1u);
}

TEST_F(TarselProcessLibTest, LastLineWithoutNewlineIsDeliveredAtTheEnd) {
  auto r = runner(backupOptions(makeList(2)), "no-final-newline");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto lines = rec.outputLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("file-1.txt"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "/>");
}

TEST_F(TarselProcessLibTest, CrashMidLineHandsOnTheFragmentAndTheSignal) {
  auto r = runner(backupOptions(makeList(3)), "crash-after=1");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  auto lines = rec.outputLines();
  // One whole record and half of the next make two lines. The half is passed on although no
  // newline ever followed it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "/>");
  EXPECT_NE(lines[1].substr(lines[1].size() - 2), "/>") << "the half-written record, for the parser to reject";
  EXPECT_EQ(r->terminationStatus(), SIGABRT);
}

TEST_F(TarselProcessLibTest, InvalidUtf8OutputIsReadAsMacRoman) {
  // With no files listed, the record the fault asks for is the only one.
  auto r = runner(backupOptions(makeList(0)), "invalid-utf8");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  // In Mac Roman é is the single byte 8E, which cannot stand alone in UTF-8. The controller gets
  // it converted to C3 A9.
  EXPECT_NE(rec.allOutput().find("fname=\"Users/old/caf\xC3\xA9.txt\""), std::string::npos) << rec.allOutput();
}

TEST_F(TarselProcessLibTest, LinesSplitAcrossReadsArriveWhole) {
  auto r = runner(backupOptions(makeList(3)), "split-lines=30;error=IOERROR [/Users/x], : Permission denied");
  r->startProcess();
  ASSERT_TRUE(rec.waitForFinish());
  test::expectSplitLinesArrivedWhole(rec, 3, "IOERROR [/Users/x], : Permission denied\n");
}

TEST_F(TarselProcessLibTest, DestroyingTheRunnerKillsTheEngineAndSilencesIt) {
  auto r = runner(backupOptions(makeList(1)), "hang-after=0");
  r->startProcess();
  pid_t pid = 0;
  // Waits for a real process id, so that destroying the runner has a live engine to kill.
  ASSERT_TRUE(test::eventually([&] { return (pid = r->processId()) > 0; }));
  r.reset();
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so the call fails only once the engine has also been reaped.
  EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }));
  // The destructor waited for the runner's job: nothing can be told after it.
  EXPECT_EQ(rec.finishes(), 0);
}

TEST_F(TarselProcessLibTest, StopBeforeTheLaunchMeansNoLaunchAndTellsTheCleanUp) {
  // What each stop does when the engine has no process yet: no launch, the
  // end of the run, and (but for the deduplication's stop) the clean-up call.
  struct Case {
    const char* stop;
    // The stop to try, called through a member pointer so that the three kinds share one test
    // body.
    void (TarselProcessLib::*call)();
    size_t cleanUps;
  };
  const Case cases[] = {{"stopProcess", &TarselProcessLib::stopProcess, 1},
                        {"stopProcessForRestore", &TarselProcessLib::stopProcessForRestore, 1},
                        {"stopProcessForDedup", &TarselProcessLib::stopProcessForDedup, 0}};
  const Args options = backupOptions(makeList(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    const int finishesBefore = rec.finishes();
    const size_t runsBefore = world.invocationCount();
    // The recorder lives through the whole loop, so the counts are compared as differences.
    // cleanUpSection is the only event this fixture records.
    const size_t cleanUpsBefore = rec.events().size();
    auto r = runner(options);
    // Copied before the first run starts, for the hook to set again.
    const Args args = r->arguments();
    // Inside the first run's end call the runner's thread is busy: the second
    // run is stopped before its job can launch anything.
    onFinish = [&](TarselProcessLib& runner) {
      runner.setArguments(args);
      runner.startProcess();
      (runner.*c.call)();
    };
    r->startProcess();
    // Two ends per round: the first run's own, and that of the run stopped before its launch.
    ASSERT_TRUE(rec.waitForFinish(finishesBefore + 2));
    EXPECT_EQ(world.invocationCount(), runsBefore + 1);
    EXPECT_EQ(rec.events().size() - cleanUpsBefore, c.cleanUps);
    EXPECT_EQ(r->retryCount(), 0);
    EXPECT_EQ(r->processId(), 0);
    EXPECT_FALSE(r->isRunning());
  }
  EXPECT_EQ(rec.allErrors(), "") << "a stop before the launch is no launch failure";
}

// A controller that lets go of its runner when told the run is over.
class SelfReleasingController : public TarselProcessLibController {
 public:
  void updateProgress(const std::string&, TarselProcessLib&) override {}
  void getError(const std::string&, TarselProcessLib&) override {}
  void processFinishedOfEngine(TarselProcessLib&) override {
    // From here on the reference passed in refers to a destroyed object and must not be touched.
    // The reset comes before the finish is recorded, because the test thread wakes on that and
    // then expects the pointer to be null.
    runner.reset();
    rec.finished();
  }
  std::unique_ptr<TarselProcessLib> runner;
  test::Recorder rec;
};

TEST_F(TarselProcessLibTest, ControllerMayDestroyTheRunnerInsideItsCallback) {
  SelfReleasingController c;
  c.runner = std::make_unique<TarselProcessLib>(&c, *clock, test::realSpawner());
  Args args{test::kovraPath()};
  auto options = backupOptions(makeList(1));
  args.insert(args.end(), options.begin(), options.end());
  // Set up by hand, since the fixture's runner() would make the fixture the controller. No server
  // name or address is given, as no failure and so no retry is asked for.
  c.runner->setArguments(args);
  c.runner->setEnvironment(world.environment());
  c.runner->setOutDataText(op("OutData_1.txt"));
  c.runner->setErrorDataText(op("ErrorData_1.txt"));
  c.runner->startProcess();
  ASSERT_TRUE(c.rec.waitForFinish());
  EXPECT_EQ(c.runner, nullptr);
}

}  // namespace
}  // namespace tarsel
