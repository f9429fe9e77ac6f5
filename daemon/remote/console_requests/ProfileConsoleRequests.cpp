/*
 * Turns a console request into files in the profile's home and an operation start queued on the
 * main queue. Both restore entry points meet in startRestore, which checks the request, stores the
 * location, records the kind of restore, has saveDataToDisk write the set, and ends in
 * restoreFromServerDedupDict and performAction. That order matters: the later steps read the kind
 * from the guarded members and the location from the RestorePath file instead of taking them as
 * parameters. Work on the home begins with profile(), and without a profile nothing is written.
 * The mutex covers just the copying of state, not file work or queueing.
 */
#include "daemon/remote/console_requests/ProfileConsoleRequests.h"

#include <sys/stat.h>

#include <climits>
#include <stdexcept>
#include <utility>

#include <pugixml.hpp>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/operations/RequestPaths.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/protocol/ServerType.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {

namespace {

constexpr std::size_t kMaxRestorePathBytes = 64 * 1024;
// "SnapShotEndDate" is seconds; the pipeline takes microseconds.
constexpr std::int64_t kMicroseconds = 1000000;

// Cuts at CR LF only, so a lone LF stays inside its line. Empty lines are dropped: "a\r\n\r\nb"
// gives "a" and "b", and an empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The bound includes size() because a text ending in CR LF leaves at there. substr is still
  // valid at that position and gives an empty line, which is dropped.
  while (at <= text.size()) {
    const std::size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return lines;
}

std::string withoutBackslashes(const std::string& path) {
  std::string out;
  for (char c : path)
    if (c != '\\') out.push_back(c);
  return out;
}

// Takes an integer value or a string made of decimal digits only. A sign, a blank or an empty
// string gives none, which the caller treats as a refusal.
std::optional<std::int64_t> integerOf(const Value* v) {
  if (!v) return std::nullopt;
  if (v->isInteger()) return v->integer();
  if (v->isString()) {
    const std::string& s = v->string();
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

}  // namespace

ProfileConsoleRequests::ProfileConsoleRequests(Services services, Channel channel)
    : services_(std::move(services)), channel_(std::move(channel)) {
  if (!services_.registry) throw std::invalid_argument("ProfileConsoleRequests needs the user registry");
  if (!services_.accounts) throw std::invalid_argument("ProfileConsoleRequests needs the machine's accounts");
  if (!services_.mainQueue) throw std::invalid_argument("ProfileConsoleRequests needs the daemon's main queue");
}

ProfileConsoleRequests::Factory ProfileConsoleRequests::factory(Services services) {
  // Built once here so that a missing service shows at start-up, not at the first request.
  ProfileConsoleRequests checked(services, Channel{});
  // The lambda keeps its own copy of the services and hands a copy to each channel's object, so
  // those objects share the services behind the pointers but not their restore state.
  return [services = std::move(services)](const Channel& channel) -> std::shared_ptr<ConsoleOperationRequests> {
    return std::make_shared<ProfileConsoleRequests>(services, channel);
  };
}

// Both names are checked before use because the account name is filled into paths below the home,
// where a separator would lead elsewhere. Only the profile name is looked up as a machine user;
// its home and ids decide where files go and with whose rights.
std::optional<ProfileConsoleRequests::Profile> ProfileConsoleRequests::profile() const {
  if (!UserFiles::isNameComponent(channel_.profileName) || !UserFiles::isNameComponent(channel_.userName))
    return std::nullopt;
  const auto entry = services_.accounts->byName(channel_.profileName);
  // Root's home is never a profile's.
  if (!entry || entry->uid == 0 || entry->home.empty()) return std::nullopt;
  return Profile{entry->home, entry->uid, entry->gid};
}

std::string ProfileConsoleRequests::userFolder(const Profile& p) const {
  return fillPlaceholders(MVLocalizedString("UserFolder"), {p.home, channel_.userName});
}

// Fills in the home first and the account second, so the text stored under a key has to take its
// placeholders in that order.
std::string ProfileConsoleRequests::keyPath(const Profile& p, const char* key) const {
  return fillPlaceholders(MVLocalizedString(key), {p.home, channel_.userName});
}

// Trailing line ends are taken off, so a file saved with a final newline gives the same path. An
// empty file gives an empty string, not none, and a leading "~" is left for the caller to expand.
std::optional<std::string> ProfileConsoleRequests::storedRestorePath(const Profile& p) const {
  auto text = ProfileFiles(p.uid, p.gid, channel_.profileName).read(userFolder(p) + "/RestorePath", kMaxRestorePathBytes);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

bool ProfileConsoleRequests::acceptLocation(const Profile& p, const std::string& location) const {
  std::string path = location;
  // Only "~" alone or "~/..." means the profile's home: with the home /Users/ann, "~/Back" becomes
  // /Users/ann/Back, while "~bob/Back" stays as it is.
  if (path == "~" || path.rfind("~/", 0) == 0) path = p.home + path.substr(1);
  // The deepest folder that exists must be the user's to write in, in the
  // home or on a volume; the missing rest is made at the restore, as the user.
  std::string existing = path;
  // Climbs until something exists: for /Volumes/D/a/b with only /Volumes/D present it drops "b",
  // then "a", and stops. lstat also counts a dangling link as existing, so the link itself goes to
  // the check below instead of being skipped as a missing part.
  while (existing.size() > 1) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    const auto slash = existing.rfind('/');
    if (slash == std::string::npos) break;
    const std::string part = existing.substr(slash + 1);
    // A ".." in the missing part would be cut off here and so never reach the check, yet it would
    // take effect once the folders are made.
    if (part == "..") return false;
    // Cutting at the first character would leave an empty string, so the root is kept as "/", and
    // the loop then ends on its length test.
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  // Without the machine service the list holds the home alone, so every location on a volume
  // outside it is refused.
  std::vector<std::string> roots{p.home};
  if (services_.machine)
    for (auto& v : services_.machine->volumes()) roots.push_back(v);
  auto resolved = resolveRequestPath(existing, roots, p.uid, p.gid, false);
  if (!resolved) remoteTrace("Restore location refused for User: " + channel_.userName + " Profile: " +
                             channel_.profileName + ": " + resolved.status().message());
  return resolved.isOk();
}

// Nothing is written before the location has been accepted, so a refused path leaves the stored
// one in place. The file receives the path without backslashes but with its "~" unexpanded.
bool ProfileConsoleRequests::setRestoreDestinationPath(const std::string& given) {
  const std::string path = withoutBackslashes(given);
  const auto p = profile();
  // The file holds a single path, and storedRestorePath strips line ends when reading, so a path
  // containing one would not come back unchanged. The explicit length 3 is needed because the
  // searched set contains a NUL, which would otherwise end the literal.
  if (!p || path.empty() || path.find_first_of(std::string("\n\r\0", 3)) != std::string::npos ||
      !acceptLocation(*p, path))
    return false;
  const ProfileFiles files(p->uid, p->gid, channel_.profileName);
  // The account's folder may not exist yet, and the file is written directly into it, so the
  // folder has to come first.
  if (Status s = files.makeFolders(userFolder(*p)); !s) return false;
  if (Status s = files.writeAtomically(userFolder(*p) + "/RestorePath", path); !s) {
    remoteTrace("RestorePath not written: " + s.message());
    return false;
  }
  return true;
}

// With no usable profile or no stored location the answer keeps its shape and carries an empty
// path, so the console gets an answer in either case.
Value ProfileConsoleRequests::getRemoteDestinationPath() {
  std::string path;
  if (const auto p = profile())
    if (auto stored = storedRestorePath(*p)) {
      path = *stored;
      if (path == "~" || path.rfind("~/", 0) == 0) path = p->home + path.substr(1);
    }
  if (channel_.webSocket) return Value::makeDictionary({{"path", Value(path)}});
  // The path is escaped because it stands inside a quoted attribute, where a quote or an ampersand
  // in a folder name would break the element.
  return Value("<item cmd=\"setpath\" path=\"" + stringByEncodingXMLEntities(path) + "\"/>");
}

// Takes the data by value and sets both names itself, so the message goes out with the channel's
// account and profile whatever the caller filled in.
void ProfileConsoleRequests::tellDesktop(Value data) const {
  if (!services_.messages) return;
  data.set("profile", Value(channel_.profileName));
  data.set("UserName", Value(channel_.userName));
  services_.messages->toClientOfProfile(
      Value::makeDictionary({{"type", Value("RemoteManage")}, {"data", std::move(data)}}), 100, channel_.profileName,
      channel_.userName);
}

// The remembered drive changes and the desktop is told only after the file has been written; a
// refused path changes neither.
void ProfileConsoleRequests::setRestoreLocation(const std::string& path) {
  if (!setRestoreDestinationPath(path)) return;
  {
    MutexLock lock(mu_);
    currentLocalDrive_ = withoutBackslashes(path);
  }
  tellDesktop(Value::makeDictionary({{"ChannelType", Value("RestoreChannel")}}));
}

// The default parse flags would turn the line ends inside the attribute into blanks, and
// splitLines would then see one long line. An attribute that is present but empty gives an empty
// string, not none.
std::optional<std::string> ProfileConsoleRequests::getContentRestoreSet(const std::string& text) {
  pugi::xml_document doc;
  // Entities decoded, line ends kept as they came (the set is split at CR LF).
  if (!doc.load_string(text.c_str(), pugi::parse_minimal | pugi::parse_escapes)) return std::nullopt;
  const pugi::xml_node first = doc.first_child();
  const pugi::xml_attribute content = first ? first.attribute("content") : pugi::xml_attribute();
  if (!content) return std::nullopt;
  return std::string(content.value());
}

std::string ProfileConsoleRequests::wrappedDeviceId(const std::string& id) { return "5c0b" + id + "4b5z"; }

void ProfileConsoleRequests::saveEmptyDataToDisk() {
  const auto p = profile();
  if (!p) return;
  bool local;
  {
    MutexLock lock(mu_);
    local = localDiskRestore_;
  }
  const ProfileFiles files(p->uid, p->gid, channel_.profileName);
  (void)files.removeFile(keyPath(*p, local ? "LocalRestoresetPath" : "RestoresetPath"));
  (void)files.removeFile(keyPath(*p, local ? "LocalRestoreSetSizePath" : "RestoreSetSizePath"));
}

// Builds two values from the same lines: a dictionary from path to "is a file", and an array with
// one record per line. It uses the kind of restore last recorded, so startRestore has to set that
// first. The array is returned even when no file could be written, since the pipeline gets its set
// from the request.
Value ProfileConsoleRequests::saveDataToDisk(const std::vector<std::string>& lines) {
  if (lines.empty()) {
    saveEmptyDataToDisk();
    return Value::makeArray({});
  }
  bool local, snapShot;
  {
    // Both flags are copied under one lock, so the set file and the size file are chosen for the
    // same kind of restore.
    MutexLock lock(mu_);
    local = localDiskRestore_;
    snapShot = snapShotRestore_;
  }
  Value set = Value::makeDictionary({});
  Value sizes = Value::makeArray({});
  for (const std::string& line : lines) {
    // back() needs a non-empty line. splitLines guarantees that; any other caller has to do the
    // same.
    const bool folder = line.back() == '/';
    std::string path = line;
    std::string size = "0";
    std::optional<std::string> version;
    // "path:size" and "path:size:version", split from the right: only
    // trailing numbers are size and version, so a path holding ":" stays whole.
    if (!folder) {
      std::vector<std::string> numbers;
      std::string rest = line;
      // Reads at most two numbers from the right. "a:b.txt:1204:3" gives the path "a:b.txt", size
      // 1204 and version 3; "a.txt:1204" gives a size only; "x:1:2:3" keeps "x:1" as its path.
      while (numbers.size() < 2) {
        const auto colon = rest.rfind(':');
        // A colon in first position is not a separator, since cutting there would leave an empty
        // path: ":12" stays a name.
        if (colon == std::string::npos || colon == 0) break;
        const std::string tail = rest.substr(colon + 1);
        if (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos) break;
        // The scan runs right to left, so inserting at the front restores the written order, and
        // the size comes first whether or not a version follows.
        numbers.insert(numbers.begin(), tail);
        rest = rest.substr(0, colon);
      }
      path = rest;
      if (!numbers.empty()) size = numbers[0];
      if (numbers.size() == 2) version = numbers[1];
    }
    std::string name = path;
    // The record's name has no outer slashes: "/Users/ann/Docs/" becomes "Users/ann/Docs". For "/"
    // alone the name is already empty after this line, hence the test before back() below.
    if (!standardizePath(name).empty() && standardizePath(name).front() == '/' && name.front() == '/') name.erase(0, 1);
    if (!name.empty() && name.back() == '/') name.pop_back();
    Value record = Value::makeDictionary({{"FileName", Value(name)},
                                          {"FileType", Value(folder ? "Folder" : "File")},
                                          {"fileSize", Value(size)}});
    // The version is cut off the path for every kind of restore but recorded only for a
    // point-in-time one.
    if (snapShot && version) record.set("fileVersion", Value(*version));
    sizes.push(std::move(record));
    // The path is the key here, so a line given twice makes one entry in the set but two records
    // in the sizes.
    set.set(standardizePath(path), Value(!folder));
  }
  const auto p = profile();
  if (!p) return sizes;
  const ProfileFiles files(p->uid, p->gid, channel_.profileName);
  const char* setKey = local ? "LocalRestoresetPath" : snapShot ? "RestoresetPathSnapShot" : "RestoresetPath";
  const char* sizeKey = local ? "LocalRestoreSetSizePath" : snapShot ? "RestoresetSizePathSnapShot" : "RestoreSetSizePath";
  (void)files.makeFolders(userFolder(*p));
  for (const auto& [key, value] : {std::pair<const char*, const Value*>{setKey, &set}, {sizeKey, &sizes}}) {
    // A value that cannot be serialized skips its own file only; the other one is still written.
    auto bytes = serializePlist(*value);
    if (!bytes) continue;
    if (Status s = files.writeAtomically(keyPath(*p, key), bytes.value()); !s)
      remoteTrace(std::string("Restore set file not written (") + key + "): " + s.message());
  }
  return sizes;
}

void ProfileConsoleRequests::startOnlineRestoreWithInfo(const Value& request, const std::optional<std::string>& text) {
  startRestore(request, text, false);
}

void ProfileConsoleRequests::startLocalRestoreWithInfo(const Value& request, const std::optional<std::string>& text) {
  startRestore(request, text, true);
}

// Every refusal comes before the recorded state changes, so a refused request leaves the kind, end
// date and drive of the previous one. The set comes from the XML text when there is one, else from
// the request's "content" string.
void ProfileConsoleRequests::startRestore(const Value& request, const std::optional<std::string>& text, bool local) {
  if (!request.isDictionary()) {
    remoteTrace("Restore request refused: not a dictionary. \t\t\tbrowser: " + channel_.browserId);
    return;
  }
  // A local restore is never a point-in-time one, whatever the request says, so the two flags are
  // not both set.
  const bool snapShot = !local && request.boolFor("IsSnapShotRestore");
  std::optional<std::string> endDate;
  if (!local && request.get("SnapShotEndDate")) {
    const auto seconds = integerOf(request.get("SnapShotEndDate"));
    // The upper bound keeps the multiplication below within 64 bits: 9223372036854 seconds is the
    // largest value that passes. An accepted 1700000000 becomes "1700000000000000".
    if (!seconds || *seconds < 0 || *seconds > LLONG_MAX / kMicroseconds) {
      remoteTrace("Restore request refused: SnapShotEndDate out of range. \t\t\tbrowser: " + channel_.browserId +
                  " User: " + channel_.userName + " Profile: " + channel_.profileName);
      return;
    }
    endDate = std::to_string(*seconds * kMicroseconds);
  }
  // A request without a path is no error: the location saved earlier stays in the file and is read
  // back when the start is built.
  if (const Value* path = request.get("path"); path && path->isString()) {
    if (!setRestoreDestinationPath(path->string())) {
      remoteTrace("Restore request refused: the restore location. \t\t\tbrowser: " + channel_.browserId +
                  " User: " + channel_.userName + " Profile: " + channel_.profileName);
      return;
    }
  }
  {
    // Recorded before saveDataToDisk runs, because that picks its file names by these flags.
    MutexLock lock(mu_);
    localDiskRestore_ = local;
    snapShotRestore_ = snapShot;
    if (endDate) snapShotEndDate_ = *endDate;
    if (const Value* path = request.get("path")) currentLocalDrive_ = withoutBackslashes(path->asString());
  }
  std::string content;
  // Text that does not parse or has no "content" counts as empty content, which saveDataToDisk
  // handles as an empty set.
  if (text) content = getContentRestoreSet(*text).value_or("");
  else content = request.stringFor("content");
  const Value sizes = saveDataToDisk(splitLines(content));

  std::optional<Value> computer;
  const Value* device = request.get("device_id");
  const Value* nick = request.get("nick_name");
  // A computer is named only when both its id and its name came along. A local restore passes the
  // id as given; an online one wraps it, and only for account types 1 and 2. In the other cases
  // the start carries no computer.
  if (device && nick) {
    if (local) {
      computer = Value::makeDictionary({{"device_id", Value(device->asString())}, {"nick_name", Value(nick->asString())}});
    } else {
      const auto type = services_.registry->typeOfUser(channel_.userName);
      if (type == 1 || type == 2)
        computer = Value::makeDictionary(
            {{"device_id", Value(wrappedDeviceId(device->asString()))}, {"nick_name", Value(nick->asString())}});
    }
  }
  restoreFromServerDedupDict(computer, sizes);
  remoteTrace(std::string(local ? "Local Restore . " : "Online Restore . ") + "\t\t\tbrowser: " + channel_.browserId +
              " User: " + channel_.userName + " Profile: " + channel_.profileName);
}

// Tells the desktop to refresh its restore tree, then builds the start from the recorded kind, the
// stored location and the given set. The computer's id and name go into both the notice and the
// start.
void ProfileConsoleRequests::restoreFromServerDedupDict(const std::optional<Value>& computer, const Value& restoreSet) {
  Value notice = Value::makeDictionary({{"ChannelType", Value("RefreshRestoreTreeView")}});
  if (computer) {
    notice.set("device_id", Value(computer->stringFor("device_id")));
    notice.set("nick_name", Value(computer->stringFor("nick_name")));
  }
  tellDesktop(std::move(notice));

  bool local, snapShot;
  std::string endDate;
  {
    MutexLock lock(mu_);
    local = localDiskRestore_;
    snapShot = snapShotRestore_;
    endDate = snapShotEndDate_;
  }
  OperationStartRequest details;
  details.operationType = local ? LocalRestore : OnlineRestore;
  details.detailedType = local ? LocalRestoreOp : snapShot ? OnlineRestoreSnapShotOp : OnlineRestoreOp;
  details.startType = InteractiveStartType;
  OperationRequestData& data = details.mutableData();
  // Reading the location back from the file lets a request without a path use the one set earlier.
  // With nothing stored the field keeps its default.
  if (const auto p = profile())
    if (auto location = storedRestorePath(*p)) data.restoreLocation = *location;
  if (computer) {
    data.nickName = computer->stringFor("nick_name");
    data.deviceID = computer->stringFor("device_id");
    if (snapShot) data.snapShotEndDate = endDate;
  }
  // The restore manager takes the set from the request before any file.
  if (restoreSet.isArray() && restoreSet.size() > 0)
    data.restoreSetDictionary = Value::makeDictionary({{request_keys::kRestoreSetSize, restoreSet}});
  performAction(Action::Start, std::move(details));
}

// Completes a request of any action and queues it; restores end here too. Account, profile, server
// type and the remote mark are overwritten, so details built by a caller cannot act for somebody
// else.
void ProfileConsoleRequests::performAction(Action action, OperationStartRequest request) {
  // A plain cast, so the console's Action values have to stay numerically equal to those of
  // OperationAction.
  request.action = static_cast<OperationAction>(action);
  // The channel's account and profile, whatever the details name.
  request.userName = channel_.userName;
  request.profileName = channel_.profileName;
  request.serverType =
      serverTypeForAccount(services_.registry->typeOfUser(channel_.userName), ServerTypeRequester::RemoteManagement);
  request.mutableData().isRemoteAction = true;
  // Only starts are checked for completeness, and only after the fields above are filled in. Other
  // actions are queued without this check.
  if (request.actionType() == EStartAction)
    if (Status complete = request.checkStart(); !complete.isOk()) {
      remoteTrace("Remote operation request refused: " + complete.message() + " User: " + channel_.userName +
                  " Profile: " + channel_.profileName);
      return;
    }
  // Captures the weak pointer and the request but not this object, so the channel may be gone by
  // the time the block runs. Whether the operations still exist is decided there, on the main
  // queue.
  services_.mainQueue->async([operations = services_.operations, request = std::move(request)] {
    if (auto pipeline = operations.lock()) pipeline->receivedCoreOperationMessageWithDetails(request);
    else remoteTrace("Remote operation request dropped: the operations are gone");
  });
}

bool ProfileConsoleRequests::sendErrorReportClient(const Value& request) {
  if (!services_.errorReport) {
    remoteTrace("Error report not sent: not part of this daemon. User: " + channel_.userName);
    return false;
  }
  // Works on a copy, with the channel's names replacing any in the request. The key is "userName"
  // here, as the report reads it, and not the "UserName" of the desktop messages.
  Value completed = request.isDictionary() ? request : Value::makeDictionary({});
  completed.set("profile", Value(channel_.profileName));
  completed.set("userName", Value(channel_.userName));
  return services_.errorReport->sendErrorReportServer(completed);
}

std::string ProfileConsoleRequests::snapShotEndDate() const {
  MutexLock lock(mu_);
  return snapShotEndDate_;
}

std::string ProfileConsoleRequests::currentLocalDrive() const {
  MutexLock lock(mu_);
  return currentLocalDrive_;
}

}  // namespace tarsel::remote
