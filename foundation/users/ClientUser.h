#pragma once
// ClientUser: a copyable account record (AccountRecord) that operation
// controllers and managers keep for one operation.
//
// Thread safety: every accessor locks the record; copies are taken under the
// source's lock.

#include <string>

#include "foundation/users/AccountRecord.h"

namespace tarsel {

class ClientUser : public AccountRecord {
 public:
  ClientUser() = default;
  // A copy holds every field of the original, read under its lock.
  ClientUser(const ClientUser& other);
  ClientUser& operator=(const ClientUser& other);
  // The same copy, under the name the callers use.
  ClientUser copyWithZone() const { return *this; }

  // A sub-account of an administrator's account
  bool isSubAccount() const;
  void setIsSubAccount(bool value);

 private:
  bool isSubAccount_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel
