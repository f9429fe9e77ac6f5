#pragma once
// ArrowView: the content of the tray-help window that points at the status
// item: a picture in the user's language ("AppTrayHelp", "_french",
// "_german", "_spanish" by the first preferred language), drawn as a
// repeating pattern over the view.
//
// Qt's main thread only.

#include <QImage>
#include <QWidget>

namespace tarsel::monitor {

class ArrowView : public QWidget {
 public:
  // `language`: the first preferred language ("" for the system's).
  explicit ArrowView(const QString& language = QString(), QWidget* parent = nullptr);
  const QImage& arrowImage() const { return image_; }
  const QString& imageName() const { return name_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  QImage image_;
};

}  // namespace tarsel::monitor
