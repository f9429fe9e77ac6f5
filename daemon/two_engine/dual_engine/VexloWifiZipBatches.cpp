/*
 * Collects finished small files into numbered zips and sends each closed zip through a copy
 * operation and then an unpack operation. Closing a batch writes a plist from file path to engine
 * line, which the unpack callbacks read back to turn written files into progress and a failed
 * batch into counts. The copy's success callback queues the unpack, so the steps chain through the
 * delegate methods on the operations' threads. pending_ rises before an operation is queued and
 * falls when its result is handled or it is cancelled ahead of one. batchMu_, recordMu_ and
 * queueMu_ separately guard the open batch, the current record and the queueing order.
 */
#include "daemon/two_engine/dual_engine/VexloWifiZipBatches.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kShortestLine = 76;

// Removes a file of the device's folder, reached without a user's link.
void removeOnDevice(const std::string& path) {
  const fs::path p(path);
  UniqueFd folder(openWithoutLinks(p.parent_path().string(), O_RDONLY | O_DIRECTORY));
  if (folder.valid()) (void)::unlinkat(folder.get(), p.filename().c_str(), 0);
}

}  // namespace

VexloWifiZipBatches::VexloWifiZipBatches(Setup setup, Hooks hooks)
    : setup_(std::move(setup)), hooks_(std::move(hooks)) {
  // Reads the clock from setup_, because the parameter has already been moved from.
  currentQueue_ = std::make_unique<DispatchQueue>("wifvOrodovUIUpdate", setup_.clock);
  wifiDataArichiveOperationQueue_ = std::make_unique<OperationQueue>("wifiDataArichiveOperationQueue");
}

VexloWifiZipBatches::~VexloWifiZipBatches() {
  // Set before anything is stopped, so callbacks from steps still ending drop their counting tasks
  // instead of entering currentQueue_.
  closing_ = true;
  cancelled_ = true;
  shouldStopUnarchiving_ = true;
  for (const auto& op : wifiDataArichiveOperationQueue_->operations())
    if (auto step = std::dynamic_pointer_cast<WifvOrodovUnarchiverOperation>(op)) step->stopUnarchiving();
  wifiDataArichiveOperationQueue_->cancelAllOperations();
  // The operations hold a raw pointer to this object, so they must have ended before the members
  // go; currentQueue_ is released last because their callbacks use it.
  wifiDataArichiveOperationQueue_->waitUntilAllOperationsAreFinished();
  wifiDataArichiveOperationQueue_.reset();
  currentQueue_.reset();
}

std::optional<VexloWifiZipBatches::FinishedFile> VexloWifiZipBatches::finishedFileOf(const std::string& line,
                                                                                     bool restore) {
  FileTransferData r;
  if (MVSYNCParser::ParseLineStr(line, r, restore ? MVSYNCParser::sFileTransfer_old : MVSYNCParser::sFileTransfer) !=
      MVSYNCParser::kParsed)
    return std::nullopt;
  FinishedFile f;
  f.name = r.fname.valueOr("");
  // The number is compared, not the text: "100" and "100.00" both pass, while "99.99" and a
  // missing value, read as "0", do not.
  if (f.name.empty() || f.name == "(null)" || std::strtod(r.per.valueOr("0").c_str(), nullptr) != 100.0)
    return std::nullopt;
  f.folderID = r.folder_id.valueOr("");
  f.encName = r.enc_name.valueOr("");
  f.size = r.size.valueOr("");
  f.mpc = r.mpc.valueOr("");
  f.version = r.file_ver.isSet() ? r.file_ver.valueOr("") : std::string("1");
  return f;
}

void VexloWifiZipBatches::trace(const std::string& line) const {
  if (hooks_.trace) hooks_.trace(line);
}

std::string VexloWifiZipBatches::zipPathOf(std::int32_t n) const {
  // The work folder is joined without a separator, so it must end in a slash: "/w/" with 3 gives
  // "/w/zipFile_3.zip", from which batchNumberOf reads back "3".
  return setup_.workFolder + "zipFile_" + std::to_string(n) + ".zip";
}

std::string VexloWifiZipBatches::recordPathOf(const std::string& n) const {
  return setup_.workFolder + "wifiOutput_" + n;
}

// "<destination name>/<folder id>/<encoded name>": the path below the
// temporary folder's parent.
std::string VexloWifiZipBatches::entryNameOf(const std::string& path) const {
  // With the temporary folder "/t/x/Dest", the file "/t/x/Dest/12/ab" becomes "Dest/12/ab". The
  // folder must have no trailing slash, or parent_path would keep "Dest" in the parent and the
  // entry would lose it.
  const std::string parent = fs::path(setup_.temporaryFolder).parent_path().string();
  // The slash check keeps "/t/xy/f" from passing as a path below "/t/x"; a path that fails here
  // gets an empty name and is not packed.
  if (path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/')
    return path.substr(parent.size() + 1);
  return {};
}

std::int32_t VexloWifiZipBatches::batchesClosed() const {
  MutexLock lock(batchMu_);
  return closed_;
}

void VexloWifiZipBatches::begin() {
  MutexLock lock(batchMu_);
  // Numbering restarts, and with it the zip and record names, so this must not run while earlier
  // batches are still on their way. closed_ is not reset.
  zipFileSuffixCount_ = 0;
  filesToArchive_.clear();
  wifiFileArchiver_ = std::make_unique<ArchiveHelper::Writer>(zipPathOf(0));
}

// The caller must hold batchMu_; the compiler's check is switched off for this method. The result
// speaks for the file itself, not for its checksum file.
bool VexloWifiZipBatches::addToZip(const std::string& path, bool withChecksum) TARSEL_NO_THREAD_SAFETY_ANALYSIS {
  const std::optional<uid_t> owner = setup_.owner ? std::optional<uid_t>(setup_.owner->first) : std::nullopt;
  const std::string entry = entryNameOf(path);
  bool ok = !entry.empty() && wifiFileArchiver_ && wifiFileArchiver_->addFile(path, entry, owner);
  if (!ok) trace("Wifi zip batch : not packed: " + path);
  if (withChecksum && !entry.empty() && wifiFileArchiver_) {
    const std::string checksum = path + "_.chk";
    std::error_code ec;
    // symlink_status looks at the name itself, so a link called "_.chk" does not count as a
    // regular file and is left out.
    if (fs::is_regular_file(fs::symlink_status(checksum, ec)))
      (void)wifiFileArchiver_->addFile(checksum, entry + "_.chk", owner);
  }
  return ok;
}

void VexloWifiZipBatches::archiveFileWithName(const std::optional<std::string>& path, const std::string& line,
                                              bool complete) {
  bool closeNow = false;
  {
    MutexLock lock(batchMu_);
    if (path) {
      // Recorded before packing and regardless of its outcome, so the batch size, a rebuild and
      // the output record all cover the file. A path given twice keeps one entry, with the later
      // line.
      filesToArchive_[*path] = line;
      // A completing close leaves no writer open, so the next file opens one here under the number
      // that has already advanced.
      if (!wifiFileArchiver_) wifiFileArchiver_ = std::make_unique<ArchiveHelper::Writer>(zipPathOf(zipFileSuffixCount_));
      (void)addToZip(*path, true);
    }
    // A completing call with no files collected ends here, so no empty zip is sent to the device.
    if (filesToArchive_.empty()) return;
    closeNow = complete || filesToArchive_.size() >= setup_.batchFiles;
  }
  // closeBatch takes batchMu_ itself, so it is called after the block has released it. The
  // one-caller rule keeps the batch unchanged in between.
  if (closeNow) closeBatch(complete);
}

void VexloWifiZipBatches::closeBatch(bool complete) {
  std::string zip;
  {
    MutexLock lock(batchMu_);
    const std::int32_t n = zipFileSuffixCount_;
    zip = zipPathOf(n);
    bool closed = wifiFileArchiver_ && wifiFileArchiver_->close();
    if (!closed) {
      // Rebuilt once from the batch, checksum files included.
      trace("Wifi zip batch : the zip of batch " + std::to_string(n) + " did not close; it is made again");
      wifiFileArchiver_ = std::make_unique<ArchiveHelper::Writer>(zip);
      for (const auto& [file, line] : filesToArchive_) (void)addToZip(file, true);
      (void)wifiFileArchiver_->close();
    }
    // The record must be on disk before the zip is queued below, because the unpack loads it as it
    // starts.
    Value record = Value::makeDictionary();
    for (const auto& [file, line] : filesToArchive_) record.set(file, Value(line));
    if (Status st = writePlistFile(recordPathOf(std::to_string(n)), record); !st)
      trace("Wifi zip batch : the output record of batch " + std::to_string(n) + ": " + st.message());
    filesToArchive_.clear();
    wifiFileArchiver_.reset();
    ++closed_;
    // A closed batch's number is never used again: a file added after a
    // completing close (a pass that closes early and goes on) starts a batch
    // of its own instead of rewriting a zip whose copy may be on its way.
    ++zipFileSuffixCount_;
    if (!complete) wifiFileArchiver_ = std::make_unique<ArchiveHelper::Writer>(zipPathOf(zipFileSuffixCount_));
  }
  startTranferOfZipFileWithName(zip);
}

void VexloWifiZipBatches::startTranferOfZipFileWithName(const std::string& zip) {
  if (cancelled_) return;
  // Counted before the operation is queued, so that a fast result cannot lower pending_ first.
  ++pending_;
  auto copy = std::make_shared<WifvOrodovUnarchiverOperation>(
      zip, setup_.destination + "/" + fs::path(zip).filename().string(), true, 0, this, setup_.owner);
  MutexLock lock(queueMu_);
  // lastCopy_ is weak: once the earlier copy is gone, lock() gives null and this copy needs no
  // dependency.
  if (auto before = lastCopy_.lock()) copy->addDependency(before);
  lastCopy_ = copy;
  wifiDataArichiveOperationQueue_->addOperation(copy);
}

void VexloWifiZipBatches::onCountingQueue(const std::function<void()>& task) {
  if (closing_) return;
  // Callers pass lambdas that capture their arguments by reference, so the task has to be finished
  // when this returns; an asynchronous call would leave them dangling.
  currentQueue_->sync(task);
}

void VexloWifiZipBatches::didFinishTransferForFile(const std::string& location) {
  --pending_;
  const auto n = WifvOrodovUnarchiverOperation::batchNumberOf(location);
  if (!cancelled_ && n) {
    const std::int64_t index = std::strtoll(n->c_str(), nullptr, 10);
    // The target is the destination's parent because entry names already begin with the
    // destination's name: "Dest/12/ab" unpacked in "/v" lands at "/v/Dest/12/ab".
    auto unpack = std::make_shared<WifvOrodovUnarchiverOperation>(
        location, fs::path(setup_.destination).parent_path().string(), false, index, this, setup_.owner);
    MutexLock lock(queueMu_);
    // Unpacks one at a time: after the unpack queued with the highest number.
    std::shared_ptr<WifvOrodovUnarchiverOperation> before;
    // With unpacks 3 and 4 queued, unpack 5 waits for 4, which itself waits for 3, so one
    // dependency is enough to keep the whole chain in order.
    for (const auto& op : wifiDataArichiveOperationQueue_->operations()) {
      auto step = std::dynamic_pointer_cast<WifvOrodovUnarchiverOperation>(op);
      if (step && !step->isTransfer() && (!before || step->unArchiverCount() > before->unArchiverCount()))
        before = step;
    }
    if (before) unpack->addDependency(before);
    ++pending_;
    wifiDataArichiveOperationQueue_->addOperation(unpack);
  }
  if (n) {
    std::error_code ec;
    // The local zip goes once it is copied, even after a cancel. The output record stays, since
    // the unpack and the counting still need it.
    fs::remove(zipPathOf(static_cast<std::int32_t>(std::strtol(n->c_str(), nullptr, 10))), ec);
  }
}

void VexloWifiZipBatches::didFailToTransferForFile(const std::string& location, const std::string& error) {
  trace("Wifi zip batch : the copy to " + location + " failed: " + error);
  const auto n = WifvOrodovUnarchiverOperation::batchNumberOf(location);
  if (!n) return;
  onCountingQueue([&] { modifyFailCountDueToTransferFailureForZipIndex(*n); });
}

void VexloWifiZipBatches::didStartUnarchivingOfZipFileIndex(std::int32_t index) {
  auto record = readPlistFile(recordPathOf(std::to_string(index)));
  MutexLock lock(recordMu_);
  // One slot is enough because unpacks run one at a time. An unreadable record stores an empty
  // Value, so this batch's files cannot be matched against the previous batch's lines.
  outDataForZipIndex_ = record && record->isDictionary() ? *record : Value();
}

void VexloWifiZipBatches::didCompleteArchivingOfFile(const std::string& lastTwo) {
  if (cancelled_) return;
  std::string line;
  {
    MutexLock lock(recordMu_);
    if (!outDataForZipIndex_.isDictionary()) return;
    // Rebuilds the key used when packing: "/t/x/Dest" plus "/12/ab". A checksum file has no key of
    // its own, so it yields no line and no progress.
    if (const Value* v = outDataForZipIndex_.get(setup_.temporaryFolder + lastTwo)) line = v->asString();
  }
  if (!line.empty() && !cancelled_ && hooks_.fileUnpacked) hooks_.fileUnpacked(line);
}

void VexloWifiZipBatches::didFinishUnArchiverForFiles(const std::string& index) {
  onCountingQueue([&] {
    // The hook runs before the cleanup, which deletes the record and lowers pending_, so this
    // batch still counts as pending while the hook works.
    if (!cancelled_ && hooks_.batchFinished) hooks_.batchFinished(index);
    removeTempWifiFilePathsForIndex(index);
  });
}

void VexloWifiZipBatches::didFailToUnArchiverForFiles(const std::string& index) {
  trace("Wifi zip batch : the unpack of batch " + index + " failed");
  // Without a stop request a failed unpack affects its own batch alone, and the queued ones go on.
  if (shouldStopUnarchiving_) {
    // Everything still queued goes; each gives back its pending work here.
    // Last added first: an unpack goes before the one it waits for ends.
    MutexLock lock(queueMu_);
    const auto ops = wifiDataArichiveOperationQueue_->operations();
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      const auto& op = *it;
      auto step = std::dynamic_pointer_cast<WifvOrodovUnarchiverOperation>(op);
      // Already cancelled steps are skipped because cancelBeforeResult would return true for them
      // again and pending_ would fall twice.
      if (!step || op->isCancelled()) continue;
      // Not the failing unpack itself; one that runs ends without telling.
      if (!step->isTransfer() && WifvOrodovUnarchiverOperation::batchNumberOf(step->zipFilePath()) == index) continue;
      if (!step->cancelBeforeResult()) continue;  // it gives its own back
      --pending_;
      if (!step->isTransfer()) {
        // Its copy on the device is not left behind.
        removeOnDevice(step->zipFilePath());
      }
    }
  }
  onCountingQueue([&] { modifyFailCountDueToTransferFailureForZipIndex(index); });
}

void VexloWifiZipBatches::removeTempWifiFilePathsForIndex(const std::string& index) {
  std::error_code ec;
  fs::remove(recordPathOf(index), ec);
  removeOnDevice(setup_.destination + "/zipFile_" + index + ".zip");
  // Lowered last, so that a reader who sees 0 finds the record and the device's zip already dealt
  // with.
  --pending_;
}

// The failed batch's files leave the file count and, unless the operation
// was cancelled, count as failed: one for each engine line of its record.
void VexloWifiZipBatches::modifyFailCountDueToTransferFailureForZipIndex(const std::string& index) {
  auto record = readPlistFile(recordPathOf(index));
  const Value dictionary = record && record->isDictionary() ? *record : Value::makeDictionary();
  // Takes off every recorded file, also after a cancel, while the failed count below takes in
  // parsed lines alone: with 1000 entries of which 3 do not parse, 1000 leave the file count and
  // 997 count as failed. An unreadable record gives 0 for both.
  if (hooks_.reduceSuccessCount) hooks_.reduceSuccessCount(static_cast<std::int64_t>(dictionary.dictionary().size()));
  if (cancelled_) {
    removeTempWifiFilePathsForIndex(index);
    return;
  }
  std::int64_t failed = 0;
  FileTransferData parsed;
  for (const auto& [path, value] : dictionary.dictionary()) {
    if (cancelled_) break;
    const std::string line = value.asString();
    if (line.size() < kShortestLine) continue;
    if (MVSYNCParser::ParseLineStr(line, parsed,
                                   setup_.restore ? MVSYNCParser::sFileTransfer_old : MVSYNCParser::sFileTransfer) !=
        MVSYNCParser::kParsed)
      continue;
    const std::string name = parsed.fname.valueOr("");
    if (!name.empty() && name != "(null)") ++failed;
  }
  if (failed > 0 && hooks_.failedFiles) hooks_.failedFiles(failed);
  removeTempWifiFilePathsForIndex(index);
}

// Sets the flag alone. Operations already queued still run and their callbacks still lower
// pending_, but they queue no further steps and report no progress.
void VexloWifiZipBatches::cancel() { cancelled_ = true; }

void VexloWifiZipBatches::stopUnarchivingForWifvOrodov() {
  // Set before the unpacks are told to stop, so the failure that follows finds it and clears the
  // queue. Copies are not stopped here.
  shouldStopUnarchiving_ = true;
  for (const auto& op : wifiDataArichiveOperationQueue_->operations())
    if (auto step = std::dynamic_pointer_cast<WifvOrodovUnarchiverOperation>(op); step && !step->isTransfer())
      step->stopUnarchiving();
}

}  // namespace tarsel
