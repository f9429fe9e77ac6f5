// LogViewController: deletions, archiving, in-progress rows, the web
// console's deletion, the older installation's store and the folder mover.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/process/ArchiveHelper.h"
#include "foundation/protocol/OperationKinds.h"
#include "monitor/core/logs/LogViewController.h"

namespace tarsel::monitor {

namespace {

using namespace std::chrono_literals;

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat looks at the entry itself, so a link to a regular file does not count as one.
bool isRegular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a regular file (no link followed) to a new file (never over one).
bool copyFile(const std::string& from, const std::string& to) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a pipe; the fstat
  // below then turns down whatever is not a regular file. Testing the open descriptor rather than
  // the path means the file tested is the file read.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // A late write error can surface at close, so it counts as a failed copy too.
  if (::close(out) != 0) ok = false;
  // O_EXCL made this file ours, so removing a partial copy cannot delete one that stood there
  // before.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Moves without replacing what stands at `to`.
bool moveFile(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step, so a file cannot appear at `to` in between. The
  // call also fails across file systems, and there is no fallback to copying.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

// --- Deleting ---

void LogViewController::removeRecord(const LogNodePtr& record) {
  // A running operation's row is not a stored record: its log is still written.
  for (const Slot& slot : slots_)
    if (slot.flag && slot.node == record) return;
  if (manager_) manager_->deleteNode(record, record->logname);
  list_.erase(std::remove(list_.begin(), list_.end(), record), list_.end());
}

void LogViewController::deleteSelectedItems() {
  if (!services_.presenter) return;
  if (!services_.presenter->confirm(MVLocalizedString("ApplicationFullName"), "Would you like to delete selected item(s)?"))
    return;
  std::vector<int> rows = services_.presenter->selectedRows();
  std::sort(rows.rbegin(), rows.rend());
  // The rows index this snapshot, because removeRecord shrinks list_: with rows 1 and 3 chosen,
  // copy[1] and copy[3] remain the chosen records whichever goes first.
  const LogNodeList copy = list_;
  for (int row : rows)
    if (row >= 0 && static_cast<std::size_t>(row) < copy.size()) removeRecord(copy[static_cast<std::size_t>(row)]);
  services_.presenter->setSelectedRows({});
  notifyTable();
  applySelectionToTableViewRow();
}

void LogViewController::deleteAllItems() {
  if (!services_.presenter ||
      !services_.presenter->confirm(MVLocalizedString("ApplicationFullName"), "Would you like to delete all item(s)?"))
    return;
  // Iterating over list_ itself would break, as removeRecord erases from it. Rows of running
  // operations survive, since removeRecord skips them.
  const LogNodeList copy = list_;
  for (const auto& record : copy) removeRecord(record);
  notifyTable();
}

void LogViewController::deleteRow() {
  if (!services_.presenter) return;
  const int row = services_.presenter->clickedRow();
  if (row < 0 || static_cast<std::size_t>(row) >= list_.size()) return;
  // The record is held by pointer through the question, so a list that changes meanwhile cannot
  // make the answer apply to another row.
  const LogNodePtr record = list_[static_cast<std::size_t>(row)];
  if (!services_.presenter->confirm(MVLocalizedString("ApplicationFullName"), "Would you like to delete selected item(s)?"))
    return;
  removeRecord(record);
  selectionChanged();
  notifyTable();
}

// --- Archiving ---

void LogViewController::archiveSelectedLog() {
  if (!services_.presenter) return;
  std::optional<std::string> chosen;
  for (;;) {
    chosen = services_.presenter->chooseFolder();
    if (!chosen) return;
    if (::access(chosen->c_str(), W_OK) == 0 && isFolder(*chosen)) break;
    if (!services_.presenter->askSelectAnotherFolder("Unable to write the file(s)",
                                                     "Selected folder doesn't have write permission. "))
      return;
  }
  const std::string c = *chosen;
  std::vector<int> rows = services_.presenter->selectedRows();
  std::sort(rows.rbegin(), rows.rend());
  for (int row : rows) {
    if (row < 0 || static_cast<std::size_t>(row) >= list_.size()) continue;
    const LogNode& record = *list_[static_cast<std::size_t>(row)];
    const std::string& l = record.logfile;
    if (!scope_.allows(l)) {
      monitorTrace("Logs: not archived, outside the session logs: " + l);
      continue;
    }
    const std::string d = c + "/" + lastComponent(l);
    if (record.isSyncNode()) {
      // mkdir succeeds just for a new folder, so a folder of that name already in the target is
      // neither filled here nor emptied by the cleanup below.
      if (::mkdir(d.c_str(), 0755) == 0) {
        for (const char* suffix : {".sync-up", ".sync-down", ".rename", ".delete"})
          if (isRegular(l + suffix)) (void)copyFile(l + suffix, d + "/" + lastComponent(l) + suffix);
        // The zip's name drops blanks first, then "_sync" wherever it occurs: "My Log_sync"
        // becomes "MyLog", giving "sync_MyLog.zip". The search restarts after a cut, so an
        // occurrence formed by the cut goes too.
        std::string n = lastComponent(d);
        n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
        for (std::size_t at; (at = n.find("_sync")) != std::string::npos;) n.erase(at, 5);
        const std::string z = c + "/sync_" + n;
        if (!ArchiveHelper::compressFile(d, z + ".zip")) monitorTrace("Logs: sync lists not archived: " + z + ".zip");
        // rmdir needs an empty folder, and `d` must be free again because the log itself is copied
        // to that same name below, where copyFile refuses an existing entry.
        for (const std::string& name : LogManager::listFolder(d)) ::unlink((d + "/" + name).c_str());
        ::rmdir(d.c_str());
      }
    }
    if (::access(l.c_str(), R_OK) == 0) (void)copyFile(l, d);
  }
}

// --- In-progress rows ---

void LogViewController::receivelogNotification(const Value& notice) {
  if (!notice.isDictionary()) return;
  auto node = std::make_shared<LogNode>();
  node->logfile = notice.stringFor("logFilePath");
  const Value* code = notice.get("OperationCode");
  const std::string opType = notice.stringFor("opType");
  node->optype = code ? code->asString() : LogManager::getOptypeForOperationName(opType);
  node->datetime = notice.stringFor("StartTime");
  node->files = notice.get("TotalFileCount") ? notice.get("TotalFileCount")->asString() : std::string();
  const std::string status = notice.stringFor("Status");
  const std::string inProgress = localized("In Progress");
  // From here on the row carries the localized text, so the running test further down compares
  // with that text and not with "Inprogress".
  node->status = status == "Inprogress" ? inProgress : status;
  node->duration = "--:--:--";
  node->logname = notice.stringFor("logfile");

  int slot = 0;
  if (code) {
    using K = OperationKind;
    // The position in this table is the slot number, so its order has to agree with kSlotNames:
    // K::LocalBackup must be slot 4 on either route.
    static const OperationKind kKinds[6] = {K::Backup,          K::Restore,     K::ScheduledBackup,
                                            K::ScheduleRestore, K::LocalBackup, K::LocalRestore};
    for (int i = 0; i < 6; ++i)
      if (code->asString() == std::to_string(operationKindCode(kKinds[i]))) slot = i;
  } else {
    for (int i = 0; i < 6; ++i)
      if (opType == kSlotNames[i]) slot = i;
  }
  list_.clear();
  if (node->status == inProgress) {
    // The flag marks the slot as running, and removeRecord refuses its node until a later notice
    // or removeInprogressLog lowers the flag.
    slots_[static_cast<std::size_t>(slot)].flag = true;
    slots_[static_cast<std::size_t>(slot)].node = node;
    notifyTable();
  } else if (node->status == "Cleanup") {
    // Ends the rows of slots 0, 1, 4 and 5; the scheduled kinds in slots 2 and 3 stay as they are.
    for (int i : {0, 1, 4, 5}) slots_[static_cast<std::size_t>(i)].flag = false;
  } else {
    slots_[static_cast<std::size_t>(slot)].flag = false;
  }
  DisplayLogsFrom(static_cast<int>(defaults_.integerFor("logsFrom")));
  const std::string lowType = [&] {
    std::string s = opType;
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }();
  // The raw status is tested, since node->status may hold the localized text.
  const std::string lowStatus = [&] {
    std::string s = status;
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }();
  // Computed anew for each notice: "Scheduled Backup" with "Inprogress" gives true, while "Sync"
  // gives false.
  isBackupOrRestoreRunning_ = (lowType.find("backup") != std::string::npos ||
                               lowType.find("restore") != std::string::npos) &&
                              lowStatus.find("inprogress") != std::string::npos;
}

// Works once. The names of running operations go to inProgressOperations_ as their flags drop; a
// second pass would find those flags down and wipe the names, which the guard prevents.
void LogViewController::removeInprogressLog() {
  if (removedCalledOnce_) return;
  inProgressOperations_.clear();
  removedCalledOnce_ = true;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].flag) continue;
    inProgressOperations_.push_back(kSlotNames[i]);
    slots_[i].flag = false;
  }
  DisplayLogsFrom(static_cast<int>(defaults_.integerFor("logsFrom")));
}

// --- The web console's deletion ---

void LogViewController::deleteLogFromRemote(const std::string& fileName, const std::string& operation) {
  DisplayLogsFrom(2);
  // Days already cached arrived inside the load; the first day read from
  // disk (today's always is) finds the record.
  isDeleteFromWeb_ = true;
  operationFilename_ = fileName;
  operationType_ = operation;
}

void LogViewController::deleteLogFromWeb() {
  const std::string optype = LogManager::getOptypeForOperationName(operationType_);
  const LogNodeList copy = list_;
  for (const auto& record : copy) {
    // Folder parts are ignored: the last component and the operation code must both match, and the
    // first such record ends the search.
    if (record->optype != optype || lastComponent(record->logfile) != operationFilename_) continue;
    removeRecord(record);
    if (services_.presenter) services_.presenter->setSelectedRows({});
    notifyTable();
    applySelectionToTableViewRow();
    return;
  }
}

// --- The older installation ---

void LogViewController::initializeOldSessionLogs() {
  list_.clear();
  const std::string store = LogManager::archivedStorePath(services_.homeFolder);
  // Destroys the old manager before the new one is built; plain assignment would construct the
  // second while the first was still alive with the same controller.
  manager_.reset();
  manager_ = std::make_unique<LogManager>(store, *this, LogManager::Services{&clock_, &loop_, services_.homeFolder, scope_});
  startMigrationIfNeeded(store);
}

void LogViewController::reloadTableViewForlOldlogs() {
  popupTag_ = 4;
  if (services_.presenter) {
    services_.presenter->selectPopupTag(4);
    LogDetailPane pane;
    pane.summary = pane.details = LinkedText{};
    services_.presenter->showDetails(pane);
  }
  DisplayLogsFrom(2);
  loop_.performAfterDelay(this, 500ms, [this] { applySelectionToTableViewRow(); });
}

void LogViewController::MoveOldLogsAtPath(const std::string& folder) {
  // Only entries inside `folder` are moved, and nothing outside it is touched.
  if (!isFolder(folder)) return;
  // Listed once, before the target folders are made, so folders created below are not taken for
  // entries to move.
  const std::vector<std::string> listing = LogManager::listFolder(folder);
  // Pairs the beginning of a name with its folder. No word begins with another, so a name fits one
  // word at most; "Automatic_Sync" and "Schedule" go to a folder named differently.
  static const std::pair<const char*, const char*> kWords[] = {
      {"Backup", "Backup"}, {"Restore", "Restore"}, {"Delete", "Delete"}, {"Automatic_Sync", "Archive Cleanup"},
      {"Rename", "Rename"}, {"Schedule", "Backup"}, {"LOGXML", "LOGXML"}, {"Archive Cleanup", "Archive Cleanup"},
      {"Sync", "Sync"}};
  for (const auto& [word, targetName] : kWords) {
    const std::string target = folder + "/" + targetName;
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) continue;
    if (!isFolder(target)) continue;
    const std::string w = word;
    for (const std::string& name : listing) {
      if (name.compare(0, w.size(), w) != 0) continue;
      const std::string entry = folder + "/" + name;
      // A file moves under its shortened name. A folder is emptied into the target unless it bears
      // a target's name itself; otherwise "Backup" would be moved into itself.
      if (isRegular(entry)) {
        // "Schedule_a.log" becomes "Backup/_a.log"; a name that is just the word leaves nothing to
        // call the file and stays put.
        const std::string rest = name.substr(w.size());
        if (rest.empty()) continue;
        if (!moveFile(entry, target + "/" + rest)) monitorTrace("Logs: not moved: " + entry);
      } else if (isFolder(entry) && name != targetName && name != "LOGXML" &&
                 std::none_of(std::begin(kWords), std::end(kWords),
                              [&](const auto& k) { return name == k.second; })) {
        // One entry that is not a regular file, or whose name is taken in the target, keeps the
        // source folder in place; entries that could be moved stay moved.
        bool all = true;
        for (const std::string& inner : LogManager::listFolder(entry)) {
          const std::string from = entry + "/" + inner;
          if (!isRegular(from) || !moveFile(from, target + "/" + inner)) all = false;
        }
        if (all) ::rmdir(entry.c_str());
      }
    }
  }
}

}  // namespace tarsel::monitor
