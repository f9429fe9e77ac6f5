#pragma once
// SharedSettingsFile: a settings plist of the shared folder (daemon
// preferences, proxy settings) that the root daemon and every user's monitor
// read and write.
//
// Reading treats the file as untrusted input (no symbolic links, a regular
// file, a size cap): a missing, damaged or oversized file reads as nothing.
// Writing holds the file's FileLock around the whole read-modify-write and
// writes the file atomically with mode 0660, so two writers never lose each
// other's members and no reader sees half a file.
//
// Stateless; any thread. A caller with a Clock bounds its wait for the lock.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class SharedSettingsFile {
 public:
  static constexpr mode_t kMode = 0660;
  static constexpr std::size_t kMaxBytes = 1u << 20;

  // The file's dictionary; nothing when missing, unreadable or not a dictionary.
  static std::optional<Value> read(const std::string& path);

  // Locks, reads the dictionary (empty when missing or unreadable), lets
  // `change` edit it and writes it back. `clock`: wait at most `timeout` for
  // the lock on that clock (ETIMEDOUT after); nullptr: wait as long as needed.
  static Status update(const std::string& path, const std::function<void(Value&)>& change, Clock* clock = nullptr,
                       Clock::Duration timeout = std::chrono::seconds(5));
  // Replaces the whole file under the lock.
  static Status replace(const std::string& path, const Value& settings, Clock* clock = nullptr,
                        Clock::Duration timeout = std::chrono::seconds(5));
};

}  // namespace tarsel
