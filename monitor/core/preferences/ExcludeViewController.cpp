/*
 * Edits two tables of exclusion rows and keeps the stored settings and the main application in
 * step with them. loadView resets the tables and registers the observer; loadExcludeSet then fills
 * them from the user defaults. A user's edit changes the rows in memory, calls onChanged, posts a
 * notification and saves, though the order varies by method. Changes that arrive from the main
 * application take the same path without the posting. Rows are addressed by index, so an index is
 * good only until the table is next sorted, added to or erased from.
 */
#include "monitor/core/preferences/ExcludeViewController.h"

#include <sys/stat.h>

#include <algorithm>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/RequireLoop.h"
#include "foundation/users/User.h"
#include "foundation/utils/FoldedText.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"

namespace tarsel::monitor {

namespace {

// The name a new partial row starts with. Rows are searched for this exact text to decide whether
// another may be added, so changing it affects placeholders already stored.
constexpr const char* kNewItem = "New Item";

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

long stateOf(const Value& v) { return v.asInteger(1) != 0 ? 1 : 0; }

// Empty text counts as blank too. The characters are taken as unsigned because isspace is
// undefined for negative values, which bytes of non-ASCII text can have.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

ExcludeViewController::ExcludeViewController(PreferenceServices services) : services_(std::move(services)) {
  (void)requireLoop(services_.loop, "ExcludeViewController");
}

ExcludeViewController::~ExcludeViewController() {
  *alive_ = false;
  if (observer_ && services_.notifications) services_.notifications->removeObserver(observer_);
}

// This list does more than seed a first load: a row whose name is in it cannot be switched or
// removed, and saveExcludePreference uses it to choose the dictionary a row is stored in.
const std::vector<std::string>& ExcludeViewController::defaultExclusions() {
  static const std::vector<std::string> kDefaults = {
      "/Desktop DB", "/Desktop DF", "/Network", "/Temporary Items", "/TheVolumeSettingsFolder", "/Trash",
      "/Volumes",    "/automount",  "/bin",     "/cores",           "/dev",                     "/etc",
      "/home",       "/net",        "/mach",    "/mach.sym",        "/mach_kernel",             "/mach_kernel.ctfsys",
      "/private",    "/sbin",       "/tmp",     "/usr",             "/var",                     "/System"};
  return kDefaults;
}

// The order matters: loadExcludeSet uses the names at index 1 and 2 as its markers and picks the
// others by index as well.
std::vector<std::string> ExcludeViewController::defaultPartialNames() const {
  const std::string a = MVLocalizedString("ApplicationName");
  return {a + "Local", a + "forMac", a + "-Sync", a + " Downloads"};
}

std::string ExcludeViewController::account() const { return User::sharedUser().UserName(); }

// stat follows symbolic links, so a link to a folder counts as a folder. A path that does not
// exist does not.
bool ExcludeViewController::isFolder(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ExcludeViewController::loadView() {
  partialDefaults_ = defaultPartialNames();
  exclusions_.clear();
  partials_.clear();
  if (!services_.notifications || observer_) return;
  RunLoop* loop = services_.loop;
  std::weak_ptr<bool> alive = alive_;
  observer_ = services_.notifications->addObserver(
      MVLocalizedString("AddRemoveFileToExclude"), [this, loop, alive](const DistributedNotification& n) {
        // The user info is copied into the task because the notification is only lent to this
        // callback, while the task runs later on the loop.
        loop->post([this, alive, info = n.userInfo] {
          if (auto a = alive.lock(); a && *a) addRemoveFileToExclude(info);
        });
      });
}

void ExcludeViewController::loadExcludeSet() {
  // The marker checks below index this list, so it must hold its four names even when loadView has
  // not run.
  if (partialDefaults_.empty()) partialDefaults_ = defaultPartialNames();
  const std::string path = userDefaultsPath(services_.home);
  const std::string user = account();
  Value defaults = readDictionaryAt(path).value_or(Value::makeDictionary());

  // 1. A first load stores the 24 defaults, switched on.
  Value* mine = user.empty() ? nullptr : defaults.get(user);
  // An account dictionary that exists but lacks this one member also counts as a first load. Its
  // other members are copied over, so settings such as the cleanup values survive.
  if (!user.empty() && (!mine || !mine->isDictionary() || !mine->contains("Default Exclusion"))) {
    Value stored = Value::makeDictionary();
    for (const auto& p : defaultExclusions()) stored.set(p, Value(1));
    Value own = mine && mine->isDictionary() ? *mine : Value::makeDictionary();
    own.set("Default Exclusion", std::move(stored));
    defaults.set(user, std::move(own));
    (void)writeOwnPlist(path, defaults);
    // Looked up again because the account's entry has just been replaced, or created where mine
    // was null.
    mine = defaults.get(user);
  }

  // 2. Path rows.
  const Value* hidden = defaults.get("enableExcludeHiddenFilesKey");
  excludeHidden_ = hidden ? hidden->asBool(true) : true;
  exclusions_.clear();
  if (mine && mine->isDictionary()) {
    Value defaultSet = mine->get("Default Exclusion") && mine->get("Default Exclusion")->isDictionary()
                           ? *mine->get("Default Exclusion")
                           : Value::makeDictionary();
    // Settings stored without "/System" gain it here, switched on, and the save at the end makes
    // that permanent.
    if (!defaultSet.contains("/System")) defaultSet.set("/System", Value(1));
    for (const auto& [name, state] : defaultSet.dictionary())
      exclusions_.emplace_back(name, stateOf(state), !isFolder(name));
    if (const Value* added = mine->get("User specified Exclusion"); added && added->isDictionary())
      for (const auto& [name, state] : added->dictionary()) exclusions_.emplace_back(name, stateOf(state), !isFolder(name));
  }
  sortExclusions();

  // 3. Partial rows; the four defaults join when neither of the two marker
  // names is stored.
  partials_.clear();
  // Finding either marker means the defaults were stored before, so the list is taken as it is. If
  // only "foo" is stored, its row is followed by the four defaults; with nothing stored, the
  // defaults are the whole table.
  bool hasMarker = false;
  if (mine && mine->isDictionary())
    if (const Value* stored = mine->get("Partial File Exclusion"); stored && stored->isDictionary())
      for (const auto& [name, state] : stored->dictionary()) {
        partials_.emplace_back(name, stateOf(state), true);
        if (name == partialDefaults_[1] || name == partialDefaults_[2]) hasMarker = true;
      }
  if (!hasMarker)
    for (const std::string& name : {partialDefaults_[1], partialDefaults_[2], partialDefaults_[0], partialDefaults_[3]})
      partials_.emplace_back(name, 1, true);
  // A placeholder stored by an earlier save keeps adding switched off until it is renamed or
  // removed.
  partialAddEnabled_ = std::none_of(partials_.begin(), partials_.end(),
                                    [](const SourceListNode& n) { return n.name() == kNewItem; });
  changed();
  // 4.
  saveExcludePreference();
}

void ExcludeViewController::saveExcludePreference() {
  const std::string user = account();
  if (user.empty()) return;
  const std::string path = userDefaultsPath(services_.home);
  Value defaults = readDictionaryAt(path).value_or(Value::makeDictionary());
  // loadExcludeSet reads the switch back from this top-level member, not from the account's copy
  // set below.
  defaults.set("enableExcludeHiddenFilesKey", Value(excludeHidden_));
  Value defaultSet = Value::makeDictionary();
  Value added = Value::makeDictionary();
  // The dictionary is chosen by name, not by where the row was read from: "/tmp" goes to the
  // defaults, "/Users/a" to the user's own.
  for (const auto& row : exclusions_)
    (contains(defaultExclusions(), row.name()) ? defaultSet : added).set(row.name(), Value(row.state()));
  Value partial = Value::makeDictionary();
  for (const auto& row : partials_) partial.set(row.name(), Value(row.state()));
  const Value* existing = defaults.get(user);
  Value own = existing && existing->isDictionary() ? *existing : Value::makeDictionary();
  own.set("Default Exclusion", std::move(defaultSet));
  own.set("User specified Exclusion", std::move(added));
  own.set("Partial File Exclusion", std::move(partial));
  // The daemon's exclusion rules read the switch inside the account's
  // dictionary: it is stored there as well, so the choice takes effect.
  own.set("enableExcludeHiddenFilesKey", Value(excludeHidden_));
  defaults.set(user, std::move(own));
  (void)writeOwnPlist(path, defaults);
}

// Must run before onChanged, so that the window's row numbers match the order held here.
void ExcludeViewController::sortExclusions() {
  std::stable_sort(exclusions_.begin(), exclusions_.end(),
                   [](const SourceListNode& a, const SourceListNode& b) { return a.compare(b) < 0; });
}

void ExcludeViewController::changed() {
  if (onChanged) onChanged();
}

// The object name doubles as the key of the payload. A failed post is only traced, and callers go
// on to save, so the stored settings can be ahead of what the main application knows.
void ExcludeViewController::post(const std::string& object, const Value& payload) {
  if (!services_.notifications) return;
  Value info = Value::makeDictionary();
  info.set(object, payload);
  if (Status s = services_.notifications->post(MVLocalizedString("MainAppAddRemoveFileToExclude"), object, info); !s)
    preferencesTrace("Preferences: exclusion notice not sent: " + s.message());
}

// A row out of range gives false, so a false result does not prove that the row exists; callers
// check the range themselves.
bool ExcludeViewController::isDefaultRow(Table table, std::size_t row) const {
  if (table == Table::Exclusion)
    return row < exclusions_.size() && contains(defaultExclusions(), exclusions_[row].name());
  return row < partials_.size() && contains(partialDefaults_, partials_[row].name());
}

void ExcludeViewController::toggleCheckBoxState(Table table, std::size_t row) {
  // A default path's check box cannot change (a default partial name's can:
  // only its name is fixed).
  if (table == Table::Exclusion && isDefaultRow(table, row)) return;
  if (table == Table::Exclusion) {
    if (row >= exclusions_.size()) return;
    SourceListNode& node = exclusions_[row];
    // Announced from the state before the flip: a row at 1 is being switched off, hence "Remove"
    // with a plain string, while "add" carries a list, here of one path.
    if (node.state() == 1)
      post("Remove", Value(node.name()));
    else
      post("add", Value::makeArray({Value(node.name())}));
    node.setState(node.state() == 1 ? 0 : 1);
    changed();
    saveExcludePreference();
    return;
  }
  if (row >= partials_.size()) return;
  // Flipped before the announcement, because the set sent is built from the rows' current states.
  partials_[row].setState(partials_[row].state() == 1 ? 0 : 1);
  changed();
  sendPartialExcludeSetToMainApp();
  saveExcludePreference();
}

void ExcludeViewController::openPanelDidEnd(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  addToExclusionList(paths);
  sortExclusions();
  changed();
  Value list = Value::makeArray();
  for (const auto& p : paths) list.push(Value(p));
  // The notice carries the paths as they were chosen, including one that only switched an existing
  // row on.
  post("add", list);
  saveExcludePreference();
}

void ExcludeViewController::addToExclusionList(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    // A listed row that matches (case and accents ignored; "*" and "?" of the
    // path as wildcards) is switched on instead of listed twice.
    auto it = std::find_if(exclusions_.begin(), exclusions_.end(), [&](const SourceListNode& n) {
      return isLikeMatchIgnoringCaseAndAccents(n.name(), path);
    });
    if (it != exclusions_.end()) {
      // A matching default row keeps its state but still counts as listed. Adding "/TMP" matches
      // "/tmp", so nothing is switched and no second row appears.
      if (!contains(defaultExclusions(), it->name())) it->setState(1);
      continue;
    }
    exclusions_.emplace_back(path, 1, !isFolder(path));
  }
}

void ExcludeViewController::removeFilesFromExclusionList(std::size_t row) {
  if (row >= exclusions_.size() || isDefaultRow(Table::Exclusion, row)) return;
  // Posted before the erase, while the row still holds the name to send.
  post("Remove", Value(exclusions_[row].name()));
  exclusions_.erase(exclusions_.begin() + static_cast<std::ptrdiff_t>(row));
  changed();
  saveExcludePreference();
}

void ExcludeViewController::addPartialPathToExclusionList() {
  if (!partialAddEnabled_) return;
  partials_.emplace_back(kNewItem, 1, true);
  partialAddEnabled_ = false;
  changed();
  // Partial rows are not sorted, so the new one is the last. onChanged has run by now, so the
  // window can already know the row it is asked to edit.
  if (onEditPartialRow) onEditPartialRow(partials_.size() - 1);
  saveExcludePreference();
  sendPartialExcludeSetToMainApp();
}

void ExcludeViewController::setPartialName(std::size_t row, const std::string& typed) {
  if (row >= partials_.size()) return;
  if (!isDefaultRow(Table::Partial, row) && !isBlank(typed)) partials_[row].setName(typed);
  // Worked out again from the rows, since the new name can go either way: renaming the placeholder
  // to "foo" allows adding again, and typing "New Item" into another row blocks it.
  partialAddEnabled_ = std::none_of(partials_.begin(), partials_.end(),
                                    [](const SourceListNode& n) { return n.name() == kNewItem; });
  changed();
  sendPartialExcludeSetToMainApp();
  saveExcludePreference();
}

void ExcludeViewController::removePartialPathFromExclusionList(std::size_t row) {
  if (row >= partials_.size() || isDefaultRow(Table::Partial, row)) return;
  // Has to be checked before the erase, after which the index means another row or none.
  if (partials_[row].name() == kNewItem) partialAddEnabled_ = true;
  partials_.erase(partials_.begin() + static_cast<std::ptrdiff_t>(row));
  changed();
  saveExcludePreference();
  sendPartialExcludeSetToMainApp();
}

void ExcludeViewController::deleteItemFromTableView(Table table, std::optional<std::size_t> selected) {
  if (!selected || isDefaultRow(table, *selected)) return;
  if (table == Table::Exclusion)
    removeFilesFromExclusionList(*selected);
  else
    removePartialPathFromExclusionList(*selected);
}

void ExcludeViewController::setExcludeHidden(bool on) {
  excludeHidden_ = on;
  saveExcludePreference();
}

// Incoming changes use lower-case "add" and "remove", each with a single string, unlike the
// outgoing "Remove" and the outgoing list under "add". If both are present, "add" wins. Anything
// else returns without a save.
void ExcludeViewController::addRemoveFileToExclude(const Value& userInfo) {
  if (!userInfo.isDictionary()) return;
  if (const Value* add = userInfo.get("add"); add && add->isString()) {
    addToExclusionList({add->string()});
    sortExclusions();
  } else if (const Value* remove = userInfo.get("remove"); remove && remove->isString()) {
    // Removal needs the exact name; the looser matching of addToExclusionList could hit a
    // different row.
    auto it = std::find_if(exclusions_.begin(), exclusions_.end(),
                           [&](const SourceListNode& n) { return n.name() == remove->string(); });
    if (it != exclusions_.end() && !contains(defaultExclusions(), it->name())) exclusions_.erase(it);
  } else {
    return;
  }
  changed();
  saveExcludePreference();
}

std::vector<std::string> ExcludeViewController::partialExcludeSet() const {
  std::vector<std::string> out;
  for (const auto& row : partials_)
    if (row.state() == 1 && !row.name().empty()) out.push_back(MervoExtension::escapedPattern(row.name()));
  return out;
}

// Sends the whole set rather than the difference, so switching the last pattern off sends an empty
// list.
void ExcludeViewController::sendPartialExcludeSetToMainApp() {
  Value list = Value::makeArray();
  for (auto& p : partialExcludeSet()) list.push(Value(std::move(p)));
  post("PartialExcludeSet", list);
}

bool ExcludeViewController::removeButtonEnabled(Table table, std::optional<std::size_t> selected) const {
  const std::size_t size = table == Table::Exclusion ? exclusions_.size() : partials_.size();
  // The range test is needed as well, because isDefaultRow answers false for a selection past the
  // end.
  return selected && *selected < size && !isDefaultRow(table, *selected);
}

bool ExcludeViewController::validateMenuItem(MenuItem item, std::optional<std::size_t> exclusionSelection,
                                             std::optional<std::size_t> partialSelection) const {
  switch (item) {
    case MenuItem::RemoveExclusion: return removeButtonEnabled(Table::Exclusion, exclusionSelection);
    case MenuItem::RemovePartial: return removeButtonEnabled(Table::Partial, partialSelection);
    case MenuItem::AddPaths: return true;
    case MenuItem::AddPartial: return partialAddEnabled_;
    case MenuItem::Other: return false;
  }
  return false;
}

}  // namespace tarsel::monitor
