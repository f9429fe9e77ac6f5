#pragma once
// WatchHarness: an FSWatcher on a thread of its own over an event source,
// delivering to a RunLoop that the test thread runs, and collecting records.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/enumeration/FSWatcher.h"
#include "platform/events/FakeFileSystemEvents.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {

// Runs a program with arguments as a child process and waits for it: the
// changes the watch tests look for are made by other processes.
inline void child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
}

struct WatchHarness : FSWatcherDelegate {
  explicit WatchHarness(std::shared_ptr<const ProcessTable> processes, pid_t own, std::vector<std::string> folders)
      : source(std::make_shared<FakeFileSystemEvents>()), watcher(services(source, processes, own, folders)) {
    watcher.setDelegate(this);
  }
  explicit WatchHarness(std::shared_ptr<FileSystemEvents> events, pid_t own = 0,
                        std::shared_ptr<const ProcessTable> processes = nullptr, std::vector<std::string> folders = {})
      : watcher(services(std::move(events), processes, own, std::move(folders))) {
    watcher.setDelegate(this);
  }
  ~WatchHarness() override {
    watcher.stopMonitoring();
    join();
    watcher.setDelegate(nullptr);
  }

  FSWatcher::Services services(std::shared_ptr<FileSystemEvents> events, std::shared_ptr<const ProcessTable> processes,
                         pid_t own, std::vector<std::string> folders) {
    FSWatcher::Services s;
    s.events = std::move(events);
    s.processes = std::move(processes);
    s.ownPid = own;
    s.ownProgramFolders = std::move(folders);
    s.deliveryLoop = &loop;
    return s;
  }

  void start() {
    thread = std::thread([this] { (void)watcher.startMonitoring(); });
    if (source) source->waitUntilRunning();
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  void eventOccured(const FSData& data) override { seen.push_back(data); }

  // Runs the delivery loop for what is posted now.
  std::vector<FSData> drain() {
    loop.runPending();
    auto out = std::move(seen);
    seen.clear();
    return out;
  }
  // Runs the delivery loop, appending records, until done() or 10 s.
  template <typename F>
  bool collectUntil(std::vector<FSData>& got, F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      loop.runFor(std::chrono::milliseconds(20));
      for (auto& s : seen) got.push_back(std::move(s));
      seen.clear();
      if (done()) return true;
    }
    return static_cast<bool>(done());
  }

  RunLoop loop{&test::realClock()};
  std::shared_ptr<FakeFileSystemEvents> source;
  FSWatcher watcher;
  std::thread thread;
  std::vector<FSData> seen;  // touched on the test thread only (the loop runs there)
};

}  // namespace tarsel::test
