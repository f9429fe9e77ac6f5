#pragma once
// RequiredServices: the program's list of services it cannot run without.
// The composition root (daemon/main.cpp) names each required service as it
// wires it; report() then traces the whole list and answers false, naming
// every missing one, when any is unset: the daemon refuses to start rather
// than run a layer that silently does nothing.
//
// Threads: the start-up thread only.

#include <string>
#include <vector>

namespace tarsel {

class RequiredServices {
 public:
  // Records `name` as required; missing when `set` is false.
  void need(bool set, const std::string& name);

  const std::vector<std::string>& missing() const { return missing_; }
  const std::vector<std::string>& present() const { return present_; }

  // Traces "Required services set: a, b, ..." and answers true when nothing
  // is missing; otherwise traces and prints (stderr) "TarselDaemon not
  // started: required services missing: x, y" and answers false.
  bool report() const;

 private:
  std::vector<std::string> present_;
  std::vector<std::string> missing_;
};

}  // namespace tarsel
