#pragma once
// ProfileObjectRegistry: the long-lived per-account and per-profile objects
// that serve requests (backup databases, server databases and their updater,
// local database queue wrappers, database managers, thumbnail managers,
// enumeration controllers, cleanup controllers, remote-management channels).
// UserDS holds one and forwards its object operations here.
//
// Getters named for creation make the object on a miss through the
// RegistryFactories given with setFactories; a missing factory, or one that
// answers nullptr, makes the getter answer nullptr and store nothing.
//
// Ownership: holds the owning reference of every object stored; an object
// lives until it is removed or replaced, and is released outside the lock.
// Thread safety: any thread. One lock guards the containers; factories and
// stored objects are called outside it, under a separate (recursive) creation
// lock, so two threads asking for the same missing object get one object and a
// factory may ask this registry for other objects.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/RegistryChannel.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/users/RegistryFactories.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

class ClientUser;

// Whether an account de-duplicates (decides which backup database and
// database manager a getter makes). Asked only when an object is made.
class DedupAccountQuery {
 public:
  virtual ~DedupAccountQuery() = default;
  virtual bool isDedupAccount(const std::string& user) = 0;
};

class ProfileObjectRegistry {
 public:
  using ObjectPtr = std::shared_ptr<RegistryObject>;
  struct EnumerationEntry {
    std::shared_ptr<RegistryEnumeration> controller;  // "EnumerationObj"
    std::string userName;                             // "userName"
  };

  // `dedup` must outlive the registry.
  explicit ProfileObjectRegistry(DedupAccountQuery& dedup) : dedup_(dedup) {}
  ProfileObjectRegistry(const ProfileObjectRegistry&) = delete;
  ProfileObjectRegistry& operator=(const ProfileObjectRegistry&) = delete;

  void setFactories(RegistryFactories factories);

  // Key forms shared with the layers that store objects here.
  static std::string profileUserKey(const std::string& profile, const std::string& user);  // "<profile>_<user>"
  static std::string accountDBKey(const std::string& user);                                // "<user>_accountDB"
  static std::string repoDBKey(const std::string& user);                                   // "<user>_repoDB"
  static std::string updaterKey(const std::string& user, const std::string& profile);      // "<user>_<profile>_dBUpdater"

  // Backup and server databases (one map, keyed as above).
  ObjectPtr dbControllerForUser(const std::string& user, const std::string& profile);
  void addDataBaseController(const ObjectPtr& controller, const std::string& key);
  void removeDataBaseControllerForUser(const std::string& key);
  // Made again (the old one replaced) once when the matching recreate flag is set.
  ObjectPtr serverAccountDatabaseControllerForUser(const std::string& user, const std::string& profile);
  ObjectPtr serverRepoDatabaseControllerForUser(const std::string& user, const std::string& profile);
  ObjectPtr serverAccountDatabaseUpdaterForUser(const std::string& user, const std::string& profile);
  void removeDataBaseUpdaterForUser(const std::string& user, const std::string& profile);

  // Local database queue wrappers, by database path; a wrapper whose file has
  // gone is made again.
  ObjectPtr getLocalDatabaseQueueWrapperObject(const std::string& dbPath, bool isDedupUser);
  ObjectPtr deleteOldAndRecreateLocalDatabaseQueueWrapperObject(const std::string& dbPath, bool isDedupUser);
  void removeEntryForLocalDatabasePath(const std::string& dbPath);

  ObjectPtr dbManagerForUser(const std::string& user, bool local);
  // Drops both of the account's database managers.
  void removeDBManagers(const std::string& user);
  ObjectPtr thumbnailCtrlForUser(const ClientUser& user);
  ObjectPtr existingThumbnailCtrlForUser(const std::string& user) const;
  void thumbnailJobFinishedForUser(const std::string& user);

  // Enumeration controllers: one per profile and backup type.
  void addEnumerationController(const std::shared_ptr<RegistryEnumeration>& controller, const std::string& profile,
                                const std::string& user, const std::string& backupType);
  void removeEnumerationControllerForProfile(const std::string& profile, const std::string& backupType);
  std::shared_ptr<RegistryEnumeration> enumerationFor(const std::string& profile, const std::string& backupType) const;

  // Cleanup controllers. The profile's archive cleanup controller is made
  // again (the old one told to stop) when it belongs to another account.
  std::shared_ptr<RegistryArchiveCleanup> getArchiveControllerForProfile(const std::string& profile,
                                                                        const std::string& user);
  void AddArchiveCleanupDBRecreateController(const ObjectPtr& controller, const std::string& profile,
                                             const std::string& user);
  void RemoveArchiveCleanupDBRecreateControllerForProfile(const std::string& profile, const std::string& user);

  // Remote-management channels: a replaced channel is told to stop.
  void addConnChannel(const std::shared_ptr<RegistryChannel>& channel, const std::string& profile);
  std::shared_ptr<RegistryChannel> connChannelForProfile(const std::string& profile) const;
  void removeConnChannelsforProfile(const std::string& profile);
  void removeALLConnectedChannels();

  // Snapshots; setters replace the whole container.
  std::map<std::string, std::shared_ptr<RegistryChannel>> profileConnChannels() const;
  void setProfileConnChannels(std::map<std::string, std::shared_ptr<RegistryChannel>> channels);
  std::map<std::string, ObjectPtr> localDatabaseQueueWrapperDictionary() const;
  void setLocalDatabaseQueueWrapperDictionary(std::map<std::string, ObjectPtr> wrappers);
  std::map<std::string, ObjectPtr> databaseUpdaters() const;
  void setDatabaseUpdaters(std::map<std::string, ObjectPtr> updaters);
  std::map<std::string, ObjectPtr> dataBaseController() const;
  void setDataBaseController(std::map<std::string, ObjectPtr> controllers);
  std::map<std::string, EnumerationEntry> fileEnumerationControllers() const;
  void setFileEnumerationControllers(std::map<std::string, EnumerationEntry> controllers);

  bool shouldRecreateRepoDB() const { return shouldRecreateRepoDB_.load(); }
  void setShouldRecreateRepoDB(bool v) { shouldRecreateRepoDB_.store(v); }
  bool shouldRecreateAccountDB() const { return shouldRecreateAccountDB_.load(); }
  void setShouldRecreateAccountDB(bool v) { shouldRecreateAccountDB_.store(v); }

 private:
  RegistryFactories factories() const;
  ObjectPtr serverDatabaseController(const std::string& key, std::atomic<bool>& recreate, const std::string& user,
                                     const std::string& profile, bool repo);
  ObjectPtr makeLocalDatabaseQueueWrapper(const std::string& dbPath, bool isDedupUser);

  DedupAccountQuery& dedup_;
  std::recursive_mutex createMu_;  // held while a getter makes a missing object
  mutable Mutex mu_;                // guards every container below

  RegistryFactories factories_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> thumbnailCtrlDict_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> intDBManagers_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> LocalDBManagers_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<RegistryChannel>> profileConnChannels_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> dataBaseController_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> localDatabaseQueueWrapperDictionary_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, EnumerationEntry> fileEnumerationControllers_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<RegistryArchiveCleanup>> archiveCleanupControllerForProfile_
      TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> archiveCleanupDBRecreateControllers_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> databaseUpdaters_ TARSEL_GUARDED_BY(mu_);

  std::atomic<bool> shouldRecreateRepoDB_{false};
  std::atomic<bool> shouldRecreateAccountDB_{false};
};

}  // namespace tarsel
