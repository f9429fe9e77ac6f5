// The web-socket parser's appliers of an adopted computer's documents, read
// from the server's tables after this computer took over that computer's
// backups. Each goes the way the console's own message of that kind goes,
// for this parser's account and profile only.
#include "daemon/remote/channels/ChannelRequestHandler.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::remote {

// Each table is optional and applied independently; a missing key leaves that part of this
// computer's settings alone.
void WebSocketMessageParser::applyAdoptedSettings(const Value& content) {
  if (!content.isDictionary()) return;
  if (const Value* list = content.get("backupset")) parseBackupSetFromAdoptedMachine(*list);
  if (const Value* list = content.get("settings")) parseSettimgsDataFromAdoptedMachine(*list);
  if (const Value* list = content.get("scheduler")) parseSchedulerDataFromAdoptedMachine(*list);
  if (const Value* list = content.get("config")) parseConfigDataFromAdoptedMachine(*list);
}

void WebSocketMessageParser::parseBackupSetFromAdoptedMachine(const Value& list) {
  if (!list.isArray()) return;
  for (const Value& set : list.array()) {
    if (!set.isDictionary()) continue;
    const std::string name = set.stringFor("bkpsetname");
    std::string kind, type;
    // The marker may stand anywhere in the name, and the default one is tested first. "Default
    // BackupSet_Home" gives the kind "defaultbackupset" with the type "OnlineBackupSet"; a name
    // with neither marker is traced and skipped.
    if (name.find("Default BackupSet_") != std::string::npos) {
      kind = "defaultbackupset";
      type = "OnlineBackupSet";
    } else if (name.find("LocalBackupSet_") != std::string::npos) {
      kind = "localbackupset";
      type = "LocalBackupSet";
    } else {
      trace("Adopted backup set skipped: no set named " + name + tail());
      continue;
    }
    // Merged with the current set, then the set replaced with the result.
    if (auto merged = appendToExistingBackupset(set.get("bkpcontent") ? *set.get("bkpcontent") : Value(), type, kind))
      parseBackupSetData(*merged, kind);
    // The client is told about the set even when the merge gave nothing to apply.
    if (s_.messages)
      s_.messages->toClientOfProfile(
          Value::makeDictionary({{"type", "RemoteManage"},
                                 {"data", Value::makeDictionary({{"ChannelType", type},
                                                                 {"profile", id_.profileName},
                                                                 {"UserName", id_.userName}})}}),
          100, id_.profileName, id_.userName);
  }
}

void WebSocketMessageParser::parseSettimgsDataFromAdoptedMachine(const Value& list) {
  if (!list.isArray() || list.size() == 0 || !list.at(0).isDictionary()) return;
  // Only the first entry of the list is used. It is copied, so the edits below leave the caller's
  // document unchanged.
  Value settings = list.at(0);
  // This computer keeps its own nickname.
  settings.erase("txt_mpc");
  if (const Value* partial = settings.get("lst_partexclude")) {
    // Copied because `partial` points into `settings`, which is changed below. If the merge yields
    // nothing, the adopted list stays as it came.
    const Value propagated = *partial;
    if (auto merged = mergeCurrentPartialExcludePathsWithPropagatedPaths(propagated))
      settings.set("lst_partexclude", *merged);
  }
  // Anything but a string is passed on untouched. The merged lines are joined again with a break
  // between them and none at the end: "/a" and "/b" become "/a\r\n/b".
  if (const Value* full = settings.get("lst_fullexclude"); full && full->isString()) {
    std::string joined;
    for (const auto& line : mergeFullExcludePaths(splitText(full->string(), "\r\n")))
      joined += (joined.empty() ? "" : "\r\n") + line;
    settings.set("lst_fullexclude", joined);
  }
  if (auto h = handler()) h->parseData(settings, std::string("settings"));
}

void WebSocketMessageParser::parseSchedulerDataFromAdoptedMachine(const Value& list) {
  if (!list.isArray()) return;
  for (const Value& entry : list.array()) {
    if (!entry.isDictionary()) continue;
    // The entry is edited as a copy; the two keys erased next never reach the handler, so the
    // adopted computer's values for them are not applied here.
    Value item = entry;
    item.erase("desknoti_mac");
    item.erase("missch_mac");
    const std::string name = item.stringFor("bksetname");
    // Everything from the first underscore on is replaced by this parser's profile: with profile
    // "Work", "Default BackupSet_Home" becomes "Default BackupSet_Work". A name without an
    // underscore is kept whole, so "Daily" becomes "Daily_Work".
    item.set("bksetname", name.substr(0, name.find('_')) + "_" + id_.profileName);
    if (auto h = handler()) h->parseData(item, std::string("scheduler"));
  }
}

void WebSocketMessageParser::parseConfigDataFromAdoptedMachine(const Value& list) {
  if (!list.isArray()) return;
  // Entries go on unchanged and without a type check; the handler is looked up for each one, and
  // an entry that finds none is skipped.
  for (const Value& entry : list.array())
    if (auto h = handler()) h->parseData(entry, std::string("archivecleanup"));
}

}  // namespace tarsel::remote
