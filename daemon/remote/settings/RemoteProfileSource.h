#pragma once
// RemoteProfileSource: what remote management needs to know of the machine's
// profiles from the daemon core: which profiles there are, which account the
// daemon's own record binds to each (never what a file in a home claims), and
// where a message for a profile's monitor waits until that monitor connects.
//
// Threads: every member may be called from any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::remote {

struct RemoteProfile {
  std::string name;  // the local user
  std::string home;  // absolute, under the system root
  uid_t uid = 0;
  gid_t gid = 0;
};

class RemoteProfileSource {
 public:
  virtual ~RemoteProfileSource() = default;
  // The machine's profiles, in the daemon's order (empty before it knows them).
  virtual std::vector<RemoteProfile> profiles() const = 0;
  // The account a confirmed sign-in bound to the profile (nullopt: none).
  virtual std::optional<std::string> boundAccount(const std::string& profile) const = 0;
  // Keeps `message` for the profile's monitor; it is sent when that monitor
  // next announces itself.
  virtual void holdForMonitor(const std::string& profile, const Value& message) = 0;
  // Whether the scheduler holds a job of the account at the profile.
  virtual bool hasScheduledJob(const std::string& user, const std::string& profile) const = 0;
};

}  // namespace tarsel::remote
