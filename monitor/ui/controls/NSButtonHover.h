#pragma once
// NSButtonHover: a push button that shows the pointing-hand cursor. Its tag picks
// its behaviour:
//   567:   while disabled it shows the ordinary cursor instead;
//   99999: its image follows the pointer: the hover image while the pointer is
//          over it, the normal image after it leaves.
// The two image names are the application's texts for the keys
// "tse_btn_small1.png" (normal) and "tse_btn_small2.png" (hover), each key
// itself when there is no such text; the caller passes them in.
// Main thread only.

#include <QPushButton>

namespace tarsel {

class NSButtonHover : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int kTagPlainCursorWhenDisabled = 567;
  static constexpr int kTagHoverImages = 99999;

  explicit NSButtonHover(int tag = 0, QWidget* parent = nullptr,
                         const QString& normalImageName = QStringLiteral("tse_btn_small1.png"),
                         const QString& hoverImageName = QStringLiteral("tse_btn_small2.png"));

  int tag() const { return tag_; }
  void setTag(int tag);

  const QString& normalImageName() const { return normalImageName_; }
  const QString& hoverImageName() const { return hoverImageName_; }

 protected:
  void changeEvent(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void updateCursor();
  void showImage(const QString& name);

  int tag_ = 0;
  QString normalImageName_;
  QString hoverImageName_;
};

}  // namespace tarsel
