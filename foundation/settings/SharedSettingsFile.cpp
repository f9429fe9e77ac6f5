/*
 * Reads and rewrites a plist that several processes share. Both writing methods take the file's
 * lock first and keep it in a local until they return, so the atomic write is finished before
 * another locker gets in; read takes no lock and relies on that whole-file replacement.
 */
#include "foundation/settings/SharedSettingsFile.h"

#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

Result<FileLock> lockFor(const std::string& path, Clock* clock, Clock::Duration timeout) {
  if (!clock) return FileLock::lock(path);
  return FileLock::lockWithTimeout(path, *clock, timeout);
}

Status write(const std::string& path, const Value& settings) {
  // Serializing comes first, so settings that cannot be expressed as a plist leave the present
  // file untouched.
  auto bytes = serializePlist(settings, PlistFormat::Xml);
  if (!bytes) return bytes.status();
  return writeFileAtomically(path, *bytes, SharedSettingsFile::kMode);
}

}  // namespace

std::optional<Value> SharedSettingsFile::read(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bytes = readUntrustedFile(path, kMaxBytes);
  if (!bytes) return std::nullopt;
  auto value = parsePlist(*bytes);
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(*value);
}

Status SharedSettingsFile::update(const std::string& path, const std::function<void(Value&)>& change, Clock* clock,
                                  Clock::Duration timeout) {
  if (path.empty()) return Status::error("shared settings: no path", EINVAL);
  auto lock = lockFor(path, clock, timeout);
  if (!lock) return lock.status();
  // The read must happen under the lock, or a member written in between would be lost. A damaged
  // file counts as empty and is replaced.
  Value settings = read(path).value_or(Value::makeDictionary());
  change(settings);
  return write(path, settings);
}

Status SharedSettingsFile::replace(const std::string& path, const Value& settings, Clock* clock,
                                   Clock::Duration timeout) {
  if (path.empty()) return Status::error("shared settings: no path", EINVAL);
  auto lock = lockFor(path, clock, timeout);
  if (!lock) return lock.status();
  return write(path, settings);
}

}  // namespace tarsel
