#pragma once
// ScriptURLConnection: a non-blocking request whose result goes to a delegate,
// with up to two retries (the monitor's script requests).
//
// Attempts: the caller's request for the first two, the retry request for the
// third; a connection made without a retry request makes one attempt only. A
// failure or a status other than 200 starts the next attempt while attempts
// remain; a non-200 body is dropped while retries remain.
//
// Threads: startLoading returns at once; the transfer runs on the network
// thread and the delegate is called through the callback poster (by default
// on the network thread; a program with a run loop posts to it). The owner
// keeps the object until the delegate has been told; destroying it earlier
// cancels the request and the delegate hears nothing. Call the object's
// methods from one thread (the poster's) at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/http/ClientIdentity.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/ProxySettings.h"
#include "foundation/http/ScriptURLConnectionDelegate.h"

namespace tarsel {

class HttpMultiLoop;

class ScriptURLConnection {
 public:
  using CallbackPoster = std::function<void(std::function<void()>)>;

  ScriptURLConnection();  // without a request: startLoading reports a failure
  explicit ScriptURLConnection(HttpRequest request);
  ScriptURLConnection(HttpRequest request, HttpRequest retryRequest);
  ~ScriptURLConnection();
  ScriptURLConnection(const ScriptURLConnection&) = delete;
  ScriptURLConnection& operator=(const ScriptURLConnection&) = delete;

  void setDelegate(ScriptURLConnectionDelegate* delegate);  // not owned
  void setOutPutFormat(std::string format);
  bool isOutPutInJSONFormat() const;  // the format is "JSONFORMAT"; the connection never parses
  void SetUserName(std::string userName, std::string password);
  void setProxySettings(const ProxySettings& proxy);
  void setShouldHAndleServerTrust(bool handle);  // verification stays on
  void setClientIdentityProvider(ClientIdentityProvider provider);
  // Where delegate calls run; set before startLoading.
  void setCallbackPoster(CallbackPoster poster);
  // For tests and programs with their own network thread.
  void setLoop(HttpMultiLoop* loop);

  void startLoading();
  void stopLoading();

  int retryCount() const;
  // The last attempt's response, if one arrived.
  std::optional<HttpResponse> response() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarsel
