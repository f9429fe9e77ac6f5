#pragma once
// TinyProxy: a real forward proxy (Debian's tinyproxy) on 127.0.0.1 for one
// test, with its own configuration in a folder of the test; optionally it
// wants Basic credentials (tinyproxy accepts only letters, digits and "-._"
// in them). Stopped by its pid when the object goes.

#include <optional>
#include <string>

namespace tarsel::test {

class TinyProxy {
 public:
  struct Credentials {
    std::string user;
    std::string password;
  };

  TinyProxy(const std::string& workFolder, std::optional<Credentials> basicAuth);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // The proxy's log (which requests it saw).
  std::string log() const;

 private:
  bool tryStart(const std::string& workFolder, const std::optional<Credentials>& basicAuth);
  int pid_ = -1;
  int port_ = 0;
  std::string logFile_;
};

}  // namespace tarsel::test
