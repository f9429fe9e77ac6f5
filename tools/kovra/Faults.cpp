/*
 * Turns the KOVRA_FAULTS environment variable into a Faults object that other code consults to act
 * out failures. Entries are separated by ";" and are either a name or name=value. For example,
 * "slow=20;drop-first;error=no access" sets slowMs to 20, dropFirst to 1 and error to "no access".
 * A repeated name replaces the earlier value, except hold-end, which collects its entries.
 */
#include "tools/kovra/Faults.h"

#include <cstdlib>
#include <cstdio>
#include <string_view>

namespace kovra {

namespace {
// The whole text must be a decimal number: "12x" gives the fallback, not 12. An empty value gives
// it too, which is how a bare name gets its default.
long number(const std::string& v, long fallback) {
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return end && *end == '\0' ? n : fallback;
}
}  // namespace

Faults Faults::fromEnvironment() {
  Faults f;
  const char* env = std::getenv("KOVRA_FAULTS");
  if (!env) return f;
  std::string_view rest(env);
  while (!rest.empty()) {
    size_t comma = rest.find(';');
    std::string item(rest.substr(0, comma));
    // comma holds the position of the next ";". Without one, the item takes all the remaining text
    // and rest becomes empty, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Doubled or trailing separators are skipped without a warning.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    // Only the first "=" splits, so a value may contain more of them, but it cannot contain ";".
    std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    // hold-end splits at its last "@", so "a@b@5" becomes "a@b" and "5". Without an "@" it falls
    // through to the unknown-fault warning, and parsing goes on.
    if (name == "getaddrinfo") f.getaddrinfo = true;
    else if (name == "network") f.network = value;
    else if (name == "critical") f.critical = value.empty() ? "ERROR: account has been blocked" : value;
    else if (name == "error") f.error = value;
    else if (name == "crash-after") f.crashAfter = number(value, 0);
    else if (name == "hang-after") f.hangAfter = number(value, 0);
    else if (name == "slow") f.slowMs = number(value, 100);
    else if (name == "split-lines") f.splitMs = number(value, 50);
    else if (name == "no-final-newline") f.noFinalNewline = true;
    else if (name == "wrap-record") f.wrapRecord = true;
    else if (name == "invalid-utf8") f.invalidUtf8 = true;
    else if (name == "emit") f.emit = number(value, 0);
    else if (name == "stderr-flood") f.stderrFloodKb = number(value, 1024);
    else if (name == "stderr") f.standardError = value;
    else if (name == "exit") f.exitCode = static_cast<int>(number(value, 1));
    else if (name == "drop-after") f.dropAfter = number(value, 0);
    else if (name == "drop-first") f.dropFirst = number(value, 1);
    else if (name == "tunnel-down") f.tunnelDown = true;
    else if (name == "fail-upload") f.failUpload = value;
    else if (name == "checksum-changed") f.checksumChanged = value;
    else if (name == "fail-link") f.failLink = value;
    else if (name == "fail-dedup-check") f.failDedupCheck = true;
    else if (name == "pause-after-list") f.pauseAfterList = value;
    else if (name == "hold-end" && value.find('@') != std::string::npos)
      f.holdEnd.push_back({value.substr(0, value.rfind('@')), value.substr(value.rfind('@') + 1)});
    else std::fprintf(stderr, "kovra: unknown fault \"%s\" ignored\n", name.c_str());
  }
  return f;
}

}  // namespace kovra
