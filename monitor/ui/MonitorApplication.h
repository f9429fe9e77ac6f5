#pragma once
// The monitor program: a QApplication whose event loop also serves the main
// RunLoop (QtRunLoopBridge), the core controller for the user the process
// runs as, the tray and windows, and distributed notifications on the
// session bus when there is one. SIGTERM, SIGINT and SIGHUP end it with
// status 0.

namespace tarsel::monitor {

int runMonitorApplication(int argc, char** argv);

}  // namespace tarsel::monitor
