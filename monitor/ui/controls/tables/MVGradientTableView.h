#pragma once
// MVGradientTableView: a white table whose selected row is marked with the image
// "selectionGradientBlue" while its window is the active window and
// "selectionGradientGrey" otherwise (one row, see ImageMarkTableView).
// Main thread only.

#include "monitor/ui/controls/tables/ImageMarkTableView.h"

namespace tarsel {

class MVGradientTableView : public ImageMarkTableView {
  Q_OBJECT

 public:
  explicit MVGradientTableView(QWidget* parent = nullptr);

  // Blue in the active window, grey otherwise.
  const QImage& selectionImage() const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QImage blueImage_;
  QImage greyImage_;
};

}  // namespace tarsel
