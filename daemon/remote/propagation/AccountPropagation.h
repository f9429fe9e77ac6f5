#pragma once
// AccountPropagation: turns an account's propagation text (settings,
// schedule fields, backup sets, the notification switch, periodic-cleanup
// options changed on another computer of the account or on the dashboard)
// into changes of the local files of the profiles bound to that account,
// applies each change once (PropagationStampStore keeps, per profile, the
// number of the last change applied for each field), tells the main desktop
// application what changed and pushes the resulting documents back to the
// server copy.
//
// Text: records separated by CR LF, each a one-line XML element whose
// attributes carry "type" ("set", "sch", "bkpset_mac", "noti",
// "arch_cleanup"; "bkpset" records are skipped), "id", "key", "value" and
// "bksetname" / "backupSet". A record whose value is "Hourly" is skipped. The
// value of a "bkpset_mac" record and of a "lst_partexclude" record is read
// from the raw record text (rawValue).
//
// Each profile applies what its own store accepted, type by type, so a text
// mixing record types loses none of them; a propagation reaches only the
// profiles that the daemon's record binds to the account. The same class
// serves an administrator's propagation: its store is a second
// PropagationStampStore and `isAdmin` skips the lock test.
//
// Threads: any; the propagation channel's thread and the daemon's pulls.
// Calls for one profile are serialised by the store's files' locks and the
// stamp store's mutex.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/ProfileAccountService.h"
#include "daemon/remote/propagation/AdministratorPropagation.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/propagation/PropagationDataReceiver.h"
#include "daemon/remote/propagation/PropagationStampStore.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// The push of the profiles' documents to the server copy: each profile's
// remote client registered in `registry` rewrites its whole copy (its "ps=1"
// channels); a profile without a client is left out.
void pushServerCopiesOfProfiles(const UserDS& registry, const std::vector<std::string>& profiles);

class AccountPropagation final : public PropagationDataReceiver {
 public:
  // Texts above this size are refused whole (traced); records above
  // kMaxRecordBytes are skipped.
  static constexpr std::size_t kMaxTextBytes = 4u << 20;
  static constexpr std::size_t kMaxRecordBytes = 256u << 10;

  struct Services {
    // Required: the settings store that applies the documents (asked per
    // call; none: the call is traced and changes nothing).
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> store;
    // Required: the stamps of the changes applied (the account's or an
    // administrator's store).
    std::shared_ptr<PropagationStampStore> ids;
    // Required: which profiles the daemon binds to an account.
    std::shared_ptr<const ProfileAccountService> profileAccounts;
    // Optional: the push of the profiles' documents to the server copy (each
    // profile's remote client rewrites its whole copy); absent: traced.
    std::function<void(const std::vector<std::string>& profiles)> pushToServerCopy;
  };

  // One parsed record: its attributes (strings) and its raw text.
  struct Record {
    Value attributes;
    std::string raw;
    std::string type() const { return attributes.stringFor("type"); }
    std::string key() const { return attributes.stringFor("key"); }
    // "bksetname", else "backupSet"; none on plain settings.
    std::optional<std::string> backupSet() const;
  };

  // Throws std::invalid_argument for a missing required service.
  explicit AccountPropagation(Services services);

  // The records of a text in order; empty, oversized and unparseable records
  // are left out. "Hourly" and "bkpset" records are kept (callers skip them).
  static std::vector<Record> records(const std::string& text);
  // The value of the first `value="..."` of a raw record (case ignored), the
  // closing quote cut; none without a match.
  static std::optional<std::string> rawValue(const std::string& raw);
  // The store key of a field: "LB" appended for the set "LocalBackupSet",
  // "DB" for any other set.
  static std::string storeKey(const std::string& key, const std::optional<std::string>& backupSet);

  // PropagationDataReceiver: the propagation channel's text.
  void parsePropagationData(const std::string& text, const std::string& user,
                            const std::vector<std::string>& profiles) override;
  // `forFirstTime`: no push to the server copy afterwards.
  void parsePropagationData(const std::string& text, const std::string& user,
                            const std::vector<std::string>& profiles, bool forFirstTime, bool isAdmin);
  // The accept rule; the id is recorded when it answers yes.
  bool shouldAcceptPropagationChanges(const std::string& key, std::int64_t id, const std::string& user,
                                      const std::optional<std::string>& backupSet, const std::string& profile);
  // The full pull: the first one of a profile (no store entry for the user)
  // records the ids and applies nothing; later ones apply settings, then
  // schedules, then backup sets, without a push to the server copy.
  void parseTotalPropagationData(const std::string& text, const std::string& user, const std::string& profile,
                                 bool isAdmin);
  // An administrator's full pull for `user` on `profile`: `groups` as
  // AdministratorPropagationApplier::applyAdminGroups has them. Each record
  // is accepted by the id rule (a schedule field with its set) and applied
  // whatever the locks say; the first pull is not special and nothing is
  // pushed to the server copy. A backup-set record not named
  // "DefaultBackupSet" changes the local set (its id kept under
  // "LocalBackupSet").
  void applyAdminGroups(const Value& groups, const std::string& user, const std::string& profile);
  void pullDataIDSForFirstLoginforUser(const std::string& user, const std::string& profile, bool isAdmin,
                                       const std::string& text);
  // The server copies of the profiles rewritten.
  void updatePropagationDataToPersistentforProfiles(const std::vector<std::string>& profiles);

 private:
  struct Collected;
  // What one profile accepted of `records`; applies it and sends the
  // notices. Tells whether anything was applied or noticed.
  bool applyForProfile(const std::vector<Record>& records, const std::string& user, const std::string& profile,
                       bool isAdmin, const persistentStorageReadWrite& store);
  std::vector<std::string> boundProfiles(const std::string& user, const std::vector<std::string>& profiles) const;

  Services s_;
};

// The administrator's changes applied by a propagation parser built with
// the administrator's id store ("AdminConsolePropagationDetails"): channel
// records with the administrator switch (no lock test), never as a first
// propagation; the full pull's groups through applyAdminGroups.
class AdministratorChangeApplier final : public AdministratorPropagationApplier {
 public:
  // Throws std::invalid_argument without a parser.
  explicit AdministratorChangeApplier(std::shared_ptr<AccountPropagation> parser);
  void parsePropagationData(const std::string& records, const std::string& user,
                            const std::vector<std::string>& profiles) override;
  void applyAdminGroups(const Value& groups, const std::string& user, const std::string& profile) override;

 private:
  std::shared_ptr<AccountPropagation> parser_;
};

}  // namespace tarsel::remote
