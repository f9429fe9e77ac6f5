/*
 * Gathers facts about the machine, the account and the logs into one text and posts it as a form.
 * Reports start either from the dialog, where the fields are checked and the presenter shows the
 * outcome, or from a daemon request, whose outcome is only traced. Both hand their slow part to a
 * detached, counted thread that checks the proxy, reads the files, builds the text and posts it.
 * The dialog's outcome then returns through the run loop. Tasks hold a bare pointer to the object,
 * so the destructor clears a shared flag and waits for the count to reach zero.
 */
#include "monitor/core/report/ErrorReport.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/ErrorReportForm.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/runtime/RequireLoop.h"
#include "foundation/utils/Utf16.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/WebRequestForms.h"

#ifndef TARSEL_RELEASE_DATE
// Fallback that lets the file compile when the build does not define the date.
#define TARSEL_RELEASE_DATE ""
#endif

namespace tarsel::monitor {

namespace {

std::string fullName() { return MVLocalizedString("ApplicationFullName"); }

// Filled during static initialization, so separator() must not rely on globals of another source
// file that may not be set up yet.
const std::string kSeparator = ErrorReportForm::separator();

bool truthy(const Value* v) { return ErrorReportForm::flag(v); }

// For quota figures that are stored scrambled: the text is unscrambled before it is read as a
// number. A missing value counts as 0, and so does text that does not start with a number, because
// atof then returns 0.
double megabytes(const Value* v) {
  if (!v) return 0;
  const std::string text = MervoExtension::decryptedString(v->asString());
  return std::atof(text.c_str());
}

// The "TSSync" files below the session-log folder, each with the separator.
std::string syncFiles(const std::string& folder, const std::string& relative, int depth) {
  std::string out;
  // Depth 0 is the session-log folder itself, so folders down to eight levels below it are read
  // and deeper ones add nothing.
  if (depth > 8) return out;
  DIR* dir = ::opendir((folder + relative).c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes reports on the same files list them alike.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string rel = relative.empty() ? n : relative + "/" + n;
    const std::string path = folder + "/" + rel;
    struct stat st{};
    // lstat describes a link rather than its target, so a symbolic link is neither a folder nor a
    // regular file here. It is passed over, and the walk cannot loop through one.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out += syncFiles(folder, "/" + rel, depth + 1);
      continue;
    }
    const std::string shown = rel[0] == '/' ? rel.substr(1) : rel;
    if (!S_ISREG(st.st_mode) || shown.rfind("TSSync", 0) != 0) continue;
    auto text = readWholeFile(path, 4u << 20);
    // A file that cannot be read, or whose bytes do not convert from UTF-8, is left out whole,
    // separator included.
    if (!text || !utf16::fromUtf8(*text)) continue;
    out += *text + "\n" + kSeparator;
  }
  return out;
}

}  // namespace

// The loop is taken from services_, not from the parameter, which has been moved from by then.
// This needs services_ to stay declared before loop_ in the class.
ErrorReport::ErrorReport(Services services)
    : services_(std::move(services)), loop_(requireLoop(services_.loop, "ErrorReport")) {}

// The flag is cleared first, so an outcome already queued on the loop finds it false and does not
// touch the destroyed object. The wait then keeps the members in place until the running tasks
// have finished with them.
ErrorReport::~ErrorReport() {
  *alive_ = false;
  waitForBackgroundWork();
}

void ErrorReport::waitForBackgroundWork() {
  // Bounded by the requests' own time-outs (three attempts of 60 s at most).
  MutexLock lock(running_->mu);
  // The count is tested under the lock before any sleep, so the call returns at once when nothing
  // is running.
  running_->done.wait(lock.native(), [&]() TARSEL_NO_THREAD_SAFETY_ANALYSIS { return running_->count == 0; });
}

void ErrorReport::runInBackground(std::function<void()> task) {
  // The thread shares ownership of the counter. It still has to unlock the mutex after the count
  // reaches zero, when the destructor may already have returned.
  auto running = running_;
  {
    MutexLock lock(running->mu);
    // Counted here on the calling thread, before the new thread exists; otherwise a wait that
    // follows at once could see zero and miss the task.
    ++running->count;
  }
  auto wrapped = [task = std::move(task), running] {
    task();
    MutexLock lock(running->mu);
    if (--running->count == 0) running->done.notify_all();
  };
  // The sending runs on a thread of its own, off the main thread.
  std::thread(std::move(wrapped)).detach();
}

void ErrorReport::onlineHelp() {
  if (!services_.browser) return;
  const std::string page = webSiteAddress("/help/Mac/send_error_report.htm");
  if (Status s = services_.browser->openWithDesktop(page); !s)
    monitorTrace("Monitor: opening " + page + " failed: " + s.message());
}

std::string ErrorReport::dialogSubject() { return fillPlaceholders("%@ user feedback", {fullName()}); }

std::string ErrorReport::syncLines(const std::string& account, bool daemon) const {
  const std::string home = services_.homeFolder;
  // The account name becomes part of the file paths below, so anything but a single path component
  // gives no lines.
  if (account.empty() || !isSinglePathComponent(account)) return "";
  auto state = readDictionaryAt(userKeyPath(home, "SyncStateFilePath"));
  if (!state) return "";
  // The name as given is looked up first, then its lower-case form, so "Joe" also finds an entry
  // stored as "joe".
  const Value* on = state->get(account) ? state->get(account) : state->get(lowerCased(account));
  if (!truthy(on)) return "";
  // The file-sync program's own figures: a plain byte count, not scrambled.
  auto details = readDictionaryAt(standardizePath(fillPlaceholders(MVLocalizedString("SyncDetailsUserPath"), {home, account})));
  const Value* usedValue = details ? details->get("USEDQUOTASIZE") : nullptr;
  // With 0.0 as the first argument, std::max turns a negative figure into 0 and a NaN as well,
  // since comparing with NaN is false.
  const double used = std::max(0.0, usedValue ? std::atof(usedValue->asString().c_str()) : 0.0);
  std::string t;
  if (daemon) {
    char line[128];
    std::snprintf(line, sizeof line, "Sync user's Used Space: %0.0lf MB\n", used);
    t += line;
  } else {
    // Converting a double beyond the 64-bit range is undefined in C++. The limit of 1.8e19 lies
    // just under 2^64 (about 1.845e19), and figures from there up become UINT64_MAX.
    t += fillPlaceholders("Sync user's Used Space: %@\n",
                          {MVUtility::quotaUsedFormatedSizeAsString(used >= 1.8e19 ? UINT64_MAX
                                                                                   : static_cast<std::uint64_t>(used))});
  }
  const std::string indexPath = standardizePath(fillPlaceholders(MVLocalizedString("IndexFileInfoPath"), {home, account}));
  if (auto index = readWholeFile(indexPath, 1u << 20)) t += fillPlaceholders("Sync index: %@", {*index});
  return t;
}

std::string ErrorReport::reportText(const ReportFields& f, bool daemon, const std::string& gatewayIp) const {
  const std::string home = services_.homeFolder;
  const std::string& u = f.account;
  const std::string escapedU = MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(u);
  std::string t;
  // The dialog's report always carries the gateway line, even without an address.
  std::string system = ErrorReportForm::systemLines(services_.machine, daemon ? "" : gatewayIp);
  if (!daemon && gatewayIp.empty()) {
    // The empty gateway line goes in just before this question, so the wording here must stay in
    // step with the text that systemLines returns.
    const std::string before = "Does the user connect";
    system.insert(system.find(before), "Gateway IP: \n");
  }
  t += system;

  auto login = readDictionaryAt(fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
  // Without a login file the account counts as one without deduplication.
  const bool dedup = login && truthy(login->get("dedup_enabled"));
  std::string accountText = escapedU;
  std::string optimize;
  if (dedup) {
    auto settings = readDictionaryAt(fillPlaceholders(MVLocalizedString("DeduplicationSettingFilePath"), {u}));
    // The marks after the name tell the account's kind. With deduplication on for the account,
    // "joe" becomes "joe[D][1]" or "joe[D][0]", depending on its own setting. Otherwise the
    // dialog's report shows "joe[L]" and the daemon's plain "joe".
    accountText += "[D]";
    accountText += truthy(settings ? settings->get("deduplicationEnabled") : nullptr) ? "[1]" : "[0]";
    if (!daemon)
      optimize = fillPlaceholders("Optimize CPU Resources: %@\n",
                                  {truthy(settings ? settings->get("OptimizeCpu") : nullptr) ? "1" : "0"});
  } else if (!daemon) {
    accountText += "[L]";
  }
  t += fillPlaceholders("%@ Username: %@ \n", {fullName(), accountText}) + optimize;

  // Both quota lines are left out when the details file cannot be read.
  if (auto details = readDictionaryAt(userKeyPathFor(home, "UserDetailsPath", u))) {
    const double total = megabytes(details->get("TOTALQUOTASIZE"));
    const double used = std::max(0.0, megabytes(details->get("USEDQUOTASIZE")));
    if (daemon) {
      char line[128];
      std::snprintf(line, sizeof line, "User's Quota: %0.0lf MB\n", total);
      t += line;
      std::snprintf(line, sizeof line, "User's Used Space: %0.0lf MB\n", used);
      t += line;
    } else {
      // The stored quotas are in megabytes while the formatter is given bytes: 5120 MB becomes
      // 5,368,709,120. The daemon's branch prints the megabytes directly, rounded to a whole
      // number.
      const auto bytes = [](double mb) { return static_cast<std::uint64_t>(std::max(0.0, mb) * 1024 * 1024); };
      t += fillPlaceholders("User's Quota: %@\n", {MVUtility::quotaUsedFormatedSizeAsString(bytes(total))});
      t += fillPlaceholders("User's Used Space: %@\n", {MVUtility::quotaUsedFormatedSizeAsString(bytes(used))});
    }
  }
  t += syncLines(u, daemon);
  t += fillPlaceholders("User's e-mail address: (%@) \n",
                        {MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(f.email)});
  t += fillPlaceholders("User's Contact Phone Number: (%@) \n", {f.phone});
  t += fillPlaceholders("TroubleTicketNumber(if any) : (%@) \n", {f.ticket});
  // The subject the dialog opens with says nothing new, so only a changed one is added. A daemon
  // request fills in no subject and gets no such line.
  if (!f.subject.empty() && f.subject != dialogSubject()) t += fillPlaceholders("User's subject: %@\n", {f.subject});
  t += "\nUser 's technical issues/comments/suggestions:\n\n" + f.message + "\n";

  // The callback supplies the text of each log; a file that cannot be read yields an empty string,
  // so one missing log does not stop the report.
  t += ErrorReportForm::logSectionsText(daemon, [](const ErrorReportForm::LogSection& section) -> std::string {
    // The monitor's trace is the file its start-up chose in the user's own folder.
    const bool isMonitorTrace = std::string_view(section.key) == "MonitorTraceFilePath";
    auto text = readWholeFile(isMonitorTrace ? MVLogger::monitorTracePath() : MVLocalizedString(section.key));
    return text ? std::move(text.value()) : std::string();
  });
  if (daemon) t += "\n\n" + kSeparator;

  if (!daemon) {
    auto all = readDictionaryAt(userKeyPath(home, "AppDefaultSettings"));
    // The settings file is keyed by account name; mine is null when the file cannot be read.
    const Value* mine = all ? all->get(u) : nullptr;
    t += ErrorReportForm::appSettingsSection(mine);
    if (services_.machine) t += MVUtility::machineDetails(*services_.machine) + "\n";
    t += "\n\n" + kSeparator;
  }
  t += syncFiles(fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {home}), "", 0);
  t += fillPlaceholders("Release Date : %@", {TARSEL_RELEASE_DATE}) + "\n" + kSeparator;
  return t;
}

// Gives an empty string on every failure, so the report still goes out without the address. It
// blocks for the length of the request and belongs on a background thread.
std::string ErrorReport::getRemotePublicIPAddress() const {
  auto login = readDictionaryAt(fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {services_.homeFolder}));
  if (!login) return "";
  const bool proxyOk = services_.proxy ? services_.proxy->proxyCheck() : monitorProxyCheck();
  if (!proxyOk) return "";
  HttpRequest request = getRequest(WebServiceConfig::current().webServiceURL("/tarsel/app/getRemoteIP"), 60);
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  // One attempt: the address is only a detail of the report.
  URLConnection connection(request);
  connection.setShouldRetry(false);
  connection.setProxySettings(monitorProxySettings());
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  if (!body) {
    // The remote-management trace is the daemon's; the monitor writes its own.
    monitorTrace("Error in gettting pulic IP with  error  :" + (error ? error->description : std::string()));
    return "";
  }
  // With exceptions turned off, malformed JSON gives a discarded value that is not an object. A
  // reply such as {"remoteIp": 5} fails the string test and also ends in the empty result.
  const auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_object() && json.contains("remoteIp") && json["remoteIp"].is_string())
    return json["remoteIp"].get<std::string>();
  return "";
}

bool ErrorReport::postReport(const std::string& body) {
  // The connection makes the first attempt and, after a failure or a reply
  // other than 200, two more.
  const HttpRequest request =
      formRequest(WebServiceConfig::current().webServiceURL("/cgi-bin/Notify_unicode"), body);
  const Fetched reply = sendAndWait(request);
  if (reply.status == 200) return true;
  // The trace prefers the connection's own problem text and falls back to the status, for example
  // "HTTP 503".
  monitorTrace("Error report not sent (" +
               (reply.problem.empty() ? "HTTP " + std::to_string(reply.status) : reply.problem) + ")");
  return false;
}

// --- The dialog ---

void ErrorReport::showErrorReport() {
  auto* p = services_.presenter;
  // Runs even when the dialog is already on screen; the return below then leaves what the user has
  // typed alone.
  if (p) p->setSendEnabled(true);
  if (p && p->isDialogVisible()) return;
  monitorTrace("Start of showErrorReport: In SchedulerController");
  auto login = readDictionaryAt(fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {services_.homeFolder}));
  // The login details supply the account name shown in the dialog, so without them it is not
  // opened.
  if (!login) {
    if (p) p->alert(fillPlaceholders("Please login to %@ to send the error report", {fullName()}));
    return;
  }
  if (p) {
    p->openDialog(fillPlaceholders("%@ username", {fullName()}), login->stringFor("TarselUsername"),
                  dialogSubject());
    p->setProgressVisible(false);
  }
  monitorTrace("Exit of showErrorReport: In SchedulerController");
}

void ErrorReport::sendErrorReport(const ReportFields& fields) {
  monitorTrace("Start of sendErrorReport: In SchedulerController");
  auto* p = services_.presenter;
  // Both checks come before Send is disabled and before any thread starts, so a rejected report
  // leaves nothing to undo.
  if (!MVUtility::isEmailID(fields.email)) {
    if (p) p->alert(fields.email.empty() ? "Enter an email address " : "Provide a valid email address");
    monitorTrace("Exit of sendErrorReport: In SchedulerController");
    return;
  }
  // A message made only of spaces, tabs and line breaks counts as empty.
  const bool blank = fields.message.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank) {
    if (p) {
      p->alert("Enter your feedback/query.");
      p->setSendEnabled(true);
      p->setProgressVisible(false);
    }
    return;
  }
  if (p) {
    // Send stays off while the report is under way so that a second click does not start another;
    // finishSending turns it on again after a failure.
    p->setSendEnabled(false);
    p->setProgressVisible(true);
  }
  auto alive = alive_;
  RunLoop* loop = &loop_;
  // The fields are captured by value because the caller's reference need not outlive this call.
  // The task leaves the presenter alone, since its calls belong to the main thread.
  runInBackground([this, fields, alive, loop] {
    const bool proxyOk = services_.proxy ? services_.proxy->proxyCheck() : monitorProxyCheck();
    bool sent = false;
    // A failed proxy check skips the upload but still posts the outcome, so the user gets the same
    // failure alert and can try again.
    if (!proxyOk) {
      monitorTrace("Proxy failure:Send error report failed in schedular controller");
    } else {
      const std::string ip = getRemotePublicIPAddress();
      const std::string text = reportText(fields, false, ip);
      sent = postReport(ErrorReportForm::formBody(ErrorReportForm::subject(fields.ticket), text, fields.email));
    }
    loop->post([this, alive, sent] {
      // Tested on the loop's thread, the same one that runs the destructor, so a plain bool is
      // enough and the object cannot vanish between the test and the call.
      if (*alive) finishSending(sent);
    });
  });
  monitorTrace("Exit of sendErrorReport: In SchedulerController");
}

void ErrorReport::finishSending(bool sent) {
  // The presenter is read only now, so one removed or replaced during the upload is respected.
  auto* p = services_.presenter;
  if (!p) return;
  p->setProgressVisible(false);
  if (sent) {
    p->alert(MVLocalizedString("Report sent successfully"));
    p->closeDialog();
  } else {
    // The dialog stays open after a failure, which keeps the user's text for another attempt.
    p->alert(MVLocalizedString("Report couldn't be sent successfully.Try again"));
    p->setSendEnabled(true);
  }
}

void ErrorReport::sendErrorReportServer(const Value& request) {
  monitorTrace("Start of sendErrorReport: In SchedulerController");
  if (!request.isDictionary()) return;
  ReportFields f;
  f.email = request.stringFor("email");
  f.account = request.stringFor("userName");
  f.phone = request.stringFor("cno");
  f.ticket = request.stringFor("tno");
  f.message = request.stringFor("msg");
  // Nobody is at the dialog to correct the input, so a bad address drops the request without an
  // alert. Unlike in the dialog, a blank message is accepted.
  if (!MVUtility::isEmailID(f.email)) return;
  // Nothing is posted back to the loop, so no alive flag is needed; the destructor's wait covers
  // the use of this.
  runInBackground([this, f] {
    const bool proxyOk = services_.proxy ? services_.proxy->proxyCheck() : monitorProxyCheck();
    if (!proxyOk) {
      monitorTrace("Proxy failure:Send error report to server failed in schedular controller");
      return;
    }
    const bool sent = postReport(ErrorReportForm::formBody(ErrorReportForm::subject(f.ticket), reportText(f, true, ""), f.email));
    monitorTrace(sent ? "Error report asked for by the daemon: sent"
                      : "Error report asked for by the daemon: not sent");
  });
}

}  // namespace tarsel::monitor
