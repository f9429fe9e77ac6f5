/*
 * Decides whether a profile's log list is queued again by walking the records folder on a
 * short-lived thread that takes on the user's rights. The answer starts as yes, turns to no at the
 * first entry found, and goes back to yes at an entry changed recently enough, which ends the
 * walk.
 */
#include "daemon/remote/long_poll/LogChangeWatch.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"

namespace tarsel::remote {

// A time later than `now` does not count: with `now` at 12:00:10, 12:00:00 counts, but 11:59:59
// and 12:00:11 do not.
bool LogChangeWatch::isWithinLast10Secs(Clock::WallTime now, Clock::WallTime date) {
  return date <= now && now - date <= kWindow;
}

std::string LogChangeWatch::recordsFolder(const std::string& home) {
  return fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {home}) + "/LOGXML";
}

bool LogChangeWatch::shouldQueueLogList(const std::string& home, uid_t uid, gid_t gid, const std::string& userName,
                                        Clock::WallTime now) {
  namespace fs = std::filesystem;
  const std::string folder = recordsFolder(home);
  // Stays true if the rights cannot be taken or the folder cannot be opened, so a failed look
  // queues the list.
  bool queue = true;
  std::thread walker([&] {
    ScopedUserRights rights(uid, gid, userName);
    if (!rights.active()) return;
    std::error_code ec;
    // A link is listed as itself: neither followed into nor dated by its target.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    std::size_t seen = 0;
    for (const fs::recursive_directory_iterator end; it != end && seen < kMaxEntries; it.increment(ec)) {
      if (ec) break;
      ++seen;
      queue = false;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      const auto changed = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (isWithinLast10Secs(now, changed)) {
        queue = true;
        return;
      }
    }
  });
  // The walker uses this frame's variables by reference, so it must end before `queue` is read and
  // the frame goes.
  walker.join();
  return queue;
}

}  // namespace tarsel::remote
