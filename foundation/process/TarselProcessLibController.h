#pragma once
// TarselProcessLibController: what a user of TarselProcessLib implements to
// hear from its engine runs.
//
// Calls arrive on the runner's own thread (RunnerThread), one at a time, never
// after the runner has been destroyed. The controller must outlive every
// runner it is handed to, or destroy them first; destroying the runner from
// inside one of these calls is allowed.

#include <string>

namespace tarsel {

class TarselProcessLib;

class TarselProcessLibController {
 public:
  virtual ~TarselProcessLibController() = default;
  // One or more complete lines of the engine's output file, each ending "\n".
  virtual void updateProgress(const std::string& text, TarselProcessLib& engine) = 0;
  // Complete lines of the engine's error file (texts that only ask for a
  // retry are kept back).
  virtual void getError(const std::string& text, TarselProcessLib& engine) = 0;
  // The run is over (after its last retry).
  virtual void processFinishedOfEngine(TarselProcessLib& engine) = 0;
  // Never sent by the runner; part of the interface for its users.
  virtual void processStartedOfEngine(TarselProcessLib& /*engine*/) {}
  // Sent by stopProcess when the engine had no process yet.
  virtual void cleanUpSection() {}
};

}  // namespace tarsel
