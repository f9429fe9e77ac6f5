/*
 * Answers a folder request from the drive's database and turns engine listing output into stored
 * entries. startListing settles the account, its folder and the path on the caller's thread, then
 * hands the database to a thread that runs the query. The query's callback stores the children
 * under mu_, lowers the progress flag and sends the text that the delegate's flow asks for. The
 * route through vexloTaskFinished sends no reply; it adds to the stored list, which fileList()
 * copies out under the same mutex.
 */
#include "daemon/database/local/listing/VexloListingController.h"

#include <sstream>

#include "daemon/database/local/LocalFolders.h"
#include "daemon/database/local/LocalNames.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/database/local/listing/VexloFileListHandler.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace {

// Listing output lines carry `item` elements only.
constexpr int kListingColumns = 9;

// Emptiness is tested again after the erase, so "/" gives "" without popping an empty string;
// "a/b//" loses just one slash and gives "a/b/".
std::string withoutOneSlashEachEnd(std::string s) {
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// {type, name} of each child.
std::vector<std::pair<std::string, std::string>> entriesOf(const Value& children) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!children.isArray()) return out;
  for (const Value& child : children.array()) {
    const std::string type = child.stringFor("FileType") == "D" ? "d" : "f";
    out.emplace_back(type, withoutOneSlashEachEnd(ldb::lastComponent(child.stringFor("FileName"))));
  }
  return out;
}

}  // namespace

VexloListingController::VexloListingController(LocalFileDatabaseServices services) : services_(std::move(services)) {
  requireClock(services_.clock, "VexloListingController");
}

VexloListingController::~VexloListingController() {
  // Destroying a joinable std::thread ends the process, and the listing thread still calls back
  // into this object.
  if (listing_.joinable()) listing_.join();
}

Value VexloListingController::fileList() const {
  MutexLock lock(mu_);
  return fileList_;
}

// "//Photos//2020/" first shrinks to "/Photos/2020/" and then gives "Photos/2020"; "/" gives "",
// the same as "root".
std::string VexloListingController::folderToList(const std::string& rootPath) {
  if (rootPath == "root") return "";
  // Every "//" becomes "/" (a run of slashes becomes one).
  std::string p;
  p.reserve(rootPath.size());
  for (char c : rootPath)
    if (c != '/' || p.empty() || p.back() != '/') p.push_back(c);
  return withoutOneSlashEachEnd(p);
}

std::string VexloListingController::pollingReply(const Value& children) {
  std::string out;
  for (const auto& [type, name] : entriesOf(children))
    out += "<item type=\"" + type + "\" name=\"" + stringByEncodingXMLEntities(name) + "\"/>\r\n";
  return out;
}

std::string VexloListingController::socketReply(const Value& children) {
  Value out = Value::makeArray();
  for (const auto& [type, name] : entriesOf(children))
    out.push(Value::makeDictionary({{"type", type}, {"name", name}}));
  return MVUtility::getJSONstringFromObject(out);
}

void VexloListingController::reply(const std::string& text) {
  if (delegate_) delegate_->setListingResponseString(text);
}

void VexloListingController::startListing(bool) {
  // Assigning over a joinable thread would end the process, so a second call waits for the first
  // listing. The delegate must therefore not start a listing from inside its reply, which runs on
  // the very thread joined here.
  if (listing_.joinable()) listing_.join();
  std::string user;
  std::string folder;
  if (catalog_) {
    const Value name = catalog_->loginDetailForKey("Username");
    user = name.isString() && !name.string().empty() ? name.string() : catalog_->tarselUserName();
    folder = catalog_->pathForApplicationFile(77);
  }
  const bool dedup = services_.dedupFor(user);
  const std::string path = folderToList(rootPath_);
  if (dedup && !folder.empty()) {
    std::string computer = ldbfolders::computerOfDrivePath(path);
    if (computer.empty()) computer = ldbfolders::computerOfDrivePath(mpcName_);
    folder = ldbfolders::dedupFolderBeside(folder, computer);  // "" for a computer that is no name
  }
  auto database = std::make_unique<LocalTSDatabaseWrapper>(services_);
  database->setIsDedupServer(dedup);
  // The account name becomes a file name: one path component or nothing.
  if (isSinglePathComponent(user) && !folder.empty()) (void)database->initializeDatabaseAtPath(folder, user, 1);
  database->setDelegate(this);
  // Set before the thread exists: the callback clears it, and setting it later could leave it true
  // after a fast query had ended.
  listingInProgress_.store(true);
  // The thread owns the database and its own copy of the path, so a later setPathRoot does not
  // change a listing under way.
  listing_ = std::thread([database = std::move(database), path]() mutable {
    database->fetchChildrenForPath(path);
    database.reset();
  });
}

void VexloListingController::queryFinishedWithOutput(const Value& output) {
  {
    // The lock ends before the reply, so the delegate can call fileList() from there without
    // blocking on mu_. A non-array answer empties the stored list.
    MutexLock lock(mu_);
    fileList_ = output.isArray() ? output : Value::makeArray();
  }
  listingInProgress_.store(false);
  if (!output.isArray()) {
    reply("ERROR");
    return;
  }
  const bool polling = delegate_ && delegate_->shouldFollowPollingFlow();
  reply(polling ? pollingReply(output) : socketReply(output));
}

void VexloListingController::queryFailedWithError(const std::string& message) {
  MVBackupProgressLogger::progressLogger().logRemoteTrace("Remote queryFailedWithError " + message, true);
  listingInProgress_.store(false);
  reply("###");
}

void VexloListingController::vexloTaskFinished(const std::string& output, const std::string& errorText) {
  std::string lower = errorText;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("error") == std::string::npos) {
    std::vector<std::string> lines;
    // The added newline keeps the last output line and the first error line apart when the output
    // does not end in one.
    std::istringstream in(output + "\n" + errorText);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    parseListingOutput(lines);
  }
  running_ = false;
}

void VexloListingController::parseListingOutput(const std::vector<std::string>& lines) {
  // Works on a copy, so new entries follow those already stored and the parsing runs without the
  // lock.
  Value list = fileList();
  for (const std::string& line : lines) {
    VexloFileListHandler item;
    if (MVSYNCParser::ParseLineStr(line, item, kListingColumns) != MVSYNCParser::kParsed) continue;
    Value entry = Value::makeDictionary({{"FileName", rootPath_ + "/" + item.fname.value()}});
    const std::pair<const char*, const RecordField*> fields[] = {{"VersionInfo", &item.file_ver},
                                                                 {"FileSize", &item.size},
                                                                 {"FileType", &item.restype},
                                                                 {"FileModificationDate", &item.mod_time},
                                                                 {"ThumbnailStatus", &item.thumb}};
    // A field the line did not give leaves its key out of the entry instead of storing an empty
    // value.
    for (const auto& [key, field] : fields)
      if (field->isSet()) entry.set(key, field->value());
    list.push(std::move(entry));
  }
  MutexLock lock(mu_);
  fileList_ = std::move(list);
}

}  // namespace tarsel
