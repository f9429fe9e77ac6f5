/*
 * Edits one small dictionary per profile, stored as a property list. The writers hand a callback
 * to change(), which finds the path, takes the lock, reads, edits and writes back. The content
 * getters go through read(), which takes the same lock and returns a value of their own to examine
 * after the lock is released. Nothing but the lock is kept in memory between calls.
 */
#include "daemon/core/accounts/ProfileStatusFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// One lock for every writer of every profile's record.
Mutex& recordLock() {
  // A function-local static is created once, on first use, even when several threads arrive
  // together.
  static Mutex mu;
  return mu;
}

std::optional<Value> readAt(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bytes = UserFiles::read(path, ProfileStatusFile::kMaxBytes);
  if (!bytes) return std::nullopt;
  auto parsed = parsePlist(*bytes);
  // Damaged content counts as no record, so a writer that may make one starts again from an empty
  // dictionary.
  if (!parsed.isOk() || !parsed->isDictionary()) return std::nullopt;
  return std::move(parsed.value());
}

Status writeAt(const std::string& path, const Value& record) {
  const std::string folder = path.substr(0, path.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists sets no error here.
  if (ec) return Status::error("making " + folder, ec.value());
  auto bytes = serializePlist(record);
  if (!bytes.isOk()) return Status::error("serializing the status record", EINVAL);
  return writeFileAtomically(path, bytes.value(), 0644);
}

// Read, change and write one record under the lock. `make` false: nothing
// happens when there is no record.
Status change(std::string_view profile, bool make, const std::function<void(Value&)>& edit) {
  const std::string path = AccountFiles::profileStatusPath(profile);
  if (path.empty()) return Status::error("profile status record: not a profile name", EINVAL);
  MutexLock lock(recordLock());
  std::optional<Value> record = readAt(path);
  if (!record) {
    if (!make) return Status::ok();
    record = Value::makeDictionary();
  }
  edit(*record);
  return writeAt(path, *record);
}

std::vector<int> codesOf(const Value* list) {
  std::vector<int> out;
  if (!list || !list->isArray()) return out;
  // Items that are not numbers are skipped, and the next write of the list leaves them out.
  for (const Value& v : list->array())
    if (v.isNumber()) out.push_back(static_cast<int>(v.asInteger()));
  return out;
}

Value listOf(const std::set<int>& codes) {
  Value list = Value::makeArray();
  // A std::set iterates in ascending order, so the stored list is sorted: 7 and 3 become [3, 7].
  for (int c : codes) list.array().push_back(Value(static_cast<std::int64_t>(c)));
  return list;
}

}  // namespace

std::optional<Value> ProfileStatusFile::read(std::string_view profile) {
  MutexLock lock(recordLock());
  return readAt(AccountFiles::profileStatusPath(profile));
}

bool ProfileStatusFile::exists(std::string_view profile) {
  const std::string path = AccountFiles::profileStatusPath(profile);
  // lstat() looks at the entry itself, without the lock and without reading it, so this can be
  // true where read() returns none.
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

Status ProfileStatusFile::recordBackupStatus(std::string_view profile, std::string_view stamp,
                                             std::string_view status, std::optional<int> alertCode) {
  const bool succeeded = !status.empty() && (status[0] == '0' || status[0] == '2');
  return change(profile, true, [&](Value& record) {
    // Stamp "100" with status "0" is stored as "100_0".
    record.set("LastBackupStatus", Value(std::string(stamp) + "_" + std::string(status)));
    // A failure without an alert code leaves the earlier "BackupAlerts" in place.
    if (succeeded) record.erase("BackupAlerts");
    else if (alertCode) record.set("BackupAlerts", listOf({*alertCode}));
  });
}

Status ProfileStatusFile::writeBackupAlert(std::string_view profile, int code) {
  return change(profile, true, [&](Value& record) { record.set("BackupAlerts", listOf({code})); });
}

Status ProfileStatusFile::writeAlert(std::string_view profile, int code, bool add) {
  return change(profile, true, [&](Value& record) {
    // Passing through a set removes duplicates: from [5, 3, 5], adding 4 gives [3, 4, 5] and
    // removing 5 gives [3].
    const auto present = codesOf(record.get("AlertsArray"));
    std::set<int> codes(present.begin(), present.end());
    if (add) codes.insert(code);
    else codes.erase(code);
    record.set("AlertsArray", listOf(codes));
  });
}

Status ProfileStatusFile::removeAllAlertsCodesOnBackupSuccess(std::string_view profile) {
  // With `make` false, clearing alerts does not create a record for a profile that has none.
  return change(profile, false, [](Value& record) { record.erase("BackupAlerts"); });
}

Status ProfileStatusFile::remove(std::string_view profile) {
  const std::string path = AccountFiles::profileStatusPath(profile);
  if (path.empty()) return Status::error("profile status record: not a profile name", EINVAL);
  MutexLock lock(recordLock());
  // A record that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::fromErrno("removing " + path);
  return Status::ok();
}

std::optional<std::string> ProfileStatusFile::lastBackupStatus(std::string_view profile) {
  const auto record = read(profile);
  // The pointer refers into `record`, which must stay alive until the text has been copied out.
  const Value* v = record ? record->get("LastBackupStatus") : nullptr;
  if (!v || !v->isString()) return std::nullopt;
  return v->string();
}

std::vector<int> ProfileStatusFile::alertCodes(std::string_view profile) {
  const auto record = read(profile);
  if (!record) return {};
  // [9, 2] in "AlertsArray" and [2] in "BackupAlerts" give 2, 9.
  std::set<int> codes;
  for (int c : codesOf(record->get("AlertsArray"))) codes.insert(c);
  for (int c : codesOf(record->get("BackupAlerts"))) codes.insert(c);
  return {codes.begin(), codes.end()};
}

}  // namespace tarsel
