/*
 * Carries a takeover of another computer's backups from a record on disk to the server and into
 * the local profile, and notices when this computer itself was taken over. The hand-over reads the
 * record, queues the announcement and, in the polling flow, four pulls on work_, rebuilds the
 * databases on the calling thread and then removes the record. The pulls fetch side by side and
 * meet at applyMu_ to apply their documents. The device check works on the caller's thread and
 * uses deviceList_, under mu_, to mark the ids whose removal is under way. stop_ cuts requests and
 * pauses short on destruction.
 */
#include "daemon/remote/propagation/BucketAdoption.h"

#include <stdexcept>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/remote/settings/AdoptedDocuments.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {

namespace {

std::string who(const ConnectedChannels& client) {
  return " \t\t\tUser: " + client.userName() + " Profile: " + client.profileName();
}

// The text may stand under either key; one match is enough.
bool contentStored(const Value& object) {
  return object.stringFor("870a8a4e") == "content stored" || object.stringFor("type") == "content stored";
}

}  // namespace

// The clock and the accounts are dereferenced later without a null test, so their absence is
// refused here. An announcement can hold its queue slot through long pauses; with eight slots, one
// announcement and its four pulls can run at the same time.
BucketAdoption::BucketAdoption(Services services) : s_(std::move(services)) {
  if (!s_.clock) throw std::invalid_argument("BucketAdoption needs a clock");
  if (!s_.accounts) throw std::invalid_argument("BucketAdoption needs the accounts");
  work_.setMaxConcurrentOperationCount(8);
}

// The order matters. stop_ goes first so that pauses and long-poll calls under way can end early,
// then the waiting operations are dropped, then the running ones are awaited. The wait cannot be
// left out: queued operations hold a bare `this`. Without the stop, it could last through an
// announcement's remaining pauses of 180 seconds each.
BucketAdoption::~BucketAdoption() {
  stop_.stop();
  work_.cancelAllOperations();
  work_.waitUntilAllOperationsAreFinished();
}

std::string BucketAdoption::browserChannel(const std::string& user) {
  return MVUtility::modifyMervoUserName(user) + "_browser";
}

// The id is wrapped in a fixed prefix and suffix: "ab12" becomes "5c0bab124b5z".
std::string BucketAdoption::wireDeviceId(const std::string& deviceId) { return "5c0b" + deviceId + "4b5z"; }

// The names are plain concatenations in which the profile of a backup-set channel appears twice.
// For machine "m1" and profile "bob", the first is the modified user name followed by
// "m1bobDefault BackupSet_bob". The type beside each name later picks the handler in apply, so a
// pair must stay together; the list order is not the enum's order.
std::vector<std::pair<std::string, int>> BucketAdoption::adoptedChannels(const std::string& user,
                                                                         const std::string& machineId,
                                                                         const std::string& profile) {
  const std::string u = MVUtility::modifyMervoUserName(user);
  return {{u + machineId + profile + "Default BackupSet_" + profile, kOnlineSet},
          {u + machineId + profile + "LocalBackupSet_" + profile, kLocalSet},
          {u + machineId + profile + "_sch", kSchedule},
          {u + machineId + profile + "_setting", kSettings}};
}

// ---------------------------------------------------------------- the hand-over

std::optional<std::string> BucketAdoption::adoptionRecordPath(const std::string& profile,
                                                              const std::string& user) const {
  // Both names are tested before use because the user becomes part of a path inside the profile's
  // home. A profile without a home has no place for a record, which counts the same as an unknown
  // profile.
  if (!UserFiles::isNameComponent(user) || !UserFiles::isNameComponent(profile)) return std::nullopt;
  const auto entry = s_.accounts->byName(profile);
  if (!entry || entry->home.empty()) return std::nullopt;
  return fillPlaceholders(MVLocalizedString("RemoteManageAdoptDetails"), {entry->home, user});
}

// The record's presence is what triggers the work, so each path past the existence test ends by
// removing it, including the refusals; otherwise a bad record would be met again at the next call.
// Removal follows the queueing of the background work and does not wait for its outcome.
void BucketAdoption::pushDeviceInfoAndPullAllSettingsOnBucketAdoption(
    const std::shared_ptr<ConnectedChannels>& client) {
  if (!client) return;
  const std::string user = client->userName();
  const std::string profile = client->profileName();
  const auto path = adoptionRecordPath(profile, user);
  const auto entry = s_.accounts->byName(profile);
  if (!path || !entry) return;
  // The record lies in the home: read and removed as the profile user.
  const ProfileFiles files(entry->uid, entry->gid, entry->name);
  if (!files.exists(*path)) return;
  // A removal that fails is traced and nothing more; the record then stays, and a later call goes
  // through the hand-over again.
  const auto removeRecord = [&] {
    if (Status st = files.removeFile(*path); !st) remoteTrace("RemoteManageAdoptDetails not removed: " + st.message() + who(*client));
    else remoteTrace("RemoteManageAdoptDetails file removed for " + who(*client));
  };
  const auto bytes = files.read(*path, kMaxRecordBytes);
  // A failed read is turned into an error result, so that one test below covers unreadable bytes,
  // a plist that does not parse and a plist that is no dictionary.
  auto record = bytes ? parsePlist(*bytes) : Result<Value>(Status::error("unreadable", EIO));
  if (!record || !record->isDictionary()) {
    remoteTrace("Adoption record refused (a link, too large or no dictionary)" + who(*client));
    removeRecord();
    return;
  }
  const Value adoption = std::move(record).value();
  const std::string adoptedProfile = adoption.stringFor("Profile");
  const std::string adoptedMachine = adoption.stringFor("uid");
  // Both values are joined into the channel names the pulls ask for, so they are checked before
  // anything is announced or fetched.
  if (!UserFiles::isNameComponent(adoptedProfile) || !UserFiles::isNameComponent(adoptedMachine)) {
    remoteTrace("Adoption record refused: \"Profile\" and \"uid\" must each be one name" + who(*client));
    removeRecord();
    return;
  }

  // 1. The announcement, in the background.
  if (client->shouldFollowPollingFlow()) {
    // The operation outlives this call, so it holds its own copy of the record and a shared
    // reference to the client. Its result is dropped: the settings are pulled whether or not the
    // server stored the announcement.
    work_.addOperation([this, client, adoption] { (void)pushDeviceInfoOnMachineAdoptForDevice(*client, adoption); },
                       "adoptionAnnouncement");
  } else {
    work_.addOperation([client, adoption] { client->pushDeviceInfoViaWebsocketOnMachineAdoptForDevice(adoption, 0); },
                       "adoptionDevicePush");
  }
  // 2. Skipped settings.
  if (const Value* skip = adoption.get("isPropogationSkip"); skip && skip->asInteger() != 0) {
    // This return also passes over the database rebuild, while the announcement queued above still
    // goes out. A missing key means the settings are not skipped.
    remoteTrace("Adopt machine setting skipped." + who(*client));
    removeRecord();
    return;
  }
  // 3. The adopted computer's documents.
  if (client->shouldFollowPollingFlow()) {
    pullAllSettingsOnBucketAdoptionForProfile(client, adoptedProfile, adoptedMachine);
  } else {
    client->pullAllSettingsOnBucketAdoptionForProfileFromDB(adoptedProfile, adoptedMachine);
  }
  // 4. The account's server databases from nothing.
  rebuildServerDatabases(user, profile);
  // 5. Done once.
  removeRecord();
}

void BucketAdoption::rebuildServerDatabases(const std::string& user, const std::string& profile) const {
  if (!s_.serverDatabases) {
    remoteTrace("Skipped: the rebuild of the server databases of " + user + " (no server-database service)");
    return;
  }
  // The cancel covers the whole account, so it comes before the new operations start; placed after
  // them, it could take them too.
  s_.serverDatabases->cancelAllServerDBDownloadOperationForUserName(user);
  s_.serverDatabases->initiateAccountServerOperationWithUsername(user, profile, /*recreate=*/true);
  // The repository database is left alone when it is already downloaded. Without the callback the
  // answer counts as no, and it is rebuilt like the account's.
  if (!(s_.repoDBDownloaded && s_.repoDBDownloaded(user)))
    s_.serverDatabases->initiateRepoServerOperationWithUsername(user, profile, /*recreate=*/true);
}

// ---------------------------------------------------------------- announcement

bool BucketAdoption::pushDeviceInfoOnMachineAdoptForDevice(ConnectedChannels& client, const Value& adoption) {
  const std::string wire = wireDeviceId(adoption.stringFor("device_id"));
  const std::string pname = adoption.stringFor("Profile");
  const std::string mid = adoption.stringFor("uid");
  const std::string dtime = adoption.stringFor("dtime");
  remoteTrace("Pushing Device info:" + adoption.toJson() + " \nAdopted By" + who(client));
  const std::string details = " \t\t User: " + client.userName() + " Profile: " + pname + " deviceID: " + wire +
                              " machineID: " + mid + "  adoptTime:" + dtime;
  // Every value goes into the body escaped on its own; the body is the same
  // for every attempt.
  const LongPollValues values = {{"cname", browserChannel(client.userName())},
                                 {"did", wire},
                                 {"pname", pname},
                                 {"mid", mid},
                                 {"dtime", dtime},
                                 {"st", client.encodedServerTime()}};
  // Counts failed attempts, and decides how a reply that is not "content stored" is taken. As the
  // first reply, it ends the announcement at once. After an error on attempt 1, the same reply on
  // attempt 2 raises the count to 2 and the loop goes on.
  int failures = 0;
  for (int attempt = 1; attempt <= kAnnouncementAttempts; ++attempt) {
    if (stop_.stopped() || client.stopOperation()) return false;
    auto out = client.longPoll().call(LongPollForm::DeviceInfo, values, &stop_);
    if (!out.error && out.reply.kind != LongPollReply::Kind::None) {
      if (contentStored(out.reply.object)) {
        remoteTrace("Pushed device info:" + details);
        return true;
      }
      // A reply of another kind ends the announcement unless an attempt
      // failed before it (then it counts as one more failure).
      remoteTrace("Device info not stored: " + out.reply.object.toJson() + details);
      if (failures == 0) return false;
    } else if (out.error) {
      remoteTrace("Error (https)code : " + std::to_string(out.error->code) + "  while Pushing device info:" + details);
    } else {
      remoteTrace("Device info push got no reply Retry Count:" + std::to_string(failures));
    }
    ++failures;
    // No pause follows the last attempt: five attempts have four pauses between them, 720 seconds
    // at most.
    if (attempt == kAnnouncementAttempts) break;
    // The pause ends early when the object is being destroyed, and the announcement is then given
    // up.
    if (stop_.waitFor(*s_.clock, kAnnouncementPause)) return false;
  }
  remoteTrace("Exceeded retry count for pushing device info" + who(client));
  return false;
}

// ---------------------------------------------------------------- pulls

void BucketAdoption::pullAllSettingsOnBucketAdoptionForProfile(const std::shared_ptr<ConnectedChannels>& client,
                                                               const std::string& profile,
                                                               const std::string& machineId) {
  remoteTrace("Pull AllSettingsOnBucketAdoption started for User:" + client->userName() + "  : Profile  " + profile);
  for (const auto& [channel, type] : adoptedChannels(client->userName(), machineId, profile)) {
    // Channel and type are copied into the operation because the list they come from is gone when
    // the loop ends, possibly before the operation runs.
    work_.addOperation([this, client, channel = channel, type = type] {
      (void)pullDetailsForChannelName(*client, channel, type);
    }, "adoptionPull");
  }
}

bool BucketAdoption::pullDetailsForChannelName(ConnectedChannels& client, const std::string& channel, int type) {
  // A pull the server refuses for its server time is made once more with a
  // fresh time.
  for (int round = 0; round < 2; ++round) {
    if (stop_.stopped() || client.stopOperation()) return false;
    // The server time is encoded inside the loop, so the second round sends the value obtained
    // after the reset.
    auto out = client.longPoll().call(LongPollForm::AdoptedDocument,
                                      {{"cname", channel}, {"st", client.encodedServerTime()}}, &stop_);
    if (out.error) {
      remoteTrace("Error (https)code : " + std::to_string(out.error->code) +
                  "  while pulling profile specific settings on adopt bucket for User: " + client.userName() +
                  " Profile: " + client.profileName() + " channel Type=" + std::to_string(type));
      return false;
    }
    if (out.reply.content.empty()) {
      // The refusal is looked for when no content came. It leads to a reset and another round; a
      // second refusal leaves the loop and returns false. Other empty replies and request errors
      // are not repeated.
      if (out.reply.kind == LongPollReply::Kind::AuthFailed) {
        remoteTrace("(pullDetailsForChannelName channel type " + std::to_string(type) +
                    ") Retrying Remote script call for user :" + client.userName() +
                    " due to user authentication failed with retry count " + std::to_string(round + 1) + " : " +
                    out.reply.object.toJson());
        client.resetServerTime();
        continue;
      }
      remoteTrace("pullDetailsForChannelName channel type " + std::to_string(type) + " UserName " +
                  client.userName() + " data received " + out.reply.object.toJson());
      return false;
    }
    remoteTrace("pull setting in adopt contentFromServer (type " + std::to_string(type) + ", " +
                std::to_string(out.reply.content.size()) + " bytes)" + who(client));
    apply(client, type, out.reply.content);
    return true;
  }
  return false;
}

void BucketAdoption::apply(ConnectedChannels& client, int type, const std::string& content) {
  if (!s_.settingsStore) {
    remoteTrace("Adopted document dropped: no settings store" + who(client));
    return;
  }
  // Taken after the download, so the requests still run side by side and just the applying is
  // serialised.
  MutexLock lock(applyMu_);
  // Built with the client's own user and profile, not the adopted ones: this is what directs the
  // other computer's documents into this profile.
  const AdoptedDocuments documents({s_.settingsStore, s_.monitors, s_.mounts}, client.userName(),
                                   client.profileName());
  switch (type) {
    case kOnlineSet: documents.backupsetChanged(content, "OnlineBackupSet"); break;
    case kLocalSet: documents.backupsetChanged(content, "LocalBackupSet"); break;
    case kSettings: documents.settingsChanged(content); break;
    case kSchedule: documents.schedulerChanged(content); break;
    default: break;
  }
}

// ---------------------------------------------------------------- device check

std::string BucketAdoption::getDeviceIDForUser(const std::string& user) const {
  // An empty string stands for "no id", so a caller must test for it before comparing.
  if (user.empty() || !s_.deviceId) return "";
  return s_.deviceId(user).value_or("");
}

std::set<std::string> BucketAdoption::deviceList() const {
  MutexLock lock(mu_);
  return deviceList_;
}

void BucketAdoption::checkForDeviceInfo(const Value& devices, const std::string& user, const std::string& profile) {
  auto client = s_.clientOf ? s_.clientOf(profile) : nullptr;
  // Only the list of the client's own account is read.
  if (!client || client->userName() != user) {
    remoteTrace("Device list of " + user + " (" + profile + ") dropped: no client of that account");
    return;
  }
  checkForDeviceInfo(*client, devices);
}

void BucketAdoption::checkForDeviceInfo(ConnectedChannels& client, const Value& devices) {
  if (!devices.isArray()) return;
  remoteTrace("Found device Info list  \t\t\tdevice Info: " + devices.toJson() + " ");
  const std::string own = getDeviceIDForUser(client.userName());
  remoteTrace("Current Machine device ID is :" + own + " ");
  // Zero is treated as an unknown server time: the age test below is then skipped, while the match
  // with this computer's own id still works.
  const std::int64_t now = decodeServerTime(client.encodedServerTime());
  for (const Value& entry : devices.array()) {
    if (!entry.isDictionary()) continue;
    const std::string did = entry.stringFor("did");
    if (did.empty()) continue;
    {
      MutexLock lock(mu_);
      // An id is in the set while its removal request is under way, since RemoveDeviceInfo erases
      // it at the end. A list arriving on another thread meanwhile passes over that entry.
      if (deviceList_.count(did)) {
        remoteTrace("Device list :" + did);
        continue;
      }
    }
    // Tested before the age, so an entry naming this computer leads to the stop however old it is.
    if (!own.empty() && did == own) {
      remoteTrace("Found deviceID:" + did + " matches current deviceId :" + own);
      {
        // The lock's scope closes before RemoveDeviceInfo, which blocks on a request and takes the
        // same mutex at its end.
        MutexLock lock(mu_);
        deviceList_.insert(did);
      }
      // The removal is sent through this client, so it comes before the stop, which ends the
      // account's work here.
      RemoveDeviceInfo(client, entry);
      if (s_.stopForAdoption) s_.stopForAdoption(client.userName(), did);
      else remoteTrace("Skipped: the stop after an adoption of " + client.userName() + " (no stop service)");
      continue;
    }
    const Value* dtime = entry.get("dtime");
    if (!dtime || now == 0) continue;
    // With now at 1000000, a dtime of 827200 gives an age of 172800 and the entry is removed;
    // 827201 gives 172799 and it stays. A dtime that is no integer falls back to now, giving age
    // 0, so it stays as well.
    if (now - dtime->asInteger(now) >= kStaleDeviceSeconds) {
      {
        MutexLock lock(mu_);
        deviceList_.insert(did);
      }
      remoteTrace("Removing deviceinfo since the device adoption date is two days old or more  \t\t\tdevice Info: " +
                  entry.toJson() + " ");
      RemoveDeviceInfo(client, entry);
    }
  }
}

// Makes one request, without a retry. The id is sent as the entry gave it, not wrapped as in the
// announcement.
void BucketAdoption::RemoveDeviceInfo(ConnectedChannels& client, const Value& entry) {
  remoteTrace("Device Info:" + entry.toJson() + " removed  By" + who(client));
  const std::string did = entry.stringFor("did");
  auto out = client.longPoll().call(LongPollForm::DeviceRemove,
                                    {{"cname", browserChannel(client.userName())},
                                     {"did", did},
                                     {"pname", entry.stringFor("pname")},
                                     {"mid", entry.stringFor("mid")},
                                     {"st", client.encodedServerTime()}},
                                    &stop_);
  if (!out.error)
    remoteTrace("Successfully removed device info  \t\t User: " + client.userName() + " Profile: " +
                entry.stringFor("pname") + " deviceID: " + did + " machineID " + entry.stringFor("mid"));
  else
    remoteTrace("Error (https)code : " + std::to_string(out.error->code) + "  while removing device info of  User: " +
                client.userName() + " Profile: " + entry.stringFor("pname") + " ");
  // The id is erased after a failure too, so an entry the server still lists is tried again with a
  // later list.
  MutexLock lock(mu_);
  deviceList_.erase(did);
}

}  // namespace tarsel::remote
