#pragma once
// VexloOperationManagerRestore: a VexloOperationManager's restore start and
// its searches. The chosen single files go straight into the engines' lists;
// every chosen folder, and every file group of a local restore, is expanded
// by a search of its own, kept until the manager's end. It works on the
// manager's state, batches and queue; the manager owns it.
//
// Threads: see VexloOperationManagerRestore.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class SearchControllerBase;
class Value;

class VexloOperationManagerRestore {
 public:
  using EngineRights = VexloOperationManager::EngineRights;
  using State = VexloOperationManager::State;

  explicit VexloOperationManagerRestore(VexloOperationManager& manager);
  ~VexloOperationManagerRestore();
  VexloOperationManagerRestore(const VexloOperationManagerRestore&) = delete;
  VexloOperationManagerRestore& operator=(const VexloOperationManagerRestore&) = delete;

  // The manager's members of the same names.
  void startRestore();
  bool isRestoreSearchRunning() const;
  std::vector<std::string> restoreSearchRoots() const;
  // Cancels every search (on the queue); stops and frees them (the manager's destructor).
  void cancelRestoreSearches();
  void freeRestoreSearches();

 private:
  class SearchListener;
  struct RestoreSearch;

  void executeRestore();
  void writeChosenFilesAndSearch();
  // Starts a fresh search of `kind` (0 online folder, 1 local folder, 2 file
  // group) for the item at `index`; not on the queue.
  void startRestoreSearch(std::int32_t kind, std::size_t index);
  void restoreSearchEnded(SearchControllerBase& search, bool failed, const std::string& errorText);
  void restoreRecords(const Value& records, SearchControllerBase& search);
  void finishRestoreSearchOnQueue(SearchControllerBase& search);
  RestoreSearch* findRestoreSearch(const SearchControllerBase& search);

  VexloOperationManager& m_;
  // A restore's searches (every one started, until the manager's end) and
  // the delegate they call.
  std::shared_ptr<SearchListener> searchListener_;
  mutable Mutex searchesMu_;
  std::vector<std::shared_ptr<RestoreSearch>> searches_ TARSEL_GUARDED_BY(searchesMu_);
};

}  // namespace tarsel
