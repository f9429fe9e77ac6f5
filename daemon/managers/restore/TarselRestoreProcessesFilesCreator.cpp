/*
 * Turns the chosen files and folders of a restore into line lists for the engine and tells a
 * delegate how that ended. The restore set has to be handed over before the start, because it
 * fills the file, group and folder vectors that the start then walks. Search callbacks buffer the
 * listed paths and flush them into splitIntoLists, and each finished search starts the next one
 * until none is left and complete() runs. Two index counters remember how far that chain has come,
 * and completed_ lets complete() and searchDidCancel report a single end between them.
 */
#include "daemon/managers/restore/TarselRestoreProcessesFilesCreator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "foundation/protocol/OperationTypes.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "daemon/operations/engine/EngineCommandLine.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Trailing slashes are dropped first, so "/a/b/" gives "/a". "/a" gives "/", and a name without a
// slash gives an empty string.
std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// "/a/b/" gives "b" and "a" gives "a". For "/" alone the result is empty, because the loop keeps
// that one slash and nothing follows it.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The first half of the split path, which splitIntoLists compares between neighbouring lines. A
// path that cannot be split counts as having an empty text.
std::string snapshotText(const std::string& path) {
  auto parts = MVUtility::parentFolderAndFilePath(path);
  return parts ? (*parts)[0] : std::string();
}

// Text is read up to its first non-digit, so "12 KB" gives 12 and "abc" gives 0, the same as a
// missing value or one of another type. Reals are clamped because casting an out-of-range double
// to an integer is undefined.
std::int64_t integerOf(const Value* v) {
  if (!v) return 0;
  if (v->isInteger()) return v->integer();
  if (v->isReal()) return clampedInteger<std::int64_t>(v->real());
  if (v->isString()) return std::atoll(v->string().c_str());
  return 0;
}

// Compares whole path components: "a/../b" climbs, while "a..b" is an ordinary name and passes.
bool climbs(const std::string& name) {
  for (const auto& part : fs::path(name))
    if (part == "..") return true;
  return false;
}

}  // namespace

TarselRestoreProcessesFilesCreator::TarselRestoreProcessesFilesCreator(Services services, Account account,
                                                                       TarselRestoreSearchMaker searches,
                                                                       const Clock& clock)
    : TarselOperationProcessesFilesCreator(services),
      account_(std::move(account)),
      searches_(std::move(searches)),
      clock_(clock) {}

TarselRestoreProcessesFilesCreator::~TarselRestoreProcessesFilesCreator() = default;

// Pads the number to at least three digits: 7 gives "_MVVER007", 42 gives "_MVVER042" and 123
// gives "_MVVER123".
std::string TarselRestoreProcessesFilesCreator::versionSuffix(std::int64_t v) {
  if (v < 10) return "_MVVER00" + std::to_string(v);
  if (v < 100) return "_MVVER0" + std::to_string(v);
  return "_MVVER" + std::to_string(v);
}

// Sorting brings files of one folder together, but a deeper path can sort between them. "/a/b",
// "/a/c/d" and "/a/e" give three groups, with "/a" appearing twice, so a parent is not a unique
// key across the result.
std::vector<Value> TarselRestoreProcessesFilesCreator::parentGroups(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<Value> groups;
  std::string parent;
  Value names = Value::makeArray();
  // Closes the running group. The emptiness test matters for the first path, where no names have
  // been gathered yet, and for an empty input; every group therefore holds at least one name.
  auto flush = [&] {
    if (!names.array().empty()) groups.push_back(Value::makeDictionary({{parent, names}}));
    names = Value::makeArray();
  };
  for (const auto& p : paths) {
    const std::string dir = parentOf(p);
    if (dir != parent) {
      flush();
      parent = dir;
    }
    names.array().push_back(Value(lastComponent(p)));
  }
  // The loop flushes only when the parent changes, so the last group has to be closed here.
  flush();
  return groups;
}

bool TarselRestoreProcessesFilesCreator::isLocalRestore() const {
  auto d = operationData();
  return d && d->operationType() == LocalRestore;
}

bool TarselRestoreProcessesFilesCreator::isVersionKind() const {
  auto d = operationData();
  return d && (d->operationDetailedType() == ERestoreVersionOp || d->operationDetailedType() == ERestoreVersionTrashOp);
}

// isVersionKind() is false without operation data, so the version model is reached only when the
// operation exists.
bool TarselRestoreProcessesFilesCreator::isFileVersionRestore() const {
  auto d = operationData();
  return isVersionKind() && d->versionModel()->versionRestoreType() == 1;
}

std::string TarselRestoreProcessesFilesCreator::currentPathForSearch() const {
  MutexLock lock(mu_);
  return currentPathForSearch_;
}

// A refused name costs just that item: the error goes to the delegate and the caller carries on
// with the next name.
bool TarselRestoreProcessesFilesCreator::acceptName(const std::string& name) {
  if (!climbs(name) && name.find_first_of("\n\r") == std::string::npos) return true;
  reportItemError(fillPlaceholders("Error Info: [%@] %@ %@", {MVUtility::getSessionLogTime(clock_), name,
                                                               "Reason : The name is not a valid path"}));
  return false;
}

// Reported as a file failure, in contrast to the critical failures that complete() and
// searchDidFailWithError send.
void TarselRestoreProcessesFilesCreator::reportItemError(const std::string& description) {
  TarselOperationErrorDataModel e;
  e.setErrorDescription(description);
  e.setFailureType(TarselOperationErrorDataModel::kFailureFile);
  if (delegate()) delegate()->didEncounterFileErrorFileListCreationWithDetails(e);
}

// Loads the set, adjusts the names for the account and kind, then sorts the entries into folders
// and files. It has to run before startProcessFileCreation, which decides from these vectors
// whether a search is needed.
void TarselRestoreProcessesFilesCreator::setRestorSetWithFetchedDetailsOrFiles(const Value& given) {
  auto data = operationData();
  if (!data) return;
  const auto detailed = data->operationDetailedType();
  Value set = given;
  if (!set.isArray()) {
    // The order of the tests matters: a local restore takes its own file whatever its detailed
    // type, and both trash conditions are tried before the snapshot case.
    const char* key = "RestoreSetSizePath";
    if (isLocalRestore()) key = "LocalRestoreSetSizePath";
    else if ((detailed == OnlineRestoreTrashOp && account_.serverType == 1) || data->trashRestoreType() == 1)
      key = "RestoreSetSizePathTS";
    else if (detailed == OnlineRestoreSnapShotOp) key = "RestoresetSizePathSnapShot";
    const std::string home = services().accounts ? services().accounts->homeOf(profileName()).value_or("") : "";
    const std::string path = fillPlaceholders(MVLocalizedString(key), {home, userName()});
    struct stat st {};
    // The file lies in the user's home: a regular file, not a link.
    if (!home.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (16 << 20)) {
      auto read = readPlistFile(path);
      if (read.isOk()) set = read.value();
    }
  }
  // Entries without a textual "FileName" are dropped here, so the code below can read the name
  // unchecked. With neither an array nor a readable file the entries stay empty.
  std::vector<Value> entries;
  if (set.isArray())
    for (const auto& e : set.array())
      if (e.isDictionary() && e.get("FileName") && e.get("FileName")->isString()) entries.push_back(e);
  // Names in the local listing of these accounts begin with the server root. With the root "srv",
  // "docs/a" becomes "srv/docs/a", "/" becomes "srv", and "srv/docs/a" stays as it is. An empty
  // root is a prefix of every name, so nothing changes then.
  if (isLocalRestore() && account_.serverType == 1) {
    for (auto& e : entries) {
      const std::string name = e.stringFor("FileName");
      if (name.rfind(account_.serverRoot, 0) == 0) continue;
      e.set("FileName", Value(name == "/" ? account_.serverRoot : account_.serverRoot + "/" + name));
    }
  }
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.stringFor("FileName"));
  // The operation keeps the plain names: this comes before the version suffixes are added and
  // before unacceptable names are dropped.
  data->setOperationSet(names);
  if (detailed == OnlineRestoreSnapShotOp) {
    for (auto& e : entries)
      if (e.contains("fileVersion"))
        e.set("FileName", Value(e.stringFor("FileName") + "_MVVER00" + e.get("fileVersion")->asString()));
  }
  // A single file version takes its name from the version model at the start, so it needs neither
  // vector.
  if (isFileVersionRestore()) return;
  std::vector<std::string> files;
  for (const auto& e : entries) {
    const std::string name = e.stringFor("FileName");
    if (!acceptName(name)) continue;
    if (e.stringFor("FileType") == "Folder") {
      folderRestoreSet_.push_back(name);
    } else {
      files.push_back(name);
      // A negative size is raised to 0 first, since the cast to unsigned would turn it into a huge
      // byte count.
      addConsidered(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, integerOf(e.get("fileSize")))));
    }
  }
  // A local restore looks its files up by parent folder, and searchDidReceiveData counts each
  // result. The counts made in the loop above are therefore reset, or every chosen file would be
  // counted twice.
  if (isLocalRestore() && detailed != OnlineRestoreSnapShotOp) {
    fileGroups_ = parentGroups(std::move(files));
    resetConsidered();
  } else {
    fileRestoreSet_ = std::move(files);
  }
}

void TarselRestoreProcessesFilesCreator::startProcessFileCreation() {
  writeTraceWithString("Start process file creation for Restore Process", false);
  if (isFileVersionRestore()) {
    fileVersionRestore();
    return;
  }
  // Both folder walkers increment the index before using it, so -1 makes entry 0 the first one.
  currentFolderRestoreSetIndex_ = -1;
  const bool needsSearch = !folderRestoreSet_.empty() || !fileGroups_.empty();
  // Plain online files are written without a listing, so a search is made only for folders or
  // local groups. Without a maker the pointer stays null, and the walkers report that as a
  // failure.
  if (needsSearch && searches_) searchController_ = searches_();
  if (searchController_) {
    TarselRestoreSearching::Setup setup;
    setup.isVexlo = account_.serverType != 3;
    setup.executorPath = cluPath_;
    setup.isFolderVersionRestore = isVersionKind();
    setup.folderVersion = versionForRestore_;
    setup.localSearch = isLocalRestore();
    // This is just the starting value for a local restore; startNextLocalSearch sets it again
    // before each search, to 2 for a file group and 1 for a folder.
    setup.opType = isLocalRestore() ? 1 : 0;
    searchController_->setUp(setup, this);
    searchController_->setSearchKey("/");
  }
  if (!isLocalRestore()) {
    startOnlineRestore();
    return;
  }
  writeTraceWithString("Start search for Local Restore", false);
  if (fileGroups_.empty() && folderRestoreSet_.empty()) {
    ListCreationEnd end;
    TarselOperationErrorDataModel e;
    e.setErrorDescription("Reason: There are no files to restore");
    e.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
    end.error = e;
    completed_ = true;
    if (delegate()) delegate()->didCompleteFileListCreationWithDetails(end);
    return;
  }
  // False means that nothing was started, so no callback will come to finish the job and it has to
  // be ended here.
  if (!startNextLocalSearch()) complete(false);
}

// Writes one list holding a single line and reports the end itself, without a search and without
// complete(). For version 4 of "a.txt" the line is "a.txt_MVVER004".
void TarselRestoreProcessesFilesCreator::fileVersionRestore() {
  auto version = operationData()->versionModel();
  addConsidered(1, clampedInteger<std::uint64_t>(version->mSizeinBytes()));
  const std::string line = version->fileName() + versionSuffix(version->version());
  if (!acceptName(version->fileName())) {
    complete(false);
    return;
  }
  if (!writeFileForEngineWithFileList({line}, processFilesCreatedCount(), "File")) return;
  ListCreationEnd end;
  end.statistics = CreatorStatistics{1, static_cast<std::uint64_t>(std::atoll(version->size().c_str()))};
  completed_ = true;
  if (delegate()) delegate()->didCompleteFileListCreationWithDetails(end);
}

// Files go out first, straight from the set, and the folders follow one search at a time.
void TarselRestoreProcessesFilesCreator::startOnlineRestore() {
  if (shouldStopProcessFilesCreation()) return;
  writeTraceWithString("Start Online Restore for files and search for Filtered folders", false);
  if (!fileRestoreSet_.empty()) {
    if (delegate()) delegate()->didStartEngineFileCreation();
    // The marker in front tells splitIntoLists that these lines are chosen files and not the
    // content of a searched folder; it is taken off again there.
    std::vector<std::string> lines{std::string(engine_command_line::kRootMarker)};
    lines.insert(lines.end(), fileRestoreSet_.begin(), fileRestoreSet_.end());
    fileRestoreSet_.clear();
    splitIntoLists(std::move(lines));
  }
  if (folderRestoreSet_.empty() || !startNextOnlineFolder()) complete(false);
}

// Returns false when stopped or past the last folder, and the caller then completes. True means
// that a search is running or a failure has been reported, so the caller must not complete.
bool TarselRestoreProcessesFilesCreator::startNextOnlineFolder() {
  if (shouldStopProcessFilesCreation()) return false;
  const std::int64_t next = ++currentFolderRestoreSetIndex_;
  if (next >= static_cast<std::int64_t>(folderRestoreSet_.size())) return false;
  const std::string folder = folderRestoreSet_[static_cast<std::size_t>(next)];
  if (!searchController_) {
    // No listing of server folders in this daemon: the folder cannot be restored.
    searchDidFailWithError("Folder listing is not available");
    return true;
  }
  if (delegate()) delegate()->didStartEngineFileCreation();
  {
    // Set before the search starts, because its results are cut and headed according to this
    // folder, and locked because the search's threads read it.
    MutexLock lock(mu_);
    currentPathForSearch_ = folder;
  }
  writeTraceWithString(fillPlaceholders("Restore With Path %@ | searchKey: %@", {folder + "/", ""}), false);
  if (account_.serverType == 3) {
    // These accounts split the path in two: the second half goes in as the parent folder, and both
    // halves joined by "/" form the root. If the split fails, the folder itself serves as the
    // second half.
    auto parts = MVUtility::parentFolderAndFilePath(folder + "/");
    const std::string p1 = parts ? (*parts)[0] : "", p2 = parts ? (*parts)[1] : folder;
    searchController_->setParentFolderPath(p2);
    searchController_->setPathRoot(p1 + "/" + p2);
  } else {
    searchController_->setPathRoot(folder + "/");
  }
  searchController_->setSearchKey("");
  searchController_->startSearchWithProcessLib();
  return true;
}

// Works through all file groups before the first folder, one search per call. The return value
// means the same as in startNextOnlineFolder.
bool TarselRestoreProcessesFilesCreator::startNextLocalSearch() {
  if (shouldStopProcessFilesCreation()) return false;
  if (!searchController_) {
    searchDidFailWithError("Local listing is not available");
    return true;
  }
  // The group index moves only when a group is really there, so once the groups are used up each
  // later call falls through to the folders.
  const std::int64_t group = currentFileRestoreSetIndex_ + 1;
  if (group < static_cast<std::int64_t>(fileGroups_.size())) {
    currentFileRestoreSetIndex_ = group;
    if (delegate()) delegate()->didStartEngineFileCreation();
    const Value& g = fileGroups_[static_cast<std::size_t>(group)];
    searchController_->setOpType(2);
    // Each group is a one-entry dictionary, so its first key is the parent folder.
    searchController_->setPathRoot(g.dictionary().begin()->first);
    searchController_->setSearchKey("");
    searchController_->startSearchForFiles(g);
    return true;
  }
  const std::int64_t folder = ++currentFolderRestoreSetIndex_;
  if (folder >= static_cast<std::int64_t>(folderRestoreSet_.size())) return false;
  if (delegate()) delegate()->didStartEngineFileCreation();
  searchController_->setOpType(1);
  searchController_->setPathRoot("/" + folderRestoreSet_[static_cast<std::size_t>(folder)]);
  searchController_->setSearchKey("/");
  searchController_->startLocalSearch();
  return true;
}

// The engine's source for a list is normally the parent of the searched folder: "/a/docs" gives
// "/a". A serverType 3 folder whose last component contains "BackUp_nightly." is its own source.
std::string TarselRestoreProcessesFilesCreator::firstLineFor(bool rootList) const {
  if (rootList) return std::string(engine_command_line::kRootMarker);
  if (isLocalRestore()) return "//";
  const std::string current = currentPathForSearch();
  if (account_.serverType == 3 && lastComponent(current).find("BackUp_nightly.") != std::string::npos) return current;
  return parentOf(current);
}

// Deals the lines out to two lists in turn, so five lines give lists of three and two paths. Each
// list is written when full, at the end of a snapshot group, or at the end of the input.
void TarselRestoreProcessesFilesCreator::splitIntoLists(std::vector<std::string> lines) {
  // Held for the whole split, numbering included. mu_ is taken inside it through
  // currentPathForSearch(), so a caller must not hold mu_ on entry.
  MutexLock splitLock(splitMu_);
  bool rootList = false;
  if (!lines.empty() && lines.front() == engine_command_line::kRootMarker) {
    rootList = true;
    lines.erase(lines.begin());
  }
  const bool rsync = account_.serverType == 3;
  const std::string first = firstLineFor(rootList);
  const std::string current = currentPathForSearch();
  std::vector<std::string> lists[2] = {{first}, {first}};
  std::string snapshot;
  // Writes one list and starts it again with just its first line. For rsync accounts the snapshot
  // text goes last, or "*" when there is none, as happens for every list of a searched folder.
  auto write = [&](std::vector<std::string>& list) {
    if (rsync) list.push_back(snapshot.empty() ? "*" : snapshot);
    writeFileForEngineWithFileList(list, nextProcessFilesCreatedCount(), "File");
    list = {first};
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (shouldStopProcessFilesCreation()) return;
    std::string p = lines[i];
    // Makes the path relative to the list's first line, which is the parent of the searched
    // folder. With "/a/docs" as the folder, "x/y" becomes "docs/x/y".
    if (!isLocalRestore() && !rsync && !rootList && !current.empty()) {
      std::string rest = p;
      if (auto at = rest.find(current); at != std::string::npos) rest.erase(at, current.size());
      p = lastComponent(current) + "/" + rest;
    }
    auto parts = MVUtility::parentFolderAndFilePath(p);
    const std::string part2 = parts ? (*parts)[1] : "/" + p;
    bool groupEnds = false;
    // A list has room for one snapshot text, so paths of two snapshots must not share one. Looking
    // at the next line shows where the group ends; interleaved snapshots give more lists, not
    // mixed ones.
    if (rsync && rootList) {
      snapshot = parts ? (*parts)[0] : "";
      const std::string next = i + 1 < lines.size() ? snapshotText(lines[i + 1]) : "";
      groupEnds = next != snapshot;
    } else {
      snapshot.clear();
    }
    lists[i % 2].push_back(part2);
    // The first line counts towards the limit, so a full list holds 999 paths. A size of 2 is the
    // smallest list with a path in it, which keeps bare first lines from being written.
    for (auto& list : lists)
      if (list.size() >= kLinesPerList) write(list);
      else if (groupEnds && list.size() >= 2) write(list);
  }
  if (shouldStopProcessFilesCreation()) return;
  for (auto& list : lists)
    if (list.size() >= 2) write(list);
}

// The swap empties the buffer under the lock and the writing happens after its release, so results
// can keep arriving and splitIntoLists can take mu_ itself. An empty buffer returns even for
// atLeast 0.
void TarselRestoreProcessesFilesCreator::flushBufferedLines(std::size_t atLeast) {
  std::vector<std::string> lines;
  {
    MutexLock lock(mu_);
    if (searchedFilePath_.size() < atLeast || searchedFilePath_.empty()) return;
    lines.swap(searchedFilePath_);
  }
  splitIntoLists(std::move(lines));
}

// Builds one engine line per listed file and buffers it; a batch is written out once 2000 lines
// have gathered.
void TarselRestoreProcessesFilesCreator::searchDidReceiveData(const Value& results) {
  if (shouldStopProcessFilesCreation() || !results.isArray()) return;
  const bool local = isLocalRestore();
  const bool version = isVersionKind() && versionForRestore_ > 0;
  for (const auto& r : results.array()) {
    const std::string name = r.stringFor("FileName");
    if (name.empty() || name.back() == '/') continue;
    if (!acceptName(name)) continue;
    std::string line;
    // The suffix counts from the restored version: with VersionInfo 8 and version 5 wanted, v is 3
    // and the line ends in "_MVVER003". Outside 1 to 29 the line stays without a suffix.
    const std::int64_t v = integerOf(r.get("VersionInfo")) - versionForRestore_;
    if (local) {
      const std::string folder = r.stringFor("folderID"), enc = r.stringFor("encFilename");
      if (isVersionKind())
        line = version && v >= 1 && v <= 29 ? "/" + folder + "/" + enc + versionSuffix(v) : "/" + folder + "/" + enc;
      else
        line = r.stringFor("mpcName") + "/" + folder + "/" + enc;
    } else {
      line = version && v >= 1 && v <= 29 ? name + versionSuffix(v) : name;
    }
    {
      MutexLock lock(mu_);
      searchedFilePath_.push_back(line);
    }
    addConsidered(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, integerOf(r.get("FileSize")))));
  }
  flushBufferedLines(kFlushLines);
}

void TarselRestoreProcessesFilesCreator::searchDidFinishSuccessfully() {
  if (shouldStopProcessFilesCreation()) {
    complete(true);
    return;
  }
  writeTraceWithString("Search did finish successfully", false);
  // An empty folder is reported as an item error and the restore goes on with the next one.
  if (searchController_ && searchController_->FileCount() == 0 && !isVersionKind()) {
    std::string time = MVUtility::getSessionLogTime(clock_);
    std::transform(time.begin(), time.end(), time.begin(), [](unsigned char c) { return std::toupper(c); });
    reportItemError(fillPlaceholders("Empty Folder encountered: [%@] %@", {time, searchController_->rootPath()}));
  }
  // The rest must be written before the next search starts, because that start replaces
  // currentPathForSearch_, by which these lines are cut and headed.
  flushBufferedLines(1);
  const bool more = isLocalRestore() ? startNextLocalSearch() : startNextOnlineFolder();
  if (!more) complete(true);
}

void TarselRestoreProcessesFilesCreator::searchDidCancel() {
  // Whichever of this and complete() comes first reports the end. A cancel carries the statistics
  // so far and no error, even when no file was counted.
  if (completed_.exchange(true)) return;
  ListCreationEnd end;
  end.statistics = statistics();
  if (delegate()) delegate()->didCompleteFileListCreationWithDetails(end);
}

// An error text is reported as critical and the chain of searches stops there. An empty text is
// treated like the end of a folder.
void TarselRestoreProcessesFilesCreator::searchDidFailWithError(const std::string& error) {
  if (shouldStopProcessFilesCreation()) {
    complete(true);
    return;
  }
  writeTraceWithString("Search did fail with error with error string " + error, false);
  if (!error.empty()) {
    TarselOperationErrorDataModel e;
    e.errorDescriptionForSearchFailureErrors(error);
    if (e.errorDescription().empty()) {
      // A local restore talks to no server: its search's own text is the reason.
      if (error.find("device is deleted/removed") != std::string::npos)
        e.setErrorDescription("Reason: Device deleted from account.");
      else if (isLocalRestore())
        e.setErrorDescription("Reason: " + error);
      else
        e.setErrorDescription("Reason: Unable to connect to server.");
    }
    e.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
    if (delegate()) delegate()->didEncounterFileErrorFileListCreationWithDetails(e);
    return;
  }
  // An empty error: what was found so far is still written, then the next folder.
  flushBufferedLines(1);
  const bool more = isLocalRestore() ? startNextLocalSearch() : startNextOnlineFolder();
  if (!more) complete(true);
}

// The count of considered files decides the ending: one is enough for statistics, while zero
// becomes a critical error. afterSearch affects just the trace.
void TarselRestoreProcessesFilesCreator::complete(bool afterSearch) {
  if (completed_.exchange(true)) return;
  ListCreationEnd end;
  if (totalFilesConsidered() > 0) {
    end.statistics = statistics();
  } else {
    if (afterSearch) writeTraceWithString("There are no files from search", false);
    TarselOperationErrorDataModel e;
    e.setErrorDescription("Reason: There are no files to restore");
    e.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
    end.error = e;
  }
  if (delegate()) delegate()->didCompleteFileListCreationWithDetails(end);
  if (searchController_ && isLocalRestore()) searchController_->closeFileSearchDBQuery();
}

void TarselRestoreProcessesFilesCreator::stopProcessFileCreation() {
  writeTraceWithString("Stop process file creation for Restore", false);
  TarselOperationProcessesFilesCreator::stopProcessFileCreation();
  // A restore of plain online files has no search, hence the null check.
  if (searchController_) searchController_->cancelSearch();
}

}  // namespace tarsel
