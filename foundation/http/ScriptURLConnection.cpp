/*
 * Runs a request on a network loop, retries it and hands the last outcome to the delegate. An
 * attempt goes from startLocked to the loop, back through post, which picks the thread, and into
 * handle, which retries or delivers. The state is shared with these callbacks, so it can outlive
 * the connection; a generation number marks results that no longer count. Where both mutexes are
 * needed, delivery is locked before mu.
 */
#include "foundation/http/ScriptURLConnection.h"

#include <mutex>

#include "foundation/http/CurlTransfer.h"
#include "foundation/http/HttpMultiLoop.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {
constexpr int kMaxRetries = 2;
// Neither below nor equal to kMaxRetries, so the count allows no retry and never selects the retry
// request.
constexpr int kNoRetries = 4;
}  // namespace

// Kept apart from the connection so that a callback still queued in the poster finds valid memory
// after the connection is gone.
struct ScriptURLConnection::State : std::enable_shared_from_this<State> {
  // Held while the delegate runs and while the owner detaches, so that a
  // connection destroyed on another thread waits for a delegate call to end,
  // and one destroyed from inside its delegate call does not deadlock.
  std::recursive_mutex delivery;
  std::mutex mu;  // guards everything below
  ScriptURLConnection* owner = nullptr;
  ScriptURLConnectionDelegate* delegate = nullptr;
  std::optional<HttpRequest> request;
  std::optional<HttpRequest> retryRequest;
  // Names the attempt as well as counting: 0 and 1 send request, 2 sends retryRequest. Three
  // failures therefore go 0, 1, 2 and are then reported.
  int retryCount = kNoRetries;
  std::string outputFormat;
  ProxySettings proxy;
  ClientIdentityProvider identity;
  // Set even for an empty provider, which then replaces the process-wide one instead of falling
  // back to it.
  bool identitySet = false;
  CallbackPoster poster;
  HttpMultiLoop* loop = nullptr;
  // 0 means that there is nothing to cancel.
  std::uint64_t transfer = 0;
  // Raised by each start, by stopLoading and by the destructor. If a start makes it 1 and
  // stopLoading makes it 2, a late result carrying 1 is dropped in handle.
  std::uint64_t generation = 0;
  std::optional<HttpResponse> response;

  // Starts the attempt that retryCount names. Caller holds mu.
  void startLocked() {
    const std::optional<HttpRequest>& next = retryCount == kMaxRetries ? retryRequest : request;
    const std::uint64_t gen = ++generation;
    // Without a request the empty one is refused by the transfer and reported
    // like any failed attempt.
    const HttpRequest toSend = next ? *next : HttpRequest();
    TransferOptions options;
    options.proxy = proxy;
    options.trust = WebServiceConfig::current().trust();
    options.identity = identitySet ? identity : processClientIdentityProvider();
    options.identityMissingTrace =
        "Authentication challenge in Scripturlconnection cancelled for: " + addressForTrace(toSend.url);
    // A weak reference, so a pending transfer does not keep the state alive by itself.
    std::weak_ptr<State> weak = weak_from_this();
    HttpMultiLoop& l = loop ? *loop : HttpMultiLoop::shared();
    // mu stays held until the id is stored. A fast completion has to wait for mu in post, so
    // handle cannot clear transfer before it is set.
    transfer = l.start(toSend, std::move(options), [weak, gen](TransferResult result) {
      if (auto self = weak.lock()) self->post(gen, std::move(result));
    });
  }

  void post(std::uint64_t gen, TransferResult result) {
    CallbackPoster p;
    {
      // The poster is copied out and called without mu, because it may run the work at once and
      // handle locks mu itself.
      std::lock_guard lock(mu);
      p = poster;
    }
    auto self = shared_from_this();
    // std::function needs a copyable callable; the shared_ptr lets the closure be copied without
    // copying the body. self keeps the state, and the mutex held in handle, alive even if the
    // delegate destroys the connection.
    auto work = [self, gen, r = std::make_shared<TransferResult>(std::move(result))]() mutable {
      self->handle(gen, std::move(*r));
    };
    if (p) {
      p(std::move(work));
    } else {
      work();
    }
  }

  void handle(std::uint64_t gen, TransferResult result) {
    std::lock_guard deliveryLock(delivery);
    ScriptURLConnectionDelegate* target = nullptr;
    ScriptURLConnection* connection = nullptr;
    std::optional<HttpError> error;
    std::string body;
    {
      std::lock_guard lock(mu);
      if (gen != generation || !owner) return;
      // Cleared before the delegate runs, so a connection destroyed from inside its delegate call
      // does not try to cancel the transfer that is being delivered.
      transfer = 0;
      if (result.error) {
        MVBackupProgressLogger::progressLogger().logAppInterfaceTrace(
            "\nConnection failed on retry error:" + result.error->description + " \n", true);
        if (retryCount < kMaxRetries) {
          ++retryCount;
          startLocked();
          return;
        }
        response.reset();
        error = std::move(result.error);
      } else {
        response = std::move(result.response);
        body = std::move(result.body);
        // With a retry request, statuses 500, 500, 404 start two more attempts, and the delegate
        // then gets the 404 body as received data, not as an error.
        if (response->statusCode != 200 && retryCount < kMaxRetries) {
          // The body and the response are not kept while retries remain.
          body.clear();
          response.reset();
          ++retryCount;
          startLocked();
          return;
        }
      }
      target = delegate;
      connection = owner;
    }
    // mu is free from here on, so the delegate can call response() or retryCount(), which lock it.
    // Without a delegate the outcome stays readable through response().
    if (!target) return;
    if (error) {
      target->connectionFailedWithError(*error, *connection);
    } else {
      target->ConnectionDidReceivedData(body, *connection);
    }
  }
};

ScriptURLConnection::ScriptURLConnection() : state_(std::make_shared<State>()) { state_->owner = this; }

ScriptURLConnection::ScriptURLConnection(HttpRequest request) : ScriptURLConnection() {
  state_->request = std::move(request);
}

ScriptURLConnection::ScriptURLConnection(HttpRequest request, HttpRequest retryRequest) : ScriptURLConnection() {
  state_->request = std::move(request);
  state_->retryRequest = std::move(retryRequest);
  state_->retryCount = 0;
}

ScriptURLConnection::~ScriptURLConnection() {
  std::uint64_t transfer = 0;
  HttpMultiLoop* loop = nullptr;
  {
    // Waits for a delegate call running on another thread; on the delegate's own thread the
    // recursive mutex lets this through.
    std::lock_guard deliveryLock(state_->delivery);
    std::lock_guard lock(state_->mu);
    state_->owner = nullptr;
    state_->delegate = nullptr;
    ++state_->generation;
    transfer = state_->transfer;
    loop = state_->loop;
  }
  // Called with both locks released, since a completion running at this moment needs mu to finish.
  if (transfer) (loop ? *loop : HttpMultiLoop::shared()).cancel(transfer);
}

void ScriptURLConnection::setDelegate(ScriptURLConnectionDelegate* delegate) {
  std::lock_guard lock(state_->mu);
  state_->delegate = delegate;
}

void ScriptURLConnection::setOutPutFormat(std::string format) {
  std::lock_guard lock(state_->mu);
  state_->outputFormat = std::move(format);
}

bool ScriptURLConnection::isOutPutInJSONFormat() const {
  std::lock_guard lock(state_->mu);
  return state_->outputFormat == "JSONFORMAT";
}

void ScriptURLConnection::SetUserName(std::string userName, std::string password) {
  std::lock_guard lock(state_->mu);
  state_->proxy.userName = std::move(userName);
  state_->proxy.password = std::move(password);
}

void ScriptURLConnection::setProxySettings(const ProxySettings& proxy) {
  std::lock_guard lock(state_->mu);
  adoptProxyRoute(state_->proxy, proxy);
}

void ScriptURLConnection::setShouldHAndleServerTrust(bool) {}

void ScriptURLConnection::setClientIdentityProvider(ClientIdentityProvider provider) {
  std::lock_guard lock(state_->mu);
  state_->identity = std::move(provider);
  state_->identitySet = true;
}

void ScriptURLConnection::setCallbackPoster(CallbackPoster poster) {
  std::lock_guard lock(state_->mu);
  state_->poster = std::move(poster);
}

void ScriptURLConnection::setLoop(HttpMultiLoop* loop) {
  std::lock_guard lock(state_->mu);
  state_->loop = loop;
}

void ScriptURLConnection::startLoading() {
  std::lock_guard lock(state_->mu);
  state_->startLocked();
}

// Owner and delegate stay set, so startLoading can follow. A delegate call that has already passed
// the generation check in handle still runs to its end.
void ScriptURLConnection::stopLoading() {
  std::uint64_t transfer = 0;
  HttpMultiLoop* loop = nullptr;
  {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    transfer = state_->transfer;
    state_->transfer = 0;
    loop = state_->loop;
  }
  if (transfer) (loop ? *loop : HttpMultiLoop::shared()).cancel(transfer);
}

int ScriptURLConnection::retryCount() const {
  std::lock_guard lock(state_->mu);
  return state_->retryCount;
}

std::optional<HttpResponse> ScriptURLConnection::response() const {
  std::lock_guard lock(state_->mu);
  return state_->response;
}

}  // namespace tarsel
