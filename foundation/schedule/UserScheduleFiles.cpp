/*
 * Merges the schedule files of the local users into one list and splits a changed list up again.
 * users() picks the folders, fileFor() configures each file, and readUsers() sorts its items into
 * accepted and kept ones; read() and update() both build on that. In update() the locks taken by
 * readUsers() live in the UserItems until the method returns, so reading, changing and writing
 * form one step per file. On the way back profileName alone decides which file an item goes to.
 */
#include "foundation/schedule/UserScheduleFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/keys/UserStateFolder.h"
#include "foundation/schedule/ScheduleFile.h"

namespace tarsel {

namespace {

constexpr uid_t kFirstUserId = 1000;
constexpr uid_t kNobodyId = 65534;

// Order counts: the same items in another order are a difference and lead to a write.
bool sameItems(const std::vector<TarselScheduleItem>& a, const std::vector<TarselScheduleItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].hasSameArchivedMembers(b[i])) return false;
  return true;
}

}  // namespace

UserScheduleFiles::UserScheduleFiles(const Accounts* accounts, FileSystem* fs, AccountBinding binding)
    : accounts_(accounts), fs_(fs), binding_(std::move(binding)) {}

std::string UserScheduleFiles::pathFor(const std::string& localUser) {
  return UserStateFolder::keyPath("SchedulerSettingsFile", localUser);
}

std::vector<AccountEntry> UserScheduleFiles::users() const {
  // The folders are made by the daemon alone (their parent is root's), each
  // named after its user and given to that user: a folder is taken when it
  // is a real folder of a user's uid and, with a user list, that name's uid.
  std::vector<AccountEntry> out;
  DIR* dir = ::opendir(UserStateFolder::parent().c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting gives the merged list and the locking the same user order
  // on each pass.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    const std::string folder = UserStateFolder::path(name);
    // lstat judges the entry itself, so a link to a folder fails S_ISDIR; stat would follow it.
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_uid < kFirstUserId || st.st_uid == kNobodyId) continue;
    AccountEntry entry;
    entry.name = name;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    if (accounts_) {
      auto known = accounts_->byName(name);
      if (!known || known->uid != st.st_uid) continue;
      entry = std::move(*known);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void UserScheduleFiles::ensureFolders(std::vector<std::string>* notes) const {
  if (!accounts_) return;
  for (const auto& entry : accounts_->all()) {
    if (entry.uid < kFirstUserId || entry.uid == kNobodyId || entry.name.empty()) continue;
    if (Status st = UserStateFolder::ensure(entry.name, entry.uid, entry.gid); !st && notes)
      notes->push_back("State folder of " + entry.name + ": " + st.message());
  }
}

ScheduleFile UserScheduleFiles::fileFor(const AccountEntry& user) const {
  ScheduleFile file(pathFor(user.name), fs_);
  file.setNoLockWait();
  file.setOwner(user.uid, user.gid);
  file.setCaps(kMaxBytesPerUser, kMaxItemsPerUser);
  return file;
}

std::vector<UserScheduleFiles::UserItems> UserScheduleFiles::readUsers(std::vector<std::string>* notes,
                                                                       bool locked) const {
  std::vector<UserItems> out;
  for (auto& user : users()) {
    UserItems u{std::move(user), {}, {}, false, std::nullopt};
    const ScheduleFile file = fileFor(u.user);
    if (locked) {
      // The lock must come before the read, or the file could change between the read and
      // update()'s write. A user passed over here is missing from the result, so update() does not
      // rewrite that file.
      auto lock = file.lockFile();
      if (!lock) {
        if (notes) notes->push_back("Schedule of " + u.user.name + " left for later: " + lock.status().message());
        continue;
      }
      u.lock.emplace(std::move(lock).value());
    }
    auto items = file.read(notes);
    if (!items) {
      if (notes) notes->push_back("Schedule of " + u.user.name + " not read: " + items.status().message());
      continue;
    }
    u.readable = true;
    for (auto& item : *items) {
      // Has to run before the owner check below, and gives update() the name it sorts by. The
      // accepted list holds the filled-in name too, so this alone does not count as a change.
      if (item.profileName.empty() || item.profileName == "None") item.profileName = u.user.name;
      const std::string account = item.accountName();
      std::string refused;
      if (item.profileName != u.user.name)
        refused = "names another local user (" + item.profileName + ")";
      else if (binding_ && !binding_(u.user.name, account))
        refused = "names account " + account + ", which is not bound to " + u.user.name;
      if (refused.empty()) {
        u.accepted.push_back(std::move(item));
      } else {
        if (notes) notes->push_back("Schedule item of " + u.user.name + " left out: it " + refused);
        u.kept.push_back(std::move(item));
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<TarselScheduleItem> UserScheduleFiles::read(std::vector<std::string>* notes) const {
  std::vector<TarselScheduleItem> all;
  for (auto& u : readUsers(notes, false))
    for (auto& item : u.accepted) all.push_back(std::move(item));
  return all;
}

Status UserScheduleFiles::update(const std::function<bool(std::vector<TarselScheduleItem>&)>& change,
                                 std::vector<std::string>* notes) const {
  auto users = readUsers(notes, true);
  std::vector<TarselScheduleItem> all;
  // Copied, not moved: u.accepted must stay as it was read, for the comparison with the edited
  // items further down.
  for (const auto& u : users)
    for (const auto& item : u.accepted) all.push_back(item);
  if (!change(all)) return Status::ok();

  Status result = Status::ok();
  std::vector<bool> placed(all.size(), false);
  for (const auto& u : users) {
    std::vector<TarselScheduleItem> mine;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // If `change` moves an item from user A to user B by setting profileName, A's list shrinks
      // and B's grows, so both files are written.
      if (all[i].profileName != u.user.name) continue;
      mine.push_back(all[i]);
      placed[i] = true;
    }
    if (sameItems(mine, u.accepted)) continue;
    // The list written replaces the file's items, so the refused ones must be added again or they
    // would be lost. They end up after the accepted ones.
    for (const auto& item : u.kept) mine.push_back(item);
    if (Status st = fileFor(u.user).writeHoldingLock(mine); !st) {
      if (notes) notes->push_back("Schedule of " + u.user.name + " not written: " + st.message());
      // The first failure is the one returned; later ones appear only in the notes, and the loop
      // goes on to the remaining users.
      if (result.isOk()) result = st;
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!placed[i] && notes)
      notes->push_back("Schedule item of " + all[i].profileName + " dropped: that user has no schedule file");
  return result;
}

}  // namespace tarsel
