/*
 * Uploads the small files an engine has finished preparing to a device by HTTP PUT, and passes the
 * engine's reports on to the main manager. Each finished file is counted and queued; the queued
 * step finds it in the staging folder, sends it and then forwards its progress. initialize() has
 * to come first, because reports are dropped while there is no queue. When the completed and
 * failed counts together reach the considered count, the completion callback is queued behind the
 * uploads.
 */
#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/http/CurlTransfer.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// An upload holds the whole file in memory, so this also bounds what one request can take: 64 <<
// 20 is 67,108,864 bytes.
constexpr std::size_t kLargestUpload = 64u << 20;  // far above the 3 MiB of a small file


// The bytes of a regular file, opened without following a link a user made;
// with an owner the file must be that user's (what the user's engine made,
// never a hard link to someone else's file).
std::optional<std::string> readRegularFile(const std::string& path, const std::optional<std::pair<uid_t, gid_t>>& owner,
                                           std::string& why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The checks below use the open descriptor, so the
  // file that is checked is the file that is read.
  UniqueFd fd(openWithoutLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    why = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kLargestUpload) {
    why = path + " is not a regular file of upload size";
    return std::nullopt;
  }
  if (owner && st.st_uid != owner->first) {
    why = path + " does not belong to the user the engines run as";
    return std::nullopt;
  }
  // The size is fixed at the fstat, so bytes appended afterwards are left out.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // An interrupted read is retried, and a partial one goes on from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// lstat looks at the path itself, so a link to a regular file gives false, as does a missing file.
bool isRegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Zero completed files is also a multiple, so every upload asks for a new session until the first
// one succeeds; after that, each multiple of kSessionRenewal does.
bool shouldRenewWebdavSession(bool hasSession, std::uint64_t filesCompleted) {
  return !hasSession || filesCompleted % TarselWifiWebDavTransferManager::kSessionRenewal == 0;
}

// Uses the last three components: "/t/Disk/12/abc" fills the template with the user name, "Disk",
// "12" and "abc", in that order. Each is escaped by itself. A path ending in "/" or with fewer
// than three names, such as "/12/abc", gives no address.
std::optional<std::string> webdavUploadAddress(const std::string& urlTemplate, const std::string& userName,
                                               const std::string& filePath) {
  const fs::path p(filePath);
  const fs::path parent = p.parent_path();
  const fs::path grandparent = parent.parent_path();
  if (p.filename().empty() || parent.filename().empty() || grandparent.filename().empty()) return std::nullopt;
  return fillPlaceholders(urlTemplate, {percentEscapeFormValue(userName),
                                        percentEscapeFormValue(grandparent.filename().string()),
                                        percentEscapeFormValue(parent.filename().string()),
                                        percentEscapeFormValue(p.filename().string())});
}

// Starts each backup with an empty staging folder that the engine's user can write to. A failed
// removal is only traced, because an existing folder is accepted further down.
Status prepareWifiStagingFolder(const std::string& folder, const std::optional<std::pair<uid_t, gid_t>>& engineOwner) {
  const std::string location = fs::path(folder).parent_path().string();
  if (Status st = removeTreeWithoutLinks(folder); !st)
    interactiveTrace("Wifi webdav backup : the previous temporary folder stays: " + st.message(), false);
  std::error_code ec;
  // The error code is not looked at: if the parent could not be made, the mkdir below fails and
  // returns the reason.
  fs::create_directories(location, ec);
  // The parent is root's: a user's engine may only pass through it to its own folder.
  ::chmod(location.c_str(), engineOwner ? 0711 : 0700);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::fromErrno("cannot make " + folder);
  // Mode and owner are set through the open descriptor, so they apply to the very folder that was
  // opened. The fchmod is needed beside the mkdir mode, since the umask may have narrowed that and
  // an existing folder keeps its old one.
  UniqueFd made(openWithoutLinks(folder, O_RDONLY | O_DIRECTORY));
  if (!made.valid() || ::fchmod(made.get(), 0700) != 0 ||
      (engineOwner && ::fchown(made.get(), engineOwner->first, engineOwner->second) != 0))
    return Status::fromErrno("cannot prepare " + folder);
  return Status::ok();
}

TarselWifiWebDavTransferManager::TarselWifiWebDavTransferManager(WifiTransferContext context, Options options)
    : context_(std::move(context)), options_(std::move(options)) {
  urlTemplate_ = options_.urlTemplate.empty() ? MVLocalizedString("TarselWifiWebdavURL") : options_.urlTemplate;
  trust_ = options_.trust ? *options_.trust : WebServiceConfig::current().trust();
  if (!options_.temporaryFolder.empty()) {
    temporaryFolder_ = options_.temporaryFolder;
  } else {
    const std::string name = fs::path(standardizePath(context_.destinationForEngine)).filename().string();
    // Both names become parts of a path, so each must be a single component. Otherwise
    // temporaryFolder_ stays empty, which the rest of the class takes as having no staging folder.
    if (isSinglePathComponent(context_.userName) && isSinglePathComponent(name)) {
      temporaryFolder_ = fillPlaceholders(
          "%@/TempWifvOrodovLocation/%@",
          {standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {context_.userName})), name});
    }
  }
}

// Queued steps capture this and test the two flags. The flags are set first so that waiting
// uploads return early, and the queue goes while the other members still exist.
TarselWifiWebDavTransferManager::~TarselWifiWebDavTransferManager() {
  closing_ = true;
  shouldStopTransfer_ = true;
  queue_.reset();
}

void TarselWifiWebDavTransferManager::initialize(std::function<void()> completed) {
  completedCallback_ = std::move(completed);
  // The queue is made even when the staging folder turns out to be missing. Reports are then still
  // accepted, each file counts as failed, and the completion callback can still come.
  queue_ = std::make_unique<DispatchQueue>("wifiLessThan3MBTransferQueue", context_.clock);
  if (temporaryFolder_.empty()) {
    interactiveTrace("Wifi webdav backup : no temporary folder for the destination " + context_.destinationForEngine, false);
    return;
  }
  if (Status st = prepareWifiStagingFolder(temporaryFolder_, context_.engineOwner); !st)
    interactiveTrace("Wifi webdav backup : " + st.message(), false);
}

void TarselWifiWebDavTransferManager::removeTemporaryFolder() {
  if (temporaryFolder_.empty()) return;
  // Removes the parent of the staging folder with everything in it, so a folder given through the
  // options loses its parent as well.
  if (Status st = removeTreeWithoutLinks(fs::path(temporaryFolder_).parent_path().string()); !st)
    interactiveTrace("Wifi webdav backup : the temporary folder stays: " + st.message(), false);
}

// Three considered, two completed and one failed gives true, and so does a start with nothing
// considered. It means that the queue has caught up with the reports so far; more may follow, so
// the completion callback can run more than once.
bool TarselWifiWebDavTransferManager::didCompleteTransfer() const {
  return considered_.load() == completed_.load() + failed_.load();
}

// The flag goes up before the callback is queued, so the uploads waiting ahead of it are skipped.
// One that is already being sent runs to its end, but its result is not counted.
void TarselWifiWebDavTransferManager::stopTransferOperation() {
  shouldStopTransfer_ = true;
  completeTransferProcess();
}

void TarselWifiWebDavTransferManager::engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& progress,
                                                                          const TarselEngineDetails& details) {
  // Only finished files are prepared; progress of a file still being written is not one.
  if (progress.percentageStr && std::strtod(progress.percentageStr->c_str(), nullptr) < 100.0) return;
  if (closing() || !queue_) return;
  // Counted here and not in the queued step: otherwise the counts could match while this file was
  // still waiting, and the completion would come too early.
  ++considered_;
  // The step runs after this call has returned, so it works on copies of the progress and the
  // engine details.
  Report report{progress.copy(), details.engineDetails, details.engineNumber, details.syncFile};
  queue_->async([this, report = std::move(report)] { transferFileToWifiDisk(report); });
}

// Errors go straight to the manager and not through the queue, so one can arrive before the
// progress of files that finished earlier. The lock passes them on one at a time.
void TarselWifiWebDavTransferManager::engineDidReceiveErrorForFileData(const TarselOperationErrorDataModel& error,
                                                                       const TarselEngineDetails& details) {
  MutexLock g(reportMu_);
  if (context_.mainManager && !closing()) context_.mainManager->engineDidReceiveErrorForFileData(error, details);
}

void TarselWifiWebDavTransferManager::engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails& details) {
  if (!queue_) return;
  // The engine's end reaches the manager after every upload queued before it.
  Report report{{}, details.engineDetails, details.engineNumber, details.syncFile};
  queue_->async([this, report = std::move(report)] {
    if (shouldStopTransfer() || closing() || !context_.mainManager) return;
    context_.mainManager->engineDidCompleteProcessingwithEngineDetails(
        TarselEngineDetails{report.stats, report.engineNumber, report.syncFile, std::nullopt, std::nullopt});
  });
}

void TarselWifiWebDavTransferManager::reAdjustConsideredFilesCount(std::int64_t consideredFileCount,
                                                                   std::int64_t failureFileCount) {
  if (context_.mainManager) context_.mainManager->reAdjustConsideredFilesCount(consideredFileCount, failureFileCount);
}

std::optional<TarselEngineFileCreationProgress> TarselWifiWebDavTransferManager::engineFileCreationProgress() const {
  return context_.mainManager ? context_.mainManager->engineFileCreationProgress() : std::nullopt;
}

std::vector<std::string> TarselWifiWebDavTransferManager::backupSetForKey(std::string_view key) const {
  return context_.mainManager ? context_.mainManager->backupSetForKey(key) : std::vector<std::string>{};
}

// Runs on the queue for one finished file. The stop flags are tested again after each upload,
// because an upload can take long; a file cut off by a stop is neither counted nor reported.
void TarselWifiWebDavTransferManager::transferFileToWifiDisk(const Report& report) {
  if (shouldStopTransfer() || closing()) return;
  const std::string folderID = report.progress.folderID.value_or("");
  const std::string encName = report.progress.encFilename.value_or("");
  std::string why;
  bool ok = false;
  // The record's names are joined into a path, so anything but single components is refused and a
  // name cannot lead out of the staging folder.
  if (temporaryFolder_.empty() || !isSinglePathComponent(folderID) || !isSinglePathComponent(encName)) {
    why = "the record names no prepared file (folder id \"" + folderID + "\", name \"" + encName + "\")";
  } else {
    const std::string path = temporaryFolder_ + "/" + folderID + "/" + encName;
    const bool fresh = nextUploadIsFresh();
    // For "12/abc" the companion is "12/abc_.chk". It goes first and uses up the fresh session,
    // and the file itself then follows on the same one.
    const std::string companion = path + "_.chk";
    bool companionFresh = fresh;
    if (isRegularNoFollow(companion)) {
      std::string ignored;
      (void)put(companion, companionFresh, ignored);  // its outcome is neither counted nor reported
      companionFresh = false;
    }
    if (shouldStopTransfer() || closing()) return;
    ok = put(path, companionFresh, why);
  }
  if (shouldStopTransfer() || closing()) return;
  if (ok) {
    ++completed_;
    // The manager hears of a file only once the device has accepted it, not when the engine
    // finishes it.
    if (context_.mainManager)
      context_.mainManager->engineDidRecieveProgressForFileData(
          report.progress, TarselEngineDetails{report.stats, report.engineNumber, report.syncFile, std::nullopt,
                                               std::nullopt});
  } else {
    ++failed_;
    interactiveTrace("updateFailureInFileTranferForFileData with error " + why + " ", false);
  }
  if (didCompleteTransfer()) {
    interactiveTrace("Wifi webdav backup : No more files left for tranfer : completeTransferProcess", false);
    completeTransferProcess();
  }
}

// Called once per file, so a companion does not count as an upload of its own. Both callers run on
// the queue, which is why the plain counters need no lock.
bool TarselWifiWebDavTransferManager::nextUploadIsFresh() {
  ++uploads_;
  bool fresh;
  if (options_.uploadsPerSession) {
    // With a limit of 2, the first upload has no session and starts one, the second raises the
    // count to 2 and stays, and the third reaches 3 and starts the next. Sessions thus begin at
    // uploads 1, 3 and 5.
    fresh = !hasSession_.load() || ++uploadsInSession_ > *options_.uploadsPerSession;
    if (fresh) uploadsInSession_ = 1;
  } else {
    fresh = shouldRenewWebdavSession(hasSession_.load(), completed_.load());
  }
  if (fresh) {
    hasSession_ = true;
    ++sessionsMade_;
    // The list is locked because sessionRenewals() may read it from another thread while uploads
    // go on.
    MutexLock lock(renewalsMu_);
    renewals_.push_back(uploads_);
  }
  return fresh;
}

std::vector<std::uint64_t> TarselWifiWebDavTransferManager::sessionRenewals() const {
  MutexLock lock(renewalsMu_);
  return renewals_;
}

// Uploads one named file outside the considered, completed and failed counts; pending_ tracks it
// instead. After a stop, done is not called.
void TarselWifiWebDavTransferManager::transferFileToWifiDiskWithName(const std::string& path, UploadDone done) {
  if (closing() || !queue_) return;
  ++pending_;
  queue_->async([this, path, done = std::move(done)] {
    if (shouldStopTransfer() || closing()) {
      --pending_;
      return;
    }
    std::string why;
    bool ok = false;
    const fs::path p(path);
    // Only a prepared file: "<temporary folder>/<folder id>/<encoded name>".
    if (temporaryFolder_.empty() || p.parent_path().parent_path().string() != temporaryFolder_ ||
        !isSinglePathComponent(p.parent_path().filename().string()) || !isSinglePathComponent(p.filename().string())) {
      why = "not a prepared file: " + path;
    } else {
      bool fresh = nextUploadIsFresh();
      const std::string companion = path + "_.chk";
      if (isRegularNoFollow(companion)) {
        std::string ignored;
        (void)put(companion, fresh, ignored);  // neither counted nor reported
        fresh = false;
      }
      if (!shouldStopTransfer() && !closing()) ok = put(path, fresh, why);
    }
    if (!ok) interactiveTrace("Wifi webdav backup : " + path + " not uploaded: " + why, false);
    if (!shouldStopTransfer() && !closing() && done) done(ok, why);
    // Lowered after done has returned, so a pending count of zero also means that no callback is
    // still running.
    --pending_;
  });
}

// Sends one file in a single request and leaves the reason in why when it fails. The owner check
// in readRegularFile applies here, so a file that is not the engine user's is not sent.
bool TarselWifiWebDavTransferManager::put(const std::string& path, bool freshSession, std::string& why) {
  const auto address = webdavUploadAddress(urlTemplate_, context_.userName, path);
  if (!address) {
    why = "no upload address for " + path;
    return false;
  }
  auto body = readRegularFile(path, context_.engineOwner, why);
  if (!body) return false;
  HttpRequest request(*address, kTimeoutSeconds);
  request.method = "PUT";
  request.setHeader("Content-Type", "application/octet-stream");
  request.setHeader("Cache-Control", "no-cache");
  request.body = std::move(*body);
  TransferOptions options;
  options.trust = trust_;
  options.freshConnection = freshSession;
  CurlTransfer transfer(std::move(request), std::move(options));
  const TransferResult result = transfer.perform();
  if (result.error) {
    why = result.error->description + " (" + addressForTrace(*address) + ")";
    return false;
  }
  // A missing response counts as status 0 and so fails the range test. 201 and 204 are accepted;
  // 301 and 404 are failures.
  const long status = result.response ? result.response->statusCode : 0;
  if (status < 200 || status > 299) {
    why = "the device answered " + std::to_string(status) + " (" + addressForTrace(*address) + ")";
    return false;
  }
  return true;
}

void TarselWifiWebDavTransferManager::completeTransferProcess() {
  if (!queue_ || closing()) return;
  // Through the queue: after every upload queued before it.
  queue_->async([this] {
    // Tested again inside the step, because the object may have begun to close while it was
    // waiting.
    if (!closing() && completedCallback_) completedCallback_();
  });
}

}  // namespace tarsel
