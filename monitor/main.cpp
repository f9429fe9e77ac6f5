// TarselMonitor: the per-user monitor. For now it only runs its run loop.
#include "foundation/program/ProgramEntry.h"

int main(int argc, char** argv) { return tarsel::monitorMain(argc, argv); }
