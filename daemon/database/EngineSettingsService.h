#pragma once
// EngineSettingsService: what the engine runs of the layers (the server
// database downloads, the restore searches, the auxiliary uploads) read from
// the daemon's settings:
// the proxy option, and how the error parser classes a critical engine text.
// In the program the proxy settings file and the error parser stand behind
// it; tests hand in fixed answers.
//
// Threads: any thread.

#include <string>

namespace tarsel {

class EngineSettingsService {
 public:
  virtual ~EngineSettingsService() = default;
  // The engine's proxy option ("--proxy=" when none is set).
  virtual std::string proxyArgument() const = 0;
  // The error parser's class of a critical engine text, lower-cased (2: retry).
  virtual int failureType(const std::string& lowerText) const = 0;
};

}  // namespace tarsel
