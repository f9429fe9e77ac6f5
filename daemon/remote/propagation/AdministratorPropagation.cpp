/*
 * Carries out what an administrator sets for the sub-accounts of a parent account. Channel text is
 * inflated and sorted by classify; each targeted sub-account then gets the changes through the
 * applier, while the others can only have their locks changed. A full pull covers one user: its
 * records are grouped, parseAdminData writes the locks and applies the groups, and an install
 * record is dealt with last. Both ways decide on an install by its id, kept per parent in a plist
 * that installMu_ guards, and the id is written before the install is launched.
 */
#include "daemon/remote/propagation/AdministratorPropagation.h"

#include <pugixml.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "daemon/remote/channels/AdminConsoleDataParseOperation.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel::remote {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for a negative char, which bytes
  // of UTF-8 names can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Trims spaces only and drops empty items: " a, ,b," gives "a" and "b". Letter case is left as it
// is.
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The record's one element (no document type, no custom entity); none when
// the text holds no element or does not parse whole.
std::optional<pugi::xml_node> elementOf(pugi::xml_document& doc, const std::string& record) {
  // The document keeps the parsed tree and the returned node is only a handle into it, so the
  // caller's doc has to live as long as the node is used.
  if (!doc.load_buffer(record.data(), record.size(), pugi::parse_default & ~pugi::parse_doctype,
                       pugi::encoding_utf8))
    return std::nullopt;  // a broken record is none, whatever the parser kept of it
  pugi::xml_node node = doc.first_child();
  while (node && node.type() != pugi::node_element) node = node.next_sibling();
  if (!node) return std::nullopt;
  return node;
}

// Joins with CR LF because AccountPropagation::records splits at that pair alone; a plain LF would
// fuse the records into one.
std::string joinCrLf(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += "\r\n";
    out += r;
  }
  return out;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement containing the searched text is
  // not replaced again. The searched text must not be empty, or the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The account's lock file, in its root-owned folder (made when the account
// has none yet).
Status writeLocks(const Value& locks, const std::string& user) {
  const std::string path = SettingLocks::lockFilePath(user);
  if (!path.empty()) {
    // A folder that cannot be made is not reported here; the status of the write that follows is
    // what the caller sees.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  }
  return SettingLocks::writeLockDetails(locks, user);
}

// Digits only, so unlike the account's ids a minus sign is refused. With at most 18 digits the sum
// cannot overflow: the largest, 999999999999999999, is below the 64-bit limit. "007" gives 7.
std::optional<std::int64_t> integerOf(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Only the registry is required; the applier, the settings store and the install launcher are
// tested where they are used.
AdministratorPropagation::AdministratorPropagation(Services services) : s_(std::move(services)) {
  if (!s_.registry) throw std::invalid_argument("AdministratorPropagation needs the user registry");
}

std::string AdministratorPropagation::installIdPath() const {
  return s_.installIdPath.empty() ? MVLocalizedString("AdminRemoteInstallDetails") : s_.installIdPath;
}

std::string AdministratorPropagation::newInstallMarkerPath() const {
  return s_.newInstallMarkerPath.empty() ? MVLocalizedString("NewInstall") : s_.newInstallMarkerPath;
}

// Accepts LF and CR LF line ends. One record can serve several purposes: its lock names, its
// "pusers" list and its type are looked at one after the other, not as alternatives.
AdministratorPropagation::ChannelText AdministratorPropagation::classify(const std::string& text) {
  ChannelText out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string record = text.substr(start, end - start);
    start = end + 1;
    if (!record.empty() && record.back() == '\r') record.pop_back();
    if (record.empty()) continue;
    // Unlock is looked for first, so a record holding both words counts as an unlock.
    const bool unlock = record.find("ulusers") != std::string::npos;
    const bool lock = !unlock && record.find("lousers") != std::string::npos;
    if (unlock || lock) {
      pugi::xml_document doc;
      const auto element = elementOf(doc, record);
      if (!element) continue;  // skipped whole
      // A missing attribute reads as an empty string. The list is then present but empty, and an
      // empty key later keeps the lock from being applied. A later record of the same kind
      // replaces list and key.
      const std::string users = element->attribute(unlock ? "ulusers" : "lousers").value();
      const std::string key = element->attribute("key").value();
      (unlock ? out.unlockUsers : out.lockUsers) = splitComma(users);
      (unlock ? out.unlockKey : out.lockKey) = key;
    }
    // Takes the first quoted text of the record, whichever attribute it belongs to, so "pusers"
    // has to be the first one: <a pusers="ann,bob"/> gives ann and bob. Once "all" was seen, a
    // later list does not narrow it.
    if (record.find("pusers") != std::string::npos) {
      const std::size_t q1 = record.find('"');
      const std::size_t q2 = q1 == std::string::npos ? q1 : record.find('"', q1 + 1);
      const std::string value = q2 == std::string::npos ? std::string() : record.substr(q1 + 1, q2 - q1 - 1);
      if (value == "all") out.targetAll = true;
      else out.targets = splitComma(value);
    }
    if (record.find("type=\"set\"") != std::string::npos) {
      out.set.push_back(record);
    } else if (record.find("type=\"sch\"") != std::string::npos) {
      out.sch.push_back(record);
    } else if (record.find("type=\"bkpset_mac\"") != std::string::npos) {
      // Brings the key to the spelling that the full pull's groups use for the online set, so both
      // ways name it alike.
      replaceAll(record, "key=\"Default BackupSet\"", "key=\"DefaultBackupSet\"");
      out.bkpset.push_back(record);
    } else if (record.find("type=\"noti\"") != std::string::npos) {
      out.noti.push_back(record);
    } else if (record.find("type=\"install\"") != std::string::npos) {
      // Only the last install record of a text is kept, as the install is carried out at most once
      // per text.
      out.install = record;
    } else if (record.find("type=\"arch_cleanup\"") != std::string::npos) {
      out.cleanup.push_back(record);
    }
  }
  return out;
}

// A refused text is replaced by an empty classification: the loop still runs, but each sub-account
// is merely traced as skipped.
void AdministratorPropagation::parsePropagationDataForAdminAcc(const std::string& content, const std::string& parent) {
  const auto text = MVUtility::decompressedStringFromString(content, kMaxInflatedBytes);
  if (!text)
    remoteTrace("Admin Console Propagation Data of ParentAccount: " + parent +
                " refused: not Base64 of a gzip stream within " + std::to_string(kMaxInflatedBytes) + " bytes");
  else
    remoteTrace("Admin Console Propagation Data received for ParentAccount: " + parent + "\nData : " + *text);
  const ChannelText records = text ? classify(*text) : ChannelText{};

  const auto subAccounts = s_.registry->addedSubAccountsForParentAccount(parent).value_or(UserDS::ProfileSet{});
  const auto profilesOf = s_.registry->adminConsoleUserProfiles();
  bool anyTargeted = false;
  for (const std::string& user : subAccounts) {
    // Only the registry's name is lowered; the names from the text are compared as they stand.
    const std::string name = lower(user);
    const bool targeted = records.targetAll || holds(records.targets, name);
    // Set before the profiles are looked up, so a targeted account without profiles still lets the
    // install go ahead.
    anyTargeted = anyTargeted || targeted;
    if (targeted) {
      std::vector<std::string> profiles;
      if (auto it = profilesOf.find(user); it != profilesOf.end())
        profiles.assign(it->second.begin(), it->second.end());
      if (profiles.empty()) continue;
      // Each type goes out as a text of its own, in this fixed order, whatever the order in the
      // channel text.
      for (const auto* group : {&records.set, &records.sch, &records.bkpset, &records.noti, &records.cleanup}) {
        if (group->empty()) continue;
        if (s_.applier) s_.applier->parsePropagationData(joinCrLf(*group), user, profiles);
        else remoteTrace("Admin Console Propagation for user : " + user + " dropped: no applier of its changes");
      }
      // A targeted account is done here: lock names in the same text do not reach it.
      continue;
    }
    const auto names = [&](const std::optional<std::vector<std::string>>& list) {
      return list && (holds(*list, name) || holds(*list, "all"));
    };
    std::optional<Value> locks;
    // If the account is named in both lists, the lock wins and the unlock is not looked at.
    if (names(records.lockUsers) && !records.lockKey.empty()) {
      remoteTrace("Locks received on data pull for Settings : " + records.lockKey + "  User: " + user);
      locks = SettingLocks::fetchLockSettings(records.lockKey, true);
    } else if (names(records.unlockUsers) && !records.unlockKey.empty()) {
      remoteTrace("UnLocks received on data pull for Settings : " + records.unlockKey + "  User: " + user);
      locks = SettingLocks::fetchLockSettings(records.unlockKey, false);
    }
    if (locks) mergeLocks(*locks, user);
    else remoteTrace("Skipping admin Propagation for user : " + user);
  }
  // Once per text, whoever it targets, and never for a parent without
  // sub-accounts here.
  if (!records.install.empty() && anyTargeted) remoteInstallFromAdmin(records.install, parent);
}

// Changes only the keys it is given and keeps the rest of the lock file, where parseAdminData
// replaces the file whole. The user interface hears of the changed keys only, and only after a
// successful write.
void AdministratorPropagation::mergeLocks(const Value& locks, const std::string& user) {
  Value file = SettingLocks::readLockDetails(user).value_or(Value::makeDictionary());
  for (const auto& [key, value] : locks.dictionary()) file.set(key, value);
  const Status written = writeLocks(file, user);
  if (!written.isOk()) {
    remoteTrace("Lock details of " + user + " not written: " + written.message());
    return;
  }
  if (auto store = s_.settingsStore ? s_.settingsStore() : nullptr) store->updateUIonAdminLockWithKey(locks, user);
}

void AdministratorPropagation::parseTotalAdminPropagationDataForAdminAcc(const std::string& data,
                                                                         const std::string& parent,
                                                                         const std::string& user,
                                                                         const std::string& profile, bool) {
  const auto text = MVUtility::decompressedStringFromString(data, kMaxInflatedBytes);
  if (!text)
    remoteTrace("Admin Console Propagation Data pulled for user : " + user + " profile: " + profile +
                " refused: not Base64 of a gzip stream within " + std::to_string(kMaxInflatedBytes) + " bytes");
  Value adminData = Value::makeDictionary();
  Value installGroup = Value::makeDictionary();
  if (text) {
    const adminConsoleDataParseOperation parser(*text);
    // The parsed document is searched by the lowered name, while the result is filed under the
    // name as given, because the lock file and the applier are addressed with that one.
    if (const Value* entry = parser.parsedDict().get(lower(user)); entry && entry->isDictionary()) {
      Value groups = Value::makeDictionary();
      for (const auto& [key, record] : entry->dictionary()) {
        if (key == "lock") {
          groups.set("lock", record);
          continue;
        }
        // Sorts by type and keeps the item's key: a "sch" record under "freq_LocalBackupSet" lands
        // in groups["sch"]["freq_LocalBackupSet"]. Records of unknown type are left out.
        const std::string type = record.stringFor("type");
        std::string group;
        if (type == "set" || type == "sch" || type == "noti" || type == "arch_cleanup") group = type;
        else if (type == "bkpset_mac") group = "bck";
        else if (type == "install") {
          // Kept apart from the groups, since an install concerns the parent account and is
          // handled after the user's settings.
          installGroup.set(key, record);
          continue;
        } else {
          continue;
        }
        if (!groups.contains(group)) groups.set(group, Value::makeDictionary());
        groups.get(group)->set(key, record);
      }
      adminData.set(user, std::move(groups));
    }
  }
  remoteTrace("Admin Console Propagation Data pulled for user : " + user + " profile: " + profile +
              "\nData : " + adminData.toJson());
  // With a refused text or no entry for the user adminData is empty, and this call does nothing.
  parseAdminData(adminData, profile);

  // The marker counts for one pull: it is unlinked at the end of the function whatever the text
  // held, even if that was refused.
  const std::string marker = newInstallMarkerPath();
  if (installGroup.size() > 0) {
    remoteTrace("Admin Console Propagation Remote install Data pulled for parent account : " + parent +
                " profile: " + profile + "\nData : " + installGroup.toJson());
    const Value* record = installGroup.get("install");
    const auto id = record ? integerOf(record->stringFor("id")) : std::nullopt;
    // On a new installation the pulled id is only noted, without comparing it to the stored one,
    // and nothing is launched. If 12 is noted here, a later record with 12 is refused and one with
    // 13 is accepted.
    if (::access(marker.c_str(), F_OK) == 0) {
      if (id) {
        // Covers reading, changing and writing the id file as one step; otherwise an id stored for
        // another parent in between could be lost.
        MutexLock lock(installMu_);
        Value ids = Value::makeDictionary();
        if (auto read = readUntrustedPlistFile(installIdPath()); read && read->isDictionary()) ids = *read;
        ids.set(parent, Value(std::to_string(*id)));
        if (auto bytes = serializePlist(ids)) (void)writeFileAtomically(installIdPath(), *bytes, 0644, 0, 0);
      }
      (void)::unlink(marker.c_str());
      remoteTrace("Skipping remoteInstall as new installation already performed");
    } else if (id && shouldAcceptAdminInstallChangesforidNum(*id, parent)) {
      // The restart record is removed before the launch, and only on a pull; an install from
      // channel text leaves it in place.
      const std::string restart =
          s_.restartRecordPath.empty() ? MVLocalizedString("RemoteLoginCount") : s_.restartRecordPath;
      (void)::unlink(restart.c_str());
      installTarselFromParentAccount(parent);
    }
  }
  (void)::unlink(marker.c_str());
}

void AdministratorPropagation::parseAdminData(const Value& adminData, const std::string& profile) {
  if (!adminData.isDictionary()) return;
  for (const auto& [user, groups] : adminData.dictionary()) {
    if (const Value* lock = groups.get("lock")) {
      // The locks are written first and a failed write does not stop the rest: the groups are
      // applied with or without it.
      const Status written = writeLocks(SettingLocks::getLockState(lock->stringFor("value")), user);
      if (!written.isOk()) remoteTrace("Lock details of " + user + " not written: " + written.message());
    }
    Value changes = Value::makeDictionary();
    for (const char* group : {"set", "sch", "bck", "noti", "arch_cleanup"})
      if (const Value* g = groups.get(group); g && g->size() > 0) changes.set(group, *g);
    // Called even when no group is left; AccountPropagation returns at once for an empty
    // dictionary.
    if (s_.applier) s_.applier->applyAdminGroups(changes, user, profile);
    else if (changes.size() > 0) remoteTrace("Admin Console Propagation for user : " + user + " dropped: no applier of its changes");
    // Runs for each user of the pull, whether or not it brought a lock.
    if (auto store = s_.settingsStore ? s_.settingsStore() : nullptr)
      store->updateLockChangesInClientWithUsername(user, profile);
  }
}

void AdministratorPropagation::remoteInstallFromAdmin(const std::string& record, const std::string& parent) {
  if (record.empty()) return;
  pugi::xml_document doc;
  const auto element = elementOf(doc, record);
  if (!element) return;
  const auto id = integerOf(element->attribute("id").value());
  // A missing "id" attribute reads as "" and ends here too, as does a negative number.
  if (!id) {
    remoteTrace("Admin remote install of " + parent + " ignored: its id is no whole number");
    return;
  }
  if (shouldAcceptAdminInstallChangesforidNum(*id, parent)) installTarselFromParentAccount(parent);
}

// Answers yes only for an id above the stored one, and only once it is on disk. The mutex spans
// the compare and the write, so two threads with the same id cannot both get a yes.
bool AdministratorPropagation::shouldAcceptAdminInstallChangesforidNum(std::int64_t id, const std::string& parent) {
  MutexLock lock(installMu_);
  const std::string path = installIdPath();
  Value ids = Value::makeDictionary();
  if (auto read = readUntrustedPlistFile(path); read && read->isDictionary()) ids = *read;
  if (const Value* stored = ids.get(parent)) {
    // The id may be stored as text or as a number. Text that is no whole number counts as no
    // earlier id.
    const auto before = stored->isString() ? integerOf(stored->string()) : std::optional(stored->asInteger());
    if (before && *before >= id) return false;
  }
  ids.set(parent, Value(std::to_string(id)));
  auto bytes = serializePlist(ids);
  if (!bytes || !writeFileAtomically(path, *bytes, 0644, 0, 0).isOk()) {
    // Unrecorded, the same install would run again with every text.
    remoteTrace("Admin remote install of " + parent + " not recorded; not carried out");
    return false;
  }
  return true;
}

// Does not check the id itself: callers ask shouldAcceptAdminInstallChangesforidNum first, or the
// install would be repeated with each text.
void AdministratorPropagation::installTarselFromParentAccount(const std::string& parent) {
  remoteTrace("Installing app from admin propagation for parent account : " + parent);
  if (s_.executeInstallOperation) s_.executeInstallOperation();
  else remoteTrace("Admin remote install of " + parent + " dropped: no install launcher");
}

}  // namespace tarsel::remote
