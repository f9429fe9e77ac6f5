#pragma once
// TimerData: the per-profile record of the automatic-start countdown that the
// user registry keeps (UserDS::createTimerDataWithDetailsAndAdd). The countdown
// itself is never started: initiateBackupTimer and checkForTimerCount do
// nothing, so startBackupTimer stays empty and timerCount 0 unless
// checkForTimerDetails reads the user's settings.
//
// Thread safety: every accessor locks the record; any thread may call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"
#include "foundation/values/Value.h"

namespace tarsel {

class Accounts;

class TimerData {
 public:
  // A running countdown; implementations are safe to call from any thread.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual bool isValid() const = 0;
    virtual void invalidate() = 0;
  };

  TimerData() = default;
  TimerData(const TimerData&) = delete;
  TimerData& operator=(const TimerData&) = delete;

  std::shared_ptr<Timer> startBackupTimer() const;
  void setStartBackupTimer(std::shared_ptr<Timer> timer);
  std::int64_t timerCount() const;
  void setTimerCount(std::int64_t count);
  bool isTimerEnabled() const;
  void setIsTimerEnabled(bool enabled);
  std::string username() const;
  void setUsername(std::string name);
  // The daemon controller that created the record; not owned.
  void* mainController() const;
  void setMainController(void* controller);
  bool isCDPEvent() const;
  void setIsCDPEvent(bool cdp);

  // Invalidates and drops the countdown timer when one exists and is valid.
  void InvalidateTimerData();
  // Start request of an automatic backup: intentionally does nothing.
  void initiateBackupTimer(const Value& request);
  void checkForTimerCount(const Value& details);
  // Reads the account's entry (this record's username) of the per-user
  // settings plist ("ApplicationUserDefault" filled with the home folder of
  // `macUser`): "StartBackupTimer" becomes isTimerEnabled; timerCount becomes
  // 1 when "StartBackupTimerTextFieldValue" is absent, else that value while
  // the countdown is enabled and not running.
  void checkForTimerDetails(const std::string& macUser, const Accounts& accounts);

 private:
  mutable Mutex mu_;
  std::shared_ptr<Timer> startBackupTimer_ TARSEL_GUARDED_BY(mu_);
  std::int64_t timerCount_ TARSEL_GUARDED_BY(mu_) = 0;
  bool isTimerEnabled_ TARSEL_GUARDED_BY(mu_) = false;
  std::string username_ TARSEL_GUARDED_BY(mu_);
  void* mainController_ TARSEL_GUARDED_BY(mu_) = nullptr;
  bool isCDPEvent_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel
