/*
 * Decides from a user's stored exclusion settings whether a path stays out of a backup.
 * initializeExcludeDictionary turns the settings into lookup lists, compiled name fragments and a
 * few summary flags; it has to run before the questions are asked, which only read that state.
 * isPathExcluded checks the summary flags, then exact records, then the single tests through
 * shouldConsiderForBackup. isEntryExcluded saves a walk repeated work by building on the parent
 * folder having been kept, and getBackupSetAfterFiltration applies the rules to a list of entries.
 */
#include "daemon/enumeration/TarselOperationFileExcludeController.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/collections/DictionaryExtensions.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace {

Value dictionaryOrEmpty(const Value* v) {
  if (v && v->isDictionary()) return *v;
  return Value::makeDictionary({});
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// lengths[n] says whether some entry is n bytes long, which lets excludes skip set lookups that
// cannot hit; the two members have to change together.
void TarselOperationFileExcludeController::PrefixList::add(const std::string& entry) {
  entries.insert(entry);
  if (lengths.size() <= entry.size()) lengths.resize(entry.size() + 1, false);
  lengths[entry.size()] = true;
}

void TarselOperationFileExcludeController::PrefixList::clear() {
  entries.clear();
  lengths.clear();
}

bool TarselOperationFileExcludeController::PrefixList::excludes(const std::string& path) const {
  if (entries.empty()) return false;
  if (holds(path)) return true;
  // An entry excludes what lies below it: any leading part of the path that
  // ends before a "/" and is itself an entry (only parts as long as some
  // entry are looked up).
  const std::string_view whole(path);
  // With the entry /Users/a/tmp, 12 bytes long, the path /Users/a/tmp/x has slashes at 6, 8 and
  // 12; only 12 is a marked length, and the 12 bytes before it are the entry. /Users/a/tmpfiles
  // has no slash at 12, so it does not match. The loop ends once i passes the longest entry.
  for (std::size_t i = path.find('/', 1); i != std::string::npos && i < lengths.size(); i = path.find('/', i + 1))
    if (lengths[i] && entries.find(whole.substr(0, i)) != entries.end()) return true;
  return false;
}

// Turns a wildcard pattern into lower-case text for a plain search where that is possible, for
// example *a\*B* into a*b. An early return leaves the pattern to the matcher.
TarselOperationFileExcludeController::FragmentPattern TarselOperationFileExcludeController::compileFragment(
    const std::string& pattern) {
  FragmentPattern out;
  out.pattern = pattern;
  // Only "*" text "*", where the text's "\\" escapes stand for the next
  // character and it holds no other wildcard or bracket.
  if (pattern.size() < 2 || pattern.front() != '*' || pattern.back() != '*') return out;
  std::string text;
  std::size_t i = 1;
  const std::size_t end = pattern.size() - 1;
  for (; i < end; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= end) return out;  // the closing "*" would be escaped
      text.push_back(pattern[++i]);
    } else if (c == '*' || c == '?' || c == '[') {
      if (c == '*' && text.empty() && i == 1) continue;  // "**" at the start
      return out;
    } else {
      text.push_back(c);
    }
  }
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.plain = true;
  // A first byte that is not a letter has one form only, so matchesFragment can jump to it with
  // memchr; a letter has to be compared without regard to case.
  out.firstByteCaseless = !text.empty() && !(text[0] >= 'a' && text[0] <= 'z');
  out.fragment = std::move(text);
  return out;
}

// The plain search gives the matcher's answer where the matcher folds case
// byte by byte (a single-byte locale, the daemon's own); in any other locale,
// or for a text with a NUL (which the matcher never matches), the matcher
// decides.
bool TarselOperationFileExcludeController::searchable(std::string_view path) {
  return MB_CUR_MAX == 1 && path.find('\0') == std::string_view::npos;
}

// The first `from` bytes are already known to hold no match. With from 12 and a 9-byte fragment
// the search starts at 4, the first place where a match reaches byte 12, the first new one. The
// matcher branch ignores from and reads the whole path.
bool TarselOperationFileExcludeController::matchesFragment(const FragmentPattern& p, std::string_view path,
                                                           std::size_t from, bool searchable) {
  if (!p.plain || !searchable) return MVUtility::isStringMatchesPattern(path, p.pattern);
  const std::string& f = p.fragment;
  if (f.empty()) return true;
  if (path.size() < f.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const std::size_t last = path.size() - f.size();
  // A match ending within the first `from` bytes lies in those bytes alone.
  for (std::size_t i = from >= f.size() ? from - f.size() + 1 : 0; i <= last; ++i) {
    if (p.firstByteCaseless) {
      // Straight to the next place the first byte is at.
      const void* at = std::memchr(path.data() + i, f[0], last + 1 - i);
      if (!at) return false;
      i = static_cast<std::size_t>(static_cast<const char*>(at) - path.data());
    } else if (lower(path[i]) != f[0]) {
      continue;
    }
    std::size_t k = 1;
    while (k < f.size() && lower(path[i + k]) == f[k]) ++k;
    if (k == f.size()) return true;
  }
  return false;
}

TarselOperationFileExcludeController::TarselOperationFileExcludeController(Services services)
    : services_(std::move(services)) {}

TarselOperationFileExcludeController::TarselOperationFileExcludeController(Services services, Options options)
    : services_(std::move(services)), options_(std::move(options)) {}

// The returned test owns its rules through the shared pointer and keeps the settings as they were
// read here. The names are set first because the initializer looks things up by them.
std::function<bool(const std::string&)> TarselOperationFileExcludeController::pathTest(Services services,
                                                                                     const std::string& account,
                                                                                     const std::string& profile) {
  auto rules = std::make_shared<TarselOperationFileExcludeController>(std::move(services));
  rules->setUserName(account);
  rules->setProfileName(profile);
  rules->initializeExcludeDictionary();
  return [rules](const std::string& path) { return rules->isPathExcluded(path); };
}

std::vector<std::string> TarselOperationFileExcludeController::profileDefaultLocations(const std::string& home) {
  return {home + "/Library/Caches",
          home + "/Library/Cookies",
          home + "/Library/VoiceTrigger/SAT",
          home + "/Library/Containers/com.apple.mail/Data/DataVaults",
          home + "/Library/Logs",
          home + "/Library/Saved Application State",
          "/Library/Caches",
          "/Library/Logs"};
}

std::string TarselOperationFileExcludeController::patternFor(std::string_view word) {
  if (word.empty()) return "";
  return MervoExtension::escapedPattern(word);
}

// The home folder is found by profileName_, while the settings inside its file are looked up by
// userName_. Without a home or a readable file an empty value is passed on, and the lists are then
// built from the built-in defaults alone.
void TarselOperationFileExcludeController::initializeExcludeDictionary() {
  std::string home;
  if (services_.accounts) home = services_.accounts->homeOf(profileName_).value_or("");
  Value file;
  if (!home.empty()) {
    const std::string path = fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {home});
    if (auto read = UserFiles::readPlist(path)) file = std::move(*read);
  }
  initializeExcludeDictionary(file, home);
}

// Replaces the lists and flags of an earlier run. The order of steps matters: stored lists are
// completed before unselected entries are filtered out, and the volume folders are known before
// the default entries are classed by isVolumeFolder.
void TarselOperationFileExcludeController::initializeExcludeDictionary(const Value& settingsFile,
                                                                       const std::string& homeFolder) {
  const Value* member = settingsFile.isDictionary() ? settingsFile.get(userName_) : nullptr;
  if (member && !member->isDictionary()) member = nullptr;

  volumeFolders_.clear();
  if (services_.mounts)
    for (std::string root : services_.mounts->mountRoots()) {
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (!root.empty()) volumeFolders_.push_back(std::move(root));
    }

  mDefaultDict_ = dictionaryOrEmpty(member ? member->get("Default Exclusion") : nullptr);
  mUserDict_ = dictionaryOrEmpty(member ? member->get("User specified Exclusion") : nullptr);
  const Value* profile = member ? member->get("User Profile Default Exclusion") : nullptr;
  if (!options_.profileDefaults) {
    mprofileUserDefaultDict_ = Value::makeDictionary({});
  } else if (profile) {
    mprofileUserDefaultDict_ = dictionaryOrEmpty(profile);
  } else {
    mprofileUserDefaultDict_ = Value::makeDictionary({});
    for (const auto& location : profileDefaultLocations(homeFolder)) mprofileUserDefaultDict_.set(location, Value(true));
    // A user-list entry that is one of the eight moves to the profile list
    // with its value, selected or not.
    for (const auto& location : profileDefaultLocations(homeFolder)) {
      // Taking over the stored value matters: a location stored as unselected overwrites the true
      // set above, and the filter below then drops it from the profile list.
      if (const Value* v = mUserDict_.get(location)) {
        mprofileUserDefaultDict_.set(location, *v);
        mUserDict_.erase(location);
      }
    }
  }
  mUserPartialFilenameDict_ = dictionaryOrEmpty(member ? member->get("Partial File Exclusion") : nullptr);
  if (options_.addedPatterns) {
    // Only an absent word is added, so a stored choice for it stands. This has to come before the
    // filter, or a word the filter removed would look absent and return as selected.
    if (!mUserPartialFilenameDict_.contains(".previous")) mUserPartialFilenameDict_.set(".previous", Value(1));
    if (!mUserPartialFilenameDict_.contains("Cloud-Drive")) mUserPartialFilenameDict_.set("Cloud-Drive", Value(1));
  }

  DictionaryExtensions::filterUnselectedEntries(mUserPartialFilenameDict_);
  DictionaryExtensions::filterUnselectedEntries(mUserDict_);
  DictionaryExtensions::filterUnselectedEntries(mprofileUserDefaultDict_);

  mUserPartialFilenameDictEscaped_.clear();
  fragments_.clear();
  for (const auto& [word, value] : mUserPartialFilenameDict_.dictionary()) {
    std::string pattern = patternFor(word);
    if (pattern.empty()) continue;
    fragments_.push_back(compileFragment(pattern));
    mUserPartialFilenameDictEscaped_.push_back(std::move(pattern));
  }

  const Value* hidden = member ? member->get("enableExcludeHiddenFilesKey") : nullptr;
  mShouldExcludeHiddenFile_ = options_.excludeHiddenFiles.value_or(hidden ? hidden->asBool(true) : true);

  // Preparing the rules also creates a folder on disk, but only for a name that passes the check
  // and at an absolute path. A failed creation is ignored, as the exclusion lists do not depend on
  // it.
  if (UserFiles::isNameComponent(userName_)) {
    const std::string folder = fillPlaceholders(MVLocalizedString("InteractiveBackupFolderPath"), {userName_});
    if (!folder.empty() && folder.front() == '/') {
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
    }
  }

  const auto& partial = mUserPartialFilenameDict_.dictionary();
  const auto& profileDict = mprofileUserDefaultDict_.dictionary();
  const auto& user = mUserDict_.dictionary();
  auto has = [](const Value::Dictionary& d, std::string_view key) { return d.find(key) != d.end(); };
  isRootStarInExcludeList_ = has(partial, "/") || has(partial, "*") || has(partial, "*.*") || has(profileDict, "/") ||
                             has(profileDict, "*") || has(profileDict, "*.*") || has(user, "/") || has(user, "*");

  allDictExcludeRecords_.clear();
  selectedDefaults_.clear();
  selectedDefaultIsVolume_.clear();
  // mDefaultDict_ does not go through the filter above, so its unselected entries are passed over
  // here. The two selectedDefault vectors share their index and have to grow together.
  for (const auto& [path, value] : mDefaultDict_.dictionary())
    if (value.asBool(false)) {
      allDictExcludeRecords_.add(path);
      selectedDefaults_.push_back(path);
      selectedDefaultIsVolume_.push_back(isVolumeFolder(path));
    }
  userList_.clear();
  profileList_.clear();
  for (const auto& [path, value] : profileDict) {
    allDictExcludeRecords_.add(path);
    profileList_.add(path);
  }
  for (const auto& [path, value] : user) {
    allDictExcludeRecords_.add(path);
    userList_.add(path);
  }
  for (const auto& [word, value] : partial) allDictExcludeRecords_.add(word);
  // A "/" or "*" from the user, profile or partial list has already set isRootStarInExcludeList_,
  // which is tested first, so this flag makes a difference for the default list. There a "/"
  // excludes what lies outside the volume folders and leaves those to the later tests.
  rootOrStarRecord_ = allDictExcludeRecords_.holds("/") || allDictExcludeRecords_.holds("*");

  // True means there is nothing to exclude: isPathExcluded, isEntryExcluded and the batch filter
  // then keep what they are given, without running the hidden-file or profile tests. An unselected
  // default entry is enough to make it false, as mDefaultDict_ is counted unfiltered.
  allExcludeCount_ = mDefaultDict_.dictionary().empty() && user.empty() && partial.empty();
}

bool TarselOperationFileExcludeController::isVolumeFolder(std::string_view path) const {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::find(volumeFolders_.begin(), volumeFolders_.end(), path) != volumeFolders_.end();
}

// The root volume "/" is passed over because it would make any absolute path count as inside. The
// byte after the root has to be a slash, so /Volumes/AB is not inside /Volumes/A.
bool TarselOperationFileExcludeController::isInsideVolumeFolder(std::string_view path) const {
  for (const auto& root : volumeFolders_) {
    if (root == "/") continue;
    if (path.size() >= root.size() && path.substr(0, root.size()) == root &&
        (path.size() == root.size() || path[root.size()] == '/'))
      return true;
  }
  return false;
}

bool TarselOperationFileExcludeController::rootRecordExcludes(const std::string& path) const {
  if (allDictExcludeRecords_.holds(path)) return true;
  if (rootOrStarRecord_ && !isInsideVolumeFolder(path)) return true;
  return false;
}

bool TarselOperationFileExcludeController::isPathExcluded(const std::string& path, const struct stat* facts) const {
  if (allExcludeCount_) return false;
  if (isRootStarInExcludeList_) return true;
  if (rootRecordExcludes(path)) return true;
  return !shouldConsiderForBackup(path, facts);
}

// Valid only for a path whose parent folder was tested against these same rules and kept; for any
// other path the shortened tests could miss an exclusion further up.
bool TarselOperationFileExcludeController::isEntryExcluded(const std::string& path, std::size_t parentLength,
                                                           const struct stat& facts) const {
  if (allExcludeCount_) return false;
  if (isRootStarInExcludeList_) return true;
  if (rootRecordExcludes(path)) return true;
  // The folder was kept: no fragment, hidden mark or carriage return lies in
  // its path alone, no listed folder is it or above it, and no plain default
  // prefix as long as its path or shorter begins it (outside the volume
  // folders, which hold what lies below them too). What is left looks at the
  // bytes after the folder's path, and at the whole path for the rest.
  if (parentLength > path.size()) parentLength = 0;
  if (matchesPattern(path, parentLength) || userList_.holds(path)) return true;
  // One byte is taken back for a folder whose path ends in a slash: below "/" the length is 1, yet
  // the "/." of "/.cache" starts at 0.
  const std::size_t hiddenFrom = parentLength > 0 ? parentLength - 1 : 0;
  if (mShouldExcludeHiddenFile_ && path.find("/.", hiddenFrom) != std::string::npos) return true;
  const bool insideVolumes = isInsideVolumeFolder(path);
  for (std::size_t i = 0; i < selectedDefaults_.size(); ++i) {
    const std::string& entry = selectedDefaults_[i];
    if (selectedDefaultIsVolume_[i] && trimmed(entry) == trimmed(path)) return true;
    // With the folder /Users/a, 8 bytes, the entry /Users is skipped because it would have
    // excluded that folder already, while /Users/a/tm is compared. A path outside the volume
    // folders has its parent outside them too, so the parent did face this test.
    if (!insideVolumes && entry.size() > parentLength && path.compare(0, entry.size(), entry) == 0) return true;
  }
  if (profileList_.holds(path)) return true;
  const bool hasReturn = path.find('\r', parentLength) != std::string::npos;
  // Links and sockets are kept only when the path has this text in it; the whole path is searched
  // because the folder's part may be what holds it.
  if (S_ISLNK(facts.st_mode) || S_ISSOCK(facts.st_mode)) return !contains(path, "Backups.backupdb") || hasReturn;
  return hasReturn;
}

// Facts handed in spare a system call. lstat describes a link itself and not its target, which the
// link tests need.
bool TarselOperationFileExcludeController::exists(const std::string& path, const struct stat* facts,
                                                  struct stat& own) const {
  if (facts) {
    own = *facts;
    return true;
  }
  return ::lstat(path.c_str(), &own) == 0;
}

// True means keep. A path that does not exist passes the fragment, user-list, profile and link
// tests and can only fall to the hidden, default and carriage-return ones.
bool TarselOperationFileExcludeController::shouldConsiderForBackup(const std::string& path,
                                                                   const struct stat* facts) const {
  struct stat st{};
  const bool present = exists(path, facts, st);
  if (shouldExcludeUserFile(path, present) || shouldExcludeHiddenFile(path) || shouldExcludeDefaultFile(path) ||
      shouldExcludeProfileUserDefaultFile(path, present))
    return false;
  const bool hasReturn = contains(path, "\r");
  if (present && (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)))
    return contains(path, "Backups.backupdb") && !hasReturn;
  return !hasReturn;
}

bool TarselOperationFileExcludeController::matchesPattern(const std::string& path, std::size_t parentLength) const {
  if (fragments_.empty()) return false;
  const bool plainSearch = searchable(path);
  for (const auto& pattern : fragments_)
    if (matchesFragment(pattern, path, parentLength, plainSearch)) return true;
  return false;
}

// A selected entry excludes itself and everything below it. (An entry that is
// not an existing folder stands for its parent folder only when that parent is
// itself a selected entry, which the same test already covers: a path that
// exists and lies below an entry has that entry as an existing folder.)
bool TarselOperationFileExcludeController::shouldExcludeUserFile(const std::string& path, bool present) const {
  if (!present) return false;
  if (matchesPattern(path)) return true;
  return userList_.excludes(path);
}

bool TarselOperationFileExcludeController::shouldExcludeProfileUserDefaultFile(const std::string& path,
                                                                               bool present) const {
  if (!present) return false;
  // The match patterns already ran in the user test, which comes first.
  return profileList_.excludes(path);
}

bool TarselOperationFileExcludeController::shouldExcludeHiddenFile(const std::string& path) const {
  return mShouldExcludeHiddenFile_ && contains(path, "/.");
}

// A default entry that is a volume folder excludes just that folder's own path, with or without a
// trailing slash. Paths inside a volume folder do not face the prefix test, so listing /Volumes/X
// does not exclude /Volumes/X/a here.
bool TarselOperationFileExcludeController::shouldExcludeDefaultFile(const std::string& path) const {
  const bool insideVolumes = isInsideVolumeFolder(path);
  for (std::size_t i = 0; i < selectedDefaults_.size(); ++i) {
    const std::string& entry = selectedDefaults_[i];
    if (selectedDefaultIsVolume_[i] && trimmed(entry) == trimmed(path)) return true;
    // A plain text prefix on purpose: an entry /tmp also covers /tmpfiles.
    if (!insideVolumes && path.compare(0, entry.size(), entry) == 0) return true;
  }
  return false;
}

bool TarselOperationFileExcludeController::shouldExcludeSymbolicLink(const std::string& path,
                                                                     const struct stat* facts) const {
  struct stat st{};
  if (!exists(path, facts, st)) return false;
  return S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool TarselOperationFileExcludeController::fileIsInvisible(const std::string&) const { return false; }

// Judges by the path's text alone, without the exclusion lists. With hidden files excluded a
// leading dot is enough; otherwise only certain dot names count. The endsWith tests are plain
// suffixes, so a file called MySpotlight matches too.
bool TarselOperationFileExcludeController::shouldExcludeFile(const std::string& path) const {
  const std::string_view name = lastComponent(path);
  if (mShouldExcludeHiddenFile_) {
    if (!name.empty() && name.front() == '.') return true;
  } else {
    if (name.substr(0, 2) == ".~" || endsWith(path, ".DS_Store") || endsWith(path, "..namedfork/rsrc")) return true;
  }
  return contains(name, ".sb-") || endsWith(path, "Icon\r") || fileIsInvisible(path) || endsWith(path, "Spotlight");
}

// Keeps the order of the entries. For A, B, A with B excluded it returns A, lists B in paths and
// counts one repeat. With nothing to exclude the list comes back unchanged, repeats included; when
// everything is excluded only wholeBatch is set and no single paths are listed.
std::vector<std::string> TarselOperationFileExcludeController::getBackupSetAfterFiltration(
    const std::vector<std::string>& entries, Skipped* skipped) const {
  if (allExcludeCount_) return entries;
  std::vector<std::string> kept;
  if (isRootStarInExcludeList_) {
    if (skipped && !entries.empty()) skipped->wholeBatch = true;
    return kept;
  }
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    // A repeat is decided by its first occurrence: dropped, counted once as a repeat.
    if (!seen.insert(entry).second) {
      if (skipped) ++skipped->repeats;
      continue;
    }
    if (rootRecordExcludes(entry) || !shouldConsiderForBackup(entry)) {
      if (skipped) skipped->paths.push_back(entry);
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

}  // namespace tarsel
