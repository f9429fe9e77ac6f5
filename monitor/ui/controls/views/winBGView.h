#pragma once
// winBGView: a window background painted as a rounded rectangle (radius 7) in a
// very light blue-white, that takes mouse presses and releases and does nothing
// with them. Main thread only.

#include <QWidget>

namespace tarsel {

class winBGView : public QWidget {
  Q_OBJECT

 public:
  explicit winBGView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace tarsel
