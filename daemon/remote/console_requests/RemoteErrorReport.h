#pragma once
// RemoteErrorReport: the problem report the web console asks for ("senderr",
// "errorreport"): the computer, the account, its settings and the tail of
// every trace log, posted as one form to the maker's report endpoint. The
// subject, the form, the computer's lines and the log sections are
// ErrorReportForm's, shared with the monitor's report dialog.
//
// Rights and limits: files in the profile's home (login details, sync state,
// application settings, the "TSSync" session files) are read with the profile
// user's rights, a link never followed, each capped; the session-log folder
// is walked without following links (FTW_PHYS) on a thread holding the user's
// rights, at most kMaxSyncFiles files and kMaxSyncBytes in all. Root's logs
// are read from their end only. Every form value is percent-encoded; the
// requests have time-outs. Nothing is answered to the console.
//
// Threads: sendErrorReportServer blocks the calling thread (a channel's)
// until the report service answers or its time-out ends.

#include <memory>
#include <string>

#include "daemon/core/services/ProxyServices.h"
#include "daemon/remote/MakerWebServices.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class RemoteErrorReport {
 public:
  struct Services {
    std::shared_ptr<const Accounts> accounts;       // required: the profile's home and ids
    std::shared_ptr<MakerWebServices> web;          // required: the public address
    UserDS* registry = nullptr;                     // optional: without it the account counts as not de-duplicating
    std::shared_ptr<const MachineIdentity> machine; // optional: without it no computer facts
    const ProxySettingsService* proxy = nullptr;    // optional: without it the report goes direct
    const ProxyCheckService* proxyCheck = nullptr;  // optional: without it a proxy is not checked first
  };
  static constexpr double kTimeoutSeconds = 60;
  static constexpr std::size_t kMaxSyncFiles = 64;
  static constexpr std::size_t kMaxSyncBytes = 4u << 20;

  // Throws std::invalid_argument for a missing required service.
  explicit RemoteErrorReport(Services services);

  // `request`: "email", "cno", "tno", "msg", with "profile" and "userName"
  // set by the channel. True when the report service answered.
  bool sendErrorReportServer(const Value& request);
  // The report's text for the request, the gateway line when `gatewayIp` is not "".
  std::string reportText(const Value& request, const std::string& gatewayIp) const;

 private:
  Services services_;
};

}  // namespace tarsel::remote
