#pragma once
// MVGradientSelectionTableView: a table whose selected row is marked with the
// image "highlight_blue" while the table has the keyboard focus and
// "highlight_grey" otherwise (one row, see ImageMarkTableView). Main thread only.

#include "monitor/ui/controls/tables/ImageMarkTableView.h"

namespace tarsel {

class MVGradientSelectionTableView : public ImageMarkTableView {
  Q_OBJECT

 public:
  explicit MVGradientSelectionTableView(QWidget* parent = nullptr);

  // Blue with the focus, grey without.
  const QImage& selectionImage() const override;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QImage gradientBlueImage_;
  QImage gradientGreyImage_;
};

}  // namespace tarsel
