/*
 * Adds the sub-account flag and copying to the account record.
 */
#include "foundation/users/ClientUser.h"

namespace tarsel {

ClientUser::ClientUser(const ClientUser& other) : AccountRecord() { *this = other; }

ClientUser& ClientUser::operator=(const ClientUser& other) {
  // Self-assignment must leave before the lock pair, which would otherwise be given the same mutex
  // twice.
  if (this == &other) return *this;
  MutexLockPair lock(mu_, other.mu_);
  copyRecordFrom(other);
  isSubAccount_ = other.isSubAccount_;
  return *this;
}

bool ClientUser::isSubAccount() const {
  MutexLock lock(mu_);
  return isSubAccount_;
}
void ClientUser::setIsSubAccount(bool value) {
  MutexLock lock(mu_);
  isSubAccount_ = value;
}

}  // namespace tarsel
