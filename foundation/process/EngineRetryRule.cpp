/*
 * Sorts engine error text into failure kinds by one phrase table, then builds the options for a
 * further attempt. The kind tests and the reason lookup read that table, and classify turns the
 * tests into flags that plan takes together with the old options. plan edits a copy, first the
 * port and then the destination, and sets relaunch only when the edit that suits the failure was
 * made. Nothing here keeps state between calls, so counting attempts is left to the caller.
 */
#include "foundation/process/EngineRetryRule.h"

#include <algorithm>
#include <cctype>

namespace tarsel {

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  // An empty part needs this check: std::search finds an empty sequence at the start, so it would
  // match every text.
  if (text.empty() || part.empty() || part.size() > text.size()) return false;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), eq) != text.end();
}

std::span<const NetworkFailureText> EngineRetryRule::networkFailureTexts() {
  using K = NetworkFailureText::Kind;
  // Order matters to networkFailureReason, which stops at the first matching entry that has a
  // reason: a text with both "Network is down" and "Operation timed out" reports the former. The
  // entry with an empty reason still counts as Network, but the lookup passes over it to later
  // entries.
  static constexpr NetworkFailureText kTexts[] = {
      {"kovra: getaddrinfo", K::NameResolution, "Reason: nodename nor servname provided, or not known"},
      {"Network is unreachable", K::Network, "Reason: Network is unreachable"},
      {"Network is down", K::Network, "Reason: Network is down"},
      {"Operation timed out", K::Network, "Reason: Operation timed out"},
      {"io timeout after", K::Network, ""},
      {"connection refused", K::Reported, "Reason: Connection refused"},
  };
  return kTexts;
}

namespace {
bool holdsTextOfKind(std::string_view errorText, NetworkFailureText::Kind kind) {
  for (const NetworkFailureText& t : EngineRetryRule::networkFailureTexts())
    if (t.kind == kind && containsIgnoringCase(errorText, t.phrase)) return true;
  return false;
}
}  // namespace

bool EngineRetryRule::isNameResolutionFailure(std::string_view errorText) {
  return holdsTextOfKind(errorText, NetworkFailureText::Kind::NameResolution);
}

bool EngineRetryRule::isNetworkFailure(std::string_view errorText) {
  return holdsTextOfKind(errorText, NetworkFailureText::Kind::Network);
}

std::optional<std::string_view> EngineRetryRule::networkFailureReason(std::string_view errorText) {
  for (const NetworkFailureText& t : networkFailureTexts())
    if (!t.reason.empty() && containsIgnoringCase(errorText, t.phrase)) return t.reason;
  return std::nullopt;
}

// At most one flag is set. Text that matches only a Reported phrase, such as "connection refused",
// leaves both false, so plan never relaunches for it.
EngineFailure EngineRetryRule::classify(std::string_view errorText) {
  EngineFailure f;
  if (isNameResolutionFailure(errorText))
    f.nameResolution = true;
  else if (isNetworkFailure(errorText))
    f.network = true;
  return f;
}

namespace {
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text; rescanning it would never end when `to` contains `from`.
    pos += to.size();
  }
}
}  // namespace

EngineRetryPlan EngineRetryRule::plan(const std::vector<std::string>& options, EngineFailure failure,
                                      std::string_view serverName, std::string_view serverIP,
                                      std::string_view accountPortOption, const EngineRetryLayout& layout) {
  EngineRetryPlan p;
  p.options = options;
  const size_t n = options.size();
  if (n < layout.minimumSize) return p;
  // Both bounds keep the unsigned subtraction below from wrapping. With 5 options and portFromEnd
  // 2 the place is index 3; a distance of 0 or above n means there is no such place.
  const bool hasPortPlace = layout.portFromEnd >= 1 && n >= layout.portFromEnd;
  const bool hasDestinationPlace = layout.destinationFromEnd >= 1 && n >= layout.destinationFromEnd;
  const size_t portPlace = hasPortPlace ? n - layout.portFromEnd : 0;
  const size_t destinationPlace = hasDestinationPlace ? n - layout.destinationFromEnd : 0;

  // The port option: expected at its place.
  long portIndex = -1;
  if (hasPortPlace && (!layout.checkPortPlace || options[portPlace].find("--port") != std::string::npos)) {
    portIndex = static_cast<long>(portPlace);
  } else if (layout.checkPortPlace && !accountPortOption.empty()) {
    std::string wanted(accountPortOption);
    // The account's option may be a bare number: "443" becomes "--port=443" before the search.
    if (wanted.rfind("--port=", 0) != 0) wanted = "--port=" + wanted;
    for (size_t i = 0; i < n; ++i)
      if (options[i].find(wanted) != std::string::npos) {
        portIndex = static_cast<long>(i);
        break;
      }
  }
  if (portIndex >= 0) {
    p.options[static_cast<size_t>(portIndex)] = std::string(kPlainPortOption);
    p.portReplaced = true;
  }

  // Without a name or an address this step is skipped. A failure from classify then has network
  // false as well, so the plan does not relaunch, though its port may already be replaced.
  if (failure.nameResolution && !serverName.empty() && !serverIP.empty()) {
    long destIndex = -1;
    if (hasDestinationPlace && options[destinationPlace].find(serverName) != std::string::npos) {
      destIndex = static_cast<long>(destinationPlace);
    } else if (layout.searchDestination) {
      for (size_t i = 0; i < n; ++i)
        if (options[i].find(serverName) != std::string::npos) {
          destIndex = static_cast<long>(i);
          break;
        }
    }
    if (destIndex >= 0) {
      replaceAll(p.options[static_cast<size_t>(destIndex)], serverName, serverIP);
      p.destinationReplaced = true;
      p.relaunch = true;
      return p;
    }
  }
  // A network failure is retried only if the port option was rewritten; otherwise the next attempt
  // would repeat the same command.
  if (failure.network && p.portReplaced) p.relaunch = true;
  return p;
}

}  // namespace tarsel
