#pragma once
// The pieces every web call of the monitor shares: where the maker's pages and
// services are, the proxy the user configured, the form request, and the
// reading of a one-time token reply.
//
// Every value that goes into a form body or an address is percent-encoded
// (user names, passwords, paths, tokens), so no value can add a field, end one
// early or change the address.
//
// Stateless; any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/HttpRequest.h"
#include "foundation/http/ProxySettings.h"

namespace tarsel::monitor {

// A key-table path of the monitor user: a value beginning with "~" lies in
// `home`; "%@" placeholders are left for the caller.
std::string userKeyPath(const std::string& home, std::string_view key);
// The same with its one "%@" filled with `account`; "" when the account is
// not a single path component.
std::string userKeyPathFor(const std::string& home, std::string_view key, const std::string& account);
// The login-details file of an account ("LoginDetailsFilePath": home, account).
std::string loginDetailsPathFor(const std::string& home, const std::string& account);

// The stored scramble undone (the foundation's decryptedString).
std::string unscrambled(const std::string& stored);

// The proxy of the settings file ("ProxySetting"), with its credentials only
// when the credential rule holds.
ProxySettings monitorProxySettings();
// The pinned check of that proxy (no proxy: true).
bool monitorProxyCheck();

// "https://<web site>" + path, and "https://<account service>" + path.
std::string webSiteAddress(std::string_view path);
std::string accountServiceAddress(std::string_view path);

// The form request of the web actions: POST, 20 s, the monitor's user agent,
// the form content type, the body as given (already escaped).
HttpRequest formRequest(const std::string& url, const std::string& body);

// A GET with the monitor's user agent.
HttpRequest getRequest(const std::string& url, double timeoutSeconds = 60);

// One blocking exchange through the configured proxy (the request is its own
// retry request): the body (nothing after a failure, or a non-200 reply
// whose body was dropped), the last status, and a failure's description.
struct Fetched {
  std::optional<std::string> body;
  long status = 0;
  std::string problem;
};
Fetched sendAndWait(const HttpRequest& request);

// "uid=U&pwd=P&" with both values escaped for a form.
std::string credentialsForm(const std::string& user, const std::string& password);

// A token reply: "SUCCESS:<token>" (newlines around the token ignored). The
// token, or nothing for a refusal, an error or a reply without a token.
std::optional<std::string> tokenFromReply(std::string_view reply);
// The reply's first ":"-separated part is "ERROR".
bool isErrorReply(std::string_view reply);
// The automatic-login page of the web site for a token (escaped).
std::string autoLoginAddress(const std::string& token);

}  // namespace tarsel::monitor
