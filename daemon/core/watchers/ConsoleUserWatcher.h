#pragma once
// ConsoleUserWatcher: follows who is at the console for the daemon controller.
//
// - A watcher thread with its own run loop follows the console's sessions
//   (SessionMonitor); at every change it reads the console user and, for a new
//   real user, records the user's home folder. When another session became
//   active it runs the session-switch handler on the daemon's main queue.
// - The session-switch handler keeps the logout-state file (one entry per
//   user: "UserName", "LoginState", "LogoutState", "BackupProgressState") and
//   ends the daemon (status 0) when a user recorded as logged out at an
//   earlier switch has a desktop session again: the service manager then
//   starts a daemon that serves that user afresh.
// - "Logged out" is judged by the user's session process (the per-user
//   service manager, "systemd", unless told otherwise), which runs exactly
//   while the user has a session.
//
// Threads: startConsoleUserDetector once, from the main thread; the handler
// methods are public so tests drive them directly, each from the thread named
// in its comment. Ownership: made before the controller, handed the
// controller by its constructor; the controller must outlive it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/accounts/AccountRules.h"
#include "daemon/core/services/DaemonCoreWatchers.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/platform_api/SessionMonitor.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

// The users of the login records of user processes.
class LoginRecordsService {
 public:
  virtual ~LoginRecordsService() = default;
  virtual std::vector<std::string> loggedInUsers() const = 0;
};

// The program's login records: /var/run/utmp, or under a sandbox root the
// console-user file (the one user at the console).
class SystemLoginRecords final : public LoginRecordsService {
 public:
  std::vector<std::string> loggedInUsers() const override;
};

class ConsoleUserWatcher final : public SessionWatchService {
 public:
  struct Services {
    std::shared_ptr<const ConsoleUser> consoleUser;
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ProcessTable> processes;  // none: no session process is ever seen
    std::shared_ptr<SessionMonitor> sessions;       // none: session changes are not followed
    // The program's are SystemLoginRecords; none: nobody has a login record.
    std::shared_ptr<const LoginRecordsService> loginRecords;
    // The process that runs exactly while a user has a session.
    std::string sessionProcessName = "systemd";
  };

  explicit ConsoleUserWatcher(Services services);
  ~ConsoleUserWatcher() override;
  ConsoleUserWatcher(const ConsoleUserWatcher&) = delete;
  ConsoleUserWatcher& operator=(const ConsoleUserWatcher&) = delete;

  void setDaemonController(TarselDaemonController* controller) override;
  // Starts the watcher thread and the session monitor.
  void startConsoleUserDetector() override;
  // Writes "0" to the scheduler user's "pause.txt".
  void updateSchedularPauseState() override;

  // The sessions changed (watcher thread): a new real console user is stored
  // and announced; another active session runs the switch handler on the
  // main queue.
  void MyNotificationProc();
  void didConsoleUserChanged(const std::string& name);
  // The session-switch handler (main queue).
  void profileSwitchHandler();
  void createUserLogoutStatePlist();
  void checkIfApplicationIsRunningForProfile(const std::optional<std::string>& profileName);
  bool isApplicationRunningForLogoff(const std::string& processName, const std::optional<std::string>& user) const;
  // The console user ("" when none).
  std::string profileNameForConsole() const;
  // The controller's console user when it has a login record, else nullopt.
  std::optional<std::string> consoleUserNameformultipleprofileName() const;
  bool isConsoleUserNameNIL() const;

 private:
  std::vector<std::string> loggedInUsers() const;
  std::string currentUserName() const;
  Value readLogoutState() const;
  bool writeLogoutState(const Value& entries) const;
  void trace(const std::string& line) const;

  const Services services_;
  AccountRules accountRules_;
  TarselDaemonController* controller_ = nullptr;
  std::unique_ptr<DispatchQueue> thread_;
  Mutex mu_;
  std::string lastSession_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// A new logout-state entry: every flag NO.
Value newLogoutStateEntry(const std::string& userName);

}  // namespace tarsel
