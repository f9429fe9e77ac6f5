#pragma once
// LogViewController: the log viewer's logic, apart from its Qt window. It
// owns the records list shown in the table and the LogManager it is the
// master of, and decides everything the window shows and does:
//
// - date ranges (tags 0 last week, 1 last month, 2 everything, 3 last two
//   weeks, 4 the older installation's store), loaded day by day; rows newest
//   first 0.3 s after loading, the first row selected 0.5 s after a range is
//   chosen; column sorts with numbers inside texts taken as numbers;
// - the detail pane of the selected record: summary and details log, or the
//   four sync lists, each clipped at 10,240 bytes with a link to the whole
//   file, and the links of the summary's known sentences;
// - deleting records, archiving their logs into a folder, the in-progress
//   rows fed by the daemon's notices, the web console's deletion, and the
//   mover of the older folder layout.
//
// Every file a record names is read, copied, removed or opened only inside
// the user's session-log folders (SessionLogScope).
//
// Threads: main thread only (the loop given); the store's results arrive there.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform_api/DistributedNotifications.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"
#include "monitor/core/logs/LogManager.h"
#include "monitor/core/logs/LogViewPresenter.h"
#include "monitor/core/logs/ViewerDefaults.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

// The main controller's windows the log viewer's links ask for.
class LogViewerWindowService {
 public:
  virtual ~LogViewerWindowService() = default;
  virtual void manageSchedules() = 0;
  virtual void presentFullDiskAccessWindow() = 0;
};


class LogViewController final : public LogManagerMaster {
 public:
  static constexpr std::size_t kClipBytes = 10240;
  static constexpr const char* kSlotNames[6] = {"Backup",       "Restore",      "Schedule Backup",
                                                "Schedule Restore", "Local Backup", "Local Restore"};

  struct Services {
    Clock* clock = nullptr;                              // required
    RunLoop* loop = nullptr;                             // required: the main loop
    std::string homeFolder;                              // the monitor user's home (required)
    DistributedNotifications* notifications = nullptr;   // nullptr: none posted
    LogViewPresenter* presenter = nullptr;               // nullptr: nothing drawn
    // Opens a log file with the desktop; nullptr: nothing opened.
    DesktopOpenService* desktop = nullptr;
    // The main controller's windows the viewer asks for; nullptr: the
    // schedule window is asked for by notification, no disk-access guide.
    LogViewerWindowService* windows = nullptr;
  };

  explicit LogViewController(Services services);
  ~LogViewController() override;

  // The window that draws the viewer (nullptr: none); it must outlive its use here.
  void setPresenter(LogViewPresenter* presenter) { services_.presenter = presenter; }

  // --- Loading and the table ---
  // A fresh list and a fresh manager over the current store; the migration
  // starts when "onlyonce" is 0 and the store holds no day file.
  void resetToCurrentlogs();
  void DisplayLogsFrom(int tag);
  // The pop-up's choice: posts the range's notification (the monitor hands it back).
  void popupChosen(int tag);
  // A range notification came back (name = its key-table value).
  void sortLogsNotification(const std::string& name);
  // Loads the range of "logsFrom" again (the window is shown or the list must be redrawn).
  void reloadLogViewOnTableViewSelectionChange();
  void displayLogsView();
  void applySelectionToTableViewRow();
  void xmlParsed(const std::optional<LogNodeList>& records) override;
  void postLogRecordDeleted() override;

  const LogNodeList& records() const { return list_; }
  int popupTag() const { return popupTag_; }
  LogManager* manager() { return manager_.get(); }
  // The table's cell text of a column ("Operation", "DateTime", "Duration", "Status", "Files").
  std::string cellText(int row, const std::string& column) const;
  // The icon name of an operation type text; "" for none.
  static std::string getImageForOperation(const std::string& optype);
  static std::string getOperationName(const std::string& optype);
  // A click on a column title: the sort order changes.
  void sortByColumn(const std::string& column, bool ascending);

  // --- Detail pane ---
  void selectionChanged();
  const LogNodePtr& selectedNode() const { return selectedNode_; }
  // The text of one file for a text view (see the class comment); none leaves the view as it was.
  std::optional<LinkedText> loadTextView(const std::string& path, bool summaryView) const;
  // A link of the detail pane was followed.
  void clickedOnLink(const std::string& target);

  // --- Actions ---
  void deleteSelectedItems();
  void deleteAllItems();
  void deleteRow();
  void archiveSelectedLog();

  // --- Live rows and requests of the monitor ---
  void receivelogNotification(const Value& notice);
  void removeInprogressLog();
  const std::vector<std::string>& inProgressOperations() const { return inProgressOperations_; }
  void clearInProgressOperations() { inProgressOperations_.clear(); }
  void setRemovedCalledOnce(bool value) { removedCalledOnce_ = value; }
  bool isAnyBackupOrRestoreRunning() const { return isBackupOrRestoreRunning_; }
  bool slotFlag(int slot) const { return slots_.at(static_cast<std::size_t>(slot)).flag; }
  // The web console asked to delete a record: loads every day, then deletes the first match.
  void deleteLogFromRemote(const std::string& fileName, const std::string& operation);
  bool isDeleteFromWeb() const { return isDeleteFromWeb_; }

  // --- The older installation ---
  // Moves the older layout's session logs of `folder` into the current layout.
  void MoveOldLogsAtPath(const std::string& folder);
  void initializeOldSessionLogs();
  void reloadTableViewForlOldlogs();

 private:
  struct Slot {
    LogNodePtr node = std::make_shared<LogNode>();
    bool flag = false;
  };
  void startMigrationIfNeeded(const std::string& store);
  void sortList(LogNodeList& list, const std::string& key, bool descending) const;
  void deleteLogFromWeb();
  void removeRecord(const LogNodePtr& record);
  void putInProgressRowsOnTop(bool descending);
  void notifyTable();
  std::string localized(const std::string& text) const { return text; }

  Services services_;
  Clock& clock_;
  RunLoop& loop_;
  ViewerDefaults defaults_;
  SessionLogScope scope_;
  LogNodeList list_;
  std::unique_ptr<LogManager> manager_;
  std::array<Slot, 6> slots_;
  LogNodePtr selectedNode_;
  int popupTag_ = 0;
  std::string sortKey_ = "DateTime";
  bool sortAscending_ = false;
  bool isBackupOrRestoreRunning_ = false;
  bool removedCalledOnce_ = false;
  bool isDeleteFromWeb_ = false;
  std::string operationFilename_, operationType_;
  std::vector<std::string> inProgressOperations_;
  std::thread migration_;
};

}  // namespace tarsel::monitor
