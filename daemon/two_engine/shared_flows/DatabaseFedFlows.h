#pragma once
// The flows of an online backup fed from the account's backup database, for
// any owner of two engines (the interactive two-engine manager, the daemon's
// direct runner of scheduled jobs):
//  - the checksum flow of a de-duplicating account (types 1 and 2): the index
//    sync check, the wait for the account's checksum pass and the totals; then
//    for type 1 the checks of the checksum table's pages against the server,
//    the link runs of content the server holds and the uploads of content it
//    lacks, for type 2 the database-fed lists of the files not in sync;
//  - the database flow of an ordinary account: the backup database emptied, a
//    fresh enumeration made and run, its files listed from the database as
//    they arrive.
// What a flow needs of its owner (its account and databases, its run state,
// its lists and engines, its progress and its end) it asks of the owner
// through DatabaseFedFlowHost; the flows keep only their own run's state.
//
// Threads: a flow runs on a thread of its owner's that may block (never the
// owner's queue); the checksum flow's link operations run on the flow's link
// queue and are over before the flow returns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/database/backup/BackupDatabaseAreas.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"

namespace tarsel {

class BackupEnumerationRegistryService;
class BackupEnumerationRunService;
class Clock;
class Spawner;
struct FileRecord;
struct MasterRecord;

// Database-fed lists: how many of the waiting records are handed to the
// record splitter now. While listing, a batch of 2000 is cut only when 8000
// or more wait; a flush (an empty page) hands all over when fewer than 8000
// wait, else one batch of 2000.
namespace two_engine_db_lists {
inline constexpr std::size_t kBatch = 2000;
inline constexpr std::size_t kCutAt = 8000;
std::size_t toHandOver(std::size_t waiting, bool flush);
}  // namespace two_engine_db_lists

// What the database-fed flows need of the owner of the run. Every call may
// come from the flow's thread or its link queue; the owner takes its own
// locks (or runs the call on its own queue).
class DatabaseFedFlowHost {
 public:
  // What a flow starts with, read once at its start.
  struct Start {
    std::string userName;  // the account the backup database and enumeration are kept for
    std::string profile;
    std::int32_t userType = 0;  // 1 or 2: the de-duplicating kinds
    BackupDatabaseAreas areas;  // none: the flow fails (traced)
    // The content checks and link runs ("--dedup-check"): the engine, its
    // port option, the account's location on the server holding the content
    // the owner's engines upload, the secrets' files and the user they run as.
    std::string executable;
    std::string portOption;
    std::string destination;
    std::string passwordFile;
    std::string keyFile;
    std::optional<ChildCredentials> runAs;
    std::optional<Environment> environment;
    // The profile has no local user: no check or link run is made (it would
    // run with the daemon's rights) and the flow fails.
    bool noLocalUser = false;
  };
  virtual Start flowStart() = 0;
  virtual Clock& flowClock() = 0;
  virtual Spawner& flowSpawner() = 0;
  // The profile's registered enumeration and what is done with it; none: no
  // checksum pass is waited for, the enumeration counts as not running, and
  // the database flow fails for want of one.
  virtual BackupEnumerationRegistryService* flowEnumerations() = 0;
  virtual BackupEnumerationRunService* flowEnumerationRuns() = 0;
  virtual void flowTrace(const std::string& line) = 0;

  // The owner is ending the flow (its run ended, or the owner is going).
  virtual bool flowHalted() = 0;
  // The run was cancelled, stopped, met a critical or engine error, or ended
  // (`retryLimit`: or was given up after its retries); a halt too.
  virtual bool flowStopped(bool retryLimit) = 0;
  virtual bool flowCancelled() = 0;
  virtual bool flowPaused() = 0;
  // The index sync check before the checksum flow; false: the flow returns.
  // Blocks.
  virtual bool indexSyncCheck() = 0;
  // The dedup work folder of the checks' lists and answers (ends with "/").
  virtual std::string dedupWorkFolder() = 0;

  // The run fails with `reason` (no backup database, no enumeration).
  virtual void flowFailed(const std::string& reason) = 0;
  // The flow met a stop: the run ends through the owner's end of a stopped run.
  virtual void flowCleanUp() = 0;
  // Every file of the set is on the server: the run ends as a success, no engine.
  virtual void whollyInSync(std::uint64_t total, std::uint64_t inSync) = 0;
  // Type 1: `files` to back up of `bytes` not yet on the server.
  virtual void checksumTotals(std::uint64_t files, std::uint64_t bytes) = 0;
  // Paths per engine list.
  virtual std::size_t listBatchSize() = 0;
  // Splits records into the engines' lists (status 0: in sync, listed
  // nowhere; a checksum: its de-duplicating line; else the path); the engines
  // start on their first lists. `setWhole`: these are the rest of the set.
  virtual void writeRecords(const std::vector<MasterRecord>& records, bool setWhole) = 0;
  // No engine runs or waits for a retry and no written list is left to hand out.
  virtual bool enginesIdle() = 0;
  // Type 1: every checksum is checked, linked or uploaded; the set is whole.
  virtual void checksumListingOver() = 0;
  // Type 1, not cancelled: the run ends (its engines are idle).
  virtual void endChecksumFlow() = 0;
  // A file the server holds (checked or linked): counted and shown as in sync.
  virtual void fileFoundOnServer(const std::string& path, std::uint64_t size) = 0;
  // The files a failed check or link run was handed count as failed, so the
  // run still reaches its end.
  virtual void countHandedOutAsFailed(const std::string& run, std::size_t count) = 0;

  // The database-fed listing: it starts (nothing counted yet), the counts of
  // a page listed before the totals are known, the totals (the bytes to send
  // when known), the enumeration over for the owner.
  virtual void listingStarts() = 0;
  virtual void addListedTotals(std::size_t files, std::uint64_t bytes) = 0;
  virtual void setListingTotals(std::uint64_t files, std::optional<std::uint64_t> bytes) = 0;
  virtual void enumerationDone() = 0;
  // The listing met a stop (`ordinaryAccount`: the database flow's) and ends
  // through flowCleanUp next.
  virtual void listingStopped(bool ordinaryAccount) = 0;
  // Type 2: the listing's loop is over.
  virtual void listingLoopOver() = 0;
  // The fresh enumeration excluded items of the set.
  virtual void setExcludedFromBackupSet() = 0;
  // Volumes the enumeration found gone join the run's set.
  virtual void addEjectedVolumes(const std::vector<std::string>& volumes) = 0;
  // The last records are written: the file counts are final.
  virtual void listingOver() = 0;

 protected:
  ~DatabaseFedFlowHost() = default;
};

class DatabaseFedFlows {
 public:
  explicit DatabaseFedFlows(DatabaseFedFlowHost& host);
  ~DatabaseFedFlows();
  DatabaseFedFlows(const DatabaseFedFlows&) = delete;
  DatabaseFedFlows& operator=(const DatabaseFedFlows&) = delete;

  // The checksum flow of a de-duplicating account; returns when it is over.
  void processChecksumData();
  // The database flow of an ordinary account; returns when it is over.
  void fetchRecordsFromDBAndUploadForProductionUser();

  // Files of the set the checks and link runs found on the server; checks
  // and link runs made (their list numbers). Of the last checksum flow.
  std::int64_t dedupFilesFoundOnServer() const;
  std::uint64_t checkSumFileCount() const;
  std::uint64_t cluFileCount() const;

 private:
  struct DedupRun;
  // The profile's registered enumeration: (none), its checksum pass state and whether it walks.
  struct EnumerationView {
    bool exists = false;
    bool backupInitiatedChecksum = false;
    std::int32_t checksumStatus = 0;
    bool walking = false;
  };
  EnumerationView enumerationView(const std::string& user, const std::string& profile) const;
  std::vector<MasterRecord> checkPage(DedupRun& d, const std::vector<std::string>& page);
  void foundOnServer(DedupRun& d, const FileRecord& f);
  void createCLULinkForChecksum(DedupRun& d, const std::vector<std::string>& checksums);
  void performLinkCreation(DedupRun& d, std::vector<FileRecord> records);
  std::optional<std::string> runDedupCheck(DedupRun& d, const std::string& list, const std::string& out,
                                           const std::string& err, bool link);
  void fetchRecordsFromDBAndUploadForNonDedupUser(DedupRun& d, std::uint64_t nonSyncFileCount);

  DatabaseFedFlowHost& host_;
  std::shared_ptr<DedupRun> dedup_;
};

}  // namespace tarsel
