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
// connection stays open. Stateless apart from the services it is given; any
// thread.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

// Who the sender of a message is: its account on the machine and the cloud
// account the daemon has recorded for that account's profile.
class MessageSenderService {
 public:
  virtual ~MessageSenderService() = default;
  // The account name of a user id (nullopt for an unknown id).
  virtual std::optional<std::string> userNameOfUid(uid_t uid) const = 0;
  // The cloud account the daemon has recorded for a profile (nullopt when none).
  virtual std::optional<std::string> accountOfProfile(const std::string& profile) const = 0;
  // Whether a user id is a profile of this machine (an account with a home folder).
  virtual bool hasProfile(uid_t uid) const = 0;
};

class MessageGuard {
 public:
  // No senders: no user id has an account or a profile, no profile an
  // account (only root passes the rights checks).
  struct Services {
    std::shared_ptr<const MessageSenderService> senders;
  };

  // Empty when the message may be handled; otherwise why not.
  static std::string check(std::int32_t number, const Value& data, std::optional<uid_t> peerUid,
                           const Services& services);
  // Only the shape and name checks (no rights).
  static std::string checkShape(std::int32_t number, const Value& data);
  // Whether the handler of the message reads its data as an object.
  static bool readsObject(std::int32_t number);
};

}  // namespace tarsel
