/*
 * Builds the bandwidth and proxy boxes and keeps them in step with two controllers. A user's edit
 * calls an action on network_ or proxy_; their onChanged callbacks run showNetwork() or
 * showProxy(), which copy the controller's whole controls() state back into the widgets. updating_
 * is true during that copy, so the check box and slider signals it raises are not taken for edits.
 * Nothing is read from the settings until load() is called.
 */
#include "monitor/ui/preferences/NetworkPane.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include "monitor/ui/WindowLook.h"

namespace tarsel::monitor {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QSlider* percentSlider(QWidget* parent, const char* name) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(name);
  // QSlider clamps setValue() to this range, so a controller value of 0 would put the handle at 1.
  s->setRange(1, 100);
  s->setMinimumWidth(260);
  return s;
}

}  // namespace

// The callbacks are set only after both builders have run, because showNetwork() and showProxy()
// use the widget pointers without a null check. The help button is made by buildProxy(), though
// its tool tip comes from network_, so that line must also stay below the builders.
NetworkPane::NetworkPane(PreferenceServices services, QWidget* parent)
    : QWidget(parent), network_(services), proxy_(services) {
  setObjectName("networkPane");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(buildBandwidth());
  layout->addWidget(buildProxy());
  layout->addStretch(1);
  network_.onChanged = [this] { showNetwork(); };
  proxy_.onChanged = [this] { showProxy(); };
  help_->setToolTip(q(network_.toolTip()));
}

QWidget* NetworkPane::buildBandwidth() {
  auto* box = new QGroupBox(QStringLiteral("Bandwidth"), this);
  box->setObjectName("bandwidthBox");
  auto* grid = new QVBoxLayout(box);
  enableThrottle_ = new QCheckBox(QStringLiteral("Limit the bandwidth used by backups"), box);
  enableThrottle_->setObjectName("enableBandwidthThrottingPreferenceButton");
  // Set before the toggled signal is connected below, so this starting state does not reach the
  // controller.
  enableThrottle_->setChecked(true);
  grid->addWidget(enableThrottle_);

  // Makes one line of label, slider and value and stores the three widgets in the members passed
  // by reference. The layout comes back without a parent, so the caller can append its percent
  // sign before grid->addLayout() takes ownership.
  auto row = [box](QLabel*& label, QSlider*& slider, QLabel*& value, const char* labelName, const char* sliderName,
                   const char* valueName) {
    auto* line = new QHBoxLayout();
    label = new QLabel(box);
    label->setObjectName(labelName);
    label->setMinimumWidth(130);
    slider = percentSlider(box, sliderName);
    value = new QLabel(box);
    value->setObjectName(valueName);
    value->setFixedWidth(30);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(label);
    line->addWidget(slider, 1);
    line->addWidget(value);
    return line;
  };
  auto* mainLine = row(mainLabel_, mainSlider_, mainValue_, "mMacIsInUseText", "bandwidthThrottingSlider",
                       "bandwidthThrottingValue");
  auto* mainPercent = new QLabel(QStringLiteral("%"), box);
  mainPercent->setFixedWidth(16);
  mainLine->addWidget(mainPercent);
  grid->addLayout(mainLine);
  twoValues_ = new QCheckBox(QStringLiteral("Use another value while the computer is not in use"), box);
  twoValues_->setObjectName("mEnableAutopauseCheckbox");
  grid->addWidget(twoValues_);
  auto* idleLine = row(idleLabel_, idleSlider_, idleValue_, "mMacIsNotInUseText", "mBandwidthThrottlingIdleSlider",
                       "mBandwidthThrottlingIdleValueField");
  idleLabel_->setText(QStringLiteral("Mac is not in use"));
  // Kept in a member, unlike the percent sign of the main line, because showNetwork() hides it
  // together with the rest of the idle line.
  percent_ = new QLabel(QStringLiteral("%"), box);
  percent_->setObjectName("mPercentage");
  percent_->setFixedWidth(16);
  idleLine->addWidget(percent_);
  grid->addLayout(idleLine);

  // toggled and valueChanged also fire when code sets the value. Without the updating_ test,
  // showNetwork() moving a slider from 40 to 70 would send 70 back to the controller as if the
  // user had dragged it.
  connect(enableThrottle_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) network_.bandwidthThrottleCheckBox(on);
  });
  connect(twoValues_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) network_.autoPase(on);
  });
  connect(mainSlider_, &QSlider::valueChanged, this, [this](int v) {
    if (!updating_) network_.bandwidthThrottleVaclueChange(v);
  });
  connect(idleSlider_, &QSlider::valueChanged, this, [this](int v) {
    if (!updating_) network_.bandwidthThrottleIdleVaclueChange(v);
  });
  return box;
}

QWidget* NetworkPane::buildProxy() {
  auto* box = new QGroupBox(QStringLiteral("Proxy"), this);
  box->setObjectName("proxyBox");
  auto* column = new QVBoxLayout(box);
  choice_ = new QButtonGroup(box);
  const char* titles[] = {"No proxy", "Use this proxy server", "Use the system's proxy settings"};
  for (int tag = 0; tag < 3; ++tag) {
    auto* radio = new QRadioButton(QString::fromUtf8(titles[tag]), box);
    radio->setObjectName(QStringLiteral("mProxyEnable%1").arg(tag));
    // The tag is the button's id: a click passes it to EnableProxy() and showProxy() finds the
    // button by the controller's selection cast to int. The order of the titles therefore has to
    // match those values, 0 to 2.
    choice_->addButton(radio, tag);
    column->addWidget(radio);
  }
  auto* form = new QFormLayout();
  form->setContentsMargins(22, 0, 0, 0);
  server_ = new QLineEdit(box);
  server_->setObjectName("mProxyAddress");
  port_ = new QLineEdit(box);
  port_->setObjectName("mProxyPort");
  // The validator blocks letters, but an empty field counts as unfinished input, so setPort() can
  // still receive an empty string while the user types.
  port_->setValidator(new QIntValidator(1, 65535, port_));
  port_->setMaximumWidth(90);
  form->addRow(QStringLiteral("Server:"), server_);
  form->addRow(QStringLiteral("Port:"), port_);
  auth_ = new QCheckBox(QStringLiteral("The proxy server requires a user name and password"), box);
  auth_->setObjectName("mProxyAuthEnable");
  form->addRow(auth_);
  user_ = new QLineEdit(box);
  user_->setObjectName("mProxyUserName");
  password_ = new QLineEdit(box);
  password_->setObjectName("mProxyPassword");
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("User name:"), user_);
  form->addRow(QStringLiteral("Password:"), password_);
  column->addLayout(form);

  message_ = new QLabel(box);
  message_->setObjectName("mThinClientErrorTextField");
  QPalette red = message_->palette();
  red.setColor(QPalette::WindowText, QColor(0xc0, 0x1c, 0x28));
  message_->setPalette(red);
  auto* buttons = new QHBoxLayout();
  help_ = new QPushButton(QStringLiteral("?"), box);
  help_->setObjectName("proxySettingHelpButton");
  help_->setFixedWidth(28);
  ok_ = new QPushButton(QStringLiteral("OK"), box);
  ok_->setObjectName("mSaveSettingBtn");
  styleBrandButton(ok_);
  buttons->addWidget(help_);
  buttons->addWidget(message_, 1);
  buttons->addWidget(ok_);
  column->addLayout(buttons);

  // A field that does not apply now is greyed, so the choice reads at a glance.
  for (QLineEdit* field : {server_, port_, user_, password_}) {
    QPalette p = field->palette();
    // Only the Disabled colour group changes, so the setEnabled() calls in showProxy() are enough
    // to switch the look.
    p.setColor(QPalette::Disabled, QPalette::Base, QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x90, 0x90, 0x90));
    field->setPalette(p);
  }
  // idClicked comes from user clicks and not from setChecked(), so this needs no updating_ test.
  // The toggled signal of the check box below does.
  connect(choice_, &QButtonGroup::idClicked, this, [this](int tag) { proxy_.EnableProxy(tag); });
  connect(auth_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) proxy_.EnableProxyAuth(on);
  });
  // textEdited, unlike textChanged, is not raised by setText(). That keeps showProxy() from
  // feeding its own text back through these four connections; with textChanged they would need the
  // updating_ test.
  connect(server_, &QLineEdit::textEdited, this, [this](const QString& t) { proxy_.setAddress(t.toStdString()); });
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& t) { proxy_.setPort(t.toStdString()); });
  connect(user_, &QLineEdit::textEdited, this, [this](const QString& t) { proxy_.setUserName(t.toStdString()); });
  connect(password_, &QLineEdit::textEdited, this,
          [this](const QString& t) { proxy_.setPassword(t.toStdString()); });
  // OK passes a sender value where saveOnClose() passes none. The result is dropped because the
  // pane takes its message and focus from controls() in showProxy().
  connect(ok_, &QPushButton::clicked, this, [this] { (void)proxy_.SaveSetting(111); });
  return box;
}

// Draws nothing itself: the widgets change when the controllers' onChanged callbacks run, so those
// must be in place before this call.
void NetworkPane::load() {
  network_.loadPrefrences();
  proxy_.awakeFromNib();
}

// The proxy result is ignored, so this function returns normally whatever SaveSetting() reports.
void NetworkPane::saveOnClose() {
  network_.savePreferences();
  (void)proxy_.SaveSetting(std::nullopt);
}

void NetworkPane::showNetwork() {
  const auto& c = network_.controls();
  // Must be cleared again on every way out. An early return added below would leave it true, and
  // later changes to the check boxes and sliders would be ignored.
  updating_ = true;
  enableThrottle_->setChecked(c.mainSliderEnabled);
  mainSlider_->setEnabled(c.mainSliderEnabled);
  // The cast drops any fraction. The number beside the slider is the controller's own text, not
  // computed from the slider position.
  mainSlider_->setValue(static_cast<int>(c.mainSlider));
  mainValue_->setText(q(c.mainField));
  mainLabel_->setText(q(c.mainLabel));
  twoValues_->setChecked(c.twoValues);
  idleSlider_->setValue(static_cast<int>(c.idleSlider));
  idleSlider_->setEnabled(c.idleEnabled);
  idleValue_->setText(q(c.idleField));
  // The idle widgets are hidden as a group, but their values are set above even when hidden, so
  // they are current once shown. The casts give the list a single element type.
  for (QWidget* w : {static_cast<QWidget*>(idleSlider_), static_cast<QWidget*>(idleValue_),
                     static_cast<QWidget*>(idleLabel_), static_cast<QWidget*>(percent_)})
    w->setVisible(c.idleShown);
  updating_ = false;
}

void NetworkPane::showProxy() {
  const auto& c = proxy_.controls();
  updating_ = true;
  // button() returns null for an id that is not in the group; the radio buttons then stay as they
  // were.
  if (QAbstractButton* b = choice_->button(static_cast<int>(c.selection))) b->setChecked(true);
  server_->setText(q(c.address));
  port_->setText(q(c.port));
  auth_->setChecked(c.auth);
  user_->setText(q(c.userName));
  password_->setText(q(c.password));
  server_->setEnabled(c.addressEnabled);
  port_->setEnabled(c.portEnabled);
  auth_->setEnabled(c.authEnabled);
  user_->setEnabled(c.userNameEnabled);
  password_->setEnabled(c.passwordEnabled);
  ok_->setEnabled(c.okEnabled);
  message_->setText(q(c.message));
  QLineEdit* focus = nullptr;
  switch (c.focus) {
    case ProxyController::Field::Server: focus = server_; break;
    case ProxyController::Field::Port: focus = port_; break;
    case ProxyController::Field::UserName: focus = user_; break;
    case ProxyController::Field::Password: focus = password_; break;
    case ProxyController::Field::None: break;
  }
  // Runs after the setEnabled() calls above because it tests the new state: a field the controller
  // has just disabled does not get the focus. Field::None leaves the focus where it is.
  if (focus && focus->isEnabled()) focus->setFocus();
  updating_ = false;
}

}  // namespace tarsel::monitor
