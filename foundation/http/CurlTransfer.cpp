/*
 * Runs one HTTP transfer on a libcurl easy handle and turns its outcome into a TransferResult.
 * perform() has prepare() check the request and set the options, runs the transfer, and hands
 * libcurl's code to finish(). Meanwhile the callbacks gather status, headers and body in a shared
 * Context, along with flags that finish() uses to tell one failure from another. The TLS callbacks
 * find the same Context through a slot in the SSL_CTX, so it has to stay alive and in place while
 * the handle runs.
 */
#include "foundation/http/CurlTransfer.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"

namespace tarsel {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // A plain char may be signed, and bytes from 0x80 up would then compare as negative and count
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// RFC 9110 token characters (header names and methods).
bool isToken(std::string_view text) {
  // all_of is true for an empty range, so an empty name or method has to be refused separately.
  if (text.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool isValidHeaderValue(std::string_view value) {
  // Horizontal tab is allowed inside a value; nothing else below 0x20.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Encodes in two passes: the first call only measures, the second writes. i2d_X509 advances the
// pointer it is given, hence the separate p. The result is empty when the certificate cannot be
// encoded.
std::vector<unsigned char> derOf(X509* cert) {
  std::vector<unsigned char> der;
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return der;
  der.resize(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// The slot number is reserved once for the process, on first use, and the SSL_CTX of each transfer
// then stores its own Context under it.
int sslContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// State of one transfer, written by the callbacks and read by finish(). Status and headers
// describe the latest response, while the two announced flags are not reset by a redirect, so
// those notices go out at most once per transfer.
struct CurlTransfer::Context {
  const TransferOptions* options = nullptr;
  std::string body;
  std::size_t maxBody = 0;   // 0: no cap
  bool bodyTooLarge = false;
  std::vector<HttpHeader> headers;
  long status = 0;
  bool responseAnnounced = false;
  bool serverTrustAnnounced = false;
  bool clientCertificateMissing = false;
  bool pinMismatch = false;
  X509Ptr pinnedRoot;
  // DER form of pinnedRoot, kept so that onVerify can compare certificates byte for byte.
  std::vector<unsigned char> pinnedDer;
  // libcurl writes its error text here through a plain pointer, so the buffer must live as long as
  // the handle uses it.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* easy = nullptr;

  // Gives the address after redirects, which can differ from the one requested. The string behind
  // url belongs to the handle.
  HttpResponse currentResponse() const {
    HttpResponse r;
    r.statusCode = status;
    r.headers = headers;
    char* url = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) r.url = url;
    return r;
  }

  // A status of 0 means no usable status line has arrived. onBody calls this before the first
  // bytes are delivered, and finish() calls it for replies that had no body.
  void announceResponse() {
    if (responseAnnounced || status == 0) return;
    responseAnnounced = true;
    if (options->onResponse) options->onResponse(currentResponse());
  }
};

namespace {

// libcurl calls it often while data moves and about once a second while the
// transfer waits; non-zero ends the transfer.
int onProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// The cap is tested before appending, so the body never grows past maxBody and the subtraction
// cannot wrap. With a cap of 10 and 8 bytes held, 2 more are accepted and 3 are refused whole,
// without reaching onData.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<CurlTransfer::Context*>(user);
  const size_t n = size * count;
  c->announceResponse();
  if (c->maxBody != 0 && n > c->maxBody - c->body.size()) {
    // Returning less than given ends the transfer with a write error.
    c->bodyTooLarge = true;
    return 0;
  }
  c->body.append(data, n);
  if (c->options->onData) c->options->onData(std::string_view(data, n));
  return n;
}

// libcurl passes one header line per call, not null-terminated. The return value must equal the
// size given, even for lines that are ignored, or the transfer would end with a write error.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<CurlTransfer::Context*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start over.
    c->headers.clear();
    c->status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" gives "404". Text that is not a number leaves value at 0, which
      // counts as no response.
      std::string_view code = line.substr(space + 1, 3);
      long value = 0;
      std::from_chars(code.data(), code.data() + code.size(), value);
      c->status = value;
    }
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated names stay separate entries, in order of arrival.
  c->headers.push_back({std::string(name), std::string(value)});
  return n;
}

CurlTransfer::Context* contextOf(SSL* ssl) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  return ctx ? static_cast<CurlTransfer::Context*>(SSL_CTX_get_ex_data(ctx, sslContextIndex())) : nullptr;
}

// Runs for each certificate of the chain being verified, the anchor first.
// Never turns a failed verification into a pass.
int onVerify(int preverified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  CurlTransfer::Context* c = ssl ? contextOf(ssl) : nullptr;
  // Without a Context, OpenSSL's own verdict stands.
  if (!c) return preverified;
  // This callback runs several times per chain, but the challenge is reported once.
  if (!c->serverTrustAnnounced) {
    c->serverTrustAnnounced = true;
    if (c->options->onChallenge) c->options->onChallenge("ServerTrust");
  }
  if (!preverified || !c->pinnedRoot) return preverified;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  // Depth counts from the server's certificate at 0, so in a chain of three the anchor is at depth
  // 2. Only the anchor is compared with the pin; the certificates below it rest on OpenSSL's
  // normal checks.
  if (chain && depth == sk_X509_num(chain) - 1) {
    X509* anchor = X509_STORE_CTX_get_current_cert(store);
    if (!anchor || derOf(anchor) != c->pinnedDer) {
      c->pinMismatch = true;
      // Records a reason for the failure, since OpenSSL had found nothing wrong up to this point;
      // returning 0 then stops the verification.
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
      return 0;
    }
  }
  return preverified;
}

// The server asked for a client certificate.
int onClientCertificate(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  CurlTransfer::Context* c = contextOf(ssl);
  if (!c) return 0;
  if (c->options->onChallenge) c->options->onChallenge("ClientCertificate");
  std::optional<ClientIdentity> identity;
  if (c->options->identity) identity = c->options->identity();
  X509* cert = nullptr;
  EVP_PKEY* pkey = nullptr;
  // A certificate without its key, or the reverse, counts as no identity.
  if (identity && identity->certificate() && identity->privateKey()) {
    // OpenSSL takes ownership of what the callback hands back: give it its own references.
    cert = identity->certificate();
    pkey = identity->privateKey();
    X509_up_ref(cert);
    EVP_PKEY_up_ref(pkey);
  }
  if (!cert || !pkey) {
    X509_free(cert);
    EVP_PKEY_free(pkey);
    // finish() copies this into the result, so the caller can tell that the server asked and
    // nothing was presented.
    c->clientCertificateMissing = true;
    if (!c->options->identityMissingTrace.empty()) appInterfaceTrace(c->options->identityMissingTrace);
    return 0;  // go on without a certificate; the server decides
  }
  *certificate = cert;
  *key = pkey;
  return 1;
}

// libcurl calls this after applying its own TLS options and before the handshake, so what is set
// here has the last word. Any code other than CURLE_OK ends the transfer.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  auto* c = static_cast<CurlTransfer::Context*>(user);
  SSL_CTX_set_ex_data(ctx, sslContextIndex(), c);
  // The callbacks below point into this transfer; a connection that a later
  // transfer reuses must never run them again, so no renegotiation.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (c->pinnedRoot) {
    // The pinned root is the only anchor: drop whatever store was loaded.
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to the root, so pinnedRoot stays owned by the Context. The
    // store itself is freed here only on failure; after SSL_CTX_set_cert_store it belongs to the
    // SSL_CTX.
    if (!store || X509_STORE_add_cert(store, c->pinnedRoot.get()) != 1) {
      X509_STORE_free(store);
      return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_cert_store(ctx, store);
  }
  // Keeps the verify mode that libcurl chose and replaces just the callback.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), onVerify);
  SSL_CTX_set_client_cert_cb(ctx, onClientCertificate);
  return CURLE_OK;
}

}  // namespace

// Threads that start their first transfer together wait here until libcurl's global set-up is
// complete.
void ensureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Drops user info, query and fragment, which may hold secrets, so "u:p@host/a?k=1" becomes
// "host/a". The last '@' before the first slash is taken, so an '@' inside a password leaves no
// remnant, while one in the path is kept.
std::string addressForTrace(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    scheme = std::string(rest.substr(0, p + 3));
    rest.remove_prefix(p + 3);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out = scheme + std::string(authority);
  if (slash != std::string_view::npos) out += std::string(rest.substr(slash));
  return out;
}

CurlTransfer::CurlTransfer(HttpRequest request, TransferOptions options)
    : request_(std::move(request)), options_(std::move(options)), context_(std::make_unique<Context>()) {
  // Points into this object's own member, so the object must not change its place in memory
  // afterwards.
  context_->options = &options_;
  context_->maxBody = request_.maxBodyBytes;
}

// The handle refers to the header list, so it is cleaned up before the list is freed.
CurlTransfer::~CurlTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headerList_);
}

// Any failure of prepare() is reported under the malformed-address code, whatever its cause; the
// real reason is in the text. Nothing has been sent at that point.
TransferResult CurlTransfer::refused(const Status& why) {
  TransferResult r;
  r.error = HttpError{HttpError::kTransportDomain, CURLE_URL_MALFORMAT, why.context()};
  return r;
}

// Checks the texts first, then creates the handle and sets its options. After one success, further
// calls return at once.
Status CurlTransfer::prepare() {
  if (prepared_) return Status::ok();
  ensureCurlGlobalInit();
  if (request_.url.empty()) return Status::error("request has no address");
  // Address, method and headers become lines of the request, where a line break inside one would
  // start a line of its own.
  if (hasControlCharacter(request_.url)) return Status::error("request address holds control characters");
  if (!isToken(request_.method)) return Status::error("request method is not a token");
  for (const auto& h : request_.headers) {
    if (!isToken(h.name) || !isValidHeaderValue(h.value)) return Status::error("request header is malformed");
  }

  easy_ = curl_easy_init();
  if (!easy_) return Status::error("cannot create a transfer handle");
  Context& c = *context_;
  c.easy = easy_;
  auto set = [this](CURLoption option, auto value) { return curl_easy_setopt(easy_, option, value); };

  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 16L);
  set(CURLOPT_ERRORBUFFER, c.errorBuffer);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &c);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &c);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl calls the progress function only when NOPROGRESS is 0. It keeps just the flag's
  // address, so the flag must outlive the transfer.
  if (options_.stop) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options_.stop));
  }

  // Time-out: no progress for that long, while connecting or between data.
  const double timeout = request_.timeoutSeconds > 0 ? request_.timeoutSeconds : HttpRequest::kDefaultTimeoutSeconds;
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));

  // Server trust: always verified.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.trust.pinnedRootPem.empty()) {
    BIO* bio = BIO_new_mem_buf(options_.trust.pinnedRootPem.data(), static_cast<int>(options_.trust.pinnedRootPem.size()));
    if (bio) c.pinnedRoot.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // An unreadable pin stops the request instead of falling back to the ordinary trust store.
    if (!c.pinnedRoot) return Status::error("pinned root certificate is unreadable");
    c.pinnedDer = derOf(c.pinnedRoot.get());
    // With CURL_BLOB_COPY libcurl takes its own copy of the bytes, so this local blob may go out
    // of scope.
    curl_blob blob{options_.trust.pinnedRootPem.data(), options_.trust.pinnedRootPem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else if (!options_.trust.caFile.empty()) {
    set(CURLOPT_CAINFO, options_.trust.caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  set(CURLOPT_SSL_CTX_DATA, &c);

  // Route: the configured proxy, or none (never the environment's).
  if (options_.proxy.hasRoute()) {
    const std::string& host = options_.proxy.host;
    // The host is spliced into a proxy URL below, where these characters would end it early or
    // turn part of it into user info or a path.
    if (hasControlCharacter(host) || host.find_first_of("/@ ?#") != std::string::npos) {
      return Status::error("proxy address is malformed");
    }
    int port = 0;
    const auto& p = options_.proxy.port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole text must be the number: "8080x" fails because parsing stops at the x, and "0" and
    // "65536" fail the range test.
    if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) {
      return Status::error("proxy port is not a port number");
    }
    // A colon in a host without brackets marks an IPv6 literal, which needs brackets to keep its
    // colons apart from the port: "::1" with port 3128 gives "[::1]:3128".
    const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with("[");
    const std::string proxy = "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // Credentials go in through their own options, so their characters need no escaping for the
    // proxy URL.
    if (options_.proxy.hasCredentials()) {
      set(CURLOPT_PROXYUSERNAME, options_.proxy.userName->c_str());
      set(CURLOPT_PROXYPASSWORD, options_.proxy.password->c_str());
      set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
  } else {
    set(CURLOPT_PROXY, "");
  }

  // Neither takes a connection from the cache nor leaves this one there for a later transfer.
  if (options_.freshConnection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }

  // Method and body.
  const std::string& method = request_.method;
  if (equalsIgnoringCase(method, "GET")) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (equalsIgnoringCase(method, "HEAD")) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // CUSTOMREQUEST changes only the method word, while POSTFIELDS supplies the body: a PUT with a
    // body is sent as PUT, and a DELETE without one sends none. POSTFIELDS is not copied, so
    // request_.body must stay unchanged until the transfer ends. A body set on a GET or HEAD is
    // not sent.
    if (!equalsIgnoringCase(method, "POST")) set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (equalsIgnoringCase(method, "POST") || !request_.body.empty()) {
      set(CURLOPT_POSTFIELDS, request_.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    }
  }

  // Headers. Proxy credentials never travel as a request header: through a
  // tunnel such a header would reach the origin server.
  for (const auto& h : request_.headers) {
    if (equalsIgnoringCase(h.name, "Proxy-Authorization")) {
      appInterfaceTrace("Dropped a Proxy-Authorization request header for " + addressForTrace(request_.url));
      continue;
    }
    // libcurl takes "Name:" with nothing after it as an order to leave the header out; "Name;"
    // sends it with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  // Removes the Expect header that libcurl may add by itself, so a large body is not held back
  // waiting for a 100 reply.
  headerList_ = curl_slist_append(headerList_, "Expect:");
  set(CURLOPT_HTTPHEADER, headerList_);

  // Set last, so a call that failed part-way does not count as prepared.
  prepared_ = true;
  return Status::ok();
}

TransferResult CurlTransfer::perform() {
  if (Status s = prepare(); !s) return refused(s);
  return finish(curl_easy_perform(easy_));
}

// Builds the result from libcurl's code and what the callbacks left in the Context. The body is
// moved out, so this is meant to run once per transfer.
TransferResult CurlTransfer::finish(CURLcode code) {
  Context& c = *context_;
  TransferResult r;
  r.clientCertificateMissing = c.clientCertificateMissing;
  r.pinMismatch = c.pinMismatch;
  // A bit mask of the authentication methods the proxy offered; 0 means it did not ask.
  long proxyAvail = 0;
  curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &proxyAvail);
  long connectCode = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  r.proxyChallenged = proxyAvail != 0;
  const bool viaProxy = options_.proxy.hasRoute();
  // Some proxies answer a bad CONNECT credential with 401 instead of 407.
  const bool proxyRefused =
      viaProxy && (connectCode == 407 || connectCode == 401 || (code == CURLE_OK && c.status == 407));
  // A refusal counts against the credentials only if some were configured; otherwise the proxy is
  // merely asking for them.
  r.proxyRefusedCredentials = proxyRefused && options_.proxy.hasCredentials();

  // Filled in whenever a status was read, so a transfer that broke off midway can carry both a
  // response and an error.
  if (c.status != 0) r.response = c.currentResponse();
  r.body = std::move(c.body);

  // Tested before the general failure, because stopping in onBody also makes libcurl report a
  // write error, which would hide the real cause.
  if (c.bodyTooLarge) {
    // A reply over the cap yields no body at all, whereas other failures keep the bytes received
    // so far.
    r.body.clear();
    r.error = HttpError{HttpError::kTransportDomain, static_cast<long>(CURLE_WRITE_ERROR),
                        "the reply is longer than " + std::to_string(c.maxBody) + " bytes"};
  } else if (code != CURLE_OK) {
    std::string description = curl_easy_strerror(code);
    // Named explicitly, since libcurl's own text would speak only of a failed certificate check.
    if (c.pinMismatch) {
      description += ": the server's chain does not end in the pinned root";
    } else if (c.errorBuffer[0] != '\0') {
      description += ": ";
      description += c.errorBuffer;
    }
    r.error = HttpError{HttpError::kTransportDomain, static_cast<long>(code), description};
  } else if (proxyRefused) {
    // A 407 to a plain HTTP request is a completed transfer for libcurl, so it is turned into a
    // connection error here.
    r.error = HttpError{HttpError::kTransportDomain, static_cast<long>(CURLE_COULDNT_CONNECT),
                        "the proxy refused the request: proxy authentication required"};
  } else {
    // Does nothing if onBody has already announced the response.
    c.announceResponse();
  }
  return r;
}

}  // namespace tarsel
