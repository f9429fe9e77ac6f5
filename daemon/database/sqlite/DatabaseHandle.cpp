#include "daemon/database/sqlite/DatabaseHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "daemon/database/DatabaseKeySetting.h"
#include "daemon/database/sqlite/FolderWalk.h"
#include "daemon/database/sqlite/SqliteApi.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

static_assert(DatabaseHandle::kOpenReadOnly == SQLITE_OPEN_READONLY);
static_assert(DatabaseHandle::kOpenReadWrite == SQLITE_OPEN_READWRITE);
static_assert(DatabaseHandle::kOpenCreate == SQLITE_OPEN_CREATE);

namespace {

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A file named "/proc/self/fd/<N>/<file>" lies in the folder the descriptor
// holds open. The default file layer would resolve that name into the
// folder's path string and open by it (and derive the journal's name from
// it): a path walked again, where a link may have taken the folder's place.
// This layer is the default one but keeps such a name as given, so the kernel
// opens the database and the journals beside it through the descriptor.
constexpr std::string_view kFolderDescriptorPrefix = "/proc/self/fd/";

bool isFolderDescriptorName(std::string_view path) { return path.rfind(kFolderDescriptorPrefix, 0) == 0; }

// A file inside a folder named through its descriptor ("/proc/self/fd/<N>/
// <file>"), as opposed to the folder itself ("/proc/self/fd/<N>", which the
// file layer opens to sync it).
bool isFileInDescriptorFolder(const char* path) {
  const std::string_view p(path);
  if (!isFolderDescriptorName(p)) return false;
  const std::size_t slash = p.find('/', kFolderDescriptorPrefix.size());
  return slash != std::string_view::npos && slash + 1 < p.size();
}

// The file layer's "open" for every file of a database named through its
// folder's descriptor: the database and each file SQLite keeps beside it
// ("-journal", "-wal", "-shm") open only when the name is no link and the
// file is a regular one with no second name. A user who can write the folder
// may plant a link (or a hard link, or a pipe that would block the open)
// under any of those names; root then neither writes nor creates where it
// leads. Other names (the folder itself, temporary files) open as before.
int openRefusingLinks(const char* path, int flags, int mode) {
  if (!isFileInDescriptorFolder(path)) return ::open(path, flags, static_cast<mode_t>(mode));
  const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int literalFullPathname(sqlite3_vfs*, const char* name, int nOut, char* out) {
  const std::size_t n = std::char_traits<char>::length(name);
  if (n + 1 > static_cast<std::size_t>(nOut)) return SQLITE_CANTOPEN;
  std::copy(name, name + n + 1, out);
  return SQLITE_OK;
}

// Registered once, before the first database opens through it. The default
// file layer's system calls are one table for the whole process: the "open"
// set here serves every connection, and passes on untouched every name that
// is not a file inside a descriptor's folder.
const char* folderDescriptorVfs() {
  static const char* const name = [] {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = "tarsel-folder-descriptor";
    vfs.xFullPathname = &literalFullPathname;
    if (!vfs.xSetSystemCall ||
        vfs.xSetSystemCall(&vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&openRefusingLinks)) != SQLITE_OK)
      return static_cast<const char*>(nullptr);
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string databaseNameInFolder(int folder, std::string_view file) {
  std::string name(kFolderDescriptorPrefix);
  name += std::to_string(folder);
  name += '/';
  name += file;
  return name;
}

DatabaseHandle::DatabaseHandle(std::string path, Clock& clock, Folder folder)
    : path_(std::move(path)), clock_(clock), folderCheck_(folder) {}

DatabaseHandle::~DatabaseHandle() { close(); }

bool DatabaseHandle::open() {
  if (db_) return true;
  const std::string key = DatabaseKeySetting::databaseKey();
  return openWithFlags(kOpenReadWrite | kOpenCreate, &key);
}

bool DatabaseHandle::openWithOutKey() {
  if (db_) return true;
  return openWithFlags(kOpenReadWrite | kOpenCreate, nullptr);
}

bool DatabaseHandle::openWithFlags(int flags, const std::string* key) {
  if (db_) return true;
  sqlite3* db = nullptr;
  // One thread at a time uses a handle (the queues hand it over): the
  // connection's own mutex would only be taken and given back on every call.
  //
  // A database named by an absolute path opens through a descriptor of its
  // folder, held for the connection's life: the database and its journals
  // stay in the folder opened here, and none of them is reached through a
  // link (openRefusingLinks). Whoever names the path answers for the folders
  // above it; a name already given through a descriptor is kept.
  const char* vfs = nullptr;
  std::string opening = path_;
  UniqueFd folder;
  const bool absolute = !path_.empty() && path_[0] == '/' && path_.back() != '/';
  if (absolute || isFolderDescriptorName(path_)) {
    if (!(vfs = folderDescriptorVfs())) {
      lastErrorCode_ = SQLITE_CANTOPEN;
      lastErrorMessage_ = "no file layer keeps the folder descriptor's name";
      return false;
    }
  }
  if (absolute && !isFolderDescriptorName(path_)) {
    folder = folderCheck_ == Folder::WithoutLinks
                 ? folderwalk::openFolder(folderOf(path_), false, O_PATH)
                 : UniqueFd(::open(folderOf(path_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
      // As SQLite says it when the folder is missing.
      lastErrorCode_ = SQLITE_CANTOPEN;
      lastErrorMessage_ = sqlite3_errstr(SQLITE_CANTOPEN);
      return false;
    }
    opening = databaseNameInFolder(folder.get(), std::string_view(path_).substr(path_.rfind('/') + 1));
  }
  const int rc = sqlite3_open_v2(opening.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    lastErrorCode_ = rc & 0xff;
    lastErrorMessage_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  folder_ = std::move(folder);
  noteResult(SQLITE_OK);
  if (busyRetry_ > Clock::Duration::zero()) sqlite3_busy_handler(db_, &DatabaseHandle::busyHandler, this);
  if (key && !setKey(*key)) {
    MVBackupProgressLogger::progressLogger().logAppInterfaceTrace(
        "SetKey Value: 0 Last error Message: " + lastErrorMessage_ +
            "  Error Code:  " + std::to_string(lastErrorCode_),
        true);
  }
  return true;
}

bool DatabaseHandle::close() {
  if (!db_) return true;
  cache_.clear();  // finalizes every cached statement
  int rc = sqlite3_close(db_);
  if (rc == SQLITE_BUSY) {
    // A statement is still open (a result set outlives the connection):
    // SQLite closes the files when it is finalized, still naming them through
    // the folder's descriptor, so that number must never name another folder.
    rc = sqlite3_close_v2(db_);
    (void)folder_.release();
  }
  db_ = nullptr;
  folder_.reset();
  return rc == SQLITE_OK;
}

bool DatabaseHandle::setKey(std::string_view key) {
  if (!db_) return false;
  const int rc = sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
  noteResult(rc);
  return rc == SQLITE_OK;
}

bool DatabaseHandle::removeKey() {
  if (!db_) return false;
  const int rc = sqlite3_rekey(db_, "", 0);
  noteResult(rc);
  return rc == SQLITE_OK;
}

bool DatabaseHandle::setWal() {
  ResultSet rs = executeQuery("PRAGMA journal_mode = WAL;");
  if (!rs.isValid()) return false;
  while (rs.next()) {
  }
  return !rs.hadError();
}

bool DatabaseHandle::ShrinkMemory() { return executeUpdate("PRAGMA shrink_memory;"); }

void DatabaseHandle::setMaxBusyRetryTimeInterval(Clock::Duration interval) {
  busyRetry_ = interval;
  if (!db_) return;
  if (interval > Clock::Duration::zero())
    sqlite3_busy_handler(db_, &DatabaseHandle::busyHandler, this);
  else
    sqlite3_busy_handler(db_, nullptr, nullptr);
}

int DatabaseHandle::busyHandler(void* self, int count) {
  auto* h = static_cast<DatabaseHandle*>(self);
  const Clock::Duration now = h->clock_.uptime();
  if (count == 0) h->busyStart_ = now;
  const Clock::Duration elapsed = now - h->busyStart_;
  if (elapsed >= h->busyRetry_) return 0;
  // Short waits first, longer ones while the lock stays taken.
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(sizeof kDelaysMs / sizeof kDelaysMs[0]);
  const Clock::Duration delay = std::chrono::milliseconds(kDelaysMs[std::min(count, kSteps - 1)]);
  h->clock_.sleepFor(std::min<Clock::Duration>(h->busyRetry_ - elapsed, delay));
  return 1;
}

void DatabaseHandle::noteResult(int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
    lastErrorCode_ = 0;
    lastErrorMessage_.clear();
    return;
  }
  lastErrorCode_ = rc & 0xff;
  lastErrorMessage_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
}

std::unique_ptr<Statement> DatabaseHandle::prepare(std::string_view sql) {
  if (!db_) {
    lastErrorCode_ = SQLITE_MISUSE;
    lastErrorMessage_ = "database is not open";
    return nullptr;
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    noteResult(rc == SQLITE_OK ? SQLITE_MISUSE : rc);
    if (stmt) sqlite3_finalize(stmt);
    return nullptr;
  }
  return std::make_unique<Statement>(stmt, std::string(sql));
}

Statement* DatabaseHandle::cachedStatement(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second.get();
  auto st = prepare(sql);
  if (!st) return nullptr;
  Statement* raw = st.get();
  cache_.emplace(std::string(sql), std::move(st));
  return raw;
}

bool DatabaseHandle::bindAll(Statement& st, const SqlArguments& args, bool copy) {
  if (st.parameterCount() != static_cast<int>(args.size())) {
    lastErrorCode_ = SQLITE_RANGE;
    lastErrorMessage_ = "the number of arguments does not match the statement's parameters";
    return false;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int rc = st.bind(static_cast<int>(i + 1), args[i], copy);
    if (rc != SQLITE_OK) {
      noteResult(rc);
      return false;
    }
  }
  return true;
}

bool DatabaseHandle::bindNamed(Statement& st, const SqlNamedArguments& args, bool copy) {
  for (const auto& [name, value] : args) {
    const int index = st.parameterIndex(name);
    if (index <= 0) {
      lastErrorCode_ = SQLITE_RANGE;
      lastErrorMessage_ = "no parameter named " + name;
      return false;
    }
    const int rc = st.bind(index, value, copy);
    if (rc != SQLITE_OK) {
      noteResult(rc);
      return false;
    }
  }
  return true;
}

bool DatabaseHandle::stepUpdate(Statement& statement) {
  int rc = statement.step();
  while (rc == SQLITE_ROW) rc = statement.step();  // a pragma or update that returns rows
  statement.reset();
  noteResult(rc);
  return rc == SQLITE_DONE || rc == SQLITE_OK;
}

ResultSet DatabaseHandle::resultSetFor(Statement& statement) {
  statement.setInUse(true);
  return ResultSet(this, &statement, nullptr);
}

bool DatabaseHandle::executeUpdate(std::string_view sql, const SqlArguments& args) {
  Statement* st = cachedStatement(sql);
  if (!st) return false;
  if (!bindAll(*st, args, false)) {
    st->reset();
    return false;
  }
  return stepUpdate(*st);
}

bool DatabaseHandle::executeUpdate(std::string_view sql, const SqlNamedArguments& args) {
  Statement* st = cachedStatement(sql);
  if (!st) return false;
  if (!bindNamed(*st, args, false)) {
    st->reset();
    return false;
  }
  return stepUpdate(*st);
}

namespace {
template <typename Args, typename Bind>
ResultSet queryWith(DatabaseHandle& db, std::string_view sql, const Args& args, Bind bind,
                    std::unique_ptr<Statement> (*prepareFn)(DatabaseHandle&, std::string_view)) {
  Statement* st = db.cachedStatement(sql);
  if (!st) return ResultSet();
  std::unique_ptr<Statement> owned;
  if (st->inUse()) {  // the same text is being read further up the stack
    owned = prepareFn(db, sql);
    if (!owned) return ResultSet();
    st = owned.get();
  }
  if (!bind(*st, args)) {
    st->reset();
    return ResultSet();
  }
  db.noteResult(0);
  st->setInUse(true);
  return ResultSet(&db, st, std::move(owned));
}
}  // namespace

ResultSet DatabaseHandle::executeQuery(std::string_view sql, const SqlArguments& args) {
  return queryWith(
      *this, sql, args, [this](Statement& st, const SqlArguments& a) { return bindAll(st, a, true); },
      [](DatabaseHandle& db, std::string_view s) { return db.prepare(s); });
}

ResultSet DatabaseHandle::executeQuery(std::string_view sql, const SqlNamedArguments& args) {
  return queryWith(
      *this, sql, args, [this](Statement& st, const SqlNamedArguments& a) { return bindNamed(st, a, true); },
      [](DatabaseHandle& db, std::string_view s) { return db.prepare(s); });
}

bool DatabaseHandle::executeStatements(std::string_view sql) {
  if (!db_) {
    lastErrorCode_ = SQLITE_MISUSE;
    lastErrorMessage_ = "database is not open";
    return false;
  }
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
  noteResult(rc);
  if (err) sqlite3_free(err);
  return rc == SQLITE_OK;
}

bool DatabaseHandle::tableExists(std::string_view tableName) {
  std::string lower(tableName);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ResultSet rs = executeQuery("select [sql] from sqlite_master where [type] = 'table' and lower(name) = ?",
                              {SqlValue(lower)});
  return rs.next();
}

bool DatabaseHandle::beginExclusiveTransaction() { return executeUpdate("begin exclusive transaction"); }
bool DatabaseHandle::beginDeferredTransaction() { return executeUpdate("begin deferred transaction"); }
bool DatabaseHandle::commit() { return executeUpdate("commit transaction"); }
bool DatabaseHandle::rollback() { return executeUpdate("rollback transaction"); }
bool DatabaseHandle::isInTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool DatabaseHandle::startSavePointWithName(std::string_view name) {
  return executeUpdate("savepoint " + quoteIdentifier(name));
}

bool DatabaseHandle::releaseSavePointWithName(std::string_view name) {
  return executeUpdate("release savepoint " + quoteIdentifier(name));
}

bool DatabaseHandle::rollbackToSavePointWithName(std::string_view name) {
  return executeUpdate("rollback transaction to savepoint " + quoteIdentifier(name));
}

bool DatabaseHandle::inSavePoint(const std::function<void(bool& rollback)>& fn) {
  static std::atomic<unsigned long> counter{0};
  const std::string name = "tarsel_savepoint_" + std::to_string(++counter);
  if (!startSavePointWithName(name)) return false;
  bool undo = false;
  fn(undo);
  bool ok = true;
  if (undo) ok = rollbackToSavePointWithName(name);
  return releaseSavePointWithName(name) && ok;
}

std::int64_t DatabaseHandle::lastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int DatabaseHandle::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

bool DatabaseHandle::backupTo(DatabaseHandle& target) {
  if (!db_ || !target.db_) {
    lastErrorCode_ = SQLITE_MISUSE;
    lastErrorMessage_ = "database is not open";
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
  if (!backup) {
    lastErrorCode_ = sqlite3_errcode(target.db_) & 0xff;
    lastErrorMessage_ = sqlite3_errmsg(target.db_);
    return false;
  }
  // Another process may hold a lock on either file: retry within the busy interval.
  const Clock::Duration start = clock_.uptime();
  int rc;
  while (true) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (clock_.uptime() - start >= busyRetry_) break;
    clock_.sleepFor(std::chrono::milliseconds(2));
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    lastErrorCode_ = rc & 0xff;
    lastErrorMessage_ = sqlite3_errstr(rc);
    return false;
  }
  noteResult(SQLITE_OK);
  return true;
}

}  // namespace tarsel
