#pragma once
// FullDiskAccessWindow: explains that the backup needs to read the user's
// files, with the application's logo, a link to the help page ("Learn more",
// underlined, in the interface blue), "Check Again" (asks the daemon whether
// it can read them now) and "Skip". A plain dialog: no settings pane to open
// and nothing to drag on this platform.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace tarsel::monitor {

class FullDiskAccessWindow : public QWidget {
 public:
  explicit FullDiskAccessWindow(QWidget* parent = nullptr);
  void present(const QString& text);

  std::function<void()> onLearnMore;
  std::function<void()> onCheckAgain;
  std::function<void()> onSkip;

  QLabel* descriptionTextField() const { return description_; }
  QPushButton* learnMoreButton() const { return learnMore_; }
  QPushButton* checkAgainButton() const { return checkAgain_; }
  QPushButton* skipButton() const { return skip_; }

 private:
  QLabel* description_;
  QPushButton* learnMore_;
  QPushButton* checkAgain_;
  QPushButton* skip_;
};

}  // namespace tarsel::monitor
