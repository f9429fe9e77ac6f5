// TarselMonitor: the per-user monitor (tray, progress window, link to the daemon).
#include "monitor/ui/MonitorApplication.h"

int main(int argc, char** argv) { return tarsel::monitor::runMonitorApplication(argc, argv); }
