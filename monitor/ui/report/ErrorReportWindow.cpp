/*
 * Draws the problem report form and acts as the presenter of an ErrorReport. openDialog() prepares
 * and shows the form, Send gathers the fields into a ReportFields for the report, and the report's
 * side controls the Send button, the busy bar and alerts through the presenter methods. The report
 * is held by plain pointer and not owned; until setReport() is called, Send and help do nothing.
 */
#include "monitor/ui/report/ErrorReportWindow.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/keys/MVLocalizedString.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/controls/AlertPaneWindowController.h"

namespace tarsel::monitor {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ErrorReportWindow::ErrorReportWindow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ErrorReportWindow"));
  setWindowTitle(QStringLiteral("Send Error Report"));
  applyLightLook(this, QStringLiteral("BGColor"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // Has no text yet; openDialog() supplies the caption along with the account.
  userLabel_ = new QLabel(this);
  user_ = new QLineEdit(this);
  user_->setReadOnly(true);
  email_ = new QLineEdit(this);
  phone_ = new QLineEdit(this);
  ticket_ = new QLineEdit(this);
  subject_ = new QLineEdit(this);
  message_ = new QPlainTextEdit(this);
  message_->setMinimumHeight(140);
  form->addRow(userLabel_, user_);
  form->addRow(QStringLiteral("E-mail address:"), email_);
  form->addRow(QStringLiteral("Phone number:"), phone_);
  form->addRow(QStringLiteral("Ticket number (if any):"), ticket_);
  form->addRow(QStringLiteral("Subject:"), subject_);
  form->addRow(QStringLiteral("Message:"), message_);
  layout->addLayout(form);
  auto* row = new QHBoxLayout;
  help_ = new QPushButton(QStringLiteral("?"), this);
  help_->setObjectName(QStringLiteral("errorReportHelpButton"));
  help_->setToolTip(QStringLiteral("Online Help"));
  help_->setFixedWidth(28);
  row->addWidget(help_);
  progress_ = new QProgressBar(this);
  // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a percentage.
  progress_->setRange(0, 0);
  progress_->setMaximumWidth(120);
  progress_->hide();
  row->addWidget(progress_);
  row->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("errorReportCancelButton"));
  row->addWidget(cancel_);
  send_ = new QPushButton(QStringLiteral("Send"), this);
  styleBrandButton(send_);
  send_->setDefault(true);
  row->addWidget(send_);
  layout->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, &QWidget::close);
  connect(help_, &QPushButton::clicked, this, [this] {
    if (report_) report_->onlineHelp();
  });
  // E-mail, ticket and subject lose surrounding spaces, so a ticket typed as " 42 " is sent as
  // "42". Phone and message go as typed. Nothing is checked here, and the dialog stays open until
  // closeDialog() or the user closes it.
  connect(send_, &QPushButton::clicked, this, [this] {
    if (!report_) return;
    ReportFields f;
    f.account = user_->text().toStdString();
    f.email = email_->text().trimmed().toStdString();
    f.phone = phone_->text().toStdString();
    f.ticket = ticket_->text().trimmed().toStdString();
    f.message = message_->toPlainText().toStdString();
    f.subject = subject_->text().trimmed().toStdString();
    report_->sendErrorReport(f);
  });
  showAlert = [this](const std::string& message) {
    AlertPaneWindowController panel(QStringLiteral("OK"), std::nullopt, std::nullopt, {}, this);
    panel.displayMessage(q(message), q(MVLocalizedString("ApplicationFullName")), true);
  };
  resize(480, 420);
}

// The report outlives the window, so it must drop its presenter pointer here or it would be left
// pointing at a destroyed object.
ErrorReportWindow::~ErrorReportWindow() {
  if (report_) report_->setPresenter(nullptr);
}

// The same window can be opened repeatedly, so whatever was typed before is cleared first. The
// subject is filled in but stays editable, unlike the account. The Send button and busy bar are
// not reset here; they keep the state last set through the presenter methods.
void ErrorReportWindow::openDialog(const std::string& label, const std::string& account, const std::string& subject) {
  userLabel_->setText(q(label));
  user_->setText(q(account));
  email_->clear();
  phone_->clear();
  ticket_->clear();
  subject_->setText(q(subject));
  message_->clear();
  show();
  // For a dialog that is already open, show() changes nothing; these two calls bring it to the
  // front and ask for the keyboard focus.
  raise();
  activateWindow();
}

void ErrorReportWindow::setSendEnabled(bool enabled) { send_->setEnabled(enabled); }
void ErrorReportWindow::setProgressVisible(bool visible) { progress_->setVisible(visible); }
void ErrorReportWindow::alert(const std::string& message) {
  // An empty showAlert drops the message silently.
  if (showAlert) showAlert(message);
}

}  // namespace tarsel::monitor
