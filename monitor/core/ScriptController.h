#pragma once
// ScriptController: the file-sync program's requests to open a synced folder
// in the web console ("browseFolder") or to share a file or folder there
// ("share"). Trades the credentials for a one-time token at the account
// service and opens the web site's automatic-login page with it.
//
// Blocking: runs on the request watcher's thread and waits for the reply.
// Nothing is shown on failure; only a failed proxy check of webAcess leaves a
// trace line. Every form value and the token are percent-encoded.

#include <string>

#include "foundation/runtime/Status.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

class ScriptController {
 public:
  // `browser` opens the page; proxy nullptr: monitorProxyCheck().
  explicit ScriptController(DesktopOpenService& browser, ProxyCheckService* proxy = nullptr)
      : browser_(browser), proxy_(proxy) {}

  void webAcess(const std::string& user, const std::string& password, const std::string& path);
  void shareFileOrFolder(const std::string& user, const std::string& password, const std::string& path, bool folder);

 private:
  void requestAndOpen(const std::string& form);
  DesktopOpenService& browser_;
  ProxyCheckService* proxy_;
};

}  // namespace tarsel::monitor
