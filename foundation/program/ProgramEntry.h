#pragma once
// Program entry of both programs.
//
// The daemon refuses to run but as root, waits until someone is logged in at
// the console, then hands over to the application start that the daemon core
// registers (setDaemonApplicationStart). The process' own texts and formats do
// not depend on the user's language: the programs never switch the C library
// away from its default "C" locale, and the loggers format dates with fixed
// English names, so nothing has to be forced at start-up.

#include <functional>
#include <optional>
#include <string>

#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/LoginHistoryService.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

// The services of the daemon's entry; all must outlive daemonMain.
struct DaemonEntryServices {
  const ConsoleUser& consoleUser;
  const LoginHistoryService* loginHistory;  // may be null: no fallback
  Clock& clock;
};

// The daemon application: runs until the process ends and returns its status.
using DaemonApplicationStart = std::function<int(int argc, char** argv)>;
// Registers the application start that daemonMain calls once a console user is
// there. Call before daemonMain.
void setDaemonApplicationStart(DaemonApplicationStart start);

// True when the real user id is 0.
bool checkForRoot();

// The short name of the console user: the console first; when it names
// nobody, the login history (null: none). nullopt only when both fail.
std::optional<std::string> CopyCurrentConsoleUsername(const ConsoleUser& consoleUser,
                                                      const LoginHistoryService* loginHistory);

// Asks for the console user until one is named (neither nullopt nor empty),
// sleeping 5 seconds of `clock` between tries; no upper limit.
std::string waitForConsoleUser(const ConsoleUser& consoleUser, const LoginHistoryService* loginHistory,
                               Clock& clock);

// The daemon: exits with status 0 at once unless the real user id is 0 (no log,
// no file touched); waits for a console user; then runs the registered
// application start and returns its status (0 when none is registered).
int daemonMain(int argc, char** argv, const DaemonEntryServices& services);

}  // namespace tarsel
