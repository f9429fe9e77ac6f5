#pragma once
// DashboardLogList: the dashboard's list of a computer's recent operations,
// built from the day records of the operation logs ("LOGXML" beneath each
// profile's session-logs folder). Each record of the last 30 calendar days
// whose account is the requested one (letter case ignored) becomes one
// `item` line; an account's profiles share at most 500 items. The polling
// flow's "Log" entry carries the lines gzip-compressed, Base64-encoded and
// request-value encoded (CR LF alone when there are none).
//
// Every value is XML-escaped in the item (a file name or an alert text may
// hold quotes or angle brackets). The day files are listed and read with the
// profile user's rights, regular files only, each capped; a file that cannot
// be read or parsed gives no records.
//
// Stateless; any thread; blocks for the reads.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/schedule_logs/logs/LogNode.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class DashboardLogList {
 public:
  static constexpr std::size_t kMaxLogs = 500;
  static constexpr int kWindowDays = 30;
  static constexpr std::size_t kMaxDayFileBytes = 16u << 20;

  struct Profile {
    std::string name;  // the local user
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string nickname;  // the computer's nickname on the dashboard
  };
  // A profile's items, in the order they are kept.
  using Bucket = std::pair<std::string, std::vector<std::string>>;

  // One record's item line (ending CR LF); `profile` the folder's profile.
  static std::string itemFor(const daemon::LogNode& record, const std::string& profile, const std::string& nickname);
  // The alert code of an alert text (100 when no pattern matches).
  static int getAlertCodeForAlert(const std::string& alert);
  // An operation notice ("logOperationStatus": "Type", "Data") written into
  // the profile's status record (ProfileStatusFile): a backup status stamped
  // with `plainServerTime` and its alert code, or the alerts registered or
  // cleared. True when the notice counts as the profile's last activity
  // ("BackupStatus", "LastActivity"). Failures go to `trace`.
  static bool recordOperationNotice(const std::string& profile, const Value& info, const std::string& plainServerTime,
                                    const std::function<void(const std::string&)>& trace);
  // YES when `earliest` is not later than `date`.
  static bool shouldfetchLogsFrom(Clock::WallTime earliest, Clock::WallTime date) { return earliest <= date; }

  // The profile's items for the account, day files in name order, records
  // in document order.
  static std::vector<std::string> fetchLogsForProfile(const Profile& profile, const std::string& userName,
                                                      Clock::WallTime now);
  // At most `maxLogs` items shared among the buckets: each gets an equal
  // share (the remainder of the division is not handed out), the smallest
  // first; what a bucket leaves of its share is shared again among the rest.
  static std::vector<std::string> adjustLogs(std::vector<Bucket> buckets, std::size_t maxLogs);
  // The account's list over its profiles, joined (none when there is none).
  static std::optional<std::string> fetchLogsAndSendForUser(const std::vector<Profile>& profiles,
                                                            const std::string& userName, Clock::WallTime now);
  // The polling flow's "Log" data of a list.
  static std::string encodedLogData(const std::optional<std::string>& list);
};

}  // namespace tarsel::remote
