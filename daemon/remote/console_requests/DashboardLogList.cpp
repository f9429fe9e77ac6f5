/*
 * Builds the text of the dashboard's operation list and records incoming operation notices in a
 * profile's status record. For the list, fetchLogsAndSendForUser collects one bucket of item lines
 * per profile, adjustLogs trims the buckets to the shared limit, and the result is joined into one
 * string. encodedLogData is a separate last step that the caller applies to that string. No state
 * is kept between calls, and day files that cannot be read or parsed are skipped without failing
 * the whole list.
 */
#include "daemon/remote/console_requests/DashboardLogList.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <thread>

#include "daemon/core/accounts/ProfileStatusFile.h"
#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/remote/long_poll/LogChangeWatch.h"
#include "daemon/schedule_logs/logs/LogParseOperation.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

// Counts the regular files accepted while the folder is being read, before they are sorted by
// name.
constexpr std::size_t kMaxDayFiles = 10000;

// Decides whether itemFor adds the size, alert and bkpfiles attributes. ContinuousBackup is not
// among these kinds, so its items go without them.
bool isBackupKind(OperationKind kind) {
  return kind == OperationKind::Backup || kind == OperationKind::ScheduledBackup || kind == OperationKind::LocalBackup ||
         kind == OperationKind::LocalScheduledBackup;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined, and
  // UTF-8 names contain such bytes where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::int64_t> codeOf(const std::string& text) {
  // strtoll would leave `end` at the terminator for an empty text and the result would pass as
  // code 0, so empty is rejected first.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text has to be a number: "12" gives 12, while "12x" gives none.
  if (!end || *end != '\0') return std::nullopt;
  return v;
}

// "MM-dd-yyyy HH:mm:ss" in local time.
std::optional<Clock::WallTime> readDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%m-%d-%Y %H:%M:%S", &tm);
  // strptime stops after the pattern, so anything following the seconds has to be rejected here.
  if (!end || *end != '\0') return std::nullopt;
  // A negative value makes mktime work out itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// `now` less kWindowDays calendar days, local time.
Clock::WallTime earliestDate(Clock::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The day may become zero or negative, and mktime normalizes it: 10 March gives day -20, which
  // is 8 February in a year without a leap day. Subtracting days instead of 30 times 24 hours
  // keeps the time of day across a daylight saving change.
  tm.tm_mday -= DashboardLogList::kWindowDays;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Starts with a space so that calls can be chained straight after the element name. Only the value
// is escaped, so `name` must be a plain literal.
void attribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += stringByEncodingXMLEntities(value);
  out += '"';
}

// The regular files of a folder, listed with the user's rights, by name.
std::vector<std::string> dayFiles(const DashboardLogList::Profile& profile, const std::string& folder) {
  std::vector<std::string> names;
  // The user's rights are taken on a thread of its own, so the scope is never opened on the
  // calling thread. The join below must come before `names` is used, since the lambda fills it by
  // reference.
  std::thread lister([&] {
    ScopedUserRights rights(profile.uid, profile.gid, profile.name);
    // Without the user's rights nothing is listed, rather than listing with the rights the thread
    // started with.
    if (!rights.active()) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end && names.size() < kMaxDayFiles; it.increment(ec)) {
      if (ec) break;
      // symlink_status looks at the entry itself, so a link is left out even when it points to a
      // regular file.
      if (it->symlink_status(ec).type() == std::filesystem::file_type::regular) names.push_back(it->path().string());
    }
  });
  lister.join();
  // Directory order is unspecified. Sorting makes the item order repeatable, which matters because
  // adjustLogs keeps items from the front.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<std::uint8_t>> gzipped(std::string_view text) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound needs the initialized stream. It gives an upper bound for the packed size, so one
  // deflate call with Z_FINISH can do the whole job.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(text.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  // Any result but Z_STREAM_END means the output is incomplete, so it is dropped instead of being
  // sent truncated.
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

bool DashboardLogList::recordOperationNotice(const std::string& profile, const Value& info,
                                             const std::string& plainServerTime,
                                             const std::function<void(const std::string&)>& trace) {
  const std::string type = info.stringFor("Type");
  const Value* data = info.get("Data");
  if (type == "BackupStatus") {
    std::optional<int> code;
    // The code stays unset when the notice has no AlertString. Looking up a missing text would
    // give 100 and record an alert that was never reported.
    if (data && data->contains("AlertString")) code = getAlertCodeForAlert(data->stringFor("AlertString"));
    const Status written = ProfileStatusFile::recordBackupStatus(
        profile, plainServerTime, data ? data->stringFor("Status") : std::string(), code);
    if (!written.isOk()) trace("Status record not written: " + written.message());
    return true;
  }
  if (type == "RegisterAlerts" && data && data->isArray())
    for (const Value& alert : data->array()) {
      // A failed write is traced and the loop goes on, so one alert does not hold back the others.
      const Status written = ProfileStatusFile::writeAlert(profile, getAlertCodeForAlert(alert.stringFor("AlertString")),
                                                           alert.boolFor("AlertOperation"));
      if (!written.isOk()) trace("Status record not written: " + written.message());
    }
  // RegisterAlerts and unknown types end here with false; BackupStatus has already returned true,
  // even if its write failed.
  return type == "LastActivity";
}

int DashboardLogList::getAlertCodeForAlert(const std::string& alert) {
  static const std::array<std::pair<const char*, int>, 23> kTable = {{
      {"there are no files to backup", 103},
      {"there are no items found in the backup set", 103},
      {"account has been cancelled", 104},
      {"has been canceled", 104},
      {"account is under maintenance", 105},
      {"under maintenance", 105},
      {"account has been blocked", 106},
      {"account has been expired", 107},
      {"write permission is denied to local destination", 108},
      {"destination volume has been ejected or lack proper permissions. please choose another volume", 108},
      {"Kindly load the disk again", 108},
      {"destination drive is not connected", 109},
      {"destination wi-fi device is not connected", 110},
      {"backup engine on this computer has stopped", 111},
      {"ensure that you do not have an intermittent internet connection", 112},
      {"check if you have granted the necessary privileges on local firewall settings for it to run correctly", 112},
      {"show desktop notification option is not selected", 201},
      {"start the missed backup when computer is turned on option is not selected", 202},
      {"there are no scheduled jobs", 203},
      {"the most common reason for a scheduled backup not to take place is that the computer is shut down at the time "
       "of schedule",
       101},
      {"you have not scheduled any backups. to protect your data automatically, we recommend you to schedule your "
       "important files / folders backup",
       102},
      {"some files / folders could not be backed up due to an unexpected error", 100},
      {"password mismatch", 113},
  }};
  const std::string text = lower(alert);
  // The first pattern found anywhere in the text wins, so table order decides when several match:
  // a text with both "under maintenance" and "password mismatch" gives 105, not 113. Patterns are
  // lowered too, because the table holds some capitals.
  for (const auto& [pattern, code] : kTable)
    if (text.find(lower(pattern)) != std::string::npos) return code;
  return 100;
}

std::string DashboardLogList::itemFor(const daemon::LogNode& record, const std::string& profile,
                                      const std::string& nickname) {
  const auto code = codeOf(record.optype);
  // An optype that is not a number, or has no known kind, still yields an item: the raw text goes
  // into "type", and the backup attributes are left out.
  const auto kind = code ? operationKindForCode(*code) : std::nullopt;
  const bool backup = kind && isBackupKind(*kind);
  std::string name;
  if (kind == OperationKind::ContinuousBackup) name = "Continuous Data Protection";
  else if (code) name = daemon::LogNode::getOpName(*code).value_or("");
  std::string out = "<item";
  attribute(out, "optype", name);
  attribute(out, "datetime", record.datetime);
  attribute(out, "duration", record.duration);
  attribute(out, "status", record.status);
  attribute(out, "files", record.files);
  attribute(out, "type", record.optype);
  if (backup) {
    attribute(out, "size", record.size);
    // The alert is sent as its numeric code, not as the text from the record.
    if (!record.alert.empty()) attribute(out, "alert", std::to_string(getAlertCodeForAlert(record.alert)));
    attribute(out, "bkpfiles", record.backedupfiles);
  }
  const std::size_t slash = record.logfile.find_last_of('/');
  // Only the last path component is sent: "/a/b/x.xml" becomes "x.xml", and a name without a slash
  // stays whole.
  attribute(out, "filename", slash == std::string::npos ? record.logfile : record.logfile.substr(slash + 1));
  attribute(out, "mpc", record.mpc.empty() ? nickname : record.mpc);
  if (!record.lpath.empty() && record.lpath != "No File") attribute(out, "lpath", record.lpath);
  attribute(out, "prof", profile);
  out += "/>\r\n";
  return out;
}

std::vector<std::string> DashboardLogList::fetchLogsForProfile(const Profile& profile, const std::string& userName,
                                                               Clock::WallTime now) {
  std::vector<std::string> items;
  if (profile.home.empty()) return items;
  const Clock::WallTime earliest = earliestDate(now);
  const std::string user = lower(userName);
  const ProfileFiles files(profile.uid, profile.gid, profile.name);
  for (const std::string& path : dayFiles(profile, LogChangeWatch::recordsFolder(profile.home))) {
    const auto text = files.read(path, kMaxDayFileBytes);
    if (!text) continue;
    const daemon::LogParseOperation parse(*text, profile.home);
    if (!parse.parsedData()) continue;
    for (const daemon::LogNode& record : *parse.parsedData()) {
      const auto date = readDate(record.datetime);
      // Records with an unreadable date are dropped, as their age cannot be judged. There is no
      // upper limit, so a date later than `now` passes.
      if (!date || !shouldfetchLogsFrom(earliest, *date) || lower(record.uname) != user) continue;
      items.push_back(itemFor(record, profile.name, profile.nickname));
    }
  }
  return items;
}

// Shares the limit in rounds. With 500 and buckets of 50, 200 and 400, the share is 166: the first
// gives 50 and leaves 116 over, the others give 166 each. Next, 116 over two buckets is 58 each:
// the second gives its last 34 and leaves 24, the third gives 58. The last round gives 24 more
// from the third, 498 in all.
std::vector<std::string> DashboardLogList::adjustLogs(std::vector<Bucket> buckets, std::size_t maxLogs) {
  std::vector<std::string> result;
  buckets.erase(std::remove_if(buckets.begin(), buckets.end(), [](const Bucket& b) { return b.second.empty(); }),
                buckets.end());
  while (!buckets.empty() && maxLogs > 0) {
    // Cannot divide by zero, since the loop runs only with buckets left. When there are more
    // buckets than items to hand out, the share is 0, nothing is taken, and the leftover of 0 ends
    // the loop.
    const std::size_t share = maxLogs / buckets.size();
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const Bucket& a, const Bucket& b) { return a.second.size() < b.second.size(); });
    std::size_t leftover = 0;
    std::vector<Bucket> rest;
    for (Bucket& bucket : buckets) {
      auto& items = bucket.second;
      if (items.size() <= share) {
        leftover += share - items.size();
        result.insert(result.end(), items.begin(), items.end());
      } else {
        result.insert(result.end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(share));
        // Removing what was taken lets the next round continue with the item after it, so nothing
        // is sent twice.
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(share));
        rest.push_back(std::move(bucket));
      }
    }
    buckets = std::move(rest);
    maxLogs = leftover;
  }
  return result;
}

std::optional<std::string> DashboardLogList::fetchLogsAndSendForUser(const std::vector<Profile>& profiles,
                                                                     const std::string& userName,
                                                                     Clock::WallTime now) {
  std::vector<Bucket> buckets;
  for (const Profile& profile : profiles) {
    auto items = fetchLogsForProfile(profile, userName, now);
    if (!items.empty()) buckets.emplace_back(profile.name, std::move(items));
  }
  if (buckets.empty()) return std::nullopt;
  std::string text;
  for (const std::string& item : adjustLogs(std::move(buckets), kMaxLogs)) text += item;
  return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
}

std::string DashboardLogList::encodedLogData(const std::optional<std::string>& list) {
  // A missing list and a failed compression give the same answer, CR LF alone.
  if (!list) return urlEncode::encodePerRequirement("\r\n");
  const auto packed = gzipped(*list);
  if (!packed) return urlEncode::encodePerRequirement("\r\n");
  return urlEncode::encodePerRequirement(urlEncode::base64EncodeData(*packed));
}

}  // namespace tarsel::remote
