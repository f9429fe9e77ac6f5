/*
 * Turns each account menu action into one opened web address, either directly or after a token
 * request. The public actions funnel into run(), which goes through its checks in a fixed order
 * and may finish early with a public page, a trace line or the upgrade page. Otherwise it starts a
 * connection held in getAccessTokenConnection_, and one of the two delegate methods ends the
 * action. That member is the only state that changes between calls: it marks the request in flight
 * and tells a current reply from one of a replaced request.
 */
#include "monitor/core/AccountWebActions.h"

#include <cmath>

#include "foundation/http/FormEncoding.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

namespace {

// A missing value counts as false. Strings match exactly, so "YES" is true while "yes" and "2" are
// false.
bool truthy(const Value* v) {
  if (!v) return false;
  if (v->isBool()) return v->boolean();
  if (v->isInteger()) return v->integer() != 0;
  if (v->isReal()) return v->real() != 0;
  if (v->isString()) return v->string() == "1" || v->string() == "true" || v->string() == "YES";
  return false;
}

// Text is read up to the first character that is not part of a number: "12 MB" gives 12 and "abc"
// gives 0. Missing values and booleans also give 0.
double numberOf(const Value* v) {
  if (!v) return 0;
  if (v->isInteger()) return static_cast<double>(v->integer());
  if (v->isReal()) return v->real();
  if (v->isString()) return std::strtod(v->string().c_str(), nullptr);
  return 0;
}

}  // namespace

AccountWebActions::AccountWebActions(Services services) : services_(std::move(services)) {}

AccountWebActions::~AccountWebActions() = default;

void AccountWebActions::referTarselCall() { run(Action::Refer, std::nullopt); }
void AccountWebActions::upgradeAccount(const std::optional<std::string>& forUser) { run(Action::Upgrade, forUser); }
void AccountWebActions::changePassword() { run(Action::ChangePassword, std::nullopt); }
void AccountWebActions::launchWeb() { run(Action::Home, std::nullopt); }
// Goes straight to open(), so help needs no account, proxy check or token.
void AccountWebActions::onlineHelp() { open(webSiteAddress("/help/Mac/default.htm")); }

// Without a browser service the action ends silently; a failed opening is only traced, and the
// caller is not told.
void AccountWebActions::open(const std::string& url) {
  if (!services_.browser) return;
  if (Status s = services_.browser->openWithDesktop(url); !s)
    monitorTrace("Monitor: opening " + url + " failed: " + s.message());
}

void AccountWebActions::run(Action action, const std::optional<std::string>& forUser) {
  // 1. Web pages not to be shown: a public page, no request.
  if (services_.account && !services_.account->shouldShowWebFiles()) {
    open(webSiteAddress(action == Action::Refer || action == Action::Upgrade ? "/index.html" : "/"));
    return;
  }
  // 2. The proxy must pass its pinned check.
  const bool proxyOk = services_.proxy ? services_.proxy->proxyCheck() : monitorProxyCheck();
  if (!proxyOk) {
    switch (action) {
      case Action::Refer: monitorTrace("Proxy Failure: Parse Error get acces token failed 1"); break;
      case Action::Upgrade: monitorTrace("Proxy Failure: Get access token failed in upgarde account"); break;
      case Action::ChangePassword: monitorTrace("Proxy Failure: Get access token failed in change password"); break;
      case Action::Home: monitorTrace("Proxy Failure: Get access token failed in launch web"); break;
    }
    return;
  }
  // 3. The login details: of the named user, or of the last sign-in.
  std::optional<Value> details;
  // forUser counts for an upgrade only. An upgrade without it falls back to the last sign-in like
  // the other actions.
  if (action == Action::Upgrade && forUser)
    details = readDictionaryAt(loginDetailsPathFor(services_.home, *forUser));
  else
    details = readDictionaryAt(services_.lastLoginDetails);
  // An unreadable details file becomes an empty record. The account then counts as a non-storage
  // one, so an upgrade stops at the empty user name below.
  const Value record = details.value_or(Value::makeDictionary());
  const bool storageService = truthy(record.get("isVexlo"));
  const std::string user = record.stringFor("TarselUsername");
  // The account kind picks the password member here and the password operation type further down;
  // both must follow the same flag.
  const std::string password = unscrambled(record.stringFor(storageService ? "Password" : "TarselPassword"));

  // 5. The upgrade page of an account that is not a storage-service account.
  if (action == Action::Upgrade && !storageService) {
    if (user.empty()) return;
    // The stored figure is multiplied by 1048576 and cut to a whole number: 2.5 becomes 2621440.
    // Text such as "inf" or "nan" parses to a value that has no integer form, so it is sent as 0.
    const double used = numberOf(record.get("TarselQuotaUsed")) * 1048576.0;
    const long long quota = std::isfinite(used) ? static_cast<long long>(std::trunc(used)) : 0;
    open(webSiteAddress("/tarsele/jsp/TSEUpgradeApp.jsp?username=" + percentEscapeFormValue(user) +
                        "&quota=" + std::to_string(quota)));
    return;
  }

  std::string opType;
  switch (action) {
    case Action::Refer: opType = "op_type=referral"; break;
    case Action::Upgrade: opType = "op_type=upgrade"; break;
    case Action::ChangePassword: opType = storageService ? "op_type=pwd_chng" : "op_type=pwd_change"; break;
    case Action::Home: opType = "op_type=home"; break;
  }
  const std::string url = accountServiceAddress("/tarsel/desktop/getToken");
  auto connection = std::make_unique<ScriptURLConnection>(formRequest(url, credentialsForm(user, password) + opType),
                                                          formRequest(url, credentialsForm(user, password) + opType));
  connection->setProxySettings(monitorProxySettings());
  connection->setDelegate(this);
  connection->setOutPutFormat("0");
  // The poster captures the service pointer by value, not this object, so it does not reach
  // through a member that may be gone when the network thread calls it.
  if (MainLoopPostService* mainLoop = services_.mainLoop)
    connection->setCallbackPoster(
        [mainLoop](std::function<void()> work) { mainLoop->postToMainLoop(std::move(work)); });
  // A new action replaces (and cancels) the one before.
  getAccessTokenConnection_ = std::move(connection);
  // Started only once the member holds it, because both delegate methods ignore a connection that
  // is not the member's.
  getAccessTokenConnection_->startLoading();
}

// Moving the connection to a local first makes isRequestRunning() false before a page opens, and
// keeps the calling connection alive until this method returns. A late reply from a replaced
// request fails the identity test and changes nothing.
void AccountWebActions::ConnectionDidReceivedData(const std::string& data, ScriptURLConnection& connection) {
  if (&connection != getAccessTokenConnection_.get()) return;
  std::unique_ptr<ScriptURLConnection> done = std::move(getAccessTokenConnection_);
  if (auto token = tokenFromReply(data)) {
    open(autoLoginAddress(*token));
  } else if (isErrorReply(data)) {
    open(webSiteAddress("/"));
  } else {
    monitorTrace("Monitor: token reply neither SUCCESS nor ERROR ignored");
  }
  // `done` goes when this call returns: the connection allows its own delegate to release it.
}

void AccountWebActions::connectionFailedWithError(const HttpError& error, ScriptURLConnection& connection) {
  (void)error;
  if (&connection != getAccessTokenConnection_.get()) return;
  // A failed token request opens nothing.
  std::unique_ptr<ScriptURLConnection> done = std::move(getAccessTokenConnection_);
  monitorTrace("Monitor: token request failed");
}

}  // namespace tarsel::monitor
