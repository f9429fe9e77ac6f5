#pragma once
// TSAccountServerDBDownloader: rebuilds an account's account database in one
// engine run ("--search3 --dedup-search3": the whole server index at once),
// where the paged download asks page by page. Records are inserted in
// batches of 4000 while the engine runs, the rest when it ends; the database
// is not emptied first (rows are added or updated as any insert does). While
// the rebuild runs the account marker is there, so backups keep their
// records in the checksum table meanwhile.
//
// The account's login details and this computer's device id are needed; a
// rebuild without either starts no engine. The engine's output is read from
// its standard output; secrets reach it only through its private argument
// file (the process run sees to it); its work folder is the account's
// root-owned one (0700), apart from that of the paged downloads.
//
// Threads: start() and stop() from any thread; the engine callbacks come on
// the runner's thread. The object must outlive its run (stop, or wait for
// isRunning() to turn false, before destroying it; destroying it kills the
// engine).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/server/ServerDatabasePagedDownloader.h"
#include "foundation/process/TSRProcessLib.h"
#include "foundation/process/TSRProcessLibController.h"

namespace tarsel {

class TSAccountServerDBDownloader final : public TSRProcessLibController {
 public:
  static constexpr std::size_t kBatch = 4000;

  TSAccountServerDBDownloader(std::string userName, std::string profileName, ServerDatabaseDownloadServices services);
  ~TSAccountServerDBDownloader() override;
  TSAccountServerDBDownloader(const TSAccountServerDBDownloader&) = delete;
  TSAccountServerDBDownloader& operator=(const TSAccountServerDBDownloader&) = delete;

  // Starts the run (the operation's main); false when nothing was started.
  bool start();
  // Stops a running engine; what arrived so far is inserted.
  void stop();

  // The command line (element 0 the engine) for the login details and device.
  std::vector<std::string> argumentsForRebuild(const Value& loginDetails, const std::string& deviceId) const;
  // The run's work folder.
  std::string workFolder() const;

  bool isRunning() const { return running_.load(); }
  std::uint64_t totalCount() const;
  // The sizes of the batches inserted so far, in order.
  std::vector<std::size_t> insertedBatches() const;

  // TSRProcessLibController: the engine's standard output and error.
  void updateProgress(const std::string& text, TSRProcessLib& engine) override;
  void getError(const std::string& text, TSRProcessLib& engine) override;
  void processStartedOfEngine(TSRProcessLib& engine) override;
  void processFinishedOfEngine(TSRProcessLib& engine) override;

 private:
  void insert(std::vector<ServerFileRecord> batch);
  void removeTempFiles();
  void end();
  void trace(const std::string& line) const;

  const std::string userName_;
  const std::string profileName_;
  ServerDatabaseDownloadServices services_;
  Clock& clock_;
  std::atomic<bool> running_{false};

  mutable Mutex mu_;
  std::vector<ServerFileRecord> pending_ TARSEL_GUARDED_BY(mu_);
  std::size_t sinceInsert_ TARSEL_GUARDED_BY(mu_) = 0;
  std::uint64_t total_ TARSEL_GUARDED_BY(mu_) = 0;
  std::vector<std::size_t> batches_ TARSEL_GUARDED_BY(mu_);
  std::unique_ptr<TSRProcessLib> runner_;  // made in the constructor
};

}  // namespace tarsel
