/*
 * Keeps one profile's countdown record behind a mutex and can load its enabled flag and count from
 * the user's settings file. Accessors lock for a single field, while checkForTimerDetails updates
 * the flag and count under one lock. Slow or foreign work, such as reading the file or calling
 * into the timer, is done without the lock.
 */
#include "foundation/users/TimerData.h"

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/users/AccountFiles.h"

namespace tarsel {

std::shared_ptr<TimerData::Timer> TimerData::startBackupTimer() const {
  MutexLock lock(mu_);
  return startBackupTimer_;
}
void TimerData::setStartBackupTimer(std::shared_ptr<Timer> timer) {
  MutexLock lock(mu_);
  startBackupTimer_ = std::move(timer);
}
std::int64_t TimerData::timerCount() const {
  MutexLock lock(mu_);
  return timerCount_;
}
void TimerData::setTimerCount(std::int64_t count) {
  MutexLock lock(mu_);
  timerCount_ = count;
}
bool TimerData::isTimerEnabled() const {
  MutexLock lock(mu_);
  return isTimerEnabled_;
}
void TimerData::setIsTimerEnabled(bool enabled) {
  MutexLock lock(mu_);
  isTimerEnabled_ = enabled;
}
std::string TimerData::username() const {
  MutexLock lock(mu_);
  return username_;
}
void TimerData::setUsername(std::string name) {
  MutexLock lock(mu_);
  username_ = std::move(name);
}
void* TimerData::mainController() const {
  MutexLock lock(mu_);
  return mainController_;
}
void TimerData::setMainController(void* controller) {
  MutexLock lock(mu_);
  mainController_ = controller;
}
bool TimerData::isCDPEvent() const {
  MutexLock lock(mu_);
  return isCDPEvent_;
}
void TimerData::setIsCDPEvent(bool cdp) {
  MutexLock lock(mu_);
  isCDPEvent_ = cdp;
}

// Takes the timer out of the record under the lock, so of two threads calling at once just one
// gets it and the other finds nothing to do.
void TimerData::InvalidateTimerData() {
  std::shared_ptr<Timer> timer;
  {
    MutexLock lock(mu_);
    timer = std::move(startBackupTimer_);
    startBackupTimer_.reset();
  }
  // Invalidated outside the lock: a timer's own callback may read this record.
  if (timer && timer->isValid()) timer->invalidate();
}

void TimerData::initiateBackupTimer(const Value&) {}

void TimerData::checkForTimerCount(const Value&) {}

// Leaves the record unchanged when the home folder, the file or the account's entry is missing.
void TimerData::checkForTimerDetails(const std::string& macUser, const Accounts& accounts) {
  auto home = accounts.homeOf(macUser);
  if (!home) return;
  auto settings = AccountFiles::readDictionary(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {*home}));
  if (!settings) return;
  // Taken after the file has been read, so disk access does not hold up other threads. From here
  // the fields are used directly, because the accessors would lock the same mutex again.
  MutexLock lock(mu_);
  const Value* entry = settings->get(username_);
  if (!entry || !entry->isDictionary()) return;
  isTimerEnabled_ = entry->boolFor("StartBackupTimer");
  const Value* seconds = entry->get("StartBackupTimerTextFieldValue");
  if (!seconds) {
    timerCount_ = 1;
  } else if (isTimerEnabled_ && !(startBackupTimer_ && startBackupTimer_->isValid())) {
    // With the flag on, a stored 30 and no valid timer, the count becomes 30. With the flag off or
    // a valid timer, it keeps its value, so a running countdown is not reset.
    timerCount_ = seconds->asInteger(timerCount_);
  }
}

}  // namespace tarsel
