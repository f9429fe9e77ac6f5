#pragma once
// TSCenterButtonCellText: a push button whose title keeps its own colours when the
// button is disabled instead of taking the style's dimmed look. The disabled
// colour group of the title roles follows the active group on every palette change.
// Main thread only.

#include <QPushButton>

namespace tarsel {

class TSCenterButtonCellText : public QPushButton {
  Q_OBJECT

 public:
  explicit TSCenterButtonCellText(const QString& title = {}, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void keepTitleColours();

  bool adjusting_ = false;
};

}  // namespace tarsel
