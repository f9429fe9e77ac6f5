#pragma once
// ProductFolderModes: what "SetPermisson" does to the product's folder so that
// the monitors (running as their users) can read what the daemon writes there.
// Every folder below the root (the root included) becomes 0755, except the
// folders the daemon keeps private (mode 0700: work folders, keys, databases)
// and the folders shared with the monitors' group (set-group-id, and always
// the users' state folders): those and all they hold stay exactly as they
// are. Every other regular file loses group and
// world write permission and keeps the rest, so a file that was readable stays
// readable and a private (0600) one stays private. Nothing becomes writable by
// others, symbolic links are neither followed nor changed, and nothing outside
// the root is touched.
//
// Stateless; any thread.

#include <string>

#include "foundation/runtime/Status.h"

namespace tarsel {

class ProductFolderModes {
 public:
  // Fails when `root` is not an absolute path to a folder (a symbolic link is
  // refused), is "/", or when any entry could not be changed (the walk goes
  // on over the others first).
  static Status openForMonitors(const std::string& root);
  // The mode a regular file gets, from its current one.
  static unsigned fileMode(unsigned currentMode);
  // Whether a folder of this mode is left alone with everything in it.
  static bool keepsFolderAsItIs(unsigned mode);
};

}  // namespace tarsel
