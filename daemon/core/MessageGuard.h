#pragma once
// MessageGuard: the checks a received message passes before its handler runs.
//
//  - Shape: "data" must be an object for the messages whose handlers read it
//    (a few take any value, or none); the members a handler reads as text
//    must be strings.
//  - Names: a profile ("profileName", "Profile", "ProfileName", "profile") or
//    account ("tarselUserName", "UserName", "userName", "Username",
//    "TarselUsername") that is given must be one path component (they become
//    parts of file paths); the names a handler acts on (a registration's
//    profile and account, ...) must be given and not be empty.
//  - Rights: the daemon runs as root and acts for every user of the machine,
//    so a message is accepted from root, or from a user when every profile it
//    names is that user's own and every account it names is the one the
//    daemon has recorded for that user's profile (accountOfProfile: the
//    daemon's own record, never the message's or a user file's word). An
//    empty name is refused, never read as "no name". A peer whose user id
//    could not be found may send only messages that name neither.
//    "SetPermisson" is accepted from root or from a user with a profile on
//    the machine (hasProfile).
//
// A message that fails is skipped with a trace line (the reason); the
// connection stays open. Stateless apart from the lookups it is given; any
// thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class MessageGuard {
 public:
  struct Lookups {
    // The account name of a user id (nullopt for an unknown id).
    std::function<std::optional<std::string>(uid_t)> userNameOfUid;
    // The cloud account the daemon has recorded for a profile (nullopt when none).
    std::function<std::optional<std::string>(const std::string& profile)> accountOfProfile;
    // Whether a user id is a profile of this machine (an account with a home folder).
    std::function<bool(uid_t)> hasProfile;
  };

  // Empty when the message may be handled; otherwise why not.
  static std::string check(std::int32_t number, const Value& data, std::optional<uid_t> peerUid,
                           const Lookups& lookups);
  // Only the shape and name checks (no rights).
  static std::string checkShape(std::int32_t number, const Value& data);
  // Whether the handler of the message reads its data as an object.
  static bool readsObject(std::int32_t number);
};

}  // namespace tarsel
