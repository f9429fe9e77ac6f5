#pragma once
// TSGroundView: the rounded panel of a borderless window. It marks one of its
// items with a bar on its left edge, and lets the user move the window by
// dragging the panel or resize it by dragging the grip in its lower right corner
// (within the window's minimum and maximum size). Main thread only.

#include <QPoint>
#include <QRect>
#include <QWidget>

namespace tarsel {

class TSGroundView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kGripSide = 16;

  explicit TSGroundView(QWidget* parent = nullptr);

  // Stored for the next drawing; no redraw is asked for.
  void setItemSelected(qint64 item) { mSelectedItem_ = item; }
  qint64 selectedItem() const { return mSelectedItem_; }

  // How far the marker's lower end lies below the top edge, plus one:
  // 70, 112 or 154 for items 0, 1, 2 and 196 for any other item.
  static int markerDistance(qint64 item);
  // The marker bar: 5 x 38 at the left edge, ending 1 px above markerDistance.
  static QRect markerRect(qint64 item);
  // The resize grip: the 16 x 16 square in the lower right corner.
  QRect resizeRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  enum class Drag { None, Moving, Resizing };

  qint64 mSelectedItem_ = 0;
  Drag drag_ = Drag::None;
  QPoint startGlobal_;
  QPoint startPosition_;
  QSize startSize_;
};

}  // namespace tarsel
