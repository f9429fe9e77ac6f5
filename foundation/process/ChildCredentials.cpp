/*
 * Collects the group ids a child needs to act as a user, falling back to `gid` alone when the
 * group database yields none.
 */
#include "foundation/process/ChildCredentials.h"

#include <grp.h>

#include <algorithm>

namespace tarsel {

ChildCredentials ChildCredentials::forUser(uid_t uid, gid_t gid, const std::string& userName) {
  ChildCredentials c;
  c.uid = uid;
  c.gid = gid;
  if (!userName.empty()) {
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // A negative result means the 64 slots were too few; `count` then holds the number needed for
    // the second call.
    if (::getgrouplist(userName.c_str(), gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(std::max(count, 0)));
      if (::getgrouplist(userName.c_str(), gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    c.groups = std::move(groups);
  }
  if (c.groups.empty()) c.groups.push_back(gid);
  return c;
}

}  // namespace tarsel
