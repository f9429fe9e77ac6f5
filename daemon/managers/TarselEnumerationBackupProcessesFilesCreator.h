#pragma once
// TarselEnumerationBackupProcessesFilesCreator: turns a walk of the backup set
// into the numbered engine lists of an enumeration backup (local drives,
// Wi-Fi disks, network drives, continuous backups of storage accounts and
// online backups that must enumerate).
//
// Its own decisions:
//  - which files are skipped: on a FAT destination, files of 4 GiB or more
//    (the largest file FAT holds is one byte less);
//  - which files go to the small-file lists ("Wifi_File", at most 3,145,727
//    bytes) of the product's own Wi-Fi storage device, when a transfer for
//    that device exists;
//  - how a batch is spread: local drives rotate over four lists, every other
//    operation balances two lists by bytes (a tie goes to the first);
//  - paths holding a line feed or a carriage return never enter a list: they
//    are recorded in the account's line-feed list file under the member of
//    the operation's kind (none for online backups);
//  - which folders the system refused to open (the permission-denied file).
//
// Files are collected while the walk goes on; 4,000 ordinary or 1,000 small
// files make a batch, and a list goes out as soon as it holds 1,000 paths.
//
// Threads: startProcessFileCreation runs the whole walk on the caller's
// thread and makes every delegate call there; stopProcessFileCreation may come
// from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/enumeration/TarselFileSystemEnumerator.h"
#include "daemon/managers/TarselOperationProcessesFilesCreator.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class TarselEnumerationBackupProcessesFilesCreator final : public TarselOperationProcessesFilesCreator,
                                                           public fileSystemEnumeratorProtocol {
 public:
  static constexpr std::uint64_t kWifiSmallFileLimit = 3145727;
  // Files of this size or more cannot be stored on a FAT volume.
  static constexpr std::uint64_t kFatFileSizeLimit = 4294967296ULL;
  static constexpr std::size_t kEntriesPerList = 1000;
  static constexpr int kListsPerBatch = 4;

  struct Options {
    Clock* clock = nullptr;                          // required
    std::optional<MeasuringUser> rights;             // whose rights the walk reads with
    std::optional<EnumerationSettings> settings;     // none: the settings file
    // A transfer of the product's own Wi-Fi device exists: small files may go apart.
    bool webdavTransferAvailable = false;
  };

  TarselEnumerationBackupProcessesFilesCreator(Services services, Options options);

  void startProcessFileCreation() override;
  void stopProcessFileCreation() override;

  std::uint64_t processFilesCreatedLessThan3mbCount() const { return processFilesCreatedLessThan3mbCount_; }
  bool shouldStartBackupForLessThan3MB() const { return shouldStartBackupForLessThan3MB_; }
  bool shouldConsiderForWebdavTransfer() const { return shouldConsiderForWebdavTransfer_; }

  // --- fileSystemEnumeratorProtocol (walking thread) ---
  void didFoundFile(const std::string& path, const struct stat& facts) override;
  bool shouldExcludeFromEnumerationForFolder(const std::string& path, const struct stat& facts) override;
  bool shouldExcludeEntryFromEnumeration(const std::string& path, std::size_t parentLength,
                                         const struct stat& facts) override;
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) override;
  void didConsiderBackupsetContentFileForBackup(const std::string& path) override;
  void didEndEnumeration() override;

 private:
  using Entry = std::pair<std::string, std::uint64_t>;  // path, size
  // Tells the operation once that the walk left something out; `excluded` back.
  bool noteExclusion(bool excluded);
  void splitBatch(std::vector<Entry> batch, bool smallFiles);
  void rotateOverFourLists(std::vector<Entry>& batch, bool smallFiles);
  void balanceTwoLists(std::vector<Entry>& batch, bool smallFiles);
  void writeList(std::vector<std::string>& list, bool smallFiles);
  // Records a path with a line break under `member` of the line-feed list file.
  void recordLineBreakPath(const std::string& path, const char* member);
  void updateMissingPermissionFoldersInPlist();
  std::string homeFolder() const;

  Options options_;
  TarselFileSystemEnumerator backupsetEnumerator_;
  // Collected on the walking thread only.
  std::vector<Entry> enumeratedFilePaths_;
  std::vector<Entry> enumeratedFilePathsLessThan_3MB_ForWifiDevice_;
  std::uint64_t processFilesCreatedLessThan3mbCount_ = 0;
  bool shouldStartBackupForLessThan3MB_ = false;
  bool shouldConsiderForWebdavTransfer_ = false;
  bool isExcludeUpdated_ = false;
  bool stopped_ = false;  // a write failed: nothing further is written
};

}  // namespace tarsel
