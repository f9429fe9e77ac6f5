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

namespace tarsel::monitor {

struct QuotaSeams {
  RunLoop* loop = nullptr;  // required: the main loop
  std::string home;         // the monitor user's home
  std::string lastLoginDetails;  // file id 4
  std::string enginePath;   // "ExecuterPathVexlo" as the monitor resolves it
  std::optional<Environment> engineEnvironment;  // nullopt: the monitor's own
  Clock* clock = nullptr;       // the runner's clock; nullptr: Clock::system()
  Spawner* spawner = nullptr;   // nullptr: the real spawner
  // The account kinds that never get the storage-full look.
  std::function<bool()> isBusinessUser;
  std::function<bool()> isPersonalUser;
  // The stored usage of an account (megabytes: "USEDQUOTASIZE", "TOTALQUOTASIZE").
  std::function<Value(const std::string& account)> storedQuota;
  // The notification window's callbacks.
  std::function<void(const Value& result)> succeeded;
  std::function<void(const std::optional<std::string>& reason)> failed;
  // Storage full: the status icon's state 3 and the popover under the status item.
  std::function<void(int state)> setIconState;
  std::function<void(const std::string& text)> showPopover;
};

class QuotaQueries : private ScriptURLConnectionDelegate, private TSCommandDelegate {
 public:
  explicit QuotaQueries(QuotaSeams seams);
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

  QuotaSeams seams_;
  RunLoop& loop_;
  bool isQuotaCalculationRunning_ = false;
  bool isQuotaCaculationInitiatedFromLogin_ = false;
  std::unique_ptr<ScriptURLConnection> quotaCalculationConnection_;
  std::unique_ptr<TSCommandExcecuter> quotaCalculationExecutor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsel::monitor
