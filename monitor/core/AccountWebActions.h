#pragma once
// AccountWebActions: the menu actions that take the user to the account's
// pages of the web site already signed in (refer a friend, upgrade, change the
// password, the account's web view) and the online help page.
//
// A token action asks the account service for a one-time token with the
// stored user name and password and an operation type ("op_type=referral",
// "upgrade", "pwd_chng" / "pwd_change", "home"); the reply "SUCCESS:<token>"
// opens the web site's automatic-login page with it, "ERROR..." the home page,
// anything else nothing. When web pages are not to be shown the action opens a
// public page instead; a proxy that fails its pinned check stops the action
// with a trace line. An upgrade for an account that is not a storage-service
// account opens the upgrade page directly (no token).
//
// Threads: every member runs on the monitor's main thread; the token request
// is non-blocking and its reply comes back through `post` (the main loop).
// Destroying the object cancels a request in flight.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/http/ScriptURLConnection.h"
#include "foundation/http/ScriptURLConnectionDelegate.h"
#include "foundation/runtime/Status.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {


class AccountWebActions : private ScriptURLConnectionDelegate {
 public:
  struct Services {
    std::string home;              // the monitor user's home (under the system root)
    std::string lastLoginDetails;  // the last-login details plist (file id 4)
    // Opens https addresses in the default browser; nullptr: nothing opened.
    DesktopOpenService* browser = nullptr;
    // Runs delegate calls on the main loop; nullptr: on the network thread.
    MainLoopPostService* mainLoop = nullptr;
    // May the actions open web pages for the account? nullptr: yes.
    SignedInAccountService* account = nullptr;
    ProxyCheckService* proxy = nullptr;  // nullptr: monitorProxyCheck()
  };

  explicit AccountWebActions(Services services);
  ~AccountWebActions() override;
  AccountWebActions(const AccountWebActions&) = delete;
  AccountWebActions& operator=(const AccountWebActions&) = delete;

  void referTarselCall();
  // forUser: the account whose login details to use (a notification window's
  // upgrade button); nothing: the last signed-in account.
  void upgradeAccount(const std::optional<std::string>& forUser = std::nullopt);
  void changePassword();
  void launchWeb();
  void onlineHelp();

  // A token request is under way.
  bool isRequestRunning() const { return getAccessTokenConnection_ != nullptr; }

 private:
  enum class Action { Refer, Upgrade, ChangePassword, Home };
  void run(Action action, const std::optional<std::string>& forUser);
  void open(const std::string& url);
  void connectionFailedWithError(const HttpError& error, ScriptURLConnection& connection) override;
  void ConnectionDidReceivedData(const std::string& data, ScriptURLConnection& connection) override;

  Services services_;
  std::unique_ptr<ScriptURLConnection> getAccessTokenConnection_;
};

}  // namespace tarsel::monitor
