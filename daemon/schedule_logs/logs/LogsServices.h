#pragma once
// The services the operation logs, the scheduler and their reports are
// handed: what they read about the cloud accounts, this computer, the
// daemon and the scheduler's job, and how they start a thread. In the
// program the user registry, the machine identity, the daemon controller and
// the scheduler stand behind them (DaemonOperationLogs, DaemonScheduler and
// the program's wiring); tests hand in small fakes.
//
// A missing (null) service means nothing is known: type 0, no port, no
// names, nobody at the screen, the 12-hour clock, no job.
//
// Threads: any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"

namespace tarsel {

// What the user registry records about a cloud account.
class AccountDetailsService {
 public:
  virtual ~AccountDetailsService() = default;
  // The account's type (0 storage service; others keep a server root).
  virtual std::int32_t typeOfUser(const std::string& user) const = 0;
  // The storage-server port of a profile ("" when none is recorded).
  virtual std::string vexloServerPort(const std::string& profile) const = 0;
};

// This computer and the person at its screen.
class ComputerFactsService {
 public:
  virtual ~ComputerFactsService() = default;
  // The computer's name as the system gives it.
  virtual std::string currentMachineName() const = 0;
  // The name reduced to letters and digits: the machine folder's name when
  // the account keeps none.
  virtual std::string machineName() const = 0;
  // The user at the screen; nobody: nullopt.
  virtual std::optional<std::string> consoleUserName() const = 0;
  // The console user's clock uses 24 hours.
  virtual bool is24HourClock() const = 0;
};

// The daemon's own state as the reports read it.
class DaemonStateService {
 public:
  virtual ~DaemonStateService() = default;
  virtual std::string accountUserName() const = 0;  // the daemon's account
  virtual std::string currentProfile() const = 0;   // the profile of the daemon's current operation
  virtual bool isVexloUser() const = 0;             // the daemon's account is a storage-service one
  virtual bool isCDPBackupRunning() const = 0;
};

// The scheduler's job as the logs read it.
class ScheduledJobStateService {
 public:
  virtual ~ScheduledJobStateService() = default;
  // The schedule time of the item the scheduler considers now.
  virtual std::optional<Clock::WallTime> currentConsideredScheduleTime() const = 0;
  virtual bool isScheduledJobRunning() const = 0;
};

// Runs work on a thread of its own.
class ThreadStartService {
 public:
  virtual ~ThreadStartService() = default;
  virtual void start(std::function<void()> work) = 0;
};

}  // namespace tarsel
