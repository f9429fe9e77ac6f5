/*
 * Decides whether a propagated change is newer than the last one accepted, and remembers the
 * answer in one property list per profile. The file maps a user to a dictionary, which maps each
 * store key to its stamp. Nothing is cached: each operation resolves the path, takes the shared
 * lock and reads the file afresh, and accept and removeEntry write the whole file back under that
 * same lock.
 */
#include "daemon/remote/propagation/PropagationStampStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {

namespace {

// Reads both forms accept() can write, number or text, and reals too. Text must be digits with an
// optional leading '-', so "-", "+5" and "12a" give none.
std::optional<std::int64_t> stampValue(const Value& v) {
  if (v.isInteger()) return v.integer();
  if (v.isReal()) return clampedInteger<std::int64_t>(v.real());
  if (v.isString()) {
    const std::string& s = v.string();
    if (s.empty()) return std::nullopt;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
    // The digits are already checked, so what remains to catch is a number out of range, such as
    // "99999999999999999999".
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The lock of every store's read-modify-write.
std::mutex& storesMutex() {
  // Shared by all instances, because two stores built with the same key work on the same files.
  static std::mutex mu;
  return mu;
}

}  // namespace

PropagationStampStore::PropagationStampStore(std::string key, bool asText) : key_(std::move(key)), asText_(asText) {}

std::optional<std::string> PropagationStampStore::pathFor(const std::string& profile) const {
  // The profile becomes part of a file path, so a name that is not a single component is refused.
  if (!isSinglePathComponent(profile)) return std::nullopt;
  const std::string tmpl = MVLocalizedString(key_);
  // A template without a placeholder would give all profiles the same file.
  if (countPlaceholders(tmpl) != 1) return std::nullopt;
  std::string path = standardizePath(fillPlaceholders(tmpl, {profile}));
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

std::optional<Value> PropagationStampStore::read(const std::string& path, bool* unreadable) const {
  *unreadable = false;
  struct stat st {};
  // lstat looks at a link itself, so a dangling link is not taken for a missing file and goes on
  // to the read.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // missing
  auto bytes = readUntrustedFile(path, kMaxStoreBytes);
  if (!bytes) {
    *unreadable = true;
    return std::nullopt;
  }
  auto value = parsePlist(*bytes);
  if (!value || !value->isDictionary()) {
    *unreadable = true;
    return std::nullopt;
  }
  return std::move(value).value();
}

std::optional<bool> PropagationStampStore::hasEntry(const std::string& user, const std::string& profile) const {
  const auto path = pathFor(profile);
  if (!path) return std::nullopt;
  std::lock_guard lock(storesMutex());
  bool unreadable = false;
  const auto store = read(*path, &unreadable);
  // None means that the answer is unknown, which callers must keep apart from false, the answer
  // for a missing file or entry.
  if (unreadable) return std::nullopt;
  if (!store) return false;
  const Value* entry = store->get(user);
  return entry && entry->isDictionary();
}

bool PropagationStampStore::accept(const std::string& storeKey, std::int64_t stamp, const std::string& user,
                                   const std::string& profile) {
  const auto path = pathFor(profile);
  if (!path || user.empty()) {
    remoteTrace("Propagation store " + key_ + ": no store for profile " + profile + "; change of " + storeKey +
                " refused");
    return false;
  }
  std::lock_guard lock(storesMutex());
  bool unreadable = false;
  // Missing and unreadable files both start as an empty dictionary. In the unreadable case the
  // write below replaces the file, and other users' entries go with it.
  Value store = read(*path, &unreadable).value_or(Value::makeDictionary());
  if (unreadable)
    remoteTrace("Propagation store " + *path + " could not be read; it is written anew");
  // Works on a copy of the user's entry, so the stamps under its other keys survive when it is set
  // back.
  Value entry = store.get(user) && store.get(user)->isDictionary() ? *store.get(user) : Value::makeDictionary();
  if (const Value* stored = entry.get(storeKey)) {
    const auto was = stampValue(*stored);
    // An equal stamp is refused too: with 100 stored, 99 and 100 are turned down and 101 is
    // accepted. A stored value that does not parse blocks nothing.
    if (was && *was >= stamp) return false;
  }
  entry.set(storeKey, asText_ ? Value(std::to_string(stamp)) : Value(stamp));
  store.set(user, std::move(entry));
  write(*path, store);
  // True says that the stamp was newer; write() only traces its failures.
  return true;
}

void PropagationStampStore::write(const std::string& path, const Value& store) const {
  auto bytes = serializePlist(store);
  if (!bytes) return;
  // The same cap limits read(), so a larger file could not be loaded again; the previous file
  // stays.
  if (bytes->size() > kMaxStoreBytes) {
    remoteTrace("Propagation store " + path + " would pass its size cap; not written");
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (Status st = writeFileAtomically(path, *bytes, 0644, 0, 0); !st) {
    // Not running as root (tests of a plain user): the file stays the writer's.
    if (st.errorNumber() == EPERM) st = writeFileAtomically(path, *bytes, 0644);
    if (!st) remoteTrace("Propagation store " + path + " not written: " + st.message());
  }
}

void PropagationStampStore::removeEntry(const std::string& user, const std::string& profile) {
  const auto path = pathFor(profile);
  if (!path) return;
  std::lock_guard lock(storesMutex());
  bool unreadable = false;
  auto store = read(*path, &unreadable);
  // An unreadable store also ends here and is left untouched, unlike in accept().
  if (!store || !store->contains(user)) return;
  store->erase(user);
  write(*path, *store);
}

std::optional<std::int64_t> PropagationStampStore::stampOf(const std::string& storeKey, const std::string& user,
                                                           const std::string& profile) const {
  const auto path = pathFor(profile);
  if (!path) return std::nullopt;
  std::lock_guard lock(storesMutex());
  bool unreadable = false;
  const auto store = read(*path, &unreadable);
  const Value* entry = store ? store->get(user) : nullptr;
  const Value* stored = entry ? entry->get(storeKey) : nullptr;
  return stored ? stampValue(*stored) : std::nullopt;
}

}  // namespace tarsel::remote
