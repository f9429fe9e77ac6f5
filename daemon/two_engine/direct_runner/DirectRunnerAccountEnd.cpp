// DirectRunner: the files a fatal account text ends the job with: the
// session file filed under the console user's day log of continuous
// protection, and the account's repeated-failure record.

#include <string>
#include <string_view>

#include "daemon/schedule_logs/ProfileFiles.h"
#include "daemon/schedule_logs/scheduler/RepeatedFailureRecord.h"
#include "daemon/two_engine/direct_runner/DirectRunner.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

void endTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

// `path` lies below `folder` by name alone: no "." or ".." component.
bool liesBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/')
    return false;
  std::string_view rest(path);
  rest.remove_prefix(folder.size() + 1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

void DirectRunner::fileSessionLogUnderContinuousLog(const std::string& sessionFile) {
  if (sessionFile.empty()) return;
  const std::string console = services_.job->consoleUserName();
  const auto user = services_.accounts && !console.empty() ? services_.accounts->byName(console) : std::nullopt;
  if (!user || user->home.empty()) {
    endTrace("The session log stays where it is: no console user known");
    return;
  }
  const std::string logs = standardizePath(fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {user->home}));
  const std::string session = standardizePath(sessionFile);
  if (!liesBelow(session, logs)) {
    endTrace("The session log stays where it is: it is not in the console user's session-log folder");
    return;
  }
  // The day's log of continuous protection: " MM-DD-YYYY-00-00-00" (the
  // name begins with a blank) in the backup logs.
  const std::string folder = logs + "/Backup";
  const std::string day = folder + "/ " + MVUtility::getSessionLogTime(clock_).substr(0, 10) + "-00-00-00";
  if (day == session) return;
  const ProfileFiles files(user->uid, user->gid, user->name);
  if (files.exists(day)) {
    auto text = files.read(session, 64u << 20);
    if (!text) {
      endTrace("The session log could not be read: it stays where it is");
      return;
    }
    if (Status st = files.append(day, *text); !st) {
      endTrace("The session log was not added to the day's log: " + st.message());
      return;
    }
    if (Status st = files.removeFile(session); !st) endTrace("The session log was not removed: " + st.message());
    return;
  }
  if (Status st = files.makeFolders(folder); !st) {
    endTrace("The day's log folder was not made: " + st.message());
    return;
  }
  if (Status st = files.moveWithoutReplacing(session, day); !st)
    endTrace("The session log was not moved to the day's log: " + st.message());
}

void DirectRunner::writeBackupFailureCountToFile(const std::string& message) {
  const std::string account = services_.job->tarselUserName();
  const std::string path = errorFilePath("BackupFailCountFilePath", account);
  if (path.empty()) return;  // no account, or not a plain name
  // The record is the daemon's own, outside the homes: read and written
  // without following a link.
  const ProfileFiles files;
  std::optional<Value> record;
  if (auto text = files.read(path, 1u << 20)) {
    if (auto parsed = parsePlist(*text); parsed.isOk() && parsed.value().isDictionary()) record = parsed.value();
  }
  const std::optional<Clock::WallTime> scheduled =
      services_.scheduledJob ? services_.scheduledJob->currentConsideredScheduleTime() : std::nullopt;
  const auto next = RepeatedFailureRecord::afterScheduledBackup(record, 2, message, scheduled, account, clock_.now());
  if (!next) return;
  auto bytes = serializePlist(*next);
  if (!bytes.isOk()) return;
  if (Status st = files.writeAtomically(path, bytes.value()); !st)
    endTrace("The failure record was not written: " + st.message());
}

}  // namespace tarsel
