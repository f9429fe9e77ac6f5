#pragma once
// NotificationFeed: once a day the monitor asks the service's notification
// CGI for a desktop notice for the signed-in account (title, text, pictures,
// button link) and hands it to the notification window.
//
// The gate: a run asks the service only when the last request (the date kept
// in the account's fetch-date file, a keyed archive) is 24 hours old or more;
// otherwise it turns the feed timer into a one-shot timer for the rest of the
// 24 hours, whose run ("startTimer") asks and sets up the repeating 24-hour
// timer again. A failed proxy check skips the request and keeps the old date;
// a failed request still records the date.
//
// Threads: the public members run on the main loop; each run asks the service
// on a thread of its own (the request and the picture downloads block only
// that thread) and posts the timer changes and the window work back to the
// main loop. A finished run's thread is joined on the main loop as soon as
// the run ends; the destructor waits for runs in flight.
//
// Safe forms: the form values are percent-encoded; pictures are loaded only
// from https addresses, at most kMaxPictureBytes each.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"
#include "monitor/core/link/MervoEventsXMLParser.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor {

// The desktop notice the feed shows (main loop).
class DesktopNoticeService {
 public:
  virtual ~DesktopNoticeService() = default;
  // The notification window's details of an account.
  virtual Value noticeDetails(const std::string& account) = 0;
  virtual void displayNotice(const Value& details) = 0;
  // Restores the window's upgrade button.
  virtual void resetUpgradeButton() = 0;
};

// Loads a picture's bytes (the feed's thread); nullopt when it failed.
class PictureLoadService {
 public:
  virtual ~PictureLoadService() = default;
  virtual std::optional<std::string> loadPicture(const std::string& url) = 0;
};


class NotificationFeed {
 public:
  static constexpr std::size_t kMaxPictureBytes = 2u << 20;
  static constexpr double kDay = 86400;

  struct Services {
    Clock* clock = nullptr;  // nullptr: the loop's clock
    RunLoop* loop = nullptr;  // required: the main loop
    std::string home;
    std::string lastLoginDetails;  // file id 4
    ProxyCheckService* proxy = nullptr;  // nullptr: monitorProxyCheck()
    // Main loop: the notice's details and window; nullptr: nothing shown.
    DesktopNoticeService* notices = nullptr;
    // The business flag; nullptr: not a business account.
    SignedInAccountService* account = nullptr;
    // Feed thread: the bytes of a picture; nullptr: an https GET.
    PictureLoadService* pictures = nullptr;
  };

  explicit NotificationFeed(Services services);
  ~NotificationFeed();
  NotificationFeed(const NotificationFeed&) = delete;
  NotificationFeed& operator=(const NotificationFeed&) = delete;

  // After a sign-in: one run 30 s later and a repeating 24-hour timer.
  void startAfterSignIn();
  // A timer's action: one run on a new thread (userInfo "startTimer" or none).
  void NotificationMessageDisplay(const std::optional<std::string>& userInfo);
  // One run on the calling thread (the body of a feed thread).
  void callNotificationURLonBackground(const std::optional<std::string>& userInfo);
  // Main loop: replaces the feed timer.
  void startDisplayNotificationTimerWithTimeInterval(double seconds, bool repeats,
                                                     const std::optional<std::string>& userInfo);
  void stop();  // sign-out: no timer

  // The feed timer, for tests and the trace.
  struct TimerState {
    double seconds = 0;
    bool repeats = false;
    std::optional<std::string> userInfo;
  };
  std::optional<TimerState> timer() const { return timerId_ ? std::optional<TimerState>(timerState_) : std::nullopt; }
  // The fetch-date file of an account.
  std::string fetchDatePath(const std::string& account) const;
  // Feed threads still running.
  std::size_t runningThreads() const;
  // Feed threads not yet joined (running, or finished and waiting for the
  // main loop to join them).
  std::size_t unjoinedThreads() const;

 private:
  class ListReceiver;
  void postToMain(std::function<void()> work);
  void handleList(const Value& entries);
  // Main loop: joins the threads whose run has ended.
  void joinFinishedThreads();
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Services services_;
  Clock& clock_;
  RunLoop& loop_;
  RunLoop::TimerId timerId_ = 0;
  TimerState timerState_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  mutable Mutex mutex_;
  std::vector<Run> threads_ TARSEL_GUARDED_BY(mutex_);
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tarsel::monitor
