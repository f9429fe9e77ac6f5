#pragma once
// whiteView: a near-white rounded panel (inset 1 px left and right, 4 px top and
// bottom, corner radius 4.5) that takes mouse presses and releases and does
// nothing with them, so clicks never reach what lies behind it. Main thread only.

#include <QWidget>

namespace tarsel {

class whiteView : public QWidget {
  Q_OBJECT

 public:
  explicit whiteView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace tarsel
