#pragma once
// VexloWifiZipBatches: the small files of a local backup to a Wi-Fi storage
// device that takes no direct upload reach the device in zip batches. The
// engines back each small file up into the temporary folder (its folder id,
// its encoded name, and an optional "_.chk" checksum file beside it); each
// finished file is added to the open zip with the engine line that reported
// it. A batch of 1000 files (checksum files not counted), or the last one,
// is closed, its output record (file path to engine line, an XML plist)
// written, and the zip copied to the destination folder on the device and
// unpacked there: every file lands where the engine would have put it. Each
// unpacked file's line becomes progress; a batch that fails to copy or to
// unpack takes its files off the operation's file count and counts them as
// failed (unless the operation was cancelled).
//
// Entry names are the files' paths below the temporary folder's parent:
// "<destination name>/<folder id>/<encoded name>", relative. Zips and output
// records lie in the daemon's own work folder (root's); the prepared files
// are read without following any link, and only files of the engines' user.
//
// Copies run side by side; unpacks one at a time in the order of their
// copies (each waits for the unpack queued before it). Counting and cleaning
// of a batch run on the serial queue "wifvOrodovUIUpdate".
//
// Threads: archiveFile from one thread at a time (the manager's queue);
// cancel, stopUnarchiving and pending from any. The hooks are called on the
// operations' threads or on "wifvOrodovUIUpdate". The destructor cancels
// what is queued, waits for what runs, and calls no hook afterwards.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/two_engine/dual_engine/WifvOrodovUnarchiverOperation.h"
#include "foundation/process/ArchiveHelper.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class Clock;
class DispatchQueue;
class OperationQueue;

class VexloWifiZipBatches final : public VexloWifvOrodovArchiverProtocol {
 public:
  static constexpr std::size_t kBatchFiles = 1000;

  struct Setup {
    std::string temporaryFolder;  // where the engines put the small files
    std::string workFolder;       // root's: the zips and output records
    std::string destination;      // the backup's folder on the device
    // The engines' user: device-side writes with its rights, and only its
    // files are packed; none: the daemon's own rights, any owner.
    WifvOrodovUnarchiverOperation::Owner owner;
    bool restore = false;  // the engine lines' column set
    std::size_t batchFiles = kBatchFiles;
    Clock* clock = nullptr;  // required: the counting queue's clock
  };
  struct Hooks {
    std::function<void(const std::string& line)> fileUnpacked;  // its engine line
    std::function<void(std::int64_t files)> failedFiles;
    std::function<void(std::int64_t files)> reduceSuccessCount;
    std::function<void(const std::string& index)> batchFinished;  // renameMvtFileWithIndex
    std::function<void(const std::string& line)> trace;
  };

  VexloWifiZipBatches(Setup setup, Hooks hooks);
  ~VexloWifiZipBatches() override;
  VexloWifiZipBatches(const VexloWifiZipBatches&) = delete;
  VexloWifiZipBatches& operator=(const VexloWifiZipBatches&) = delete;

  // The small file a finished engine line reports (its "per" is 100): the
  // file's name, and the folder id and encoded name the engine gave it inside
  // the temporary folder (the caller checks that each is one path
  // component); none for a line that is no such record.
  struct FinishedFile {
    std::string name, folderID, encName, size, mpc, version;
  };
  static std::optional<FinishedFile> finishedFileOf(const std::string& line, bool restore);

  // Opens the zip of batch 0.
  void begin();
  // Adds a finished file (none: only closes) and closes the batch when it is
  // full or `complete` is set.
  void archiveFileWithName(const std::optional<std::string>& path, const std::string& line, bool complete);
  // The operation was cancelled: queued steps end without effect.
  void cancel();
  // Stops the running unpack (which then fails and cancels what waits).
  void stopUnarchivingForWifvOrodov();
  // Copies and unpacks queued or running; at 0 or below all work is done.
  std::int32_t pending() const { return pending_.load(); }
  std::int32_t batchesClosed() const;

  // The operations' results.
  void didFinishTransferForFile(const std::string& location) override;
  void didFailToTransferForFile(const std::string& location, const std::string& error) override;
  void didStartUnarchivingOfZipFileIndex(std::int32_t index) override;
  void didCompleteArchivingOfFile(const std::string& lastTwo) override;
  void didFinishUnArchiverForFiles(const std::string& index) override;
  void didFailToUnArchiverForFiles(const std::string& index) override;

 private:
  std::string zipPathOf(std::int32_t n) const;
  std::string recordPathOf(const std::string& n) const;
  std::string entryNameOf(const std::string& path) const;
  bool addToZip(const std::string& path, bool withChecksum);
  void openZip();
  void closeBatch(bool complete);
  void startTranferOfZipFileWithName(const std::string& zip);
  void removeTempWifiFilePathsForIndex(const std::string& index);
  void modifyFailCountDueToTransferFailureForZipIndex(const std::string& index);
  void trace(const std::string& line) const;
  void onCountingQueue(const std::function<void()>& task);

  const Setup setup_;
  const Hooks hooks_;
  std::atomic<std::int32_t> pending_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> shouldStopUnarchiving_{false};
  std::atomic<bool> closing_{false};
  // The batch being packed (one caller at a time).
  mutable Mutex batchMu_;
  std::map<std::string, std::string> filesToArchive_ TARSEL_GUARDED_BY(batchMu_);
  std::unique_ptr<ArchiveHelper::Writer> wifiFileArchiver_ TARSEL_GUARDED_BY(batchMu_);
  std::int32_t zipFileSuffixCount_ TARSEL_GUARDED_BY(batchMu_) = 0;
  std::int32_t closed_ TARSEL_GUARDED_BY(batchMu_) = 0;
  // The output record of the batch being unpacked.
  mutable Mutex recordMu_;
  Value outDataForZipIndex_ TARSEL_GUARDED_BY(recordMu_);
  // Adding an unpack and its dependency is one step.
  Mutex queueMu_;
  // The copy queued last: the next copy waits for it, so the zips reach the
  // device in batch order and each unpack is queued before the next copy
  // ends; with copies side by side a later batch could be queued first and
  // the unpacks would no longer run one at a time in batch order.
  std::weak_ptr<Operation> lastCopy_ TARSEL_GUARDED_BY(queueMu_);
  std::unique_ptr<DispatchQueue> currentQueue_;
  std::unique_ptr<OperationQueue> wifiDataArichiveOperationQueue_;
};

}  // namespace tarsel
