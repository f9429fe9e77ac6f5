#pragma once
// DatabaseHandle: one open SQLite connection (SQLCipher build) with the
// operations the daemon's databases need: updates and queries with positional
// or named parameters, statements prepared once per text and reused, exclusive
// transactions, save points, a busy handler that retries for a set time
// measured on the Clock, and the keyed and unkeyed opens.
//
// A database named by an absolute path opens through a descriptor of its
// folder, taken at the open and held while the connection is open; a name
// "/proc/self/fd/<N>/<file>" (a folder the caller opened and checked) is used
// as given. With Folder::WithoutLinks the folder is reached by a walk from
// "/" that refuses a link at any component. Either way the database and the
// files SQLite keeps beside it
// ("-journal", "-wal", "-shm") are refused when their name is a link, a
// second name of another file or not a regular file: the open then fails
// with 14 (cannot open). The folders above are the caller's to check.
//
// Thread safety: none of its own. One thread at a time; DatabaseQueue and
// DatabasePool hand a handle to one block at a time.
//
// Failures never throw: updates return false, queries an empty or invalid
// ResultSet; lastErrorCode()/lastErrorMessage() tell why (0 / "" after a
// success). Error codes are SQLite's primary codes (5 busy, 6 locked,
// 14 cannot open, 19 constraint, 26 not a database).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/database/sqlite/ResultSet.h"
#include "daemon/database/sqlite/SqlValue.h"
#include "daemon/database/sqlite/Statement.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/runtime/Clock.h"

struct sqlite3;

namespace tarsel {

// The name that opens the database `file` (one path component) in the folder
// open at `folder` through that descriptor, as the class above describes.
std::string databaseNameInFolder(int folder, std::string_view file);

class DatabaseHandle {
 public:
  // SQLite's own open flag values.
  static constexpr int kOpenReadOnly = 0x01;
  static constexpr int kOpenReadWrite = 0x02;
  static constexpr int kOpenCreate = 0x04;

  // How the folder of an absolute path is opened: as named (the folders above
  // were checked by whoever named it), or by a walk from "/" that refuses a
  // link at every component (a folder on a drive or in a user's folder).
  enum class Folder { AsNamed, WithoutLinks };

  explicit DatabaseHandle(std::string path, Clock& clock, Folder folder = Folder::AsNamed);
  ~DatabaseHandle();
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;

  // Opens read-write/create and keys the connection with the database key of
  // the settings (DatabaseKeySetting). True when the file is open, also when
  // keying failed (that is traced); false only when SQLite cannot open it.
  // True at once when already open.
  bool open();
  // The same without keying.
  bool openWithOutKey();
  // Opens with the given flags; keys with `key` when one is given.
  bool openWithFlags(int flags, const std::string* key = nullptr);
  bool close();
  bool isOpen() const { return db_ != nullptr; }

  bool setKey(std::string_view key);
  // Re-keys the open database with an empty key.
  bool removeKey();
  // "PRAGMA journal_mode = WAL;". Inside a transaction SQLite keeps the mode.
  bool setWal();
  // "PRAGMA shrink_memory;": gives the page cache back.
  bool ShrinkMemory();

  // Statements meeting a lock held by another connection retry for this long
  // (0: fail at once). Waits go through the handle's Clock.
  void setMaxBusyRetryTimeInterval(Clock::Duration interval);
  Clock::Duration maxBusyRetryTimeInterval() const { return busyRetry_; }

  bool executeUpdate(std::string_view sql, const SqlArguments& args = {});
  bool executeUpdate(std::string_view sql, const SqlNamedArguments& args);
  ResultSet executeQuery(std::string_view sql, const SqlArguments& args = {});
  ResultSet executeQuery(std::string_view sql, const SqlNamedArguments& args);
  // Several statements without parameters, run one after the other.
  bool executeStatements(std::string_view sql);

  // The cached statement for this text, reset; prepared on first use.
  // nullptr (error noted) when SQLite refuses the text.
  Statement* cachedStatement(std::string_view sql);
  // Steps a bound update statement to its end, notes the result, resets it.
  bool stepUpdate(Statement& statement);
  // Wraps a bound query statement (taken from cachedStatement) into a ResultSet.
  ResultSet resultSetFor(Statement& statement);

  bool tableExists(std::string_view tableName);

  bool beginExclusiveTransaction();   // "begin exclusive transaction"
  bool beginDeferredTransaction();    // "begin deferred transaction"
  bool commit();                      // "commit transaction"
  bool rollback();                    // "rollback transaction"
  bool isInTransaction() const;

  // Save point names are quoted as identifiers, so any text is a valid name.
  bool startSavePointWithName(std::string_view name);
  bool releaseSavePointWithName(std::string_view name);
  bool rollbackToSavePointWithName(std::string_view name);
  // Runs fn inside a save point; fn sets `rollback` to undo its work.
  bool inSavePoint(const std::function<void(bool& rollback)>& fn);

  int lastErrorCode() const { return lastErrorCode_; }
  const std::string& lastErrorMessage() const { return lastErrorMessage_; }
  bool hadError() const { return lastErrorCode_ != 0; }
  std::int64_t lastInsertRowId() const;
  int changes() const;
  const std::string& databasePath() const { return path_; }
  Clock& clock() const { return clock_; }

  // Copies this whole database into `target` with SQLite's online backup,
  // a consistent snapshot even while other connections write.
  bool backupTo(DatabaseHandle& target);

  // Records the outcome of an SQLite call made on this connection.
  void noteResult(int rc);
  sqlite3* raw() const { return db_; }

 private:
  // `copy`: SQLite keeps copies of the bytes (queries read rows later).
  bool bindAll(Statement& st, const SqlArguments& args, bool copy);
  bool bindNamed(Statement& st, const SqlNamedArguments& args, bool copy);
  std::unique_ptr<Statement> prepare(std::string_view sql);
  static int busyHandler(void* self, int count);

  std::string path_;
  Clock& clock_;
  sqlite3* db_ = nullptr;
  Folder folderCheck_;
  UniqueFd folder_;  // the database's folder, while open (absolute paths)
  Clock::Duration busyRetry_{0};
  Clock::Duration busyStart_{0};
  int lastErrorCode_ = 0;
  std::string lastErrorMessage_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

}  // namespace tarsel
