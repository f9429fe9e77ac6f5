#pragma once
// DriveDatabaseRefresh: finishes in the background what local and Wi-Fi
// backups left on their drives: the Wi-Fi small-file batches still listed in
// the drive's "wifiMvt" file, and the pending-change databases waiting to be
// merged into the drive's <user>.mvenc. One pass for the drive that local
// restores read, then one for the drive that local backups write to; each for
// the account that last signed in here and for the account the daemon works
// for.
//
// A drive is worked on only when the destination named in the user's file is
// a mounted volume that the console user may read and write (checked with
// that user's rights). The drive a running local backup writes to is left
// alone. "wifiMvt" entries are renamed only inside the drive's database
// folder, never through a link; a rename that fails keeps its entry.
//
// Threads: one refresh at a time (the service starts it on a thread of its
// own); the merges are serialised by the merge wrapper.

#include <optional>
#include <string>
#include <vector>

#include "daemon/local_database/ldb/LDBSharedState.h"

namespace tarsel {

class DataBaseWrapper;

class DriveDatabaseRefresh {
 public:
  DriveDatabaseRefresh(LDBSharedState& state, DataBaseWrapper* commonDatabaseHandler)
      : state_(state), common_(commonDatabaseHandler) {}

  void updateLocalDBinBackground();
  void updateLocalDBinBackgroundForLocalRestore();
  // Works through <folder>/wifiMvt (folder with or without its trailing "/").
  void finishWifiBatches(const std::string& folder);

  // The end of Wi-Fi batch `index` (every batch when empty) in the drive's
  // database folder: each finished change file "<time>.mvt.wifi_<index>" is
  // completed to "<time>.mvt" (renamed inside its folder, never replacing a
  // file, never through a link); the change files of the batch still in
  // progress are returned. "wifi_1" never matches "wifi_10": the index must be
  // followed by a non-digit or the end. A folder that is a link is left alone.
  static std::vector<std::string> completeWifiBatch(const std::string& folder, const std::string& index);
  // Writes <folder>/wifiMvt atomically: the change files still in progress,
  // or one empty entry when there are none but batches were begun; nothing
  // when neither.
  static void saveWifiInProgress(const std::string& folder, const std::vector<std::string>& inProgress,
                                 bool batchesBegun);

 private:
  void pass(const std::string& destinationKey);
  // The destination named in the account's file under the console user's
  // home; nullopt when the file is missing or unreadable.
  std::optional<std::string> destination(const std::string& key, const std::string& user) const;
  bool isUsableVolume(const std::string& destination) const;
  void mergeDrive(const std::string& destination, const std::string& user);

  LDBSharedState& state_;
  DataBaseWrapper* common_;
};

}  // namespace tarsel
