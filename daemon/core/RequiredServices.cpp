/*
 * Sorts each named service into a present or a missing list as it is reported, then decides from
 * the missing list alone whether start-up may go on.
 */
#include "daemon/core/RequiredServices.h"

#include <cstdio>

#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  // The separator goes before every name but the first, so an empty list gives "".
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

void RequiredServices::need(bool set, const std::string& name) { (set ? present_ : missing_).push_back(name); }

bool RequiredServices::report() const {
  auto& log = MVBackupProgressLogger::progressLogger();
  if (missing_.empty()) {
    log.logDaemonTrace("Required services set: " + joined(present_), true);
    return true;
  }
  const std::string line = "TarselDaemon not started: required services missing: " + joined(missing_);
  log.logDaemonTrace(line, true);
  std::fprintf(stderr, "%s\n", line.c_str());
  return false;
}

}  // namespace tarsel
