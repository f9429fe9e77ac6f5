/*
 * Fetches the server's time over HTTP, spaces and limits those requests, and keeps the time moving
 * between answers. A fetched token starts a ServerClock, whose timer advances and re-encodes it
 * for later requests. StopSignal ties the blocking parts together: its flag ends a running request
 * and its condition variable ends the wait before the next try. Each class guards its changing
 * state with its own mutex.
 */
#include "daemon/remote/ServerTime.h"

#include <stdexcept>
#include <vector>

#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/socket/FrameReader.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {


// Only the first call does the work. The flag changes under the lock, so a waiter cannot test it
// and fall asleep between the change and the notify. Callbacks are copied out and run unlocked,
// because one that drops its watch takes the same lock.
void StopSignal::stop() {
  std::vector<std::function<void()>> watchers;
  {
    MutexLock lock(mu_);
    if (stopped_.exchange(true)) return;
    for (const auto& [id, onStop] : watchers_) watchers.push_back(onStop);
  }
  cv_.notify_all();
  for (const auto& onStop : watchers) onStop();
}

// Ids begin at 1, so an id still 0 after the lock means the signal had already stopped and nothing
// was registered.
StopSignal::Watch StopSignal::watch(std::function<void()> onStop) {
  std::uint64_t id = 0;
  {
    MutexLock lock(mu_);
    if (!stopped_.load()) {
      id = ++nextWatch_;
      watchers_.emplace(id, onStop);
    }
  }
  if (id == 0) {
    onStop();
    return nullptr;
  }
  // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy unregisters
  // the callback. The held watch therefore also compares equal to null, and the signal must
  // outlive it.
  return Watch(static_cast<void*>(nullptr), [this, id](void*) {
    MutexLock lock(mu_);
    watchers_.erase(id);
  });
}

bool StopSignal::stopped() const { return stopped_.load(); }

bool StopSignal::waitFor(Clock& clock, Clock::Duration d) {
  MutexLock lock(mu_);
  return clock.waitFor(lock.native(), cv_, d, [this] { return stopped_.load(); });
}

bool StopSignal::waitUntil(const std::function<bool()>& done) {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&] { return stopped_.load() || done(); });
  return stopped_.load();
}

// Taking and releasing the lock lets a waiter that has just found `done` false reach its sleep
// first; without it the notify could fall in between and be lost.
void StopSignal::wake() {
  { MutexLock lock(mu_); }
  cv_.notify_all();
}

ServerTimeRequester::ServerTimeRequester(Services services) : services_(services) {
  if (!services_.clock) throw std::invalid_argument("ServerTimeRequester needs a clock");
}

std::optional<Value> ServerTimeRequester::fetch(const std::string& user, const std::string& password,
                                                const std::string& profile, StopSignal* stop) const {
  return post(kPath, {{"uid", user}, {"pwd", password}},
              "Fetching ST data for remote access :  \t\t\tUser: " + user + " Profile: " + profile, stop);
}

std::optional<Value> ServerTimeRequester::fetchAdminToken(const std::string& user, const std::string& password,
                                                          const std::string& parent, const std::string& profile,
                                                          const std::string& traceHead, StopSignal* stop) const {
  const std::string head = traceHead + "  \t\t\tUser: " + user + " Profile: " + profile;
  if (parent == user) return post(kPath, {{"uid", user}, {"pwd", password}}, head, stop);
  return post(kAdminTokenPath, {{"uid", user}, {"pwd", password}, {"parent", parent}}, head, stop);
}

std::optional<Value> ServerTimeRequester::post(const std::string& path, const FormFields& form,
                                               const std::string& traceHead, StopSignal* stop) const {
  if (stop && stop->stopped()) return std::nullopt;
  ProxySettings proxy;
  if (services_.proxy) proxy = services_.proxy->proxySettings();
  if (services_.proxyCheck && proxy.hasRoute() && !services_.proxyCheck->proxyCheck(proxy)) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace("Proxy Failure:Fetching ST failed", true);
    return std::nullopt;
  }
  HttpRequest request =
      makeWebServiceRequest(WebServiceConfig::current().webServiceURL(path), form, "POST", kTimeoutSeconds);
  request.maxBodyBytes = kMaxReplyBytes;
  URLConnection connection;
  // One call is one try here; fetchWithRetry does the repeating and the spacing.
  connection.setShouldRetry(false);
  connection.setProxySettings(proxy);
  if (stop) connection.setStopFlag(&stop->flag());
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  std::optional<Value> parsed;
  std::string parseError;
  if (body && !body->empty()) {
    // Depth is tested before parsing, so a body nested too deeply never reaches fromJson and is
    // reported as a parse error.
    if (FrameReader::nestsDeeperThan(*body)) {
      parseError = "nested too deep";
    } else if (auto v = Value::fromJson(*body)) {
      parsed = std::move(v.value());
    } else {
      parseError = v.status().context();
    }
  }
  // The reply holds no secret (a server time); the request's form is never traced.
  remoteTrace(traceHead + " ::: " +
              (body ? urlEncode::encodePerRequirement(*body) : std::string("(null)")) +
              " | error while fetching from server : " + std::to_string(error ? error->code : 0) +
              " | error while parsing :  " + (parseError.empty() ? "(null)" : parseError));
  return parsed;
}

std::optional<Value> ServerTimeRequester::fetchWithRetry(const std::string& user, const std::string& password,
                                                         const std::string& profile, StopSignal* stop) const {
  std::optional<Value> reply;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) {
      remoteTrace("Fetch ST with retry time for remote access Username:" + user + " profile:" + profile +
                  " retryCount:" + std::to_string(attempt));
      // With a signal the wait can be cut short and returns the reply so far. Without one the
      // comma expression sleeps the full time and yields false. Three tries have two waits, 240
      // seconds at most.
      if (stop ? stop->waitFor(*services_.clock, kRetryWait) : (services_.clock->sleepFor(kRetryWait), false))
        return reply;
    }
    reply = fetch(user, password, profile, stop);
    // A reply without a token counts as a failed try, yet it is returned if it came from the last
    // one.
    if (reply && serverTimeToken(*reply)) return reply;
  }
  return reply;
}

bool RequestGate::admit(const std::string& user, const std::string& profile, Clock::WallTime now) {
  MutexLock lock(mu_);
  const std::string key = user + "_" + profile;
  auto it = last_.find(key);
  // Exactly 120 seconds is still refused. A refusal leaves the recorded time alone, so steady
  // asking is admitted again once the window since the last admitted request has passed.
  if (it != last_.end() && now - it->second <= kWindow) return false;
  last_[key] = now;
  return true;
}

std::int64_t decodeServerTime(const std::string& encoded) {
  const std::string seconds = urlEncode::decrtyptServerTime(encoded);
  std::int64_t n = 0;
  // Reads leading digits only: "1700x" gives 1700, and text without a leading digit gives 0. The
  // bound is tested before multiplying, so an overlong number gives 0 instead of overflowing.
  for (char c : seconds) {
    if (c < '0' || c > '9') break;
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

ServerClock::ServerClock(RunLoop& loop, const std::string& encodedServerTime)
    : loop_(loop), state_(std::make_shared<State>()) {
  {
    MutexLock lock(state_->mu);
    state_->instant = decodeServerTime(encodedServerTime);
    state_->serverTime = urlEncode::encryptServerTime(state_->instant);
  }
  // The timer shares ownership of the state and does not capture the clock, so a step already
  // running while the clock is destroyed still has valid data.
  timer_ = loop_.scheduleTimer(kStep, /*repeats=*/true, [state = state_] {
    MutexLock lock(state->mu);
    state->instant += std::chrono::duration_cast<std::chrono::seconds>(kStep).count();
    state->serverTime = urlEncode::encryptServerTime(state->instant);
  });
}

ServerClock::~ServerClock() { stop(); }

void ServerClock::stop() {
  // The exchange hands the id to one caller, so an explicit stop followed by the destructor
  // invalidates the timer once.
  if (const RunLoop::TimerId id = timer_.exchange(0); id != 0) loop_.invalidateTimer(id);
}

std::string ServerClock::serverTime() const {
  MutexLock lock(state_->mu);
  return state_->serverTime;
}

std::int64_t ServerClock::instant() const {
  MutexLock lock(state_->mu);
  return state_->instant;
}

// A token that decodes to 0 is ignored. Moving from 1000 to 2000 shows in instant() at once, while
// serverTime() still encodes 1000 until the next step encodes 2010.
void ServerClock::moveTo(const std::string& encodedServerTime) {
  const std::int64_t instant = decodeServerTime(encodedServerTime);
  if (instant == 0) return;
  MutexLock lock(state_->mu);
  state_->instant = instant;
}

}  // namespace tarsel::remote
