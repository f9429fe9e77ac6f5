#pragma once
// SearchControllerDelegateProtocol: the receiver of a restore search (the
// restore input-file creator). Every call carries the controller that sends
// it. Batches of entries arrive before the search's end call; the end is one
// of finish, failure or cancel.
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

class TarselRestoreSearchController;

class SearchControllerDelegateProtocol {
 public:
  virtual ~SearchControllerDelegateProtocol() = default;
  virtual void searchDidStart(TarselRestoreSearchController& controller) { (void)controller; }
  // `entries`: an array of entry dictionaries (possibly empty).
  virtual void searchDidReceiveData(const Value& entries, TarselRestoreSearchController& controller) {
    (void)entries;
    (void)controller;
  }
  virtual void searchDidFinishSuccessfully(TarselRestoreSearchController& controller) { (void)controller; }
  // The engine's own text.
  virtual void searchDidFailWithError(const std::string& error, TarselRestoreSearchController& controller) {
    (void)error;
    (void)controller;
  }
  virtual void searchDidCancel(TarselRestoreSearchController& controller) { (void)controller; }
  virtual void searchDidRetry() {}

  // What the search asks of its operation: the detailed type (3 online trash
  // restore, 5 online snapshot restore), the trash-restore kind, the
  // snapshot's end date.
  virtual std::int32_t operationDetailedType() const { return 0; }
  virtual std::int32_t trashRestoreType() const { return 0; }
  virtual std::string snapShotEndDate() const { return ""; }
  // The restore database could not be opened.
  virtual void setMIsDBConnectionFailed(bool failed) { (void)failed; }
};

}  // namespace tarsel
