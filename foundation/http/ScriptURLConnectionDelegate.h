#pragma once
// What a ScriptURLConnection tells its owner, exactly once per startLoading:
// the whole body when loading finished (whatever the last status), or the error
// after the last failed attempt. The delegate may destroy the connection from
// inside either call.

#include <string>

#include "foundation/http/HttpError.h"

namespace tarsel {

class ScriptURLConnection;

class ScriptURLConnectionDelegate {
 public:
  virtual ~ScriptURLConnectionDelegate() = default;
  virtual void connectionFailedWithError(const HttpError& error, ScriptURLConnection& connection) = 0;
  virtual void ConnectionDidReceivedData(const std::string& data, ScriptURLConnection& connection) = 0;
};

}  // namespace tarsel
