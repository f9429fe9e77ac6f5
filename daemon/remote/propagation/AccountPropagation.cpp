/*
 * Applies propagated changes to the profiles bound to an account. Channel text is split by
 * records(), cut down to bound profiles and handed to applyForProfile, which first gathers what
 * the id rule and the locks let through, then writes it to the settings store and sends the
 * notices. A full pull is regrouped by type and takes the same path, except that a profile's first
 * one only records ids; an administrator's groups are rebuilt as records and enter at
 * applyForProfile. The ids in s_.ids are the state kept between calls, and since accepting an id
 * also records it, the accept rule is asked once per record and profile.
 */
#include "daemon/remote/propagation/AccountPropagation.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "daemon/remote/channels/ConnectedChannels.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel::remote {

namespace {

// A whole number with an optional leading minus, or none. The cap of 18 characters is what keeps
// stoll from throwing: 999999999999999999 still fits 64 bits. "-42" gives -42; "", "-", "+5" and
// "4a" give none.
std::optional<std::int64_t> decimal(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  return std::stoll(text);
}

// Tested before the accept rule by both callers, so a skipped record leaves no id behind.
bool skipped(const AccountPropagation::Record& r) {
  return r.type() == "bkpset" || r.attributes.stringFor("value") == "Hourly";
}

// The online or local set a backup-set key names; none for another key.
std::optional<std::string> setTypeOfKey(const std::string& key) {
  // Both spellings of the online set are taken, because records carry either; the returned name is
  // the one the store and the notices use.
  if (key == "Default BackupSet" || key == "DefaultBackupSet") return std::string("OnlineBackupSet");
  if (key == "LocalBackupSet") return std::string("LocalBackupSet");
  return std::nullopt;
}

// The text a backup-set or partial-exclusion change carries: a channel
// record's raw value (as the record holds it); a full pull's record, which
// has no raw text, its decoded "value".
std::optional<std::string> valueText(const AccountPropagation::Record& r) {
  // Records built by applyAdminGroups have an empty raw text and take this branch.
  if (r.raw.empty()) return r.attributes.stringFor("value");
  return AccountPropagation::rawValue(r.raw);
}

// The part common to the notices; the caller adds "ChannelType" or "PropChannelType", or sends it
// as it is.
Value noticeData(const std::string& user, const std::string& profile) {
  return Value::makeDictionary({{"profile", Value(profile)}, {"UserName", Value(user)}});
}

// Settings applies of one process run one at a time.
std::mutex& settingsApplyMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The cast yields null both for a profile without a client and for a client of another type, and
// either is passed over.
void pushServerCopiesOfProfiles(const UserDS& registry, const std::vector<std::string>& profiles) {
  for (const auto& profile : profiles)
    if (auto client = std::dynamic_pointer_cast<ConnectedChannels>(registry.connChannelForProfile(profile)))
      client->initializePersistence();
}

// What one profile accepted, gathered before anything is written. A later record for the same
// field replaces the earlier one, and the maps are walked in name order, not in the order of the
// text.
struct AccountPropagation::Collected {
  Value settings = Value::makeDictionary();
  std::optional<std::string> partialExclude;        // the list's text
  std::map<std::string, Value> schedules;           // set name -> fields
  std::map<std::string, std::optional<std::string>> backupSets;  // key -> the set's text
  std::optional<std::string> notification;          // the last accepted value
  bool notificationRecord = false;                  // the text holds a "noti" record
  Value cleanup = Value::makeDictionary();
};

// A set name that is present but empty still counts as a set, so storeKey appends "DB" to the
// field; only a record without either attribute keeps the plain key.
std::optional<std::string> AccountPropagation::Record::backupSet() const {
  if (const Value* v = attributes.get("bksetname"); v && v->isString()) return v->string();
  if (const Value* v = attributes.get("backupSet"); v && v->isString()) return v->string();
  return std::nullopt;
}

// Checks that the store function exists, not that it yields a store; that is tested again in each
// call that applies something.
AccountPropagation::AccountPropagation(Services services) : s_(std::move(services)) {
  if (!s_.store || !s_.ids || !s_.profileAccounts)
    throw std::invalid_argument("AccountPropagation needs its store, id store and bound accounts");
}

std::vector<AccountPropagation::Record> AccountPropagation::records(const std::string& text) {
  std::vector<Record> out;
  // An oversized text gives no records, so callers treat it like an empty one.
  if (text.size() > kMaxTextBytes) {
    remoteTrace("Propagation text of " + std::to_string(text.size()) + " bytes refused: larger than the cap");
    return out;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    // Only the pair CR LF separates records; a lone LF stays inside its record. The last record
    // needs no separator: end becomes the text's size and start moves past it, which ends the
    // loop.
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    start = end + 2;
    if (raw.empty() || raw.size() > kMaxRecordBytes) continue;
    MVXMLParserController parser(raw);
    parser.parseXML();
    // Only the first item of a record counts. A record that yields no dictionary is dropped
    // without ending the walk, so the records after it are still read.
    if (parser.iTemArray().empty() || !parser.iTemArray().front().isDictionary()) continue;
    out.push_back({parser.iTemArray().front(), std::move(raw)});
  }
  return out;
}

std::optional<std::string> AccountPropagation::rawValue(const std::string& raw) {
  // value\s?="[^"]+" , first match, case ignored.
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // Works on the undecoded text, so entities stay as written: value="a&amp;b" gives a&amp;b. At
  // most one whitespace character may stand before the equals sign.
  for (std::size_t i = 0; i + 5 <= raw.size(); ++i) {
    bool name = true;
    for (std::size_t k = 0; k < 5 && name; ++k) name = lower(raw[i + k]) == "value"[k];
    if (!name) continue;
    const auto quotedAt = [&](std::size_t j) -> std::optional<std::string> {
      if (j + 1 >= raw.size() || raw[j] != '=' || raw[j + 1] != '"') return std::nullopt;
      const std::size_t close = raw.find('"', j + 2);
      // An empty value is no match and the scan goes on to a later one. For this reason a
      // "bkpset_mac" record with value="" ends up without text.
      if (close == std::string::npos || close == j + 2) return std::nullopt;
      return raw.substr(j + 2, close - (j + 2));
    };
    if (auto v = quotedAt(i + 5)) return v;
    if (i + 5 < raw.size() && std::isspace(static_cast<unsigned char>(raw[i + 5])))
      if (auto v = quotedAt(i + 6)) return v;
  }
  return std::nullopt;
}

// Keeps the ids of one field apart per set: "freq" is stored as "freqLB" for the local set, as
// "freqDB" for another set and as "freq" without one.
std::string AccountPropagation::storeKey(const std::string& key, const std::optional<std::string>& backupSet) {
  if (!backupSet) return key;
  return key + (*backupSet == "LocalBackupSet" ? "LB" : "DB");
}

// Not a plain question: a yes also records the id, so asking twice for the same change would spoil
// the second answer.
bool AccountPropagation::shouldAcceptPropagationChanges(const std::string& key, std::int64_t id,
                                                        const std::string& user,
                                                        const std::optional<std::string>& backupSet,
                                                        const std::string& profile) {
  return s_.ids->accept(storeKey(key, backupSet), id, user, profile);
}

// Keeps the order asked for and drops repeats, so no profile is worked through twice in one call.
std::vector<std::string> AccountPropagation::boundProfiles(const std::string& user,
                                                           const std::vector<std::string>& profiles) const {
  const std::vector<std::string> bound = s_.profileAccounts->profilesOfAccount(user);
  std::vector<std::string> out;
  for (const auto& profile : profiles) {
    if (std::find(bound.begin(), bound.end(), profile) != bound.end()) {
      if (std::find(out.begin(), out.end(), profile) == out.end()) out.push_back(profile);
    } else {
      remoteTrace("Propagation of " + user + " not applied to profile " + profile +
                  ": the account is not bound to it");
    }
  }
  return out;
}

void AccountPropagation::parsePropagationData(const std::string& text, const std::string& user,
                                              const std::vector<std::string>& profiles) {
  parsePropagationData(text, user, profiles, false, false);
}

void AccountPropagation::parsePropagationData(const std::string& text, const std::string& user,
                                              const std::vector<std::string>& profiles, bool forFirstTime,
                                              bool isAdmin) {
  // The shared pointer is held to the end of the call, so the store outlives each use of the
  // reference passed on below.
  const auto store = s_.store();
  if (!store) {
    remoteTrace("Propagation of " + user + " dropped: no settings store");
    return;
  }
  const std::vector<Record> recs = records(text);
  if (recs.empty()) return;
  const std::vector<std::string> targets = boundProfiles(user, profiles);
  bool anything = false;
  // The |= does not short-circuit: each profile must be worked through even after an earlier one
  // has applied something.
  for (const auto& profile : targets) anything |= applyForProfile(recs, user, profile, isAdmin, *store);
  // The push covers all bound targets as soon as one of them changed, also those that accepted
  // nothing.
  if (!anything || forFirstTime) return;
  updatePropagationDataToPersistentforProfiles(targets);
}

// Two passes: the loop filters and gathers, and the store is written only after the last record
// has been read. Results of the store's updates are dropped, so the return value and the notices
// tell what was accepted, not what was written.
bool AccountPropagation::applyForProfile(const std::vector<Record>& recs, const std::string& user,
                                         const std::string& profile, bool isAdmin,
                                         const persistentStorageReadWrite& store) {
  Collected c;
  bool collected = false;
  for (const auto& r : recs) {
    if (skipped(r)) continue;
    const std::string type = r.type();
    // Set before the id is tested, so even a refused "noti" record makes the call return true and
    // sends the last notice below; the switch itself changes only through c.notification.
    if (type == "noti") c.notificationRecord = true;
    const std::string key = r.key();
    const auto id = decimal(r.attributes.stringFor("id"));
    if (!id) continue;
    const auto set = r.backupSet();
    // Comes before the type is looked at, so a record of a type not handled below has its id
    // recorded too.
    if (!shouldAcceptPropagationChanges(key, *id, user, set, profile)) continue;
    // The id stays recorded when a lock refuses the change: it is not
    // offered again.
    if (!isAdmin && !store.shouldAcceptPropagationChangesforOpForLock(key, user, set)) continue;
    const Value value = r.attributes.get("value") ? *r.attributes.get("value") : Value("");
    if (type == "set") {
      c.settings.set(key, value);
      // An empty list has no match in the raw text; value_or turns that into "", so clearing the
      // list is still passed to the store.
      if (key == "lst_partexclude") c.partialExclude = valueText(r).value_or("");
    } else if (type == "sch") {
      // The fallback name is spelled differently from "Default BackupSet", so the two are separate
      // entries here; both end as the online set when the record name is built below.
      Value& fields = c.schedules[set.value_or("Default Backupset")];
      if (!fields.isDictionary()) fields = Value::makeDictionary();
      fields.set(key, value);
    } else if (type == "bkpset_mac") {
      c.backupSets[key] = valueText(r);
    } else if (type == "noti") {
      c.notification = value.asString();
    } else if (type == "arch_cleanup") {
      c.cleanup.set(key, value);
    } else {
      continue;
    }
    collected = true;
  }
  if (!collected && !c.notificationRecord) return false;

  bool settingsNotice = false;
  bool scheduleNotice = false;
  std::vector<std::string> setNotices;
  if (c.partialExclude) {
    (void)store.updatePartialExcludefromPropagation(*c.partialExclude, profile, user);
    // The list has its own update call and must not go out again with the plain settings. If it
    // was the only setting, the next block is skipped and the notice still goes out.
    c.settings.erase("lst_partexclude");
    settingsNotice = true;
  }
  if (c.settings.size() > 0) {
    // The mutex is shared by the whole process because the account's and the administrator's
    // propagation are separate objects; it is held for this one update only.
    std::lock_guard lock(settingsApplyMutex());
    (void)store.updateSettingsInClient(profile, user, c.settings);
    settingsNotice = true;
  }
  for (const auto& [setName, fields] : c.schedules) {
    Value record = fields;
    for (const auto& [from, to] : {std::pair{"misssch", "misssch_mac"}, std::pair{"desknoti", "desknoti_mac"}}) {
      if (const Value* v = record.get(from)) {
        // Copied before the erase, since v points into the record and would dangle once its entry
        // is gone.
        const Value moved = *v;
        record.erase(from);
        record.set(to, moved);
      }
    }
    // The schedule knows its two sets by their exact names: a record of any
    // set but the local one (none named: "Default Backupset") is the online
    // set's.
    record.set("bksetname", Value((setName == "LocalBackupSet" ? std::string("LocalBackupSet")
                                                                : std::string("Default BackupSet")) +
                                  "_" + profile));
    // Only a "freq" that is present and empty drops "nxttrftime"; a record that does not mention
    // "freq" keeps it.
    if (const Value* freq = record.get("freq"); freq && freq->isString() && freq->string().empty())
      record.erase("nxttrftime");
    (void)store.updateSchedulerDetailsInClient(profile, user, Value::makeArray({record}));
    scheduleNotice = true;
  }
  for (const auto& [key, text] : c.backupSets) {
    const auto type = setTypeOfKey(key);
    if (!type) {
      remoteTrace("Unexpected key observed " + key + " ");
      continue;
    }
    // Without text the store is left alone, yet the set is still put down for a notice.
    if (text) (void)store.updateBackupsetFromPropagation(*text, *type, profile, user, isAdmin);
    setNotices.push_back(*type);
  }
  if (c.notificationRecord && c.notification)
    (void)store.disableAllNotificationswithDetails(c.notification, profile, user);
  if (c.cleanup.size() > 0) (void)store.updatePeriodicCleanupDetailsInClient(profile, user, c.cleanup);

  // Notices go out after all updates, so an application that reads again on the first one does not
  // do so between two of this call's writes.
  if (settingsNotice) {
    Value data = noticeData(user, profile);
    data.set("ChannelType", Value("Settings"));
    store.sendChangeNotice(data, profile, user);
  }
  if (scheduleNotice) {
    Value data = noticeData(user, profile);
    data.set("ChannelType", Value("Scheduler"));
    store.sendChangeNotice(data, profile, user);
  }
  for (const auto& type : setNotices) {
    Value data = noticeData(user, profile);
    data.set("PropChannelType", Value(type));
    store.sendChangeNotice(data, profile, user);
  }
  // The notification switch and the cleanup options: a notice without a
  // channel type (the desktop application reads everything again).
  if (c.notificationRecord || c.cleanup.size() > 0) store.sendChangeNotice(noticeData(user, profile), profile, user);
  return true;
}

// Splits the pull by type and gives each group to parsePropagationData as a text of its own, so
// each group is accepted, written and announced before the next one starts. Records of other types
// join no group.
void AccountPropagation::parseTotalPropagationData(const std::string& text, const std::string& user,
                                                   const std::string& profile, bool isAdmin) {
  // Anything but a definite yes, also an answer of none, is handled as a first pull.
  if (s_.ids->hasEntry(user, profile) != std::optional<bool>(true)) {
    pullDataIDSForFirstLoginforUser(user, profile, isAdmin, text);
    return;
  }
  remoteTrace(std::string(isAdmin ? "Admin Console Data pulled for user:  " : "Propagation Data pulled for user:  ") +
              user + " in profile: " + profile + "\nData : " + text);
  std::string sets, schedules, backupSets;
  const auto add = [](std::string& group, const std::string& raw) {
    // The separator goes between records only, so that records() can split the group again.
    if (!group.empty()) group += "\r\n";
    group += raw;
  };
  for (const auto& r : records(text)) {
    if (r.raw.find("type=\"set\"") != std::string::npos) add(sets, r.raw);
    else if (r.raw.find("type=\"sch\"") != std::string::npos) add(schedules, r.raw);
    else if (r.raw.find("type=\"bkpset_mac\"") != std::string::npos) add(backupSets, r.raw);
  }
  for (const std::string* group : {&sets, &schedules, &backupSets})
    if (!group->empty()) parsePropagationData(*group, user, {profile}, true, isAdmin);
}

void AccountPropagation::applyAdminGroups(const Value& groups, const std::string& user,
                                          const std::string& profile) {
  if (!groups.isDictionary() || groups.size() == 0) return;
  const auto store = s_.store();
  if (!store) {
    remoteTrace("Admin Console Propagation of " + user + " dropped: no settings store");
    return;
  }
  if (boundProfiles(user, {profile}).empty()) return;
  // The groups' records as the channel's: the item key is the field (a
  // schedule item's up to its first underscore, its set the local one or
  // else the online one); only schedule records carry a set name.
  std::vector<Record> recs;
  const auto add = [&](const char* group, const char* type) {
    const Value* items = groups.get(group);
    if (!items || !items->isDictionary()) return;
    for (const auto& [itemKey, item] : items->dictionary()) {
      if (!item.isDictionary()) continue;
      // Works on a copy whose set names are removed, so fields of other groups get a plain store
      // key; the schedule branch puts the name back from the untouched item.
      Value attributes = item;
      attributes.erase("bksetname");
      attributes.erase("backupSet");
      attributes.set("type", Value(type));
      std::string key = itemKey;
      // In an administrator's document only "DefaultBackupSet" names the
      // online set; a backup-set element of any other name is the local set.
      if (std::string(group) == "bck" && key != "DefaultBackupSet") key = "LocalBackupSet";
      if (std::string(group) == "sch") {
        // With "freq_LocalBackupSet" the field is "freq"; a key without an underscore is taken
        // whole, since substr then runs to the end.
        key = itemKey.substr(0, itemKey.find('_'));
        attributes.set("bksetname", Value(item.stringFor("bksetname") == "LocalBackupSet"
                                              ? std::string("LocalBackupSet")
                                              : std::string("Default BackupSet")));
      }
      attributes.set("key", Value(key));
      // The empty raw text makes valueText read the decoded "value" for these records.
      recs.push_back({std::move(attributes), std::string()});
    }
  };
  add("set", "set");
  add("sch", "sch");
  add("bck", "bkpset_mac");
  add("noti", "noti");
  add("arch_cleanup", "arch_cleanup");
  if (recs.empty()) return;
  (void)applyForProfile(recs, user, profile, /*isAdmin=*/true, *store);
}

// Runs the same filter as applyForProfile up to the accept rule and ignores the answers: the call
// is made for the ids it records. Locks are not asked, as nothing is applied.
void AccountPropagation::pullDataIDSForFirstLoginforUser(const std::string& user, const std::string& profile,
                                                         bool, const std::string& text) {
  if (boundProfiles(user, {profile}).empty()) return;
  for (const auto& r : records(text)) {
    if (skipped(r)) continue;
    const auto id = decimal(r.attributes.stringFor("id"));
    if (!id) continue;
    (void)shouldAcceptPropagationChanges(r.key(), *id, user, r.backupSet(), profile);
  }
}

AdministratorChangeApplier::AdministratorChangeApplier(std::shared_ptr<AccountPropagation> parser)
    : parser_(std::move(parser)) {
  if (!parser_) throw std::invalid_argument("AdministratorChangeApplier needs its propagation parser");
}

// Fixes both switches: locks are not tested, and the server copy is pushed when something was
// applied.
void AdministratorChangeApplier::parsePropagationData(const std::string& records, const std::string& user,
                                                      const std::vector<std::string>& profiles) {
  parser_->parsePropagationData(records, user, profiles, /*forFirstTime=*/false, /*isAdmin=*/true);
}

void AdministratorChangeApplier::applyAdminGroups(const Value& groups, const std::string& user,
                                                  const std::string& profile) {
  parser_->applyAdminGroups(groups, user, profile);
}

void AccountPropagation::updatePropagationDataToPersistentforProfiles(const std::vector<std::string>& profiles) {
  if (s_.pushToServerCopy) s_.pushToServerCopy(profiles);
  else remoteTrace("Propagated documents not pushed to the server copy: no server copy service");
}

}  // namespace tarsel::remote
