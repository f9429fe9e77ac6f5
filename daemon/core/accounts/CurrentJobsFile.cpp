/*
 * Keeps a two-level dictionary on disk, account to job type to profile, with no copy in memory:
 * each call reads the file afresh. The two job edits are callbacks run by update(), which locks,
 * reads, changes and writes back. The helpers ending in Locked take no lock themselves and rely on
 * their caller to hold it.
 */
#include "daemon/core/accounts/CurrentJobsFile.h"

#include <unistd.h>

#include <filesystem>

#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"

namespace tarsel {

CurrentJobsFile::CurrentJobsFile(std::string path) : path_(standardizePath(path)) {}

Value CurrentJobsFile::readLocked() const {
  auto record = readPlistFile(path_);
  if (!record || !record->isDictionary()) return Value(Value::Dictionary{});
  return std::move(record.value());
}

Status CurrentJobsFile::writeLocked(const Value& record) {
  if (path_.empty() || path_[0] != '/') return Status::error("current jobs: no absolute path");
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(path_), ec);
  return writePlistFile(path_, record, PlistFormat::Xml, 0644);
}

Value CurrentJobsFile::read() const {
  MutexLock lock(mu_);
  return readLocked();
}

Status CurrentJobsFile::update(const std::function<void(Value& record)>& change) {
  MutexLock lock(mu_);
  Value record = readLocked();
  change(record);
  // A callback may replace the whole value; anything but a dictionary is stored as an empty one.
  if (!record.isDictionary()) record = Value(Value::Dictionary{});
  return writeLocked(record);
}

Status CurrentJobsFile::writeDaemonJob(const std::string& user, const std::string& jobType,
                                       const std::string& profile) {
  return update([&](Value& record) {
    Value jobs = Value(Value::Dictionary{});
    // Start from a copy of the account's jobs so that its other job types survive.
    if (const Value* old = record.get(user); old && old->isDictionary()) jobs = *old;
    jobs.set(jobType, Value(profile));
    record.set(user, std::move(jobs));
  });
}

Status CurrentJobsFile::removeJob(const std::string& user, const std::string& jobType) {
  return update([&](Value& record) {
    Value* jobs = record.get(user);
    if (!jobs || !jobs->isDictionary()) {
      record.erase(user);
      return;
    }
    jobs->erase(jobType);
    if (jobs->size() == 0) record.erase(user);
  });
}

Value CurrentJobsFile::takeLeftovers() {
  MutexLock lock(mu_);
  // Reading and unlinking under one lock keeps an update() from landing between them and being
  // deleted unseen.
  Value record = readLocked();
  ::unlink(path_.c_str());
  return record;
}

}  // namespace tarsel
