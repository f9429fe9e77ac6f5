#include "daemon/database/server/TSServerDatabaseController.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/server/ServerDatabaseFiles.h"
#include "daemon/database/sqlite/DatabaseQueue.h"
#include "daemon/database/sqlite/ResultSet.h"
#include "daemon/database/sqlite/Statement.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// Lists of keys and checksums are bound in chunks of this many placeholders.
constexpr std::size_t kInChunk = 500;
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteConstraint = 19;

// Names are compared exactly: two files whose names differ only in letter
// case are two files here.
constexpr const char* kFolderTable =
    "CREATE table if not exists mvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null "
    "collate binary,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE "
    "char(50),MPC_NAME char(1024),UNIQUE(NAME))";
constexpr const char* kFileTableHead =
    "CREATE table if not exists mvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate binary,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT "
    "0,BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE "
    "char(80),THUMB integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 ,SEEK_ID "
    "char(50),FULLPATHSEEK_ID char(50),VERSION integer DEFAULT 0,REPO_NUMBER char(50),SAVE_TIME char(50),REF_ID "
    "char(50),SOFT_LINK char(50),foreign key (DIRID) references mvfolder (DIRID),";
constexpr const char* kAccountUnique = "UNIQUE(dirid, name, bkset_name))";
constexpr const char* kRepoUnique = "UNIQUE(dirid, name, bkset_name,HASH_VALUE))";

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stored name of a folder: "'/'" for the root, else "'<path>/'".
std::string storedFolderName(const std::string& folder) { return folder == "/" ? "'/'" : "'" + folder + "/'"; }

std::string trimQuotes(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string(); }

// The date's default text form: "2024-03-05 21:07:03 +0000".
std::string dateText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

struct LocalDetails {
  std::string lmd;
  std::int64_t size = 0;
  bool isFolder = false;
};

std::optional<LocalDetails> localDetails(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return LocalDetails{dateText(st.st_mtime), static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace

TSServerDatabaseController::TSServerDatabaseController(std::string userName, std::string profileName, Clock& clock)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      clock_(clock),
      accountBackground_("serverAccountDB", &clock),
      repoBackground_("serverRepoDB", &clock) {}

TSServerDatabaseController::~TSServerDatabaseController() { close(); }

std::string TSServerDatabaseController::accountDBPath() const {
  MutexLock lock(mu_);
  return accountDBPath_;
}

std::string TSServerDatabaseController::repoDBPath() const {
  MutexLock lock(mu_);
  return repoDBPath_;
}

void TSServerDatabaseController::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logDedupTrace(line, true);
}

std::shared_ptr<DatabaseQueue> TSServerDatabaseController::queueFor(ServerDatabaseType type) const {
  MutexLock lock(mu_);
  return type == ServerDatabaseType::Account ? accountDBQueue_ : repoDBQueue_;
}

bool TSServerDatabaseController::initializeAccountServerDatabase() { return initialize(ServerDatabaseType::Account); }
bool TSServerDatabaseController::initializeRepoServerDatabase() { return initialize(ServerDatabaseType::Repository); }

bool TSServerDatabaseController::initialize(ServerDatabaseType type) {
  const bool account = type == ServerDatabaseType::Account;
  const char* who = account ? "initializeAccountServerDatabase" : "initializeRepoServerDatabase";
  const std::string path =
      account ? ServerDatabaseFiles::accountDatabasePath(userName_) : ServerDatabaseFiles::repoDatabasePath(userName_);
  if (path.empty()) {
    trace(std::string(who) + " refused: the account name is not a single path component");
    return false;
  }
  if (Status s = ServerDatabaseFiles::ensureFolder(userName_); !s) trace(std::string(who) + " " + s.message());
  if (Status s = dbfiles::prepare(path); !s) trace(std::string(who) + " " + s.message());
  auto queue = DatabaseQueue::databaseQueueWithPath(path, clock_);
  if (!queue) {
    trace(std::string(who) + " cannot open path-" + path);
    return false;
  }
  bool fileIndex = false;
  bool folderIndex = false;
  const std::string folder = ServerDatabaseFiles::folder(userName_);
  queue->inDatabase([](DatabaseHandle& db) {
    // The folder clean-up keeps only the database and its rollback journal:
    // the file must never switch to write-ahead logging.
    (void)db.executeStatements("PRAGMA journal_mode = DELETE");
  });
  queue->inTransaction([&](DatabaseHandle& db, bool&) {
    if (db.tableExists("mvfolder")) return;
    trace(std::string(who) + " create mvfolder path-" + folder);
    if (db.executeUpdate(kFolderTable)) {
      folderIndex = db.executeUpdate("CREATE index mvfolder_indx ON mvfolder (NAME)");
    } else {
      trace(std::string(who) + " mvfolder error " + db.lastErrorMessage() + " path-" + path);
    }
    const std::string fileTable = std::string(kFileTableHead) + (account ? kAccountUnique : kRepoUnique);
    if (db.executeUpdate(fileTable)) {
      fileIndex = db.executeUpdate("CREATE index mvfile_indx ON mvfile (NAME)");
    } else {
      trace(std::string(who) + " mvfile error " + db.lastErrorMessage() + " path-" + path);
    }
    if (!db.executeUpdate("INSERT INTO mvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)",
                          {SqlValue("'/'"), SqlValue(""), SqlValue("1024"), SqlValue("0")}))
      trace(std::string(who) + "  error " + db.lastErrorMessage() + " path-" + path);
  });
  // The look-ups by content and by seek id (the sync check, the index
  // trimming) need these; a database made by the server has none, so they are
  // added to any database that lacks them. An index is no format change.
  // The content index also holds the seek id: the sync check reads only
  // those two columns, so it answers from the index without reading a row.
  // A database opened by an older build holds the content index without the
  // seek id; it is made again in the covering form. The old index goes and
  // the new one comes in one transaction: when the new one cannot be made,
  // the old one stays (a table without it makes every sync check a scan).
  //
  // Building an index sorts every row. The library keeps its temporary data
  // in memory by default, where the sort's runs are written and read back
  // through small chunks: twice the time of the same sort through a
  // temporary file (measured at a million rows: 2.5 s against 1.2 s). The
  // builds below sort through a file; the library makes it readable by its
  // owner only and unlinks it as it opens it, and this database is a plain
  // (unencrypted) file, so the sort holds nothing the file does not. The
  // default store comes back once the indexes are there.
  queue->inDatabase([](DatabaseHandle& db) { (void)db.executeStatements("PRAGMA temp_store = FILE"); });
  queue->inTransaction([&](DatabaseHandle& db, bool& rollback) {
    if (!db.tableExists("mvfile")) return;
    int contentIndexColumns = 0;
    {
      ResultSet rs = db.executeQuery("PRAGMA index_info(mvfile_hash_indx)");
      while (rs.next()) ++contentIndexColumns;
    }
    if (contentIndexColumns != 1) return;
    if (!db.executeUpdate("DROP INDEX mvfile_hash_indx") ||
        !db.executeUpdate("CREATE INDEX mvfile_hash_indx ON mvfile (HASH_VALUE, FULLPATHSEEK_ID)")) {
      trace(std::string(who) + " index error " + db.lastErrorMessage() + " path-" + path +
            " (the older content index is kept)");
      rollback = true;
    }
  });
  queue->inDatabase([&](DatabaseHandle& db) {
    if (!db.tableExists("mvfile")) {
      (void)db.executeStatements("PRAGMA temp_store = DEFAULT");
      return;
    }
    for (const char* sql : {"CREATE INDEX IF NOT EXISTS mvfile_hash_indx ON mvfile (HASH_VALUE, FULLPATHSEEK_ID)",
                            "CREATE INDEX IF NOT EXISTS mvfile_seek_indx ON mvfile (FULLPATHSEEK_ID)"})
      if (!db.executeUpdate(sql)) trace(std::string(who) + " index error " + db.lastErrorMessage() + " path-" + path);
    // The sync check looks its keys up all over the content index (about
    // 55 MB at a million files): with SQLite's default 2 MB of pages nearly
    // every look-up read a page from the file again. The pages stay up to
    // this bound while the database is open (a cap, not an allocation). It is
    // set after the indexes are built: their sort runs faster in the default
    // cache (measured: 1.0 s against 1.7 to 3 s at a million rows).
    (void)db.executeStatements("PRAGMA cache_size = -65536");
    (void)db.executeStatements("PRAGMA temp_store = DEFAULT");
  });
  trace(std::string(who) + " at Path : " + path + " mvfile creation : " + std::to_string(fileIndex) +
        " mvfolder creation : " + std::to_string(folderIndex));
  std::shared_ptr<DatabaseQueue> old;
  {
    MutexLock lock(mu_);
    (account ? accountDBPath_ : repoDBPath_) = path;
    old = std::exchange(account ? accountDBQueue_ : repoDBQueue_, queue);
  }
  if (old) old->close();
  return true;
}

// --- inserting --------------------------------------------------------------------------------

bool TSServerDatabaseController::addFilesToServerDBWithFilePathDetails(const std::vector<ServerFileRecord>& records,
                                                                       const std::string&, const std::string&,
                                                                       ServerDatabaseType type) {
  if (type != ServerDatabaseType::Account && type != ServerDatabaseType::Repository) return false;
  auto queue = queueFor(type);
  if (!queue || records.empty()) return false;
  std::atomic<bool>& stop = type == ServerDatabaseType::Account ? stopAccount_ : stopRepo_;
  bool result = false;
  // The caller waits for its batch; a batch skipped by a stop answers false.
  backgroundFor(type).sync([&] {
    if (stop.load()) return;
    queue->inTransaction([&](DatabaseHandle& db, bool&) { result = insertRecords(db, records, type); });
    queue->inDatabase([](DatabaseHandle& db) { db.ShrinkMemory(); });
  });
  return result;
}

bool TSServerDatabaseController::updateDataIntoAccountDB(const std::vector<ServerFileRecord>& records) {
  if (records.empty()) return false;
  return addFilesToServerDBWithFilePathDetails(records, profileName_, "Online", ServerDatabaseType::Account);
}

bool TSServerDatabaseController::insertRecords(DatabaseHandle& db, const std::vector<ServerFileRecord>& records,
                                               ServerDatabaseType) {
  if (records.empty()) return false;
  bool result = false;
  std::unordered_map<std::string, std::int64_t> folderIds;
  const std::string nowText = dateText(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.now())));
  for (const ServerFileRecord& r : records) {
    if (stopAccount_.load() || stopRepo_.load()) return result;
    if (r.filePath.empty() || r.filePath.front() != '/') continue;
    const std::string parent = parentOf(r.filePath);
    std::int64_t dirId = 0;
    if (auto it = folderIds.find(parent); it != folderIds.end()) {
      dirId = it->second;
    } else {
      // The missing ancestors, nearest first, up to the first one stored already.
      std::string current = r.filePath;
      for (;;) {
        current = parentOf(current);
        if (current == "/") break;
        const auto local = localDetails(current);
        const std::string lmd = local ? local->lmd : nowText;
        const std::int64_t size = local ? local->size : 1024;
        const bool ok = db.executeUpdate(
            "INSERT INTO mvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)",
            {SqlValue(storedFolderName(current)), SqlValue(lmd), SqlValue(size), SqlValue("0"), SqlValue("")});
        const int code = db.lastErrorCode();
        if (code == kSqliteBusy || code == kSqliteLocked || code == kSqliteCantOpen)
          trace("insertRecords   " + std::to_string(code) + " path-" + db.databasePath());
        if (!ok) break;
      }
      ResultSet rs = db.executeQuery("SELECT dirid FROM mvFolder WHERE NAME = ?", {SqlValue(storedFolderName(parent))});
      bool found = false;
      while (rs.next()) {
        dirId = rs.int64(0);
        found = true;
      }
      rs.close();
      if (!found) continue;
      folderIds[parent] = dirId;
    }
    const auto local = localDetails(r.filePath);
    SqlValue size("");
    if (local) size = SqlValue(r.fileSize ? *r.fileSize : local->size);
    const std::string name = "'" + lastComponent(r.filePath) + "'";
    const std::string refId = r.refId ? *r.refId : "0";
    const std::string repo = r.repoNumber ? *r.repoNumber : "NA";
    const std::string thumb = MVUtility::isSupportedImage(r.filePath) ? "1" : "0";
    bool ok = db.executeUpdate(
        "INSERT INTO mvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
        "BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED, REF_ID,VERSION,SOFT_LINK,SAVE_TIME,"
        "REPO_NUMBER) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {SqlValue(dirId), SqlValue(name), SqlValue(""), size, SqlValue(""), SqlValue("NA"), SqlValue("NA"),
         SqlValue(1), SqlValue(kBackupSetName), SqlValue(r.checksum), SqlValue(thumb), SqlValue(""),
         SqlValue(r.fullPathSeekId), SqlValue(0), SqlValue(refId), SqlValue(r.version),
         SqlValue(r.softLink ? *r.softLink : ""), SqlValue(""), SqlValue(repo)});
    if (db.lastErrorCode() == kSqliteConstraint) {
      // The row exists already: it takes this version of the file.
      SqlValue seekId;
      ResultSet rs = db.executeQuery("SELECT FULLPATHSEEK_ID FROM mvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?",
                                     {SqlValue(name), SqlValue(kBackupSetName), SqlValue(dirId)});
      while (rs.next()) seekId = rs.isNull(0) ? SqlValue() : SqlValue(rs.text(0));
      rs.close();
      ok = db.executeUpdate(
          "UPDATE mvfile SET BACKUP_STATUS = ?,VERSION = ?, HASH_VALUE = ? , SOFT_LINK = ? WHERE NAME = ? AND "
          "DIRID = ? AND FULLPATHSEEK_ID = ?",
          {SqlValue(1), SqlValue(r.version), SqlValue(r.checksum), r.softLink ? SqlValue(*r.softLink) : SqlValue(),
           SqlValue(name), SqlValue(dirId), seekId});
    }
    result = ok;
    if (const int code = db.lastErrorCode(); code != 0 && code != kSqliteConstraint)
      trace("Server DB InsertRecords Error code - " + std::to_string(code) + " Record values: " + r.filePath + " " +
            r.checksum + " " + r.fullPathSeekId);
  }
  return result;
}

// --- trimming ---------------------------------------------------------------------------------

bool TSServerDatabaseController::updateRecordsAccountDBForIndexingWithFiles(
    const std::vector<std::string>& fullPathSeekIds, const std::string&, const std::string&) {
  auto queue = queueFor(ServerDatabaseType::Account);
  if (!queue) return false;
  bool result = true;
  bool ran = false;
  accountBackground_.sync([&] {
    if (stopAccount_.load()) return;
    ran = true;
    queue->inTransaction([&](DatabaseHandle& db, bool&) {
      for (const std::string& id : fullPathSeekIds) {
        if (stopAccount_.load()) break;
        result = db.executeUpdate("DELETE FROM mvfile WHERE FULLPATHSEEK_ID = ?", {SqlValue(id)});
        if (db.lastErrorCode() != 0)
          trace("deleteFilesFromAccountFileTableWithFilePaths  error " + db.lastErrorMessage() + " for path " +
                db.databasePath());
      }
    });
    queue->inDatabase([](DatabaseHandle& db) { db.ShrinkMemory(); });
  });
  return ran && result;
}

bool TSServerDatabaseController::updateRecordsInMvfolderAndMvfileForFolderPaths(
    const std::vector<std::string>& folderPaths, const std::string&, const std::string&) {
  auto queue = queueFor(ServerDatabaseType::Account);
  if (!queue) return false;
  bool result = true;
  bool ran = false;
  accountBackground_.sync([&] {
    if (stopAccount_.load()) return;
    ran = true;
    queue->inTransaction([&](DatabaseHandle& db, bool&) {
      std::vector<std::int64_t> ids;
      for (std::size_t start = 0; start < folderPaths.size(); start += kInChunk) {
        const std::size_t n = std::min(kInChunk, folderPaths.size() - start);
        SqlArguments args;
        for (std::size_t i = 0; i < n; ++i) args.push_back(SqlValue("'" + folderPaths[start + i] + "'"));
        ResultSet rs = db.executeQuery("SELECT dirid FROM mvfolder WHERE NAME IN (" + placeholders(n) + ")", args);
        while (rs.next()) ids.push_back(rs.int64(0));
      }
      for (std::size_t start = 0; start < ids.size() && result; start += kInChunk) {
        const std::size_t n = std::min(kInChunk, ids.size() - start);
        SqlArguments args(ids.begin() + static_cast<std::ptrdiff_t>(start),
                          ids.begin() + static_cast<std::ptrdiff_t>(start + n));
        const bool files = db.executeUpdate("DELETE FROM mvfile WHERE DIRID IN (" + placeholders(n) + ")", args);
        if (!files)
          trace("fileResult deleteRecordFromMvfolderAccountFileTableWithFolderPaths  error " + db.lastErrorMessage() +
                " for path " + db.databasePath());
        const bool folders = files && db.executeUpdate("DELETE FROM mvfolder WHERE DIRID IN (" + placeholders(n) + ")", args);
        if (files && !folders)
          trace("folderResult deleteRecordFromMvfolderAccountFileTableWithFolderPaths  error " +
                db.lastErrorMessage() + " for path " + db.databasePath());
        result = files && folders;
      }
    });
  });
  return ran && result;
}

void TSServerDatabaseController::removeDeletedFilesFromAccountDBMvfile_cleanup(const std::vector<std::string>& paths,
                                                                               const std::string&,
                                                                               const std::string&) {
  accountBackground_.async([this, paths] { removeCleanedFiles(paths, std::nullopt); });
}

void TSServerDatabaseController::removeDeletedFilesFromProductionAccountDBMvfile_cleanup(
    const std::vector<std::string>& paths, const std::string&, const std::string&, const std::string& mpcName) {
  accountBackground_.async([this, paths, mpcName] { removeCleanedFiles(paths, mpcName); });
}

void TSServerDatabaseController::removeCleanedFiles(const std::vector<std::string>& paths,
                                                    const std::optional<std::string>& mpcName) {
  auto queue = queueFor(ServerDatabaseType::Account);
  if (!queue || stopAccount_.load()) return;
  const char* errorLine = mpcName ? "From accountDB deleteFilesFromFileTableWithFilePaths 1 error "
                                  : "Form accountDB deleteFilesFromFileTableWithFilePaths 1 error ";
  queue->inTransaction([&](DatabaseHandle& db, bool&) {
    for (const std::string& path : paths) {
      if (path.empty()) continue;
      if (path.back() == '/') {
        // Every folder whose stored name begins with "'<path>": the folder and
        // all below it. A prefix comparison, so "%" and "_" in names are text.
        const std::string prefix = "'" + path;
        std::string sql =
            "DELETE FROM mvfile WHERE DIRID IN (SELECT DIRID FROM mvfolder WHERE substr(NAME, 1, length(?1)) = ?1";
        SqlArguments args{SqlValue(prefix)};
        if (mpcName) {
          sql += " AND MPC_NAME = ?2) AND BKSET_NAME = ?3";
          args.push_back(SqlValue(*mpcName));
        } else {
          sql += ") AND BKSET_NAME = ?2";
        }
        args.push_back(SqlValue(kBackupSetName));
        db.executeUpdate(sql, args);
      } else {
        std::string sql = "DELETE FROM mvfile WHERE NAME = ? AND DIRID=(select DIRID  from mvfolder where NAME = ?";
        SqlArguments args{SqlValue("'" + lastComponent(path) + "'"), SqlValue(storedFolderName(parentOf(path)))};
        if (mpcName) {
          sql += " AND MPC_NAME = ?";
          args.push_back(SqlValue(*mpcName));
        }
        sql += ") AND BKSET_NAME = ?";
        args.push_back(SqlValue(kBackupSetName));
        db.executeUpdate(sql, args);
      }
      if (db.lastErrorCode() != 0) trace(errorLine + db.lastErrorMessage() + " ");
    }
  });
  if (mpcName) trace("removeDeletedFilesFromProductionAccountMvfile_cleanup for file count: " + std::to_string(paths.size()));
}

// --- reading ----------------------------------------------------------------------------------

std::vector<std::string> TSServerDatabaseController::fetchMatchedFilesFromDBWith(
    const std::string&, std::map<std::string, ChecksumRecord>& batch, const std::string&) {
  std::vector<std::string> paths;
  auto queue = queueFor(ServerDatabaseType::Account);
  if (!queue || batch.empty()) return paths;
  // Each record is one look-up of its content hash and seek id through the
  // covering content index, all in one read transaction: the statement is
  // prepared once, the answer comes from the index alone, and the file is
  // locked once per batch rather than once per key. The record's own strings
  // are bound (no copies): the batch outlives each look-up.
  std::vector<ChecksumRecord*> onServer;
  queue->inDatabase([&](DatabaseHandle& db) {
    const bool reading = db.beginDeferredTransaction();
    Statement* lookUp = db.cachedStatement("SELECT 1 FROM mvfile WHERE HASH_VALUE = ?1 AND FULLPATHSEEK_ID = ?2 LIMIT 1");
    for (auto& [key, record] : batch) {
      if (!lookUp) break;
      if (record.checksum == "NA") continue;
      int rc = lookUp->bindText(1, record.checksum);
      if (rc == 0) rc = lookUp->bindText(2, record.fullPathSeekId);
      if (rc != 0) {
        db.noteResult(rc);
        lookUp->reset();
        continue;
      }
      ResultSet rs = db.resultSetFor(*lookUp);
      if (rs.next()) onServer.push_back(&record);
    }
    if (reading) db.commit();
  });
  std::size_t rows = 0;
  for (ChecksumRecord* r : onServer) {
    if (++rows % 500 == 0) clock_.sleepFor(std::chrono::milliseconds(50));
    r->considered = 1;
    r->backupStatus = 0;
    paths.push_back(r->fileName);
  }
  return paths;
}

std::map<std::string, ServerLookupRecord> TSServerDatabaseController::lookup(DatabaseHandle& db,
                                                                             const std::vector<std::string>& checksums,
                                                                             bool withRepo, bool joined) {
  std::map<std::string, ServerLookupRecord> out;
  for (std::size_t start = 0; start < checksums.size(); start += kInChunk) {
    const std::size_t n = std::min(kInChunk, checksums.size() - start);
    SqlArguments args(checksums.begin() + static_cast<std::ptrdiff_t>(start),
                      checksums.begin() + static_cast<std::ptrdiff_t>(start + n));
    const std::string sql =
        joined ? "SELECT mvfile.NAME, mvfolder.NAME, mvfile.HASH_VALUE,mvfile.REPO_NUMBER,mvfile.VERSION FROM mvfile "
                 "INNER join accountdbmvfile.mvfile as accountdbmvfile on mvfile.FULLPATHSEEK_ID = "
                 "accountdbmvfile.FULLPATHSEEK_ID inner JOIN mvfolder on mvfile.DIRID=mvfolder.DIRID WHERE "
                 "mvfile.HASH_VALUE IN (" + placeholders(n) + ") AND mvfile.SOFT_LINK IS NOT '1' ORDER BY mvfile.FILEID"
               : "SELECT mvfile.NAME, mvfolder.NAME, mvfile.HASH_VALUE, mvfile.REPO_NUMBER,mvfile.VERSION FROM mvfile "
                 "JOIN mvfolder on mvfile.DIRID=mvfolder.DIRID WHERE HASH_VALUE IN (" + placeholders(n) +
                     ") AND mvfile.SOFT_LINK IS NOT '1' ORDER BY mvfile.FILEID";
    ResultSet rs = db.executeQuery(sql, args);
    while (rs.next()) {
      ServerLookupRecord r;
      r.filePath = trimQuotes(rs.text(1)) + trimQuotes(rs.text(0));
      r.checksum = rs.text(2);
      r.version = rs.int64(4);
      if (withRepo) r.repoNumber = rs.text(3);
      out[r.checksum] = std::move(r);
    }
  }
  return out;
}

std::map<std::string, ServerLookupRecord> TSServerDatabaseController::fetchRecordsFromAccountDBForChecksums(
    const std::vector<std::string>& checksums, const std::string&, const std::string&) {
  return plainLookup(ServerDatabaseType::Account, checksums);
}

std::map<std::string, ServerLookupRecord> TSServerDatabaseController::fetchRecordsFromRepoDBForChecksums(
    const std::vector<std::string>& checksums, const std::string&, const std::string&) {
  return plainLookup(ServerDatabaseType::Repository, checksums);
}

std::map<std::string, ServerLookupRecord> TSServerDatabaseController::plainLookup(
    ServerDatabaseType type, const std::vector<std::string>& checksums) {
  std::map<std::string, ServerLookupRecord> out;
  auto queue = queueFor(type);
  if (!queue || checksums.empty()) return out;
  queue->inDatabase([&](DatabaseHandle& db) {
    out = lookup(db, checksums, type == ServerDatabaseType::Repository, false);
  });
  return out;
}

std::map<std::string, ServerLookupRecord> TSServerDatabaseController::fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums(
    const std::vector<std::string>& checksums, const std::string&, const std::string&) {
  std::map<std::string, ServerLookupRecord> out;
  auto queue = queueFor(ServerDatabaseType::Repository);
  const std::string accountPath = ServerDatabaseFiles::accountDatabasePath(userName_);
  if (!queue || checksums.empty() || !dbfiles::exists(accountPath)) return out;
  queue->inDatabase([&](DatabaseHandle& db) {
    if (!db.executeUpdate("ATTACH DATABASE ? AS accountdbmvfile", {SqlValue(accountPath)})) {
      trace("DATABASE-ATTACH-ERROR: " + db.lastErrorMessage());
      return;
    }
    out = lookup(db, checksums, true, true);
    if (!db.executeUpdate("DETACH DATABASE accountdbmvfile")) trace("DATABASE-DETACH-ERROR: " + db.lastErrorMessage());
  });
  return out;
}

// --- life -------------------------------------------------------------------------------------

void TSServerDatabaseController::stopOperations() {
  stopAccount_.store(true);
  stopRepo_.store(true);
}

void TSServerDatabaseController::close() {
  stopOperations();
  // Whatever runs on the background queues ends first; waiting work skips.
  accountBackground_.sync([] {});
  repoBackground_.sync([] {});
  std::shared_ptr<DatabaseQueue> account;
  std::shared_ptr<DatabaseQueue> repo;
  {
    MutexLock lock(mu_);
    account = accountDBQueue_;
    repo = repoDBQueue_;
  }
  if (account) account->close();
  if (repo) repo->close();
}

}  // namespace tarsel
