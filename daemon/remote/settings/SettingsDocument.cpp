/*
 * Describes one account's settings as a flat list of members and applies such a list back to files
 * held in memory. buildXml and buildDictionary share attributes, so both forms draw on the same
 * keys and defaults. apply works on copies of the account's entries, puts them back and marks in
 * writes which files need saving; effects tells the caller what else to act on. A member with a
 * value out of range is listed in refused while the others still go through. Stored keys must be
 * spelled alike in the building and the applying half.
 */
#include "daemon/remote/settings/SettingsDocument.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "foundation/engine/MVSYNCParser.h"

namespace tarsel::remote::SettingsDocument {

namespace {

using Attributes = std::vector<std::pair<std::string, Value>>;

// Lives as long as the program, so entryOf and preferencesOf can return a reference to it when
// there is no entry.
const Value kEmptyDictionary = Value::makeDictionary();

// The account's entry of the application settings.
const Value& entryOf(const SettingsFiles& files, const std::string& user) {
  const Value* e = files.appSettings ? files.appSettings->get(user) : nullptr;
  return e && e->isDictionary() ? *e : kEmptyDictionary;
}

// The account's entry of the daemon preferences when it has one, else the top level.
const Value& preferencesOf(const SettingsFiles& files, const std::string& user) {
  if (!files.daemonPrefs || !files.daemonPrefs->isDictionary()) return kEmptyDictionary;
  const Value* e = files.daemonPrefs->get(user);
  // The choice is for the whole entry, not per key: once the account has one, a key it lacks gets
  // the default of attributes, not the top-level value.
  return e && e->isDictionary() ? *e : *files.daemonPrefs;
}

std::string integerText(const Value& dict, const char* key, const char* fallback) {
  const Value* v = dict.get(key);
  // The fallback covers a missing key; a stored value of whatever kind goes through asInteger, so
  // the member comes out as a decimal number.
  return v ? std::to_string(v->asInteger(0)) : fallback;
}

Value storedOr(const Value& dict, const char* key, const char* fallback) {
  const Value* v = dict.get(key);
  return v && (v->isNumber() || v->isString()) ? *v : Value(fallback);
}

bool cdpOn(const SettingsFiles& files, const std::string& user) {
  // The state names one user, so protection switched on for another account reads as off here.
  return files.cdpState && files.cdpState->stringFor("Enabled") == "1" && files.cdpState->stringFor("Username") == user;
}

std::string cdpFrequency(const SettingsFiles& files, const std::string& user) {
  if (!cdpOn(files, user)) return "Real-time";
  const std::string f = files.cdpState->stringFor("Frequency");
  // The stored "1", which apply writes for Real-time, falls through to the last line along with
  // unknown values.
  if (f == "10" || f == "30" || f == "60") return f + " Minutes";
  return "Real-time";
}

// Writes one line per path, with a slash for folders, the state digit and CR LF: /Users/p/Movies,
// a folder with state 1, gives "/Users/p/Movies/1". listLines takes such lines apart again.
std::string listText(const Value* dict, const SettingsAccount& account, const std::vector<std::string>& neverFolders) {
  std::string out;
  if (!dict || !dict->isDictionary()) return out;
  for (const auto& [key, state] : dict->dictionary()) {
    if (key.empty()) continue;
    const bool fixed = std::find(neverFolders.begin(), neverFolders.end(), key) != neverFolders.end();
    const bool folder = !fixed && account.isDirectory && account.isDirectory(key);
    out += key + (folder ? "/" : "") + (state.asInteger(0) != 0 ? "1" : "0") + "\r\n";
  }
  return out;
}

Attributes attributes(const SettingsFiles& files, const SettingsAccount& account, bool dictionaryForm) {
  const Value& s = entryOf(files, account.user);
  const Value& prefs = preferencesOf(files, account.user);
  const bool chkCdp = cdpOn(files, account.user);
  // The order here is the attribute order of the XML. Two stored keys, "PowerAfterScheduledJob "
  // and "ShowHiddenFilesKey ", end in a blank that belongs to the key; apply writes them the same
  // way, so trimming it in one place would lose the setting.
  Attributes a = {
      {"chk_cdp", Value(chkCdp ? "1" : "0")},
      {"cmb_cdp", Value(cdpFrequency(files, account.user))},
      {"cmb_7dayalert", Value(s.contains("BackupFailTextFieldValue") ? s.stringFor("BackupFailTextFieldValue") : "")},
      {"chk_7dayalert", Value(integerText(s, "ScheduleBackupFailAlert", "0"))},
      {"chk_pwroff", Value(integerText(s, "PowerAfterScheduledJob ", "0"))},
      {"chk_wake", Value(integerText(s, "SleepWakeupModeKey", "0"))},
      {"chk_asksave", Value("0")},
      {"chk_blockprf", Value("")},
      {"lst_fullexclude", Value(fullExclusionText(s, account))},
      {"lst_partexclude", Value(partialExclusionText(s, account))},
      {"chk_update", Value(integerText(s, "AutoUpdate", "0"))},
      {"chk_autopause", Value(prefs.integerFor("EnableBandwidthThrottleKey", 0) != 0 ? "1" : "0")},
      {"slide_pcuse", Value(prefs.contains("BandwidthThrottleAutoPauseKey")
                                ? prefs.stringFor("BandwidthThrottleAutoPauseKey")
                                : "25")},
      {"slide_pcnotuse", storedOr(prefs, "BandwidthThrottleForIdleKey", "100")},
      {"slide_throttle", storedOr(prefs, "BandwidthThrottleKey", "100")},
      {"txt_mpc", Value(account.mpcName)},
      {"fail_val", Value(integerText(s, "NotifyFaiulreValue", "5"))},
  };
  if (account.accountType != 0) a.emplace_back("verify_bkset", Value(account.verifyBackupSet));
  const Attributes rest = {
      {"stop_schedule_backup", Value(integerText(s, "batteryButtonStatus", "0"))},
      {"stop_schedule_backup_val", Value(integerText(s, "batteryPercent", "20"))},
      {"notify_missing", Value(integerText(s, "NotifySpecialFailureState", "1"))},
      {"missing_val", Value(integerText(s, "NotifySpecialFailureValue", "5"))},
      {"chk_multiupld", Value(integerText(s, "UploadMultipleFileChunksKey", "1"))},
      {"show_hidden", Value(integerText(s, "ShowHiddenFilesKey ", "0"))},
      {"start_monitor", Value(integerText(s, "launchOnStartup", "1"))},
      {"exclude_hidden", Value(integerText(s, "enableExcludeHiddenFilesKey", "1"))},
      {"use_menuicons", Value(integerText(s, "MonochromeMenuIcon", "0"))},
  };
  a.insert(a.end(), rest.begin(), rest.end());
  // These two never reach the XML, which asks with dictionaryForm false.
  if (dictionaryForm && account.accountType != 0 && account.dedupLogin) {
    const Value dedup = files.dedupSettings ? *files.dedupSettings : kEmptyDictionary;
    a.emplace_back("chk_optcpu", Value(integerText(dedup, "OptimizeCpu", account.optimizeCpuDefault ? "1" : "0")));
    a.emplace_back("dbversion", Value("1.0.1"));
  }
  return a;
}

}  // namespace

std::string fullExclusionText(const Value& entry, const SettingsAccount& account) {
  // The user's own paths come first, then the profile defaults; apply sorts them back into the two
  // lists by path.
  return listText(entry.get("User specified Exclusion"), account, {}) +
         listText(entry.get("User Profile Default Exclusion"), account, {});
}

std::string partialExclusionText(const Value& entry, const SettingsAccount& account) {
  const std::string& app = account.applicationName;
  // Passed as neverFolders, so these names get no slash whatever isDirectory would say.
  const std::vector<std::string> fixed = {app + "Local", app + "forMac", app + "-Sync", app + " Downloads",
                                          "Cloud-Drive", ".previous"};
  return listText(entry.get("Partial File Exclusion"), account, fixed);
}

bool checkForDefaultExcludeContainsObject(const std::string& path, const std::string& homesFolder) {
  if (path == "/Library/Caches" || path == "/Library/Logs") return true;
  if (homesFolder.empty() || homesFolder == "/") return false;
  const std::string prefix = homesFolder + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // For /Users and /Users/p/Library the search starts at 7 and finds the slash at 8, so the home
  // asked about is /Users/p. The home itself has no such slash and gives false, as does an empty
  // user name.
  const std::size_t nameEnd = path.find('/', prefix.size());
  if (nameEnd == std::string::npos || nameEnd == prefix.size()) return false;
  const auto defaults = TarselOperationFileExcludeController::profileDefaultLocations(path.substr(0, nameEnd));
  return std::find(defaults.begin(), defaults.end(), path) != defaults.end();
}

std::string buildXml(const SettingsFiles& files, const SettingsAccount& account) {
  std::string out = "<item";
  for (const auto& [name, value] : attributes(files, account, false))
    out += " " + name + "=\"" + stringByEncodingXMLEntities(value.asString()) + "\"";
  return out + "/>";
}

Value buildDictionary(const SettingsFiles& files, const SettingsAccount& account) {
  Value out = Value::makeDictionary();
  for (auto& [name, value] : attributes(files, account, true)) out.set(name, std::move(value));
  return out;
}

}  // namespace tarsel::remote::SettingsDocument

namespace tarsel::remote::SettingsDocument {

namespace {

// A whole decimal integer within [low, high]; none otherwise.
std::optional<std::int64_t> integerIn(const std::string& text, std::int64_t low, std::int64_t high) {
  // 18 characters always fit a 64-bit integer, so stoll below cannot overflow. A plus sign, blanks
  // or a lone minus are refused; "007" reads as 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  const std::int64_t n = std::stoll(text);
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Reads members of the incoming document and notes the bad numbers in the result. It holds
// references to both, so it must not outlive them.
class Applier {
 public:
  Applier(const Value& in, SettingsApplied& out) : in_(in), out_(out) {}

  bool has(const char* key) const { return in_.get(key) != nullptr; }
  std::string text(const char* key) const { return in_.stringFor(key); }
  // The first present of the names (an alternative name first).
  const char* either(const char* alternative, const char* name) const {
    return has(alternative) ? alternative : has(name) ? name : nullptr;
  }
  std::optional<std::int64_t> number(const char* key, std::int64_t low, std::int64_t high) {
    auto n = integerIn(text(key), low, high);
    if (!n) out_.refused.push_back(key);
    return n;
  }

 private:
  const Value& in_;
  SettingsApplied& out_;
};

// One row of the table in apply: the incoming name, the stored key, the accepted range with both
// ends included, and whether the number is stored as a boolean.
struct IntegerMember {
  const char* attribute;
  const char* alternative;  // wins when present
  const char* key;
  std::int64_t low, high;
  bool asBool;  // YES when the number is 1
};

// "path<state>" lines at CR LF; `minLength` 2 for full lists.
std::vector<std::pair<std::string, std::int64_t>> listLines(const std::string& text, bool full) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 2;
    if (line.empty()) continue;
    const char state = line.back();
    std::string name = line.substr(0, line.size() - 1);
    if (full) {
      // A full line needs a name and a state, and a state other than 1 counts as 0. The slash
      // listText adds is taken off so the name equals the stored path: "/Users/p/Movies/1" gives
      // /Users/p/Movies with 1.
      if (line.size() < 2) continue;
      if (!name.empty() && name.back() == '/') name.pop_back();
      out.emplace_back(name, state == '1' ? 1 : 0);
    } else {
      // Partial names are stricter: "tmp1" gives tmp with 1, "tmpx" is dropped, and a closing
      // slash is kept.
      if ((state != '0' && state != '1') || name.empty()) continue;
      out.emplace_back(name, state == '1' ? 1 : 0);
    }
  }
  return out;
}

}  // namespace

Result<SettingsApplied> apply(const Value& incoming, SettingsFiles& files, const SettingsAccount& account) {
  // The one failure of the whole document, met before files is touched; later problems go member
  // by member into refused.
  if (!incoming.isDictionary()) return Status::error("settings document is not a dictionary", EINVAL);
  SettingsApplied out;
  Applier in(incoming, out);
  SettingsEffects& fx = out.effects;

  // 1. Continuous protection.
  Value cdp = files.cdpState && files.cdpState->isDictionary() ? *files.cdpState : Value::makeDictionary();
  const Value cdpBefore = cdp;
  if (in.has("chk_noti")) fx.disableNotifications = in.text("chk_noti");
  if (in.has("cmb_cdp")) {
    const std::string f = in.text("cmb_cdp");
    // The text becomes a bare number, with "1" for Real-time; an unknown text is refused and
    // leaves the stored frequency.
    if (f == "10 Minutes") cdp.set("Frequency", Value("10"));
    else if (f == "30 Minutes") cdp.set("Frequency", Value("30"));
    else if (f == "60 Minutes") cdp.set("Frequency", Value("60"));
    else if (f == "Real-time") cdp.set("Frequency", Value("1"));
    else out.refused.push_back("cmb_cdp");
  }
  if (in.has("chk_cdp")) {
    const std::string on = in.text("chk_cdp");
    if (on == "0" || on == "1") cdp.set("Enabled", Value(on));
    else out.refused.push_back("chk_cdp");
  }
  // Switching protection on without naming a frequency resets it to real-time, even when another
  // was stored.
  if (!in.has("cmb_cdp") && in.text("chk_cdp") == "1") cdp.set("Frequency", Value("1"));
  cdp.set("Username", Value(account.user));
  // A new user name alone does not count as a change of protection.
  fx.cdpChanged = cdp.stringFor("Frequency") != cdpBefore.stringFor("Frequency") ||
                  cdp.stringFor("Enabled") != cdpBefore.stringFor("Enabled");
  // Written only when a value of it changed: a document that changes none
  // neither rewrites the file nor makes a missing one.
  const bool hadCdp = files.cdpState && files.cdpState->isDictionary();
  // Username was set above regardless, so a missing file would differ by that alone; hadCdp keeps
  // one from being created for it.
  if (fx.cdpChanged || (hadCdp && cdp != cdpBefore)) {
    files.cdpState = std::move(cdp);
    out.writes.cdpState = true;
  }

  // 2. The account's entry of the application settings.
  const Value* storedEntry = files.appSettings ? files.appSettings->get(account.user) : nullptr;
  const bool hadEntry = storedEntry && storedEntry->isDictionary();
  Value entry = hadEntry ? *storedEntry : Value::makeDictionary();
  // Stays as stored through the whole call; the change tests below compare against it, not against
  // the edited entry.
  const Value entryBefore = entry;
  // Members that need no more than a range check. Those that also raise an effect are handled one
  // by one further down.
  static const IntegerMember kMembers[] = {
      {"cmb_7dayalert", nullptr, "BackupFailTextFieldValue", 0, 3650, false},
      {"chk_7dayalert", nullptr, "ScheduleBackupFailAlert", 0, 1, true},
      {"chk_update", nullptr, "AutoUpdate", 0, 1, true},
      {"fail_val", nullptr, "NotifyFaiulreValue", 0, 100, false},
      {"use_menuicons", "chk_menuBarIcon", "MonochromeMenuIcon", 0, 1, false},
      {"show_hidden", "chk_hiddenFiles", "ShowHiddenFilesKey ", 0, 1, false},
      {"chk_multiupld", nullptr, "UploadMultipleFileChunksKey", 0, 1, false},
      {"missing_val", nullptr, "NotifySpecialFailureValue", 0, 100, false},
      {"notify_missing", nullptr, "NotifySpecialFailureState", 0, 1, true},
      {"stop_schedule_backup_val", nullptr, "batteryPercent", 0, 100, false},
      {"stop_schedule_backup", nullptr, "batteryButtonStatus", 0, 1, true},
  };
  for (const IntegerMember& m : kMembers) {
    // When the alternative name is present, the usual one is ignored even if the alternative is
    // then refused.
    const char* from = m.alternative ? in.either(m.alternative, m.attribute) : (in.has(m.attribute) ? m.attribute : nullptr);
    if (!from) continue;
    if (const auto n = in.number(from, m.low, m.high)) entry.set(m.key, m.asBool ? Value(*n == 1) : Value(*n));
  }
  if (in.has("chk_blockprf")) entry.set("blockProfile", Value(in.text("chk_blockprf")));
  for (const auto& [attribute, key] : {std::pair{"chk_pwroff", "PowerAfterScheduledJob "},
                                       std::pair{"chk_wake", "SleepWakeupModeKey"}}) {
    if (!in.has(attribute)) continue;
    const std::string v = in.text(attribute);
    if (v == "0" || v == "1") entry.set(key, Value(v == "1"));
    else out.refused.push_back(attribute);
  }
  if (const char* from = in.either("chk_startMonitor", "start_monitor"))
    if (const auto n = in.number(from, 0, 1)) {
      // A first value is stored but is no change: with nothing stored the flag stays false, with 1
      // stored an incoming 0 raises it.
      const Value* stored = entryBefore.get("launchOnStartup");
      fx.startMonitorChanged = stored && stored->asInteger(0) != *n;
      entry.set("launchOnStartup", Value(*n));
    }
  bool hiddenChanged = false;
  // The default -1 differs from both 0 and 1, so a missing key is filled by the first value and
  // counts as a change.
  if (in.has("exclude_hidden"))
    if (const auto n = in.number("exclude_hidden", 0, 1); n && entryBefore.integerFor("enableExcludeHiddenFilesKey", -1) != *n) {
      entry.set("enableExcludeHiddenFilesKey", Value(*n == 1));
      hiddenChanged = true;
    }
  bool timerChanged = false;
  // Seeded from the stored values, so that a document with one of the two timer members still
  // hands on both.
  Value timer = Value::makeDictionary({{"StartBackupTimer", entryBefore.get("StartBackupTimer") ? *entryBefore.get("StartBackupTimer") : Value(false)},
                                       {"StartBackupTimerTextFieldValue",
                                        entryBefore.get("StartBackupTimerTextFieldValue")
                                            ? *entryBefore.get("StartBackupTimerTextFieldValue")
                                            : Value(0)}});
  if (in.has("chk_cdpDelay"))
    if (const auto n = in.number("chk_cdpDelay", 0, 1)) {
      // A missing value compares as 0, so a first 0 is stored without counting as a change.
      timerChanged |= entryBefore.integerFor("StartBackupTimer", 0) != *n;
      entry.set("StartBackupTimer", Value(*n == 1));
      timer.set("StartBackupTimer", Value(*n == 1));
    }
  if (in.has("cmb_cdpDelay"))
    if (const auto n = in.number("cmb_cdpDelay", 0, 1440)) {
      timerChanged |= entryBefore.integerFor("StartBackupTimerTextFieldValue", 0) != *n;
      entry.set("StartBackupTimerTextFieldValue", Value(*n));
      timer.set("StartBackupTimerTextFieldValue", Value(*n));
    }

  // 3. The verify selection (its writer is the store's).
  if (in.has("verify_bkset")) fx.verifyBackupSet = in.text("verify_bkset");

  // 4. Full exclusions.
  const std::string full = in.text("lst_fullexclude");
  // An empty text or "0" leaves both lists alone. Any other text replaces them whole, so a path it
  // does not name is dropped.
  if (in.has("lst_fullexclude") && incoming.get("lst_fullexclude")->isString() && !full.empty() && full != "0") {
    std::vector<std::string> defaults;
    // Decides which paths belong to the profile defaults: the keys of the stored list when the
    // account has an entry, even if that list is empty or missing, else the defaults the caller
    // supplies.
    if (hadEntry) {
      if (const Value* d = entryBefore.get("User Profile Default Exclusion"); d && d->isDictionary())
        for (const auto& [path, state] : d->dictionary()) defaults.push_back(path);
    } else {
      defaults = account.profileDefaultExclusions;
    }
    Value profileList = Value::makeDictionary();
    Value userList = Value::makeDictionary();
    for (const auto& [path, state] : listLines(full, true)) {
      const bool isDefault = std::find(defaults.begin(), defaults.end(), path) != defaults.end();
      (isDefault ? profileList : userList).set(path, Value(state));
    }
    const auto differs = [&](const char* key, const Value& now) {
      const Value* was = entryBefore.get(key);
      return !was || *was != now;
    };
    // Tested before the lists are moved into entry; a list that was not stored yet counts as
    // changed.
    fx.exclusionChanged |= differs("User Profile Default Exclusion", profileList) ||
                           differs("User specified Exclusion", userList);
    entry.set("User Profile Default Exclusion", std::move(profileList));
    entry.set("User specified Exclusion", std::move(userList));
  }
  // 5. Partial exclusions.
  const std::string partial = in.text("lst_partexclude");
  if (in.has("lst_partexclude") && incoming.get("lst_partexclude")->isString() && !partial.empty() && partial != "0") {
    Value list = Value::makeDictionary();
    for (const auto& [name, state] : listLines(partial, false)) list.set(name, Value(state));
    const Value* was = entryBefore.get("Partial File Exclusion");
    fx.exclusionChanged |= !was || *was != list;
    entry.set("Partial File Exclusion", std::move(list));
  }
  // The hidden-files switch reports through the same effect as the lists.
  fx.exclusionChanged |= hiddenChanged;

  // 6. CPU optimisation of a de-duplicating login; the settings written.
  if (in.has("chk_optcpu") && account.dedupLogin) fx.optimizeCpu = in.text("chk_optcpu");
  // An unchanged entry causes no write, and no settings dictionary is made where there is none.
  if (files.appSettings && files.appSettings->isDictionary() && entry != entryBefore) {
    files.appSettings->set(account.user, std::move(entry));
    out.writes.appSettings = true;
  }

  // 9. Bandwidth, into the account's entry only.
  bool anyBandwidth = false;
  Value* prefs = files.daemonPrefs && files.daemonPrefs->isDictionary() ? &*files.daemonPrefs : nullptr;
  // Starts from the account's own entry so that its other keys survive; top-level values are not
  // copied in.
  Value prefsEntry = prefs && prefs->get(account.user) && prefs->get(account.user)->isDictionary()
                         ? *prefs->get(account.user)
                         : Value::makeDictionary();
  for (const auto& [attribute, key, high] :
       {std::tuple{"slide_pcnotuse", "BandwidthThrottleForIdleKey", 100}, std::tuple{"slide_pcuse", "BandwidthThrottleAutoPauseKey", 100},
        std::tuple{"slide_throttle", "BandwidthThrottleKey", 100}, std::tuple{"chk_autopause", "EnableBandwidthThrottleKey", 1}}) {
    if (!in.has(attribute)) continue;
    anyBandwidth = true;
    if (const auto n = in.number(attribute, 0, high)) prefsEntry.set(key, Value(*n));
  }
  if (prefs && anyBandwidth) {
    prefs->set(account.user, std::move(prefsEntry));
    out.writes.daemonPrefs = true;
  }
  fx.bandwidthChanged = anyBandwidth;

  // 10-12.
  if (in.has("txt_mpc") && !in.text("txt_mpc").empty()) fx.computerName = in.text("txt_mpc");
  if (in.has("verify_now")) fx.verifyNow = incoming.get("verify_now")->asInteger(0) != 0;
  if (timerChanged) {
    timer.set("profileName", Value(account.profile));
    timer.set("userName", Value(account.user));
    // The member is present in any case, as timer was built with it, so the pointer can be used
    // directly. newCdpNotice is true when the delay ends up switched off.
    fx.newCdpNotice = !timer.get("StartBackupTimer")->asBool();
    fx.timer = std::move(timer);
  }
  return out;
}

}  // namespace tarsel::remote::SettingsDocument
