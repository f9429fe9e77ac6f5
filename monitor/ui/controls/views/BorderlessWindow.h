#pragma once
// BorderlessWindow: a top-level window without a frame, on a clear background.
// A mouse press that no child takes (a press on the background, or on a child
// that lets presses through, such as a label) hides the window at once.
// Main thread only.

#include <QWidget>

namespace tarsel {

class BorderlessWindow : public QWidget {
  Q_OBJECT

 public:
  explicit BorderlessWindow(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace tarsel
