#pragma once
// PropagationStampStore: per profile, the number (or time) of the last change
// of each propagated field that was applied, so that every change is applied
// once. One property-list file per profile under the key table's path for
// `key` ("PropagationDetails" for the account's propagation,
// "WebsockPropagationDetails" for the web-socket flow's times; an
// administrator's store passes its own key), filled with the profile name:
// account user -> store key -> stamp.
//
// The files are root's (0644) in a root-owned folder outside the homes, read
// without following a link and with a size cap, and written atomically; a
// profile or user name that is no single path component has no store.
//
// Threads: any. The read-modify-writes of every store of the process take
// one lock, so two objects naming the same file never lose a write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel::remote {

class PropagationStampStore {
 public:
  static constexpr std::size_t kMaxStoreBytes = 1u << 20;

  // `asText`: stamps are written as decimal text (the account ids) rather
  // than numbers (the web-socket times).
  PropagationStampStore(std::string key, bool asText);

  // The profile's store file; none for a profile that is no plain name or a
  // key the table lacks.
  std::optional<std::string> pathFor(const std::string& profile) const;
  // Whether the store has an entry for `user`: false when the file is
  // missing or has none; none when it exists and cannot be read.
  std::optional<bool> hasEntry(const std::string& user, const std::string& profile) const;
  // The accept rule: yes (and `stamp` recorded) when the user's entry has no
  // stamp for `storeKey` or a smaller one; a same or larger stored stamp
  // answers no and writes nothing. A store that cannot be read starts anew.
  bool accept(const std::string& storeKey, std::int64_t stamp, const std::string& user,
              const std::string& profile);
  // Forgets the user's stamps on the profile (the computer left the
  // account); a missing store or entry changes nothing.
  void removeEntry(const std::string& user, const std::string& profile);
  // The stored stamp (tests and traces).
  std::optional<std::int64_t> stampOf(const std::string& storeKey, const std::string& user,
                                      const std::string& profile) const;

 private:
  // Called with the stores' lock held.
  std::optional<Value> read(const std::string& path, bool* unreadable) const;
  void write(const std::string& path, const Value& store) const;
  const std::string key_;
  const bool asText_;
};

}  // namespace tarsel::remote
