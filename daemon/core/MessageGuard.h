#pragma once
// MessageGuard: the checks a received message passes before its handler runs.
//
//  - Shape: "data" must be an object for the messages whose handlers read it
//    (a few take any value, or none); the members a handler reads as text
//    must be strings.
//  - Names: a profile ("profileName", "Profile", "ProfileName") or account
//    ("tarselUserName", "UserName", "userName") that is given must be one
//    path component (they become parts of file paths).
//  - Rights: the daemon runs as root and acts for every user of the machine,
//    so a message that names a profile is accepted only from that profile's
//    own user, or from root; one that names an account but no profile only
//    from root or the user of a profile signed in to that account. A peer
//    whose user id could not be found may send only messages that name
//    neither.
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
    // The cloud account signed in at a profile (nullopt when none is known).
    std::function<std::optional<std::string>(const std::string& profile)> accountOfProfile;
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
