#pragma once
// ServerDatabasePagedDownloader: fills one of an account's server databases
// (account or repository) from the transfer engine, page by page. Each page
// asks for at most 4000 records after the last server row id received
// ("--rowid=", "--limit=4000"), inserts what comes back, and asks again with
// the new last row id until the server answers that it has no more items
// (the end text item items_found="0").
//
// Progress survives a restart through small files: a marker that says a
// download is under way (written at every page, removed at the end), the last
// row id (the account one is removed when the listing reached its end, the
// repository one is kept), and, for the account, the time of the last
// failure. The engine's output and error files lie in the account's
// root-owned work folder (0700); secrets reach the engine only through its
// private argument file.
//
// A download counts as running from start() until its last page has ended;
// the delegate then hears serverDatabaseDownloadDidEnd exactly once, also
// after stop().
//
// Threads: start() and stop() from any thread; the engine callbacks come on
// the runner's thread, one at a time; the delegate is called on that thread
// (or the caller's, for an end without a page). The owner keeps a shared_ptr
// and may let go of it at any time, also while an engine callback runs on a
// runner's thread: the destructor first makes sure no further page starts,
// then ends the runners one by one, each waiting for a callback of its own
// still in progress, so this object is never called after it is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/server/ServerDatabaseRecords.h"
#include "daemon/database/server/ServerDatabaseServices.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TarselProcessLib.h"
#include "foundation/process/TarselProcessLibController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TSServerDatabaseController;
class ServerDatabasePagedDownloader;

// The receiver of a download's failure and end (the download scheduling).
class AccountDatabaseDownloadFailedProtocol {
 public:
  virtual ~AccountDatabaseDownloadFailedProtocol() = default;
  // An account download failed (once per failing error text).
  virtual void startAccountDBDownlaodInFailureForUser(const std::string& user, const std::string& profile) = 0;
  // The download's last page has ended (completed or not).
  virtual void serverDatabaseDownloadDidEnd(ServerDatabasePagedDownloader& download) { (void)download; }
};

struct ServerDatabaseDownloadServices {
  // The engine; the key table's "ExecuterPathDedupVexlo" under the system root when empty.
  std::string executablePath;
  // The profile's home (for its login record), port and the user's key;
  // none: no home, port "443", MVUtility's key.
  std::shared_ptr<const ProfileEngineAccessService> access;
  // The proxy option and the error parser's class of a critical text (2:
  // retry); none: "--proxy=", no class.
  std::shared_ptr<const EngineSettingsService> settings;
  // The database this one download fills (the user registry's instance, of
  // the download's kind): set for each download by its owner.
  std::function<std::shared_ptr<TSServerDatabaseController>()> database;
  // The engine's environment (the daemon's own when empty).
  std::optional<Environment> environment;
  Clock* clock = nullptr;      // required
  Spawner* spawner = nullptr;  // required: starts the engine
};

class ServerDatabasePagedDownloader : public TarselProcessLibController {
 public:
  static constexpr int kPageLimit = 4000;
  static constexpr std::size_t kMinimumRecordLength = 101;
  // Pages in a row that bring no new row id before the download gives up.
  static constexpr int kMaxStalledPages = 3;

  ServerDatabasePagedDownloader(ServerDatabaseType type, std::string userName, std::string profileName,
                                ServerDatabaseDownloadServices services);
  ~ServerDatabasePagedDownloader() override;
  ServerDatabasePagedDownloader(const ServerDatabasePagedDownloader&) = delete;
  ServerDatabasePagedDownloader& operator=(const ServerDatabasePagedDownloader&) = delete;

  void setDelegate(AccountDatabaseDownloadFailedProtocol* delegate) { delegate_ = delegate; }

  // Starts the first page (the operation's main). Nothing when stopped.
  void start();
  // Stops the running engine; the download ends without completing (the
  // marker stays until the caller removes the files).
  void stop();

  // The records of the engine's index lines: every line of at least 101
  // characters that parses and names a file and its checksum.
  static std::vector<ServerFileRecord> recordsFromLines(const std::vector<std::string>& lines);

  // The command line of a page (element 0 the engine; the port option second
  // to last, the destination last). Empty without a device id.
  std::vector<std::string> argumentsForDedupSearch(const Value& loginRecord, const std::string& outputPath,
                                                   const std::string& errorPath) const;

  ServerDatabaseType type() const { return type_; }
  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }
  std::string rowId() const;
  bool isRunning() const { return !ended_.load(); }
  bool isStopped() const { return stopped_.load(); }
  bool didFail() const;
  bool didComplete() const;

  // TarselProcessLibController.
  void updateProgress(const std::string& text, TarselProcessLib& engine) override;
  void getError(const std::string& text, TarselProcessLib& engine) override;
  void processFinishedOfEngine(TarselProcessLib& engine) override;
  void cleanUpSection() override;

 private:
  bool isAccount() const { return type_ == ServerDatabaseType::Account; }
  const char* name() const;
  void startPage();
  // Parses lines into records; true when a record arrived.
  void parseDedupSearchData(const std::vector<std::string>& lines);
  void flushPending(bool onlyWhenFull);
  void removeFilesPostCompletion();
  void recordPageFailure(const std::string& why);
  void endDownload();
  void trace(const std::string& line) const;
  std::string workFolder() const;
  // Records a critical text's class (end flags, failure or retry); true for a retry.
  bool noteCritical(const std::string& lowered);

  const ServerDatabaseType type_;
  const std::string userName_;
  const std::string profileName_;
  ServerDatabaseDownloadServices services_;
  Clock& clock_;
  std::atomic<AccountDatabaseDownloadFailedProtocol*> delegate_{nullptr};

  mutable Mutex mu_;
  std::vector<ServerFileRecord> filesList_ TARSEL_GUARDED_BY(mu_);
  std::string rowId_ TARSEL_GUARDED_BY(mu_) = "0";
  std::string pageStartRowId_ TARSEL_GUARDED_BY(mu_);
  int stalledPages_ TARSEL_GUARDED_BY(mu_) = 0;
  bool recordsDownloadComplete_ TARSEL_GUARDED_BY(mu_) = false;  // C
  bool shouldStopAfterCompletion_ TARSEL_GUARDED_BY(mu_) = false;  // S
  bool isItemsFoundZero_ TARSEL_GUARDED_BY(mu_) = false;  // Z
  bool shouldRemoveRowId_ TARSEL_GUARDED_BY(mu_) = false;
  bool isOutputReceived_ TARSEL_GUARDED_BY(mu_) = false;
  bool shouldRetryDedupSearch_ TARSEL_GUARDED_BY(mu_) = false;
  bool failed_ TARSEL_GUARDED_BY(mu_) = false;
  bool completed_ TARSEL_GUARDED_BY(mu_) = false;
  bool argumentsTraced_ TARSEL_GUARDED_BY(mu_) = false;
  // Shared so that a caller that took one out under mu_ (a page start, a
  // stop) can still use it when the destructor has let go of it meanwhile.
  std::shared_ptr<TarselProcessLib> runner_ TARSEL_GUARDED_BY(mu_);
  std::shared_ptr<TarselProcessLib> finishedRunner_ TARSEL_GUARDED_BY(mu_);
  // Set when the destructor begins: no page starts after that.
  bool closing_ TARSEL_GUARDED_BY(mu_) = false;
  std::optional<PrivateArgumentFile> argumentFile_ TARSEL_GUARDED_BY(mu_);
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> started_{false};
};

}  // namespace tarsel
