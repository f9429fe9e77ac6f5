// The web-socket parser's propagation filter: which propagated messages are
// meant for this account, and which of their fields pass the time rule and
// the setting locks.
#include <set>

#include "daemon/remote/settings/SettingLocks.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::remote {
namespace {

// Only the trace lines use this. The names come out in the set's sorted order, so "b" and "a" read
// as "a,b".
std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// A field's value: the "value" of its {"time", "value"} object.
const Value* fieldValue(const Value& field) { return field.isDictionary() ? field.get("value") : nullptr; }

// A field that is no dictionary or has no "time" counts as time 0, so the time rule still gets a
// number to compare.
std::int64_t fieldTime(const Value& field) {
  const Value* t = field.isDictionary() ? field.get("time") : nullptr;
  return t ? t->asInteger(0) : 0;
}

// The text of a field that may still be a {"time", "value"} object.
std::string plainText(const Value* v) {
  if (!v) return "";
  // A wrapped field gives its inner value and a bare one is read as it stands, so {"time": 5,
  // "value": "Hourly"} and "Hourly" both give "Hourly".
  if (const Value* inner = fieldValue(*v)) return inner->asString();
  return v->asString();
}

}  // namespace

// Unpacks one level of JSON text: a member whose string parses to a dictionary is replaced by that
// dictionary, so the text {"time": 5, "value": "x"} becomes a field that fieldValue() and
// fieldTime() can read. Other strings, such as "12" or plain words, stay strings even when they
// parse as JSON. Content that is no array gives an empty array.
Value WebSocketMessageParser::fetchValuesFromContent(const Value& content) {
  Value out = Value::makeArray();
  if (!content.isArray()) return out;
  for (const Value& element : content.array()) {
    // Elements that are no dictionaries are kept, so each element stays at its index.
    if (!element.isDictionary()) {
      out.push(element);
      continue;
    }
    Value decoded = Value::makeDictionary();
    for (const auto& [key, value] : element.dictionary()) {
      if (value.isString()) {
        auto parsed = Value::fromJson(value.string());
        if (parsed && parsed->isDictionary()) {
          decoded.set(key, std::move(parsed).value());
          continue;
        }
      }
      decoded.set(key, value);
    }
    out.push(std::move(decoded));
  }
  return out;
}

// Gives the dictionary to dispatch, or none when there is nothing left to do: the message is for
// someone else, its fields were refused, or its kind ("policy", "lockinfo") was dealt with here.
// The address is tested first, then the store's time rule, then the locks.
std::optional<Value> WebSocketMessageParser::parsePropagationdata(const Value& message) {
  const std::string kind = message.stringFor("channeltype");
  std::set<std::string> targets;
  for (const auto& name : splitText(message.stringFor("grp"), ",")) targets.insert(name);
  const std::set<std::string> mine = groupNames();
  trace("Inside Parse Propagation: Recieved group names : " + joined(targets) + " \n" + tail() + "  group: " +
        joined(mine));
  trace("Inside Parse Propagation: Current user groups : " + joined(mine) + " \n" + tail() + "  group: " +
        joined(mine));

  // Any one match is enough: the account's name in "cname", the group "all", or a non-empty group
  // shared with the account. Empty names are skipped, so an empty "cname" never matches an account
  // whose name is empty too.
  bool meant = false;
  for (const auto& user : splitText(message.stringFor("cname"), ","))
    if (!user.empty() && user == serverUserName()) meant = true;
  if (!meant && targets.count("all")) meant = true;
  if (!meant)
    for (const auto& g : targets)
      if (!g.empty() && mine.count(g)) meant = true;
  // Lock details alone may also arrive with an empty group name, but only when "grp" is really
  // there; a message lacking it is not taken as meant for this account.
  if (!meant && kind == "lockinfo" && message.contains("grp") && targets.count("")) meant = true;

  if (kind == "deletecomputer") {
    // Always on to the removal check, which compares every name itself.
    Value result = Value::makeDictionary({{"channeltype", "deletecomputer"}});
    const Value* content = message.get("content");
    // Only the first content element is passed on, and only when it is a dictionary; otherwise the
    // result carries the channel type alone.
    if (content && content->isArray() && content->size() > 0 && content->at(0).isDictionary())
      result.set("content", content->at(0));
    return result;
  }
  if (!meant) return std::nullopt;

  // An administrator's message passes the setting locks but still has to pass the time rule.
  const bool administrator = message.get("isAdmin") && message.get("isAdmin")->asBool();
  trace("Websocket Propagation Data : " + message.toJson() + " \n" + tail() + "  group: " + joined(mine));
  // This has to come before the rest, since the policy branch and accepted() use the store without
  // a test of their own.
  if (!s_.propagation) {
    trace("Propagated " + kind + " not applied: no propagation store" + tail());
    return std::nullopt;
  }
  // The store takes the whole message, so no field is checked here and nothing is dispatched.
  if (kind == "policy") {
    s_.propagation->parseWebsockPropagationData(message, id_.parentName, id_.userName, id_.profileName, true);
    return std::nullopt;
  }
  const Value* raw = message.get("content");
  if (!raw || !raw->isArray() || raw->size() == 0 || !raw->at(0).isDictionary()) return std::nullopt;
  const Value content = fetchValuesFromContent(*raw);
  const Value& first = content.at(0);
  // A working copy: the loops below walk `first` while they set and erase members of `d`, so the
  // walk is not disturbed. Members that a loop skips stay in `d` as they arrived.
  Value d = first;
  const std::optional<Value> locks = administrator ? std::nullopt : SettingLocks::readLockDetails(id_.userName);
  // The time rule for one field, judged by the store from the field's time, the account, the
  // profile and, where given, the backup set.
  auto accepted = [&](const std::string& key, const Value& field, const std::optional<std::string>& set) {
    return s_.propagation->shouldAcceptWebsockPropagationChanges(key, fieldTime(field), id_.userName, set,
                                                                 id_.profileName);
  };
  auto unlocked = [&](const std::string& key, const std::optional<std::string>& set) {
    return administrator || SettingLocks::shouldAcceptPropagationChanges(locks, key, set);
  };
  // A refused field is left out of what is applied.
  auto take = [&](const std::string& key, const Value& field, bool ok) {
    if (ok) d.set(key, *fieldValue(field));
    else d.erase(key);
    return ok;
  };

  std::optional<Value> result;
  if (kind == "scheduler") {
    const Value* freq = first.get("freq");
    // Hourly schedules are not applied from a propagated message.
    if (freq && plainText(freq) == "Hourly") return std::nullopt;
    // The set's name is made specific to the profile: "Default BackupSet" with profile "P1" gives
    // "Default BackupSet_P1", which the time rule then uses. It still contains "Default
    // BackupSet", so the lock set is "DefaultBackupSet".
    const std::string setName = plainText(first.get("bksetname")) + "_" + id_.profileName;
    d.set("bksetname", setName);
    const std::string lockSet =
        setName.find("Default BackupSet") != std::string::npos ? "DefaultBackupSet" : "LocalBackupSet";
    bool any = false;
    for (const auto& [key, field] : first.dictionary()) {
      // The set name was already replaced above. The other two keys stay in `d` without being
      // checked and do not count as an accepted change.
      if (key == "bksetname" || key == "misssch_mac" || key == "desknoti_mac" || !fieldValue(field)) continue;
      const bool ok = accepted(key, field, setName) && unlocked(key == "mailnoti" ? "email" : key, lockSet);
      // take() stands before `|| any` on purpose: the other way round, it would be skipped after
      // the first accepted field, and later fields would be neither unwrapped nor erased.
      any = take(key, field, ok) || any;
    }
    if (!any) return std::nullopt;
    result = Value::makeDictionary({{"content", Value::makeArray({d})}});
  } else if (kind == "localbackupset" || kind == "defaultbackupset") {
    if (message.stringFor("type") != "mac") return std::nullopt;
    const bool online = plainText(first.get("bkpsetname")) == "Default BackupSet_MAC";
    const std::string setKind = online ? "DefaultBackupSet" : "LocalBackupSet";
    for (const auto& [key, field] : first.dictionary()) {
      if (key == "bkpsetname" || !fieldValue(field)) continue;
      // Fields are timed under the set's kind, not their own key, and one refusal drops the whole
      // message, where the scheduler and settings branches drop just the field.
      if (!accepted(setKind, field, setKind)) return std::nullopt;
      if (!unlocked(online ? "Default BackupSet" : "LocalBackupSet", std::nullopt)) return std::nullopt;
      d.set(key, *fieldValue(field));
    }
    // The merged set is the result's content: its dispatch replaces the set.
    result = Value::makeDictionary();
    // Without "bkpcontent" a null value goes in, which is refused as no path list. The result then
    // has no "content" but is still returned.
    if (auto merged = appendToExistingBackupset(d.get("bkpcontent") ? *d.get("bkpcontent") : Value(),
                                                kind == "defaultbackupset" ? "OnlineBackupSet" : "LocalBackupSet", kind))
      result->set("content", std::move(*merged));
  } else if (kind == "settings") {
    bool any = false;
    for (const auto& [key, field] : first.dictionary()) {
      if (!fieldValue(field)) continue;
      any = take(key, field, accepted(key, field, std::nullopt) && unlocked(key, std::nullopt)) || any;
    }
    // With every field refused there is nothing to apply. Otherwise the refused ones are already
    // gone from `d`, so a refused partial list is not merged below either.
    if (!any) return std::nullopt;
    // A propagated partial list names some entries; the account's others stay.
    if (const Value* partial = d.get("lst_partexclude"))
      if (auto merged = mergeCurrentPartialExcludePathsWithPropagatedPaths(*partial))
        d.set("lst_partexclude", std::move(*merged));
    // The content is the dictionary itself here, while a scheduler result wraps it in an array.
    result = Value::makeDictionary({{"content", d}});
  } else if (kind == "lockinfo") {
    for (const auto& [key, field] : first.dictionary())
      if (fieldValue(field) && accepted(key, field, std::nullopt)) parseLockData(fieldValue(field)->asString());
    return std::nullopt;
  } else if (kind == "archivecleanup") {
    bool any = false;
    for (const auto& [key, field] : first.dictionary()) {
      if (!fieldValue(field)) continue;
      // The time rule goes by each field's own key, but one lock, "arch_cleanup", covers them all.
      any = take(key, field, accepted(key, field, std::nullopt) && unlocked("arch_cleanup", std::nullopt)) || any;
    }
    if (!any) return std::nullopt;
    result = Value::makeDictionary({{"content", d}});
  } else if (kind == "startstop") {
    result = message;
    // Starts as the decoded array. The first field unwrapped below replaces it with the dictionary
    // `d`, so the content's shape tells whether a field was applied.
    result->set("content", content);
    for (const auto& [key, field] : first.dictionary()) {
      if (!fieldValue(field) || !accepted(key, field, std::nullopt) || !unlocked(key, std::nullopt)) continue;
      const Value* install = d.get("install");
      // When the machine list starts with a name, as in "m1,m2", the group is blanked and this
      // field keeps its wrapper. The test reads `d`, so it sees "install" unwrapped once the loop
      // has passed that field.
      if (install && install->isDictionary() && !splitText(install->stringFor("machines"), ",").front().empty()) {
        if (result->contains("grp")) result->set("grp", "");
        continue;
      }
      d.set(key, *fieldValue(field));
      result->set("content", d);
    }
  } else {
    // Other kinds have no fields checked here; they go on with just the members copied below.
    result = Value::makeDictionary();
  }
  // (A start-stop result is already a copy of the message.)
  if (kind != "startstop")
    for (const char* member : {"channeltype", "grp", "cname"})
      if (const Value* v = message.get(member)) result->set(member, *v);
  return result;
}

// Clients are told to refresh only after the new locks are written; a failed write is traced and
// no notice goes out. Without a message service the locks are still written.
void WebSocketMessageParser::parseLockData(const std::string& text) {
  const Value locks = SettingLocks::getLockState(text);
  const Status written = SettingLocks::writeLockDetails(locks, id_.userName);
  if (!written.isOk()) {
    trace("Setting locks not written: " + written.message() + tail());
    return;
  }
  if (!s_.messages) return;
  s_.messages->toClientsOfAccount(
      Value::makeDictionary({{"type", "RemoteManage"},
                             {"data", Value::makeDictionary({{"ChannelType", "UpdateLockDetails"},
                                                             {"profile", id_.profileName},
                                                             {"UserName", id_.userName},
                                                             {"tabType", "AllTabs"}})}}),
      100, id_.userName);
}

// Merges the propagated paths into the stored set and gives the whole set as {"path"} records.
// None means no merge took place: the input was no list, there was no store, or the store refused.
std::optional<Value> WebSocketMessageParser::appendToExistingBackupset(const Value& paths, const std::string& setType,
                                                                       const std::string& kind) {
  Value entries = paths;
  // The list may come as an array or as its JSON text; text that does not parse becomes a null
  // value and fails the array test.
  if (paths.isString()) {
    auto parsed = Value::fromJson(paths.string());
    entries = parsed ? std::move(parsed).value() : Value();
  }
  if (!entries.isArray()) {
    trace("Propagated " + kind + ": no path list" + tail());
    return std::nullopt;
  }
  // The store's path-list form: one path per line, ended by its state.
  std::string text;
  for (const Value& entry : entries.array()) {
    if (!entry.isDictionary()) continue;
    std::string path = entry.stringFor("path");
    // One trailing backslash is dropped, so "/a/b\" becomes "/a/b"; a backslash left anywhere else
    // gets the path refused.
    if (!path.empty() && path.back() == '\\') path.pop_back();
    // A line break inside a path would split it into two entries of the line-based list. Only the
    // offending path is left out; the others are still merged.
    if (path.empty() || path.find_first_of("\r\n\\") != std::string::npos) {
      trace("Propagated " + kind + ": path refused: " + path + tail());
      continue;
    }
    const Value* chk = entry.get("chk");
    // Only a "chk" of "0" gives state 0: "/a" with "0" becomes the line "/a0", and without "chk"
    // it becomes "/a1".
    text += path + (chk && chk->asString() == "0" ? "0" : "1") + "\n";
  }
  auto store = s_.settingsStore ? s_.settingsStore() : nullptr;
  if (!store) {
    trace("Propagated " + kind + ": no settings store; dropped" + tail());
    return std::nullopt;
  }
  auto merged = store->mergedBackupsetFromPropagation(text, setType, id_.profileName, id_.userName, false);
  if (!merged) {
    trace("Propagated " + kind + " not merged: " + merged.status().message() + tail());
    return std::nullopt;
  }
  Value records = Value::makeArray();
  for (const auto& path : *merged) records.array().push_back(Value::makeDictionary({{"path", Value(path)}}));
  return records;
}

}  // namespace tarsel::remote
