#pragma once
// SyncViewController: the sync pane's decisions for one account (the host
// passes the account name in lower case, as the monitor's readers of the
// sync state look it up; it must be one path component).
//
// Files, all in the user's home and each written whole and atomically; a
// dictionary file is read first so that the other accounts' members stay:
// - the sync folder record ("SyncFolderReferenceInfoPath"): account -> folder;
// - the sync state ("SyncStateFilePath"): account -> sync on;
// - the sync details ("SyncDetailsUserPath" with the home and the account):
//   the file-sync program's dictionary; the pane sets "Sync container path"
//   and keeps a copy at "LoggedSyncDetailsUserPath";
// - "Sync.plist", two folders above the sync details: a copy of the details
//   while sync is on.
//
// Main thread only.

#include <string>

#include "monitor/core/preferences/PreferenceServices.h"

namespace tarsel::monitor {

class SyncViewController {
 public:
  explicit SyncViewController(PreferenceServices services);

  // An account name that is not one path component is refused (nothing is
  // then read or written).
  void setUserName(const std::string& name);
  const std::string& userName() const { return mUserName_; }
  void loadSyncPreference();
  // The folder panel's OK.
  void openPanelDidEnd(const std::string& folder);
  void enableDisableSync(bool on);

  const std::string& folderField() const { return folder_; }
  bool syncOn() const { return syncOn_; }
  std::string detailsPath() const;
  std::string syncCopyPath() const;

 private:
  void setMember(const std::string& key, const Value& value);

  PreferenceServices services_;
  std::string mUserName_;
  std::string folder_;
  bool syncOn_ = false;
};

}  // namespace tarsel::monitor
