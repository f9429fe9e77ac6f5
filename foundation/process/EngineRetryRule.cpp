#include "foundation/process/EngineRetryRule.h"

#include <algorithm>
#include <cctype>

namespace tarsel {

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  if (text.empty() || part.empty() || part.size() > text.size()) return false;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), eq) != text.end();
}

bool EngineRetryRule::isNameResolutionFailure(std::string_view errorText) {
  return containsIgnoringCase(errorText, "kovra: getaddrinfo");
}

bool EngineRetryRule::isNetworkFailure(std::string_view errorText) {
  for (std::string_view t : {"Network is unreachable", "io timeout after", "Operation timed out", "Network is down"})
    if (containsIgnoringCase(errorText, t)) return true;
  return false;
}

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
    pos += to.size();
  }
}
}  // namespace

EngineRetryPlan EngineRetryRule::plan(const std::vector<std::string>& options, EngineFailure failure,
                                      std::string_view serverName, std::string_view serverIP,
                                      std::string_view accountPortOption) {
  EngineRetryPlan p;
  p.options = options;
  const size_t n = options.size();

  // The port option: expected just before the destination.
  long portIndex = -1;
  if (n >= 2 && options[n - 2].find("--port") != std::string::npos) {
    portIndex = static_cast<long>(n - 2);
  } else if (!accountPortOption.empty()) {
    std::string wanted(accountPortOption);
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

  if (failure.nameResolution && !serverName.empty() && !serverIP.empty()) {
    long destIndex = -1;
    if (n >= 1 && options[n - 1].find(serverName) != std::string::npos) {
      destIndex = static_cast<long>(n - 1);
    } else {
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
  if (failure.network && p.portReplaced) p.relaunch = true;
  return p;
}

}  // namespace tarsel
