/*
 * Takes an account off this computer: it records the removal, deletes the account's files in the
 * profile's home, stops its client and clears its trust info. The server's delete request covers
 * one profile and ends with a logout message; removeSettingFiles covers one or several and sends
 * that message on demand. Both act only on profiles that profileAccounts binds to the account, and
 * reach files through profileOf. The record must be written before the files go, because its login
 * type is read from one of them.
 */
#include "daemon/remote/console_requests/ComputerRemoval.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/remote/propagation/PropagationStampStore.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {

namespace {

// The key's path filled with `args`; nullopt when the table has no path for it.
std::optional<std::string> keyPath(std::string_view key, std::initializer_list<std::string_view> args) {
  const std::string tmpl = MVLocalizedString(key);
  // The count must match exactly: a path text with two placeholders needs both home and user, and
  // one argument alone gives nullopt.
  if (countPlaceholders(tmpl) != args.size()) return std::nullopt;
  std::string path = fillPlaceholders(tmpl, args);
  // Only an absolute path is accepted, as a relative one would depend on the daemon's working
  // directory.
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

// The service behind `service`, or null: one that was given but is gone by
// now is traced.
template <typename T>
std::shared_ptr<T> lockService(const std::weak_ptr<T>& service, const char* what) {
  auto held = service.lock();
  // An expired pointer still differs in owner order from an empty one, which tells a service that
  // has gone from one that was not supplied. Only the first is traced.
  const bool given = service.owner_before(std::weak_ptr<T>()) || std::weak_ptr<T>().owner_before(service);
  if (!held && given) remoteTrace(std::string("Computer removal: the ") + what + " is gone; skipped");
  return held;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Login details are small; anything larger is not read.
constexpr std::size_t kMaxLoginDetailsBytes = 1u << 20;

}  // namespace

// Made by profileOf, so home and file rights come from the same account entry.
struct ComputerRemoval::Profile {
  std::string name;
  std::string home;
  ProfileFiles files;  // the profile user's rights
};

// The services checked here are used later without a test. The operations service, scheduler and
// continuous protection are not checked: they are looked up at each use and may be absent.
ComputerRemoval::ComputerRemoval(Services services, RemoteAccessService& channels)
    : services_(std::move(services)), channels_(channels) {
  if (!services_.clock) throw std::invalid_argument("ComputerRemoval needs a clock");
  if (!services_.registry) throw std::invalid_argument("ComputerRemoval needs the user registry");
  if (!services_.accounts) throw std::invalid_argument("ComputerRemoval needs the machine's accounts");
  if (!services_.machine) throw std::invalid_argument("ComputerRemoval needs the machine's identity");
  if (!services_.profileAccounts) throw std::invalid_argument("ComputerRemoval needs the profiles' accounts");
  if (!services_.messages) throw std::invalid_argument("ComputerRemoval needs the monitor messages");
  if (!services_.machineProfiles) throw std::invalid_argument("ComputerRemoval needs the machine's profiles");
  if (!services_.stopAllOperations) throw std::invalid_argument("ComputerRemoval needs the controller's stop");
}

std::optional<ComputerRemoval::Profile> ComputerRemoval::profileOf(const std::string& profile) const {
  // The name is checked before the account lookup, since it arrives from outside this class. On
  // nullopt the server's request is refused, while the loops over several profiles skip the
  // profile.
  if (!UserFiles::isNameComponent(profile)) return std::nullopt;
  const auto entry = services_.accounts->byName(profile);
  // Root's home is never a profile's: its files are not removed for anyone.
  if (!entry || entry->uid == 0 || entry->home.empty()) return std::nullopt;
  return Profile{profile, entry->home, ProfileFiles(entry->uid, entry->gid, profile)};
}

// Gives 1 for SSO, 2 for Google and 0 for anything else, including a missing, oversized or
// unparsable file. SSO wins if both flags are set. It has to run before removeStateFiles, which
// deletes the file it reads; afterwards the answer would be 0.
int ComputerRemoval::loginType(const Profile& p, const std::string& user) const {
  const auto path = keyPath("LoginDetailsFilePath", {p.home, user});
  if (!path) return 0;
  const auto bytes = p.files.read(*path, kMaxLoginDetailsBytes);
  if (!bytes) return 0;
  auto details = parsePlist(*bytes);
  if (!details || !details.value().isDictionary()) return 0;
  if (details.value().boolFor("LoginTypeSSO", false)) return 1;
  if (details.value().boolFor("LoginTypeGoogle", false)) return 2;
  return 0;
}

// The entry is taken by value, so adding the login type leaves the caller's copy alone. A failed
// save is traced and the removal goes on.
void ComputerRemoval::recordRemoval(const Profile& p, Value entry, const std::string& user) const {
  entry.set("loginType", Value(std::int64_t{loginType(p, user)}));
  if (!MVUtility::saveRemoteManageInfoInRoot(entry))
    remoteTrace("The removal of the computer could not be recorded for User: " + user + " Profile: " + p.name);
}

void ComputerRemoval::removeStateFiles(const Profile& p, const std::string& user) const {
  // The two reference-file paths below are joined by hand, so the user must already have passed
  // isNameComponent; both removal routes check that first.
  const std::string support = MVLocalizedString("ApplicationSupportFolderPath");
  std::vector<std::optional<std::string>> removed = {
      keyPath("LastUserLoginDetailsFilePath", {p.home}),
      keyPath("LoginDetailsFilePath", {p.home, user}),
      p.home + support + "/" + user + "/backupReferenceFile.plist",
      p.home + support + "/" + user + "/localBackupReferenceFile.plist",
      keyPath("DedupBackupsetOrder", {p.home, user}),
      keyPath("NetworkBackupsetPath", {p.home, user}),
  };
  for (const auto& path : removed) {
    // A path that could not be built is skipped, and a failed deletion is only traced, so one bad
    // file does not keep the others.
    if (!path) continue;
    if (auto st = p.files.removeFile(*path); !st)
      remoteTrace("Not removed on machine delete: " + st.context() + " \t\t\tUser: " + user + " Profile: " + p.name);
  }
  // This file is rewritten with fixed values instead of being deleted.
  if (const auto expand = keyPath("ExpendCollapse", {p.home, user})) {
    const auto bytes = serializePlist(
        Value::makeDictionary({{"IsMappedDriveSelectedForBackup", "NO"}, {"IsExpanded", "YES"}}));
    if (bytes) {
      if (auto st = p.files.writeAtomically(*expand, bytes.value()); !st)
        remoteTrace("Not rewritten on machine delete: " + st.context() + " \t\t\tUser: " + user + " Profile: " + p.name);
    }
  }
  // The web-socket flow's propagation times of the account on this profile.
  PropagationStampStore("WebsockPropagationDetails", false).removeEntry(user, p.name);
}

// Returns whether the profile had a client. The stop flag is set first because the channel can no
// longer be found through the registry once its entry is removed.
bool ComputerRemoval::stopClientOf(const std::string& profile) {
  auto channel = services_.registry->connChannelForProfile(profile);
  if (!channel) return false;
  channel->setStopOperation(true);
  services_.registry->removeConnChannelsforProfile(profile);
  return true;
}

// The profile's client and the monitors get the same message, which names both user and profile so
// that a receiver can tell whom it concerns.
void ComputerRemoval::sendLogout(const std::string& user, const std::string& profile) const {
  const Value message = Value::makeDictionary(
      {{"type", "logoutOnMachineDelete"},
       {"data", Value::makeDictionary({{"UserName", user}, {"Profile", profile}})}});
  services_.messages->toClientOfProfile(message, 100, profile, user);
  services_.messages->toMonitors(message, 100, profile);
}

void ComputerRemoval::clearTrustInfo(const std::string& user) const {
  MVUtility::updateTrustInfoForUser(user, 0, *services_.machine);
}

// Handles the server's request for one profile, on the calling thread, which it may hold for about
// ten seconds while operations end. A value that is not a dictionary is ignored. The bound account
// must equal the user exactly, whereas a "cname" in the request is compared without case: "Ann"
// passes for "ann". A request without "cname" passes that check too.
void ComputerRemoval::stopAllOperationOnMachineDeleteForUser(const std::string& user, const std::string& profile,
                                                             const Value& data) {
  if (!data.isDictionary()) return;
  remoteTrace("Delete Computer Request handled for User:" + user + "  Profile: " + profile +
              " Content:" + data.toJson());
  const auto p = profileOf(profile);
  const auto bound = services_.profileAccounts->accountOfProfile(profile);
  // All of these are tested before anything is written or stopped, so a refused request leaves the
  // computer unchanged.
  if (!p || !UserFiles::isNameComponent(user) || !bound || *bound != user) {
    remoteTrace("Delete computer request refused: the account is not bound to the profile \t\t\tUser: " + user +
                " Profile: " + profile);
    return;
  }
  // The server only confirms the account; a "cname" naming another one is
  // not this profile's removal.
  if (const Value* cname = data.get("cname"); cname && (!cname->isString() || lower(cname->asString()) != lower(user))) {
    remoteTrace("Delete computer request refused: it names another account \t\t\tUser: " + user +
                " Profile: " + profile);
    return;
  }
  // The record holds what this computer knows: the bound account and the
  // profile it handled, and the server's machine id and host name as text.
  Value entry = Value::makeDictionary({{"cname", user}, {"pname", profile}});
  // Copied only when they are strings; a missing or numeric value is left out of the record.
  for (const char* key : {"mid", "hname"})
    if (const Value* v = data.get(key); v && v->isString()) entry.set(key, *v);
  recordRemoval(*p, entry, user);
  if (data.contains("mid") && data.contains("pname") && data.contains("hname") && data.contains("cname")) {
    remoteTrace("Stopping and removing connected channel for User:" + user + " Profile : " + profile);
    services_.stopAllOperations(user, profile);
  } else {
    remoteTrace("Delet computer request is not handled for User:" + user + " Profile : " + profile);
  }
  removeStateFiles(*p, user);
  // This path depends on the account alone, so it is removed through a ProfileFiles made without a
  // profile's ids. The result is ignored, as the file may not exist.
  if (auto lock = keyPath("lockDetailsPath", {user})) (void)ProfileFiles().removeFile(*lock);
  // Holding the service for the whole wait keeps it from disappearing between two checks. Without
  // one there is no wait.
  const auto operations = lockService(services_.operations, "operations service");
  // Up to ten checks, one second apart. An operation that ends after three seconds ends the wait
  // there; one still running after the tenth does not hold up the removal.
  for (int i = 0; i < 10 && operations && operations->doesOperationExistForUser(user, profile); ++i)
    services_.clock->sleepFor(std::chrono::seconds(1));
  stopClientOf(profile);
  clearTrustInfo(user);
  sendLogout(user, profile);
  remoteTrace("logoutOnMachineDelete message sent to App  on machine Delete for user : " + user +
              "  profile: " + profile);
}

void ComputerRemoval::removeAllSettingFilesForUser(const std::string& user, bool shouldSendLogoutMessage) {
  removeSettingFiles(user, std::nullopt, shouldSendLogoutMessage);
}

void ComputerRemoval::removeSettingFilesForUserInProfile(const std::string& user, const std::string& profile,
                                                         bool shouldSendLogoutMessage) {
  removeSettingFiles(user, profile, shouldSendLogoutMessage);
}

// Shared by both public calls; `only` limits the work to one profile. Profiles are collected
// first, from connected clients or else from login details, and then cleaned one by one. An
// unusable user name or an unbound `only` ends the call before any change.
void ComputerRemoval::removeSettingFiles(const std::string& user, const std::optional<std::string>& only,
                                         bool shouldSendLogoutMessage) {
  if (!UserFiles::isNameComponent(user)) return;
  std::vector<std::string> bound = services_.profileAccounts->profilesOfAccount(user);
  if (only) {
    const bool ours = std::find(bound.begin(), bound.end(), *only) != bound.end();
    if (!ours) {
      remoteTrace("Machine delete refused: the account is not bound to the profile \t\t\tUser: " + user +
                  " Profile: " + *only);
      return;
    }
    // Narrowing the list here limits both searches below, because isBound refers to this same
    // vector.
    bound = {*only};
  }
  auto isBound = [&](const std::string& profile) {
    return std::find(bound.begin(), bound.end(), profile) != bound.end();
  };
  std::vector<std::string> profiles;
  for (const auto& [profile, channel] : services_.registry->allConnectedChannels()) {
    // A channel of another type casts to null and is skipped, as is a client logged in as someone
    // else.
    auto client = std::dynamic_pointer_cast<RemoteManagementChannel>(channel);
    if (!client || client->userName() != user || !isBound(profile)) continue;
    remoteTrace("Machine deleted from classic view :stopping and removing connected channel for User:" + user +
                " in Profile:" + profile + " ");
    stopClientOf(profile);
    profiles.push_back(profile);
  }
  if (auto lock = keyPath("lockDetailsPath", {user})) (void)ProfileFiles().removeFile(*lock);
  // The search through login details runs only if no connected client matched. It has to come
  // before the loop below, which deletes the files it reads.
  if (profiles.empty()) {
    profiles = getProfileListForUser(user);
    std::erase_if(profiles, [&](const std::string& profile) { return !isBound(profile); });
  }
  // Read once, as both are the same for every profile. If there is no machine id, the record gets
  // an empty "mid".
  const auto machineId = MVUtility::machineID(*services_.machine);
  const std::string machineName = MVUtility::machineName(*services_.machine);
  for (const auto& profile : profiles) {
    const auto p = profileOf(profile);
    if (!p) continue;
    if (services_.registry->isDedupServerForUserName(user)) {
      if (auto enumeration = services_.registry->getEnumerationControllerForProfile(profile, user, "Online")) {
        services_.registry->RemoveTimerDataForProfile(profile);
        // Stopped while the registry still lists it. A controller that does not support
        // DedupEnumerationControl is only taken out of the registry.
        if (auto control = std::dynamic_pointer_cast<DedupEnumerationControl>(enumeration)) control->stopEnumeration();
        services_.registry->removeEnumerationControllerForProfile(profile, "Online");
      }
    }
    // The watcher is stopped only if it runs for this very user and profile, so another account's
    // protection goes on.
    if (auto cdp = lockService(services_.continuousProtection, "continuous protection");
        cdp && cdp->hasRunningWatcher() && cdp->userName() == user && cdp->profileName() == profile)
      cdp->stopCDPController();
    if (auto scheduler = lockService(services_.scheduler, "scheduler"))
      scheduler->removeAllSchJobFromAllProfileForAUserFromPlist(user, profile);
    else remoteTrace("Scheduled jobs kept (no scheduler) for User: " + user + " Profile: " + profile);
    channels_.stopPropagationChannelforUser(user, profile);
    channels_.stopAdminChannelForUser(user);
    // Comes before removeStateFiles for the sake of the login type.
    recordRemoval(*p,
                  Value::makeDictionary({{"cname", user},
                                         {"pname", profile},
                                         {"mid", machineId.value_or("")},
                                         {"hname", machineName}}),
                  user);
    removeStateFiles(*p, user);
    clearTrustInfo(user);
    if (shouldSendLogoutMessage) {
      // Sent last, so the app hears of the logout after the account's files are gone.
      sendLogout(user, profile);
      remoteTrace("logoutOnMachineDelete message sent to App  on machine Delete from cloud or user : " + user +
                  "  profile: " + profile);
    }
  }
}

// Lists a profile if it is on this machine, is bound to the account and has login details whose
// "Username" equals the user exactly. If the account is bound to two profiles but only the first
// has such a file, only the first is returned. After removeStateFiles has deleted that file, the
// profile no longer appears.
std::vector<std::string> ComputerRemoval::getProfileListForUser(const std::string& user) const {
  std::vector<std::string> out;
  if (!UserFiles::isNameComponent(user)) return out;
  const std::vector<std::string> bound = services_.profileAccounts->profilesOfAccount(user);
  for (const auto& profile : services_.machineProfiles()) {
    if (std::find(bound.begin(), bound.end(), profile) == bound.end()) continue;
    const auto p = profileOf(profile);
    const auto path = p ? keyPath("LoginDetailsFilePath", {p->home, user}) : std::nullopt;
    const auto bytes = path ? p->files.read(*path, kMaxLoginDetailsBytes) : std::nullopt;
    // An unknown profile, a missing path and an unreadable file all end up here and just skip the
    // profile.
    if (!bytes) continue;
    auto details = parsePlist(*bytes);
    if (details && details.value().isDictionary() && details.value().stringFor("Username") == user)
      out.push_back(profile);
  }
  return out;
}

}  // namespace tarsel::remote
