#pragma once
// InteractiveSessionLogs: the one implementation of InteractiveSessionLogging.
// The online backup, local backup and restore controllers each hold one,
// made for their SessionLogMember; what differs between the three is a row
// of data (kept in the source), not code of their own.
//
// Where the records go:
// - the day record: "<home>/.local/share/tarsel/SessionLogsNew/LOGXML/
//   MM-dd-yyyy.xml" through DayRecordFile (its FileLock, values escaped,
//   files 0644 and folders 0755, written with the profile user's rights);
// - the session upload: the account's root-owned folder
//   ("<RootUserFolder>/SessionUpload/<computer folder>/", "BackupTime.txt",
//   "FileCountInfo.plist") and, through the run's ClientOnlineLogController,
//   the account's "/backup_restore_logs_do_not_delete/<computer folder>";
// - "BackupSuccessTime" in the account's root-owned repeated-failure record.
//
// One object per controller: it keeps the name of the session file the
// upload took, for the day record that follows. Calls come from the
// controller's end callback; state is under a lock, and the day file's
// FileLock keeps two operations' records apart.

#include <memory>
#include <string>

#include "daemon/two_engine/controllers/InteractiveSessionLogging.h"

namespace tarsel {

class Accounts;
class Clock;
class MachineIdentity;
class MonitorMessageService;
class NotificationCenter;
class ThreadStartService;
class UserDS;

struct InteractiveSessionLogsServices {
  Clock* clock = nullptr;              // required
  const Accounts* accounts = nullptr;  // required: the profile's home and ids
  // The monitors and the profiles signed in to an account; either missing:
  // no "InProgressLog" (traced).
  std::shared_ptr<MonitorMessageService> monitors;
  const UserDS* users = nullptr;
  // Where "logOperationStatus" is posted; none: no status notification (traced).
  NotificationCenter* notifications = nullptr;
  // The computer's name in the record text; none: empty.
  std::shared_ptr<const MachineIdentity> machine;
  // Runs the dashboard summary, which waits for its reply; none: a detached thread.
  std::shared_ptr<ThreadStartService> threads;
};

// The factory the controllers' factory calls, once per controller.
// Throws std::invalid_argument without a clock or accounts.
std::shared_ptr<InteractiveSessionLogging> makeInteractiveSessionLogging(SessionLogMember member,
                                                                         InteractiveSessionLogsServices services);

}  // namespace tarsel
