#pragma once
// A coordinator with real controllers in a temporary root (users alice 1000
// and bob 1001), a virtual clock, a main queue of its own and managers the
// test finishes by hand.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include "daemon/core/CurrentJobsFile.h"
#include "daemon/operations/TarselCoreOperationsCoordinator.h"
#include "daemon/operations/TarselCoreOperationStatsModel.h"
#include "daemon/operations/TarselIntercativeBackupOperationController.h"
#include "daemon/operations/TarselInteractiveRestoreOperationController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

// Runs until the test finishes it (or at once with `immediate`).
class ScriptedManager : public CoreOperationManager {
 public:
  explicit ScriptedManager(bool immediate) : immediate_(immediate) {}
  void setControllerDelegate(std::weak_ptr<TarselCoreOperationManagerProtocols> d) override { delegate_ = d; }
  void startOperationExecutionWithDetails(const OperationStartRequest&) override {
    if (auto d = delegate_.lock()) d->operationDidStart();
    std::int32_t status = 0;
    if (!immediate_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return finish_.has_value(); });
      status = *finish_;
    }
    TarselCoreOperationStatsModel stats;
    if (auto d = delegate_.lock()) d->operationDidCompleteWithStatus(status, TarselOperationCompletionData{stats});
  }
  void finish(std::int32_t status) {
    std::lock_guard lock(mu_);
    if (!finish_) finish_ = status;
    cv_.notify_all();
  }
  void pauseOperation() override { ++pauses; }
  void resumeOperation() override { ++resumes; }
  void cancelOperation() override {
    ++cancels;
    finish(3);
  }
  void resetBandwidthThrottle() override { ++throttles; }
  Value getLastProgressDictionary() override { return Value::makeDictionary({}); }
  std::map<std::string, std::string> engineArguments() const override { return arguments; }
  std::map<std::string, std::string> arguments;  // set before finish()
  std::atomic<int> pauses{0}, resumes{0}, cancels{0}, throttles{0};

 private:
  const bool immediate_;
  std::weak_ptr<TarselCoreOperationManagerProtocols> delegate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::int32_t> finish_;
};

class CoordinatorWorld {
 public:
  CoordinatorWorld() : clock(VirtualClock::defaultStart()), mainQueue("coordinator-main", &clock) {
    ::chmod(root.path().c_str(), 0755);
    root.addUser("alice", 1000, 1000);
    root.addUser("bob", 1001, 1001);
    // Homes belong to their users, as on a machine.
    ::chown(root.at("home/alice").c_str(), 1000, 1000);
    ::chown(root.at("home/bob").c_str(), 1001, 1001);
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));
    jobs = std::make_unique<CurrentJobsFile>(root.at("var/lib/tarsel/CurrentJobs.plist"));
    TarselCoreOperationsCoordinator::Seams s;
    s.clock = &clock;
    s.currentJobs = jobs.get();
    s.makeController = [this](const OperationStartRequest& r) -> std::shared_ptr<TarselCoreOperationMainController> {
      if (isRestoreOperation(r.operationType)) return std::make_shared<TarselInteractiveRestoreOperationController>(env(), coordinator.get());
      return std::make_shared<TarselIntercativeBackupOperationController>(env(), coordinator.get());
    };
    s.postToMain = [this](std::function<void()> work) {
      if (!closing) mainQueue.async(std::move(work));
    };
    coordinator = std::make_unique<TarselCoreOperationsCoordinator>(std::move(s));
  }
  ~CoordinatorWorld() {
    closing = true;  // parked starts are dropped from here on
    for (auto& m : managersSnapshot()) m->finish(0);
    mainQueue.sync([] {});
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
  }

  CoreOperationEnvironment env() {
    CoreOperationEnvironment e;
    e.clock = &clock;
    e.sendProgress = [this](const Value& m, const std::string&, bool) {
      std::lock_guard lock(mu);
      frames.push_back(m);
    };
    e.profileAccount = [this](const std::string& profile) { return accounts.byName(profile); };
    e.makeManager = [this](const CoreOperationManagerInputs& in) -> std::shared_ptr<CoreOperationManager> {
      const auto kind = in.kind;
      {
        std::lock_guard lock(mu);
        inputs.push_back(in);
        inputs.back().request = nullptr;  // valid only during the call
      }
      auto m = std::make_shared<ScriptedManager>(immediate);
      std::lock_guard lock(mu);
      managers.push_back(m);
      kinds.push_back(kind);
      return m;
    };
    // Follow-ups of other layers, recorded.
    e.notifyDaemonWithOpCode = [this](const std::string& code, const Value&, const std::string& user,
                                      const std::string& profile) { followUp(code + " " + user + " " + profile); };
    e.uploadLocalBackupQuota = [this](const std::string& user, const std::string& profile) {
      followUp("localQuota " + user + " " + profile);
    };
    e.setIsPowerOffAfterScheduleJobCompletion = [this](bool off) { followUp(off ? "powerOff 1" : "powerOff 0"); };
    e.launchThread = [this](std::function<void()> work) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(work));
    };
    return e;
  }
  std::vector<std::shared_ptr<ScriptedManager>> managersSnapshot() {
    std::lock_guard lock(mu);
    return managers;
  }
  std::shared_ptr<ScriptedManager> manager(std::size_t i) {
    std::shared_ptr<ScriptedManager> m;
    eventually([&] {
      std::lock_guard lock(mu);
      if (managers.size() > i) m = managers[i];
      return m != nullptr;
    });
    return m;
  }
  std::size_t managerCount() {
    std::lock_guard lock(mu);
    return managers.size();
  }
  Value jobsFile() const { return jobs->read(); }
  void followUp(const std::string& what) {
    std::lock_guard lock(mu);
    followUps.push_back(what);
  }
  std::vector<std::string> followUpsSnapshot() {
    std::lock_guard lock(mu);
    return followUps;
  }
  CoreOperationManagerInputs input(std::size_t i) {
    std::lock_guard lock(mu);
    return inputs.at(i);
  }
  std::vector<Value> framesSnapshot() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::string trace() const { return root.readFile("var/lib/tarsel/logs/InteractiveTrace.log"); }

  Value start(const std::string& user, const std::string& profile, int type, int detailed, int startType = 0) {
    return Value::makeDictionary({{"userName", Value(user)},
                                  {"profileName", Value(profile)},
                                  {"operationType", Value(type)},
                                  {"operationDetailedType", Value(detailed)},
                                  {"operationStartType", Value(startType)},
                                  {"actionType", Value(0)},
                                  {"operationData", Value::makeDictionary({{"restoreLocation",
                                                                             Value(root.at("home/" + profile + "/Restored"))}})}});
  }

  TempRoot root;
  // Driven by hand: stepped from one waiting deadline to the next on a thread
  // of its own (a start that waits for its slot), unless a test resets
  // `stepper` to move time itself.
  VirtualClock clock;
  std::optional<BackgroundClockDriver> stepper{std::in_place, clock};
  DispatchQueue mainQueue;
  RealAccounts accounts;
  std::unique_ptr<CurrentJobsFile> jobs;
  std::unique_ptr<TarselCoreOperationsCoordinator> coordinator;
  bool immediate = false;
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::vector<Value> frames;
  std::vector<std::shared_ptr<ScriptedManager>> managers;
  std::vector<CoreOperationManager::Kind> kinds;
  std::vector<CoreOperationManagerInputs> inputs;
  std::vector<std::string> followUps;
  std::vector<std::thread> threads;
};

}  // namespace tarsel::test
