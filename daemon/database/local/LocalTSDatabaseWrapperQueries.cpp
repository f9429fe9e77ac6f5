// The browse, search, restore, size, rename and re-index operations on a
// master database.
#include <set>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/LocalFileTables.h"
#include "daemon/database/local/LocalNames.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// A path of the request, with its leading slash.
std::string rooted(const std::string& path) { return !path.empty() && path[0] == '/' ? path : "/" + path; }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), because SQLite's substr()
// counts characters of text, not bytes. "/é/" has 4 bytes but counts as 3. renameFolder depends on
// this for names outside ASCII.
std::int64_t characterCount(const std::string& s) {
  std::int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Carries a request value over to a statement argument with its type kept. Types without a case
// here, arrays and dictionaries among them, become a default-constructed SqlValue instead of an
// error.
SqlValue sqlOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::Integer:
      return SqlValue(static_cast<long long>(v.integer()));
    case Value::Type::Real:
      return SqlValue(v.real());
    case Value::Type::Bool:
      return SqlValue(v.boolean());
    case Value::Type::String:
      return SqlValue(v.string());
    default:
      return SqlValue();
  }
}

// Accepts one name or a list of names: a lone string becomes a list of one, and a value of another
// type gives an empty list.
std::vector<std::string> stringsOf(const Value& v) {
  std::vector<std::string> out;
  if (v.isArray())
    for (const Value& item : v.array()) out.push_back(item.asString());
  else if (v.isString())
    out.push_back(v.string());
  return out;
}

}  // namespace

// Leaves db_ open on success, so a run of queries shares one handle. The probe runs just on the
// call that opened the file; when it fails the handle is closed again, so the next call probes
// anew and does not take the open handle as proof of a readable database.
bool LocalTSDatabaseWrapper::openForQuery() {
  if (!db_) return false;
  const bool wasOpen = db_->isOpen();
  if (!db_->open()) return false;
  if (wasOpen) return true;
  // A file that is not a database of ours opens, but cannot be read.
  ResultSet probe = db_->executeQuery("SELECT count(*) FROM sqlite_master");
  if (probe.next()) return true;
  // The result set belongs to db_, so it is closed before the handle beneath it.
  probe.close();
  db_->close();
  return false;
}

void LocalTSDatabaseWrapper::answer(const Value& output) {
  if (delegate_) delegate_->queryFinishedWithOutput(output);
}

// Answers with one array, subfolders first and files after them. Unlike the search methods below,
// it releases the handle, and does so before calling the delegate with the result; a failed open
// goes to queryFailedWithError instead of answer().
void LocalTSDatabaseWrapper::fetchChildrenForPath(const std::string& path) {
  if (!openForQuery()) {
    // The message is copied here because releaseHandle() comes later and db_ may be null.
    const std::string message = db_ ? db_->lastErrorMessage() : std::string("no database");
    if (delegate_) delegate_->queryFailedWithError("unable to open database");
    daemonTrace("DB Error : fetchChildrenForPath is " + message);
    releaseHandle();
    return;
  }
  LocalFileTables tables(*db_, isDedupServer_);
  // The slash is added without a test, so path comes without one: "a/b" becomes "/a/b", and an
  // empty path becomes "/".
  const std::string folder = "/" + path;
  Value out = tables.childFolders(folder);
  // Saved now because the statements of childFiles can replace the handle's last error. An error
  // from childFiles takes precedence below; either one is just traced, and the rows collected so
  // far are still sent.
  const int folderError = db_->lastErrorCode();
  Value files = tables.childFiles(folder);
  for (Value& file : files.array()) out.push(std::move(file));
  const int code = db_->lastErrorCode() ? db_->lastErrorCode() : folderError;
  if (code != 0)
    daemonTrace("DB Error : fetchChildrenForPathEND error is " + db_->lastErrorMessage() + " output " +
                out.toJson() + " ErrorCode is " + std::to_string(code));
  releaseHandle();
  answer(out);
}

void LocalTSDatabaseWrapper::searchForKeyInsidePath(const Value& request) {
  if (!openForQuery()) return;
  LocalFileTables tables(*db_, isDedupServer_);
  answer(tables.searchFiles(request.stringFor("SearchKey"), rooted(request.stringFor("PathRootForSearch"))));
}

// Handles one folder per request: the first dictionary entry maps the folder to a name or a list
// of names, and further entries are not read.
void LocalTSDatabaseWrapper::searchEncryptedNameForPaths(const Value& request) {
  if (!openForQuery()) return;
  LocalFileTables tables(*db_, isDedupServer_);
  if (!request.isDictionary() || request.dictionary().empty()) {
    answer(Value::makeArray());
    return;
  }
  // The group's folder as the restore set names it, with or without its
  // leading "/" ("//a" would name no folder).
  const auto& [folder, names] = *request.dictionary().begin();
  answer(tables.restoreRowsForNames(rooted(folder), stringsOf(names)));
}

// Looks the file up by its last component within its parent folder. The answer is an array here
// too, holding the first matching row or nothing.
void LocalTSDatabaseWrapper::searchEncryptedNameForPath(const std::string& path) {
  if (!openForQuery()) return;
  LocalFileTables tables(*db_, isDedupServer_);
  const std::string full = "/" + path;
  Value rows = tables.restoreRowsForNames(ldb::parentPath(full), {ldb::lastComponent(full)});
  Value out = Value::makeArray();
  if (rows.size() > 0) out.push(rows.at(0));
  answer(out);
}

// Each folder comes without its leading slash, which is added untested.
// searchEncryptedNameInsidePath uses rooted() and so takes both spellings.
void LocalTSDatabaseWrapper::searchEncryptedNameInsidePaths(const std::vector<std::string>& folders) {
  if (!openForQuery()) return;
  LocalFileTables tables(*db_, isDedupServer_);
  std::vector<std::string> rootedFolders;
  for (const auto& f : folders) rootedFolders.push_back("/" + f);
  answer(tables.restoreRowsInFolders(rootedFolders));
}

void LocalTSDatabaseWrapper::searchEncryptedNameInsidePath(const std::string& folderWithLeadingSlash) {
  if (!openForQuery()) return;
  LocalFileTables tables(*db_, isDedupServer_);
  answer(tables.restoreRowsInSubtree(rooted(folderWithLeadingSlash)));
}

// A request without folderVersionInfo uses 0 as the version to compare against.
void LocalTSDatabaseWrapper::searchEncryptedNameInsidePathForFolderVersion(const Value& request) {
  if (!openForQuery()) return;
  LocalFileTables tables(*db_, isDedupServer_);
  const Value* version = request.get("folderVersionInfo");
  answer(tables.restoreRowsAboveVersion(rooted(request.stringFor("RootPath")), version ? version->asInteger() : 0));
}

// Replies with a copy of the request plus the result keys, so the receiver can match the reply to
// what it asked. When the database cannot be opened, the reply holds just the error and the
// status.
void LocalTSDatabaseWrapper::getProperties(const Value& request) {
  if (!openForQuery()) {
    answer(Value::makeDictionary({{"ErrorMssg", "LDB cannot be accessed"}, {"Status", "Failure"}}));
    return;
  }
  Value out = request.isDictionary() ? request : Value::makeDictionary();
  const std::string path = rooted(request.stringFor("pathForInfo"));
  bool found = false;
  // A missing isFolder counts as false and leads to the subtree totals.
  const Value* isFolder = request.get("isFolder");
  if (isFolder && isFolder->asBool()) {
    // YES asks for one file: the row of that name in its own folder.
    ResultSet rs = db_->executeQuery(
        "SELECT FILE_SIZE, FILE_LMD FROM mvfile WHERE NAME = ? AND DIRID = (SELECT DIRID FROM mvfolder WHERE "
        "NAME = ?)",
        SqlArguments{ldb::fileName(ldb::lastComponent(path)), ldb::folderName(ldb::parentPath(path))});
    // With several matching rows the last one's values stay; with none, found stays false and the
    // status is "Failure".
    while (rs.next()) {
      out.set("fileSize", rs.text(0));
      out.set("lastModifiedDate", rs.text(1));
      found = true;
    }
  } else {
    // An aggregate without GROUP BY yields one row even when nothing matches, so an empty or
    // unknown folder reports "Success" with a count of 0, and TOTAL gives 0.0 where SUM would give
    // NULL. Rows dated kHiddenDate are left out, as are rows whose FILE_LMD is NULL, since the
    // comparison is then not true.
    const ldb::NameRange r = ldb::subtreeRange(path);
    ResultSet rs = db_->executeQuery(
        "SELECT TOTAL(mvfile.FILE_SIZE), count(*) FROM mvfile WHERE mvfile.DIRID IN (SELECT DIRID FROM mvfolder "
        "WHERE NAME >= ? AND NAME < ?) AND mvfile.FILE_LMD <> ?",
        SqlArguments{r.low, r.high, LocalFileTables::kHiddenDate});
    if (rs.next()) {
      out.set("fileSize", rs.text(0));
      out.set("FileCount", rs.text(1));
      found = true;
    }
  }
  out.set("Status", found ? "Success" : "Failure");
  answer(out);
}

// Finds the row by its old name and old folder and changes NAME alone. DIRID stays, so just the
// last component of RenamedPath matters.
void LocalTSDatabaseWrapper::renameFile(const Value& request) {
  if (!openForQuery()) return;
  const std::string from = rooted(request.stringFor("OriginalPath"));
  const std::string to = rooted(request.stringFor("RenamedPath"));
  const bool ok = db_->executeUpdate(
      "UPDATE mvfile SET NAME = ? WHERE NAME = ? AND DIRID = (SELECT DIRID FROM mvfolder WHERE NAME = ?)",
      SqlArguments{ldb::fileName(ldb::lastComponent(to)), ldb::fileName(ldb::lastComponent(from)),
       ldb::folderName(ldb::parentPath(from))});
  Value out = request.isDictionary() ? request : Value::makeDictionary();
  out.set("Status", ok ? "Success" : "Failure");
  if (!ok) out.set("ErrorDesc", "Database update failed");
  answer(out);
}

// Swaps the prefix of each name in the half-open range from.low to from.high. substr() counts from
// 1, so the kept part starts at the prefix's character count plus 1: with a prefix "/é/" of 3
// characters, "/é/b/" is cut from position 4 and keeps "b/". The byte count would start at 5 and
// lose the "b".
void LocalTSDatabaseWrapper::renameFolder(const Value& request) {
  if (!openForQuery()) return;
  const ldb::NameRange from = ldb::subtreeRange(rooted(request.stringFor("OriginalPath")));
  const ldb::NameRange to = ldb::subtreeRange(rooted(request.stringFor("RenamedPath")));
  // The folder's own row and every row below it take the new prefix.
  const bool ok = db_->executeUpdate("UPDATE mvfolder SET NAME = ? || substr(NAME, ?) WHERE NAME >= ? AND NAME < ?",
                                     SqlArguments{to.low, characterCount(from.low) + 1, from.low, from.high});
  Value out = request.isDictionary() ? request : Value::makeDictionary();
  out.set("Status", ok ? "Success" : "Failure");
  if (!ok) out.set("ErrorDesc", "Database update failed");
  answer(out);
}

// Lists files first, then visible folders. An empty optional means the database could not be
// opened, which callers can tell from an empty list.
std::optional<std::vector<std::string>> LocalTSDatabaseWrapper::getAllFilesInside(const std::string& folder) {
  if (!openForQuery()) return std::nullopt;
  LocalFileTables tables(*db_, isDedupServer_);
  std::vector<std::string> out;
  const Value files = tables.searchFiles("", rooted(folder));
  for (const Value& f : files.array()) out.push_back(f.stringFor("FileName"));
  for (auto& name : tables.visibleFoldersInSubtree(rooted(folder))) out.push_back(std::move(name));
  return out;
}

bool LocalTSDatabaseWrapper::doesFileExistOnPortable(const std::string& filePath) {
  if (!openForQuery()) return false;
  LocalFileTables tables(*db_, isDedupServer_);
  return tables.isFileVisible(rooted(filePath));
}

// Gives the first folder id found for the folder, with a slash in front; no id and an unreadable
// database both give an empty optional.
std::optional<std::string> LocalTSDatabaseWrapper::searchTimeMachineFolderForPath(const std::string& folder) {
  if (!openForQuery()) return std::nullopt;
  LocalFileTables tables(*db_, isDedupServer_);
  const auto id = tables.firstFolderIdIn(rooted(folder));
  if (!id) return std::nullopt;
  return "/" + *id;
}

// Uses a handle of its own, after releasing db_. masterFolder must end in a slash because the name
// is appended directly. A failure returns 0, like an empty database, so error is what tells them
// apart.
double LocalTSDatabaseWrapper::usedQuotaForUser(const std::string& masterFolder, const std::string& mainDBName,
                                                std::string* error) {
  releaseHandle();
  const std::string path = masterFolder + mainDBName + ".mvenc";
  DatabaseHandle db(path, *services_.clock, DatabaseHandle::Folder::WithoutLinks);
  // The existence test comes first, so a missing file is never opened; the handle may then hold no
  // message, hence the fallback text.
  if (!dbfiles::exists(path) || !db.open()) {
    if (error) *error = db.lastErrorMessage().empty() ? "unable to open database file" : db.lastErrorMessage();
    return 0;
  }
  // SQLite ignores case in table names, so mvFile is the mvfile table used elsewhere. Hidden rows
  // count here, unlike in getProperties.
  ResultSet rs = db.executeQuery("SELECT SUM(FILE_SIZE) FROM mvFile");
  const double used = rs.next() ? rs.real(0) : 0;
  rs.close();
  db.close();
  return used;
}

// A failed open, a query without rows and a real zero all return 0.
double LocalTSDatabaseWrapper::doubleForQuery(const std::string& sql, const SqlArguments& args) {
  if (!openForQuery()) return 0;
  ResultSet rs = db_->executeQuery(sql, args);
  return rs.next() ? rs.real(0) : 0;
}

int LocalTSDatabaseWrapper::intForQuery(const std::string& sql, const SqlArguments& args) {
  if (!openForQuery()) return 0;
  ResultSet rs = db_->executeQuery(sql, args);
  return rs.next() ? rs.int32(0) : 0;
}

bool LocalTSDatabaseWrapper::performUpdate(const std::string& sql, const SqlArguments& args) {
  return openForQuery() && db_->executeUpdate(sql, args);
}

// Starts a re-index: the exclusive transaction begun here stays open across the
// addFolderToDatabase and addFilesToDatabase calls until concludeReIndex commits it. Those two
// need the handle left open and do not open it themselves.
bool LocalTSDatabaseWrapper::initializeReIndex() {
  if (!openForQuery()) return false;
  (void)db_->beginExclusiveTransaction();
  LocalFileTables tables(*db_, isDedupServer_);
  (void)tables.createTables();
  (void)tables.insertRootFolder();
  return true;
}

void LocalTSDatabaseWrapper::addFolderToDatabase(const Value& folder) {
  if (!db_ || !db_->isOpen()) return;
  const std::string path = ldb::withoutTrailingSlash(folder.stringFor("FilePath"));
  // The root is skipped; insertRootFolder handles its row.
  if (path == "/" || path.empty()) return;
  std::int64_t components = 1;
  for (char c : path) components += c == '/' ? 1 : 0;
  // The level equals the number of slashes, bound as text: "/a/b" counts 3 components and gets
  // "2".
  const SqlValue level = std::to_string(components - 1);
  LocalFileTables tables(*db_, isDedupServer_);
  const Value* lmd = folder.get("FileModificationTime");
  const Value* size = folder.get("FileSize");
  (void)tables.insertFolder(ldb::folderName(path), lmd ? sqlOf(*lmd) : SqlValue(), size ? sqlOf(*size) : SqlValue(),
                            level);
  (void)tables.ensureFolderChain(ldb::parentPath(path), {}, level);
}

// The parent's folder row must be added before its files, as they are stored under its DIRID. Only
// the root has a fallback, id 1.
void LocalTSDatabaseWrapper::addFilesToDatabase(const Value& files, const std::string& parent) {
  if (!db_ || !db_->isOpen() || !files.isArray()) return;
  LocalFileTables tables(*db_, isDedupServer_);
  auto dirId = tables.folderId(parent);
  if (!dirId && (parent == "/" || parent.empty())) dirId = 1;
  if (!dirId) return;  // a folder without its row: its files have nowhere to go
  static const char* kKeys[] = {"FilePath",    "FileModificationTime", "FileSize",   "VersionNumber",
                                "folderID",    "mpcName",              "encFilename"};
  for (const Value& file : files.array()) {
    // Once all the keys are known to be present, the get() results below can be dereferenced. The
    // && also keeps contains() from being called on a non-dictionary.
    bool complete = file.isDictionary();
    for (const char* key : kKeys) complete = complete && file.contains(key);
    if (!complete) continue;
    const std::string name = file.stringFor("FilePath");
    LocalFileTables::FileRow row;
    row.dirId = *dirId;
    row.name = ldb::fileName(name);
    row.lmd = sqlOf(*file.get("FileModificationTime"));
    row.size = sqlOf(*file.get("FileSize"));
    row.version = sqlOf(*file.get("VersionNumber"));
    row.hash = LocalFileTables::kPlaceholderHash;
    row.thumb = MVUtility::isSupportedImage(name);
    row.folderId = sqlOf(*file.get("folderID"));
    row.mpc = sqlOf(*file.get("mpcName"));
    row.encName = sqlOf(*file.get("encFilename"));
    (void)tables.insertFile(row);
  }
}

// Commits the whole re-index and closes the handle but keeps the object, so a later openForQuery
// reopens and probes it.
void LocalTSDatabaseWrapper::concludeReIndex() {
  if (!db_) return;
  (void)db_->commit();
  db_->close();
}

}  // namespace tarsel
