#pragma once
// Texts of the engine's search runs (the server-database downloads and the
// restore search) as both read them: lines, lower case, and the critical
// texts that end a run whatever it was doing.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace tarsel::enginesearch {

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The lines of a piece of output, without their "\r\n" or "\n"; empty lines kept.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Whether a lower-cased text holds one of the account's critical answers.
inline bool isCritical(const std::string& lowerText) {
  for (const char* t : {"kovra error:", "invalid device id", "failed to get the device information",
                        "encryption verification failed", "device is deleted/removed."})
    if (lowerText.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace tarsel::enginesearch
