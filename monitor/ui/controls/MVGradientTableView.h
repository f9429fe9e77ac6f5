#pragma once
// MVGradientTableView: a white table whose selected row is marked with the image
// "selectionGradientBlue" while its window is the active window and
// "selectionGradientGrey" otherwise (one row, as MVGradientSelectionTableView).
// Main thread only.

#include <QImage>
#include <QTableView>

namespace tarsel {

class MVGradientTableView : public QTableView {
  Q_OBJECT

 public:
  explicit MVGradientTableView(QWidget* parent = nullptr);

  int markedRow() const;
  // The image drawn now: blue in the active window, grey otherwise.
  const QImage& selectionImage() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QImage blueImage_;
  QImage greyImage_;
};

}  // namespace tarsel
