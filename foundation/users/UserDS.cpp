/*
 * Acts as the daemon's shared registry: who is connected, which operations run, and which objects
 * belong to an account or profile. Connections go to connections_ and most long-lived objects to
 * objects_, whose calls are made without holding mu_. The remaining maps live here, guarded by
 * mu_, and cover operations, sub-accounts, propagation, blocked profiles, remote-login times,
 * account types and countdown records. Getters return copies of containers, though the objects
 * inside are shared. typeOfUser is the one lookup with real logic: it works out an account's type
 * from files and remembers the answers it is sure of.
 */
#include "foundation/users/UserDS.h"

#include <sys/stat.h>

#include <algorithm>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Any failure of stat counts as absent, including a parent folder that may not be searched. A
// directory at the path counts as present.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns a copy, so the result stays valid after the lock is released. Without a given fallback a
// missing key yields an empty list or a null pointer, depending on the map. The caller holds the
// lock that guards the map.
template <typename Map>
typename Map::mapped_type valueOr(const Map& map, const std::string& key, typename Map::mapped_type fallback = {}) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace

// The service members may be empty. The methods here test accounts, consoleUser, machine,
// notifications and boundProfiles before use and fall back to an empty or default answer, or skip
// the step.
UserDS::UserDS(Services services) : services_(std::move(services)) {}

void UserDS::setFactories(RegistryFactories factories) { objects_.setFactories(std::move(factories)); }

// An empty profile name is answered here with nullopt and does not reach the accounts database.
std::optional<std::string> UserDS::homeOf(const std::string& profile) const {
  if (!services_.accounts || profile.empty()) return std::nullopt;
  return services_.accounts->homeOf(profile);
}

std::optional<std::string> UserDS::consoleUserName() const {
  if (!services_.consoleUser) return std::nullopt;
  return services_.consoleUser->currentConsoleUser();
}

// ---------------------------------------------------------------------------
// Connections (ConnectionRegistry)

void UserDS::addEntryForUser(const std::string& user, const std::string& profile, const ConnectionPtr& socket,
                             bool isClient) {
  // A null socket is ignored: nothing is registered and nothing is traced.
  if (!socket) return;
  // Read before the registry makes the socket visible to other threads. It serves the trace line
  // alone, which is written for clients, so a monitor's port is left at 0.
  const std::uint16_t port = isClient ? socket->localPort() : 0;
  connections_.add(user, profile, socket, isClient);
  if (isClient)
    daemonTrace("Adding client socket for profile " + profile + " with port " + std::to_string(port));
}

void UserDS::removeConnection(const ConnectionPtr& socket) { connections_.remove(socket); }

// The account argument is not used: the profile alone decides which client entry goes. The trace
// line is written even if the profile had none.
void UserDS::removeUserOnLogout(const std::string&, const std::string& profile) {
  connections_.removeClientOfProfile(profile);
  daemonTrace("Removing client socket for profile " + profile + " on logout");
}

std::optional<std::string> UserDS::userLoggedInProfile(const std::string& profile) const {
  return connections_.accountOfProfile(profile);
}

std::optional<UserDS::ProfileSet> UserDS::profilesForUser(const std::string& user) const {
  return connections_.profilesOfAccount(user);
}

std::map<std::string, std::string> UserDS::getProfileUserDetails() const { return connections_.profileAccounts(); }

UserDS::ConnectionPtr UserDS::socketOnProfile(const std::string& profile) const {
  return connections_.clientOfProfile(profile);
}

UserDS::ConnectionPtr UserDS::MonitorSocketOnProfile(const std::string& profile) const {
  return connections_.monitorOfProfile(profile);
}

std::vector<UserDS::ConnectionPtr> UserDS::socketsForAllMonitors() const { return connections_.allMonitors(); }

std::vector<UserDS::ConnectionPtr> UserDS::socketsForAllClientsWithUser(const std::string& user) const {
  return connections_.clientsOfAccount(user);
}

std::vector<UserDS::ConnectionPtr> UserDS::socketsForAllClients() const { return connections_.allClients(); }

std::vector<UserDS::ConnectionPtr> UserDS::connectedSockets() const { return connections_.connected(); }

std::optional<std::string> UserDS::accountNamedBy(const Value& message) {
  return ConnectionRegistry::accountNamedBy(message);
}

// Without an account argument the message goes to monitors. The overload that also takes an
// account sends to clients instead, so adding that argument changes who receives the message.
void UserDS::sendData(const Value& message, long tag, const std::optional<std::string>& profile) {
  connections_.sendToMonitors(message, tag, profile);
}

// With no profile, the account's clients are addressed without narrowing to one profile. With a
// profile of "p1" while "p2" sits at the console, it is "p2" that is passed on. If nobody is at
// the console, nothing is sent.
void UserDS::sendData(const Value& message, long tag, const std::optional<std::string>& profile,
                      const std::string& user) {
  if (!profile) {
    connections_.sendToClients(message, tag, std::nullopt, user);
    return;
  }
  // The given profile only selects this branch: the frame goes to the
  // console profile's client when that profile is signed in to `user`.
  if (auto console = consoleUserName()) connections_.sendToClients(message, tag, console, user);
}

// ---------------------------------------------------------------------------
// Running operations

void UserDS::addOperation(const std::string& name, const ObjectPtr& controller, const std::string& user,
                          const std::string& profile) {
  // One lock covers the three maps, so a reader cannot see the name listed without its controller.
  // Adding the same name twice for an account lists it twice, while the controller map keeps just
  // the latest controller.
  MutexLock lock(mu_);
  profileOpName_[profile].push_back(name);
  userOpname_[user].push_back(name);
  userOpCtrls_[user][name] = controller;
}

// Undoes addOperation and needs the same account and profile it was given; with a different
// profile, the name would stay in the first profile's list.
void UserDS::removeOperation(const std::string& name, const std::string& user, const std::string& profile) {
  MutexLock lock(mu_);
  // Runs with mu_ already held. It uses find instead of the index operator so that an unknown key
  // does not create an empty entry.
  auto dropName = [&name](std::map<std::string, std::vector<std::string>>& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    auto& names = it->second;
    // Removes every copy of the name: after two adds, a single removal leaves none. The list
    // itself stays in the map, perhaps empty, and readers see that the same way as an unknown key.
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
  };
  dropName(profileOpName_, profile);
  dropName(userOpname_, user);
  auto it = userOpCtrls_.find(user);
  if (it != userOpCtrls_.end()) it->second.erase(name);
}

std::vector<std::string> UserDS::operationsRunningForUser(const std::string& user) const {
  MutexLock lock(mu_);
  return valueOr(userOpname_, user);
}

std::vector<std::string> UserDS::operationsRunningForProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(profileOpName_, profile);
}

// Null can mean an unknown account, an unknown operation, or an operation that was added with a
// null controller.
UserDS::ObjectPtr UserDS::controllerForOperation(const std::string& name, const std::string& user) const {
  MutexLock lock(mu_);
  auto it = userOpCtrls_.find(user);
  if (it == userOpCtrls_.end()) return nullptr;
  return valueOr(it->second, name);
}

// Judges by the controller, not by the name lists. An operation added with a null controller
// appears in operationsRunningForUser, yet the answer here is false.
bool UserDS::doesOperation(const std::string& name, const std::string& user) const {
  return controllerForOperation(name, user) != nullptr;
}

// The maps are copies but the controllers are shared, so holding the result keeps the controllers
// alive after removeOperation. An account whose operations have ended may still appear with an
// empty inner map.
std::map<std::string, std::map<std::string, UserDS::ObjectPtr>> UserDS::getAllBackupOperationController() const {
  MutexLock lock(mu_);
  return userOpCtrls_;
}

// ---------------------------------------------------------------------------
// Per-account and per-profile objects (ProfileObjectRegistry)

UserDS::ObjectPtr UserDS::dbControllerForUser(const std::string& user, const std::string& profile) {
  // This forward and those that follow must not be wrapped in mu_. A miss can run a factory, and a
  // factory may call typeOfUser, which takes mu_ itself.
  return objects_.dbControllerForUser(user, profile);
}
void UserDS::addDataBaseController(const ObjectPtr& controller, const std::string& key) {
  objects_.addDataBaseController(controller, key);
}
void UserDS::removeDataBaseControllerForUser(const std::string& key) { objects_.removeDataBaseControllerForUser(key); }
UserDS::ObjectPtr UserDS::serverAccountDatabaseControllerForUser(const std::string& user, const std::string& profile) {
  return objects_.serverAccountDatabaseControllerForUser(user, profile);
}
UserDS::ObjectPtr UserDS::serverRepoDatabaseControllerForUser(const std::string& user, const std::string& profile) {
  return objects_.serverRepoDatabaseControllerForUser(user, profile);
}
UserDS::ObjectPtr UserDS::serverAccountDatabaseUpdaterForUser(const std::string& user, const std::string& profile) {
  return objects_.serverAccountDatabaseUpdaterForUser(user, profile);
}
void UserDS::removeDataBaseUpdaterForUser(const std::string& user, const std::string& profile) {
  objects_.removeDataBaseUpdaterForUser(user, profile);
}
UserDS::ObjectPtr UserDS::getLocalDatabaseQueueWrapperObject(const std::string& dbPath, bool isDedupUser) {
  return objects_.getLocalDatabaseQueueWrapperObject(dbPath, isDedupUser);
}
UserDS::ObjectPtr UserDS::deleteOldAndRecreateLocalDatabaseQueueWrapperObject(const std::string& dbPath,
                                                                              bool isDedupUser) {
  return objects_.deleteOldAndRecreateLocalDatabaseQueueWrapperObject(dbPath, isDedupUser);
}
void UserDS::removeEntryForLocalDatabasePath(const std::string& dbPath) {
  objects_.removeEntryForLocalDatabasePath(dbPath);
}
UserDS::ObjectPtr UserDS::dbManagerForUser(const std::string& user, bool local) {
  return objects_.dbManagerForUser(user, local);
}

// Must be called while the departing profile is still registered. With two profiles signed in the
// managers stay; with one they go. Once the last connection has been removed the count is no
// longer one, and the call does nothing.
void UserDS::removeDBManagerForUser(const std::string& user) {
  // Only when the account is signed in on one profile (the last one to go).
  auto profiles = connections_.profilesOfAccount(user);
  if (!profiles || profiles->size() != 1) return;
  objects_.removeDBManagers(user);
}

UserDS::ObjectPtr UserDS::thumbnailCtrlForUser(const ClientUser& user) { return objects_.thumbnailCtrlForUser(user); }
UserDS::ObjectPtr UserDS::existingThumbnailCtrlForUser(const std::string& user) const {
  return objects_.existingThumbnailCtrlForUser(user);
}
void UserDS::thumbnailJobFinishedForUser(const std::string& user) { objects_.thumbnailJobFinishedForUser(user); }

// Enumeration controllers: one per profile and backup type.

void UserDS::addEnumerationController(const std::shared_ptr<RegistryEnumeration>& controller,
                                      const std::string& profile, const std::string& user,
                                      const std::string& backupType) {
  objects_.addEnumerationController(controller, profile, user, backupType);
}

void UserDS::removeEnumerationControllerForProfile(const std::string& profile, const std::string& backupType) {
  objects_.removeEnumerationControllerForProfile(profile, backupType);
}

// The account argument is ignored: a controller is found by profile and backup type alone. The
// status methods below look it up in the same way, and each has its own answer for when there is
// no controller.
std::shared_ptr<RegistryEnumeration> UserDS::getEnumerationControllerForProfile(const std::string& profile,
                                                                                const std::string&,
                                                                                const std::string& backupType) const {
  return objects_.enumerationFor(profile, backupType);
}

// False without a controller, which by itself does not mean that an enumeration has finished;
// isEnumerationDone tells those cases apart.
bool UserDS::isEnumerationInProgressForUser(const std::string&, const std::string& profile,
                                            const std::string& backupType) const {
  auto c = objects_.enumerationFor(profile, backupType);
  return c ? c->isEnumerationProgress() : false;
}

// Needs a controller that is no longer running. Before one is registered, both this and
// isEnumerationInProgressForUser answer false, so neither is simply the opposite of the other.
bool UserDS::isEnumerationDone(const std::string& profile, const std::string&, const std::string& backupType) const {
  auto c = objects_.enumerationFor(profile, backupType);
  return c ? !c->isEnumerationProgress() : false;
}

// With no controller there is no check to wait for, and the answer is true.
bool UserDS::isSyncCheckDoneForUser(const std::string&, const std::string& profile,
                                    const std::string& backupType) const {
  auto c = objects_.enumerationFor(profile, backupType);
  return c ? c->isSyncCheckDone() : true;
}

// A finished check, or no controller at all, covers every offset. Otherwise the controller decides
// for the batch at `offset`, so early batches can be reported done while the whole check still
// runs.
bool UserDS::isSyncCheckDoneForUser(const std::string&, const std::string& profile, std::int64_t offset,
                                    const std::string& backupType) const {
  auto c = objects_.enumerationFor(profile, backupType);
  if (!c || c->isSyncCheckDone()) return true;
  return c->didSyncCompletedForBatch(offset);
}

// True without a controller, unlike isEnumerationInProgressForUser, which answers false in that
// case. Callers cannot treat the two defaults alike.
bool UserDS::isCdpChecksumInProgress(const std::string&, const std::string& profile,
                                     const std::string& backupType) const {
  auto c = objects_.enumerationFor(profile, backupType);
  return c ? c->isCdpChecksumIsInProgress() : true;
}

// A missing controller counts as a skipped check, so true does not prove that an enumeration ever
// ran.
bool UserDS::didSkipSyncForUser(const std::string&, const std::string& profile, const std::string& backupType) const {
  auto c = objects_.enumerationFor(profile, backupType);
  return c ? c->didSkipSyncCheck() : true;
}

// Passes on the controller's status number as it is; 0 is also the answer when there is no
// controller.
int UserDS::isChecksumInsertionInProgressForUser(const std::string&, const std::string& profile,
                                                 const std::string& backupType) const {
  auto c = objects_.enumerationFor(profile, backupType);
  return c ? c->checksumCreationStatus() : 0;
}

// Cleanup controllers and remote-management channels.

std::shared_ptr<RegistryArchiveCleanup> UserDS::getArchiveControllerForProfile(const std::string& profile,
                                                                              const std::string& user) {
  // The profile comes first and the account second here, the reverse of dbControllerForUser. Both
  // are strings, so the compiler does not catch a swap.
  return objects_.getArchiveControllerForProfile(profile, user);
}
void UserDS::AddArchiveCleanupDBRecreateController(const ObjectPtr& controller, const std::string& profile,
                                                   const std::string& user) {
  objects_.AddArchiveCleanupDBRecreateController(controller, profile, user);
}
void UserDS::RemoveArchiveCleanupDBRecreateControllerForProfile(const std::string& profile, const std::string& user) {
  objects_.RemoveArchiveCleanupDBRecreateControllerForProfile(profile, user);
}
void UserDS::addConnChannel(const std::shared_ptr<RegistryChannel>& channel, const std::string& profile) {
  objects_.addConnChannel(channel, profile);
}
std::shared_ptr<RegistryChannel> UserDS::connChannelForProfile(const std::string& profile) const {
  return objects_.connChannelForProfile(profile);
}
void UserDS::removeConnChannelsforProfile(const std::string& profile) { objects_.removeConnChannelsforProfile(profile); }
void UserDS::removeALLConnectedChannels() { objects_.removeALLConnectedChannels(); }
// Gives the same copy as profileConnChannels. The channels in it are shared with the registry and
// stay alive while the caller holds the map.
std::map<std::string, std::shared_ptr<RegistryChannel>> UserDS::allConnectedChannels() const {
  return objects_.profileConnChannels();
}

std::string UserDS::currentMPCNameForUser(const std::string& user) const {
  if (!services_.machine) return std::string();
  // The shared answer carries a leading "/" for engine paths; the registry's has none.
  std::string name = MVUtility::mpcName(user, *services_.machine);
  // A shared answer of "/Mac1" becomes "Mac1". The empty case is kept apart because substr(1) on
  // an empty string throws.
  return name.empty() ? name : name.substr(1);
}

// Without an accounts database no home folder can be found, so the answer is the standard HTTPS
// port.
std::string UserDS::getVexloSrvPort(const std::string& profile) const {
  // The profile's own home folder, from the accounts database.
  if (!services_.accounts) return "443";
  return MVUtility::getVexloSrvPort(profile, *services_.accounts);
}

// ---------------------------------------------------------------------------
// Administrator channel, propagation, blocking

void UserDS::addSubaccountName(const std::string& subAccount, const std::string& profile,
                               const std::optional<std::string>& parent) {
  // Without a parent account nothing is recorded, not even the profile.
  if (!parent) return;
  MutexLock lock(mu_);
  // The two maps answer different questions. Adding "s1" on profile "p1" under parent "a" puts
  // "s1" in the set of "a" and "p1" in the set of "s1". Both are sets, so repeating the call
  // changes nothing.
  adminUsers_[*parent].insert(subAccount);
  adminConsoleUserProfiles_[subAccount].insert(profile);
}

void UserDS::removeSubaccountName(const std::string& subAccount, const std::string& profile,
                                  const std::optional<std::string>& parent) {
  if (!parent) return;
  MutexLock lock(mu_);
  if (auto it = adminUsers_.find(*parent); it != adminUsers_.end()) {
    it->second.erase(subAccount);
    // An emptied set is dropped along with its key, so that addedSubAccountsForParentAccount
    // answers nullopt instead of an empty set.
    if (it->second.empty()) adminUsers_.erase(it);
  }
  if (auto it = adminConsoleUserProfiles_.find(subAccount); it != adminConsoleUserProfiles_.end()) {
    it->second.erase(profile);
    // The same rule for profiles: when the last one goes, profilesForSubAccount answers nullopt.
    if (it->second.empty()) adminConsoleUserProfiles_.erase(it);
  }
}

// Without a profile argument, the sub-account loses all its profiles at once instead of a single
// one.
void UserDS::removeSubaccountName(const std::string& subAccount, const std::optional<std::string>& parent) {
  if (!parent) return;
  MutexLock lock(mu_);
  if (auto it = adminUsers_.find(*parent); it != adminUsers_.end()) {
    it->second.erase(subAccount);
    if (it->second.empty()) adminUsers_.erase(it);
  }
  adminConsoleUserProfiles_.erase(subAccount);
}

// Nullopt stands both for no parent given and for a parent with no entry. The set is a copy, so
// the caller may walk it while calling removeSubaccountName.
std::optional<UserDS::ProfileSet> UserDS::addedSubAccountsForParentAccount(
    const std::optional<std::string>& parent) const {
  if (!parent) return std::nullopt;
  MutexLock lock(mu_);
  auto it = adminUsers_.find(*parent);
  if (it == adminUsers_.end()) return std::nullopt;
  return it->second;
}

std::optional<UserDS::ProfileSet> UserDS::profilesForSubAccount(const std::optional<std::string>& subAccount) const {
  if (!subAccount) return std::nullopt;
  MutexLock lock(mu_);
  auto it = adminConsoleUserProfiles_.find(*subAccount);
  if (it == adminConsoleUserProfiles_.end()) return std::nullopt;
  return it->second;
}

// Drops just the parent's list. The profiles recorded for its sub-accounts stay until
// removeSubaccountName or removeALLUsersForAdminChannel clears them.
void UserDS::removeAdminUser(const std::optional<std::string>& parent) {
  if (!parent) return;
  MutexLock lock(mu_);
  adminUsers_.erase(*parent);
}

// Both maps are cleared under one lock, so no reader sees sub-accounts from one and nothing in the
// other.
void UserDS::removeALLUsersForAdminChannel() {
  MutexLock lock(mu_);
  adminUsers_.clear();
  adminConsoleUserProfiles_.clear();
}

// Keeps the order of arrival and does not look for duplicates, so an account added twice is listed
// twice.
void UserDS::addUserForPropagation(const std::string& user) {
  MutexLock lock(mu_);
  userPropagation_.push_back(user);
}

void UserDS::removeUserForPropagation(const std::string& user) {
  MutexLock lock(mu_);
  // Takes out every copy of the account, however often it was added, and keeps the others in
  // order.
  userPropagation_.erase(std::remove(userPropagation_.begin(), userPropagation_.end(), user), userPropagation_.end());
}

void UserDS::removeAllUsersForPropagation() {
  MutexLock lock(mu_);
  userPropagation_.clear();
}

void UserDS::blockForProfile(const std::string& profile, bool blocked, const std::string& user) {
  {
    // The lock ends before the notification is posted. The new state is therefore in place when
    // observers hear of it, and an observer that reads the registry does not meet a held lock.
    MutexLock lock(mu_);
    if (blocked)
      profileBlockStatus_.insert(profile);
    else
      profileBlockStatus_.erase(profile);
  }
  // The dictionary is the same for blocking and unblocking; which of the two happened can be read
  // from profileBlockStatus.
  if (services_.notifications) {
    services_.notifications->post(
        "logOperationStatus",
        Value::makeDictionary({{"Type", "BlockProfile"}, {"ProfileName", profile}, {"UserName", user}}));
  }
}

void UserDS::setRemoteLoginScriptDictForUser(const std::string& user, const std::string& profile,
                                             Clock::WallTime when) {
  MutexLock lock(mu_);
  // Replaces the profile's whole inner map, so one account is remembered per profile. After a call
  // for "u2", an earlier time for "u1" on that profile is gone, and shouldCallRemoteLoginForUser
  // answers true for "u1" again.
  remoteLoginScriptCallProfileUserTime_[profile] = {{user, when}};
}

// A pure question that records nothing: the caller reports the call through
// setRemoteLoginScriptDictForUser. With no time stored for this profile and account, the answer is
// true.
bool UserDS::shouldCallRemoteLoginForUser(const std::string& user, Clock::WallTime time,
                                          const std::string& profile) const {
  MutexLock lock(mu_);
  auto p = remoteLoginScriptCallProfileUserTime_.find(profile);
  if (p == remoteLoginScriptCallProfileUserTime_.end()) return true;
  auto u = p->second.find(user);
  if (u == p->second.end()) return true;
  // The hour must be exceeded: exactly 3600 seconds after the stored time is still false, 3601 is
  // true. A `time` earlier than the stored one gives a negative difference and so false.
  return time - u->second > std::chrono::seconds(3600);
}

// ---------------------------------------------------------------------------
// Account type

void UserDS::setUserType(std::int64_t type, const std::string& user) {
  MutexLock lock(mu_);
  // The first type stored for an account wins unless shouldUpdateDedupType_ is set. A caller
  // therefore cannot assume that its own value was taken.
  if (userNameType_.count(user) && !shouldUpdateDedupType_.load()) return;
  userNameType_[user] = type;
}

// Picks whose home folder may speak for the account. Only profiles bound to it are considered;
// with none, or without that service, the answer is nullopt and no login details are read.
std::optional<std::string> UserDS::loginHomeOf(const std::string& account) const {
  if (!services_.boundProfiles) return std::nullopt;
  const std::vector<std::string> bound = services_.boundProfiles(account);
  if (bound.empty()) return std::nullopt;
  const auto console = consoleUserName();
  // With "p1" and "p2" bound and "p2" at the console, the home of "p2" is used. With an unbound
  // "p3" at the console, or nobody there, the first bound profile "p1" is used.
  const bool atConsole = console && std::find(bound.begin(), bound.end(), *console) != bound.end();
  return homeOf(atConsole ? *console : bound.front());
}

// Tries its sources in order: the remembered type, the de-duplication settings, the account's user
// info file, and then the owner's login details if that file does not exist. A type found in one
// of them is stored, so later calls skip the disk. The two fallback answers near the end are not
// stored, which lets a later call find better data. The first call for an account reads files and
// can be slow.
std::int32_t UserDS::typeOfUser(const std::string& user) {
  {
    // The lock ends with this block, since the file reads below should not stall the registry and
    // setUserType takes the same lock. Two threads may both miss and read the files.
    MutexLock lock(mu_);
    auto it = userNameType_.find(user);
    if (it != userNameType_.end()) return static_cast<std::int32_t>(it->second);
  }
  // Reads the type back after setUserType, which may have kept a value that another thread stored
  // first. Returning the stored value keeps the answers of all callers the same.
  auto storedType = [this, &user]() -> std::int32_t {
    MutexLock lock(mu_);
    return static_cast<std::int32_t>(userNameType_.at(user));
  };

  const std::string userInfoPath = AccountFiles::userInfoPath(user);
  daemonTrace("Checking File " + userInfoPath + " for user type for user " + user + " ");
  std::optional<Value> info = AccountFiles::readDictionary(userInfoPath);

  // The de-duplication settings are looked at only when the user info file could be read. If the
  // setting is off or missing, the user info decides further down.
  if (info) {
    auto dedup = AccountFiles::readDictionary(AccountFiles::deduplicationSettingPath(user));
    if (dedup && dedup->boolFor("deduplicationEnabled")) {
      // The settings file decides over any type stored before.
      MutexLock lock(mu_);
      // Writes the map directly because setUserType would keep an existing type.
      userNameType_[user] = kUserTypeDedupBySettings;
      return kUserTypeDedupBySettings;
    }
  }

  // Both tests are needed. A file that exists but cannot be read as a dictionary does not fall
  // through to the login details; it ends at the "not available yet" answer below.
  if (!info && !fileExists(userInfoPath)) {
    // Only the owner's login details speak for the account: whoever sits
    // at the console may write files named after any account in his home.
    std::string loginPath;
    std::optional<Value> login;
    if (auto home = loginHomeOf(user)) {
      loginPath = AccountFiles::loginDetailsPath(*home, user);
      login = AccountFiles::readDictionary(loginPath);
    }
    // Login details with no "dedup" member that are not marked "isVexlo" mean an rsync account. If
    // "isVexlo" is set and "dedup" is missing, the code goes on and ends at the storage-service
    // answer.
    if (login && !login->contains("dedup") && !login->boolFor("isVexlo")) {
      setUserType(kUserTypeRsync, user);
      const std::int32_t stored = storedType();
      daemonTrace("Setting user type for user : " + user + " " + std::to_string(stored));
      return stored;
    }
    daemonTrace("User info : " + userInfoPath + " file does not exist  for user " + user + " \n Checking for login plist " +
                loginPath);
    // From here the login details stand in for the user info, so one piece of code reads the
    // "dedup" member of either. If there were none, `info` stays empty for the next test.
    info = std::move(login);
  }

  // No usable data from either source. The answer is provisional and not stored, so the files are
  // read again on the next call.
  if (!info) {
    daemonTrace("Returning user type EUserTypeNon--, not data available yet");
    return kUserTypeDedupByLogin;
  }

  const Value* dedup = info->get("dedup");
  // Only text counts: a "dedup" member stored as a boolean gives an empty flag and is treated like
  // a missing one.
  const std::string flag = dedup && dedup->isString() ? dedup->string() : std::string();
  if (flag == "on" || flag == "off") {
    // Exactly "on" selects de-duplicating and "off" the storage service; "On" or "1" matches
    // neither and reaches the fallback below.
    setUserType(flag == "on" ? kUserTypeDedupByLogin : kUserTypeStorageService, user);
    const std::int32_t stored = storedType();
    daemonTrace("Setting user type for user : " + user + " " + std::to_string(stored));
    return stored;
  }
  daemonTrace("Returning user type EUserNone, old data available");
  return kUserTypeStorageService;
}

// Both de-duplicating types count. Since typeOfUser falls back to kUserTypeDedupByLogin when it
// has no data, an account not yet known is also reported as de-duplicating.
bool UserDS::isDedupServerForUserName(const std::string& user) {
  const std::int32_t type = typeOfUser(user);
  return type == kUserTypeDedupBySettings || type == kUserTypeDedupByLogin;
}

// ---------------------------------------------------------------------------
// Automatic-start countdowns

std::shared_ptr<TimerData> UserDS::createTimerDataWithDetailsAndAdd(const Value& details) {
  auto record = std::make_shared<TimerData>();
  record->setUsername(details.stringFor("userName"));
  // Declared before the lock on purpose of order: locals are destroyed in reverse, so the replaced
  // record is released after mu_ is free, and its destructor cannot run under the lock.
  std::shared_ptr<TimerData> old;
  MutexLock lock(mu_);
  // The index operator creates an empty slot for a new profile; `old` is then null and nothing is
  // released.
  auto& slot = backupTimers_[details.stringFor("profileName")];
  old = std::move(slot);
  slot = record;
  return record;
}

// Null when the profile has no record. Otherwise the caller shares the registry's record, and
// changes made through it are seen by everyone.
std::shared_ptr<TimerData> UserDS::GetTimerDataForProfileName(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(backupTimers_, profile);
}

// Takes the record out of the map first, so other threads stop finding it before its timer is
// invalidated.
void UserDS::RemoveTimerDataForProfile(const std::string& profile) {
  std::shared_ptr<TimerData> old;
  {
    MutexLock lock(mu_);
    auto it = backupTimers_.find(profile);
    if (it == backupTimers_.end()) return;
    old = std::move(it->second);
    backupTimers_.erase(it);
  }
  // Done without mu_, because invalidating runs timer code that may come back to the registry.
  if (old) old->InvalidateTimerData();
}

// ---------------------------------------------------------------------------
// Plain accessors

std::map<std::string, std::shared_ptr<RegistryChannel>> UserDS::profileConnChannels() const { return objects_.profileConnChannels(); }
void UserDS::setProfileConnChannels(std::map<std::string, std::shared_ptr<RegistryChannel>> value) { objects_.setProfileConnChannels(std::move(value)); }

// This getter and those below return snapshots. Reading one, changing it and setting it back
// discards whatever another thread changed in between, so single changes belong to the add and
// remove methods.
std::vector<std::string> UserDS::userPropagation() const {
  MutexLock lock(mu_);
  return userPropagation_;
}
void UserDS::setUserPropagation(std::vector<std::string> value) {
  {
    MutexLock lock(mu_);
    userPropagation_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, UserDS::ProfileSet> UserDS::adminUsers() const {
  MutexLock lock(mu_);
  return adminUsers_;
}
// Leaves adminConsoleUserProfiles_ alone. A caller replacing both sides makes two calls, and a
// reader in between sees the new one beside the old.
void UserDS::setAdminUsers(std::map<std::string, UserDS::ProfileSet> value) {
  {
    MutexLock lock(mu_);
    adminUsers_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, UserDS::ProfileSet> UserDS::adminConsoleUserProfiles() const {
  MutexLock lock(mu_);
  return adminConsoleUserProfiles_;
}
void UserDS::setAdminConsoleUserProfiles(std::map<std::string, UserDS::ProfileSet> value) {
  {
    MutexLock lock(mu_);
    adminConsoleUserProfiles_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::set<std::string> UserDS::profileBlockStatus() const {
  MutexLock lock(mu_);
  return profileBlockStatus_;
}
// Replaces the whole set without posting a notification, unlike blockForProfile.
void UserDS::setProfileBlockStatus(std::set<std::string> value) {
  {
    MutexLock lock(mu_);
    profileBlockStatus_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, std::map<std::string, Clock::WallTime>> UserDS::remoteLoginScriptCallProfileUserTime() const {
  MutexLock lock(mu_);
  return remoteLoginScriptCallProfileUserTime_;
}
// Unlike setRemoteLoginScriptDictForUser, this can give one profile times for several accounts;
// shouldCallRemoteLoginForUser looks each account up separately.
void UserDS::setRemoteLoginScriptCallProfileUserTime(std::map<std::string, std::map<std::string, Clock::WallTime>> value) {
  {
    MutexLock lock(mu_);
    remoteLoginScriptCallProfileUserTime_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, std::int64_t> UserDS::userNameType() const {
  MutexLock lock(mu_);
  return userNameType_;
}
// Bypasses the first-value-wins rule of setUserType. An account missing from the new map is worked
// out from its files again on the next typeOfUser call.
void UserDS::setUserNameType(std::map<std::string, std::int64_t> value) {
  {
    MutexLock lock(mu_);
    userNameType_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, UserDS::ObjectPtr> UserDS::localDatabaseQueueWrapperDictionary() const { return objects_.localDatabaseQueueWrapperDictionary(); }
// Moves the map on to objects_ without taking mu_, as do the other setters here that forward to
// it.
void UserDS::setLocalDatabaseQueueWrapperDictionary(std::map<std::string, UserDS::ObjectPtr> value) { objects_.setLocalDatabaseQueueWrapperDictionary(std::move(value)); }

std::map<std::string, UserDS::ObjectPtr> UserDS::databaseUpdaters() const { return objects_.databaseUpdaters(); }
void UserDS::setDatabaseUpdaters(std::map<std::string, UserDS::ObjectPtr> value) { objects_.setDatabaseUpdaters(std::move(value)); }

std::map<std::string, UserDS::ObjectPtr> UserDS::dataBaseController() const { return objects_.dataBaseController(); }
void UserDS::setDataBaseController(std::map<std::string, UserDS::ObjectPtr> value) { objects_.setDataBaseController(std::move(value)); }

std::map<std::string, UserDS::EnumerationEntry> UserDS::fileEnumerationControllers() const { return objects_.fileEnumerationControllers(); }
void UserDS::setFileEnumerationControllers(std::map<std::string, UserDS::EnumerationEntry> value) { objects_.setFileEnumerationControllers(std::move(value)); }

// The map is a copy but the records are shared, so a change made through a record also shows in
// the registry.
std::map<std::string, std::shared_ptr<TimerData>> UserDS::backupTimers() const {
  MutexLock lock(mu_);
  return backupTimers_;
}
// A null record is tolerated in the new map: RemoveTimerDataForProfile tests the pointer, and
// GetTimerDataForProfileName answers null as it does for an unknown profile.
void UserDS::setBackupTimers(std::map<std::string, std::shared_ptr<TimerData>> value) {
  {
    MutexLock lock(mu_);
    backupTimers_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

}  // namespace tarsel
