/*
 * Keeps the schedule window's copy of the job list in step with the schedule file. Edits to the
 * jobs go through change(), which lets the file object apply an edit to its current list,
 * announces a saved change to other processes and the daemon, and then reloads. While the window
 * is visible and nobody is editing, a repeating timer reloads as well. Some queries read the file
 * afresh and others answer from the copy of the last load, so their answers can differ for a
 * while.
 */
#include "monitor/core/schedule/TarselSchedulerController.h"

#include <algorithm>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/schedule/MonitorScheduleTexts.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireLoop.h"

namespace tarsel::monitor {

namespace {

// The same stored job, also when the daemon has meanwhile moved its time,
// status or restart flag.
bool isSameJob(const TarselScheduleItem& stored, const TarselScheduleItem& shown) {
  if (stored.hasSameArchivedMembers(shown)) return true;
  // Works on a copy that takes over the four members the daemon may move, so the comparison below
  // is decided by the remaining ones.
  TarselScheduleItem a = stored;
  a.scheduleTime = shown.scheduleTime;
  a.status = shown.status;
  a.modify = shown.modify;
  a.scheduleBackupWillRestart = shown.scheduleBackupWillRestart;
  return a.hasSameArchivedMembers(shown);
}

// The first job of the list that is the shown one: exact matches first.
std::vector<TarselScheduleItem>::iterator findJob(std::vector<TarselScheduleItem>& items,
                                                  const TarselScheduleItem& shown) {
  // Two jobs may differ only in their time, say 18:00 and 19:00. The looser test alone would find
  // the 18:00 job when the 19:00 one is shown, so it runs only when no exact match exists.
  auto exact = std::find_if(items.begin(), items.end(),
                            [&](const TarselScheduleItem& i) { return i.hasSameArchivedMembers(shown); });
  if (exact != items.end()) return exact;
  return std::find_if(items.begin(), items.end(), [&](const TarselScheduleItem& i) { return isSameJob(i, shown); });
}

// The pointer leads into the list passed in, so that list must outlive it and stay unchanged.
const TarselScheduleItem* firstRunning(const std::vector<TarselScheduleItem>& items) {
  for (const auto& i : items)
    if (i.status == TarselScheduleItem::InProgress) return &i;
  return nullptr;
}

}  // namespace

// Later members are built from earlier ones: the clock and loop from services_, file_ from paths_,
// rules_ from clock_. Members are initialized in the order of their declaration, so the class must
// keep them in that order.
TarselSchedulerController::TarselSchedulerController(Services services)
    : services_(std::move(services)),
      clock_(requireClock(services_.clock, "TarselSchedulerController")),
      loop_(requireLoop(services_.loop, "TarselSchedulerController")),
      paths_(services_.home, services_.profile),
      file_(paths_.pathForApplicationFile(37)),
      rules_(clock_) {
  // Has to precede the next line, which reads the file for the first time.
  file_.setLockWait(clock_, kLockWait);
  TarselInitializeSchedulerSettings();
}

// The timer's callback holds this object's pointer and must not fire after it is gone.
TarselSchedulerController::~TarselSchedulerController() { stopRefreshTimer(); }

// ---------------------------------------------------------------------------
// The list

std::vector<TarselScheduleItem> TarselSchedulerController::TarselSchedulerDetailsForAllUsers() const {
  std::vector<std::string> notes;
  auto items = file_.read(&notes);
  for (const auto& n : notes) monitorTrace("Schedule window: " + n);
  // A file that cannot be read gives an empty list and a trace line, so callers cannot tell it
  // from a file without jobs.
  if (!items) {
    monitorTrace("Schedule window: the schedule file cannot be read: " + items.status().message());
    return {};
  }
  return std::move(items).value();
}

std::vector<TarselScheduleItem> TarselSchedulerController::TarselSchedulerDetailsForUser(
    const std::string& username) const {
  std::vector<TarselScheduleItem> out;
  for (const auto& i : configured_)
    if (i.username == username) out.push_back(i);
  return out;
}

void TarselSchedulerController::replaceList(std::vector<TarselScheduleItem> items) {
  configured_ = std::move(items);
  if (listChanged) listChanged();
}

void TarselSchedulerController::TarselInitializeSchedulerSettings() { replaceList(TarselSchedulerDetailsForAllUsers()); }

void TarselSchedulerController::ReloadSchedules() {
  // If the list shrinks to three jobs, a selected row 3 is dropped, as the last index is then 2,
  // while row 2 stays selected. The list and the row are both renewed before the settings area and
  // the listener look at them.
  const auto row = selectedRow_;
  configured_ = TarselSchedulerDetailsForAllUsers();
  // The row is kept by its index, not by its job.
  selectedRow_ = row && *row < configured_.size() ? row : std::nullopt;
  // The settings area follows the row (unless an edit is pending).
  updateUIForSelectedItem();
  if (listChanged) listChanged();
}

// ---------------------------------------------------------------------------
// Window life and refresh

void TarselSchedulerController::showSchedulerMainWindow() {
  // Must be set before startRefreshTimer, which does nothing while the window counts as closed.
  windowVisible_ = true;
  ReloadSchedules();
  startRefreshTimer();
}

void TarselSchedulerController::windowDidClose() {
  windowVisible_ = false;
  stopRefreshTimer();
}

void TarselSchedulerController::setEditing(bool editing) {
  editing_ = editing;
  if (editing) stopRefreshTimer();
  else startRefreshTimer();
}

void TarselSchedulerController::startRefreshTimer() {
  // A refreshTimer_ of 0 means that no timer runs, so repeated calls never start a second one. The
  // other two tests let setEditing(false) call this even after the window has closed.
  if (refreshTimer_ != 0 || !windowVisible_ || editing_) return;
  refreshTimer_ = loop_.scheduleTimer(kRefreshInterval, true, [this] { ReloadSchedules(); }, this);
}

void TarselSchedulerController::stopRefreshTimer() {
  if (refreshTimer_ == 0) return;
  loop_.invalidateTimer(refreshTimer_);
  refreshTimer_ = 0;
}

// ---------------------------------------------------------------------------
// The store

bool TarselSchedulerController::change(const std::string& what,
                                       const std::function<bool(std::vector<TarselScheduleItem>&)>& edit) {
  // Set inside update by the edit's answer and read after it. True at the end means that the edit
  // changed the list and the file was saved; a failed save turns it back to false.
  bool changed = false;
  std::vector<std::string> notes;
  Status s = file_.update(
      [&](std::vector<TarselScheduleItem>& items) {
        changed = edit(items);
        return changed;
      },
      &notes);
  for (const auto& n : notes) monitorTrace("Schedule window: " + n);
  if (!s) {
    monitorTrace("Schedule window: " + what + " not saved: " + s.message());
    changed = false;
  } else if (changed) {
    // Runs only after a successful save, so others are not told to reread a file that did not
    // change.
    afterArchiveChange();
  }
  // Reloads after a failure or an edit without effect too, so the window shows what the file
  // really holds.
  ReloadSchedules();
  return changed;
}

void TarselSchedulerController::afterArchiveChange() {
  // A failed post is only traced; the daemon is still told below.
  if (services_.notifications)
    if (Status s = services_.notifications->post(MVLocalizedString("updateSchedularUI")); !s)
      monitorTrace("Schedule window: posting updateSchedularUI failed: " + s.message());
  updateScheduler();
}

void TarselSchedulerController::updateScheduler() {
  if (!services_.daemon) return;
  // Both kinds are sent whichever job changed, as the edit does not report the backup type it
  // touched.
  for (const char* kind : {"online", "local"})
    services_.daemon->sendToDaemon(Value::makeDictionary(
        {{"type", Value("RemoteManage")},
         {"data", Value::makeDictionary({{"Profile", Value(services_.profile)},
                                         {"ChannelType", Value("Scheduler")},
                                         {"BackupType", Value(kind)}})}}));
}

bool TarselSchedulerController::TarseladdSchedulerDetails(const TarselScheduleItem& job) {
  TarselScheduleItem added = job;
  added.password.clear();  // nothing reads it; the monitor never stores it
  // There is no search for an equal job: adding the same one twice stores two entries.
  return change("a new job", [&](std::vector<TarselScheduleItem>& items) {
    items.push_back(added);
    return true;
  });
}

bool TarselSchedulerController::TarselDeleteSchedulerDeatils(const TarselScheduleItem& job) {
  return change("a removal", [&](std::vector<TarselScheduleItem>& items) {
    auto at = findJob(items, job);
    if (at == items.end()) return false;
    items.erase(at);
    return true;
  });
}

bool TarselSchedulerController::TarselDeleteSchedulerDeatilsAtIndices(const std::vector<std::size_t>& rows) {
  // Rows are turned into jobs first, because the row numbers belong to the shown list and the file
  // may hold a different order by now. Rows beyond the end are ignored.
  std::vector<TarselScheduleItem> chosen;
  for (std::size_t row : rows)
    if (row < configured_.size()) chosen.push_back(configured_[row]);
  if (chosen.empty()) return false;
  // ReloadSchedules keeps a row by its index. With row 2 selected and row 1 removed, the selection
  // would otherwise move to the job that was in row 3.
  selectedRow_.reset();
  // Only the chosen jobs leave the file; whatever else it holds now stays as
  // it is (a job removed meanwhile does not come back).
  return change("a removal of rows", [&](std::vector<TarselScheduleItem>& items) {
    bool removed = false;
    for (const auto& job : chosen) {
      auto at = findJob(items, job);
      if (at == items.end()) continue;
      items.erase(at);
      removed = true;
    }
    return removed;
  });
}

void TarselSchedulerController::setScheduleItemOfSelectedIndex(const TarselScheduleItem& job) {
  editedReference_ = MonitorScheduleTexts::copyForEditing(job);
}

bool TarselSchedulerController::TarselUpdateSchedule(const TarselScheduleItem& edited) {
  // setScheduleItemOfSelectedIndex must have stored the job as it was before editing; without it
  // there is nothing to look for in the file.
  if (!editedReference_) return false;
  const TarselScheduleItem reference = *editedReference_;
  const bool immediate = MonitorScheduleTexts::frequencyString(reference) == "Immediate";
  return change("an edited job", [&](std::vector<TarselScheduleItem>& items) {
    for (auto& job : items) {
      // Kind and backup type too: an edited restore job never replaces the
      // account's backup job.
      if (job.username != edited.username || job.scheduleType != reference.scheduleType ||
          job.backupType != reference.backupType)
        continue;
      // An Immediate job must pass this comparison as well as the one below.
      if (immediate && !MonitorScheduleTexts::isEqualToScheduleItem(job, reference)) continue;
      if (!job.compareScheduleItems(reference)) continue;
      TarselScheduleItem replacement = edited;
      replacement.password.clear();
      // What the window does not edit stays as the daemon wrote it.
      replacement.scheduleBackupWillRestart = job.scheduleBackupWillRestart;
      replacement.otherMembers = job.otherMembers;
      // Only the first match is replaced, and it keeps its place in the list.
      job = std::move(replacement);
      return true;
    }
    return false;
  });
}

bool TarselSchedulerController::updateMultipleMacStateOfScheduledItem() {
  // Read once, before the schedule file is updated. Without this file each job that is not running
  // gets "MyTarsel", as does an account whose switch is not "1" or whose folder name is empty.
  const auto state = readDictionaryAt(pathForApplicationFile(19));
  auto destinationFor = [&](const std::string& account) -> std::string {
    const Value* entry = state ? state->get(account) : nullptr;
    if (entry && entry->isDictionary() && entry->stringFor("EnableMultipleMacBackupKey") == "1") {
      const std::string folder = entry->stringFor("MultipleMacFolderName");
      if (!folder.empty()) return folder;
    }
    return "MyTarsel";
  };
  return change("the destinations", [&](std::vector<TarselScheduleItem>& items) {
    bool changed = false;
    for (auto& job : items) {
      // A running job keeps the destination it started with.
      if (job.status == TarselScheduleItem::InProgress) continue;
      const std::string destination = destinationFor(job.TarselUserName);
      // Skipping equal destinations leaves changed false when there is nothing to do, so no
      // message goes to the daemon.
      if (job.destination == destination) continue;
      job.destination = destination;
      changed = true;
    }
    return changed;
  });
}

bool TarselSchedulerController::checkExistanceOfOnceForSameUser(const TarselScheduleItem& job) {
  // mergeImmediateJobs tests this too; asking first spares other jobs the file update and the
  // reload.
  if (job.frequency != TarselScheduleItem::Immediate) return false;
  return change("the merge of Immediate jobs", [&](std::vector<TarselScheduleItem>& items) {
    return ScheduleTimeRules::mergeImmediateJobs(items, job);
  });
}

// ---------------------------------------------------------------------------
// In-progress queries

bool TarselSchedulerController::isScheduleBackupInProgress() {
  const auto items = TarselSchedulerDetailsForAllUsers();
  // An empty list clears currentUser_, but a list without a running job leaves currentUser_ and
  // currentType_ as they were. They describe a running job only after this method has returned
  // true.
  if (items.empty()) {
    currentUser_.clear();
    return false;
  }
  const TarselScheduleItem* running = firstRunning(items);
  if (!running) return false;
  const bool storageService = services_.account && services_.account->isStorageServiceAccount();
  // For a storage service account "acct: mac" becomes "acct"; a name without ": " is taken whole,
  // since find then returns npos.
  currentUser_ = storageService ? running->username.substr(0, running->username.find(": ")) : running->TarselUserName;
  currentType_ = running->scheduleType;
  return true;
}

bool TarselSchedulerController::isScheduleBackupInProgressForUser(const std::string& username) const {
  // Answers from the list of the last load, unlike isScheduleBackupInProgress, which reads the
  // file.
  return std::any_of(configured_.begin(), configured_.end(), [&](const TarselScheduleItem& i) {
    return i.username == username && i.status == TarselScheduleItem::InProgress;
  });
}

bool TarselSchedulerController::scheduleOperationType() const {
  const auto items = TarselSchedulerDetailsForAllUsers();
  const TarselScheduleItem* running = firstRunning(items);
  // False means either that no job runs or that the running one is a backup (type 0).
  return running && running->scheduleType != 0;
}

bool TarselSchedulerController::isScheduleBackupNow() const {
  return std::any_of(configured_.begin(), configured_.end(), [](const TarselScheduleItem& i) { return i.isBackupNow; });
}

// ---------------------------------------------------------------------------
// Next jobs

std::string TarselSchedulerController::consoleUser() const {
  // Without a session service the profile name stands in, and the next-job search then looks for
  // "<account>: <profile>".
  return services_.session ? services_.session->consoleUserName() : services_.profile;
}

std::optional<TarselScheduleItem> TarselSchedulerController::getNextScheduleForUser(const std::string& account) const {
  // The index is valid only for this freshly read list, not for configured_, so the job itself is
  // returned as a copy.
  const auto items = TarselSchedulerDetailsForAllUsers();
  auto at = ScheduleTimeRules::getNextScheduleForUser(items, account, consoleUser());
  if (!at) return std::nullopt;
  return items[*at];
}

std::optional<TarselScheduleItem> TarselSchedulerController::nextScheduledItem() const {
  const auto items = TarselSchedulerDetailsForAllUsers();
  auto at = rules_.nextScheduledItem(items);
  if (!at) return std::nullopt;
  return items[*at];
}

}  // namespace tarsel::monitor
