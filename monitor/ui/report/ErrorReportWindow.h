#pragma once
// ErrorReportWindow: the problem report dialog (account, e-mail, phone,
// ticket, subject, message; a help button, Cancel, and Send with a busy
// indicator), drawn for ErrorReport, which decides and sends. Alerts go
// through the alert panel. Cancel closes the dialog without sending.
//
// Qt's main thread only. The report must outlive the window.

#include <QWidget>
#include <functional>
#include <string>

#include "monitor/core/report/ErrorReport.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace tarsel::monitor {

class ErrorReportWindow : public QWidget, public ErrorReportPresenter {
  Q_OBJECT
 public:
  explicit ErrorReportWindow(QWidget* parent = nullptr);
  ~ErrorReportWindow() override;
  // The report this window draws (set before use).
  void setReport(ErrorReport* report) { report_ = report; }

  // ErrorReportPresenter
  bool isDialogVisible() const override { return isVisible(); }
  void openDialog(const std::string& label, const std::string& account, const std::string& subject) override;
  void closeDialog() override { close(); }
  void setSendEnabled(bool enabled) override;
  void setProgressVisible(bool visible) override;
  void alert(const std::string& message) override;

  // Alerts; default: the alert panel with "OK".
  std::function<void(const std::string& message)> showAlert;

  QLineEdit* emailField() const { return email_; }
  QLineEdit* phoneField() const { return phone_; }
  QLineEdit* ticketField() const { return ticket_; }
  QPlainTextEdit* messageArea() const { return message_; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* helpButton() const { return help_; }
  QLineEdit* subjectField() const { return subject_; }
  QProgressBar* progress() const { return progress_; }
  QLabel* userNameLabel() const { return userLabel_; }
  QLineEdit* userNameField() const { return user_; }

 private:
  ErrorReport* report_ = nullptr;
  QLabel* userLabel_ = nullptr;
  QLineEdit *user_ = nullptr, *email_ = nullptr, *phone_ = nullptr, *ticket_ = nullptr, *subject_ = nullptr;
  QPlainTextEdit* message_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* help_ = nullptr;
};

}  // namespace tarsel::monitor
