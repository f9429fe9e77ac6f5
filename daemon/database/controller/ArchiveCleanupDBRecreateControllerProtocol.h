#pragma once
// ArchiveCleanupDBRecreateControllerProtocol: who hears of the end of a
// cleanup-database rebuild (the daemon's message layer, which tells the
// requester). Called once per rebuild that started, on the engine runner's
// thread; the callee may drop the controller from inside the call.

namespace tarsel {

class ArchiveCleanupDBRecreateController;

class ArchiveCleanupDBRecreateControllerProtocol {
 public:
  virtual ~ArchiveCleanupDBRecreateControllerProtocol() = default;
  virtual void ArchiveCleanupDBRecreationComplete(ArchiveCleanupDBRecreateController& controller,
                                                  bool isSuccessfull) = 0;
};

}  // namespace tarsel
