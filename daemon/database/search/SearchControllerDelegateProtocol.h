#pragma once
// SearchControllerDelegateProtocol: the receiver of a search (the restore
// input-file creator, the two-engine flow's managers). Every call carries the
// controller that sends it. Batches of entries arrive before the search's end
// call; the end is one of finish, failure or cancel.
//
// Entries are dictionaries of texts: "FileName", "FileSize",
// "FileModificationDate" and, by road, "VersionInfo", "ThumbnailStatus",
// "InTrash", "RefId", "mpcName", "folderID", "encFilename".
//
// Threads: calls come on the search's working threads (the engine runner's,
// a database query's, the drive walk's), one search at a time.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

// What every search controller is to its delegate.
class SearchControllerBase {
 public:
  virtual ~SearchControllerBase() = default;
  // Entries delivered so far (by the searches that count them).
  virtual std::uint64_t FileCount() const { return 0; }
  virtual std::string rootPath() const = 0;
};

class SearchControllerDelegateProtocol {
 public:
  virtual ~SearchControllerDelegateProtocol() = default;
  virtual void searchDidStart(SearchControllerBase& controller) { (void)controller; }
  // `entries`: an array of entry dictionaries (possibly empty).
  virtual void searchDidReceiveData(const Value& entries, SearchControllerBase& controller) {
    (void)entries;
    (void)controller;
  }
  virtual void searchDidFinishSuccessfully(SearchControllerBase& controller) { (void)controller; }
  // The engine's own text.
  virtual void searchDidFailWithError(const std::string& error, SearchControllerBase& controller) {
    (void)error;
    (void)controller;
  }
  virtual void searchDidCancel(SearchControllerBase& controller) { (void)controller; }
  virtual void searchDidRetry() {}

  // What the search asks of its operation: the detailed type (3 online trash
  // restore, 5 online snapshot restore), the trash-restore kind, the
  // snapshot's end date.
  virtual std::int32_t operationDetailedType() const { return 0; }
  virtual std::int32_t trashRestoreType() const { return 0; }
  virtual std::string snapShotEndDate() const { return ""; }
  // What the two-engine flow's search asks instead: the device, and whether
  // the restore is one of the trash of a de-duplicating account or of a snapshot.
  virtual std::string deviceId() const { return ""; }
  virtual bool isSnapShot() const { return false; }
  virtual bool isDedupTrashRestore() const { return false; }
  // The restore database could not be opened.
  virtual void setMIsDBConnectionFailed(bool failed) { (void)failed; }
};

}  // namespace tarsel
