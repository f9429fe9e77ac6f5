#pragma once
// What a TarselCoreOperationProcessLib tells its delegate (the engine
// operation) about one run of the transfer engine. Every call comes on the
// thread that called startProcess(), one at a time.

#include <string_view>

namespace tarsel {

class TarselCoreOperationProcessLib;

class TarselCoreOperationProcessLibProtocol {
 public:
  virtual ~TarselCoreOperationProcessLibProtocol() = default;

  // Complete output lines, each ending "\n" (one call per read).
  virtual void taskDidReceiveData(std::string_view text, TarselCoreOperationProcessLib& engine) {
    (void)text;
    (void)engine;
  }
  // Error text as read.
  virtual void taskDidReceiveError(std::string_view text, TarselCoreOperationProcessLib& engine) {
    (void)text;
    (void)engine;
  }
  // The process has ended and both files have been read to their end.
  // Exactly once per startProcess().
  virtual void taskDidFinishedForEngine(TarselCoreOperationProcessLib& engine) { (void)engine; }
  // True when the engine operation stopped the engine itself: the runner then
  // skips its end-of-run pauses.
  virtual bool taskCancelledDuringExecution() = 0;
};

}  // namespace tarsel
