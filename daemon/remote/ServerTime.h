#pragma once
// The server time of remote management: where it comes from (the maker's
// application server), how a client keeps it (ServerClock), and the waits
// between tries (StopSignal).
//
// The clock never reads the computer's time: it starts from the server's
// answer and moves by its own 10-second steps on the remote run loop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/services/ProxyServices.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// A stop that ends every wait on it at once. Any thread.
class StopSignal {
 public:
  void stop();
  bool stopped() const;
  // The flag a blocking request watches to end early (lives as long as the signal).
  const std::atomic<bool>& flag() const { return stopped_; }
  // Waits `d` of the clock's time; true when stopped (before or during it).
  bool waitFor(Clock& clock, Clock::Duration d);
  // Waits (no time limit) until `done` holds or the signal stops; true when
  // stopped. `done` is tested under the signal's lock: whoever changes what
  // it reads calls wake() after the change, and the waiter never misses it.
  bool waitUntil(const std::function<bool()>& done);
  void wake();
  // Calls `onStop` when the signal stops (at once, here, when it has stopped
  // already) for as long as the returned watch is held: for a wait on a lock
  // of its own (a socket's end). `onStop` runs on the stopping thread outside
  // the signal's lock, and may still run just after its watch is dropped: it
  // must hold what it touches weakly.
  using Watch = std::shared_ptr<void>;
  [[nodiscard]] Watch watch(std::function<void()> onStop);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  std::map<std::uint64_t, std::function<void()>> watchers_ TARSEL_GUARDED_BY(mu_);
  std::uint64_t nextWatch_ TARSEL_GUARDED_BY(mu_) = 0;
};

// The server-time requests of one daemon. Any thread; blocks for the request.
class ServerTimeRequester {
 public:
  static constexpr int kTries = 3;
  static constexpr auto kRetryWait = std::chrono::seconds(120);
  static constexpr double kTimeoutSeconds = 60;
  static constexpr std::size_t kMaxReplyBytes = 64u << 10;
  static constexpr const char* kPath = "/tarsel/viewjsp/RemoteLogin.jsp";
  // A sub-account's server time for its administrator's channel.
  static constexpr const char* kAdminTokenPath = "/tarselent/api/token/getNSToken";

  struct Services {
    Clock* clock = nullptr;                          // required: the waits between tries
    const ProxySettingsService* proxy = nullptr;     // optional: without it, requests go direct
    const ProxyCheckService* proxyCheck = nullptr;   // optional: without it the proxy is not checked first
  };
  explicit ServerTimeRequester(Services services);

  // One request with the account's plain password (sent in the form body only,
  // never traced). The parsed reply, or nullopt without a usable body. Every
  // request given `stop` ends as soon as it stops (nullopt; a signal stopped
  // already sends nothing): a stopping daemon never waits out a silent server.
  std::optional<Value> fetch(const std::string& user, const std::string& password, const std::string& profile,
                             StopSignal* stop = nullptr) const;
  // Up to kTries requests, kRetryWait apart, until one gives a token; ends
  // early when `stop` is stopped. The last reply (nullopt when none).
  // The server time of `parent`'s administrator channel: the parent itself
  // asks as fetch does, a sub-account at kAdminTokenPath with its parent.
  // One request; `traceHead` begins its trace line.
  std::optional<Value> fetchAdminToken(const std::string& user, const std::string& password, const std::string& parent,
                                       const std::string& profile, const std::string& traceHead,
                                       StopSignal* stop = nullptr) const;
  std::optional<Value> fetchWithRetry(const std::string& user, const std::string& password,
                                      const std::string& profile, StopSignal* stop = nullptr) const;

 private:
  std::optional<Value> post(const std::string& path, const FormFields& form, const std::string& traceHead,
                            StopSignal* stop) const;
  Services services_;
};

// At most one request per user and profile within kWindow (the web-socket
// flow's rule for server-time requests and resets). Any thread.
class RequestGate {
 public:
  static constexpr auto kWindow = std::chrono::seconds(120);
  // True (and the time recorded) when the last admitted request of this key
  // lies more than kWindow back, or there was none.
  bool admit(const std::string& user, const std::string& profile, Clock::WallTime now);

 private:
  Mutex mu_;
  std::map<std::string, Clock::WallTime> last_ TARSEL_GUARDED_BY(mu_);
};

// A client's server clock: a repeating 10-second timer on the remote run loop.
// Readers on any thread.
class ServerClock {
 public:
  static constexpr auto kStep = std::chrono::seconds(10);

  // `encodedServerTime` is the server's token; the clock starts at the instant it
  // decodes to.
  ServerClock(RunLoop& loop, const std::string& encodedServerTime);
  ~ServerClock();
  ServerClock(const ServerClock&) = delete;
  ServerClock& operator=(const ServerClock&) = delete;

  // The encoded time requests carry.
  std::string serverTime() const;
  // The clock's instant, whole seconds since 1970.
  std::int64_t instant() const;
  // A fresh token: the instant moves now, the encoded time at the next step.
  void moveTo(const std::string& encodedServerTime);
  void stop();

 private:
  struct State {
    Mutex mu;
    std::int64_t instant TARSEL_GUARDED_BY(mu) = 0;
    std::string serverTime TARSEL_GUARDED_BY(mu);
  };
  RunLoop& loop_;
  std::shared_ptr<State> state_;
  std::atomic<RunLoop::TimerId> timer_{0};
};

// The instant an encoded server time stands for (0 when it does not decode).
std::int64_t decodeServerTime(const std::string& encoded);

}  // namespace tarsel::remote
