#pragma once
// ErrorReport: the problem report a user sends from the monitor (the report
// dialog of the schedule window) or that the daemon asks for through remote
// management. It gathers facts about the machine and the account, the user's
// settings and the last 13,312 characters of every trace and session log,
// and posts them as one form (recipient, subject, content, sender's address)
// to the report endpoint "/cgi-bin/Notify_unicode" of the web services.
//
// - Every form value is percent-encoded; TLS is verified; proxy credentials
//   go only through the proxy mechanism; the operating system's facts come
//   from /etc/os-release (under the system root).
// - The dialog's report: the public address fetch and the upload run on a
//   background thread (at most three attempts); the outcome comes back to the
//   main loop. "Report sent successfully" only for an HTTP 200 reply;
//   otherwise the failure alert, and Send is enabled again.
// - The daemon's report runs on a background thread too, never on the GUI
//   thread, and its outcome is traced only.
//
// Threads: the public members run on the main thread (the loop given).

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>

#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

struct ReportFields {
  std::string account, email, phone, ticket, message;
  // The dialog's subject field: a subject the user wrote (anything but the
  // one the dialog opens with) goes into the report text.
  std::string subject;
};

// The dialog, drawn by the window; every call on the main thread.
class ErrorReportPresenter {
 public:
  virtual ~ErrorReportPresenter() = default;
  virtual bool isDialogVisible() const { return false; }
  // Opens the dialog with these fields (label, account, subject; the rest empty).
  virtual void openDialog(const std::string& label, const std::string& account, const std::string& subject) {
    (void)label, (void)account, (void)subject;
  }
  virtual void closeDialog() {}
  virtual void setSendEnabled(bool enabled) { (void)enabled; }
  virtual void setProgressVisible(bool visible) { (void)visible; }
  // A modal alert with the "OK" button, titled with the application's full name.
  virtual void alert(const std::string& message) { (void)message; }
};


class ErrorReport {
 public:
  struct Services {
    RunLoop* loop = nullptr;                      // required: the main loop
    std::string homeFolder;                       // the monitor user's home (required)
    const MachineIdentity* machine = nullptr;     // nullptr: no computer facts
    ErrorReportPresenter* presenter = nullptr;    // nullptr: nothing shown
    ProxyCheckService* proxy = nullptr;           // nullptr: the monitor's proxy check
    DesktopOpenService* browser = nullptr;        // the help page; nullptr: not opened
  };

  explicit ErrorReport(Services services);
  ~ErrorReport();
  ErrorReport(const ErrorReport&) = delete;
  ErrorReport& operator=(const ErrorReport&) = delete;

  // The dialog.
  void showErrorReport();
  void sendErrorReport(const ReportFields& fields);
  // The dialog's help button: the web site's page on error reports.
  void onlineHelp();
  // The daemon asked ("SendErrorReportData": "email", "userName", "cno", "tno", "msg").
  void sendErrorReportServer(const Value& request);

  // The report text of the dialog (daemon = false) or of the daemon's request.
  std::string reportText(const ReportFields& fields, bool daemon, const std::string& gatewayIp) const;
  // The subject field's text when the dialog opens: "<full name> user feedback".
  static std::string dialogSubject();
  // The subject, the form and the log sections are ErrorReportForm's (shared with the daemon).
  // Blocking: the public address the web service sees ("" when unknown).
  std::string getRemotePublicIPAddress() const;
  // Blocking: posts the form (the first attempt and up to two more); true for an HTTP 200 reply.
  static bool postReport(const std::string& body);
  // The dialog's window (nullptr: none); it must outlive its use here.
  void setPresenter(ErrorReportPresenter* presenter) { services_.presenter = presenter; }
  // Waits for the background reports this object started (tests, shutdown).
  void waitForBackgroundWork();

 private:
  // The account's file-sync lines (used space, index) while sync is on for it.
  std::string syncLines(const std::string& account, bool daemon) const;
  void runInBackground(std::function<void()> task);
  void finishSending(bool sent);

  Services services_;
  RunLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Background reports still running; the last one to end wakes the waiters.
  struct Running {
    Mutex mu;
    std::condition_variable done;
    int count TARSEL_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace tarsel::monitor
