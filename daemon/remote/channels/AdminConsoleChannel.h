#pragma once
// AdminConsoleChannel ("<parent>_master_prop_grp"): one per administrator
// (parent) account with sub-accounts signed in on this computer, in the
// polling flow. It
//   - registers every sub-account profile of the parent here with the
//     parent's server ("cdpush": alive state, last backup status, open
//     alerts) when its server time is given and every 120 s after;
//   - registers one profile at once when an operation notice
//     ("logOperationStatus") names it, after recording a backup status or
//     alerts in the profile's status record (ProfileStatusFile);
//   - polls the parent's propagation every 20 s and hands each new message
//     (a repeated sequence number is handed on once) to the administrator
//     propagation;
//   - keeps its own server clock (10-second steps on the remote run loop).
// A second authentication failure of the poll waits 120 s before the fresh
// server time is asked for.
//
// Registration fields are escaped one by one as form values: a nickname,
// status or alert text cannot add a field.
//
// Threads: the poll loop on its queue's thread; the registrations (timer and
// notices) on the work queue, never on the run loop; the flags and accessors
// from any thread. Its timers and observer end with the channel.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/remote/long_poll/LongPollChannel.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/users/UserDS.h"

namespace tarsel::remote {

class AdminConsoleChannel final : public LongPollChannel {
 public:
  static constexpr auto kPollWait = std::chrono::seconds(20);
  static constexpr auto kRegisterInterval = std::chrono::seconds(120);
  static constexpr auto kAuthFailureWait = std::chrono::seconds(120);
  static constexpr auto kMachineNameNoticeDelay = std::chrono::seconds(5);

  struct Services {
    RunLoop* loop = nullptr;          // required: the clock and the registration timer
    OperationQueue* work = nullptr;   // required: where registrations run
    const UserDS* registry = nullptr; // required: the parent's sub-accounts and profiles, the blocked profiles
    // Optional: the operation notices are heard and the machine-name notice
    // posted here; without it only the timed registrations are sent.
    NotificationCenter* notifications = nullptr;
    // Optional: takes each new propagation message (as received); without it
    // a message is traced and dropped.
    std::function<void(const std::string& content, const std::string& parent)> propagation;
    // Optional: a fresh server time after an authentication failure (none:
    // the clock runs on).
    std::function<std::optional<std::string>()> freshServerTime;
    // Optional: whether the profile's keep-alive file exists (none: it does).
    std::function<bool(const std::string& profile)> keepAliveMarker;
    // Optional: the computer's nickname in a sub-account (none: the machine name).
    std::function<std::string(const std::string& user)> nickname;
    // Optional: the machine name now (none: the name given at creation stays).
    std::function<std::string()> currentMachineName;
  };

  // `identity`: the first sub-account profile the channel was started for.
  AdminConsoleChannel(Clock& clock, LongPollClient client, ChannelIdentity identity, std::string parentAccountName,
                      std::string machineName, Services services);
  ~AdminConsoleChannel() override;

  const std::string& parentAccountName() const { return parent_; }
  // Starts the clock at the token's instant, registers every profile on the
  // calling thread, then starts the registration timer and hears the
  // operation notices. Called once, before the channel is queued.
  void adminPropagationServerTime(const std::string& token);
  std::string serverTime() const;
  void setRemoteReachability(bool reachable) { reachable_ = reachable; }
  std::int64_t retryCountForAuthFail() const { return authFailures_.load(); }

  // One registration per sub-account profile of the parent. Blocks.
  void registerAdminUser();
  // One registration. Blocks.
  void registerAdminForUser(const std::string& user, const std::string& profile, bool isLastActivity);
  // "logOperationStatus": records and registers the profile (on the work queue).
  void logOperationStatus(const Value& info);

  // "at": the plain server time, "_" and 0 (keep-alive file, not blocked),
  // 2 (file, blocked), 1 (no file, not blocked) or 3 (no file, blocked).
  std::string getAccountStatusOfProfile(const std::string& profile, const std::string& plainTime) const;
  // The profile's open alerts as `<item type="%ld" errcode="%ld"/>` items.
  static std::string getAlertsForProfile(const std::string& profile);

 private:
  void pass() override;
  void end() override;
  std::string startLine() const override;
  std::string stopLine() const override;
  void stopTimers();
  void resetServerTime();
  bool servesUser(const std::string& user) const;
  void checkMachineName();
  void sendRegistration(const std::string& user, const std::string& profile, bool isLastActivity,
                        const char* traceHead);

  const std::string parent_;
  Services services_;
  std::atomic<bool> reachable_{true};
  std::atomic<std::int64_t> authFailures_{0};
  mutable Mutex mu_;
  std::unique_ptr<ServerClock> clock_ TARSEL_GUARDED_BY(mu_);
  std::string machineName_ TARSEL_GUARDED_BY(mu_);
  RunLoop::TimerId registerTimer_ TARSEL_GUARDED_BY(mu_) = 0;
  bool observing_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel::remote
