#pragma once
// The engine's retry rule, as a pure decision: which error texts mean the
// server could not be reached, and how the options of the next attempt differ
// (the server's IP address in place of its host name, the plain port 4437).
// The runners and the core engine operation only carry out what it decides;
// the one list of network-failure texts here also gives the error parsers the
// reason they report.

#include <cstddef>
#include <optional>
#include <span>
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

// One text of the engine's error output that means the server was not reached.
struct NetworkFailureText {
  enum class Kind {
    NameResolution,  // retried with the server's address in place of its name
    Network,         // retried with the plain port
    Reported,        // reported with its reason, not retried
  };
  std::string_view phrase;  // matched ignoring case
  Kind kind;
  std::string_view reason;  // the error parsers' description; empty: none of its own
};

// Where the rewrite finds its two elements, counted from the end of the
// options (1 is the last). The runners pass the options alone and let the
// rule look further when the expected element does not fit; the core engine
// operation passes its whole command line (or its argument file's lines) and
// rewrites the two places whatever they hold.
struct EngineRetryLayout {
  std::size_t portFromEnd = 2;
  std::size_t destinationFromEnd = 1;
  // Fewer elements than this: nothing is rewritten.
  std::size_t minimumSize = 0;
  // true: the port place is rewritten only when it holds "--port", else the
  // first option holding the account's port option is; false: the port place
  // is rewritten whatever it holds.
  bool checkPortPlace = true;
  // true: when the destination place does not name the server, the first
  // option that does is rewritten; false: only the destination place is.
  bool searchDestination = true;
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
  // Every network-failure text, in the order their reasons are looked up.
  static std::span<const NetworkFailureText> networkFailureTexts();
  // The reason of the first listed text (that has one) the error text holds.
  static std::optional<std::string_view> networkFailureReason(std::string_view errorText);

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
  //
  // `layout` says where the port option and the destination stand; the
  // default is the runners' layout described above.
  static EngineRetryPlan plan(const std::vector<std::string>& options, EngineFailure failure,
                              std::string_view serverName, std::string_view serverIP,
                              std::string_view accountPortOption, const EngineRetryLayout& layout = {});
};

// Case-insensitive (ASCII) substring test; false when either text is empty.
bool containsIgnoringCase(std::string_view text, std::string_view part);

}  // namespace tarsel
