#pragma once
// QuotaQueries: how much of the account's storage is used, asked for by the
// notification window when it does not know. A private-cloud account asks
// its web server over HTTPS ("/vexlo/getAccountQuota"); every other account
// runs the engine with "--get-quota" and reads its quota record. The answer
// goes back through one of two callbacks, exactly once per query started;
// while a query runs a second one is refused.
//
// Safe forms: the password and the private key reach the engine only in a
// private argument file (0600 in a 0700 folder, removed after the run), also
// for the encoding run of the password; traces mask them. Form values are
// percent-encoded.
//
// Threads: the members run on the main loop; the engine runs on its runner's
// thread and the HTTPS reply on the network thread, and both report back on
// the main loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/http/ScriptURLConnection.h"
#include "foundation/http/ScriptURLConnectionDelegate.h"
#include "foundation/process/Environment.h"
#include "foundation/process/TSCommandDelegate.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

// Where the quota queries read an account's stored usage and report theirs
// (the notification window).
class QuotaReportService {
 public:
  virtual ~QuotaReportService() = default;
  // The stored usage of an account (megabytes: "USEDQUOTASIZE", "TOTALQUOTASIZE").
  virtual Value storedQuota(const std::string& account) = 0;
  virtual void quotaSucceeded(const Value& result) = 0;
  virtual void quotaFailed(const std::optional<std::string>& reason) = 0;
};


class QuotaQueries : private ScriptURLConnectionDelegate, private TSCommandDelegate {
 public:
  struct Services {
    RunLoop* loop = nullptr;  // required: the main loop
    std::string home;         // the monitor user's home
    std::string lastLoginDetails;  // file id 4
    std::string enginePath;   // "ExecuterPathVexlo" as the monitor resolves it
    std::optional<Environment> engineEnvironment;  // nullopt: the monitor's own
    Clock* clock = nullptr;       // the runner's clock; required
    Spawner* spawner = nullptr;   // required: starts the engine
    // The account kinds that never get the storage-full look; nullptr: neither.
    SignedInAccountService* account = nullptr;
    // Stored usage and the notification window's answers; nullptr: none.
    QuotaReportService* report = nullptr;
    // Storage full: the status icon's state 3 and the popover; nullptr: not shown.
    StatusSurfaceService* surface = nullptr;
  };

  explicit QuotaQueries(Services services);
  ~QuotaQueries() override;
  QuotaQueries(const QuotaQueries&) = delete;
  QuotaQueries& operator=(const QuotaQueries&) = delete;

  void calculateQuotaForPrivateCloudForUserName(const std::string& account);
  // false when a query runs already (nothing is sent then); every other
  // start, also one that fails at once, ends in one callback.
  bool calculateQuotaForNormalUserWithUserName(const std::string& account);
  // The address stored for `server` in the account's login details, else `server`.
  std::string getWebSvrIP(const std::string& server, const std::string& account) const;
  // The engine's encoded form of a password ("" when the run fails).
  std::string executeEncodeCmd(const std::string& password);
  void parseValidationOutput(const std::string& reply);

  bool isQuotaCalculationRunning() const { return isQuotaCalculationRunning_; }
  void setQuotaCalculationInitiatedFromLogin(bool on) { isQuotaCaculationInitiatedFromLogin_ = on; }
  bool isQuotaCalculationInitiatedFromLogin() const { return isQuotaCaculationInitiatedFromLogin_; }

  // The engine output's quota values (the record may come in two lines).
  struct Record {
    std::string totalQuota, usedQuota, totalFilesCount;
  };
  static Record parseQuotaOutput(const std::string& output);

 private:
  void fail(const std::optional<std::string>& reason);
  void vexloTaskFinished(TSCommandExcecuter& executer) override;
  void finishEngineRun(const std::string& out, const std::string& err);
  void showStorageFullIfNeeded(double used, double total, bool iconToo);
  void getOutput(const std::string&) override {}
  void getError(const std::string&) override {}
  void onTaskCompletion() override {}
  void connectionFailedWithError(const HttpError& error, ScriptURLConnection& connection) override;
  void ConnectionDidReceivedData(const std::string& data, ScriptURLConnection& connection) override;

  Services services_;
  RunLoop& loop_;
  bool isQuotaCalculationRunning_ = false;
  bool isQuotaCaculationInitiatedFromLogin_ = false;
  std::unique_ptr<ScriptURLConnection> quotaCalculationConnection_;
  std::unique_ptr<TSCommandExcecuter> quotaCalculationExecutor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
