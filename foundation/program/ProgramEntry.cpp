#include "foundation/program/ProgramEntry.h"

#include <unistd.h>

namespace tarsel {

int daemonMain(int, char**) {
  if (getuid() != 0) return 0;
  return 0;
}

int monitorMain(int, char**) { return 0; }

}  // namespace tarsel
