// The only translation unit that holds the web-socket protocol code: it is
// heavy to compile, so it stays behind the small header of ours.
#include "foundation/http/WebSocketClient.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/utils/urlEncode.h"

namespace tarsel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
class Session;

// The I/O context, with its shutdown in reach: the end of a WebSocketIo drops
// the handlers still pending (and the sockets they hold) while the context's
// services are still there for the sockets' own ends.
class IoContext : public asio::io_context {
 public:
  IoContext() : asio::io_context(1) {}
  void dropPendingHandlers() { shutdown(); }
};

// What the sessions reach the I/O through. A session may outlive its
// WebSocketIo (a callback task of the caller's queue, or the caller's handle,
// holds it): it posts to the context only under `mutex` and while `context`
// is set, and the I/O's end takes every registered session's I/O objects
// away under the same mutex before it frees the context.
struct IoLink {
  std::mutex mutex;
  IoContext* context = nullptr;    // null once the I/O has ended
  std::vector<Session*> sessions;  // those alive, each removed by its destructor
};
}  // namespace

struct WebSocketIo::Impl {
  IoContext context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
  std::shared_ptr<IoLink> link = std::make_shared<IoLink>();
};

WebSocketIo::WebSocketIo() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->link->context = &impl_->context;
  impl_->thread = std::thread([impl] { impl->context.run(); });
}

bool parseWebSocketURL(const std::string& url, WebSocketAddress& out) {
  static constexpr std::string_view kScheme = "wss://";
  if (url.size() <= kScheme.size() || url.compare(0, kScheme.size(), kScheme) != 0) return false;
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return false;
  std::string_view rest(url);
  rest.remove_prefix(kScheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return false;
  if (port.empty()) {
    out.port = "443";
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const int n = std::stoi(std::string(port));
    if (n <= 0 || n > 65535) return false;
    out.port = std::string(port);
  }
  return true;
}

namespace {

bool isToken(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool isHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

constexpr auto kOpeningTimeout = std::chrono::seconds(30);

class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<IoLink> link, DispatchQueue& queue, WebSocketOptions options, WebSocketCallbacks callbacks)
      : link_(std::move(link)),
        queue_(queue),
        options_(std::move(options)),
        callbacks_(std::move(callbacks)),
        tls_(asio::ssl::context::tls_client) {
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (!link_->context) return;
    context_ = link_->context;
    resolver_.emplace(*context_);
    link_->sessions.push_back(this);
  }

  ~Session() {
    // The I/O objects end while the context is sure to be there: either the
    // I/O has not ended (and cannot, the mutex held), or it took them already.
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (!link_->context) return;
    std::erase(link_->sessions, this);
    stream_.reset();
    resolver_.reset();
  }

  void connect() {
    if (!post([self = shared_from_this()] { self->start(); })) deliverIoEnd();
  }

  void writeString(const std::string& text) {
    post([self = shared_from_this(), text] { self->queueOut(Out::Text, text); });
  }

  void writePing(const std::string& payload) {
    if (payload.size() > 125) return;
    post([self = shared_from_this(), payload] { self->queueOut(Out::Ping, payload); });
  }

  void disconnect() {
    post([self = shared_from_this()] { self->close(); });
  }

  // At the I/O's end, with the link's mutex held, its thread ended and its
  // pending handlers dropped: closes the socket and lets go of every I/O
  // object. True when the socket had opened or was opening and had not
  // ended: the caller is then owed its `disconnected` (deliverIoEnd).
  bool releaseIo() {
    const bool owed = started_ && !ended_;
    ended_ = true;
    open_ = false;
    outbox_.clear();
    stream_.reset();
    resolver_.reset();
    context_ = nullptr;
    return owed;
  }

  void deliverIoEnd() {
    deliver([](WebSocketCallbacks& c) {
      if (c.disconnected) c.disconnected(WebSocketEnd{WebSocketEnd::kTransportFailure, kIoEnded, false});
    });
  }

  bool isConnected() const { return open_.load(); }

  void detach() {
    std::lock_guard<std::recursive_mutex> lock(deliveryMutex_);
    detached_ = true;
  }

 private:
  enum class Out { Text, Ping, Close };
  static constexpr const char* kIoEnded = "the web-socket I/O has ended";

  // Runs `task` on the I/O thread; false when the I/O has ended.
  template <typename Task>
  bool post(Task&& task) {
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (!link_->context) return false;
    asio::post(*link_->context, std::forward<Task>(task));
    return true;
  }

  // --- io thread ---
  void start() {
    if (started_) return;
    started_ = true;
    if (!parseWebSocketURL(options_.url, address_)) return fail("the address is not a wss address");
    for (const auto& h : options_.headers)
      if (!isToken(h.name) || !isHeaderValue(h.value)) return fail("a header of the request is malformed");
    if (Status s = setUpTls(); !s) return fail(s.context());
    stream_.emplace(*context_, tls_);
    std::string host = address_.host;
    std::string port = address_.port;
    if (options_.proxy.hasRoute()) {
      host = options_.proxy.host;
      port = options_.proxy.port;
      if (host.find_first_of("/@ ?#") != std::string::npos || !isHeaderValue(host))
        return fail("the proxy address is malformed");
    }
    beast::get_lowest_layer(*stream_).expires_after(kOpeningTimeout);
    resolver_->async_resolve(host, port, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return self->fail("cannot resolve the address: " + ec.message());
      beast::get_lowest_layer(*self->stream_).async_connect(
          r, [self](beast::error_code ec2, const tcp::endpoint&) { self->onTcp(ec2); });
    });
  }

  Status setUpTls() {
    boost::system::error_code ec;
    tls_.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return Status::error("cannot set the verification mode");
    SSL_CTX* native = tls_.native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    if (!options_.trust.pinnedRootPem.empty()) {
      // The pinned root is the only anchor.
      BIO* bio = BIO_new_mem_buf(options_.trust.pinnedRootPem.data(), static_cast<int>(options_.trust.pinnedRootPem.size()));
      X509* root = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      X509_STORE* store = X509_STORE_new();
      const bool ok = root && store && X509_STORE_add_cert(store, root) == 1;
      X509_free(root);
      if (!ok) {
        X509_STORE_free(store);
        return Status::error("the pinned root certificate is unreadable");
      }
      SSL_CTX_set_cert_store(native, store);
    } else if (!options_.trust.caFile.empty()) {
      tls_.load_verify_file(options_.trust.caFile, ec);
      if (ec) return Status::error("cannot read the trusted roots: " + ec.message());
    } else {
      tls_.set_default_verify_paths(ec);
      if (ec) return Status::error("cannot load the system's trusted roots");
    }
    return Status::ok();
  }

  void onTcp(beast::error_code ec) {
    if (ec) return fail("cannot connect: " + ec.message());
    if (!options_.proxy.hasRoute()) return startTls();
    const std::string authority = (address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host) +
                                  ":" + address_.port;
    proxyRequest_ = {http::verb::connect, authority, 11};
    proxyRequest_.set(http::field::host, authority);
    if (options_.proxy.hasCredentials()) {
      // The proxy's own mechanism: this header reaches the proxy only, never the server.
      const std::string pair = *options_.proxy.userName + ":" + *options_.proxy.password;
      proxyRequest_.set(http::field::proxy_authorization, "Basic " + urlEncode::base64EncodeData(std::string_view(pair)));
    }
    http::async_write(beast::get_lowest_layer(*stream_), proxyRequest_,
                      [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                        if (ec2) return self->fail("cannot reach the proxy: " + ec2.message());
                        self->proxyReply_.skip(true);  // a CONNECT answer has no body
                        http::async_read(beast::get_lowest_layer(*self->stream_), self->proxyBuffer_, self->proxyReply_,
                                         [self](beast::error_code ec3, std::size_t) { self->onProxyReply(ec3); });
                      });
  }

  void onProxyReply(beast::error_code ec) {
    if (ec) return fail("the proxy did not answer the tunnel request: " + ec.message());
    const unsigned status = proxyReply_.get().result_int();
    if (status != 200) return fail("the proxy refused the tunnel: status " + std::to_string(status));
    if (proxyBuffer_.size() != 0) return fail("the proxy sent data before the tunnel opened");
    startTls();
  }

  void startTls() {
    SSL* ssl = stream_->next_layer().native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool ip = isIpLiteral(address_.host);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, address_.host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, address_.host.c_str(), 0);
    if (set != 1) return fail("cannot set the host name to verify");
    if (!ip) SSL_set_tlsext_host_name(ssl, address_.host.c_str());
    stream_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                         [self = shared_from_this()](beast::error_code ec) { self->onTls(ec); });
  }

  void onTls(beast::error_code ec) {
    if (ec) {
      const long verify = SSL_get_verify_result(stream_->next_layer().native_handle());
      std::string why = "the secure connection failed: " + ec.message();
      if (verify != X509_V_OK) why += " (certificate: " + std::string(X509_verify_cert_error_string(verify)) + ")";
      return fail(why);
    }
    beast::get_lowest_layer(*stream_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kOpeningTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_->set_option(timeouts);
    stream_->read_message_max(options_.maxMessageBytes);
    auto headers = options_.headers;
    stream_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      request.erase(http::field::user_agent);
      for (const auto& h : headers) request.insert(h.name, h.value);
    }));
    const std::string hostHeader =
        (address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host) +
        (address_.port == "443" ? std::string() : ":" + address_.port);
    stream_->async_handshake(hostHeader, address_.target,
                            [self = shared_from_this()](beast::error_code ec2) { self->onHandshake(ec2); });
  }

  void onHandshake(beast::error_code ec) {
    if (ec) return fail("the web-socket handshake failed: " + ec.message());
    if (closeWanted_) {
      open_ = true;
      queueOut(Out::Close, "");
    } else {
      open_ = true;
      deliver([](WebSocketCallbacks& c) {
        if (c.connected) c.connected();
      });
      flush();
    }
    read();
  }

  void read() {
    stream_->async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->onReadError(ec);
      std::string message = beast::buffers_to_string(self->readBuffer_.data());
      self->readBuffer_.consume(self->readBuffer_.size());
      const bool text = self->stream_->got_text();
      self->deliver([text, message = std::move(message)](WebSocketCallbacks& c) {
        if (text && c.text) c.text(message);
        if (!text && c.data) c.data(message);
      });
      self->read();
    });
  }

  void onReadError(beast::error_code ec) {
    // A close frame arrived: the socket ended with its status, also when the
    // server then dropped the connection without ending TLS properly.
    if (ec == websocket::error::closed || stream_->reason().code != websocket::close_code::none) {
      WebSocketEnd end;
      end.code = stream_->reason().code;
      end.description = "closed with status " + std::to_string(end.code) +
                        (stream_->reason().reason.empty() ? std::string() : ": " + std::string(stream_->reason().reason.c_str()));
      end.closedByServer = !closeSent_;
      return finish(std::move(end));
    }
    if (ec == websocket::error::message_too_big) return fail("a message was longer than the limit");
    fail("the connection ended: " + ec.message());
  }

  void queueOut(Out kind, std::string payload) {
    if (ended_) return;
    if (kind != Out::Close && !open_) return;  // nothing is sent before the socket opens
    outbox_.emplace_back(kind, std::move(payload));
    flush();
  }

  void flush() {
    if (writing_ || !open_ || outbox_.empty() || closeSent_) return;
    auto [kind, payload] = std::move(outbox_.front());
    outbox_.pop_front();
    writing_ = true;
    auto self = shared_from_this();
    auto done = [self](beast::error_code) {
      self->writing_ = false;
      self->flush();
    };
    switch (kind) {
      case Out::Text: {
        auto holder = std::make_shared<std::string>(std::move(payload));
        stream_->text(true);
        stream_->async_write(asio::buffer(*holder), [holder, done](beast::error_code ec, std::size_t) { done(ec); });
        break;
      }
      case Out::Ping:
        stream_->async_ping(websocket::ping_data(payload.c_str()), done);
        break;
      case Out::Close:
        closeSent_ = true;
        outbox_.clear();
        stream_->async_close(websocket::close_code::normal, done);
        break;
    }
  }

  void close() {
    if (ended_) return;
    if (!started_) {
      started_ = true;
      return fail("closed before it was opened");
    }
    if (open_) return queueOut(Out::Close, "");
    // Still opening: the pending step fails and ends the socket.
    closeWanted_ = true;
    boost::system::error_code ignored;
    resolver_->cancel();
    if (stream_) beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  void fail(const std::string& description) {
    WebSocketEnd end;
    end.code = WebSocketEnd::kTransportFailure;
    end.description = closeWanted_ ? "closed before it was opened" : description;
    finish(std::move(end));
  }

  void finish(WebSocketEnd end) {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    outbox_.clear();
    boost::system::error_code ignored;
    if (stream_) beast::get_lowest_layer(*stream_).socket().close(ignored);
    deliver([end = std::move(end)](WebSocketCallbacks& c) {
      if (c.disconnected) c.disconnected(end);
    });
  }

  void deliver(std::function<void(WebSocketCallbacks&)> call) {
    queue_.async([self = shared_from_this(), call = std::move(call)] {
      std::lock_guard<std::recursive_mutex> lock(self->deliveryMutex_);
      if (self->detached_) return;
      call(self->callbacks_);
    });
  }

  const std::shared_ptr<IoLink> link_;
  // The I/O objects: made and used on the I/O thread alone (the resolver at
  // creation too), let go of by the destructor or by the I/O's end.
  IoContext* context_ = nullptr;
  DispatchQueue& queue_;
  const WebSocketOptions options_;
  WebSocketCallbacks callbacks_;
  asio::ssl::context tls_;
  std::optional<tcp::resolver> resolver_;
  // Made once the TLS context is set up: a TLS session takes its verification
  // settings from the context when it is made.
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> stream_;
  beast::flat_buffer readBuffer_;
  beast::flat_buffer proxyBuffer_;
  http::request<http::empty_body> proxyRequest_;
  http::response_parser<http::empty_body> proxyReply_;
  WebSocketAddress address_;
  std::deque<std::pair<Out, std::string>> outbox_;
  // io thread only
  bool started_ = false;
  bool writing_ = false;
  bool closeSent_ = false;
  bool closeWanted_ = false;
  bool ended_ = false;
  std::atomic<bool> open_{false};
  // delivery
  std::recursive_mutex deliveryMutex_;
  bool detached_ = false;  // guarded by deliveryMutex_
};

// What the caller holds: dropping it detaches and closes the socket.
class Handle final : public WebSocketClient {
 public:
  explicit Handle(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~Handle() override {
    session_->detach();
    session_->disconnect();
  }
  void connect() override { session_->connect(); }
  void writeString(const std::string& text) override { session_->writeString(text); }
  void writePing(const std::string& payload) override { session_->writePing(payload); }
  void disconnect() override { session_->disconnect(); }
  bool isConnected() const override { return session_->isConnected(); }
  void detach() override { session_->detach(); }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

WebSocketIo::~WebSocketIo() {
  // First the thread: no handler runs after this.
  impl_->guard.reset();
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Then the handlers still pending: each holds its session, and a session
  // they alone held ends here, its socket and resolver with it.
  impl_->context.dropPendingHandlers();
  // Last the sessions still held elsewhere (by the caller or a callback task
  // of its queue): they let go of their I/O objects now and never reach the
  // context again. A session whose last holder let go meanwhile waits in its
  // destructor for the mutex; it is not told, and it is not held here, so no
  // session ends under the mutex its destructor takes.
  std::vector<std::shared_ptr<Session>> owed;
  {
    std::lock_guard<std::mutex> lock(impl_->link->mutex);
    for (Session* session : impl_->link->sessions) {
      if (!session->releaseIo()) continue;
      if (auto held = session->weak_from_this().lock()) owed.push_back(std::move(held));
    }
    impl_->link->sessions.clear();
    impl_->link->context = nullptr;
  }
  for (const auto& session : owed) session->deliverIoEnd();
}

std::shared_ptr<WebSocketClient> makeWebSocketClient(WebSocketIo& io, DispatchQueue& callbackQueue,
                                                     WebSocketOptions options, WebSocketCallbacks callbacks) {
  return std::make_shared<Handle>(
      std::make_shared<Session>(io.impl().link, callbackQueue, std::move(options), std::move(callbacks)));
}

}  // namespace tarsel
