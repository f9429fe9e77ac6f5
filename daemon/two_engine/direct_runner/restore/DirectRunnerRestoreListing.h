#pragma once
// DirectRunnerRestoreListing: what a scheduled restore of the direct runner
// lists before its engines run: the account's root listing (this Mac's own
// server folder), the restore set's lists, the server search of its selected
// folders one after the other (the runner is the searches' delegate and
// hands their answers here), and the restore list writers that deal the
// paths over the two engines. It works on the runner's state, list folder
// and engine starts; the runner owns it.
//
// Threads: any thread, as the runner; the runner's state is read and
// changed under the runner's lock, the selected paths under their own lock
// taken before it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class DirectRunner;
class SearchControllerBase;

class DirectRunnerRestoreListing {
 public:
  explicit DirectRunnerRestoreListing(DirectRunner& runner) : r_(runner) {}
  DirectRunnerRestoreListing(const DirectRunnerRestoreListing&) = delete;
  DirectRunnerRestoreListing& operator=(const DirectRunnerRestoreListing&) = delete;

  void parseURL(const std::string& serverPath);
  void remoteListingRoot(const std::string& reply);
  void writeRestoreSetObjectsToFile(const Value& restoreSet);
  void searchDidStart(SearchControllerBase& controller);
  void searchDidCancel(SearchControllerBase& controller);
  void searchDidReceiveData(const Value& entries, SearchControllerBase& controller);
  void searchDidFinishSuccessfully(SearchControllerBase& controller);
  void searchDidFailWithError(const std::string& error, SearchControllerBase& controller);
  void writeRestoreSetToOperationFiles(std::vector<std::string> paths);
  void writeRestoreSetList(const std::vector<std::string>& entries, const std::string& parentFolder,
                           std::int64_t number, std::int64_t engine);
  void writeRestoreSet(const std::vector<std::string>& paths, const std::string& parentFolder);
  void writeRestoreFiles(const std::vector<std::string>& paths);

 private:
  void writeListingPending();
  bool nextRestoreFolder();
  bool startFolderSearchAt(std::size_t at);
  void finishRestoreListing(bool withProgressNotice);

  DirectRunner& r_;
  Mutex selectedMu_;  // mLockforSelectedFile
  // The folder searches started (under the runner's lock): an answer that
  // comes after the next search began is not kept.
  std::uint64_t folderSearchStarts_ = 0;
};

}  // namespace tarsel
