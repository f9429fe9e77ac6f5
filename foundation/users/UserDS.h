#pragma once
// UserDS: the daemon's process-wide registry of what belongs to whom. It is a
// facade: two of its jobs are registries of their own, which it holds and
// forwards to, and it keeps the smaller jobs itself.
//  - ConnectionRegistry: which connection reaches the monitor or the main
//    desktop application of a profile (a machine account), and sending framed
//    messages to them;
//  - ProfileObjectRegistry: which long-lived per-account or per-profile object
//    (backup database, server databases and updater, database managers,
//    enumeration controller, remote-management channel, cleanup controllers)
//    serves a request;
//  - here: the running operations, the administrator channel's sub-accounts,
//    settings propagation and blocking, the account type of a cloud user
//    (typeOfUser, which decides engine options and the backup flow
//    everywhere) and the automatic-start countdowns.
//
// Ownership: the registries hold the owning reference of every object stored
// in them; an object lives until it is removed or replaced. Lookups return
// shared references (nullptr / empty when absent).
//
// Thread safety: every operation may be called from any thread. Each of the
// two registries guards its containers with its own mutex, and the facade's
// own containers have a third; none is held while calling out to a stored
// object, a connection or a factory, and none is held while another is taken.
// Getters that create on a miss do so under a separate creation lock, so two
// threads asking for the same missing object get the same one.
//
// The daemon's program makes its one instance with its services at start-up
// and hands it to the layers that need it; tests build their own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/notifications/NotificationPostService.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Status.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/users/ConnectionRegistry.h"
#include "foundation/users/MonitorConnection.h"
#include "foundation/users/ProfileObjectRegistry.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/RegistryChannel.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/users/RegistryFactories.h"
#include "foundation/users/RegistryObject.h"
#include "foundation/users/TimerData.h"
#include "foundation/values/Value.h"

namespace tarsel {

class Accounts;
class ConsoleUser;
class MachineIdentity;
class ClientUser;

// Account types (typeOfUser).
enum : std::int32_t {
  kUserTypeStorageService = 0,  // storage-service account without de-duplication, or older data
  kUserTypeDedupBySettings = 1,  // de-duplicating by its de-duplication settings file
  kUserTypeDedupByLogin = 2,     // de-duplicating by its login data, or nothing known yet
  kUserTypeRsync = 3,            // older rsync-protocol account
};

class UserDS {
 public:
  struct Services {
    std::shared_ptr<const Accounts> accounts;        // home folders; none known when null
    std::shared_ptr<const ConsoleUser> consoleUser;  // nobody at the console when null
    // This computer (its name); the computer-folder answer is "" when null.
    std::shared_ptr<const MachineIdentity> machine;
    // Where the registry's in-process notifications go; none posted when null.
    std::shared_ptr<NotificationPostService> notifications;
    // The profiles to which an account is bound by a confirmed sign-in (the
    // daemon's own record). typeOfUser reads an account's login details only
    // from the home of such a profile, never from another user's; unset: from
    // no home at all.
    std::function<std::vector<std::string>(const std::string& account)> boundProfiles;
  };

  using ObjectPtr = std::shared_ptr<RegistryObject>;
  using ConnectionPtr = std::shared_ptr<MonitorConnection>;
  using ProfileSet = std::set<std::string>;

  explicit UserDS(Services services);
  UserDS(const UserDS&) = delete;
  UserDS& operator=(const UserDS&) = delete;

  // Factories of the objects the getters create on a miss (set at start-up by
  // the layers that own those classes; may be replaced at any time).
  void setFactories(RegistryFactories factories);

  // --- Connections of monitors and of the main desktop application ---
  void addEntryForUser(const std::string& user, const std::string& profile, const ConnectionPtr& socket,
                       bool isClient);
  // Forgets a closed connection in the list of connected sockets (the
  // registrations of profiles stay until they are replaced).
  void removeConnection(const ConnectionPtr& socket);
  void removeUserOnLogout(const std::string& user, const std::string& profile);
  std::optional<std::string> userLoggedInProfile(const std::string& profile) const;
  std::optional<ProfileSet> profilesForUser(const std::string& user) const;
  std::map<std::string, std::string> getProfileUserDetails() const;
  ConnectionPtr socketOnProfile(const std::string& profile) const;
  ConnectionPtr MonitorSocketOnProfile(const std::string& profile) const;
  std::vector<ConnectionPtr> socketsForAllMonitors() const;
  std::vector<ConnectionPtr> socketsForAllClientsWithUser(const std::string& user) const;
  std::vector<ConnectionPtr> socketsForAllClients() const;
  std::vector<ConnectionPtr> connectedSockets() const;
  // One frame to monitors: with a profile, to the profile's monitor; without
  // one, to every monitor, except that a frame naming an account ("userName",
  // "UserName", "tarselUserName" or "Username", at the top or in "data") goes
  // only to the monitors of the profiles registered for that account.
  void sendData(const Value& message, long tag, const std::optional<std::string>& profile);
  // The account a frame is about, if it names one.
  static std::optional<std::string> accountNamedBy(const Value& message);
  // One frame to main desktop applications: with no profile, to every client
  // of the account; with a profile, only to the client of the profile at the
  // console, and only when the account registered there is `user`.
  void sendData(const Value& message, long tag, const std::optional<std::string>& profile,
                const std::string& user);

  // --- Running operations ---
  void addOperation(const std::string& name, const ObjectPtr& controller, const std::string& user,
                    const std::string& profile);
  void removeOperation(const std::string& name, const std::string& user, const std::string& profile);
  std::vector<std::string> operationsRunningForUser(const std::string& user) const;
  std::vector<std::string> operationsRunningForProfile(const std::string& profile) const;
  ObjectPtr controllerForOperation(const std::string& name, const std::string& user) const;
  bool doesOperation(const std::string& name, const std::string& user) const;
  std::map<std::string, std::map<std::string, ObjectPtr>> getAllBackupOperationController() const;

  // --- Per-account and per-profile objects (getters create on a miss) ---
  ObjectPtr dbControllerForUser(const std::string& user, const std::string& profile);
  void addDataBaseController(const ObjectPtr& controller, const std::string& key);
  void removeDataBaseControllerForUser(const std::string& key);
  ObjectPtr serverAccountDatabaseControllerForUser(const std::string& user, const std::string& profile);
  ObjectPtr serverRepoDatabaseControllerForUser(const std::string& user, const std::string& profile);
  ObjectPtr serverAccountDatabaseUpdaterForUser(const std::string& user, const std::string& profile);
  void removeDataBaseUpdaterForUser(const std::string& user, const std::string& profile);
  ObjectPtr getLocalDatabaseQueueWrapperObject(const std::string& dbPath, bool isDedupUser);
  ObjectPtr deleteOldAndRecreateLocalDatabaseQueueWrapperObject(const std::string& dbPath, bool isDedupUser);
  void removeEntryForLocalDatabasePath(const std::string& dbPath);
  ObjectPtr dbManagerForUser(const std::string& user, bool local);
  void removeDBManagerForUser(const std::string& user);
  ObjectPtr thumbnailCtrlForUser(const ClientUser& user);
  // The account's thumbnail manager when it has one; never makes one.
  ObjectPtr existingThumbnailCtrlForUser(const std::string& user) const;
  void thumbnailJobFinishedForUser(const std::string& user);

  void addEnumerationController(const std::shared_ptr<RegistryEnumeration>& controller, const std::string& profile,
                                const std::string& user, const std::string& backupType);
  void removeEnumerationControllerForProfile(const std::string& profile, const std::string& backupType);
  // The user takes no part in the lookup: one controller per profile and type.
  std::shared_ptr<RegistryEnumeration> getEnumerationControllerForProfile(const std::string& profile,
                                                                          const std::string& user,
                                                                          const std::string& backupType) const;
  bool isEnumerationInProgressForUser(const std::string& user, const std::string& profile,
                                      const std::string& backupType) const;
  bool isEnumerationDone(const std::string& profile, const std::string& user, const std::string& backupType) const;
  bool isSyncCheckDoneForUser(const std::string& user, const std::string& profile,
                              const std::string& backupType) const;
  bool isSyncCheckDoneForUser(const std::string& user, const std::string& profile, std::int64_t offset,
                              const std::string& backupType) const;
  bool isCdpChecksumInProgress(const std::string& user, const std::string& profile,
                               const std::string& backupType) const;
  bool didSkipSyncForUser(const std::string& user, const std::string& profile, const std::string& backupType) const;
  int isChecksumInsertionInProgressForUser(const std::string& user, const std::string& profile,
                                           const std::string& backupType) const;

  std::shared_ptr<RegistryArchiveCleanup> getArchiveControllerForProfile(const std::string& profile,
                                                                        const std::string& user);
  void AddArchiveCleanupDBRecreateController(const ObjectPtr& controller, const std::string& profile,
                                             const std::string& user);
  void RemoveArchiveCleanupDBRecreateControllerForProfile(const std::string& profile, const std::string& user);

  void addConnChannel(const std::shared_ptr<RegistryChannel>& channel, const std::string& profile);
  std::shared_ptr<RegistryChannel> connChannelForProfile(const std::string& profile) const;
  void removeConnChannelsforProfile(const std::string& profile);
  void removeALLConnectedChannels();
  std::map<std::string, std::shared_ptr<RegistryChannel>> allConnectedChannels() const;

  // This computer's folder name in the account.
  std::string currentMPCNameForUser(const std::string& user) const;
  // The storage server port of the profile's last sign-in; "443" when unknown.
  std::string getVexloSrvPort(const std::string& profile) const;

  // --- Administrator channel, settings propagation and blocking ---
  void addSubaccountName(const std::string& subAccount, const std::string& profile,
                         const std::optional<std::string>& parent);
  void removeSubaccountName(const std::string& subAccount, const std::string& profile,
                            const std::optional<std::string>& parent);
  void removeSubaccountName(const std::string& subAccount, const std::optional<std::string>& parent);
  std::optional<ProfileSet> addedSubAccountsForParentAccount(const std::optional<std::string>& parent) const;
  std::optional<ProfileSet> profilesForSubAccount(const std::optional<std::string>& subAccount) const;
  void removeAdminUser(const std::optional<std::string>& parent);
  void removeALLUsersForAdminChannel();
  void addUserForPropagation(const std::string& user);
  void removeUserForPropagation(const std::string& user);
  void removeAllUsersForPropagation();
  // Marks or clears the profile as blocked and posts "logOperationStatus".
  void blockForProfile(const std::string& profile, bool blocked, const std::string& user);
  void setRemoteLoginScriptDictForUser(const std::string& user, const std::string& profile,
                                       Clock::WallTime date);
  bool shouldCallRemoteLoginForUser(const std::string& user, Clock::WallTime time, const std::string& profile) const;

  // --- Account type ---
  std::int32_t typeOfUser(const std::string& user);
  // Stores a type unless one is stored already and shouldUpdateDedupType is NO.
  void setUserType(std::int64_t type, const std::string& user);
  bool isDedupServerForUserName(const std::string& user);

  // --- Automatic-start countdowns ---
  // `details`: dictionary with "profileName" and "userName".
  std::shared_ptr<TimerData> createTimerDataWithDetailsAndAdd(const Value& details);
  std::shared_ptr<TimerData> GetTimerDataForProfileName(const std::string& profile) const;
  void RemoveTimerDataForProfile(const std::string& profile);

  // --- Plain accessors (snapshots; setters replace the whole container) ---
  std::map<std::string, std::shared_ptr<RegistryChannel>> profileConnChannels() const;
  void setProfileConnChannels(std::map<std::string, std::shared_ptr<RegistryChannel>> channels);
  std::vector<std::string> userPropagation() const;
  void setUserPropagation(std::vector<std::string> users);
  std::map<std::string, ProfileSet> adminUsers() const;
  void setAdminUsers(std::map<std::string, ProfileSet> users);
  std::map<std::string, ProfileSet> adminConsoleUserProfiles() const;
  void setAdminConsoleUserProfiles(std::map<std::string, ProfileSet> profiles);
  std::set<std::string> profileBlockStatus() const;  // the blocked profiles
  void setProfileBlockStatus(std::set<std::string> blocked);
  std::map<std::string, std::map<std::string, Clock::WallTime>> remoteLoginScriptCallProfileUserTime() const;
  void setRemoteLoginScriptCallProfileUserTime(std::map<std::string, std::map<std::string, Clock::WallTime>> times);
  std::map<std::string, std::int64_t> userNameType() const;
  void setUserNameType(std::map<std::string, std::int64_t> types);
  std::map<std::string, ObjectPtr> localDatabaseQueueWrapperDictionary() const;
  void setLocalDatabaseQueueWrapperDictionary(std::map<std::string, ObjectPtr> wrappers);
  std::map<std::string, ObjectPtr> databaseUpdaters() const;
  void setDatabaseUpdaters(std::map<std::string, ObjectPtr> updaters);
  std::map<std::string, ObjectPtr> dataBaseController() const;
  void setDataBaseController(std::map<std::string, ObjectPtr> controllers);
  using EnumerationEntry = ProfileObjectRegistry::EnumerationEntry;
  std::map<std::string, EnumerationEntry> fileEnumerationControllers() const;
  void setFileEnumerationControllers(std::map<std::string, EnumerationEntry> controllers);
  std::map<std::string, std::shared_ptr<TimerData>> backupTimers() const;
  void setBackupTimers(std::map<std::string, std::shared_ptr<TimerData>> timers);

  bool shouldRecreateRepoDB() const { return objects_.shouldRecreateRepoDB(); }
  void setShouldRecreateRepoDB(bool v) { objects_.setShouldRecreateRepoDB(v); }
  bool shouldRecreateAccountDB() const { return objects_.shouldRecreateAccountDB(); }
  void setShouldRecreateAccountDB(bool v) { objects_.setShouldRecreateAccountDB(v); }
  bool shouldUpdateDedupType() const { return shouldUpdateDedupType_.load(); }
  void setShouldUpdateDedupType(bool v) { shouldUpdateDedupType_.store(v); }
  bool ShouldSkipCacheDBCheck() const { return shouldSkipCacheDBCheck_.load(); }
  void setShouldSkipCacheDBCheck(bool v) { shouldSkipCacheDBCheck_.store(v); }

  // Key forms shared with the layers that store objects here.
  static std::string profileUserKey(const std::string& profile, const std::string& user) {
    return ProfileObjectRegistry::profileUserKey(profile, user);
  }
  static std::string accountDBKey(const std::string& user) { return ProfileObjectRegistry::accountDBKey(user); }
  static std::string repoDBKey(const std::string& user) { return ProfileObjectRegistry::repoDBKey(user); }
  static std::string updaterKey(const std::string& user, const std::string& profile) {
    return ProfileObjectRegistry::updaterKey(user, profile);
  }

  // The two registries the facade forwards to.
  ConnectionRegistry& connections() { return connections_; }
  ProfileObjectRegistry& objects() { return objects_; }

 private:
  // Answers the object registry's dedup question with typeOfUser.
  class DedupByAccountType final : public DedupAccountQuery {
   public:
    explicit DedupByAccountType(UserDS& ds) : ds_(ds) {}
    bool isDedupAccount(const std::string& user) override { return ds_.isDedupServerForUserName(user); }

   private:
    UserDS& ds_;
  };

  std::optional<std::string> homeOf(const std::string& profile) const;
  std::optional<std::string> consoleUserName() const;
  // The home whose login details speak for `account`: that of the profile it
  // is bound to (the console user's when it is one of several).
  std::optional<std::string> loginHomeOf(const std::string& account) const;

  const Services services_;
  DedupByAccountType dedupByType_{*this};
  ConnectionRegistry connections_;
  ProfileObjectRegistry objects_{dedupByType_};
  mutable Mutex mu_;  // guards the facade's own containers below

  std::map<std::string, std::vector<std::string>> profileOpName_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> userOpname_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, ObjectPtr>> userOpCtrls_ TARSEL_GUARDED_BY(mu_);
  std::vector<std::string> userPropagation_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ProfileSet> adminUsers_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, ProfileSet> adminConsoleUserProfiles_ TARSEL_GUARDED_BY(mu_);
  std::set<std::string> profileBlockStatus_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, Clock::WallTime>> remoteLoginScriptCallProfileUserTime_
      TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::int64_t> userNameType_ TARSEL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<TimerData>> backupTimers_ TARSEL_GUARDED_BY(mu_);

  std::atomic<bool> shouldUpdateDedupType_{false};
  std::atomic<bool> shouldSkipCacheDBCheck_{false};
};

}  // namespace tarsel
