#pragma once
// VexloListingController: the children of one folder of a backup drive, from
// the drive's local file database, for the web console's "treeview" request
// of a local restore. startListing reads the folder on a thread of its own and
// hands exactly one reply to the delegate: item lines (long poll), a JSON
// array (web socket), "ERROR" (no result) or "###" (the database could not be
// opened). It also turns an engine listing output into entries.
//
// Threads: the setters and startListing from the channel's thread; the reply
// comes from the listing thread. Destroying the controller waits for a
// listing under way. The delegate and the path catalog are not owned and must
// outlive the controller.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "daemon/database/local/listing/LocalQueryDelegate.h"
#include "daemon/database/local/listing/VexloListingDelegate.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class LocalTSDatabaseWrapper;

class VexloListingController : public LocalQueryDelegate {
 public:
  explicit VexloListingController(LocalFileDatabaseServices services);
  ~VexloListingController() override;
  VexloListingController(const VexloListingController&) = delete;
  VexloListingController& operator=(const VexloListingController&) = delete;

  void setDelegate(VexloListingDelegate* delegate) { delegate_ = delegate; }
  void setExecutorPath(const std::string& path) { executorPath_ = path; }
  const std::string& executorPath() const { return executorPath_; }
  void setPathRoot(const std::string& root) { rootPath_ = root; }
  const std::string& rootPath() const { return rootPath_; }
  void setSupportFileManager(TSSupportFileManager* catalog) { catalog_ = catalog; }
  // This computer's folder in the account ("/<name>"). A de-duplicating
  // account's drive rows live in the database of their computer folder
  // (LDBNEW/<computer>/): the one the listed folder begins with, else this one
  // (the top of the tree).
  void setMpcName(const std::string& name) { mpcName_ = name; }
  TSSupportFileManager* supportFileManager() const { return catalog_; }
  void setRunningState(bool running) { running_ = running; }
  bool isRunning() const { return running_; }
  bool mIsListingInProgress() const { return listingInProgress_.load(); }
  void setMIsListingInProgress(bool v) { listingInProgress_.store(v); }
  void setIsListingRunning(bool v) { listingInProgress_.store(v); }
  Value fileList() const;

  // Lists the children of the root path ("root" for the top) on a new thread.
  void startListing(bool);

  // LocalQueryDelegate: the database's answer, on the listing thread.
  void queryFinishedWithOutput(const Value& output) override;
  void queryFailedWithError(const std::string& message) override;

  // An engine listing run ended: unless its error text mentions an error, its
  // output and error lines become the file list.
  void vexloTaskFinished(const std::string& output, const std::string& errorText);
  void parseListingOutput(const std::vector<std::string>& lines);

  // The reply texts of a list of children ({"FileName", "FileType"}).
  static std::string pollingReply(const Value& children);
  static std::string socketReply(const Value& children);
  // The folder to list: "" for "root"; "//" made "/", one leading and one
  // trailing slash removed.
  static std::string folderToList(const std::string& rootPath);

 private:
  void reply(const std::string& text);

  LocalFileDatabaseServices services_;
  VexloListingDelegate* delegate_ = nullptr;
  TSSupportFileManager* catalog_ = nullptr;
  std::string executorPath_;
  std::string rootPath_;
  std::string mpcName_;
  bool running_ = false;
  std::atomic<bool> listingInProgress_{false};
  std::thread listing_;
  mutable Mutex mu_;
  Value fileList_ TARSEL_GUARDED_BY(mu_) = Value::makeArray();
};

}  // namespace tarsel
