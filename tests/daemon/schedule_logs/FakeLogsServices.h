#pragma once
// Small fakes of the logs' services for the tests of daemon/schedule_logs
// (and the clean-up tests that use a session-log controller): settable
// answers, and the upload thread run inline.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/schedule_logs/reports/AuxiliaryUpload.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/scheduler/SchedulerServices.h"

namespace tarsel::test {

// A session-log controller of the daemon's own flows that uploads nothing,
// for tests whose layers need one but do not look at its uploads.
inline std::shared_ptr<OnlineLogController> quietSessionLogs(Clock& clock) {
  SessionLogController::Services s;
  s.clock = &clock;
  return OnlineLogController::make(s);
}

// Runs the work on the calling thread (the upload runs inline).
class InlineThreads final : public ThreadStartService {
 public:
  void start(std::function<void()> work) override { work(); }
};

// The engine's upload as the test carries it out.
class FakeAuxiliaryUpload final : public AuxiliaryUploadService {
 public:
  using Behaviour = std::function<AuxiliaryUploadResult(const AuxiliaryUploadRequest& request)>;
  explicit FakeAuxiliaryUpload(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}
  AuxiliaryUploadResult upload(const AuxiliaryUploadRequest& request) override { return behaviour_(request); }

 private:
  Behaviour behaviour_;
};

// An account server that never answers (the account check fails quietly).
class SilentAccountServer final : public UserDetailsRequestService {
 public:
  std::optional<std::string> postUserDetails(const FormFields&) override { return std::nullopt; }
};

// One type for every account; ports by profile ("" for the others).
class FakeAccountDetails final : public AccountDetailsService {
 public:
  explicit FakeAccountDetails(std::int32_t type = 0, std::map<std::string, std::string> ports = {})
      : type_(type), ports_(std::move(ports)) {}
  std::int32_t typeOfUser(const std::string&) const override { return type_; }
  std::string vexloServerPort(const std::string& profile) const override {
    auto it = ports_.find(profile);
    return it == ports_.end() ? std::string() : it->second;
  }

 private:
  std::int32_t type_;
  std::map<std::string, std::string> ports_;
};

class FakeComputerFacts final : public ComputerFactsService {
 public:
  std::string currentName;  // currentMachineName
  std::string folderName;   // machineName
  std::optional<std::string> console;
  bool hours24 = false;

  std::string currentMachineName() const override { return currentName; }
  std::string machineName() const override { return folderName; }
  std::optional<std::string> consoleUserName() const override { return console; }
  bool is24HourClock() const override { return hours24; }
};

class FakeScheduledJobState final : public ScheduledJobStateService {
 public:
  std::optional<Clock::WallTime> considered;
  bool running = false;

  std::optional<Clock::WallTime> currentConsideredScheduleTime() const override { return considered; }
  bool isScheduledJobRunning() const override { return running; }
};

class FakeDaemonState final : public DaemonStateService {
 public:
  std::string account;
  std::string profile;
  bool vexloUser = false;
  bool cdpRunning = false;

  std::string accountUserName() const override { return account; }
  std::string currentProfile() const override { return profile; }
  bool isVexloUser() const override { return vexloUser; }
  bool isCDPBackupRunning() const override { return cdpRunning; }
};

}  // namespace tarsel::test
