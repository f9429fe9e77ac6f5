#pragma once
// ListingRebuild: rebuilds an account's plain local database (<user>.mv,
// FILE_TABLE) from the server's own list of the account's files. The
// local-database update worker runs it when the database is missing or has
// never been rebuilt.
//
// Older accounts ("Account Type" NO) go through the listing service:
//  1. the server's old listing files are removed, the listing request is sent
//     (a failed request is sent again after 180 s, six times at most; a reply
//     holding "Invalid" ends the rebuild);
//  2. the readiness wait asks whether listing file 1 or 2 is there (3 tries,
//     300 s apart), then waits for the final listing file (25 tries, 300 s
//     apart); every wait is on the clock;
//  3. the engine fetches "filelist_final.ldb" from the account's module into
//     the work folder (4 tries, 180 s apart; no shell, the password only in
//     the engine's environment); the server's copies are then removed;
//  4. the file is read into a fresh listing database (ListingFileReader);
//  5. the locally known columns of the old database (modification date, size,
//     backup-set date, sync date of rows that carry any local information) are
//     carried over onto the listed rows;
//  6. the listing database is checked (integrity, rows) and renamed over
//     <user>.mv in the account's folder; the listing files' own entries are
//     queued as pending deletions; "Is listing done for recalculate" and
//     "Login Date" are set.
// Storage-service accounts ("Account Type" YES) fill the listing database from
// the sync-search text of the account's root instead (the `syncSearch` service).
//
// The old <user>.mv is replaced only by a complete listing: an account the
// service calls invalid, a listing that never got ready, a failed fetch, a file
// reading "Invalid account.", a listing with no entry, an entry that could not
// be stored, or a database that fails its check all keep it untouched.
//
// Work files live in the root-only listing folder (0700), which is removed
// at the start and at the end of a rebuild. Every request value is
// percent-encoded; server names must be host names; the password is never
// traced.
//
// Threads: the caller's (the update worker's). One rebuild at a time per
// object (the listing folder is shared by all accounts).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cleanup/CleanupServices.h"
#include "daemon/cleanup/ListingFile.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class Clock;
class Spawner;

// The sync-search text of a storage-service account's root, handed over line
// by line as the search gives it: at a million files the text is never held
// whole.
class SyncSearchService {
 public:
  // What receives the text.
  class Lines {
   public:
    virtual ~Lines() = default;
    // The search starts again (a retried engine run): the lines handed so
    // far are void.
    virtual void restart() = 0;
    // One line, without its newline.
    virtual void line(std::string_view text) = 0;
  };

  virtual ~SyncSearchService() = default;
  // false: no listing (the search failed, or could not run); the lines
  // handed, if any, are void and the local database stays.
  virtual bool syncSearchLines(const std::string& user, const std::string& root, Lines& into) = 0;
};

// Cuts output that arrives in pieces into the lines of `into` (a line split
// between two pieces is joined; a last line without a newline counts).
class SyncSearchPieces {
 public:
  explicit SyncSearchPieces(SyncSearchService::Lines& into) : into_(into) {}
  void piece(std::string_view bytes);
  // A new attempt: the partial line is dropped and `into` restarts.
  void restart();
  // The output ended: its last line without a newline goes too.
  void end();

 private:
  SyncSearchService::Lines& into_;
  std::string partial_;
};

class ListingRebuild {
 public:
  enum class Outcome {
    Replaced,        // the local database is the new listing
    InvalidAccount,  // the service refused the account
    NotReady,        // the listing request failed or the listing never got ready
    FetchFailed,     // the engine did not bring the listing file
    Incomplete,      // an empty, partial or refused listing, or a failed check
    NotPossible,     // no detail record, a bad server name, no work folder
  };

  static constexpr int kReadinessTries = 3;
  static constexpr int kFinalTries = 25;
  static constexpr int kFetchTries = 4;
  static constexpr int kRequestRetries = 6;
  static constexpr std::chrono::seconds kReadinessWait{300};
  static constexpr std::chrono::seconds kRetryWait{180};

  struct Services {
    std::shared_ptr<LDBSharedState> state;
    LDBPathForms* forms = nullptr;
    // The listing's web requests (none: through the daemon's proxy settings).
    std::shared_ptr<CleanupWebService> web;
    Spawner* spawner = nullptr;  // required: starts the engine
    // None: no listing for a storage-service account, its database stays.
    std::shared_ptr<SyncSearchService> syncSearch;
  };

  explicit ListingRebuild(Services services);

  Outcome performListingUsingCGIScript(const std::string& user);

  // Host choices (values of the key table: "ListingLegacyWebHosts",
  // "ListingWebDAVHost", "ListingApplicationHost").
  std::string listingHost(const std::string& stored) const;
  std::string readinessHost(const std::string& stored) const;
  // The engine's arguments of the fetch (after the program).
  static std::vector<std::string> fetchArguments(const std::string& port, const std::string& errorFile,
                                                 const std::string& listFile, const std::string& cancelFile,
                                                 const std::string& remote, const std::string& destination);

  // The listing database <user>.mv in `listingFolder`, filled from the
  // sync-search text of `root` that `search` hands to its lines (paths below
  // a computer's folder lose its name), in one transaction. A search that
  // answers false or a line that is not UTF-8 voids the listing: the
  // transaction is rolled back (`whole` false). nullopt when the database
  // cannot be made (the search is then not run).
  struct ListingCount {
    std::int64_t inserted = 0;
    std::int64_t failed = 0;  // entries the database would lack
    bool whole = true;
  };
  static std::optional<ListingCount> writeSyncSearchListing(
      const std::function<bool(SyncSearchService::Lines&)>& search, const std::string& root,
      const std::string& listingFolder, const std::string& user, const LDBPathForms& forms, Clock& clock);

 private:
  struct Account;
  struct Work;
  Outcome run(const std::string& user, Work& work);
  Outcome listingServiceRoad(const Account& account, Work& work);
  Outcome vexloRoad(const Account& account, Work& work);
  void deleteListingFilesFromServer(const Account& account);
  Outcome sendListingRequest(const Account& account);
  bool readyAt(const std::string& url);
  bool checkForListingInitiation(const Account& account);
  bool waitForFinalListing(const Account& account);
  bool downloadListingFile(const Account& account, const Work& work);
  bool parseListingFile(const Work& work, class ListingWriter& writer);
  bool replaceLocalDatabase(const Account& account, const Work& work);
  void deleteListingFilesFromLDB(const Account& account);
  std::optional<std::string> send(const HttpRequest& request) const;
  std::string key(std::string_view k) const;

  Services services_;
  Mutex runMutex_;
};

}  // namespace tarsel
