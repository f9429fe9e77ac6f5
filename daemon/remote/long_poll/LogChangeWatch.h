#pragma once
// LogChangeWatch: whether the dashboard's list of a profile's recent
// operations is to be queued again after a browser list: the profile's
// session-log records folder ("LOGXML" beneath its session-logs folder) is
// empty or missing, or an entry below it, at any depth, changed within the
// last 10 s (both ends included).
//
// Rights and limits: the folder is walked with the profile user's rights on a
// thread of its own, links never followed, at most kMaxEntries entries.
//
// Threads: any; blocks for the walk.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "foundation/runtime/Clock.h"

namespace tarsel::remote {

class LogChangeWatch {
 public:
  static constexpr auto kWindow = std::chrono::seconds(10);
  static constexpr std::size_t kMaxEntries = 100000;

  // `date` lies between kWindow before `now` and `now`, both ends included.
  static bool isWithinLast10Secs(Clock::WallTime now, Clock::WallTime date);
  // The records folder of a home.
  static std::string recordsFolder(const std::string& home);
  // True when the list is to be queued: the folder holds nothing (or is
  // missing, or the user may not list it), or some entry changed within the
  // window.
  static bool shouldQueueLogList(const std::string& home, uid_t uid, gid_t gid, const std::string& userName,
                                 Clock::WallTime now);
};

}  // namespace tarsel::remote
