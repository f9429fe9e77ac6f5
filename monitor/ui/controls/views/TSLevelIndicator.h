#pragma once
// TSLevelIndicator: the quota bar. setPercentage shows the percentage as the level
// (held within 0..100 for the bar) and as the text "<n> %" (the number as given,
// so an account over its quota reads "120 %"), drawn beside the bar at its
// right. Main thread only.

#include <QProgressBar>

namespace tarsel {

class TSLevelIndicator : public QProgressBar {
  Q_OBJECT

 public:
  explicit TSLevelIndicator(QWidget* parent = nullptr);

  void setPercentage(qint64 percentage);
  qint64 percentage() const { return percentage_; }

  QString text() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qint64 percentage_ = 0;
};

}  // namespace tarsel
