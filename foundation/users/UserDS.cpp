#include "foundation/users/UserDS.h"

#include <sys/stat.h>

#include <algorithm>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/MessageFrame.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

void daemonTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

template <typename Map>
typename Map::mapped_type valueOr(const Map& map, const std::string& key, typename Map::mapped_type fallback = {}) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

std::mutex& sharedMutex() {
  static std::mutex mu;
  return mu;
}
UserDS*& sharedInstance() {
  static UserDS* instance = nullptr;
  return instance;
}
std::optional<UserDS::Seams>& pendingSeams() {
  static std::optional<UserDS::Seams> seams;
  return seams;
}

}  // namespace

UserDS::UserDS(Seams seams) : seams_(std::move(seams)) {}

UserDS& UserDS::userDsObject() {
  std::lock_guard lock(sharedMutex());
  UserDS*& instance = sharedInstance();
  // Deliberately never freed: the registry outlives every thread that uses it.
  if (!instance) instance = new UserDS(pendingSeams().value_or(Seams{}));
  return *instance;
}

Status UserDS::configure(Seams seams) {
  std::lock_guard lock(sharedMutex());
  if (sharedInstance()) return Status::error("the user registry exists already; its seams are fixed");
  pendingSeams() = std::move(seams);
  return Status::ok();
}

void UserDS::setFactories(RegistryFactories factories) {
  MutexLock lock(mu_);
  factories_ = std::move(factories);
}

RegistryFactories UserDS::factories() const {
  MutexLock lock(mu_);
  return factories_;
}

std::string UserDS::profileUserKey(const std::string& profile, const std::string& user) {
  return profile + "_" + user;
}
std::string UserDS::accountDBKey(const std::string& user) { return user + "_accountDB"; }
std::string UserDS::repoDBKey(const std::string& user) { return user + "_repoDB"; }
std::string UserDS::updaterKey(const std::string& user, const std::string& profile) {
  return user + "_" + profile + "_dBUpdater";
}

std::optional<std::string> UserDS::homeOf(const std::string& profile) const {
  if (!seams_.accounts || profile.empty()) return std::nullopt;
  return seams_.accounts->homeOf(profile);
}

std::optional<std::string> UserDS::consoleUserName() const {
  if (!seams_.consoleUser) return std::nullopt;
  return seams_.consoleUser->currentConsoleUser();
}

// ---------------------------------------------------------------------------
// Connections

void UserDS::addEntryForUser(const std::string& user, const std::string& profile, const ConnectionPtr& socket,
                             bool isClient) {
  if (!socket) return;
  std::uint16_t port = 0;
  if (isClient) port = socket->localPort();
  {
    MutexLock lock(mu_);
    connectedSockets_.push_back(socket);
    profileUser_[profile] = user;
    if (isClient) {
      profileClientSock_[profile] = socket;
      userLoggedInProfiles_[user].insert(profile);
    } else {
      profileMonitorSock_[profile] = socket;
    }
  }
  if (isClient)
    daemonTrace("Adding client socket for profile " + profile + " with port " + std::to_string(port));
}

void UserDS::removeConnection(const ConnectionPtr& socket) {
  MutexLock lock(mu_);
  connectedSockets_.erase(std::remove(connectedSockets_.begin(), connectedSockets_.end(), socket),
                          connectedSockets_.end());
}

void UserDS::removeUserOnLogout(const std::string&, const std::string& profile) {
  {
    MutexLock lock(mu_);
    auto it = profileClientSock_.find(profile);
    if (it != profileClientSock_.end()) {
      const ConnectionPtr sock = it->second;
      connectedSockets_.erase(std::remove(connectedSockets_.begin(), connectedSockets_.end(), sock),
                              connectedSockets_.end());
      profileClientSock_.erase(it);
    }
  }
  daemonTrace("Removing client socket for profile " + profile + " on logout");
}

std::optional<std::string> UserDS::userLoggedInProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  auto it = profileUser_.find(profile);
  if (it == profileUser_.end()) return std::nullopt;
  return it->second;
}

std::optional<UserDS::ProfileSet> UserDS::profilesForUser(const std::string& user) const {
  MutexLock lock(mu_);
  auto it = userLoggedInProfiles_.find(user);
  if (it == userLoggedInProfiles_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> UserDS::getProfileUserDetails() const {
  MutexLock lock(mu_);
  return profileUser_;
}

UserDS::ConnectionPtr UserDS::socketOnProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(profileClientSock_, profile);
}

UserDS::ConnectionPtr UserDS::MonitorSocketOnProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(profileMonitorSock_, profile);
}

std::vector<UserDS::ConnectionPtr> UserDS::socketsForAllMonitors() const {
  MutexLock lock(mu_);
  std::vector<ConnectionPtr> out;
  for (const auto& [profile, sock] : profileMonitorSock_) out.push_back(sock);
  return out;
}

std::vector<UserDS::ConnectionPtr> UserDS::socketsForAllClientsWithUser(const std::string& user) const {
  MutexLock lock(mu_);
  std::vector<ConnectionPtr> out;
  for (const auto& [profile, account] : profileUser_) {
    if (account != user) continue;
    auto it = profileClientSock_.find(profile);
    if (it != profileClientSock_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<UserDS::ConnectionPtr> UserDS::socketsForAllClients() const {
  MutexLock lock(mu_);
  std::vector<ConnectionPtr> out;
  for (const auto& [profile, sock] : profileClientSock_) out.push_back(sock);
  return out;
}

std::vector<UserDS::ConnectionPtr> UserDS::connectedSockets() const {
  MutexLock lock(mu_);
  return connectedSockets_;
}

void UserDS::sendFrame(const std::vector<ConnectionPtr>& sockets, const Value& message, long tag) {
  if (sockets.empty()) return;
  // The length and the body go out as one write: two threads sending to one
  // connection can then never interleave their halves.
  const std::string frame = encodeMessageFrame(message);
  for (const auto& sock : sockets)
    if (sock) sock->writeData(frame, tag);
}

std::optional<std::string> UserDS::accountNamedBy(const Value& message) {
  static constexpr const char* kKeys[] = {"userName", "UserName", "tarselUserName", "Username"};
  for (const Value* part : {&message, message.get("data")}) {
    if (!part || !part->isDictionary()) continue;
    for (const char* key : kKeys)
      if (const Value* v = part->get(key); v && v->isString() && !v->string().empty()) return v->string();
  }
  return std::nullopt;
}

void UserDS::sendData(const Value& message, long tag, const std::optional<std::string>& profile) {
  std::vector<ConnectionPtr> targets;
  if (!profile) {
    if (auto account = accountNamedBy(message)) {
      // A frame about one account (its progress, its status) reaches only the
      // monitors of the profiles signed in to that account.
      MutexLock lock(mu_);
      for (const auto& [name, sock] : profileMonitorSock_)
        if (valueOr(profileUser_, name) == *account) targets.push_back(sock);
    } else {
      targets = socketsForAllMonitors();
    }
  } else if (auto sock = MonitorSocketOnProfile(*profile)) {
    targets.push_back(std::move(sock));
  }
  sendFrame(targets, message, tag);
}

void UserDS::sendData(const Value& message, long tag, const std::optional<std::string>& profile,
                      const std::string& user) {
  std::vector<ConnectionPtr> targets;
  if (!profile) {
    targets = socketsForAllClientsWithUser(user);
  } else {
    // The given profile only selects this branch: the frame goes to the
    // console profile's client when that profile is signed in to `user`.
    auto console = consoleUserName();
    if (console && userLoggedInProfile(*console) == user) {
      if (auto sock = socketOnProfile(*console)) targets.push_back(std::move(sock));
    }
  }
  sendFrame(targets, message, tag);
}

// ---------------------------------------------------------------------------
// Running operations

void UserDS::addOperation(const std::string& name, const ObjectPtr& controller, const std::string& user,
                          const std::string& profile) {
  MutexLock lock(mu_);
  profileOpName_[profile].push_back(name);
  userOpname_[user].push_back(name);
  userOpCtrls_[user][name] = controller;
}

void UserDS::removeOperation(const std::string& name, const std::string& user, const std::string& profile) {
  MutexLock lock(mu_);
  auto dropName = [&name](std::map<std::string, std::vector<std::string>>& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    auto& names = it->second;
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

UserDS::ObjectPtr UserDS::controllerForOperation(const std::string& name, const std::string& user) const {
  MutexLock lock(mu_);
  auto it = userOpCtrls_.find(user);
  if (it == userOpCtrls_.end()) return nullptr;
  return valueOr(it->second, name);
}

bool UserDS::doesOperation(const std::string& name, const std::string& user) const {
  return controllerForOperation(name, user) != nullptr;
}

std::map<std::string, std::map<std::string, UserDS::ObjectPtr>> UserDS::getAllBackupOperationController() const {
  MutexLock lock(mu_);
  return userOpCtrls_;
}

// ---------------------------------------------------------------------------
// Per-account and per-profile objects

UserDS::ObjectPtr UserDS::dbControllerForUser(const std::string& user, const std::string& profile) {
  const std::string key = profileUserKey(profile, user);
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  std::lock_guard create(createMu_);
  {
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  auto make = factories().dataBaseController;
  if (!make) return nullptr;
  const std::int32_t type = typeOfUser(user);
  ObjectPtr made = make(user, profile, type == kUserTypeDedupBySettings || type == kUserTypeDedupByLogin);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  dataBaseController_[key] = made;
  return made;
}

void UserDS::addDataBaseController(const ObjectPtr& controller, const std::string& key) {
  MutexLock lock(mu_);
  dataBaseController_[key] = controller;
}

void UserDS::removeDataBaseControllerForUser(const std::string& key) {
  MutexLock lock(mu_);
  dataBaseController_.erase(key);
}

UserDS::ObjectPtr UserDS::serverDatabaseController(const std::string& key, std::atomic<bool>& recreate,
                                                   const std::string& user, const std::string& profile,
                                                   bool repo) {
  if (!recreate.load()) {
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  std::lock_guard create(createMu_);
  if (!recreate.load()) {
    MutexLock lock(mu_);
    if (auto found = valueOr(dataBaseController_, key)) return found;
  }
  auto f = factories();
  auto make = repo ? f.serverRepoDatabaseController : f.serverAccountDatabaseController;
  if (!make) return nullptr;
  ObjectPtr made = make(user, profile);
  if (!made) return nullptr;
  ObjectPtr old;
  {
    MutexLock lock(mu_);
    old = std::move(dataBaseController_[key]);
    dataBaseController_[key] = made;
  }
  recreate.store(false);
  return made;  // `old` is released here, outside the lock
}

UserDS::ObjectPtr UserDS::serverAccountDatabaseControllerForUser(const std::string& user, const std::string& profile) {
  return serverDatabaseController(accountDBKey(user), shouldRecreateAccountDB_, user, profile, false);
}

UserDS::ObjectPtr UserDS::serverRepoDatabaseControllerForUser(const std::string& user, const std::string& profile) {
  return serverDatabaseController(repoDBKey(user), shouldRecreateRepoDB_, user, profile, true);
}

UserDS::ObjectPtr UserDS::serverAccountDatabaseUpdaterForUser(const std::string& user, const std::string& profile) {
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

void UserDS::removeDataBaseUpdaterForUser(const std::string& user, const std::string& profile) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = databaseUpdaters_.find(updaterKey(user, profile));
  if (it == databaseUpdaters_.end()) return;
  old = std::move(it->second);
  databaseUpdaters_.erase(it);
}

UserDS::ObjectPtr UserDS::makeLocalDatabaseQueueWrapper(const std::string& dbPath, bool isDedupUser) {
  auto make = factories().localDatabaseQueueWrapper;
  if (!make) return nullptr;
  return make(dbPath, isDedupUser);
}

UserDS::ObjectPtr UserDS::getLocalDatabaseQueueWrapperObject(const std::string& dbPath, bool isDedupUser) {
  std::lock_guard create(createMu_);
  const bool exists = fileExists(dbPath);
  ObjectPtr old;
  {
    MutexLock lock(mu_);
    auto it = localDatabaseQueueWrapperDictionary_.find(dbPath);
    if (it != localDatabaseQueueWrapperDictionary_.end()) {
      if (exists) return it->second;
      // The file vanished: the old wrapper holds a stale handle.
      old = std::move(it->second);
      localDatabaseQueueWrapperDictionary_.erase(it);
    }
  }
  old.reset();
  ObjectPtr made = makeLocalDatabaseQueueWrapper(dbPath, isDedupUser);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  localDatabaseQueueWrapperDictionary_[dbPath] = made;
  return made;
}

UserDS::ObjectPtr UserDS::deleteOldAndRecreateLocalDatabaseQueueWrapperObject(const std::string& dbPath,
                                                                              bool isDedupUser) {
  std::lock_guard create(createMu_);
  removeEntryForLocalDatabasePath(dbPath);
  ObjectPtr made = makeLocalDatabaseQueueWrapper(dbPath, isDedupUser);
  if (!made) return nullptr;
  MutexLock lock(mu_);
  localDatabaseQueueWrapperDictionary_[dbPath] = made;
  return made;
}

void UserDS::removeEntryForLocalDatabasePath(const std::string& dbPath) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = localDatabaseQueueWrapperDictionary_.find(dbPath);
  if (it == localDatabaseQueueWrapperDictionary_.end()) return;
  old = std::move(it->second);
  localDatabaseQueueWrapperDictionary_.erase(it);
}

UserDS::ObjectPtr UserDS::dbManagerForUser(const std::string& user, bool local) {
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
  ObjectPtr made = make(local, isDedupServerForUserName(user));
  if (!made) return nullptr;
  MutexLock lock(mu_);
  (local ? LocalDBManagers_ : intDBManagers_)[user] = made;
  return made;
}

void UserDS::removeDBManagerForUser(const std::string& user) {
  ObjectPtr oldLocal, oldOnline;
  MutexLock lock(mu_);
  auto profiles = userLoggedInProfiles_.find(user);
  if (profiles == userLoggedInProfiles_.end() || profiles->second.size() != 1) return;
  if (auto it = LocalDBManagers_.find(user); it != LocalDBManagers_.end()) {
    oldLocal = std::move(it->second);
    LocalDBManagers_.erase(it);
  }
  if (auto it = intDBManagers_.find(user); it != intDBManagers_.end()) {
    oldOnline = std::move(it->second);
    intDBManagers_.erase(it);
  }
}

UserDS::ObjectPtr UserDS::thumbnailCtrlForUser(const ClientUser& user) {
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

UserDS::ObjectPtr UserDS::existingThumbnailCtrlForUser(const std::string& user) const {
  MutexLock lock(mu_);
  return valueOr(thumbnailCtrlDict_, user);
}

void UserDS::thumbnailJobFinishedForUser(const std::string& user) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = thumbnailCtrlDict_.find(user);
  if (it == thumbnailCtrlDict_.end()) return;
  old = std::move(it->second);
  thumbnailCtrlDict_.erase(it);
}

// Enumeration controllers: one per profile and backup type.

void UserDS::addEnumerationController(const std::shared_ptr<RegistryEnumeration>& controller,
                                      const std::string& profile, const std::string& user,
                                      const std::string& backupType) {
  EnumerationEntry old;
  MutexLock lock(mu_);
  auto& slot = fileEnumerationControllers_[profileUserKey(profile, backupType)];
  old = std::move(slot);
  slot = EnumerationEntry{controller, user};
}

void UserDS::removeEnumerationControllerForProfile(const std::string& profile, const std::string& backupType) {
  EnumerationEntry old;
  MutexLock lock(mu_);
  auto it = fileEnumerationControllers_.find(profileUserKey(profile, backupType));
  if (it == fileEnumerationControllers_.end()) return;
  old = std::move(it->second);
  fileEnumerationControllers_.erase(it);
}

std::shared_ptr<RegistryEnumeration> UserDS::enumerationFor(const std::string& profile,
                                                            const std::string& backupType) const {
  MutexLock lock(mu_);
  auto it = fileEnumerationControllers_.find(profileUserKey(profile, backupType));
  return it == fileEnumerationControllers_.end() ? nullptr : it->second.controller;
}

std::shared_ptr<RegistryEnumeration> UserDS::getEnumerationControllerForProfile(const std::string& profile,
                                                                                const std::string&,
                                                                                const std::string& backupType) const {
  return enumerationFor(profile, backupType);
}

bool UserDS::isEnumerationInProgressForUser(const std::string&, const std::string& profile,
                                            const std::string& backupType) const {
  auto c = enumerationFor(profile, backupType);
  return c ? c->isEnumerationProgress() : false;
}

bool UserDS::isEnumerationDone(const std::string& profile, const std::string&, const std::string& backupType) const {
  auto c = enumerationFor(profile, backupType);
  return c ? !c->isEnumerationProgress() : false;
}

bool UserDS::isSyncCheckDoneForUser(const std::string&, const std::string& profile,
                                    const std::string& backupType) const {
  auto c = enumerationFor(profile, backupType);
  return c ? c->isSyncCheckDone() : true;
}

bool UserDS::isSyncCheckDoneForUser(const std::string&, const std::string& profile, std::int64_t offset,
                                    const std::string& backupType) const {
  auto c = enumerationFor(profile, backupType);
  if (!c || c->isSyncCheckDone()) return true;
  return c->didSyncCompletedForBatch(offset);
}

bool UserDS::isCdpChecksumInProgress(const std::string&, const std::string& profile,
                                     const std::string& backupType) const {
  auto c = enumerationFor(profile, backupType);
  return c ? c->isCdpChecksumIsInProgress() : true;
}

bool UserDS::didSkipSyncForUser(const std::string&, const std::string& profile, const std::string& backupType) const {
  auto c = enumerationFor(profile, backupType);
  return c ? c->didSkipSyncCheck() : true;
}

int UserDS::isChecksumInsertionInProgressForUser(const std::string&, const std::string& profile,
                                                 const std::string& backupType) const {
  auto c = enumerationFor(profile, backupType);
  return c ? c->checksumCreationStatus() : 0;
}

// Cleanup controllers.

std::shared_ptr<RegistryArchiveCleanup> UserDS::getArchiveControllerForProfile(const std::string& profile,
                                                                              const std::string& user) {
  std::lock_guard create(createMu_);
  std::shared_ptr<RegistryArchiveCleanup> old;
  {
    MutexLock lock(mu_);
    auto it = archiveCleanupControllerForProfile_.find(profile);
    if (it != archiveCleanupControllerForProfile_.end()) old = it->second;
  }
  if (old && old->userName() == user) return old;
  if (old) {
    old->setShouldStopCleanupOperation(true);
    MutexLock lock(mu_);
    auto it = archiveCleanupControllerForProfile_.find(profile);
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

void UserDS::AddArchiveCleanupDBRecreateController(const ObjectPtr& controller, const std::string& profile,
                                                   const std::string& user) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto& slot = archiveCleanupDBRecreateControllers_[profileUserKey(profile, user)];
  old = std::move(slot);
  slot = controller;
}

void UserDS::RemoveArchiveCleanupDBRecreateControllerForProfile(const std::string& profile, const std::string& user) {
  ObjectPtr old;
  MutexLock lock(mu_);
  auto it = archiveCleanupDBRecreateControllers_.find(profileUserKey(profile, user));
  if (it == archiveCleanupDBRecreateControllers_.end()) return;
  old = std::move(it->second);
  archiveCleanupDBRecreateControllers_.erase(it);
}

// Remote-management channels.

void UserDS::addConnChannel(const std::shared_ptr<RegistryChannel>& channel, const std::string& profile) {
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

std::shared_ptr<RegistryChannel> UserDS::connChannelForProfile(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(profileConnChannels_, profile);
}

void UserDS::removeConnChannelsforProfile(const std::string& profile) {
  std::shared_ptr<RegistryChannel> old;
  MutexLock lock(mu_);
  auto it = profileConnChannels_.find(profile);
  if (it == profileConnChannels_.end()) return;
  old = std::move(it->second);
  profileConnChannels_.erase(it);
}

void UserDS::removeALLConnectedChannels() {
  std::map<std::string, std::shared_ptr<RegistryChannel>> old;
  MutexLock lock(mu_);
  old.swap(profileConnChannels_);
}

std::map<std::string, std::shared_ptr<RegistryChannel>> UserDS::allConnectedChannels() const {
  MutexLock lock(mu_);
  return profileConnChannels_;
}

std::string UserDS::currentMPCNameForUser(const std::string& user) const {
  if (!seams_.machine) return std::string();
  // The shared answer carries a leading "/" for engine paths; the registry's has none.
  std::string name = MVUtility::mpcName(user, *seams_.machine);
  return name.empty() ? name : name.substr(1);
}

std::string UserDS::getVexloSrvPort(const std::string& profile) const {
  // The profile's own home folder, from the accounts database.
  if (!seams_.accounts) return "443";
  return MVUtility::getVexloSrvPort(profile, *seams_.accounts);
}

// ---------------------------------------------------------------------------
// Administrator channel, propagation, blocking

void UserDS::addSubaccountName(const std::string& subAccount, const std::string& profile,
                               const std::optional<std::string>& parent) {
  if (!parent) return;
  MutexLock lock(mu_);
  adminUsers_[*parent].insert(subAccount);
  adminConsoleUserProfiles_[subAccount].insert(profile);
}

void UserDS::removeSubaccountName(const std::string& subAccount, const std::string& profile,
                                  const std::optional<std::string>& parent) {
  if (!parent) return;
  MutexLock lock(mu_);
  if (auto it = adminUsers_.find(*parent); it != adminUsers_.end()) {
    it->second.erase(subAccount);
    if (it->second.empty()) adminUsers_.erase(it);
  }
  if (auto it = adminConsoleUserProfiles_.find(subAccount); it != adminConsoleUserProfiles_.end()) {
    it->second.erase(profile);
    if (it->second.empty()) adminConsoleUserProfiles_.erase(it);
  }
}

void UserDS::removeSubaccountName(const std::string& subAccount, const std::optional<std::string>& parent) {
  if (!parent) return;
  MutexLock lock(mu_);
  if (auto it = adminUsers_.find(*parent); it != adminUsers_.end()) {
    it->second.erase(subAccount);
    if (it->second.empty()) adminUsers_.erase(it);
  }
  adminConsoleUserProfiles_.erase(subAccount);
}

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

void UserDS::removeAdminUser(const std::optional<std::string>& parent) {
  if (!parent) return;
  MutexLock lock(mu_);
  adminUsers_.erase(*parent);
}

void UserDS::removeALLUsersForAdminChannel() {
  MutexLock lock(mu_);
  adminUsers_.clear();
  adminConsoleUserProfiles_.clear();
}

void UserDS::addUserForPropagation(const std::string& user) {
  MutexLock lock(mu_);
  userPropagation_.push_back(user);
}

void UserDS::removeUserForPropagation(const std::string& user) {
  MutexLock lock(mu_);
  userPropagation_.erase(std::remove(userPropagation_.begin(), userPropagation_.end(), user), userPropagation_.end());
}

void UserDS::removeAllUsersForPropagation() {
  MutexLock lock(mu_);
  userPropagation_.clear();
}

void UserDS::blockForProfile(const std::string& profile, bool blocked, const std::string& user) {
  {
    MutexLock lock(mu_);
    if (blocked)
      profileBlockStatus_.insert(profile);
    else
      profileBlockStatus_.erase(profile);
  }
  if (seams_.postNotification) {
    seams_.postNotification("logOperationStatus",
                            Value::makeDictionary({{"Type", "BlockProfile"}, {"ProfileName", profile}, {"UserName", user}}));
  }
}

void UserDS::setRemoteLoginScriptDictForUser(const std::string& user, const std::string& profile,
                                             std::optional<Clock::WallTime> date) {
  const Clock::WallTime when = date ? *date : Clock::system().now();
  MutexLock lock(mu_);
  remoteLoginScriptCallProfileUserTime_[profile] = {{user, when}};
}

bool UserDS::shouldCallRemoteLoginForUser(const std::string& user, Clock::WallTime time,
                                          const std::string& profile) const {
  MutexLock lock(mu_);
  auto p = remoteLoginScriptCallProfileUserTime_.find(profile);
  if (p == remoteLoginScriptCallProfileUserTime_.end()) return true;
  auto u = p->second.find(user);
  if (u == p->second.end()) return true;
  return time - u->second > std::chrono::seconds(3600);
}

// ---------------------------------------------------------------------------
// Account type

void UserDS::setUserType(std::int64_t type, const std::string& user) {
  MutexLock lock(mu_);
  if (userNameType_.count(user) && !shouldUpdateDedupType_.load()) return;
  userNameType_[user] = type;
}

std::int32_t UserDS::typeOfUser(const std::string& user) {
  {
    MutexLock lock(mu_);
    auto it = userNameType_.find(user);
    if (it != userNameType_.end()) return static_cast<std::int32_t>(it->second);
  }
  auto storedType = [this, &user]() -> std::int32_t {
    MutexLock lock(mu_);
    return static_cast<std::int32_t>(userNameType_.at(user));
  };

  const std::string userInfoPath = AccountFiles::userInfoPath(user);
  daemonTrace("Checking File " + userInfoPath + " for user type for user " + user + " ");
  std::optional<Value> info = AccountFiles::readDictionary(userInfoPath);

  if (info) {
    auto dedup = AccountFiles::readDictionary(AccountFiles::deduplicationSettingPath(user));
    if (dedup && dedup->boolFor("deduplicationEnabled")) {
      // The settings file decides over any type stored before.
      MutexLock lock(mu_);
      userNameType_[user] = kUserTypeDedupBySettings;
      return kUserTypeDedupBySettings;
    }
  }

  if (!info && !fileExists(userInfoPath)) {
    std::string loginPath;
    std::optional<Value> login;
    if (auto console = consoleUserName()) {
      if (auto home = homeOf(*console)) {
        loginPath = AccountFiles::loginDetailsPath(*home, user);
        login = AccountFiles::readDictionary(loginPath);
      }
    }
    if (login && !login->contains("dedup") && !login->boolFor("isVexlo")) {
      setUserType(kUserTypeRsync, user);
      const std::int32_t stored = storedType();
      daemonTrace("Setting user type for user : " + user + " " + std::to_string(stored));
      return stored;
    }
    daemonTrace("User info : " + userInfoPath + " file does not exist  for user " + user + " \n Checking for login plist " +
                loginPath);
    info = std::move(login);
  }

  if (!info) {
    daemonTrace("Returning user type EUserTypeNon--, not data available yet");
    return kUserTypeDedupByLogin;
  }

  const Value* dedup = info->get("dedup");
  const std::string flag = dedup && dedup->isString() ? dedup->string() : std::string();
  if (flag == "on" || flag == "off") {
    setUserType(flag == "on" ? kUserTypeDedupByLogin : kUserTypeStorageService, user);
    const std::int32_t stored = storedType();
    daemonTrace("Setting user type for user : " + user + " " + std::to_string(stored));
    return stored;
  }
  daemonTrace("Returning user type EUserNone, old data available");
  return kUserTypeStorageService;
}

bool UserDS::isDedupServerForUserName(const std::string& user) {
  const std::int32_t type = typeOfUser(user);
  return type == kUserTypeDedupBySettings || type == kUserTypeDedupByLogin;
}

// ---------------------------------------------------------------------------
// Automatic-start countdowns

std::shared_ptr<TimerData> UserDS::createTimerDataWithDetailsAndAdd(const Value& details) {
  auto record = std::make_shared<TimerData>();
  record->setUsername(details.stringFor("userName"));
  std::shared_ptr<TimerData> old;
  MutexLock lock(mu_);
  auto& slot = backupTimers_[details.stringFor("profileName")];
  old = std::move(slot);
  slot = record;
  return record;
}

std::shared_ptr<TimerData> UserDS::GetTimerDataForProfileName(const std::string& profile) const {
  MutexLock lock(mu_);
  return valueOr(backupTimers_, profile);
}

void UserDS::RemoveTimerDataForProfile(const std::string& profile) {
  std::shared_ptr<TimerData> old;
  {
    MutexLock lock(mu_);
    auto it = backupTimers_.find(profile);
    if (it == backupTimers_.end()) return;
    old = std::move(it->second);
    backupTimers_.erase(it);
  }
  if (old) old->InvalidateTimerData();
}

// ---------------------------------------------------------------------------
// Plain accessors

std::map<std::string, std::shared_ptr<RegistryChannel>> UserDS::profileConnChannels() const {
  MutexLock lock(mu_);
  return profileConnChannels_;
}
void UserDS::setProfileConnChannels(std::map<std::string, std::shared_ptr<RegistryChannel>> value) {
  {
    MutexLock lock(mu_);
    profileConnChannels_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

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
void UserDS::setUserNameType(std::map<std::string, std::int64_t> value) {
  {
    MutexLock lock(mu_);
    userNameType_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, UserDS::ObjectPtr> UserDS::localDatabaseQueueWrapperDictionary() const {
  MutexLock lock(mu_);
  return localDatabaseQueueWrapperDictionary_;
}
void UserDS::setLocalDatabaseQueueWrapperDictionary(std::map<std::string, UserDS::ObjectPtr> value) {
  {
    MutexLock lock(mu_);
    localDatabaseQueueWrapperDictionary_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, UserDS::ObjectPtr> UserDS::databaseUpdaters() const {
  MutexLock lock(mu_);
  return databaseUpdaters_;
}
void UserDS::setDatabaseUpdaters(std::map<std::string, UserDS::ObjectPtr> value) {
  {
    MutexLock lock(mu_);
    databaseUpdaters_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, UserDS::ObjectPtr> UserDS::dataBaseController() const {
  MutexLock lock(mu_);
  return dataBaseController_;
}
void UserDS::setDataBaseController(std::map<std::string, UserDS::ObjectPtr> value) {
  {
    MutexLock lock(mu_);
    dataBaseController_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, UserDS::EnumerationEntry> UserDS::fileEnumerationControllers() const {
  MutexLock lock(mu_);
  return fileEnumerationControllers_;
}
void UserDS::setFileEnumerationControllers(std::map<std::string, UserDS::EnumerationEntry> value) {
  {
    MutexLock lock(mu_);
    fileEnumerationControllers_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

std::map<std::string, std::shared_ptr<TimerData>> UserDS::backupTimers() const {
  MutexLock lock(mu_);
  return backupTimers_;
}
void UserDS::setBackupTimers(std::map<std::string, std::shared_ptr<TimerData>> value) {
  {
    MutexLock lock(mu_);
    backupTimers_.swap(value);
  }
  // `value` now holds the old contents, released outside the lock.
}

}  // namespace tarsel
