#pragma once
// TSRProcessLibController: what a user of TSRProcessLib implements.
//
// Calls arrive on the runner's own thread, one at a time, never after the
// runner has been destroyed (destroying it from inside a call is allowed).

#include <string>

namespace tarsel {

class TSRProcessLib;

class TSRProcessLibController {
 public:
  virtual ~TSRProcessLibController() = default;
  // Complete lines of standard output, each ending "\n".
  virtual void updateProgress(const std::string& text, TSRProcessLib& engine) = 0;
  // Complete lines of standard error, each ending "\n".
  virtual void getError(const std::string& text, TSRProcessLib& engine) = 0;
  // Never sent by the runner; part of the interface for its users.
  virtual void processStartedOfEngine(TSRProcessLib& /*engine*/) {}
  // The program has ended and both streams are read to their end.
  virtual void processFinishedOfEngine(TSRProcessLib& engine) = 0;
};

}  // namespace tarsel
