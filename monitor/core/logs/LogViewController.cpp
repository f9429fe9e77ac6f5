// LogViewController: loading by date range, the table, its sorts and the detail pane.
#include "monitor/core/logs/LogViewController.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/protocol/OperationKinds.h"
#include "monitor/core/logs/LogSorting.h"
#include "monitor/core/schedule/LocalDates.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireLoop.h"

namespace tarsel::monitor {

namespace {
// A code outside the operation kinds that records may carry: the default icon.
constexpr const char* kUnkindedCode = "17";
}  // namespace

namespace {

using namespace std::chrono_literals;

// Read both ways: popupChosen turns a tag into a name and sortLogsNotification turns the name back
// into a tag. The localized names must therefore differ from one another.
constexpr std::pair<int, const char*> kRangeKeys[] = {
    {0, "ShowLastWeekLogs"}, {3, "ShowLastTwoWeeksLogs"}, {1, "ShowLastOneMonthLogs"}, {2, "ShowLogsFromTheBeginning"}};

// A folder that cannot be opened counts as holding no day files, so a missing store does not stop
// the migration.
bool storeHoldsDayFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name).ends_with(".xml")) found = true;
  ::closedir(dir);
  return found;
}

// Bytes that are UTF-8 throughout.
bool isUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the character's length: 110 means two bytes, 1110 three
    // and 11110 four. A continuation byte in this place gives 0 and fails below.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length check comes before the loop reads s[i + k]. The bytes C0 and C1 could only start
    // overlong forms of ASCII.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// The bytes without a character that the cut at their end split.
std::string_view withoutSplitCharacter(std::string_view s) {
  // A character has at most four bytes, so a split one leaves at most three at the end.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c >> 6) == 2) continue;  // a continuation byte: look further back
    const std::size_t need = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The lead byte promises more bytes than are present. For example, a cut between C3 and A9
    // leaves C3 with need 2 and back 1, and C3 is dropped.
    if (need > back) return s.substr(0, s.size() - back);
    break;
  }
  return s;
}

std::optional<std::string> readHead(const std::string& path, std::size_t maxBytes, std::uint64_t* size) {
  // O_NOFOLLOW refuses a link as the last path element, and O_NONBLOCK keeps the open from waiting
  // on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Asks the open descriptor rather than the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  // `size` reports the whole file while the buffer is capped at maxBytes; the caller compares the
  // two to know whether text was cut.
  std::string out(std::min<std::size_t>(maxBytes, static_cast<std::size_t>(st.st_size)), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since fstat, or a read error, ends the loop early; the resize below then
    // drops the unfilled zero bytes.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The text cut into runs, with [start, start+length) ranges as links.
struct LinkRange {
  std::size_t start, length;
  std::string target;
};
LinkedText withLinks(const std::string& text, std::vector<LinkRange> links) {
  // Callers may collect links sentence by sentence, so they are not yet in text order, which the
  // single pass below relies on.
  std::sort(links.begin(), links.end(), [](const LinkRange& a, const LinkRange& b) { return a.start < b.start; });
  LinkedText out;
  std::size_t at = 0;
  for (const LinkRange& l : links) {
    // A link that starts inside the previous one is dropped, which also keeps the subtraction
    // below from wrapping.
    if (l.start < at) continue;
    if (l.start > at) out.add(text.substr(at, l.start - at));
    out.add(text.substr(l.start, l.length), l.target);
    at = l.start + l.length;
  }
  // Adds the tail after the last link. "ab click here cd" with a link at 3 of length 10 becomes
  // "ab ", "click here" and " cd". Empty text reaches add once too.
  if (at < text.size() || out.runs.empty()) out.add(text.substr(at));
  return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text. loadTextView replaces a sentence by itself plus more, and
    // searching from the old position would find it again without end.
    at += to.size();
  }
  return text;
}

}  // namespace

LogViewController::LogViewController(Services services)
    : services_(std::move(services)),
      clock_(requireClock(services_.clock, "LogViewController")),
      loop_(requireLoop(services_.loop, "LogViewController")),
      defaults_(ViewerDefaults::forHome(services_.homeFolder)),
      scope_(SessionLogScope::forHome(services_.homeFolder)) {
  // Comes last because the new manager is given the clock, the loop and the scope set up above.
  resetToCurrentlogs();
}

LogViewController::~LogViewController() {
  // Delayed calls capture `this`, so they are withdrawn before any member goes.
  loop_.cancelPreviousPerformRequestsWithTarget(this);
  // The manager holds this object as its master, so it is destroyed while the viewer is still
  // whole.
  manager_.reset();
  // The migration is bounded (31 days of listings); it ends before the clock and loop it uses go.
  if (migration_.joinable()) migration_.join();
}

void LogViewController::notifyTable() {
  if (services_.presenter) services_.presenter->reloadTable();
}

// --- Loading ---

void LogViewController::startMigrationIfNeeded(const std::string& store) {
  if (defaults_.integerFor("onlyonce") != 0 || storeHoldsDayFiles(store)) return;
  // Never again for this user, whatever the outcome.
  defaults_.setInteger("onlyonce", 1);
  ::mkdir(store.c_str(), 0755);
  // The lambda copies the store path and these services, so the thread uses no member of the
  // viewer; it does share the clock and the loop.
  LogManager::Services stores{&clock_, &loop_, services_.homeFolder, scope_};
  // A manager of its own: the migration outlives no viewer's list, only files.
  auto run = [store, stores]() {
    struct Quiet : LogManagerMaster {
      void xmlParsed(const std::optional<LogNodeList>&) override {}
      void postLogRecordDeleted() override {}
    } quiet;
    LogManager migrator(store, quiet, stores);
    migrator.createOldLogs();
  };
  // The migration runs on a thread the viewer joins when it goes.
  if (migration_.joinable()) migration_.join();
  migration_ = std::thread(run);
}

void LogViewController::resetToCurrentlogs() {
  list_.clear();
  const std::string store = LogManager::currentStorePath(services_.homeFolder);
  // Destroys the old manager before the new one is built; the assignment alone would leave both
  // alive for a moment over the same store.
  manager_.reset();
  manager_ = std::make_unique<LogManager>(store, *this, LogManager::Services{&clock_, &loop_, services_.homeFolder, scope_});
  isDeleteFromWeb_ = false;
  operationType_.clear();
  operationFilename_.clear();
  startMigrationIfNeeded(store);
}

void LogViewController::popupChosen(int tag) {
  // Empties the list at once. The records are loaded later, when the posted name reaches
  // sortLogsNotification.
  resetToCurrentlogs();
  for (const auto& [t, key] : kRangeKeys) {
    if (t != tag) continue;
    const std::string name = MVLocalizedString(key);
    if (services_.notifications) {
      if (Status s = services_.notifications->post(name); !s.isOk())
        MVLogger::logMonitorTrace("Logs: range notification not posted: " + s.message());
    } else {
      sortLogsNotification(name);  // no bus: the viewer takes its own choice back
    }
  }
}

void LogViewController::sortLogsNotification(const std::string& name) {
  resetToCurrentlogs();
  popupTag_ = 0;
  // Stays empty for a name that matches no range: the list has then been emptied, the pop-up tag
  // is 0 and nothing is loaded.
  std::optional<int> tag;
  for (const auto& [t, key] : kRangeKeys)
    if (name == MVLocalizedString(key)) tag = t;
  if (tag) {
    popupTag_ = *tag;
    // Remembered so that reloadLogViewOnTableViewSelectionChange can load the same range again.
    defaults_.setInteger("logsFrom", *tag);
    if (services_.presenter) services_.presenter->selectPopupTag(*tag);
    DisplayLogsFrom(*tag);
  }
  // Must come later than the 300 ms call set in DisplayLogsFrom, whose sort decides which record
  // is in row 0.
  loop_.performAfterDelay(this, 500ms, [this] { applySelectionToTableViewRow(); });
}

void LogViewController::reloadLogViewOnTableViewSelectionChange() {
  const int tag = static_cast<int>(defaults_.integerFor("logsFrom"));
  popupTag_ = tag;
  if (services_.presenter) {
    services_.presenter->selectPopupTag(tag);
    LogDetailPane pane;
    // Blanks the two text views so that they do not show the previous record while the range
    // loads. The sync lists stay unset, which leaves them as they are.
    pane.summary = pane.details = LinkedText{};
    services_.presenter->showDetails(pane);
  }
  DisplayLogsFrom(tag);
  loop_.performAfterDelay(this, 500ms, [this] { applySelectionToTableViewRow(); });
}

void LogViewController::DisplayLogsFrom(int tag) {
  const Clock::WallTime now = clock_.now();
  // A new load replaces the list: days an earlier load still has on the way
  // would arrive twice.
  if (tag <= 3) manager_->cancelPending();
  if (tag == 0 || tag == 1 || tag == 3) {
    LocalDateParts start = localDateParts(now);
    // Starts the range at local midnight so that its first day is covered whole. With tag 0, 15
    // March 14:00 gives a start of 8 March 00:00.
    start.hour = start.minute = start.second = 0;
    Clock::WallTime from = makeLocalDate(start);
    from = tag == 1 ? addCalendarMonths(from, -1) : addCalendarDays(from, tag == 0 ? -7 : -14);
    list_.clear();
    manager_->fetchLogsFrom(from, now);
  } else if (tag == 2) {
    list_.clear();
    manager_->fetchAllLogs();
  }
  // The records arrive through xmlParsed after this method has returned, so the sort for display
  // waits.
  loop_.performAfterDelay(this, 300ms, [this] { displayLogsView(); });
  sortList(list_, "DateTime", true);
  notifyTable();
}

void LogViewController::xmlParsed(const std::optional<LogNodeList>& records) {
  if (!records || records->empty()) return;
  // Appends the last record of the file first. The stable sort keeps that order among records with
  // equal dates.
  for (auto it = records->rbegin(); it != records->rend(); ++it) list_.push_back(*it);
  notifyTable();
  // The cache key is the first record's logname; front() is valid because empty results returned
  // above.
  manager_->addToLogCache(records->front()->logname, *records);
  // The wanted record may be in any day, so the attempt is repeated for each non-empty delivery
  // while the flag is set. postLogRecordDeleted clears the flag.
  if (isDeleteFromWeb_) deleteLogFromWeb();
}

void LogViewController::postLogRecordDeleted() { isDeleteFromWeb_ = false; }

void LogViewController::displayLogsView() {
  sortKey_ = "DateTime";
  // Matches the descending sort below; sortKey_ must be set before putInProgressRowsOnTop, which
  // sorts by it.
  sortAscending_ = false;
  sortList(list_, "DateTime", true);
  putInProgressRowsOnTop(true);
  notifyTable();
  if (services_.presenter) services_.presenter->showLogsWindow();
}

// Lifts the records of flagged slots out of the list and puts them back at the top, sorted among
// themselves. Call it after sorting list_, since a later sort would mix them in again.
void LogViewController::putInProgressRowsOnTop(bool descending) {
  LogNodeList running;
  for (const Slot& slot : slots_)
    if (slot.flag) running.push_back(slot.node);
  list_.erase(std::remove_if(list_.begin(), list_.end(),
                             [&](const LogNodePtr& n) {
                               // Compares pointers, not contents: a slot's record already in the
                               // list is moved, and one not yet there is added by the insert
                               // below.
                               return std::find(running.begin(), running.end(), n) != running.end();
                             }),
              list_.end());
  sortList(running, sortKey_, descending);
  list_.insert(list_.begin(), running.begin(), running.end());
}

void LogViewController::applySelectionToTableViewRow() {
  if (services_.presenter) {
    services_.presenter->setSelectedRows(list_.empty() ? std::vector<int>{} : std::vector<int>{0});
    services_.presenter->reloadTable();
  }
  selectionChanged();
}

// --- The table ---

std::string LogViewController::getOperationName(const std::string& optype) {
  // The viewer's own labels: scheduled kinds read as their plain kind.
  using K = OperationKind;
  // Codes are compared as decimal text because the record keeps its type as text. A type not
  // listed gets the application's name.
  static const std::pair<OperationKind, const char*> kNames[] = {
      {K::Backup, "Backup"},           {K::ScheduledBackup, "Backup"},     {K::Restore, "Restore"},
      {K::ScheduleRestore, "Restore"}, {K::Search, "Search"},              {K::Delete, "Delete"},
      {K::Rename, "Rename"},           {K::ContinuousBackup, "Continuous Data Protection"},
      {K::ArchiveCleanup, "Archive Cleanup"}, {K::PeriodicCleanup, "Archive Cleanup"}, {K::PutBack, "Putback"},
      {K::Sync, "Sync"},               {K::LocalBackup, "Local Backup"},   {K::LocalScheduledBackup, "Local Backup"},
      {K::LocalRestore, "Local Restore"}, {K::LocalDelete, "Local Delete"}, {K::UnlimitedCleanup, "Delete"},
  };
  for (const auto& [kind, name] : kNames)
    if (optype == std::to_string(operationKindCode(kind))) return name;
  return MVLocalizedString("ApplicationFullName");
}

std::string LogViewController::getImageForOperation(const std::string& optype) {
  using K = OperationKind;
  static const std::pair<OperationKind, const char*> kImages[] = {
      {K::Backup, "backup12px"},         {K::LocalBackup, "backup12px"},       {K::ScheduledBackup, "schedule12px"},
      {K::ScheduleRestore, "schedule12px"}, {K::LocalScheduledBackup, "schedule12px"}, {K::Restore, "restore12px"},
      {K::LocalRestore, "restore12px"},  {K::Search, "search12px"},            {K::Delete, "trash12px"},
      {K::LocalDelete, "trash12px"},     {K::Rename, "rename12px"},            {K::ContinuousBackup, "cdp12px"},
      {K::ArchiveCleanup, "archcleanup12px"}, {K::PutBack, "putback12px"},     {K::PeriodicCleanup, "archive12px"},
      {K::Sync, "Sync12px"},          {K::UnlimitedCleanup, "archcleanup12px"},
  };
  for (const auto& [kind, name] : kImages)
    if (optype == std::to_string(operationKindCode(kind))) return name;
  if (optype == kUnkindedCode) return "default12px";
  return "";
}

std::string LogViewController::cellText(int row, const std::string& column) const {
  // The row number comes from the table and may lie outside a list that has since been emptied or
  // shortened.
  if (row < 0 || static_cast<std::size_t>(row) >= list_.size()) return "";
  const LogNode& n = *list_[static_cast<std::size_t>(row)];
  if (column == "Operation") return getOperationName(n.optype);
  if (column == "DateTime") return n.datetime;
  if (column == "Duration") return n.duration;
  if (column == "Status") return localized(n.status);
  if (column == "Files") return n.files;
  return "";
}

// An unknown key leaves every pair equal, so the list keeps its order.
void LogViewController::sortList(LogNodeList& list, const std::string& key, bool descending) const {
  auto less = [&](const LogNodePtr& a, const LogNodePtr& b) {
    int c = 0;
    if (key == "Operation")
      c = getOperationName(a->optype).compare(getOperationName(b->optype));
    else if (key == "Duration")
      c = compareNumberAware(a->duration, b->duration);
    else if (key == "Files")
      c = compareNumberAware(a->files, b->files);
    else if (key == "Status")
      c = a->status.compare(b->status);
    else if (key == "DateTime") {
      // Compared rather than subtracted, because the difference of two packed dates does not fit
      // an int. Unreadable dates are -1 and end up last in a descending sort.
      const auto x = logDateValue(a->datetime), y = logDateValue(b->datetime);
      c = x < y ? -1 : x > y ? 1 : 0;
    }
    // Both directions are strict. Negating the ascending test instead would call equal records
    // less than each other, which std::stable_sort does not allow.
    return descending ? c > 0 : c < 0;
  };
  std::stable_sort(list.begin(), list.end(), less);
}

void LogViewController::sortByColumn(const std::string& column, bool ascending) {
  // Row numbers change with the sort, so the selection is remembered as a record and looked up
  // again afterwards. Only the first selected row is kept.
  LogNodePtr selected;
  if (services_.presenter) {
    const auto rows = services_.presenter->selectedRows();
    if (!rows.empty() && rows.front() >= 0 && static_cast<std::size_t>(rows.front()) < list_.size())
      selected = list_[static_cast<std::size_t>(rows.front())];
  }
  sortKey_ = column;
  sortAscending_ = ascending;
  sortList(list_, column, !ascending);
  putInProgressRowsOnTop(!ascending);
  if (services_.presenter && selected) {
    // The search succeeds because the sort and the move of running rows only reorder the records
    // already in the list.
    const auto at = std::find(list_.begin(), list_.end(), selected) - list_.begin();
    services_.presenter->setSelectedRows({static_cast<int>(at)});
  }
  notifyTable();
}

// --- Detail pane ---

std::optional<LinkedText> LogViewController::loadTextView(const std::string& path, bool summaryView) const {
  // Checked before the file is opened, since the path is built from text in a day file. No value
  // tells the caller to leave the view unchanged.
  if (!scope_.allows(path)) return std::nullopt;
  std::uint64_t size = 0;
  auto bytes = readHead(path, kClipBytes, &size);
  if (!bytes) return std::nullopt;
  // A file of exactly kClipBytes is shown whole; one byte more and it is clipped.
  if (size > kClipBytes) {
    const std::string_view head = withoutSplitCharacter(*bytes);
    LinkedText out;
    // The cut character is already gone here, so a failure means the text itself is not UTF-8. The
    // view then gets a single space, while an unclipped file of that kind gives no value.
    if (!isUtf8(head)) {
      out.add(" ");
      return out;
    }
    out.add(std::string(head) + "... \n [Log clipped]  ");
    out.add(localized("View entire log"), path);
    // Clipped text returns here, so its known sentences do not become links.
    return out;
  }
  if (!isUtf8(*bytes)) return std::nullopt;
  std::string text = *bytes;
  if (!summaryView) return withLinks(text, {});

  const std::string missing1 = "Reason: Missing permission for one or more files / folders in the backup set content.";
  const std::string missing2 = "Some files / folders could not be backed up due to missing permissions.";
  if (text.find(missing1) != std::string::npos || text.find(missing2) != std::string::npos) {
    const std::string grant = fillPlaceholders("Grant full disk access to %@.", {MVLocalizedString("ApplicationName")});
    const std::string how = fillPlaceholders(
        " To enable access, add %@ and %@ under Full Disk Access in Security and Privacy pane from System Preferences.",
        {MVLocalizedString("ApplicationExecName"), MVLocalizedString("DaemonExecName")});
    // Removed first, so that the longer instructions do not stand beside the link sentence
    // inserted next.
    text = replaceAll(text, how, "");
    text = replaceAll(text, missing1, missing1 + " " + grant);
    text = replaceAll(text, missing2, missing2 + " " + grant);
    std::vector<LinkRange> links;
    // Searched only after all replacements, because each of them shifts the positions that follow.
    // Every occurrence becomes a link.
    for (std::size_t at = text.find(grant); at != std::string::npos; at = text.find(grant, at + grant.size()))
      links.push_back({at, grant.size(), "tarsel:FDA"});
    return withLinks(text, links);
  }

  std::vector<LinkRange> links;
  // Lowering changes ASCII letters one byte for one byte, so positions found in `lower` also hold
  // in `text`.
  const std::string lower = lowerAscii(text);
  const std::pair<std::string, std::string> kSentences[] = {
      {"Click here to view excluded files / folders", "tarsel:Preferences"},
      {"Click here to edit the cut-off time", "tarsel:Scheduler"}};
  for (const auto& [sentence, target] : kSentences) {
    const std::string lowSentence = lowerAscii(sentence);
    for (std::size_t at = lower.find(lowSentence); at != std::string::npos;
         at = lower.find(lowSentence, at + lowSentence.size())) {
      const std::size_t click = lower.find("click here", at);
      // Only the words "click here", 10 bytes, become the link and not the whole sentence. The
      // bound keeps out a match from later text.
      if (click != std::string::npos && click < at + lowSentence.size()) links.push_back({click, 10, target});
    }
  }
  return withLinks(text, links);
}

void LogViewController::selectionChanged() {
  LogDetailPane pane;
  std::vector<int> rows = services_.presenter ? services_.presenter->selectedRows() : std::vector<int>{};
  // The presenter may still report rows of an earlier, longer list; the indexing below relies on
  // this filter.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](int r) { return r < 0 || static_cast<std::size_t>(r) >= list_.size(); }),
             rows.end());
  if (rows.empty()) {
    selectedNode_.reset();
    // Without a selection all six texts are set to empty, since an unset one would keep showing
    // the previous record.
    pane.summary = pane.details = pane.upload = pane.download = pane.rename = pane.remove = LinkedText{};
    if (services_.presenter) services_.presenter->showDetails(pane);
    return;
  }
  // With several rows selected the first one is shown. The shared pointer keeps the record alive
  // even if it leaves the list.
  selectedNode_ = list_[static_cast<std::size_t>(rows.front())];
  const std::string& l = selectedNode_->logfile;
  // A sync record has four lists beside its log path, each told apart by a suffix; other records
  // have the log itself and perhaps a summary.
  if (selectedNode_->isSyncNode()) {
    pane.syncView = true;
    pane.upload = loadTextView(l + ".sync-up", false);
    pane.download = loadTextView(l + ".sync-down", false);
    pane.rename = loadTextView(l + ".rename", false);
    pane.remove = loadTextView(l + ".delete", false);
  } else {
    pane.details = loadTextView(l, false);
    struct stat st{};
    // The summary tab depends on the file's presence, not on whether its text can be shown.
    pane.summaryTab = ::lstat((l + ".summary").c_str(), &st) == 0;
    if (pane.summaryTab) pane.summary = loadTextView(l + ".summary", true);
  }
  if (services_.presenter) services_.presenter->showDetails(pane);
}

// Targets are matched by the words they contain, in this order; what matches none is taken as a
// file path, as the "View entire log" link carries.
void LogViewController::clickedOnLink(const std::string& target) {
  if (target.find("Preferences") != std::string::npos) {
    if (services_.notifications)
      (void)services_.notifications->post(MVLocalizedString("OpenPreferencesNotification"), "ViewExclude");
  } else if (target.find("Scheduler") != std::string::npos) {
    // This program is the monitor itself: it opens its own schedule window.
    if (services_.windows)
      services_.windows->manageSchedules();
    else if (services_.notifications)
      (void)services_.notifications->post(MVLocalizedString("ManageScheduledJobsNotification"));
  } else if (target.find("FDA") != std::string::npos) {
    if (services_.windows) services_.windows->presentFullDiskAccessWindow();
  } else if (scope_.allows(target)) {
    // The scope is checked again at the click, because the target arrives here as plain text.
    if (services_.desktop) {
      if (Status s = services_.desktop->openWithDesktop(target); !s)
        MVLogger::logMonitorTrace("Monitor: log not opened: " + s.message());
    }
  } else {
    MVLogger::logMonitorTrace("Logs: a link outside the session logs was not opened");
  }
}

}  // namespace tarsel::monitor
