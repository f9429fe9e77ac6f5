#pragma once
// The engine's retry rule, as a pure decision: which error texts mean the
// server could not be reached, and how the options of the next attempt differ
// (the server's IP address in place of its host name, the plain port 4437).
// The runners only carry out what it decides.

#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct EngineFailure {
  bool nameResolution = false;  // "kovra: getaddrinfo"
  bool network = false;         // unreachable, down, timed out
  bool any() const { return nameResolution || network; }
};

struct EngineRetryPlan {
  bool relaunch = false;              // start the engine again with `options`
  std::vector<std::string> options;   // the options of the next attempt
  bool portReplaced = false;          // a port option became "--port=4437"
  bool destinationReplaced = false;   // the host name became the IP address
};

class EngineRetryRule {
 public:
  // At most this many retries per run.
  static constexpr int kMaxRetries = 3;
  static constexpr std::string_view kPlainPortOption = "--port=4437";

  // "kovra: getaddrinfo", ignoring case.
  static bool isNameResolutionFailure(std::string_view errorText);
  // "Network is unreachable", "io timeout after", "Operation timed out",
  // "Network is down", ignoring case.
  static bool isNetworkFailure(std::string_view errorText);
  // Name resolution takes precedence: a text with both is a name failure only.
  static EngineFailure classify(std::string_view errorText);

  // `options`: the engine's options without the executable and without an
  // argument-file path; the destination is expected last and the port option
  // just before it. `accountPortOption` is the signed-in account's port option
  // ("--port=443", or just "443"), looked for when the element before the
  // destination is no port option.
  //
  // Every failure gets the plain port where a port option is found. A name
  // failure relaunches when an option holds `serverName` (the last option
  // first), which then gets `serverIP` in its place (never an empty address); otherwise a network
  // failure relaunches when a port option was found.
  static EngineRetryPlan plan(const std::vector<std::string>& options, EngineFailure failure,
                              std::string_view serverName, std::string_view serverIP,
                              std::string_view accountPortOption);
};

// Case-insensitive (ASCII) substring test; false when either text is empty.
bool containsIgnoringCase(std::string_view text, std::string_view part);

}  // namespace tarsel
