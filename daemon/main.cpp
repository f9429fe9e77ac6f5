// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program so that it can be tested; this file only wires it.
#include "foundation/program/ProgramEntry.h"

int main(int argc, char** argv) { return tarsel::daemonMain(argc, argv); }
