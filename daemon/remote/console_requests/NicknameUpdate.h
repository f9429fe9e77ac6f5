#pragma once
// NicknameUpdate: tells the account's storage server the computer's new name
// through the transfer engine ("--nick-update"), after the name changed in the
// settings document of a de-duplicating account.
//
// The engine's twelve arguments come from the profile's login details (read
// as the profile user from the home, no link followed, size-capped), the
// account's private key and device information, and the proxy settings. The
// password, the key and proxy credentials never stand on the engine's command
// line: the engine runner hands them over in a private argument file that is
// gone when the run ends.
//
// Threads: any; run() blocks for the engine run.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"

namespace tarsel::remote {

class NicknameUpdate {
 public:
  struct Services {
    Clock* clock = nullptr;                    // required
    Spawner* spawner = nullptr;                // required
    const Accounts* accounts = nullptr;        // required: the profile's home and ids
    const MachineIdentity* machine = nullptr;  // required: the system's version
    std::string engine;                        // empty: the key table's "ExecuterPathDedupVexlo"
    // Optional: the engine's proxy option ("" or none: no proxy option).
    std::function<std::string()> proxyArgument;
  };
  explicit NicknameUpdate(Services services);

  // The engine's arguments; none when the login details cannot be read.
  std::optional<std::vector<std::string>> arguments(const std::string& user, const std::string& profile,
                                                    const std::string& nickname) const;
  // Runs the engine and waits for it; fails (traced) when the arguments
  // cannot be made or the engine reports an error.
  Status run(const std::string& user, const std::string& profile, const std::string& nickname) const;

 private:
  Services s_;
};

}  // namespace tarsel::remote
