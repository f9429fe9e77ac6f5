/*
 * Rebuilds an account's local database from what the server lists. performListingUsingCGIScript()
 * prepares the work paths, and run() reads the account's facts and picks a road: the listing
 * service is asked for a file that is awaited, fetched and parsed, while a storage-service account
 * is searched by the engine. Both roads fill a separate listing database through ListingWriter and
 * end in replaceLocalDatabase(), which puts it in the old one's place. Until its final rename the
 * account's database stays untouched, so a failure on the way leaves it as it was.
 */
#include "daemon/cleanup/ListingRebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/cleanup/CleanupText.h"
#include "daemon/cleanup/CleanupWeb.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/http/ControllerWebRequests.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/text/Utf8.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// The same name is deleted on the server, written into the engine's list and expected in the
// destination folder, so the three uses have to agree.
constexpr const char* kFinalListing = "filelist_final.ldb";
constexpr const char* kFirstListing = "filelist.ldb";
// Any size works, because ListingFileReader accepts a chunk that ends anywhere.
constexpr std::size_t kChunk = 16384;

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string trimmed(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// An account name the engine's location can carry ("NAME@HOST::module/").
bool isRemoteUser(const std::string& user) {
  if (user.empty() || user.size() > 255) return false;
  // The cast matters where char is signed: without it the bytes of a non-ASCII name would be
  // negative and count as control characters.
  for (char c : user)
    if (c == '@' || c == ':' || c == '/' || c == ' ' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The mode is also set on a folder that already existed, so one left with wider rights is narrowed
// to its owner.
bool makePrivateFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return false;
  fs::permissions(path, fs::perms::owner_all, ec);
  return !ec;
}

// Writes `text` to a new file (0600), never through a link.
bool writePrivateFile(const std::string& path, const std::string& text) {
  ::unlink(path.c_str());
  // The old file is unlinked first and O_EXCL demands a new one, so the 0600 mode holds and an
  // existing file's rights are not taken over.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure; there is no second attempt for the rest.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The caller's flags let the same function sync a file or, with O_DIRECTORY, a folder.
bool syncFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The account's facts from its local-database detail record.
struct ListingRebuild::Account {
  std::string user;       // the account (file names)
  std::string userName;   // "User Name"
  std::string password;   // unscrambled "Password"
  std::string webDav;     // "WebDAVServer"
  std::string server;     // "Server Address"
  std::string serverIP;   // "Server IP"
  // From "Account Type"; decides in run() which road the account takes.
  bool storageService = false;
  bool w2 = false;
};

// The rebuild's work files.
struct ListingRebuild::Work {
  std::string listingFolder;  // listing database and the old database's copy
  std::string destination;    // receives the listing file
  std::string sourceList;     // the engine's list: "filelist_final.ldb"
  std::string errorFile;
  std::string cancelFile;
  std::string ldbFolder;  // the account's folder (ends with "/")
  std::string listingFile() const { return destination + "/" + kFinalListing; }
};

// Writes listed entries into the listing database, one transaction a batch.
class ListingWriter {
 public:
  // The database and the path forms are held by reference and must outlive the writer.
  ListingWriter(TSDatabaseWrapper& db, const LDBPathForms& forms) : db_(db), forms_(forms) {}
  void write(std::vector<ListingEntry>&& entries) {
    begin();
    for (const ListingEntry& e : entries) add(e);
    commit();
  }
  // Open to callers so that a whole search can run in one transaction, with add() called between
  // begin() and commit(); write() uses the same pair for each batch.
  void begin() { db_.beginTransaction(); }
  void commit() { db_.commitTransaction(); }
  // Undoes the open transaction's rows (and forgets their counts).
  void rollback() {
    // Without a handle only the counts are reset. They must go back to zero with the rows, since
    // the callers judge the listing by them.
    if (DatabaseHandle* h = db_.dataBaseHandle()) (void)h->rollback();
    inserted_ = 0;
    failed_ = 0;
  }
  void add(const ListingEntry& e) {
    // The server's path is turned into the databases' stored form. A path without one is a failed
    // entry, and a single failed entry is enough to stop either road from replacing the database.
    const std::string stored = forms_.ldbAutosyncPathWithString(e.path, false);
    if (stored.empty()) {
      ++failed_;
      return;
    }
    std::string error;
    const TSDatabaseWrapper::Record record{SqlValue(stored), SqlValue(e.date), SqlValue(e.size), SqlValue("NA"),
                                           SqlValue("NA"),   SqlValue(e.isFolder), SqlValue("NA"), SqlValue("NA")};
    // A refused insert is looked up before it is judged: if the path is already in the table, the
    // entry was listed twice and neither count changes.
    if (db_.insertRecord(record, false, 1, &error)) {
      ++inserted_;
    } else if (db_.intForQuery("SELECT COUNT(*) FROM FILE_TABLE WHERE FILEPATH = ?", {SqlValue(stored)}) == 0) {
      ++failed_;  // a listed entry the new database would lack
    }
  }
  std::int64_t inserted() const { return inserted_; }
  std::int64_t failed() const { return failed_; }

 private:
  TSDatabaseWrapper& db_;
  const LDBPathForms& forms_;
  std::int64_t inserted_ = 0;
  std::int64_t failed_ = 0;
};

// Without a web service of the caller's, requests go through the daemon's proxy. The methods also
// rely on `state` and `forms` being set.
ListingRebuild::ListingRebuild(Services services) : services_(std::move(services)) {
  if (!services_.web) services_.web = cleanup::webThroughDaemonProxy(services_.state);
  requireService(services_.spawner, "ListingRebuild", "a spawner");
}

std::string ListingRebuild::key(std::string_view k) const { return services_.state->services().key(k); }

std::optional<std::string> ListingRebuild::send(const HttpRequest& request) const {
  return services_.web->send(request);
}

// Legacy names stand in one setting, separated by blanks, and all map to the one current host;
// other names pass unchanged. The match is exact, including letter case.
std::string ListingRebuild::listingHost(const std::string& stored) const {
  for (const std::string& legacy : cleanup::splitWords(key("ListingLegacyWebHosts")))
    if (stored == legacy) return key("ListingWebDAVHost");
  return stored;
}

// Readiness is asked at a different host than the listing. Legacy names are tried first and have
// their own replacement; otherwise a name beginning with "web" changes, as "web12" becomes
// "app12", and the rest stay as they are.
std::string ListingRebuild::readinessHost(const std::string& stored) const {
  for (const std::string& legacy : cleanup::splitWords(key("ListingLegacyWebHosts")))
    if (stored == legacy) return key("ListingApplicationHost");
  if (stored.rfind("web", 0) == 0) return replaceAll(stored, "web", "app");
  return stored;
}

// Only builds the arguments and starts nothing: the options come first, then the remote location
// and the destination, in that order.
std::vector<std::string> ListingRebuild::fetchArguments(const std::string& port, const std::string& errorFile,
                                                        const std::string& listFile, const std::string& cancelFile,
                                                        const std::string& remote, const std::string& destination) {
  using E = EngineOption;
  return EngineCommand()
      .add({E::Compress, E::Verbose, E::Times})
      .add(E::Timeout, "200")
      .add(E::Port, port)
      .add(E::ErrorFile, errorFile)
      .add({E::Progress, E::BlockSize})
      .add(E::FilesFrom, listFile)
      .add(E::CheckCancel, cancelFile)
      .add(remote)
      .add(destination);
}

ListingRebuild::Outcome ListingRebuild::performListingUsingCGIScript(const std::string& user) {
  // One rebuild at a time: the listing folder's path carries no account name, so a second run
  // would clear the folder the first is still filling.
  MutexLock one(runMutex_);
  LDBSharedState& state = *services_.state;
  // Tested before the progress flag is set and before the name goes into any path, so this return
  // has nothing to undo.
  if (!LDBFiles::isName(user)) return Outcome::NotPossible;
  state.setIsLDBListingInProgress(true);
  Work work;
  work.listingFolder = standardizePath(key("LDBListingFolder"));
  work.destination = standardizePath(fillPlaceholders(key("LDBDestination"), {user}));
  work.sourceList = standardizePath(fillPlaceholders(key("LDBSource"), {user}));
  work.errorFile = standardizePath(fillPlaceholders(key("LDBError"), {user}));
  work.cancelFile = standardizePath(key("LDBRSyncCancelPath"));
  work.ldbFolder = state.files().ldbFolder(user);
  const Outcome outcome = run(user, work);
  // The work files go with the listing folder, whatever the end.
  std::error_code ec;
  // Files the run never came to make are simply absent, and errors are ignored: clearing up does
  // not change the outcome.
  for (const std::string& f : {work.sourceList, work.listingFile(), work.errorFile}) fs::remove(f, ec);
  if (!work.listingFolder.empty()) fs::remove_all(work.listingFolder, ec);
  state.setIsLDBListingInProgress(false);
  // Indexed by the outcome's numeric value, so the texts must follow the order of the enum, and a
  // new outcome needs its text here.
  static const char* const names[] = {"replaced",   "kept: the account is invalid", "kept: the listing never got ready",
                                      "kept: the listing file was not fetched", "kept: the listing was incomplete",
                                      "not possible"};
  daemonTrace("Rebuild of " + user + "'s database from the server: " + names[static_cast<int>(outcome)]);
  return outcome;
}

ListingRebuild::Outcome ListingRebuild::run(const std::string& user, Work& work) {
  LDBSharedState& state = *services_.state;
  state.startRSyncOperation();
  std::error_code ec;
  // This must precede remove_all: an unset path ends the run before anything is deleted or
  // created.
  if (work.listingFolder.empty() || work.ldbFolder.empty() || work.destination.empty()) return Outcome::NotPossible;
  // Whatever an interrupted rebuild left behind goes first, so no old rows can mix with the new
  // listing.
  fs::remove_all(work.listingFolder, ec);
  if (!makePrivateFolder(work.listingFolder)) {
    daemonTrace("Rebuild of " + user + ": the listing folder could not be made");
    return Outcome::NotPossible;
  }
  auto details = state.detailsOf(user);
  if (!details) {
    daemonTrace("Rebuild of " + user + ": no local-database detail record");
    return Outcome::NotPossible;
  }
  Account a;
  a.user = user;
  a.userName = details->stringFor("User Name");
  a.password = MervoExtension::decryptedString(details->stringFor("Password"));
  a.webDav = details->stringFor("WebDAVServer");
  a.server = details->stringFor("Server Address");
  a.serverIP = details->stringFor("Server IP");
  a.storageService = details->boolFor("Account Type");
  const auto& s = state.services();
  // The sign-in record is keyed by the "User Name" of the details, not by the name used for the
  // files.
  if (auto login = UserFiles::readDictionary(state.files().lastLoginDetails(s.consoleUserName())))
    a.w2 = login->stringFor(a.userName).rfind("www.", 0) == 0;
  return a.storageService ? vexloRoad(a, work) : listingServiceRoad(a, work);
}

// --- the listing service ----------------------------------------------------

void ListingRebuild::deleteListingFilesFromServer(const Account& a) {
  // A best-effort request whose reply is ignored. It is sent before a new listing is asked for,
  // because a file left from an earlier one could answer the readiness questions, and again once
  // the file has been fetched.
  if (!cleanup::isServerName(a.webDav)) return;
  const std::string url = "https://" + a.webDav +
                          (a.w2 ? "/cgi-bin/delete_mac_1206.cgi" : "/cgi-bin/delete_mac_long_1206.cgi");
  (void)send(makeWebServiceRequest(url,
                                   {{"user", a.userName},
                                    {"password", a.password},
                                    {"path1", kFinalListing},
                                    {"path2", kFirstListing}},
                                   "POST", 900));
}

ListingRebuild::Outcome ListingRebuild::sendListingRequest(const Account& a) {
  const std::string host = listingHost(a.storageService ? a.server : a.webDav);
  if (!cleanup::isServerName(host)) {
    daemonTrace("Rebuild of " + a.user + ": the account's server name is not a host name");
    return Outcome::NotPossible;
  }
  const std::string url = "https://" + host +
                          (a.w2 ? "/cgi-bin/localdb_list_files_server.cgi" : "/cgi-bin/localdb_list_files_server_long.cgi");
  Clock& clock = services_.state->services().clock();
  for (int failures = 0;; ++failures) {
    // Each request starts with an empty reply: an earlier "Invalid" is not seen again.
    const auto reply = send(makeWebServiceRequest(url, {{"user", a.userName}, {"passwd", a.password}}, "POST", 7200));
    // Any reply ends the loop. "Invalid" anywhere in it means the account was refused; otherwise
    // Replaced only tells listingServiceRoad() to go on, as no database has been replaced yet.
    if (reply) return reply->find("Invalid") != std::string::npos ? Outcome::InvalidAccount : Outcome::Replaced;
    // The first request is not a retry: with a limit of 3, up to four requests are sent, with a
    // wait between them.
    if (failures >= kRequestRetries) return Outcome::NotReady;
    daemonTrace("Listing Retrying : " + std::to_string(failures + 1));
    clock.sleepFor(kRetryWait);
  }
}

bool ListingRebuild::readyAt(const std::string& url) {
  HttpRequest request(url, 900);
  const auto reply = send(request);
  if (!reply) return false;
  // The answer is the field between the first and second colon, or up to the end without a second
  // one. "x:yes:y" and "x:yes" are ready; "yes" alone and "x: yes" are not, since only the outer
  // blanks are trimmed.
  const std::string text = trimmed(*reply);
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::size_t end = text.find(':', colon + 1);
  return text.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1) == "yes";
}

bool ListingRebuild::checkForListingInitiation(const Account& a) {
  const std::string host = readinessHost(a.storageService ? a.server : a.webDav);
  if (!cleanup::isServerName(host)) return false;
  // The user name is escaped because it becomes part of the query, where a "&" or "=" would
  // otherwise start another field.
  const std::string base =
      "https://" + host + "/cgi-bin/ldb_file_present.cgi?user=" + percentEscapeFormValue(a.userName) + "&num=";
  Clock& clock = services_.state->services().clock();
  for (int attempt = 0; attempt < kReadinessTries; ++attempt) {
    // Either number is enough here, and the second request is sent only when the first did not say
    // yes. waitForFinalListing() afterwards insists on number 2.
    if (readyAt(base + "1") || readyAt(base + "2")) return true;
    clock.sleepFor(kReadinessWait);
  }
  return false;
}

bool ListingRebuild::waitForFinalListing(const Account& a) {
  // Asked at the listing host, not at the readiness host of the step before.
  const std::string host = listingHost(a.storageService ? a.server : a.webDav);
  if (!cleanup::isServerName(host)) return false;
  const std::string url =
      "https://" + host + "/cgi-bin/ldb_file_present.cgi?user=" + percentEscapeFormValue(a.userName) + "&num=2";
  Clock& clock = services_.state->services().clock();
  for (int attempt = 0; attempt < kFinalTries; ++attempt) {
    if (readyAt(url)) return true;
    clock.sleepFor(kReadinessWait);
  }
  return false;
}

bool ListingRebuild::downloadListingFile(const Account& a, const Work& work) {
  // Both values are joined into "NAME@HOST::mervo/", so a separator inside either would change
  // which location is meant.
  if (!isRemoteUser(a.userName) || !cleanup::isServerName(a.serverIP)) {
    daemonTrace("Rebuild of " + a.user + ": the account's name or server address cannot name the listing's location");
    return false;
  }
  if (!makePrivateFolder(work.destination) || !writePrivateFile(work.sourceList, kFinalListing)) return false;
  {
    // Each fetch starts with a new, empty cancel file in place of any earlier one. Failing to
    // write it does not stop the fetch.
    std::error_code ec;
    fs::create_directories(fs::path(work.cancelFile).parent_path(), ec);
    (void)writePrivateFile(work.cancelFile, "");
  }
  SpawnRequest request;
  request.executable = standardizePath(key("ExecuterPath"));
  request.arguments = fetchArguments(key("NonSSLPort"), work.errorFile, work.sourceList, work.cancelFile,
                                     a.userName + "@" + a.serverIP + "::mervo/", work.destination);
  // The password reaches the engine only through its own environment.
  request.environment = Environment::current().with({{"RSYNC_PASSWORD", a.password}});
  Clock& clock = services_.state->services().clock();
  // The same request is spawned again on each try. A failed start and a failed run both use up a
  // try, and no wait follows the last one.
  for (int attempt = 1; attempt <= kFetchTries; ++attempt) {
    auto child = services_.spawner->spawn(request);
    if (child.isOk()) {
      auto process = std::move(child).value();
      process->waitForExit();
      const auto status = process->exitStatus();
      struct stat st {};
      // A clean exit alone is not enough: the listing must also be there as a regular file. lstat
      // does not follow links, so a link of that name is refused.
      if (!status.signaled && status.code == 0 && ::lstat(work.listingFile().c_str(), &st) == 0 &&
          S_ISREG(st.st_mode))
        return true;
      daemonTrace("Rebuild of " + a.user + ": fetch " + std::to_string(attempt) + " of the listing file failed");
    } else {
      daemonTrace("Rebuild of " + a.user + ": the engine did not start");
    }
    if (attempt < kFetchTries) clock.sleepFor(kRetryWait);
  }
  return false;
}

bool ListingRebuild::parseListingFile(const Work& work, ListingWriter& writer) {
  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps the open from hanging on a
  // named pipe, which the regular-file test below then rejects.
  const int fd = ::open(work.listingFile().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Each batch the reader hands over becomes one transaction of the writer.
  ListingFileReader reader([&writer](std::vector<ListingEntry>&& entries) { writer.write(std::move(entries)); });
  std::string buffer(kChunk, '\0');
  bool readOk = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      readOk = false;
      break;
    }
    if (n == 0) break;
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // Also done after a read error: the entries written then do no harm, as the false result makes
  // the caller leave the listing database unused.
  reader.finish();
  // Unreadable lines are only reported. Unlike entries the writer counts as failed, they do not
  // stop the replacement.
  if (reader.unreadableLines() > 0)
    daemonTrace("Rebuild: " + std::to_string(reader.unreadableLines()) + " listed entries could not be read and are left out");
  if (reader.sawInvalidAccount()) {
    daemonTrace("Rebuild: the listing file reads \"Invalid account.\"");
    return false;
  }
  return readOk;
}

ListingRebuild::Outcome ListingRebuild::listingServiceRoad(const Account& a, Work& work) {
  // The listing database starts empty.
  TSDatabaseWrapper listing(services_.state->services().clock());
  std::string error;
  if (!listing.initializeDatabaseAtPath(work.listingFolder, a.user, 1, &error)) {
    daemonTrace("Rebuild of " + a.user + ": the listing database could not be made: " + error);
    return Outcome::NotPossible;
  }
  deleteListingFilesFromServer(a);
  // Replaced means "go on" here; any other outcome is passed up as the end of the rebuild.
  if (const Outcome sent = sendListingRequest(a); sent != Outcome::Replaced) return sent;
  if (!checkForListingInitiation(a) || !waitForFinalListing(a)) return Outcome::NotReady;
  if (!downloadListingFile(a, work)) return Outcome::FetchFailed;
  // The listing is on this machine now, so the server's copy can go before the parsing starts.
  deleteListingFilesFromServer(a);
  ListingWriter writer(listing, *services_.forms);
  const bool read = parseListingFile(work, writer);
  // Done before replaceLocalDatabase(), which opens this database's file again and copies it.
  listing.unInitializeDatabase();
  // An empty listing is treated as a failure, since taking it over would leave the account without
  // any recorded files.
  if (!read || writer.inserted() == 0 || writer.failed() > 0) {
    daemonTrace("Rebuild of " + a.user + ": " + std::to_string(writer.inserted()) + " entries stored, " +
          std::to_string(writer.failed()) + " failed; the local database stays");
    return Outcome::Incomplete;
  }
  if (!replaceLocalDatabase(a, work)) return Outcome::Incomplete;
  // Only after the replacement: the call adds to the account's pending changes, which a rebuild
  // that keeps the old database must not touch.
  deleteListingFilesFromLDB(a);
  return Outcome::Replaced;
}

// --- storage-service accounts -------------------------------------------------

ListingRebuild::Outcome ListingRebuild::vexloRoad(const Account& a, Work& work) {
  // The whole account is searched, unless its state has a backup key of 1 or more for several
  // computers; then only this computer's folder is, for example "/Mac1" for the folder name
  // "Mac1".
  std::string root = "/";
  if (auto st = UserFiles::readDictionary(services_.state->files().multiplePCState()))
    if (const Value* e = st->get(a.user); e && e->integerFor("EnableMultipleMacBackupKey") >= 1)
      root = "/" + e->stringFor("MultipleMacFolderName");
  if (!services_.syncSearch) {
    daemonTrace("Rebuild of " + a.user + ": no sync-search listing of the account's root");
    return Outcome::Incomplete;
  }
  const auto count = writeSyncSearchListing(
      [&](SyncSearchService::Lines& lines) { return services_.syncSearch->syncSearchLines(a.user, root, lines); },
      root, work.listingFolder, a.user, *services_.forms, services_.state->services().clock());
  // Three results are told apart: no count means the listing database could not be made, a count
  // that is not whole means the search failed or was unreadable, and a whole one must still have
  // rows and no failures.
  if (!count) return Outcome::NotPossible;
  if (!count->whole) {
    daemonTrace("Rebuild of " + a.user + ": no sync-search listing of the account's root");
    return Outcome::Incomplete;
  }
  if (count->inserted == 0 || count->failed > 0) return Outcome::Incomplete;
  return replaceLocalDatabase(a, work) ? Outcome::Replaced : Outcome::Incomplete;
}

// Cuts the stream into lines whatever the size of its pieces: "ab\nc" followed by "d\n" gives "ab"
// and then "cd". A line lying whole in one piece is passed on as a view without copying, so the
// receiver may use the text only during the call.
void SyncSearchPieces::piece(std::string_view bytes) {
  for (;;) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      into_.line(bytes.substr(0, end));
    } else {
      partial_.append(bytes.substr(0, end));
      into_.line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

// A retried run sends its output from the beginning, so the half line of the failed try must go,
// or it would be glued to the new first line.
void SyncSearchPieces::restart() {
  partial_.clear();
  into_.restart();
}

// Delivers a last line that has no newline. To be called once the output is known to be complete.
void SyncSearchPieces::end() {
  if (!partial_.empty()) into_.line(partial_);
  partial_.clear();
}

namespace {

// The search's lines into the listing database, in the open transaction. A
// line that is not UTF-8 voids the whole listing (the text is unreadable);
// further lines are passed over.
class ListingLines final : public SyncSearchService::Lines {
 public:
  // `folder_` ends with "/" so that root "/Mac1" does not match "/Mac10/x"; for the root "/" it is
  // empty and paths stay as they are. `root` is held by reference and must outlive the object.
  ListingLines(ListingWriter& writer, const std::string& root)
      : writer_(writer), root_(root), folder_(root == "/" ? std::string() : root + "/") {}

  void restart() override {
    // The rollback ends the open transaction, so a new one has to begin before the next line is
    // added. The unreadable mark belongs to the failed try and goes with it.
    writer_.rollback();
    writer_.begin();
    unreadable_ = false;
  }
  void line(std::string_view text) override {
    if (unreadable_) return;
    if (!isValidUtf8(text)) {
      unreadable_ = true;
      return;
    }
    auto e = syncSearchEntry(text);
    // Lines that are no file entry are passed over without counting as failures.
    if (!e) return;
    // The search names a file by its path in the account: below a computer's
    // own folder, the path on that computer follows the folder's name.
    if (!folder_.empty() && e->path.rfind(folder_, 0) == 0) e->path.erase(0, root_.size());
    // Example with root "/Mac1": the path "/Mac1/a/b" loses its first five characters and is
    // stored from "/a/b".
    writer_.add(*e);
  }
  bool unreadable() const { return unreadable_; }

 private:
  ListingWriter& writer_;
  const std::string& root_;
  const std::string folder_;
  bool unreadable_ = false;
};

}  // namespace

std::optional<ListingRebuild::ListingCount> ListingRebuild::writeSyncSearchListing(
    const std::function<bool(SyncSearchService::Lines&)>& search, const std::string& root,
    const std::string& listingFolder, const std::string& user, const LDBPathForms& forms, Clock& clock) {
  TSDatabaseWrapper listing(clock);
  std::string error;
  if (!listing.initializeDatabaseAtPath(listingFolder, user, 1, &error)) return std::nullopt;
  ListingWriter writer(listing, forms);
  // One line at a time into one transaction: neither the text nor a list of
  // its lines or entries is held; a failed search or an unreadable line
  // rolls the whole listing back.
  ListingLines lines(writer, root);
  // The transaction is opened before the search, because lines arrive during the call and are
  // added at once.
  writer.begin();
  const bool searched = search(lines);
  ListingCount count;
  // Both tests are needed: the engine can finish properly and still have sent text that is not
  // UTF-8.
  if (searched && !lines.unreadable()) {
    count = ListingCount{writer.inserted(), writer.failed(), true};
    writer.commit();
  } else {
    writer.rollback();
    count.whole = false;
  }
  // Done on both paths, so the file is free for the caller's next step.
  listing.unInitializeDatabase();
  return count;
}

// --- the replacement ------------------------------------------------------------

bool ListingRebuild::replaceLocalDatabase(const Account& a, const Work& work) {
  Clock& clock = services_.state->services().clock();
  const std::string fresh = work.listingFolder + "/" + a.user + ".mv";
  const std::string master = work.ldbFolder + a.user + ".mv";
  std::error_code ec;

  // The locally known columns of the old rows carry over onto the listed ones.
  if (fs::is_regular_file(master, ec)) {
    // The old rows are read from a copy in the listing folder, so the account's own file is not
    // opened as a database here.
    const std::string copy = work.listingFolder + "/" + a.user + "_temp.mv";
    fs::copy_file(master, copy, fs::copy_options::overwrite_existing, ec);
    DatabaseHandle old(copy, clock);
    DatabaseHandle target(fresh, clock);
    // The copy's error is tested here too. When anything fails the rebuild goes on with the listed
    // values alone, as the carried columns are an addition and not a condition.
    if (!ec && old.openWithOutKey() && target.openWithOutKey()) {
      (void)target.executeUpdate("BEGIN");
      // Picks rows where at least one of the three columns holds something other than 'NA'. In SQL
      // a NULL is not "<>" to anything, so a row with only NULL and 'NA' in them is left out.
      ResultSet rows = old.executeQuery(
          "SELECT FILEPATH, FILE_LMD, FILE_SIZE, BKSET_LMD, SYNC_DATE FROM FILE_TABLE WHERE ENC_PSWD <> 'NA' OR "
          "BKSET_LMD <> 'NA' OR SYNC_DATE <> 'NA'");
      std::int64_t carried = 0;
      while (rows.next()) {
        // A NULL size stays NULL; read as a number it would turn into 0.
        const SqlValue size = rows.isNull(2) ? SqlValue() : SqlValue(rows.real(2));
        // An update and not an insert: an old path the server no longer lists matches no row and
        // does not come back.
        if (target.executeUpdate(
                "UPDATE FILE_TABLE SET FILE_LMD = ?, FILE_SIZE = ?, BKSET_LMD = ?, SYNC_DATE = ? WHERE FILEPATH = ?",
                {SqlValue(rows.text(1)), size, SqlValue(rows.text(3)), SqlValue(rows.text(4)), SqlValue(rows.text(0))}))
          ++carried;
      }
      (void)target.executeUpdate("COMMIT");
      daemonTrace("Rebuild of " + a.user + ": local columns of " + std::to_string(carried) + " rows carried over");
    } else {
      daemonTrace("Rebuild of " + a.user + ": the old database could not be read; nothing carried over");
    }
  }

  // The new database must be whole before it takes the old one's place.
  {
    // The block ends the life of the handle and its results before the file is copied below.
    DatabaseHandle check(fresh, clock);
    if (!check.openWithOutKey()) return false;
    ResultSet integrity = check.executeQuery("PRAGMA integrity_check");
    // SQLite answers the check with a single row "ok" when it finds nothing wrong; otherwise the
    // rows describe the damage.
    const bool whole = integrity.next() && integrity.text(0) == "ok";
    ResultSet count = check.executeQuery("SELECT COUNT(*) FROM FILE_TABLE");
    if (!whole || !count.next() || count.int64(0) <= 0) {
      daemonTrace("Rebuild of " + a.user + ": the new database failed its check; the local database stays");
      return false;
    }
  }
  fs::create_directories(work.ldbFolder, ec);
  // The copy is staged in the account's own folder so that the rename stays on one file system,
  // where it replaces the old file in a single step.
  const std::string staged = work.ldbFolder + "." + a.user + ".mv.new";
  fs::remove(staged, ec);
  fs::copy_file(fresh, staged, ec);
  // Synced before the rename: otherwise a crash could leave the database's name on a file whose
  // contents never reached the disk.
  if (ec || !syncFile(staged, O_RDONLY)) {
    fs::remove(staged, ec);
    daemonTrace("Rebuild of " + a.user + ": the new database could not be placed; the local database stays");
    return false;
  }
  // From here a reader opening the name finds either the old database or the new one. The folder
  // is synced afterwards so the rename itself lasts; a failure there is ignored, as the new
  // database is already in place.
  fs::rename(staged, master, ec);
  if (ec) {
    fs::remove(staged, ec);
    return false;
  }
  (void)syncFile(work.ldbFolder, O_RDONLY | O_DIRECTORY);

  LDBSharedState& state = *services_.state;
  // Recorded only once the new database is in place, so a failed replacement does not mark the
  // listing as done.
  state.setDetailForUser(a.user, Value(true), "Is listing done for recalculate");
  state.setDetailForUser(a.user, Value(ldbdates::loginDate(clock)), "Login Date");
  return true;
}

void ListingRebuild::deleteListingFilesFromLDB(const Account& a) {
  // The listing files themselves are no files of the account: pending
  // deletions, merged with the account's other pending changes.
  TSDatabaseWrapper pending(services_.state->services().clock());
  std::string error;
  // This is the account's own folder, not the listing folder. If the database cannot be opened,
  // the method only reports it, and the finished replacement still counts.
  if (!pending.initializeDatabaseAtPath(standardizePath(services_.state->files().ldbFolder(a.user)), a.user, 0, &error)) {
    daemonTrace("Rebuild of " + a.user + ": no pending database: " + error);
    return;
  }
  pending.beginTransaction();
  // The names get a leading "/" and the same stored form as ListingWriter::add() gives the listed
  // paths, so both describe the same files.
  for (const char* name : {kFinalListing, kFirstListing})
    (void)pending.deleteRecord(services_.forms->ldbAutosyncPathWithString(std::string("/") + name, false), false, 0, &error);
  pending.commitTransaction();
  pending.unInitializeDatabase();
}

}  // namespace tarsel
