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

#include "daemon/core/accounts/CurrentJobsFile.h"
#include "daemon/operations/TarselCoreOperationsCoordinator.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "daemon/operations/controllers/TarselIntercativeBackupOperationController.h"
#include "daemon/operations/controllers/TarselInteractiveRestoreOperationController.h"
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
  // The controller, for a test that plays the manager's calls.
  std::shared_ptr<TarselCoreOperationManagerProtocols> delegate() const { return delegate_.lock(); }
  void startOperationExecutionWithDetails(const OperationStartRequest&) override {
    if (auto d = delegate_.lock()) d->operationDidStart();
    ++starts;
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
  EngineOptions engineArguments() const override { return arguments; }
  EngineOptions arguments;  // set before finish()
  std::atomic<int> pauses{0}, resumes{0}, cancels{0}, throttles{0};
  std::atomic<int> starts{0};  // the controller has heard the start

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
    TarselCoreOperationsCoordinator::Services s;
    s.clock = &clock;
    s.currentJobs = jobs.get();
    s.owner = std::make_shared<Owner>(*this);
    s.scheduler = std::make_shared<Scheduler>(*this);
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

  // The services of the world's controllers: frames and follow-ups are
  // recorded, managers are scripted, runs go on threads the world joins.
  class ControllerSide final : public OperationProgressService,
                               public OperationMachineService,
                               public OperationRunService,
                               public OperationFollowUpService {
   public:
    explicit ControllerSide(CoordinatorWorld& w) : w_(w) {}
    void sendProgress(const ProgressFrame& m, const std::string&, bool) override {
      std::lock_guard lock(w_.mu);
      w_.frames.push_back(m.toValue());
    }
    std::optional<AccountEntry> profileAccount(const std::string& profile) const override {
      return w_.accounts.byName(profile);
    }
    std::vector<std::string> volumes() const override { return {}; }
    bool isFATFileSystem(const std::string&) const override { return false; }
    bool isWifiDiskForUser(const std::string&) const override { return false; }
    bool isTarselWifiDiskForProfile(const std::string&) const override { return false; }
    bool isDesktopApplicationRunning(const std::string&) const override { return false; }
    std::shared_ptr<CoreOperationManager> makeManager(const CoreOperationManagerInputs& in) override {
      const auto kind = in.kind;
      {
        std::lock_guard lock(w_.mu);
        w_.inputs.push_back(in);
        w_.inputs.back().request = nullptr;  // valid only during the call
      }
      auto m = std::make_shared<ScriptedManager>(w_.immediate);
      std::lock_guard lock(w_.mu);
      w_.managers.push_back(m);
      w_.kinds.push_back(kind);
      return m;
    }
    void launch(std::function<void()> work) override {
      std::lock_guard lock(w_.mu);
      w_.threads.emplace_back(std::move(work));
    }
    // Follow-ups of other layers, recorded; the trust ones are not part of the world.
    bool notifyDaemonWithOpCode(const std::string& code, const Value&, const std::string& user,
                                const std::string& profile) override {
      w_.followUp(code + " " + user + " " + profile);
      return true;
    }
    bool uploadLocalBackupQuota(const std::string& user, const std::string& profile) override {
      w_.followUp("localQuota " + user + " " + profile);
      return true;
    }
    bool setIsPowerOffAfterScheduleJobCompletion(bool off) override {
      w_.followUp(off ? "powerOff 1" : "powerOff 0");
      return true;
    }
    bool stopAllOperationOnMachineAdopt(const std::string&, const std::string&) override { return false; }
    bool updateTrustInfoForUser(const std::string&, int) override { return false; }
    bool stopAllOperationOnMachineDetailsForUser(const std::string&) override { return false; }

   private:
    CoordinatorWorld& w_;
  };
  // The scheduler's part of a scheduled job's end, recorded in order in
  // `schedulerCalls`; the job's end notes how many frames had gone out by then.
  class Scheduler final : public ScheduledOperationService {
   public:
    explicit Scheduler(CoordinatorWorld& w) : w_(w) {}
    void resetSchedulerPlistAfterScheduleOperation(const Value&) override { w_.schedulerCall("record reset"); }
    void scheduleOperationCompleted(const Value&) override { w_.schedulerCall("completed"); }
    void resetSchedulerFlagOnScheduleOperationCompletion() override {
      w_.schedulerCall("job ended after " + std::to_string(w_.framesSnapshot().size()) + " frames");
    }
    bool shouldPreventSystemSleepForOngoingScheduleOperation() override { return false; }
    void wakeSystemForUpcomingScheduleOperation() override {}
    void resetScheduledSleep() override {}

   private:
    CoordinatorWorld& w_;
  };
  // The coordinator's owner: the world's controllers and parked starts on its
  // main queue until it closes (a backup still waiting for its slot then finds
  // no controller, as its managers are no longer finished for it).
  class Owner final : public OperationControllerService {
   public:
    explicit Owner(CoordinatorWorld& w) : w_(w) {}
    std::shared_ptr<TarselCoreOperationMainController> makeController(const OperationStartRequest& r) override {
      if (w_.closing) return nullptr;
      if (isRestoreOperation(r.type()))
        return std::make_shared<TarselInteractiveRestoreOperationController>(w_.controllerServices(),
                                                                             w_.coordinator.get());
      return std::make_shared<TarselIntercativeBackupOperationController>(w_.controllerServices(), w_.coordinator.get());
    }
    void postToMain(std::function<void()> work) override {
      if (!w_.closing) w_.mainQueue.async(std::move(work));
    }
    void postToMainAfter(Clock::Duration delay, std::function<void()> work) override {
      // A try due after the world closed is dropped: the coordinator may be gone.
      w_.mainQueue.asyncAfter(delay, [&world = w_, work = std::move(work)] {
        if (!world.closing) work();
      });
    }

   private:
    CoordinatorWorld& w_;
  };

  TarselCoreOperationMainController::Services controllerServices() {
    TarselCoreOperationMainController::Services s;
    s.clock = &clock;
    auto side = std::make_shared<ControllerSide>(*this);
    s.progress = side;
    s.machine = side;
    s.run = side;
    s.followUp = side;
    return s;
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
  void schedulerCall(const std::string& what) {
    std::lock_guard lock(mu);
    schedulerCalls.push_back(what);
  }
  std::vector<std::string> schedulerSnapshot() {
    std::lock_guard lock(mu);
    return schedulerCalls;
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

  OperationStartRequest start(const std::string& user, const std::string& profile, int type, int detailed,
                              int startType = 0) {
    OperationStartRequest r;
    r.userName = user;
    r.profileName = profile;
    r.operationType = OperationType(type);
    r.detailedType = OperationDetailedType(detailed);
    r.startType = OperationStartType(startType);
    r.action = EStartAction;
    r.mutableData().restoreLocation = root.at("home/" + profile + "/Restored");
    return r;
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
  std::vector<std::string> schedulerCalls;
  std::vector<std::thread> threads;
};

}  // namespace tarsel::test
