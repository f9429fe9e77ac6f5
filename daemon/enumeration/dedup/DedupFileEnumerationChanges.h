#pragma once
// DedupFileEnumerationChanges: continuous protection of one de-duplicating
// enumeration: the change records and their timer, the journal while a backup
// runs, the replay of the journal into the file rows, and the checksum pass
// over changed files. Part of DedupFileEnumeration, which owns it and forwards
// these members; it works on the enumeration's state, queues and services
// through the reference it holds.
//
// Threads: as DedupFileEnumeration; the change timer's passes run on its thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"

namespace tarsel {

class DedupFileEnumerationChanges {
 public:
  explicit DedupFileEnumerationChanges(DedupFileEnumeration& owner) : e_(owner) {}
  DedupFileEnumerationChanges(const DedupFileEnumerationChanges&) = delete;
  DedupFileEnumerationChanges& operator=(const DedupFileEnumerationChanges&) = delete;

  void updateCDP(const Value& record);
  std::vector<std::string> folderMoveChanges() const;
  std::vector<std::string> cdpFolderMoveDuringBackup() const;
  void startCDPTimer();
  void endCDPTimer();
  bool hasChangeTimer() const;
  void CDP();
  void updateExcludeFiledForNewFolderNames(const std::vector<std::string>& folders);
  static std::string getNewFolderNameWithOldName(
      const std::string& oldPath, const std::vector<std::pair<std::string, std::string>>& renameSequence);
  void performCDPOperationOnBackupOrEnumerationCompletion();
  void startCheckSumForCDPChangesPostBackUpComplete(int code, const std::vector<ChangeEvent>& list);
  void startCheckSumForCDPChanges(const std::vector<MixedChange>& entries, bool fromTemp);

 private:
  bool isBusyForCDP() const;
  void changePass();
  bool findCheckSumForDedupUserCDP(const std::vector<std::string>& paths, bool fromTemp, std::uint64_t run,
                                   bool fromCDP);
  bool runChangedFilesChecksum(std::vector<std::string> list, bool skip, bool update, bool fromTemp, std::uint64_t run,
                               bool fromCDP);
  bool reIterateRenamedFilesAndUpdateSeekID(bool fromTemp, std::uint64_t run, bool fromCDP);

  DedupFileEnumeration& e_;
};

}  // namespace tarsel
