#pragma once
// ProgressWindow: the scheduled job's progress window. It draws a
// ProgressWindowModel (texts, visibility, the bar) and reports its two
// buttons; every decision is the monitor core's.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>

#include "monitor/core/status/ProgressWindowModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace tarsel::monitor {

class ProgressWindow : public QWidget {
 public:
  explicit ProgressWindow(QWidget* parent = nullptr);

  // Called with the pause button's current tag (1 offers "Pause", 0 "Resume").
  std::function<void(int tag)> onPauseResume;
  std::function<void()> onStop;

  void apply(const ProgressWindowModel& model);

  // Widgets by role, for tests.
  QLabel* statusLine() const { return status_; }
  QLabel* fileLine() const { return file_; }
  QLabel* percentageText() const { return percentage_; }
  QProgressBar* bar() const { return bar_; }
  QPushButton* pauseButton() const { return pause_; }
  QPushButton* stopButton() const { return stop_; }

 private:
  QLabel* status_;
  QLabel* file_;
  QLabel* speed_;
  QLabel* percentage_;
  QLabel* elapsed_;
  QLabel* estimated_;
  QWidget* dedupGroup_;
  QLabel* elapsedDedup_;
  QLabel* estimatedDedup_;
  QLabel* remainingDedup_;
  QLabel* completedDedup_;
  QLabel* elapsedDrive_;
  QProgressBar* bar_;
  QPushButton* pause_;
  QPushButton* stop_;
  int pauseTag_ = 1;
};

}  // namespace tarsel::monitor
