#pragma once
// NetworkPane: the network preferences: the bandwidth throttle (one value,
// or one while the computer is in use and one while it is not) and the proxy
// section (no proxy, a proxy entered by hand, the system's proxy; user name
// and password; the message line and the OK button). The decisions live in
// NetworkViewController and monitor::ProxyController; this widget shows
// their controls and calls their actions.
//
// Qt's main thread only.

#include <QWidget>
#include <memory>

#include "monitor/core/preferences/NetworkViewController.h"
#include "monitor/core/preferences/ProxyController.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;

namespace tarsel::monitor {

class NetworkPane : public QWidget {
 public:
  explicit NetworkPane(PreferenceServices services, QWidget* parent = nullptr);

  NetworkViewController& network() { return network_; }
  ProxyController& proxy() { return proxy_; }
  // Fills every control from the files (the host calls it each time the window opens).
  void load();
  // What the closing of the window saves: the throttle and the proxy (no sender).
  void saveOnClose();

 private:
  void showNetwork();
  void showProxy();
  QWidget* buildBandwidth();
  QWidget* buildProxy();

  NetworkViewController network_;
  ProxyController proxy_;
  bool updating_ = false;

  QCheckBox* enableThrottle_ = nullptr;
  QLabel* mainLabel_ = nullptr;
  QSlider* mainSlider_ = nullptr;
  QLabel* mainValue_ = nullptr;
  QCheckBox* twoValues_ = nullptr;
  QLabel* idleLabel_ = nullptr;
  QSlider* idleSlider_ = nullptr;
  QLabel* idleValue_ = nullptr;
  QLabel* percent_ = nullptr;

  QButtonGroup* choice_ = nullptr;
  QLineEdit* server_ = nullptr;
  QLineEdit* port_ = nullptr;
  QCheckBox* auth_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* help_ = nullptr;
};

}  // namespace tarsel::monitor
