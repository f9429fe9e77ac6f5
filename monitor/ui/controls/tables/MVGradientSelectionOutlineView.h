#pragma once
// MVGradientSelectionOutlineView: an outline (tree) view whose selected rows are
// each marked with the image "highlight_blue" while it has the keyboard focus and
// "highlight_grey" otherwise. Expanding an item never expands its children with
// it (neither through expandItem nor the "*" key), and a right-click selects the
// row under the pointer as the only selected row before the context menu; a
// right-click below the rows leaves the selection as it is. Main thread only.

#include <QImage>
#include <QTreeView>

namespace tarsel {

class MVGradientSelectionOutlineView : public QTreeView {
  Q_OBJECT

 public:
  explicit MVGradientSelectionOutlineView(QWidget* parent = nullptr);

  // Expands `index` alone, whatever `expandChildren` asks.
  void expandItem(const QModelIndex& index, bool expandChildren = false);
  // Collapses `index`, and every item below it when `collapseChildren` is set.
  void collapseItem(const QModelIndex& index, bool collapseChildren = false);

  const QImage& selectionImage() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QImage gradientBlueImage_;
  QImage gradientGreyImage_;
};

}  // namespace tarsel
