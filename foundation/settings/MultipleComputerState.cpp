/*
 * Loads and changes a dictionary kept as a property list. read() takes no lock and gives nothing
 * when the file is missing, unreadable or no dictionary. update() holds the lock from before the
 * load until it returns, lets the callback edit the dictionary and then writes all of it back
 * atomically.
 */
#include "foundation/settings/MultipleComputerState.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"

namespace tarsel {

std::string MultipleComputerState::path() { return standardizePath(MVLocalizedString("MultiplePCStateFilePath")); }

Result<FileLock> MultipleComputerState::lock(const std::string& path, Clock& clock, FileLock::Mode mode) {
  return FileLock::lockWithTimeout(path, clock, kLockWait, mode, kLockPoll);
}

std::optional<Value> MultipleComputerState::read(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bytes = readUntrustedFile(path, kMaxBytes);
  if (!bytes) return std::nullopt;
  auto parsed = parsePlist(*bytes);
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return std::move(parsed).value();
}

Status MultipleComputerState::update(const std::string& path, Clock& clock, const std::function<bool(Value&)>& change) {
  if (path.empty()) return Status::error("the multiple-computer state has no path", EINVAL);
  auto held = lock(path, clock);
  if (!held) return Status::error("the multiple-computer state is not locked: " + held.status().message(),
                                  held.status().errorNumber());
  Value state = Value::makeDictionary();
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present and goes to
  // readUntrustedFile; plain exists() would follow it and report a missing file.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto bytes = readUntrustedFile(path, kMaxBytes);
    if (!bytes) return Status::error("the multiple-computer state is a link, too large or unreadable: " +
                                         bytes.status().message(),
                                     EPERM);
    // A damaged file is started afresh, as a missing one.
    if (auto parsed = parsePlist(*bytes); parsed && parsed->isDictionary()) state = std::move(parsed).value();
  }
  // When the callback returns false, its edits are dropped and the file stays as it is.
  if (!change(state)) return Status::ok();
  // Serializing comes before anything is written, so a value that cannot be serialized leaves the
  // old file in place.
  auto bytes = serializePlist(state);
  if (!bytes) return bytes.status();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return writeFileAtomically(path, *bytes, 0644);
}

}  // namespace tarsel
