#pragma once
// ScopedUserRights: for the life of the object, the calling thread reaches the
// file system with a user's rights (file-system user and group ids and the
// user's groups), so that the root daemon reads or measures a path on a user's
// behalf only where that user may. Linux keeps these ids per thread when they
// are set through the raw system calls, so other threads of the daemon keep
// root's rights. A process that is not root already has its own rights: the
// object then changes nothing.
//
// Use it only on a thread of its own making (a walk thread): the ids go back
// to root's when it ends.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarsel {

class ScopedUserRights {
 public:
  ScopedUserRights(uid_t uid, gid_t gid, const std::string& userName);
  // The same with the user's groups already resolved (groupsOf): a walk that
  // takes the rights for each folder asks the name service once, not per
  // folder.
  ScopedUserRights(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
  ~ScopedUserRights();
  ScopedUserRights(const ScopedUserRights&) = delete;
  ScopedUserRights& operator=(const ScopedUserRights&) = delete;

  // False when the ids could not be taken (then nothing may be read for the user).
  bool active() const { return active_; }

  // The groups the rights carry for a user: the name service's group list of
  // `userName` with `gid`, or `gid` alone for an empty name or a failed look-up.
  static std::vector<gid_t> groupsOf(const std::string& userName, gid_t gid);

 private:
  void take(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

  std::vector<gid_t> savedGroups_;
  bool changed_ = false;
  bool active_ = false;
};

}  // namespace tarsel
