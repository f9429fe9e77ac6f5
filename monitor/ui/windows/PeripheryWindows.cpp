/*
 * Connects the periphery with its windows in both directions. The constructor wires button
 * callbacks to the periphery, and the presenter methods show or close the windows on its behalf.
 * The preference panes and the tray arrow are made on demand; the other windows live as long as
 * this object. Text arrives as UTF-8 std::string and passes through q() before it reaches Qt.
 */
#include "monitor/ui/windows/PeripheryWindows.h"

#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include "foundation/keys/MVLocalizedString.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/ui/controls/AlertPaneWindowController.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/preferences/NetworkPane.h"
#include "monitor/ui/preferences/PreferencePanes.h"

namespace tarsel::monitor {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PeripheryWindows::PeripheryWindows() {
  // Default skip alert: returns true only when the grant button was clicked, so OK and dismissing
  // the box both give false.
  askGrant = [this](const std::string& message) {
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    // "Learn more" is a link to the help page.
    QString text = q(message).toHtmlEscaped();
    // Escaping has to come before this step, or the inserted anchor would itself be escaped and
    // appear as text.
    text.replace(QStringLiteral("Learn more"),
                 QStringLiteral("<a style=\"color: rgb(0, 113, 188)\" href=\"faq\">Learn more</a>"));
    box.setText(text);
    applyLightLook(&box, QStringLiteral("WindowBackgroundColor"));
    QPushButton* grant = box.addButton(QStringLiteral("Grant Full Disk Access"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    box.setDefaultButton(grant);
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      label->setTextInteractionFlags(Qt::TextBrowserInteraction);
      QObject::connect(label, &QLabel::linkActivated, &box, [this] {
        if (periphery_) periphery_->openFAQOfFullDiskAccess();
      });
    }
    // Blocks here in a nested event loop until the box is closed, so other events are still
    // handled meanwhile.
    box.exec();
    return box.clickedButton() == grant;
  };
  // periphery_ is still null while the constructor runs, so each callback tests it when clicked;
  // without a periphery the click has no effect.
  update_.onDownload = [this] {
    if (periphery_) periphery_->onSUYesButton();
  };
  update_.onDecline = [this] {
    if (periphery_) periphery_->onSUNoButton();
  };
  fda_.onLearnMore = [this] {
    if (periphery_) periphery_->openFAQOfFullDiskAccess();
  };
  fda_.onCheckAgain = [this] {
    if (periphery_) periphery_->sendFullDiskAccess();
  };
  fda_.onSkip = [this] {
    if (periphery_) periphery_->skipFullDiskAccessBtnAction();
  };
  preferences_.onClosed = [this] {
    // The throttle and the proxy are saved; then launch at login is applied.
    if (panes_) panes_->saveOnClose();
    if (periphery_) periphery_->manageLaunchOnStartup();
  };
}

PeripheryWindows::~PeripheryWindows() = default;

void PeripheryWindows::setPeriphery(MonitorPeriphery* periphery) { periphery_ = periphery; }

// The panes are built once, at the first opening that has preference services, and kept for later
// ones. "ViewExclude" opens the exclusions tab without moving the window; any other reason opens
// the network tab, centred.
void PeripheryWindows::showPreferences(const std::string& reason) {
  if (!panes_ && services_.preferences) {
    panes_ = new PreferencePanes(services_.preferences->preferenceServices());
    panes_->network()->proxy().alert = [this](const std::string& message) {
      AlertPaneWindowController panel(QStringLiteral("OK"), std::nullopt, std::nullopt, {}, &preferences_);
      panel.displayMessage(q(message), q(MVLocalizedString("ApplicationFullName")), true);
    };
    panes_->network()->proxy().closeWindow = [this] {
      // Closing runs onClosed, which saves; the test keeps a request made while the window is
      // hidden from starting that again.
      if (preferences_.isVisible()) preferences_.close();
    };
    preferences_.setPane(panes_);
  }
  if (panes_) {
    // Runs at each opening, so the panes get the current account; it is an empty string if the
    // services were cleared after the panes were built.
    panes_->load(services_.preferences ? services_.preferences->preferenceAccount() : std::string());
    panes_->showTab(reason == "ViewExclude" ? PreferencePanes::kExclusions : PreferencePanes::kNetwork);
  }
  preferences_.open(reason != "ViewExclude");
}

void PeripheryWindows::showUpdateQuestion(const std::string& title, const std::string& text) {
  update_.ask(q(title), q(text));
}

void PeripheryWindows::closeUpdateQuestion() { update_.close(); }

void PeripheryWindows::showFullDiskAccess(const std::string& text) { fda_.present(q(text)); }

void PeripheryWindows::closeFullDiskAccess() { fda_.close(); }

bool PeripheryWindows::isFullDiskAccessVisible() const { return fda_.isVisible(); }

// An empty askGrant counts as a refusal.
bool PeripheryWindows::askGrantFullDiskAccess(const std::string& message) { return askGrant && askGrant(message); }

void PeripheryWindows::showTrayHelp() {
  const QStringList languages = QLocale::system().uiLanguages();
  // A new arrow is made for each call, replacing any earlier one, with the first system UI
  // language or an empty string if none is listed.
  trayHelp_ = std::make_unique<TrayHelpWindow>(languages.isEmpty() ? QString() : languages.first());
  // Without a place service the arrow gets a null rectangle.
  trayHelp_->showBelow(services_.statusItem ? services_.statusItem->statusItemGeometry() : QRect());
}

void PeripheryWindows::closeTrayHelp() {
  if (!trayHelp_) return;
  trayHelp_->hide();
  trayHelp_.reset();
}

}  // namespace tarsel::monitor
