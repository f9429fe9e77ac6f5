#pragma once
// SettingsDocument: the settings document of one profile (local user) and one
// account between the machine and the web console: continuous protection,
// failure alerts, power and wake, exclusion lists, updates, bandwidth, the
// computer's name, thresholds, battery stop, chunked upload, hidden files,
// monitor start and menu icon. Built from the profile's files held in memory
// (SettingsFiles); reading them is the settings store's.
//
// Member names that reach files keep their spelling, trailing blanks included
// ("PowerAfterScheduledJob ", "ShowHiddenFilesKey ").
//
// Pure functions of their arguments; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// The files a settings document is built from (none: no such file).
struct SettingsFiles {
  std::optional<Value> cdpState;       // continuous-protection state
  std::optional<Value> appSettings;    // application settings: account -> entry
  std::optional<Value> daemonPrefs;    // daemon preferences (bandwidth)
  std::optional<Value> dedupSettings;  // de-duplication settings
};

// Who the document is for and what it takes from outside the files.
struct SettingsAccount {
  std::string user;
  std::string profile;
  std::int64_t accountType = 0;  // 0 gives the short forms
  bool dedupLogin = false;       // the dictionary form adds "chk_optcpu" and "dbversion"
  bool optimizeCpuDefault = false;
  std::string mpcName;           // "txt_mpc"
  std::string verifyBackupSet;   // "verify_bkset" (account types other than 0)
  std::string applicationName;   // the key "ApplicationName": part of the fixed partial names
  // Whether a listed path is a folder, asked with the profile user's rights
  // (none: nothing is a folder).
  std::function<bool(const std::string&)> isDirectory;
  // The profile's default exclusions when the account has no settings entry
  // (the exclusion rules' eight locations in the home).
  std::vector<std::string> profileDefaultExclusions;
};

// What an apply asks of the daemon once its files are written; each at most once.
struct SettingsEffects {
  bool cdpChanged = false;                          // continuous protection: state changed
  std::optional<std::string> disableNotifications;  // "chk_noti"
  std::optional<std::string> verifyBackupSet;       // "verify_bkset"
  std::optional<std::string> optimizeCpu;           // "chk_optcpu" of a de-duplicating login
  bool startMonitorChanged = false;
  bool exclusionChanged = false;                    // lists or hidden-items switch
  bool bandwidthChanged = false;
  std::optional<std::string> computerName;          // a new non-empty "txt_mpc"
  bool verifyNow = false;
  // The backup timer's details when its switch or period changed:
  // "StartBackupTimer", "StartBackupTimerTextFieldValue", "profileName", "userName".
  std::optional<Value> timer;
  bool newCdpNotice = false;                        // the timer was switched off
};

// Which files an apply changed.
struct SettingsWrites {
  bool cdpState = false;
  bool appSettings = false;
  bool daemonPrefs = false;
};

struct SettingsApplied {
  SettingsWrites writes;
  SettingsEffects effects;
  std::vector<std::string> refused;  // attributes whose value was out of range (nothing changed)
};

namespace SettingsDocument {

std::string buildXml(const SettingsFiles& files, const SettingsAccount& account);
Value buildDictionary(const SettingsFiles& files, const SettingsAccount& account);

// The exclusion list texts, one "<path>[/]<state>" line each ended by CR LF.
std::string fullExclusionText(const Value& entry, const SettingsAccount& account);
std::string partialExclusionText(const Value& entry, const SettingsAccount& account);

// Whether `path` is one of the built-in default exclusions, which every
// profile excludes anyway: "/Library/Caches" and "/Library/Logs" themselves,
// or a default location of a home directly inside `homesFolder` (the folder
// holding the homes, e.g. "/home"; empty: homes are not checked).
bool checkForDefaultExcludeContainsObject(const std::string& path, const std::string& homesFolder);

// Applies an incoming document (attribute -> text; absent attributes change
// nothing) to `files`. The continuous-protection state is written (made
// when missing) only when its switch or frequency changed; a missing settings
// or preference file is not made and its values are dropped. Numbers are range checked: a value out of range, or no number,
// changes nothing and is listed in `refused`. Bandwidth values go into the
// account's entry of the preferences only; the top level, which other
// accounts fall back to, stays. Fails for a document that is no dictionary.
Result<SettingsApplied> apply(const Value& incoming, SettingsFiles& files, const SettingsAccount& account);

}  // namespace SettingsDocument

}  // namespace tarsel::remote
