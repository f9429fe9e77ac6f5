#pragma once
// AdministratorPropagation: what an administrator (parent) account sends to
// the sub-accounts signed in on this computer, through its administrator
// channel (a compressed list of records for all of them) or through the full
// pull the daemon makes for one sub-account and profile (the administrator
// console's document, AdminConsoleDataParseOperation).
//
// Channel text: Base64 of a gzip stream of records separated by CR LF, each
// one XML element. Unlock records carry "ulusers" and "key", lock records
// "lousers" and "key", target records "pusers" ("all" or lower-case names);
// change records a "type" ("set", "sch", "bkpset_mac", "noti", "install",
// "arch_cleanup"). A targeted sub-account gets the changes (through the
// applier, for every profile it has here); any other gets the locks, else
// the unlocks, merged into its lock file (SettingLocks; the file's other
// entries stay) and announced to its desktop applications. The install
// record (the last one counts) is carried out at most once per text.
//
// Full pull: the sub-account's entries of the document, grouped by type; its
// "lock" record replaces its lock file; the groups go to the applier; the
// install id, when newer than the one stored for the parent, installs, except
// on a computer just installed (the new-installation marker), where it is
// only stored. The marker is removed at the end of every full pull.
//
// Compressed streams are inflated up to kMaxInflatedBytes: a larger one is
// refused whole and nothing of it is applied.
//
// Files (all root's, outside any home): the lock files ("lockDetailsPath"),
// the install ids ("AdminRemoteInstallDetails": parent -> id as decimal
// text, 0644, written atomically), the new-installation marker ("NewInstall",
// only tested and removed) and the daemon-start record ("RemoteLoginCount",
// removed before an install).
//
// Threads: any; the channel path runs on the administrator channel's thread,
// the full pull on the remote layer's work threads. Install-id updates are
// serialised inside the object.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class persistentStorageReadWrite;

// Applies the administrator's settings, schedule, backup-set, notification
// and cleanup changes, with the administrator's id store (never refused by a
// lock). AdministratorChangeApplier (the propagation parser with the
// administrator's store, AccountPropagation.h) implements it.
//
// Threads: called on the caller's thread, which it blocks.
class AdministratorPropagationApplier {
 public:
  virtual ~AdministratorPropagationApplier() = default;
  // Channel path: the change records of one kind (XML elements joined with
  // CR LF) for `user` on each of `profiles`; never a first propagation.
  virtual void parsePropagationData(const std::string& records, const std::string& user,
                                    const std::vector<std::string>& profiles) = 0;
  // Full pull: `groups` holds the non-empty groups "set", "sch", "bck",
  // "noti" and "arch_cleanup", each record key -> record attributes.
  virtual void applyAdminGroups(const Value& groups, const std::string& user, const std::string& profile) = 0;
};

class AdministratorPropagation {
 public:
  static constexpr std::size_t kMaxInflatedBytes = 16u << 20;  // 16 MiB
  static constexpr std::size_t kMaxInstallIdBytes = 256u << 10;

  struct Services {
    const UserDS* registry = nullptr;  // required: the parents' sub-accounts and their profiles
    // Optional: without it the change records are traced and dropped (locks
    // and installs still apply).
    std::shared_ptr<AdministratorPropagationApplier> applier;
    // Optional: the lock notices to the desktop applications; without it the
    // lock files change silently.
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> settingsStore;
    // Optional: the one install launcher (the console's executeInstallOperation);
    // without it an accepted install is traced and dropped.
    std::function<void()> executeInstallOperation;
    // Optional paths (empty: the key table's).
    std::string installIdPath;
    std::string newInstallMarkerPath;
    std::string restartRecordPath;
  };

  explicit AdministratorPropagation(Services services);

  // The channel path: `content` is what the channel received (Base64 of the
  // gzip stream).
  void parsePropagationDataForAdminAcc(const std::string& content, const std::string& parent);
  // The full pull for `user` on `profile`; `shouldSkipPropagation` does not
  // change the outcome.
  void parseTotalAdminPropagationDataForAdminAcc(const std::string& data, const std::string& parent,
                                                 const std::string& user, const std::string& profile,
                                                 bool shouldSkipPropagation);
  // `adminData`: user -> {"lock", "set", "sch", "bck", "noti", "arch_cleanup"}.
  void parseAdminData(const Value& adminData, const std::string& profile);
  // An install record (one XML element with "id").
  void remoteInstallFromAdmin(const std::string& record, const std::string& parent);
  // True (and the id stored) when `id` is newer than the parent's stored one.
  bool shouldAcceptAdminInstallChangesforidNum(std::int64_t id, const std::string& parent);
  void installTarselFromParentAccount(const std::string& parent);

  // The classified records of a channel text (pure; for tests and traces).
  struct ChannelText {
    std::vector<std::string> set, sch, bkpset, noti, cleanup;
    std::optional<std::vector<std::string>> unlockUsers, lockUsers;
    std::string unlockKey, lockKey;
    bool targetAll = false;
    std::vector<std::string> targets;
    std::string install;
  };
  static ChannelText classify(const std::string& text);

 private:
  std::string installIdPath() const;
  std::string newInstallMarkerPath() const;
  // Adds `locks` to the user's lock file and announces them.
  void mergeLocks(const Value& locks, const std::string& user);

  Services s_;
  Mutex installMu_;
};

}  // namespace tarsel::remote
