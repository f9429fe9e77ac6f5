/*
 * Sends one report form to the account server and folds the result into a ReportFormOutcome. The
 * proxy settings are read from their file on every call, so a changed setting applies to the next
 * request without a restart.
 */
#include "daemon/schedule_logs/reports/ReportForm.h"

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

ReportFormOutcome postReportForm(const std::string& path, const FormFields& fields) {
  ReportFormOutcome outcome;
  const ProxySettings proxy = daemon::ProxyController::webProxySettingsFromFile(
      standardizePath(MVLocalizedString("ProxySetting")),
      [](const std::string& text) { return MervoExtension::decryptedString(text); });
  // Checked before the request is built, so a refused proxy means that no form data leaves the
  // machine.
  if (!DomainResponseHandler::isValidResponse(proxy)) {
    outcome.proxyRefused = true;
    return outcome;
  }
  const HttpRequest request = makeWebServiceRequest(WebServiceConfig::current().webServiceURL(path), fields);
  URLConnection connection;
  connection.setProxySettings(proxy);
  // hasCredentials guards the two dereferences: the user name and password are optional values.
  if (proxy.hasCredentials()) connection.SetUserName(*proxy.userName, *proxy.password);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  outcome.body = connection.sendSynchronousRequest(request, &response, &error);
  // Any body that arrived along with an error is dropped, so a caller that finds a body knows that
  // the request ended without one.
  if (error) {
    outcome.body.reset();
    outcome.error = error->description;
  }
  return outcome;
}

}  // namespace tarsel
