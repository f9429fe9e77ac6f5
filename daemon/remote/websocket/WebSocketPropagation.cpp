/*
 * Turns one propagated document into changes to a profile's stored settings, schedule, backup sets
 * and cleanup options, and may start a software installation. parseWebsockPropagationData checks
 * that the account is bound to the profile, unpacks the content and hands its sections in turn to
 * the four update methods. These decode a field with fieldObject, pass it through accepted, which
 * compares and records its time in the shared time store, and give the surviving values to the
 * settings store. The baseline and clean-install flags must be worked out before the first
 * section, because accepting a field changes the data they are read from.
 */
#include "daemon/remote/websocket/WebSocketPropagation.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "daemon/remote/settings/BackupSetMerge.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::remote {

namespace {

std::string tailOf(const std::string& user, const std::string& profile) {
  return "User : " + user + " Profile:" + profile;
}

// The dictionaries of a section; none when it is no array.
std::vector<const Value*> dictionariesOf(const Value* section) {
  // The pointers lead into the section, so it must outlive the returned vector.
  std::vector<const Value*> out;
  if (!section || !section->isArray()) return out;
  for (const auto& d : section->array())
    if (d.isDictionary()) out.push_back(&d);
  return out;
}

std::string lowered(std::string s) {
  // The cast matters for bytes above 127, such as those of UTF-8 text: std::tolower is undefined
  // for a negative char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The suffix must be this profile's own: for profile "ann", "LocalBackupSet_ann" is local, while
// "LocalBackupSet_bob" is not, and callers then treat it as the default set.
bool isLocalSetName(const std::string& set, const std::string& profile) {
  return set == "LocalBackupSet" || set == "LocalBackupSet_" + profile;
}

}  // namespace

// Only required services are checked; mounts and executeInstall may stay unset and are tested
// where they are used. mounts is a plain pointer that is not owned, so the table must outlive this
// object.
WebSocketPropagation::WebSocketPropagation(Services services) : s_(std::move(services)) {
  if (!s_.store || !s_.times || !s_.profileAccounts || !s_.accounts || !s_.machine)
    throw std::invalid_argument("WebSocketPropagation needs its store, time store, bound accounts, accounts and "
                                "machine");
}

std::shared_ptr<const persistentStorageReadWrite> WebSocketPropagation::store() const { return s_.store(); }

std::string WebSocketPropagation::storeKey(const std::string& key, const std::optional<std::string>& backupSet,
                                           const std::string& profile) {
  // The lock key ignores the set. For profile "ann", "freq" with "LocalBackupSet_ann" gives
  // "freqLB", with any other set name, even an empty one, "freqDB", and with no set plain "freq".
  // Changing this mapping would cut fields off from the times already stored for them.
  if (key == "lock") return "lockinfo";
  if (!backupSet) return key;
  return key + (isLocalSetName(*backupSet, profile) ? "LB" : "DB");
}

bool WebSocketPropagation::shouldAcceptWebsockPropagationChanges(const std::string& key, std::int64_t time,
                                                                 const std::string& user,
                                                                 const std::optional<std::string>& backupSet,
                                                                 const std::string& profile) {
  return s_.times->accept(storeKey(key, backupSet, profile), time, user, profile);
}

bool WebSocketPropagation::checkCleanInstalForUser(const std::string& user, const std::string& profile) const {
  // hasEntry has three answers. Only a definite "no entry" counts as a clean install; an empty
  // optional does not equal false here and gives no.
  return s_.times->hasEntry(user, profile) == std::optional<bool>(false);
}

std::optional<Value> WebSocketPropagation::fieldObject(const Value& field) {
  if (field.isDictionary()) return field;
  // The size is checked before parsing, so oversized text costs no parse. Exactly 1048576 bytes
  // still passes, and a field that arrives already decoded is not measured.
  if (!field.isString() || field.string().size() > kMaxFieldBytes) return std::nullopt;
  auto parsed = Value::fromJson(field.string());
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return std::move(parsed).value();
}

// This is more than a test: a yes also records the time, so ask once per field and change, as a
// second call with the same time would be refused. A field without a numeric "time" is refused and
// leaves no record.
bool WebSocketPropagation::accepted(const Value& object, const std::string& key,
                                    const std::optional<std::string>& set, const std::string& user,
                                    const std::string& profile) {
  const Value* time = object.get("time");
  if (!time || !time->isNumber()) return false;
  return shouldAcceptWebsockPropagationChanges(key, time->asInteger(), user, set, profile);
}

// Both callers send this after handing their values to the store. The type names the kind of
// document that changed.
void WebSocketPropagation::notice(const persistentStorageReadWrite& store, const std::string& type,
                                  const std::string& user, const std::string& profile) {
  store.sendChangeNotice(Value::makeDictionary({{"profile", Value(profile)},
                                                {"UserName", Value(user)},
                                                {"ChannelType", Value(type)}}),
                         profile, user);
}

void WebSocketPropagation::parseWebsockPropagationData(const Value& message, const std::string&,
                                                       const std::string& user, const std::string& profile,
                                                       bool isSubAccount) {
  remoteTrace("Parse Websock propagationData for User : " + user + " Profile:" + profile);
  // The binding is checked before anything else, so a refused message neither applies a value nor
  // records a time.
  const std::vector<std::string> bound = s_.profileAccounts->profilesOfAccount(user);
  if (std::find(bound.begin(), bound.end(), profile) == bound.end()) {
    remoteTrace("Websock propagation of " + user + " not applied to profile " + profile +
                ": the account is not bound to it");
    return;
  }
  const Value* content = message.isDictionary() ? message.get("content") : nullptr;
  // Declared outside the branch because content may point into it for the rest of the method.
  // Content that comes as text is decoded by fieldObject, so the field size cap holds for the
  // whole document too.
  std::optional<Value> parsed;
  if (content && content->isString()) {
    parsed = fieldObject(*content);
    content = parsed ? &*parsed : nullptr;
  }
  if (!content || !content->isDictionary()) {
    remoteTrace("Websock propagation of " + user + " holds no sections; nothing applied " + tailOf(user, profile));
    return;
  }
  // The first propagation of an account on a profile only records times,
  // but a sub-account's is applied at once.
  const std::optional<bool> hasTimes = s_.times->hasEntry(user, profile);
  // An unreadable time store gives an empty optional, which is not false, so the message is then
  // handled as a normal propagation and not as a baseline.
  const bool skip = !isSubAccount && hasTimes == std::optional<bool>(false);
  // Separate from skip because of sub-accounts: on a profile without times a sub-account has skip
  // false but cleanInstall true, so its settings are applied while no installation starts.
  const bool cleanInstall = checkCleanInstalForUser(user, profile);
  updatePropagatedSettingsInClient(user, content->get("settings") ? *content->get("settings") : Value(), profile, skip);
  updatePropagatedSchedulerInClient(user, content->get("scheduler") ? *content->get("scheduler") : Value(), profile,
                                    skip);
  updatePropagatedBackupsetInClient(user, content->get("backupset") ? *content->get("backupset") : Value(), profile,
                                    skip);
  updatePropagatedConfigInClient(user, content->get("config") ? *content->get("config") : Value(), profile, skip,
                                 cleanInstall);
}

void WebSocketPropagation::updatePropagatedSettingsInClient(const std::string& user, const Value& section,
                                                            const std::string& profile, bool skip) {
  if (!section.isArray()) return;
  remoteTrace("Parse Websock SETTINGS propagationData for User : " + user + " Profile:" + profile +
              " Data:" + section.toJson());
  // If a field occurs in several dictionaries, each occurrence must beat the time just recorded:
  // with times 100 then 200 the second value replaces the first, with 200 then 100 the second is
  // refused.
  Value collected = Value::makeDictionary();
  for (const Value* d : dictionariesOf(&section)) {
    for (const auto& [field, raw] : d->dictionary()) {
      const auto object = fieldObject(raw);
      if (!object || !accepted(*object, field, std::nullopt, user, profile)) continue;
      collected.set(field, object->get("value") ? *object->get("value") : Value(""));
    }
  }
  // This return must stay below the loop: a baseline has to run every field through accepted so
  // that its time is recorded, and only then drop the values.
  if (skip) return;
  const auto st = store();
  if (!st) {
    remoteTrace("Websock settings of " + user + " not applied: no settings store");
    return;
  }
  if (const Value* partial = collected.get("lst_partexclude")) {
    (void)st->updatePartialExcludefromPropagation(partial->asString(), profile, user);
    // The partial exclusions go through their own store call, so they are taken out before the
    // remaining fields are written together. The erase also ends the life of what partial points
    // to.
    collected.erase("lst_partexclude");
  }
  (void)st->updateSettingsInClient(profile, user, collected);
  notice(*st, "Settings", user, profile);
}

void WebSocketPropagation::updatePropagatedSchedulerInClient(const std::string& user, const Value& section,
                                                             const std::string& profile, bool skip) {
  if (!section.isArray()) return;
  remoteTrace("Parse Websock SCHEDULER propagationData for User : " + user + " Profile:" + profile +
              " Data:" + section.toJson());
  for (const Value* d : dictionariesOf(&section)) {
    // The set name selects the time key, so the same field is timed separately for the local and
    // the default set.
    const std::string set = d->stringFor("bksetname");
    Value record = Value::makeDictionary();
    for (const auto& [field, raw] : d->dictionary()) {
      // These fields are passed over before accepted, so no time is stored for them.
      if (field == "bksetname" || field == "misssch_mac" || field == "desknoti_mac") continue;
      const auto object = fieldObject(raw);
      if (!object || !accepted(*object, field, set, user, profile)) continue;
      record.set(field, object->get("value") ? *object->get("value") : Value(""));
    }
    // Tested after the field loop so that a baseline still records its times. With no accepted
    // field there is nothing to write and no notice is sent.
    if (record.size() == 0 || skip) continue;
    const auto st = store();
    if (!st) {
      remoteTrace("Websock schedule of " + user + " not applied: no settings store");
      return;
    }
    // The schedule knows its sets by their exact names.
    record.set("bksetname",
               Value(std::string(isLocalSetName(set, profile) ? "LocalBackupSet_" : "Default BackupSet_") + profile));
    // When the accepted frequency is empty text, a next-transfer time that came with it is
    // dropped, so the stored schedule does not receive it.
    if (const Value* freq = record.get("freq"); freq && freq->isString() && freq->string().empty() &&
                                                d->contains("nxttrftime"))
      record.erase("nxttrftime");
    (void)st->updateSchedulerDetailsInClient(profile, user, Value::makeArray({record}));
    notice(*st, "Scheduler", user, profile);
  }
}

void WebSocketPropagation::updatePropagatedBackupsetInClient(const std::string& user, const Value& section,
                                                             const std::string& profile, bool skip) {
  if (!section.isArray()) return;
  remoteTrace("Parse Websock BACKUPSET propagationData for User : " + user + " Profile:" + profile +
              " Data:" + section.toJson());
  for (const Value* d : dictionariesOf(&section)) {
    // Only these two set names are taken; a dictionary with another name is left without recording
    // a time.
    const std::string name = d->stringFor("bkpsetname");
    std::string field;
    if (name == "Default BackupSet_MAC") field = "DefaultBackupSet";
    else if (name == "LocalBackupSet_MAC") field = "LocalBackupSet";
    else continue;
    const Value* raw = d->get("bkpcontent");
    const auto object = raw ? fieldObject(*raw) : std::nullopt;
    // The order of the tests counts: accepted runs before skip is looked at, so a baseline records
    // the set's time and then stops. The times are kept under "DefaultBackupSetDB" and
    // "LocalBackupSetLB".
    if (!object || !accepted(*object, field, field, user, profile) || skip) continue;
    const auto st = store();
    const auto entry = s_.accounts->byName(profile);
    if (!st || !entry || entry->home.empty()) {
      remoteTrace("Websock backup set of " + user + " not applied: no settings store or no home for " + profile);
      continue;
    }
    // Network volumes matter to the online set alone, so the device list is refreshed once here,
    // before the paths are tested against it.
    const bool online = field == "DefaultBackupSet";
    if (online && s_.mounts) MVUtility::updateListOfNetworkDevices(*s_.mounts);
    std::vector<std::string> paths;
    const Value* entries = object->get("value");
    for (const auto& e : entries && entries->isArray() ? entries->array() : Value::Array{}) {
      // An entry without "chk" counts as selected; only "0" leaves it out.
      if (!e.isDictionary() || (e.get("chk") && e.get("chk")->asString() == "0")) continue;
      std::string path = e.stringFor("path");
      if (!path.empty() && path.back() == '\\') path.pop_back();
      if (path.empty()) continue;
      std::string full;
      // The text before the first slash decides the form: "C:/Docs" gives "C:", whose colon sends
      // it to the macro lookup. "/Data/a:b" gives an empty text, so a colon further down does not
      // matter, and the path is taken as absolute.
      const std::string first = path.substr(0, path.find('/'));
      // This test comes first, so a default-set path is placed under the profile's home before the
      // other forms are considered. The set name is passed in lower case.
      if (BackupSetMerge::isPartOfDefaultBackupSet(lowered(field), path)) {
        full = entry->home + "/" + path;
      } else if (first.find(':') != std::string::npos) {
        full = BackupSetMerge::macroDefinedForPath(path, entry->home);
      } else {
        full = path.front() == '/' ? path : "/" + path;
        if (online && s_.mounts && MVUtility::IsNetworkDrive(full)) {
          remoteTrace("Websock backup set of " + user + ": " + full + " is on a network volume; left out");
          continue;
        }
      }
      paths.push_back(standardizePath(full));
    }
    (void)st->updateBackupset(paths, online ? "OnlineBackupSet" : "LocalBackupSet", profile, user);
  }
}

void WebSocketPropagation::updatePropagatedConfigInClient(const std::string& user, const Value& section,
                                                          const std::string& profile, bool skip,
                                                          bool skipSoftwareUpdate) {
  if (!section.isArray()) return;
  remoteTrace("Parse Websock CONFIG propagationData for User : " + user + " Profile:" + profile +
              " Data:" + section.toJson());
  if (skipSoftwareUpdate) remoteTrace("Prop:Skipping software update on clean install");
  Value collected = Value::makeDictionary();
  for (const Value* d : dictionariesOf(&section)) {
    for (const auto& [field, raw] : d->dictionary()) {
      const auto object = fieldObject(raw);
      if (!object || !accepted(*object, field, std::nullopt, user, profile)) continue;
      const Value* machines = object->get("machines");
      // A machine list counts only if its first entry is not empty: "a,b" names machines, while ""
      // and ",b" do not.
      const bool named = machines && machines->isString() && !splitText(machines->string(), ",").empty() &&
                         !splitText(machines->string(), ",").front().empty();
      if (!skipSoftwareUpdate && named) {
        // A field that names machines is spread out: {"time": 5, "value": 1, "machines":
        // "abc_mac1"} puts those three keys into collected, not the field's own name.
        // processMachineInfoForInstall relies on finding "value" and "machines" there.
        for (const auto& [k, v] : object->dictionary()) collected.set(k, v);
      } else {
        collected.set(field, object->get("value") ? *object->get("value") : Value(""));
      }
    }
  }
  const auto st = store();
  if (!st) {
    remoteTrace("Websock configuration of " + user + " not applied: no settings store");
    return;
  }
  // The locks and the notification switch hold even on a baseline.
  if (const Value* lock = collected.get("lock")) {
    // A failed lock write is only traced; the store is still told to update the lock state.
    const Value locks = SettingLocks::getLockState(lock->asString());
    if (Status w = SettingLocks::writeLockDetails(locks, user); !w)
      remoteTrace("Websock locks of " + user + " not written: " + w.message());
    st->updateLockChangesInClientWithUsername(user, profile);
  }
  if (const Value* noti = collected.get("chk_noti"))
    (void)st->disableAllNotificationswithDetails(noti->asString(), profile, user);
  const Value* install = collected.get("install");
  // "machines" is present when a field naming machines was spread out above; a plain "install"
  // field reaches this through its non-zero value. A clean install blocks both ways.
  if (!skipSoftwareUpdate && (collected.contains("machines") || (install && install->asInteger() != 0)))
    processMachineInfoForInstall(collected, user, profile);
  if (!skip) (void)st->updatePeriodicCleanupDetailsInClient(profile, user, collected);
}

void WebSocketPropagation::processMachineInfoForInstall(const Value& info, const std::string& user,
                                                        const std::string& profile) {
  const auto install = [&] {
    if (s_.executeInstall) s_.executeInstall(user, profile);
    else remoteTrace("Prop: software update for " + user + " dropped: no install service");
  };
  const Value* value = info.get("value");
  // A value of 1 makes the machine list decisive: without a text list, or without this machine in
  // it, the method ends with no installation and never falls back to "install".
  if (value && value->asInteger() == 1) {
    const Value* machines = info.get("machines");
    if (machines && machines->isString()) {
      // This machine's entry is its id, an underscore and its name: id "abc" and name "mac1" give
      // "abc_mac1". Without an id it becomes "_mac1". The comparison below needs an exactly equal
      // entry, so case counts.
      const std::string own = MVUtility::machineIDForRemoteMange(*s_.machine).value_or("") + "_" +
                              MVUtility::machineName(*s_.machine);
      const auto list = splitText(machines->string(), ",");
      if (std::find(list.begin(), list.end(), own) != list.end()) {
        remoteTrace("Prop:Software update machine macth found");
        install();
        return;
      }
      remoteTrace("Prop:Software Update machinelist:" + machines->string());
      remoteTrace("Prop: Software Update machineunique name:" + own);
    } else {
      remoteTrace("Prop: software update machine list not found");
    }
    remoteTrace("Prop:Software Update infoDictionary :" + info.toJson());
    return;
  }
  // Reached when no value of 1 was given, as with a plain "install" field. Only the key's presence
  // is tested, since the caller has already checked for a non-zero value or a machine list.
  if (info.contains("install")) {
    remoteTrace("Prop:Machine Install found");
    install();
    return;
  }
  remoteTrace("Prop: software update value not found");
  remoteTrace("Prop:Software Update infoDictionary :" + info.toJson());
}

}  // namespace tarsel::remote
