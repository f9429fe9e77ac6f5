#pragma once
// KeyDownInTableView: a table in which Backspace and Delete (with any modifiers)
// ask the table's delegate to delete the selected item; every other key gets the
// table's usual handling. Main thread only.

#include <QTableView>

namespace tarsel {

class KeyDownInTableView;

// The object told to delete; not owned by the table and must outlive it or be
// cleared with setDelegate(nullptr). The exclusions pane is one.
class KeyDownInTableViewDelegate {
 public:
  virtual ~KeyDownInTableViewDelegate() = default;
  virtual void deleteItemFromTableView(KeyDownInTableView* tableView) = 0;
};

class KeyDownInTableView : public QTableView {
  Q_OBJECT

 public:
  explicit KeyDownInTableView(QWidget* parent = nullptr);

  void setDelegate(KeyDownInTableViewDelegate* delegate) { delegate_ = delegate; }
  KeyDownInTableViewDelegate* delegate() const { return delegate_; }

  // Backspace and Delete are the keys that delete.
  static bool isDeleteKey(int key);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  KeyDownInTableViewDelegate* delegate_ = nullptr;
};

}  // namespace tarsel
