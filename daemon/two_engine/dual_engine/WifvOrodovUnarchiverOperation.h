#pragma once
// WifvOrodovUnarchiverOperation: one step of a zip batch of the Wi-Fi storage
// device flow, run on the batches' operation queue. A copy operation puts a
// closed zip from the daemon's work folder into the destination folder on
// the device's mounted volume; an unpack operation unpacks a copied zip
// there, checking its stop flag before each entry and telling its delegate
// of each file written.
//
// What lands on the device is written with the rights of the user the
// engines run as (the thread's file-system ids, for the step only), through
// no link: the copy reaches the target's folder without following a link a
// user made, and the unpack stays inside its folder (ArchiveHelper). The zip
// to copy is opened before those rights are taken: it lies in root's work
// folder.
//
// A copy gets three tries: plain, after making the target's folders, after
// removing what stands at the target. An operation cancelled before it runs
// does nothing; one cancelled while it runs finishes its step and tells
// nothing.
//
// Threads: main() on a queue thread; stopUnarchiving() from any thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/OperationQueue.h"

namespace tarsel {

// The operations' results, called on the operation's own thread.
class VexloWifvOrodovArchiverProtocol {
 public:
  virtual ~VexloWifvOrodovArchiverProtocol() = default;
  virtual void didFinishTransferForFile(const std::string& location) = 0;
  virtual void didFailToTransferForFile(const std::string& location, const std::string& error) = 0;
  virtual void didStartUnarchivingOfZipFileIndex(std::int32_t index) = 0;
  // The written file's last two path components as "/<folder>/<name>".
  virtual void didCompleteArchivingOfFile(const std::string& lastTwo) = 0;
  virtual void didFinishUnArchiverForFiles(const std::string& index) = 0;
  virtual void didFailToUnArchiverForFiles(const std::string& index) = 0;
};

class WifvOrodovUnarchiverOperation final : public Operation {
 public:
  using Owner = std::optional<std::pair<uid_t, gid_t>>;
  // `owner`: the device-side writes happen with this user's rights; none:
  // with the daemon's own. The delegate outlives the operation's run.
  WifvOrodovUnarchiverOperation(std::string zipFilePath, std::string locationPath, bool isTransfer,
                                std::int64_t unArchiverCount, VexloWifvOrodovArchiverProtocol* delegate,
                                Owner owner);

  const std::string& zipFilePath() const { return zipFilePath_; }
  const std::string& locationPath() const { return locationPath_; }
  bool isTransfer() const { return isTransfer_; }
  std::int64_t unArchiverCount() const { return unArchiverCount_; }
  // Asks a running unpack to stop before its next entry (it then fails).
  void stopUnarchiving() { stop_ = true; }
  // Cancels the operation unless it has told its result already: true when
  // it will tell none (its pending work is then the caller's to give back).
  bool cancelBeforeResult();

  // The batch number of a zip's name: the digits between "zipFile_" and
  // ".zip" of its last component; none when it has no such form.
  static std::optional<std::string> batchNumberOf(const std::string& zipPath);
  // "/<second to last>/<last>" of a path.
  static std::string lastTwoComponents(const std::string& path);

 protected:
  void main() override;

 private:
  void performTranfer();
  void performUnarchive();
  // True when the result may be told (not cancelled); no cancel takes effect after.
  bool claimResult();

  const std::string zipFilePath_;
  const std::string locationPath_;
  const bool isTransfer_;
  const std::int64_t unArchiverCount_;
  VexloWifvOrodovArchiverProtocol* const delegate_;
  const Owner owner_;
  std::atomic<bool> stop_{false};
  Mutex resultMu_;
  bool resultTold_ TARSEL_GUARDED_BY(resultMu_) = false;
};

}  // namespace tarsel
