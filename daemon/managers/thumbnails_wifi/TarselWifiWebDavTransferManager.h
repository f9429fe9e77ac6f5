#pragma once
// TarselWifiWebDavTransferManager: sends the small files of a backup to the
// product's own Wi-Fi storage device with WebDAV PUT requests. The engines of
// the "Wifi_File" lists prepare each file in the transfer's temporary folder
// (<folder>/<folder id>/<encoded name>, with an optional "_.chk" checksum
// companion); their reports come here, each prepared file is uploaded, one
// at a time, on the serial queue "wifiLessThan3MBTransferQueue", and the
// operation's manager hears of each file that arrived.
//
//  - The companion goes first and is neither counted nor reported.
//  - A file counts as uploaded when the device answered with a 2xx status;
//    a transport error or any other status counts it as failed (traced).
//  - A new HTTP session (no connection of the old one reused) before the
//    first upload and whenever the successes are a multiple of 500.
//  - Every value of the address is percent-encoded as one path segment; the
//    folder id and the encoded name must be single path components. TLS is
//    always verified.
//  - A stop skips every upload still queued and every report after it.
//
// The temporary folder lies in the account's root-owned folder, not in the
// user's home: "<RootUserFolder>/TempWifvOrodovLocation/<destination name>".
// When the engines run as the profile's user the last folder is lent to that
// user (theirs, 0700) under a root-owned parent that others may only pass
// (0711); otherwise both are root's (0700). Prepared files are opened without
// following any link a user made, and must belong to the engines' user; the
// folder is removed without following links.
//
// Threads: engine reports on the engines' threads; uploads and the calls to
// the manager that follow them on the transfer's own queue. The destructor
// drops what is still queued without calling the manager (which is the owner
// being destroyed) and joins the queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferring.h"
#include "daemon/operations/progress/TarselCoreOperationProgressModel.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "foundation/http/TlsTrust.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

// Whether an upload needs a new session: none yet, or the successes so far a
// multiple of 500 (0 included).
bool shouldRenewWebdavSession(bool hasSession, std::uint64_t filesCompleted);

// The upload address of a prepared file: the template's four places filled
// with the user, the file's grandparent and parent folder names and its own
// name, each percent-encoded as one segment. nullopt when the path has fewer
// than three components.
std::optional<std::string> webdavUploadAddress(const std::string& urlTemplate, const std::string& userName,
                                               const std::string& filePath);

// Makes the temporary folder the small-file engines write into afresh: the
// previous one removed without following links, its parent root's (0711
// when the folder is lent to `engineOwner`, which may only pass through it;
// else 0700), the folder itself 0700 and the owner's. The reason when it
// cannot be made.
Status prepareWifiStagingFolder(const std::string& folder, const std::optional<std::pair<uid_t, gid_t>>& engineOwner);

class TarselWifiWebDavTransferManager final : public TarselWifiWebDavTransferring,
                                              public TarselEngineOperationManagerProtocol {
 public:
  static constexpr std::uint64_t kSessionRenewal = 500;
  static constexpr double kTimeoutSeconds = 60;

  struct Options {
    std::string urlTemplate;  // empty: the key table's "TarselWifiWebdavURL"
    std::optional<TlsTrust> trust;  // none: the web services' trusted roots
    std::string temporaryFolder;    // empty: in the account's root-owned folder
    // The interactive local backup's rule: a session serves this many
    // uploads (each try counts), then the next upload makes a new one; none:
    // a new session whenever the successes are a multiple of 500.
    std::optional<std::uint64_t> uploadsPerSession;
  };
  // One file's upload through transferFileToWifiDiskWithName: whether the
  // device took it, and why not.
  using UploadDone = std::function<void(bool uploaded, const std::string& why)>;

  TarselWifiWebDavTransferManager(WifiTransferContext context, Options options);
  ~TarselWifiWebDavTransferManager() override;

  // --- TarselWifiWebDavTransferring ---
  void initialize(std::function<void()> completed) override;
  TarselEngineOperationManagerProtocol* engineReports() override { return this; }
  std::string temporaryFolder() const override { return temporaryFolder_; }
  void removeTemporaryFolder() override;
  bool didCompleteTransfer() const override;
  bool shouldStopTransfer() const override { return shouldStopTransfer_.load(); }
  void stopTransferOperation() override;

  // --- the small-file engines' reports ---
  void engineDidRecieveProgressForFileData(const TarselCoreOperationProgressModel& progress,
                                           const TarselEngineDetails& details) override;
  void engineDidReceiveErrorForFileData(const TarselOperationErrorDataModel& error,
                                        const TarselEngineDetails& details) override;
  void engineDidCompleteProcessingwithEngineDetails(const TarselEngineDetails& details) override;
  void reAdjustConsideredFilesCount(std::int64_t consideredFileCount, std::int64_t failureFileCount) override;
  std::optional<TarselEngineFileCreationProgress> engineFileCreationProgress() const override;
  std::vector<std::string> backupSetForKey(std::string_view key) const override;

  // The interactive flow's entry: uploads the prepared file at `path`
  // ("<temporary folder>/<folder id>/<encoded name>"), its "_.chk" companion
  // first, after every upload queued before it; `done` is called on the
  // transfer's queue unless a stop came first. Any thread.
  void transferFileToWifiDiskWithName(const std::string& path, UploadDone done);
  // Uploads queued or running through that entry.
  std::int32_t pending() const { return pending_.load(); }
  // The upload numbers (1 for the first of this transfer) that began a new session.
  std::vector<std::uint64_t> sessionRenewals() const;

  std::uint64_t filesConsideredForTransfer() const { return considered_.load(); }
  std::uint64_t filesCompletedTransfer() const { return completed_.load(); }
  std::uint64_t filesFailedTransfer() const { return failed_.load(); }
  std::uint64_t sessionsMade() const { return sessionsMade_.load(); }

 private:
  struct Report {
    TarselCoreOperationProgressModel progress;
    TarselCoreOperationStatsModel stats;
    std::int64_t engineNumber = 0;
    std::optional<bool> syncFile;
  };
  void transferFileToWifiDisk(const Report& report);
  // One PUT of `path`; true when the device took it (2xx). `why` gets the failure.
  bool put(const std::string& path, bool freshSession, std::string& why);
  void completeTransferProcess();
  // Whether the next upload begins a new session (counts it); on the queue.
  bool nextUploadIsFresh();
  bool closing() const { return closing_.load(); }

  const WifiTransferContext context_;
  const Options options_;
  std::string temporaryFolder_;
  std::string urlTemplate_;
  TlsTrust trust_;
  std::function<void()> completedCallback_;
  std::atomic<std::uint64_t> considered_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> sessionsMade_{0};
  std::atomic<bool> hasSession_{false};
  std::atomic<bool> shouldStopTransfer_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::int32_t> pending_{0};
  std::uint64_t uploads_ = 0;            // on the queue
  std::uint64_t uploadsInSession_ = 0;   // on the queue
  mutable Mutex renewalsMu_;
  std::vector<std::uint64_t> renewals_ TARSEL_GUARDED_BY(renewalsMu_);
  mutable Mutex reportMu_;  // error reports pass on one at a time
  std::unique_ptr<DispatchQueue> queue_;
};

}  // namespace tarsel
