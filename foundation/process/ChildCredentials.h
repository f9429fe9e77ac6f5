#pragma once
// ChildCredentials: the ids a child process runs with when it works for a
// user (see Spawner.h). Plain value; any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarsel {

// The ids a child runs with. Built for a user by forUser() (the user's groups
// from the group database); uid 0 is refused by the spawner:
// root's own work runs without credentials.
struct ChildCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty: none but `gid`

  static ChildCredentials forUser(uid_t uid, gid_t gid, const std::string& userName);
  bool operator==(const ChildCredentials&) const = default;
};

}  // namespace tarsel
