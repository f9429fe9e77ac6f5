#pragma once
// UserScheduleFiles: the daemon's view of every user's schedule. Each local
// user's monitor keeps that user's items in the user's own schedule file
// (key "SchedulerSettingsFile", in the user's state folder, see
// foundation/keys/UserStateFolder.h). A pass of the scheduler reads them all
// as one list; a change is written back to the file of the user each item
// came from, so nothing of one user ever lands in another's file.
//
// What a user's file may hold is that user's own jobs: an item is taken
// only when its local user ("profileName"; an empty one is the folder's
// owner) is the owner of the folder it was read from, and, when an account
// check is set, its account is bound to that user. Other items are left out
// with a note and stay in the file untouched. A folder that is a link or
// belongs to someone else is not read. A file over the size or item cap is
// refused as a whole, with a note.
//
// The daemon never waits on a lock a user can hold: an update tries each
// user's file lock once, without waiting, and holds the ones it got from the
// read to the write; a user whose monitor holds the lock is left out of that
// update (a note; the next pass tries again), the others go on.
//
// Stateless apart from its services; any thread.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/files/FileLock.h"
#include "foundation/files/FileSystem.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/Status.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/TarselScheduleItem.h"

namespace tarsel {

class UserScheduleFiles {
 public:
  // Items one user's file may hold; a larger file is refused whole.
  static constexpr std::size_t kMaxItemsPerUser = 1000;
  static constexpr std::size_t kMaxBytesPerUser = 1u << 20;

  // True when `account` is bound to the local user `profile` (the daemon's
  // record of confirmed sign-ins). None: every account of the user's own
  // items is taken.
  using AccountBinding = std::function<bool(const std::string& profile, const std::string& account)>;

  // `accounts` (none: the folders' owners are taken as they are) names the
  // machine's users and must outlive the object; `fs` (the RealFileSystem
  // when none) carries the writes.
  explicit UserScheduleFiles(const Accounts* accounts, FileSystem* fs = nullptr, AccountBinding binding = {});

  // The users whose folders exist and belong to them (uid 1000 and up), by name.
  std::vector<AccountEntry> users() const;
  // The schedule file of one local user; "" for a name that is not one path component.
  static std::string pathFor(const std::string& localUser);

  // Every user's accepted items, user after user. Never fails as a whole: a
  // user's file that cannot be read adds a note and no items.
  std::vector<TarselScheduleItem> read(std::vector<std::string>* notes = nullptr) const;
  // Reads (as read()), lets `change` edit the merged list, and when it
  // returns true writes each user's items back to that user's file, only
  // where they changed. An item `change` gives a local user with no file of
  // its own is dropped with a note. Fails when a user's file could not be
  // written (the others are written).
  Status update(const std::function<bool(std::vector<TarselScheduleItem>&)>& change,
                std::vector<std::string>* notes = nullptr) const;

  // Root only: makes every listed user's state folder (owned by the user, 0700).
  void ensureFolders(std::vector<std::string>* notes = nullptr) const;

 private:
  struct UserItems {
    AccountEntry user;
    std::vector<TarselScheduleItem> accepted;
    std::vector<TarselScheduleItem> kept;  // read but not accepted: written back as they were
    bool readable = false;
    std::optional<FileLock> lock;  // held from the read to the write (update)
  };
  // With `locked`, each user's lock is tried first; a user whose lock is
  // held is passed over (with a note).
  std::vector<UserItems> readUsers(std::vector<std::string>* notes, bool locked) const;
  ScheduleFile fileFor(const AccountEntry& user) const;

  const Accounts* accounts_;
  FileSystem* fs_;
  AccountBinding binding_;
};

}  // namespace tarsel
