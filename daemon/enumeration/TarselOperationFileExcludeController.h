#pragma once
// TarselOperationFileExcludeController: the exclusion rules of one cloud
// account (userName) and one Mac profile (profileName, whose home folder holds
// the settings). Loaded from the account's member of the application-defaults
// plist ("ApplicationUserDefault" filled with the profile's home folder), then
// asked about single paths by the walkers, the input-file creators, continuous
// protection and the size calculator.
//
// The lists: "Default Exclusion" (the settings pane's system locations),
// "User specified Exclusion", "User Profile Default Exclusion" (eight home
// locations when absent), "Partial File Exclusion" (name fragments matched as
// case-insensitive wildcards anywhere in the path) and the hidden-items switch
// "enableExcludeHiddenFilesKey". The folders where other volumes appear (the
// mount roots) take the place of "/Volumes": default entries never exclude
// anything inside them.
//
// The settings file lies in a folder the user can write: it is read without
// following a link, as a regular file, with a size bound (UserFiles).
//
// Threads: no lock. A holder loads and tests on its own thread and never
// reloads while another of its threads tests. Tests before the first load
// exclude nothing beyond what empty lists give.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselOperationFileExcludeController {
 public:
  struct Services {
    std::shared_ptr<const Accounts> accounts;  // the profile's home folder
    std::shared_ptr<const MountTable> mounts;  // the mount roots; none: no volume folders
  };

  // How a holder's rule set differs from the full one (the interactive
  // two-engine backups use a narrower set).
  struct Options {
    // The profile's default locations ("User Profile Default Exclusion", or
    // the eight home locations when it is absent).
    bool profileDefaults = true;
    // ".previous" and "Cloud-Drive" among the name patterns when missing.
    bool addedPatterns = true;
    // The hidden-items switch as the holder was given it; none: the settings'.
    std::optional<bool> excludeHiddenFiles;
  };

  explicit TarselOperationFileExcludeController(Services services);
  TarselOperationFileExcludeController(Services services, Options options);

  void setUserName(const std::string& name) { userName_ = name; }
  void setProfileName(const std::string& name) { profileName_ = name; }
  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }

  // Loads (or reloads) every list from the settings file. A missing or
  // unreadable file, or no member for the account, loads empty default and
  // user lists, the eight profile defaults, ".previous" and "Cloud-Drive".
  void initializeExcludeDictionary();
  // The same from a settings dictionary already read (the whole file's value).
  void initializeExcludeDictionary(const Value& settingsFile, const std::string& homeFolder);

  // YES: leave the path out. `facts`: the item's own attributes (links not
  // followed) when the caller has read them already; null: read here.
  bool isPathExcluded(const std::string& path, const struct stat* facts = nullptr) const;
  // isPathExcluded for a walked item whose own folder, path.substr(0,
  // parentLength) (with or without its closing "/"), was itself asked with
  // its attributes and kept by these rules: the same answer, with the tests
  // that the folder's answer already settles left out (a name fragment or
  // hidden mark found in the folder's own path, a listed folder above
  // the item, a plain default prefix no longer than the folder's path).
  bool isEntryExcluded(const std::string& path, std::size_t parentLength, const struct stat& facts) const;
  // The rule chain behind isPathExcluded: YES = back up.
  bool shouldConsiderForBackup(const std::string& path, const struct stat* facts = nullptr) const;
  // Name tests continuous protection applies after isPathExcluded.
  bool shouldExcludeFile(const std::string& path) const;
  // No Finder flags here: always NO.
  bool fileIsInvisible(const std::string& path) const;
  bool shouldExcludeHiddenFile(const std::string& path) const;
  bool shouldExcludeSymbolicLink(const std::string& path, const struct stat* facts = nullptr) const;
  // What a filtering left out: the excluded paths, or the whole batch at once
  // when a rule excludes everything; a later occurrence of an entry is
  // dropped too but counted apart, as a repeat, never as an exclusion.
  struct Skipped {
    std::vector<std::string> paths;
    bool wholeBatch = false;
    std::size_t repeats = 0;
    std::size_t entries() const { return wholeBatch ? 1 : paths.size(); }
  };
  // The entries kept, in input order (a repeated entry is dropped).
  // `skipped`, when given, receives what was left out.
  std::vector<std::string> getBackupSetAfterFiltration(const std::vector<std::string>& entries,
                                                       Skipped* skipped = nullptr) const;

  // What the load produced (tests and the settings side read them).
  bool isRootStarInExcludeList() const { return isRootStarInExcludeList_; }
  bool allExcludeCount() const { return allExcludeCount_; }
  const Value& profileUserDefaultDict() const { return mprofileUserDefaultDict_; }
  const Value& userDict() const { return mUserDict_; }
  const std::vector<std::string>& patterns() const { return mUserPartialFilenameDictEscaped_; }
  bool shouldExcludeHiddenFiles() const { return mShouldExcludeHiddenFile_; }

  // A loaded rule set of (account, profile) as one path test, for holders
  // that only ask isPathExcluded (the size calculator). The test owns its
  // rule set; it may be called from one thread at a time.
  static std::function<bool(const std::string&)> pathTest(Services services, const std::string& account,
                                                           const std::string& profile);

  // The eight profile default locations of a home folder.
  static std::vector<std::string> profileDefaultLocations(const std::string& home);
  // "*word*" through escapedPattern; "" for an empty word.
  static std::string patternFor(std::string_view word);

 private:
  // Hashes strings and views alike, so a leading part of a path is looked
  // up without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  struct PrefixList {
    TextSet entries;
    std::vector<bool> lengths;  // lengths[n]: some entry is n bytes long
    void add(const std::string& entry);
    void clear();
    // True when `text` is an entry (looked up only when some entry is as long).
    bool holds(std::string_view text) const {
      return text.size() < lengths.size() && lengths[text.size()] && entries.find(text) != entries.end();
    }
    bool excludes(const std::string& path) const;  // exact entry or below one
  };
  // A fragment pattern as matched: "*text*" with no other wildcard is a
  // case-insensitive search for the text (`fragment`, lower-cased); any
  // other pattern goes to the pattern matcher.
  struct FragmentPattern {
    std::string pattern;
    bool plain = false;
    std::string fragment;
    // The fragment's first byte can be searched for as it is (it has no
    // other case).
    bool firstByteCaseless = false;
  };
  static FragmentPattern compileFragment(const std::string& pattern);
  // `from`: the first byte a match may end beyond (0: anywhere). `searchable`:
  // the plain search may answer for the matcher (searchable(path)).
  static bool matchesFragment(const FragmentPattern& p, std::string_view path, std::size_t from, bool searchable);
  static bool searchable(std::string_view path);
  bool exists(const std::string& path, const struct stat* facts, struct stat& own) const;
  // `parentLength`: the leading bytes already known to hold no match on their own.
  bool matchesPattern(const std::string& path, std::size_t parentLength = 0) const;
  bool shouldExcludeUserFile(const std::string& path, bool exists) const;
  bool shouldExcludeProfileUserDefaultFile(const std::string& path, bool exists) const;
  bool shouldExcludeDefaultFile(const std::string& path) const;
  bool isInsideVolumeFolder(std::string_view path) const;
  bool isVolumeFolder(std::string_view path) const;
  bool rootRecordExcludes(const std::string& path) const;

  Services services_;
  Options options_;
  std::string userName_;
  std::string profileName_;
  std::vector<std::string> volumeFolders_;  // the mount roots at the last load

  Value mDefaultDict_ = Value::makeDictionary({});
  Value mUserDict_ = Value::makeDictionary({});
  Value mprofileUserDefaultDict_ = Value::makeDictionary({});
  Value mUserPartialFilenameDict_ = Value::makeDictionary({});
  std::vector<std::string> mUserPartialFilenameDictEscaped_;
  std::vector<FragmentPattern> fragments_;  // the escaped patterns, compiled
  std::vector<std::string> selectedDefaults_;
  std::vector<bool> selectedDefaultIsVolume_;  // per selected default: a volume folder
  PrefixList userList_;
  PrefixList profileList_;
  PrefixList allDictExcludeRecords_;  // only exact entries are looked up
  bool rootOrStarRecord_ = false;  // "/" or "*" among allDictExcludeRecords_
  bool mShouldExcludeHiddenFile_ = true;
  bool isRootStarInExcludeList_ = false;
  bool allExcludeCount_ = true;
};

}  // namespace tarsel
