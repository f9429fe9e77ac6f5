#pragma once
// The drawn views of the notification panels: ProgressView (a green ramp bar
// with "<n> %", the grey part right of the value), its darker twin
// SyncProgressView, and the rounded backgrounds RoundedCornersView (light
// panel, 5-point corners) and SyncRoundedCornersView (black at 85 %, 7-point
// corners, no outline).
//
// Qt's main thread only.

#include <QWidget>
#include <cstdint>

namespace tarsel::monitor {

class ProgressView : public QWidget {
 public:
  explicit ProgressView(QWidget* parent = nullptr, bool syncLook = false);
  void setProgressValue(std::int64_t value);
  std::int64_t progressValue() const { return value_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::int64_t value_ = 0;
  bool sync_ = false;
};

class SyncProgressView : public ProgressView {
 public:
  explicit SyncProgressView(QWidget* parent = nullptr) : ProgressView(parent, true) {}
};

class RoundedCornersView : public QWidget {
 public:
  explicit RoundedCornersView(QWidget* parent = nullptr, bool syncLook = false);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool sync_ = false;
};

class SyncRoundedCornersView : public RoundedCornersView {
 public:
  explicit SyncRoundedCornersView(QWidget* parent = nullptr) : RoundedCornersView(parent, true) {}
};

}  // namespace tarsel::monitor
