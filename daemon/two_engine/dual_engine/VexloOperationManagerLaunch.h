#pragma once
// VexloOperationManagerLaunch: a VexloOperationManager's backup start (the
// drive's database, the run's flows) and the launch of its engines: on their
// first batch, again on a later one or for a retry, each with the rights of
// the profile's local user and the command line of its kind. It works on the
// manager's state, engines and queue; the manager owns it.
//
// Threads: on the manager's queue, except startBackup (any thread).

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"

namespace tarsel {

class VexloOperationManagerLaunch {
 public:
  using Engine = VexloOperationManager::Engine;
  using EngineRights = VexloOperationManager::EngineRights;
  using Flow = VexloOperationManager::Flow;
  using ListMove = VexloOperationManager::ListMove;
  using State = VexloOperationManager::State;

  explicit VexloOperationManagerLaunch(VexloOperationManager& manager) : m_(manager) {}
  VexloOperationManagerLaunch(const VexloOperationManagerLaunch&) = delete;
  VexloOperationManagerLaunch& operator=(const VexloOperationManagerLaunch&) = delete;

  // The manager's members of the same names.
  void startBackup();
  void VexlofireBackupProcessForEngine(int engine, const std::string& batchPath);

  // On the queue.
  ListMove moveBatchIntoList(const std::string& batchPath, int engine);
  std::optional<EngineRights> engineRights() const;
  [[nodiscard]] bool loadShare(Engine engine);
  bool checkDedupStatusFromPlist() const;

 private:
  void executeBackup();
  void runFlow(const Flow& flow, const char* name);
  bool localDriveIsMounted(const std::string& drive) const;
  // False (nothing started; the caller gives the engine back) when the list
  // is missing or the profile has no local user.
  [[nodiscard]] bool launch(Engine engine, bool laterBatch, std::optional<std::int64_t> batch);
  two_engine_command_line::Facts factsFor(Engine engine, bool laterBatch, std::int64_t batch) const;

  VexloOperationManager& m_;
};

}  // namespace tarsel
