#pragma once
// The monitor's shared services: the seams several of its parts need (the
// desktop, program launch, the proxy check, the signed-in account's kind,
// the daemon, the status surface, work off the main thread). Each part takes
// the ones it needs in its own `Services` bundle; a missing (null) one means
// what that part documents, usually "nothing known, nothing done". The
// program's implementations sit over the controller and the desktop; tests
// hand in small classes of their own.
//
// Threads: as each method says; most run on the monitor's main thread.

#include <functional>
#include <string>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::monitor {

// Opens a file, a folder or an address with the desktop (an argument vector,
// never a shell).
class DesktopOpenService {
 public:
  virtual ~DesktopOpenService() = default;
  virtual Status openWithDesktop(const std::string& target) = 0;
};

// Starts a program with an argument vector (the main desktop application,
// the update's launcher).
class ProgramLaunchService {
 public:
  virtual ~ProgramLaunchService() = default;
  virtual Status launchProgram(const std::vector<std::string>& argv) = 0;
};

// May the monitor reach the maker's web services through the configured
// proxy? Any thread.
class ProxyCheckService {
 public:
  virtual ~ProxyCheckService() = default;
  virtual bool proxyCheck() = 0;
};

// What kind of account the monitor's user is signed in to.
class SignedInAccountService {
 public:
  virtual ~SignedInAccountService() = default;
  virtual bool isBusinessUser() = 0;
  virtual bool isPersonalUser() = 0;
  // A storage-service account.
  virtual bool isStorageServiceAccount() = 0;
  // May web pages of the account be opened for the user?
  virtual bool shouldShowWebFiles() = 0;
};

// One message to the daemon ({"type", "data"}); false when it was not sent.
class DaemonRequestService {
 public:
  virtual ~DaemonRequestService() = default;
  virtual bool sendToDaemon(const Value& message) = 0;
};

// The status surface: the status icon's state, the popover under the status
// item and the message window.
class StatusSurfaceService {
 public:
  virtual ~StatusSurfaceService() = default;
  virtual void setIconState(int state) = 0;
  virtual void showPopover(const std::string& text) = 0;
  virtual void showMessage(const std::string& text) = 0;
};

// A Yes/No question to the user; true for "Yes".
class YesNoQuestionService {
 public:
  virtual ~YesNoQuestionService() = default;
  virtual bool askYesNo(const std::string& message) = 0;
};

// Facts of the desktop session the monitor runs in.
class DesktopSessionService {
 public:
  virtual ~DesktopSessionService() = default;
  // The user at the console ("" at the login window).
  virtual std::string consoleUserName() = 0;
  // Times are written on a 24-hour clock.
  virtual bool is24HourClock() = 0;
};

// Runs a piece of work on the monitor's main loop.
class MainLoopPostService {
 public:
  virtual ~MainLoopPostService() = default;
  virtual void postToMainLoop(std::function<void()> work) = 0;
};

}  // namespace tarsel::monitor
