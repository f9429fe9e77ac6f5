#pragma once
// LogViewPresenter: what the log viewer's logic (LogViewController) asks of
// its window. Every call arrives on the main thread. The defaults do nothing
// and answer "no", so the viewer runs headless in tests.

#include <optional>
#include <string>
#include <vector>

namespace tarsel::monitor {

// A text of the detail pane: plain runs and links (a target per link run).
struct LinkedText {
  struct Run {
    std::string text;
    std::string target;  // empty: plain text
  };
  std::vector<Run> runs;

  std::string plainText() const {
    std::string out;
    for (const auto& r : runs) out += r.text;
    return out;
  }
  void add(std::string text, std::string target = "") { runs.push_back({std::move(text), std::move(target)}); }
};

// The six texts below the table. A text left none keeps what it showed.
struct LogDetailPane {
  bool syncView = false;     // the sync tabs (Upload, Download, Rename, Delete) instead of Summary/Details
  bool summaryTab = false;   // the Summary tab is present (ordinary records)
  std::optional<LinkedText> summary, details, upload, download, rename, remove;
};

class LogViewPresenter {
 public:
  virtual ~LogViewPresenter() = default;
  // The records list changed: draw the table again.
  virtual void reloadTable() {}
  // Replace the table's selection (row numbers of the records list).
  virtual void setSelectedRows(const std::vector<int>& rows) { (void)rows; }
  virtual std::vector<int> selectedRows() const { return {}; }
  // The row of the last context click, -1 for none.
  virtual int clickedRow() const { return -1; }
  virtual void showDetails(const LogDetailPane& pane) { (void)pane; }
  // The range pop-up shows the item with this tag.
  virtual void selectPopupTag(int tag) { (void)tag; }
  // A modal question with "Yes" (default) and "No"; true for "Yes".
  virtual bool confirm(const std::string& title, const std::string& message) {
    (void)title;
    (void)message;
    return false;
  }
  // The folder panel ("OK", folders only, starting at the Desktop); none when cancelled.
  virtual std::optional<std::string> chooseFolder() { return std::nullopt; }
  // The "no write permission" panel: true for "Select another", false for "OK".
  virtual bool askSelectAnotherFolder(const std::string& title, const std::string& message) {
    (void)title;
    (void)message;
    return false;
  }
  // Bring the window forward (when the user asked for the logs).
  virtual void showLogsWindow() {}
};

}  // namespace tarsel::monitor
