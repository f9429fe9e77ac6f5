/*
 * Keeps shared objects in string-keyed maps and makes the missing ones on demand. Several getters
 * look a key up under mu_, take createMu_ on a miss, look again, then call a factory with mu_ free
 * and store what it gives. Where both locks are needed, createMu_ is taken before mu_; the reverse
 * order could deadlock against a getter. Getters hand out shared pointers, so an object dropped
 * from its map lives on while a caller still holds it.
 */
#include "foundation/users/ProfileObjectRegistry.h"

#include <sys/stat.h>

#include "foundation/users/ClientUser.h"

namespace tarsel {

namespace {

// Any stat failure counts as absent, a denied path as much as a missing one, and a directory
// counts as present. getLocalDatabaseQueueWrapperObject drops its cached wrapper on a false
// answer.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns a copy, so a shared pointer found here keeps its object alive after the caller lets go
// of mu_. A missing key and a stored null look the same to callers: both give an empty pointer.
template <typename Map>
typename Map::mapped_type valueOr(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

void ProfileObjectRegistry::setFactories(RegistryFactories factories) {
  MutexLock lock(mu_);
  factories_ = std::move(factories);
}

// Copies the whole set, so a factory can be called after mu_ is free and a concurrent setFactories
// cannot change it in mid-call.
RegistryFactories ProfileObjectRegistry::factories() const {
  MutexLock lock(mu_);
  return factories_;
}

// The parts are joined in the order given: profile "p1" and user "ann" give "p1_ann". The
// enumeration methods pass a backup type as the second part. updaterKey puts the user first, so
// the two forms are not interchangeable.
std::string ProfileObjectRegistry::profileUserKey(const std::string& profile, const std::string& user) {
  return profile + "_" + user;
}
std::string ProfileObjectRegistry::accountDBKey(const std::string& user) { return user + "_accountDB"; }
std::string ProfileObjectRegistry::repoDBKey(const std::string& user) { return user + "_repoDB"; }
std::string ProfileObjectRegistry::updaterKey(const std::string& user, const std::string& profile) {
  return user + "_" + profile + "_dBUpdater";
}

ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::dbControllerForUser(const std::string& user, const std::string& profile) {
  const std::string key = profileUserKey(profile, user);
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  std::lock_guard create(createMu_);
  {
    // Second look: another thread may have stored the object while this one waited for createMu_.
    // Without it both threads would make one.
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  auto make = factories().dataBaseController;
  if (!make) return nullptr;
  // createMu_ is held here but mu_ is not, so the factory may call back into the registry on this
  // thread; createMu_ is recursive for that reason.
  ObjectPtr made = make(user, profile, dedup_.isDedupAccount(user));
  if (!made) return nullptr;
  MutexLock lock(mu_);
  dataBaseController_[key] = made;
  return made;
}

// Replaces whatever the key held. The key is used as given, so it must come from the matching key
// function for a getter to find the controller.
void ProfileObjectRegistry::addDataBaseController(const ObjectPtr& controller, const std::string& key) {
  MutexLock lock(mu_);
  dataBaseController_[key] = controller;
}

void ProfileObjectRegistry::removeDataBaseControllerForUser(const std::string& key) {
  MutexLock lock(mu_);
  dataBaseController_.erase(key);
}

// Shared path of the two server databases. A set flag skips both lookups, which forces a new
// controller even when one is stored.
ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::serverDatabaseController(const std::string& key, std::atomic<bool>& recreate,
                                                   const std::string& user, const std::string& profile,
                                                   bool repo) {
  if (!recreate.load()) {
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  std::lock_guard create(createMu_);
  // The flag is read again because a thread that waited here may find the rebuild done: the flag
  // is then false and the fresh controller is returned instead of being made a second time.
  if (!recreate.load()) {
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  auto f = factories();
  auto make = repo ? f.serverRepoDatabaseController : f.serverAccountDatabaseController;
  if (!make) return nullptr;
  ObjectPtr made = make(user, profile);
  // A failed factory leaves the flag set and the old controller stored, so the next call tries the
  // rebuild again.
  if (!made) return nullptr;
  ObjectPtr old;
  {
    MutexLock lock(mu_);
    old = std::move(dataBaseController_[key]);
    dataBaseController_[key] = made;
  }
  // Cleared only after the new controller is in the map; cleared earlier, another caller could
  // pass the first check and get the old one.
  recreate.store(false);
  return made;  // `old` is released here, outside the lock
}

// The key holds the user alone, so all profiles of one account share the controller, and the
// factory sees the profile of whichever call made it.
ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::serverAccountDatabaseControllerForUser(const std::string& user, const std::string& profile) {
  return serverDatabaseController(accountDBKey(user), shouldRecreateAccountDB_, user, profile, false);
}

ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::serverRepoDatabaseControllerForUser(const std::string& user, const std::string& profile) {
  return serverDatabaseController(repoDBKey(user), shouldRecreateRepoDB_, user, profile, true);
}

ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::serverAccountDatabaseUpdaterForUser(const std::string& user, const std::string& profile) {
  const std::string key = updaterKey(user, profile);
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(databaseUpdaters_, key)) return found;
  }
  std::lock_guard create(createMu_);
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(databaseUpdaters_, key)) return found;
  }
  auto make = factories().serverDatabaseUpdater;
  if (!make) return nullptr;
  ObjectPtr made = make(user, profile);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  databaseUpdaters_[key] = made;
  return made;
}

void ProfileObjectRegistry::removeDataBaseUpdaterForUser(const std::string& user, const std::string& profile) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so mu_ is released
  // first and the object's destructor may run without it. The other removal methods that declare
  // `old` first rely on the same order.
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = databaseUpdaters_.find(updaterKey(user, profile));
  if (it == databaseUpdaters_.end()) return;
  old = std::move(it->second);
  databaseUpdaters_.erase(it);
}

// Makes a wrapper without storing it. Callers hold createMu_ but not mu_, since factories() takes
// mu_ itself.
ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::makeLocalDatabaseQueueWrapper(const std::string& dbPath, bool isDedupUser) {
  auto make = factories().localDatabaseQueueWrapper;
  if (!make) return nullptr;
  return make(dbPath, isDedupUser);
}

ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::getLocalDatabaseQueueWrapperObject(const std::string& dbPath, bool isDedupUser) {
  // Taken before the first lookup, unlike in the other getters, so that the file check, the
  // removal of a stale entry and the making of its successor run as one step among creating
  // threads.
  std::lock_guard create(createMu_);
  const bool exists = fileExists(dbPath);
  ObjectPtr old;
  {
    MutexLock lock(mu_);
    auto it = localDatabaseQueueWrapperDictionary_.find(dbPath);
    if (it != localDatabaseQueueWrapperDictionary_.end()) {
      // A hit ignores isDedupUser: the wrapper keeps the setting it was made with.
      if (exists) return it->second;
      // The file vanished: the old wrapper holds a stale handle.
      old = std::move(it->second);
      localDatabaseQueueWrapperDictionary_.erase(it);
    }
  }
  // Gives up the registry's reference before the factory runs, so unless a caller still holds the
  // stale wrapper, it is gone before a new one is made for the same path.
  old.reset();
  ObjectPtr made = makeLocalDatabaseQueueWrapper(dbPath, isDedupUser);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  localDatabaseQueueWrapperDictionary_[dbPath] = made;
  return made;
}

ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::deleteOldAndRecreateLocalDatabaseQueueWrapperObject(const std::string& dbPath,
                                                                              bool isDedupUser) {
  std::lock_guard create(createMu_);
  // Takes and releases mu_ itself, so it must run before the lock below. The entry goes first,
  // hence a factory that fails leaves the path with no wrapper.
  removeEntryForLocalDatabasePath(dbPath);
  ObjectPtr made = makeLocalDatabaseQueueWrapper(dbPath, isDedupUser);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  localDatabaseQueueWrapperDictionary_[dbPath] = made;
  return made;
}

void ProfileObjectRegistry::removeEntryForLocalDatabasePath(const std::string& dbPath) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = localDatabaseQueueWrapperDictionary_.find(dbPath);
  if (it == localDatabaseQueueWrapperDictionary_.end()) return;
  old = std::move(it->second);
  localDatabaseQueueWrapperDictionary_.erase(it);
}

// `local` picks the map as well as the kind made, so one account can have two managers at once.
// For "ann", true looks in LocalDBManagers_ and false in intDBManagers_, both under the plain user
// name.
ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::dbManagerForUser(const std::string& user, bool local) {
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(local ? LocalDBManagers_ : intDBManagers_, user)) return found;
  }
  std::lock_guard create(createMu_);
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(local ? LocalDBManagers_ : intDBManagers_, user)) return found;
  }
  auto make = factories().dbManager;
  if (!make) return nullptr;
  ObjectPtr made = make(local, dedup_.isDedupAccount(user));
  if (!made) return nullptr;
  MutexLock lock(mu_);
  (local ? LocalDBManagers_ : intDBManagers_)[user] = made;
  return made;
}

// Both entries go under one hold of mu_, and either may be absent. The two pointers outlive the
// lock, so the managers are released after it.
void ProfileObjectRegistry::removeDBManagers(const std::string& user) {
  ObjectPtr oldLocal, oldOnline;
  MutexLock lock(mu_);
  if (auto it = LocalDBManagers_.find(user); it != LocalDBManagers_.end()) {
    oldLocal = std::move(it->second);
    LocalDBManagers_.erase(it);
  }
  if (auto it = intDBManagers_.find(user); it != intDBManagers_.end()) {
    oldOnline = std::move(it->second);
    intDBManagers_.erase(it);
  }
}

// The whole ClientUser goes to the factory, but the entry is kept under its name only. It stays
// until thumbnailJobFinishedForUser removes it; the next call then makes a new manager.
ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::thumbnailCtrlForUser(const ClientUser& user) {
  const std::string name = user.UserName();
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(thumbnailCtrlDict_, name)) return found;
  }
  std::lock_guard create(createMu_);
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(thumbnailCtrlDict_, name)) return found;
  }
  auto make = factories().thumbnailManager;
  if (!make) return nullptr;
  ObjectPtr made = make(user);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  thumbnailCtrlDict_[name] = made;
  return made;
}

// Lookup only: gives null on a miss and never calls the factory.
ProfileObjectRegistry::ObjectPtr ProfileObjectRegistry::existingThumbnailCtrlForUser(const std::string& user) const {
  MutexLock lock(mu_);
  return valueOr(thumbnailCtrlDict_, user);
}

void ProfileObjectRegistry::thumbnailJobFinishedForUser(const std::string& user) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = thumbnailCtrlDict_.find(user);
  if (it == thumbnailCtrlDict_.end()) return;
  old = std::move(it->second);
  thumbnailCtrlDict_.erase(it);
}

// Enumeration controllers: one per profile and backup type.

void ProfileObjectRegistry::addEnumerationController(const std::shared_ptr<RegistryEnumeration>& controller,
                                      const std::string& profile, const std::string& user,
                                      const std::string& backupType) {
  EnumerationEntry old;
  MutexLock lock(mu_);
  // operator[] adds an empty entry for a new key, so first use and replacement share this path.
  // With profile "p1" and type "full" the key is "p1_full"; the user is stored in the entry and is
  // not part of the key, so another user's controller for the same pair is replaced.
  auto& slot = fileEnumerationControllers_[profileUserKey(profile, backupType)];
  old = std::move(slot);
  slot = EnumerationEntry{controller, user};
}

void ProfileObjectRegistry::removeEnumerationControllerForProfile(const std::string& profile, const std::string& backupType) {
  EnumerationEntry old;
  MutexLock lock(mu_);
  auto it = fileEnumerationControllers_.find(profileUserKey(profile, backupType));
  if (it == fileEnumerationControllers_.end()) return;
  old = std::move(it->second);
  fileEnumerationControllers_.erase(it);
}

// Null means either no entry or an entry stored with a null controller.
std::shared_ptr<RegistryEnumeration> ProfileObjectRegistry::enumerationFor(const std::string& profile,
                                                            const std::string& backupType) const {
  MutexLock lock(mu_);
  auto it = fileEnumerationControllers_.find(profileUserKey(profile, backupType));
  return it == fileEnumerationControllers_.end() ? nullptr : it->second.controller;
}

// Cleanup controllers.

std::shared_ptr<RegistryArchiveCleanup> ProfileObjectRegistry::getArchiveControllerForProfile(const std::string& profile,
                                                                              const std::string& user) {
  // Held throughout, so that comparing the owner, stopping the old controller and storing the new
  // one are not interleaved with another thread's call.
  std::lock_guard create(createMu_);
  std::shared_ptr<RegistryArchiveCleanup> old;
  {
    MutexLock lock(mu_);
    auto it = archiveCleanupControllerForProfile_.find(profile);
    if (it != archiveCleanupControllerForProfile_.end()) old = it->second;
  }
  // userName() is called on a copied pointer with mu_ free. If "p1" is stored for "ann", a call
  // for "ann" returns that controller, while one for "bob" goes on to stop and replace it.
  if (old && old->userName() == user) return old;
  if (old) {
    // Only a request: nothing here waits for the old cleanup to end before the new controller is
    // made.
    old->setShouldStopCleanupOperation(true);
    MutexLock lock(mu_);
    auto it = archiveCleanupControllerForProfile_.find(profile);
    // mu_ was free during the stop request, so the entry is erased only if it is still the
    // controller just stopped. If the factory then fails, the profile is left with none.
    if (it != archiveCleanupControllerForProfile_.end() && it->second == old) archiveCleanupControllerForProfile_.erase(it);
  }
  auto make = factories().archiveCleanupController;
  if (!make) return nullptr;
  auto made = make(user, profile);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  archiveCleanupControllerForProfile_[profile] = made;
  return made;
}

// Keyed by profile and user, unlike the archive cleanup controllers, which are keyed by profile
// alone. A replaced controller is just released; nothing tells it to stop.
void ProfileObjectRegistry::AddArchiveCleanupDBRecreateController(const ObjectPtr& controller, const std::string& profile,
                                                   const std::string& user) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto& slot = archiveCleanupDBRecreateControllers_[profileUserKey(profile, user)];
  old = std::move(slot);
  slot = controller;
}

void ProfileObjectRegistry::RemoveArchiveCleanupDBRecreateControllerForProfile(const std::string& profile, const std::string& user) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = archiveCleanupDBRecreateControllers_.find(profileUserKey(profile, user));
  if (it == archiveCleanupDBRecreateControllers_.end()) return;
  old = std::move(it->second);
  archiveCleanupDBRecreateControllers_.erase(it);
}

// Remote-management channels.

void ProfileObjectRegistry::addConnChannel(const std::shared_ptr<RegistryChannel>& channel, const std::string& profile) {
  std::shared_ptr<RegistryChannel> old;
  {
    MutexLock lock(mu_);
    auto& slot = profileConnChannels_[profile];
    old = std::move(slot);
    slot = channel;
  }
  // Stopped outside the lock: the channel may consult the registry as it ends.
  if (old && old != channel) old->setStopOperation(true);
}

std::shared_ptr<RegistryChannel> ProfileObjectRegistry::connChannelForProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(profileConnChannels_, profile);
}

// Drops the registry's reference without asking the channel to stop, unlike replacement in
// addConnChannel. A caller that wants it ended has to call setStopOperation itself.
void ProfileObjectRegistry::removeConnChannelsforProfile(const std::string& profile) {
  std::shared_ptr<RegistryChannel> old;
  MutexLock lock(mu_);
  auto it = profileConnChannels_.find(profile);
  if (it == profileConnChannels_.end()) return;
  old = std::move(it->second);
  profileConnChannels_.erase(it);
}

void ProfileObjectRegistry::removeALLConnectedChannels() {
  std::map<std::string, std::shared_ptr<RegistryChannel>> old;
  MutexLock lock(mu_);
  // The swap empties the map in one short step under mu_; the channels are released when `old` is
  // destroyed, after the lock.
  old.swap(profileConnChannels_);
}


// ---------------------------------------------------------------------------
// Snapshots

std::map<std::string, std::shared_ptr<RegistryChannel>> ProfileObjectRegistry::profileConnChannels() const {
  MutexLock lock(mu_);
  return profileConnChannels_;
}
// Swaps without calling setStopOperation, so channels left out of the new map are released but not
// told to stop.
void ProfileObjectRegistry::setProfileConnChannels(std::map<std::string, std::shared_ptr<RegistryChannel>> value) {
  {
    MutexLock lock(mu_);
    profileConnChannels_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, ProfileObjectRegistry::ObjectPtr> ProfileObjectRegistry::localDatabaseQueueWrapperDictionary() const {
  MutexLock lock(mu_);
  return localDatabaseQueueWrapperDictionary_;
}
void ProfileObjectRegistry::setLocalDatabaseQueueWrapperDictionary(std::map<std::string, ProfileObjectRegistry::ObjectPtr> value) {
  {
    MutexLock lock(mu_);
    localDatabaseQueueWrapperDictionary_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, ProfileObjectRegistry::ObjectPtr> ProfileObjectRegistry::databaseUpdaters() const {
  MutexLock lock(mu_);
  return databaseUpdaters_;
}
void ProfileObjectRegistry::setDatabaseUpdaters(std::map<std::string, ProfileObjectRegistry::ObjectPtr> value) {
  {
    MutexLock lock(mu_);
    databaseUpdaters_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, ProfileObjectRegistry::ObjectPtr> ProfileObjectRegistry::dataBaseController() const {
  MutexLock lock(mu_);
  return dataBaseController_;
}
// Replaces backup and server databases together, since both kinds live in this map. A key left out
// is made again by its getter on the next request.
void ProfileObjectRegistry::setDataBaseController(std::map<std::string, ProfileObjectRegistry::ObjectPtr> value) {
  {
    MutexLock lock(mu_);
    dataBaseController_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, ProfileObjectRegistry::EnumerationEntry> ProfileObjectRegistry::fileEnumerationControllers() const {
  MutexLock lock(mu_);
  return fileEnumerationControllers_;
}
// Keys must have the profileUserKey(profile, backupType) form, or enumerationFor and the removal
// method will not find the entries.
void ProfileObjectRegistry::setFileEnumerationControllers(std::map<std::string, ProfileObjectRegistry::EnumerationEntry> value) {
  {
    MutexLock lock(mu_);
    fileEnumerationControllers_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

}  // namespace tarsel
