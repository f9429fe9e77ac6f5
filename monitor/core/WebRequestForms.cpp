/*
 * Builds the monitor's web addresses and requests, sends them and reads the short text replies.
 * Callers escape values through credentialsForm or percentEscapeFormValue, wrap the body with
 * formRequest, and pass it to sendAndWait, which adds the configured proxy and blocks. The reply
 * body then goes to tokenFromReply or isErrorReply, and a token can be turned into a login page
 * address. The path helpers locate per-user files from key-table values.
 */
#include "monitor/core/WebRequestForms.h"

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/UserAgent.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel::monitor {

// Only a leading "~" is replaced: "~/x" with home "/home/a" gives "/home/a/x". Other values come
// back unchanged, and with an empty home the "~" itself stays.
std::string userKeyPath(const std::string& home, std::string_view key) {
  std::string value = MVLocalizedString(std::string(key));
  if (value.empty() || home.empty()) return value;
  if (value[0] == '~') return standardizePath(home + value.substr(1));
  return value;
}

std::string userKeyPathFor(const std::string& home, std::string_view key, const std::string& account) {
  // Checked before filling, so a name such as "../b" yields "" instead of a path in another
  // folder.
  if (account.empty() || !isSinglePathComponent(account)) return "";
  return fillPlaceholders(userKeyPath(home, key), {account});
}

std::string loginDetailsPathFor(const std::string& home, const std::string& account) {
  if (account.empty() || !isSinglePathComponent(account) || home.empty()) return "";
  return standardizePath(fillPlaceholders(MVLocalizedString("LoginDetailsFilePath"), {home, account}));
}

std::string unscrambled(const std::string& stored) { return MervoExtension::decryptedString(stored); }

// Settings are fetched anew for each call, so sendAndWait uses the file's present proxy without a
// restart.
ProxySettings monitorProxySettings() {
  const std::string path = standardizePath(MVLocalizedString("ProxySetting"));
  return daemon::ProxyController::webProxySettingsFromFile(path, [](const std::string& s) { return unscrambled(s); });
}

bool monitorProxyCheck() { return DomainResponseHandler::isValidResponse(monitorProxySettings()); }

std::string webSiteAddress(std::string_view path) {
  const WebServiceConfig config = WebServiceConfig::current();
  return httpsURL(config.webSiteHost, config.webSitePort, path);
}

std::string accountServiceAddress(std::string_view path) { return WebServiceConfig::current().webServiceURL(path); }

HttpRequest formRequest(const std::string& url, const std::string& body) {
  HttpRequest request(url, 20.0);
  request.method = "POST";
  request.setHeader("User-Agent", tarselUserAgent());
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.body = body;
  return request;
}

HttpRequest getRequest(const std::string& url, double timeoutSeconds) {
  HttpRequest request(url, timeoutSeconds);
  request.setHeader("User-Agent", tarselUserAgent());
  return request;
}

// Status stays 0 when no response came back, and problem stays empty when no error was reported;
// the two are filled independently.
Fetched sendAndWait(const HttpRequest& request) {
  URLConnection connection(request);
  connection.setProxySettings(monitorProxySettings());
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  Fetched result;
  result.body = connection.sendSynchronousRequest(request, &response, &error);
  if (response) result.status = response->statusCode;
  if (error) result.problem = error->description;
  return result;
}

std::string credentialsForm(const std::string& user, const std::string& password) {
  return "uid=" + percentEscapeFormValue(user) + "&pwd=" + percentEscapeFormValue(password) + "&";
}

namespace {

// Without a colon, find gives npos and substr returns the whole reply, so a bare "ERROR" is
// recognised too.
std::string_view firstPart(std::string_view reply) { return reply.substr(0, reply.find(':')); }

std::string_view trimNewlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The word before the first colon must be exactly "SUCCESS"; newlines are trimmed around the token
// only. "SUCCESS:\nabc\n:more" gives "abc". The result is a copy, so it may outlive the reply.
std::optional<std::string> tokenFromReply(std::string_view reply) {
  const auto colon = reply.find(':');
  if (colon == std::string_view::npos || reply.substr(0, colon) != "SUCCESS") return std::nullopt;
  std::string_view rest = reply.substr(colon + 1);
  rest = rest.substr(0, rest.find(':'));  // the text between the first and the second ":"
  rest = trimNewlines(rest);
  if (rest.empty()) return std::nullopt;  // "SUCCESS" without a token opens nothing
  return std::string(rest);
}

bool isErrorReply(std::string_view reply) { return trimNewlines(firstPart(reply)) == "ERROR"; }

// Escaping keeps the token one query value: "a&b" is sent as "a%26b".
std::string autoLoginAddress(const std::string& token) {
  return webSiteAddress("/tarsel/desktop/Auto?token=" + percentEscapeFormValue(token));
}

}  // namespace tarsel::monitor
