#pragma once
// MVGradientSelectionTableView: a table whose selected row is marked with the
// image "highlight_blue" while the table has the keyboard focus and
// "highlight_grey" otherwise. One row is marked: the current row when it is
// selected, else the last selected row. Main thread only.

#include <QImage>
#include <QTableView>

namespace tarsel {

class MVGradientSelectionTableView : public QTableView {
  Q_OBJECT

 public:
  explicit MVGradientSelectionTableView(QWidget* parent = nullptr);

  // The row that carries the mark; -1 with no selection.
  int markedRow() const;
  // The image drawn now: blue with the focus, grey without.
  const QImage& selectionImage() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QImage gradientBlueImage_;
  QImage gradientGreyImage_;
};

}  // namespace tarsel
