#pragma once
// FakePowerControl: records every power request with the clock's time of the
// call; the answers are set by the test.

#include <mutex>
#include <vector>

#include "foundation/platform_api/PowerControl.h"

namespace tarsel {

class FakePowerControl final : public PowerControl {
 public:
  explicit FakePowerControl(Clock& clock) : clock_(clock) {}

  struct Request {
    enum Kind { Wake, Sleep, PowerOff } kind;
    Clock::WallTime at;        // the wake time asked for (Wake)
    Clock::WallTime calledAt;  // the clock's time of the call
  };

  bool scheduleWake(Clock::WallTime at) override {
    std::lock_guard lock(mu_);
    requests_.push_back({Request::Wake, at, clock_.now()});
    return wakeAccepted_;
  }
  Answer sleep() override {
    std::lock_guard lock(mu_);
    requests_.push_back({Request::Sleep, {}, clock_.now()});
    if (!sleepAnswers_.empty()) {
      Answer a = sleepAnswers_.front();
      sleepAnswers_.erase(sleepAnswers_.begin());
      return a;
    }
    return Answer::Success;
  }
  Answer powerOff() override {
    std::lock_guard lock(mu_);
    requests_.push_back({Request::PowerOff, {}, clock_.now()});
    return Answer::Success;
  }
  std::optional<std::int64_t> idleSleepSeconds() const override {
    std::lock_guard lock(mu_);
    return idleSleep_;
  }

  void setWakeAccepted(bool accepted) {
    std::lock_guard lock(mu_);
    wakeAccepted_ = accepted;
  }
  void setIdleSleepSeconds(std::optional<std::int64_t> s) {
    std::lock_guard lock(mu_);
    idleSleep_ = s;
  }
  // Answers of the next sleep requests, in order; Success after them.
  void setSleepAnswers(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    sleepAnswers_ = std::move(answers);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  bool wakeAccepted_ = true;
  std::optional<std::int64_t> idleSleep_ = 1800;
  std::vector<Answer> sleepAnswers_;
};

}  // namespace tarsel
