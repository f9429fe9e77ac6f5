#pragma once
// VexloOperationManagerSetLists: a VexloOperationManager's backup set and its
// batch files: the disk walk and its callbacks, the exclusion filter, the
// split of paths and records over the two engines, the batch files written
// and the engines started on their first batch. It works on the manager's
// state, pending paths and queue; the manager owns it.
//
// Threads: the walk's callbacks come on the walk thread, the restore's
// entries on the search threads; each reads or changes the run's state on
// the manager's queue, and the pending paths under the manager's lock.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

namespace tarsel {

struct MasterRecord;

class VexloOperationManagerSetLists {
 public:
  using Engine = VexloOperationManager::Engine;
  using State = VexloOperationManager::State;

  explicit VexloOperationManagerSetLists(VexloOperationManager& manager) : m_(manager) {}
  VexloOperationManagerSetLists(const VexloOperationManagerSetLists&) = delete;
  VexloOperationManagerSetLists& operator=(const VexloOperationManagerSetLists&) = delete;

  // The manager's members of the same names.
  std::vector<std::string> getBackupSetAfterFiltration(const std::vector<std::string>& paths);
  void startBackupSetWalk();
  void didFoundFile(const std::string& path, std::uint64_t size);
  void didEndCalculation();
  void writeRestoreSetToOperationFiles(std::vector<std::string> paths, bool smallFiles);
  bool writeBackupSetList(const std::vector<std::string>& given, int engine, bool smallFiles);
  // The batches of records the flows list (the walk's database-fed end too).
  void writeRecords(const std::vector<MasterRecord>& records, bool setWhole);
  void markSetWhole();

 private:
  void splitAndWrite(std::vector<std::pair<std::string, std::uint64_t>> paths, bool smallFiles);
  void takePending(bool smallFiles, bool flushAll);
  void failWhenNothingWritten();

  VexloOperationManager& m_;
};

}  // namespace tarsel
