#pragma once
// ProxyData: the proxy the engine is to use: user name, password (in clear,
// only in memory), address and port. Empty strings mean "not set".

#include <string>

namespace tarsel::daemon {

class ProxyData {
 public:
  ~ProxyData() { clearProxyData(); }

  const std::string& userName() const { return mUserName; }
  const std::string& password() const { return mPassword; }
  const std::string& ipaddress() const { return mIpaddress; }
  const std::string& port() const { return mPort; }
  void setUserName(std::string v) { mUserName = std::move(v); }
  void setPassword(std::string v) { mPassword = std::move(v); }
  void setIpaddress(std::string v) { mIpaddress = std::move(v); }
  void setPort(std::string v) { mPort = std::move(v); }
  // Forgets all four (the password's bytes are overwritten first).
  void clearProxyData();

 private:
  std::string mUserName, mPassword, mIpaddress, mPort;
};

}  // namespace tarsel::daemon
