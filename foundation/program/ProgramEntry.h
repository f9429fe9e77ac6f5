#pragma once
// Program entry of both programs (the daemon's refuses to run but as root).

namespace tarsel {

int daemonMain(int argc, char** argv);
int monitorMain(int argc, char** argv);

}  // namespace tarsel
