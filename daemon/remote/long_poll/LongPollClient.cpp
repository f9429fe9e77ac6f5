/*
 * Sends one long-poll form as an HTTPS POST and turns what comes back into an Outcome. The host
 * and port are checked while the request is put together, it goes out on a connection of its own,
 * and the reply body is then parsed. Without a stop signal the calling thread sends synchronously;
 * with one it waits on the signal, which both a stop and the finished transfer wake. A failure to
 * build, send or finish the request comes back in the Outcome's error.
 */
#include "daemon/remote/long_poll/LongPollClient.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "foundation/http/HttpResponse.h"
#include "foundation/http/ProxySupportURLConnection.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel::remote {

namespace {

// The host goes into the URL unescaped, so a "/", "@" or ":" in it would shift where the URL's
// parts begin. Refusing the colon also rules out IPv6 literals.
bool plainHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

bool digitsOnly(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the network thread hands the waiting caller: written before `done`.
struct Delivery {
  // Set last and read first: a caller that sees true also sees the three fields written before it.
  std::atomic<bool> done{false};
  std::optional<std::string> body;
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
};

// The request on the network thread while the caller waits for its end or
// the stop. False when the stop came first: the transfer is cancelled, and
// its handler, which wakes the signal, has ended or never runs.
bool sendUntilStopped(ProxySupportURLConnection& connection, const HttpRequest& request, StopSignal& stop,
                      std::optional<std::string>& body, std::optional<HttpResponse>& response,
                      std::optional<HttpError>& error) {
  if (stop.stopped()) return false;
  // Shared with the handler, so the record lives as long as either side holds it.
  auto delivery = std::make_shared<Delivery>();
  const std::uint64_t transfer = connection.sendAsynchronousRequest(
      request, [delivery, &stop](std::optional<std::string> data, std::optional<HttpResponse> r,
                                 std::optional<HttpError> e) {
        delivery->body = std::move(data);
        delivery->response = std::move(r);
        delivery->error = std::move(e);
        delivery->done.store(true);
        stop.wake();
      });
  (void)stop.waitUntil([&] { return delivery->done.load(); });
  // After this the handler has ended or never runs, so `stop` is no longer used.
  connection.cancel(transfer);
  // `done` decides, not the reason the wait ended: a reply that arrives between the stop and the
  // cancel is still handed on.
  if (!delivery->done.load()) return false;
  body = std::move(delivery->body);
  response = std::move(delivery->response);
  error = std::move(delivery->error);
  return true;
}

}  // namespace

LongPollClient::LongPollClient(std::string host, std::string port, Services services, bool closeConnection)
    : host_(std::move(host)), port_(std::move(port)), services_(services), closeConnection_(closeConnection) {}

Result<HttpRequest> LongPollClient::requestFor(const LongPollCall& call) const {
  if (!plainHost(host_)) return Status::error("remote-management server address is not a host name");
  if (!digitsOnly(port_)) return Status::error("remote-management server port is not a number");
  HttpRequest request("https://" + host_ + ":" + port_ + "/" + call.verb, kTimeoutSeconds);
  request.method = "POST";
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  if (closeConnection_) request.setHeader("Connection", "close");
  request.body = call.body;
  request.maxBodyBytes = kMaxLongPollReplyBytes;
  return request;
}

LongPollClient::Outcome LongPollClient::call(const LongPollCall& call, StopSignal* stop) const {
  Outcome out;
  auto request = requestFor(call);
  if (!request) {
    out.error = HttpError{HttpError::kTransportDomain, 0, request.status().context()};
    MVBackupProgressLogger::progressLogger().logRemoteTrace(
        "Long-poll request " + call.verb + " not sent: " + request.status().context(), true);
    return out;
  }
  ProxySupportURLConnection connection;
  // Repeating a request is left to the caller, such as a channel's next pass.
  connection.setShouldRetry(false);
  // Read anew for each call, so changed proxy settings count from the next request.
  if (services_.proxy) connection.setProxySettings(services_.proxy->proxySettings());
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  std::optional<std::string> body;
  if (!stop) {
    body = connection.sendSynchronousRequest(*request, &response, &error);
  } else if (!sendUntilStopped(connection, *request, *stop, body, response, error)) {
    // Code 0 also marks a request that could not be built, so the message is what tells the two
    // apart.
    out.error = HttpError{HttpError::kTransportDomain, 0, kStoppedMessage};
    return out;
  }
  // Set before the error test, so a failed outcome can still carry the HTTP status.
  if (response) out.status = response->statusCode;
  if (error) {
    out.error = std::move(error);
    return out;
  }
  // With neither an error nor a body, the reply stays as the Outcome was constructed.
  if (body) out.reply = readLongPollReply(*body);
  return out;
}

LongPollClient::Outcome LongPollClient::call(LongPollForm form, const LongPollValues& values, StopSignal* stop) const {
  auto built = buildLongPollCall(form, values);
  if (!built) {
    Outcome out;
    out.error = HttpError{HttpError::kTransportDomain, 0, built.status().context()};
    MVBackupProgressLogger::progressLogger().logRemoteTrace("Long-poll request not built: " + built.status().context(),
                                                            true);
    return out;
  }
  return call(*built, stop);
}

}  // namespace tarsel::remote
