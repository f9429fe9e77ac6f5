/*
 * Keeps the advanced pane's cleanup values and Time Machine rows in memory and writes each edit
 * through to disk. The cleanup values go into the account's dictionary of the user defaults, the
 * ticks into a separate list of paths. initialize must run before loadPrefrences, because it puts
 * the default numbers back and empties the rows. Mount changes found by the timer and incoming
 * notifications both end in loadTimeMachineBackupSet, which rebuilds the rows and calls onChanged.
 */
#include "monitor/core/preferences/AdvanceViewController.h"

#include <algorithm>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/RequireLoop.h"
#include "foundation/users/User.h"
#include "foundation/utils/MVUtility.h"
#include "monitor/core/MonitorFiles.h"

namespace tarsel::monitor {

namespace {

std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/Volumes/B/Backups" gives "/Volumes/B". A path directly under the root, such as "/B", and a
// name without a slash both give "/".
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AdvanceViewController::AdvanceViewController(PreferenceServices services) : services_(std::move(services)) {
  (void)requireLoop(services_.loop, "AdvanceViewController");
}

// The flag is cleared first, so a task already posted to the loop finds it false and leaves the
// destroyed object alone.
AdvanceViewController::~AdvanceViewController() {
  *alive_ = false;
  if (volumeTimer_) services_.loop->invalidateTimer(volumeTimer_);
  if (observer_ && services_.notifications) services_.notifications->removeObserver(observer_);
}

void AdvanceViewController::initialize() {
  mPercentageOfFiles_ = 5;
  mNumberOfDays_ = 30;
  mTimeMachineVolumes_.clear();
  // A repeated call resets the values above but keeps the existing observer, so one notification
  // does not cause two reloads.
  if (!services_.notifications || observer_) return;
  RunLoop* loop = services_.loop;
  std::weak_ptr<bool> alive = alive_;
  observer_ = services_.notifications->addObserver(MVLocalizedString("MonitorTimeMachineFileBackup"),
                                                   [this, loop, alive](const DistributedNotification&) {
                                                  // The reload is posted so that it runs on the loop.
                                                  // The flag is tested when the task runs, since the
                                                  // object may be gone by then.
                                                  loop->post([this, alive] {
                                                    if (auto a = alive.lock(); a && *a) loadTimeMachineBackupSet();
                                                  });
                                                });
}

std::set<std::string> AdvanceViewController::readVolumes() const {
  std::set<std::string> out;
  if (services_.mounts)
    for (const auto& v : services_.mounts->volumes()) out.insert(v.mountPoint);
  return out;
}

void AdvanceViewController::monitorVolumes() {
  // The baseline is read before the timer starts, so a tick reloads the rows only after a later
  // mount change. The first filling of the rows is left to loadPrefrences.
  knownVolumes_ = readVolumes();
  RunLoop& loop = *services_.loop;
  if (volumeTimer_) loop.invalidateTimer(volumeTimer_);
  std::weak_ptr<bool> alive = alive_;
  volumeTimer_ = loop.scheduleTimer(kVolumePoll, true, [this, alive] {
    if (auto a = alive.lock(); a && *a) volumesChanged();
  });
}

void AdvanceViewController::volumesChanged() {
  auto now = readVolumes();
  if (now == knownVolumes_) return;
  knownVolumes_ = std::move(now);
  loadTimeMachineBackupSet();
}

bool AdvanceViewController::isStorageServiceAccount() const { return User::sharedUser().isVexloUser(); }

void AdvanceViewController::changed() {
  if (onChanged) onChanged();
}

void AdvanceViewController::loadPrefrences() {
  const std::string user = User::sharedUser().UserName();
  const Value defaults = readDictionaryAt(userDefaultsPath(services_.home)).value_or(Value::makeDictionary());
  const Value* mine = user.empty() ? nullptr : defaults.get(user);
  const Value own = mine && mine->isDictionary() ? *mine : Value::makeDictionary();
  automaticSync_ = own.boolFor("AutomaticSync");
  if (isStorageServiceAccount() && !user.empty()) {
    mNumberOfDays_ = static_cast<long>(own.integerFor("mNumberOfDays", 0));
    mPercentageOfFiles_ = static_cast<long>(own.integerFor("mPercentageOfFiles", 0));
    // A missing number was read as 0 above, so it ends up as the default too, and the save below
    // then stores 30 or 5.
    if (mNumberOfDays_ == 0) mNumberOfDays_ = 30;
    if (mPercentageOfFiles_ == 0) mPercentageOfFiles_ = 5;
  }
  loadTimeMachineBackupSet();
  savePreferences();
}

void AdvanceViewController::savePreferences() {
  const std::string user = User::sharedUser().UserName();
  if (user.empty()) return;
  const std::string path = userDefaultsPath(services_.home);
  // The file is read again and only this pane's members are replaced in a copy of the account's
  // dictionary. Writing from an older reading would undo what the exclusions pane has saved since.
  Value defaults = readDictionaryAt(path).value_or(Value::makeDictionary());
  const Value* mine = defaults.get(user);
  Value own = mine && mine->isDictionary() ? *mine : Value::makeDictionary();
  own.set("AutomaticSync", Value(automaticSync_));
  if (isStorageServiceAccount()) {
    own.set("mNumberOfDays", Value(mNumberOfDays_));
    own.set("mPercentageOfFiles", Value(mPercentageOfFiles_));
  }
  defaults.set(user, std::move(own));
  (void)writeOwnPlist(path, defaults);
}

void AdvanceViewController::automaticSync(bool on) {
  automaticSync_ = on;
  changed();
  savePreferences();
}

// For an account that is not a storage-service account the number changes in memory only, because
// savePreferences leaves it out.
void AdvanceViewController::NumberOfDaysDidChange(long days) {
  mNumberOfDays_ = days;
  savePreferences();
}

void AdvanceViewController::PercentageOfFilesDidChange(long percent) {
  mPercentageOfFiles_ = percent;
  savePreferences();
}

std::string AdvanceViewController::referenceFilePath() const {
  return preferencePath(services_.home, "TimeMachineReferenceFilePath", User::sharedUser().UserName());
}

// The mounted folders decide which rows exist; the file only decides the ticks. With A and B in
// the file and B and C mounted, the rows are B ticked and C unticked, and A has none.
void AdvanceViewController::loadTimeMachineBackupSet() {
  mTimeMachineVolumes_.clear();
  std::vector<std::string> ticked;
  bool haveFile = false;
  if (auto list = readPlistAt(referenceFilePath()); list && list->isArray()) {
    haveFile = true;
    for (const auto& v : list->array())
      if (v.isString()) ticked.push_back(v.string());
  }
  if (services_.mounts)
    for (const auto& folder : MVUtility::timeMachineFolders(*services_.mounts))
      mTimeMachineVolumes_.push_back(
          {folder, haveFile && std::find(ticked.begin(), ticked.end(), folder) != ticked.end()});
  changed();
}

void AdvanceViewController::saveTimeMachineBackupSet() {
  const std::string path = referenceFilePath();
  if (User::sharedUser().UserName().empty() || path.empty()) return;
  Value list = Value::makeArray();
  for (const auto& row : mTimeMachineVolumes_)
    if (row.checkState) list.push(Value(row.Path));
  (void)writeOwnPlist(path, list);
}

void AdvanceViewController::toggleCheckBoxSate(std::size_t row) {
  if (row >= mTimeMachineVolumes_.size()) return;
  TimeMachineNode& node = mTimeMachineVolumes_[row];
  node.checkState = !node.checkState;
  // The word serves as the notification's object and as the key of the path. Its capitalisation
  // differs between the two cases, so a receiver must match it exactly.
  const std::string word = node.checkState ? "add" : "Remove";
  if (services_.notifications) {
    if (Status s = services_.notifications->post(MVLocalizedString("TimeMachineFileBackup"), word,
                                                 Value::makeDictionary({{word, Value(node.Path)}}));
        !s)
      preferencesTrace("Preferences: Time Machine notice not sent: " + s.message());
  }
  // Saved before onChanged runs, so a callback that reloads the rows reads the new tick back from
  // the file.
  saveTimeMachineBackupSet();
  changed();
}

std::string AdvanceViewController::rowTitle(std::size_t row) const {
  if (row >= mTimeMachineVolumes_.size()) return "";
  if (row == 0) return "Time Machine backup";
  // For "/Volumes/B/Backups" the parent is "/Volumes/B", so the title ends in "B".
  return "Time Machine backup - " + lastComponent(parentOf(mTimeMachineVolumes_[row].Path));
}

std::string AdvanceViewController::defaultMessage() const {
  if (!mTimeMachineVolumes_.empty()) return "";
  return User::sharedUser().mAccountPlanType() == "Unlimited" ? "Time Machine Backup is not allowed"
                                                               : "There are no Time Machine drives";
}

}  // namespace tarsel::monitor
