#pragma once
// TSCommandDelegate: what a user of an asynchronous TSCommandExcecuter run
// implements. The executer sends only readOutPut and vexloTaskFinished, on its
// own thread, never after it has been destroyed (destroying it from inside a
// call is allowed).

#include <string>

namespace tarsel {

class TSCommandExcecuter;

class TSCommandDelegate {
 public:
  virtual ~TSCommandDelegate() = default;
  virtual void getOutput(const std::string& text) = 0;
  virtual void getError(const std::string& text) = 0;
  virtual void onTaskCompletion() = 0;
  virtual void updateProgress(const std::string& /*text*/, TSCommandExcecuter& /*sender*/) {}
  // The run is over (after its last retry); outStr and errorStr hold the rest.
  virtual void vexloTaskFinished(TSCommandExcecuter& /*executer*/) {}
  // A piece of the output was written to the listing folder.
  virtual void readOutPut(TSCommandExcecuter& /*executer*/) {}
};

}  // namespace tarsel
