#pragma once
// PreferencesWindow: the monitor's preferences window, white, titled
// "Preferences", that hosts the network pane (bandwidth and proxy settings)
// given to it, and a Close button of its own. Closing it (the button or the
// window frame) tells its owner, which saves the pane's settings and applies
// launch at login. Without a pane it says that the network settings are made
// in the main application.
//
// Qt's main thread only.

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarsel::monitor {

class PreferencesWindow : public QWidget {
 public:
  explicit PreferencesWindow(QWidget* parent = nullptr);
  // Puts `pane` in the window (the window owns it); nullptr: the placeholder.
  void setPane(QWidget* pane);
  QWidget* pane() const { return pane_; }
  QPushButton* closeButton() const { return close_; }
  // Shows the window; `centre`: placed in the middle of the screen.
  void open(bool centre);

  std::function<void()> onClosed;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QVBoxLayout* content_;
  QWidget* pane_ = nullptr;
  QLabel* placeholder_;
  QPushButton* close_;
};

}  // namespace tarsel::monitor
