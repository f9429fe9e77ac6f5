/*
 * Both public calls build a form that starts with the credentials and hand it to requestAndOpen,
 * which sends it, takes the token from the reply and opens the login page. A step that yields
 * nothing ends the chain there.
 */
#include "monitor/core/ScriptController.h"

#include "foundation/http/FormEncoding.h"
#include "foundation/http/URLConnection.h"
#include "foundation/logging/MVLogger.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

void ScriptController::webAcess(const std::string& user, const std::string& password, const std::string& path) {
  const bool proxyOk = proxy_ ? proxy_->proxyCheck() : monitorProxyCheck();
  if (!proxyOk) {
    MVLogger::logMonitorTrace("Proxy Failure:webAcess for user failed");
    return;
  }
  // "op_type" follows the credentials directly, so credentialsForm's text must bring its own
  // trailing separator.
  requestAndOpen(credentialsForm(user, password) + "op_type=browseFolder&folderPaths=" + percentEscapeFormValue(path) +
                 "&from=sync");
}

void ScriptController::shareFileOrFolder(const std::string& user, const std::string& password, const std::string& path,
                                         bool folder) {
  requestAndOpen(credentialsForm(user, password) + "op_type=share&" + (folder ? "folderPaths=" : "filePaths=") +
                 percentEscapeFormValue(path) + "&from=sync");
}

void ScriptController::requestAndOpen(const std::string& form) {
  const HttpRequest request = formRequest(accountServiceAddress("/tarsel/desktop/getToken"), form);
  const auto body = sendAndWait(request).body;
  // The HTTP status is not looked at: an error page ends the call only when tokenFromReply finds
  // no token in it.
  if (!body) return;
  const auto token = tokenFromReply(*body);
  if (!token) return;
  if (Status s = browser_.openWithDesktop(autoLoginAddress(*token)); !s)
    MVLogger::logMonitorTrace("Monitor: opening the web console failed");
}

}  // namespace tarsel::monitor
