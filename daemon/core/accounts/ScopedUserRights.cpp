#include "daemon/core/accounts/ScopedUserRights.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace tarsel {

namespace {

// The raw calls act on the calling thread only (the C library's wrappers of
// setgroups would change every thread of the process).
long threadSetGroups(std::size_t count, const gid_t* groups) { return ::syscall(SYS_setgroups, count, groups); }
long threadSetFsuid(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
long threadSetFsgid(gid_t gid) { return ::syscall(SYS_setfsgid, gid); }

}  // namespace

std::vector<gid_t> ScopedUserRights::groupsOf(const std::string& userName, gid_t gid) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (!userName.empty() && ::getgrouplist(userName.c_str(), gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(userName.c_str(), gid, groups.data(), &count) < 0) count = 0;
  }
  if (userName.empty() || count <= 0) return {gid};
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

ScopedUserRights::ScopedUserRights(uid_t uid, gid_t gid, const std::string& userName) {
  if (::geteuid() != 0) {
    active_ = true;  // already a user's rights
    return;
  }
  take(uid, gid, groupsOf(userName, gid));
}

ScopedUserRights::ScopedUserRights(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::geteuid() != 0) {
    active_ = true;  // already a user's rights
    return;
  }
  take(uid, gid, groups.empty() ? std::vector<gid_t>{gid} : groups);
}

void ScopedUserRights::take(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  const int own = ::getgroups(0, nullptr);
  savedGroups_.resize(own > 0 ? static_cast<std::size_t>(own) : 0);
  if (own > 0 && ::getgroups(own, savedGroups_.data()) != own) savedGroups_.clear();
  changed_ = true;
  if (threadSetGroups(groups.size(), groups.data()) != 0) return;
  threadSetFsgid(gid);
  threadSetFsuid(uid);
  // setfsuid answers the previous id; asking again tells whether it took.
  active_ = static_cast<uid_t>(threadSetFsuid(uid)) == uid && static_cast<gid_t>(threadSetFsgid(gid)) == gid;
}

ScopedUserRights::~ScopedUserRights() {
  if (!changed_) return;
  threadSetFsuid(0);
  threadSetFsgid(0);
  threadSetGroups(savedGroups_.size(), savedGroups_.data());
}

}  // namespace tarsel
