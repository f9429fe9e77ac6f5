#pragma once
// StubServer: runs tools/stub-server on 127.0.0.1 (ephemeral ports) for one
// test and stops it after. Reads what it recorded and queues scripted replies
// through its control port. See tools/stub-server/README.md.

#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "foundation/http/WebServiceConfig.h"
#include "foundation/values/Value.h"

namespace tarsel::test {

class StubServer {
 public:
  struct Options {
    std::string chainFile;     // server certificate chain (PEM, leaf first)
    std::string keyFile;       // its private key
    std::string clientCaFile;  // when set, client certificates chaining to it are required
    // When set, the server also runs a CONNECT proxy that wants these credentials.
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    // When set, the server plays the Wi-Fi storage device: PUT /webdav/... stores bodies here.
    std::string webdavRoot;
  };

  StubServer(const std::string& workFolder, Options options);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return port_; }
  int proxyPort() const { return proxyPort_; }
  // "https://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;

  // Every request received so far, oldest first (see README for the members).
  Value requests() const;
  // The requests received so far for one path, oldest first.
  std::vector<Value> requestsTo(const std::string& path) const;
  Value proxyRequests() const;
  // Queues replies for METHOD ("*" for any) PATH; each is a dictionary with
  // "status", "body", "headers", or "action": "drop" (close without a reply).
  void script(const std::string& method, const std::string& path, const Value& replies) const;
  // The same for every path that begins with `prefix`.
  void scriptPrefix(const std::string& method, const std::string& prefix, const Value& replies) const;
  void reset() const;
  // One request to the control port (an endpoint module's own control paths);
  // the answer's body.
  std::string control(const std::string& method, const std::string& path, const std::string& body) const;

  // A configuration that sends every web service to this server and trusts
  // `caFile` (the pin and the whitelist record as given).
  WebServiceConfig config(const std::string& caFile, const std::string& pinnedRootFile = "",
                          const std::string& whitelistFile = "") const;

 private:
  int pid_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
  int proxyPort_ = 0;
};

// The stub-server script in the source tree, and the Python to run it with.
std::string stubServerScript();
// `text` with its %XX escapes decoded.
std::string percentDecoded(const std::string& text);
// The fields of a recorded long-poll or form body ("?a=1&b=2"): "content" as
// it was sent, the other values percent-decoded.
std::map<std::string, std::string> recordedBodyFields(std::string body);
std::string pythonInterpreter();

}  // namespace tarsel::test
