/*
 * Runs the transfer engine for an account to learn the state of its server-side index, and keeps
 * the result under the profile's home. The sync check has the engine write to files and creates a
 * missing LastCreateTime.txt from them. The index refresh reads the engine's direct answer and,
 * depending on the account type, either stores the index or compares rebuild times and starts a
 * database download. The remaining entry points serve daemon requests on device information,
 * countdown records, archive cleanup and backup statuses. Fields shared between calls are guarded
 * by mu_, which is not held while the engine runs.
 */
#include "daemon/enumeration/steering/ServerIndexSync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "daemon/core/local_storage/BackupSetSizeFiles.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/dedup/FileStatusAccess.h"
#include "foundation/engine/DedupFileIndexData.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnline = "Online";
// Shorter lines never reach the parser: a line of 30 bytes is skipped, one of 31 is parsed.
constexpr std::size_t kShortestIndexRecord = 31;
// Limit passed whenever a stored LastCreateTime.txt is read back; the file lies in a user's folder
// and holds a single time.
constexpr std::size_t kMaxRecreateTimeBytes = 256;
// Prefix of both engine files of the sync check, giving for example
// indexCheckDaemonStart_OutData.txt.
constexpr const char* kSyncCheckName = "indexCheckDaemonStart";

// The account's device information (root's file): {"device_id", "server_root"}.
std::optional<Value> deviceInformation(const std::string& user) {
  // The name becomes part of a path, so one that is not a single component is refused before the
  // path is built. Callers get the same nullopt for a refused name as for a dictionary that could
  // not be read.
  if (!isSinglePathComponent(user)) return std::nullopt;
  return AccountFiles::readDictionary(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {user}));
}

// A root-owned folder of mode 0700, made afresh when a link or another
// owner's entry stands in its place.
bool makePrivateFolder(const std::string& folder) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory fails S_ISDIR and is removed as a
  // link, leaving its target alone. When nothing stands there lstat fails, the block is skipped
  // and the folder is created below.
  if (::lstat(folder.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return false;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories reports no error when the directory already exists, or when a link leads to
  // one, so the entry is examined again before its mode is changed.
  if (ec || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Set explicitly because a new folder's mode depends on the umask, and a folder kept from an
  // earlier run may have another mode.
  return ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

// The clock, the registry and the spawner are demanded here, which is why the accessors below
// dereference them untested. The other services may be null, and code that uses them has to test
// them first.
ServerIndexSync::ServerIndexSync(Services services) : services_(std::move(services)) {
  requireClock(services_.clock, "ServerIndexSync");
  if (!services_.registry) throw std::invalid_argument("ServerIndexSync: no user registry");
  requireService(services_.spawner, "ServerIndexSync", "a spawner");
}

Clock& ServerIndexSync::clock() const { return *services_.clock; }
Spawner& ServerIndexSync::spawner() const { return *services_.spawner; }
UserDS& ServerIndexSync::registry() const { return *services_.registry; }

// One nullopt stands for a missing account service, a name that is not a plain component and an
// unknown home. Callers take it as nothing to do.
std::optional<std::string> ServerIndexSync::homeOf(const std::string& profile) const {
  if (!services_.accounts || !isSinglePathComponent(profile)) return std::nullopt;
  return services_.accounts->homeOf(profile);
}

// Yields the profile's uid and gid for files written into its home. Under any other effective user
// the lookup is not even made, and writeRecreateTime passes the empty result on with the write.
std::optional<std::pair<uid_t, gid_t>> ServerIndexSync::ownerOf(const std::string& profile) const {
  // Only root can give a file away.
  auto entry = services_.accounts && ::geteuid() == 0 ? services_.accounts->byName(profile) : std::nullopt;
  if (!entry) return std::nullopt;
  return std::make_pair(entry->uid, entry->gid);
}

// Drops the settings file's own name and puts the time file beside it: a settings path of /a/b/c
// would give /a/b/LastCreateTime.txt. performSyncCheck tests this path and parseIndexResponse
// writes it, so both must build it here.
std::string ServerIndexSync::syncCheckRecreateTimePath(const std::string& home, const std::string& user) const {
  const std::string settings = fillPlaceholders(MVLocalizedString("EnumerationVerifySelectionSettings"), {home, user});
  return deletingLastPathComponent(settings) + "/LastCreateTime.txt";
}

// Built from the account folder itself, with no component removed. The index refresh compares
// against this path, while the sync check uses the one above; the two are not interchangeable.
std::string ServerIndexSync::accountRecreateTimePath(const std::string& home, const std::string& user) const {
  return fillPlaceholders(MVLocalizedString("UserFolder"), {home, user}) + "/LastCreateTime.txt";
}

std::string ServerIndexSync::fileIndexPath(const std::string& home, const std::string& user) const {
  return fillPlaceholders(MVLocalizedString("FileIndexPathForDedupUser"), {home, user});
}

// The folder depends on the account alone, not on the profile, so checks of one account for
// several profiles share the same file names and have to run one after another.
std::string ServerIndexSync::syncCheckWorkFolder(const std::string& user) {
  return deletingLastPathComponent(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {user})) + "/SyncCheck";
}

std::string ServerIndexSync::proxyArgument() const {
  return daemon::ProxyController::settingsFileProxyArgument();
}

// Returns the bare port but stores the finished engine option in portNumber_. A caller therefore
// still has to turn the result into an option, as both engine runs do. Without an account service
// the port is 443. The lookup is done before the lock is taken, so mu_ covers the field alone.
std::string ServerIndexSync::enginePort(const std::string& profile) {
  const std::string port = services_.accounts ? MVUtility::getVexloSrvPort(profile, *services_.accounts) : "443";
  MutexLock lock(mu_);
  portNumber_ = engineOption(EngineOption::Port, port);
  return port;
}

bool ServerIndexSync::writeRecreateTime(const std::string& path, const std::string& time, const std::string& profile) {
  std::error_code ec;
  // The folder is deliberately a precondition and is not created here: a profile without it simply
  // gets no file. The false result matters to the index refresh, which then starts no download.
  const std::string folder = deletingLastPathComponent(path);
  if (!fs::is_directory(folder, ec)) {
    daemonTrace("LastCreateTime.txt not written: no folder " + folder);
    return false;
  }
  if (Status st = writeFileInUserFolder(path, time, 0644, ownerOf(profile)); !st) {
    daemonTrace("LastCreateTime.txt not written: " + st.message());
    return false;
  }
  return true;
}

// --- the sync check --------------------------------------------------------------------------

bool ServerIndexSync::performSyncCheck(const Value& login, const std::string& profile) {
  // Each way out returns true, so the result does not tell whether a time was found or written. An
  // early return leaves the file missing, and the next call tries again.
  const std::string user = login.stringFor("Username");
  const auto home = homeOf(profile);
  if (!home || !isSinglePathComponent(user)) return true;
  const std::string recreateTime = syncCheckRecreateTimePath(*home, user);
  dedupTrace("call performSyncCheck for creating LastCreateTime.txt");
  // Once per account and profile: the file, once there, is the check's mark.
  if (MVUtility::isFileExists(recreateTime)) return true;
  dedupTrace("LastCreateTime not exist for user : " + user + " profile " + profile);
  std::string deviceId;
  if (auto info = deviceInformation(user)) deviceId = info->stringFor("device_id");
  const std::string proxy = proxyArgument();
  // The command below takes this as a ready-made option, hence the wrapping here. enginePort has
  // also updated portNumber_ by now, even if the check ends on the next line for want of a device
  // id.
  const std::string port = engineOption(EngineOption::Port, enginePort(profile));
  if (deviceId.empty()) return true;

  // The engine's files stay in the account's root-owned folder.
  const std::string folder = syncCheckWorkFolder(user);
  if (!makePrivateFolder(folder)) {
    daemonTrace("Sync check: work folder not usable: " + folder);
    return true;
  }
  const std::string output = folder + "/" + kSyncCheckName + "_OutData.txt";
  const std::string errors = folder + "/" + kSyncCheckName + "_ErrorData.txt";
  // The key in the login record comes first; the one kept for the account is used only when
  // decryption yields nothing.
  std::string key = MervoExtension::decryptedString(login.stringFor("encpvtkey"));
  if (key.empty()) key = MVUtility::privateKeyEncodedStringForUser(user);
  // Read from the same path that getLastIndexAndUpdate stores to, so a refresh changes the index
  // that the next check sends to the engine.
  const std::string index = MVUtility::fileIndexAtPath(fileIndexPath(*home, user),
                                                       services_.accounts ? services_.accounts->byName(profile) : std::nullopt);
  TSCommandExcecuter runner(clock(), spawner());
  runner.setCommandString(MVLocalizedString(TransferEngine::kDedupExecutableKey));
  using E = EngineOption;
  runner.setCommandArguments(EngineCommand()
                                 .add({E::Encode, E::XmlOutput, E::Search, E::AppIndex})
                                 .add(E::FileIndex, index)
                                 .add(E::DeviceId, deviceId)
                                 .add(proxy)
                                 .add(E::OutputFile, output)
                                 .add(E::ErrorFile, errors)
                                 .add(E::PasswordFile, MervoExtension::decryptedString(login.stringFor("EPassword")))
                                 .add(E::PrivateKey, key)
                                 .add(port)
                                 .add(MVUtility::modifyMervoUserName(user) + "@" + login.stringFor("serverName") +
                                      "::home/"));
  runner.setVexloServerIP(login.stringFor("serverName"));
  runner.setServerIP(login.stringFor("serverIP"));
  runner.shouldShowprogress(false);
  // Neither this text nor the return value of excecute is looked at. Parsing depends only on the
  // error file being readable, whatever it contains.
  std::optional<std::string> taskError;
  (void)runner.excecute(&taskError, nullptr);
  // The error text is not judged: a usable record in the output is what counts.
  if (readUntrustedFile(errors)) parseIndexResponse(output, user, profile);
  // Both files go whether or not a time was found, so that a later check cannot take this run's
  // answer for its own. A failed removal is ignored.
  std::error_code ec;
  fs::remove(output, ec);
  fs::remove(errors, ec);
  return true;
}

void ServerIndexSync::parseIndexResponse(const std::string& outputPath, const std::string& user,
                                         const std::string& profile) {
  auto text = readUntrustedFile(outputPath);
  if (!text || text.value().empty()) return;
  // The views point into text, which must stay alive and unchanged until the search below is done.
  std::vector<std::string_view> lines;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    // A last line without a newline is kept, and a final newline adds no empty line: "a\nb" gives
    // "a" and "b", while "a\n" gives only "a".
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // The newest record is the last one that carries a rebuild time.
  std::optional<std::string> lastRecreateTime;
  // Walks from the end and stops at the first hit, so older records are not parsed once a time is
  // known. Short lines, lines the parser rejects and records with an unset or empty time are
  // passed over.
  for (auto it = lines.rbegin(); it != lines.rend() && !lastRecreateTime; ++it) {
    if (it->size() < kShortestIndexRecord) continue;
    DedupFileIndexData record;
    if (MVSYNCParser::ParseLineStr(*it, record, 0) != 0) continue;
    if (record.last_recreate_time.isSet() && !record.last_recreate_time.value().empty())
      lastRecreateTime = record.last_recreate_time.value();
  }
  if (!lastRecreateTime) return;
  const auto home = homeOf(profile);
  if (!home) return;
  const std::string path = syncCheckRecreateTimePath(*home, user);
  // Read again here because the file may have appeared while the engine was running. A time
  // already in it stays; a missing file, or one holding only blanks, is written.
  auto stored = readUntrustedFile(path, kMaxRecreateTimeBytes);
  if (stored && stored.value().find_first_not_of(" \t\r\n") != std::string::npos) return;
  dedupTrace("parseIndexResponse creating LastCreateTime.txt");
  (void)writeRecreateTime(path, *lastRecreateTime, profile);
}

void ServerIndexSync::callForPerformSyncCheck(const Value& details) {
  const std::string profile = details.stringFor("profileName");
  const auto home = homeOf(profile);
  if (!home) return;
  // The message only chooses the profile and the account. The credentials come from the last login
  // stored in that home, and the check runs only if that login belongs to the account asked for.
  auto login = AccountFiles::readDictionary(AccountFiles::lastLoginDetailsPath(*home));
  if (!login || login->stringFor("Username") != details.stringFor("tarselUserName")) return;
  (void)performSyncCheck(*login, profile);
}

// --- the index refresh -----------------------------------------------------------------------

void ServerIndexSync::getLastIndexAndUpdate(const std::string& user, const std::string& profile) {
  const auto home = homeOf(profile);
  if (!home || !isSinglePathComponent(user)) return;
  auto login = AccountFiles::readDictionary(AccountFiles::loginDetailsPath(*home, user));
  if (!login) return;
  // Two names are in play from here on. The argument user selects the login file, the device
  // information and the stored index, while loginUser from the record names the engine account,
  // its key and the executable.
  const std::string loginUser = login->stringFor("Username");
  if (const std::string storage = AccountFiles::vexloUserDetailsPath(login->stringFor("TarselUsername"));
      !storage.empty() && MVUtility::isFileExists(storage)) {
    MutexLock lock(mu_);
    isVexloUser_ = true;
  }
  const std::string password = MervoExtension::decryptedString(login->stringFor("EPassword"));
  std::string key = MervoExtension::decryptedString(login->stringFor("encpvtkey"));
  // loginUser comes from a file and has not been checked like the argument, so it is tested before
  // it is used to look up a key.
  if (key.empty() && isSinglePathComponent(loginUser)) key = MVUtility::privateKeyEncodedStringForUser(loginUser);
  const std::string port = enginePort(profile);
  const std::string remoteRoot = MVUtility::modifyMervoUserName(loginUser) + "@" + login->stringFor("serverName") + "::home/";
  const std::string proxy = proxyArgument();
  // The account's own identifier: another account's, left in the shared
  // field by an earlier call, never names this one's device.
  const std::string deviceId = fetchDeviceIdAndServerRoot(user);
  if (deviceId.empty()) return;

  // The type of the login name decides the program: types 1 and 2 run the dedup executable, the
  // others the ordinary one. What is done with the answer depends on the type of user, looked up
  // separately below.
  const int loginType = registry().typeOfUser(loginUser);
  TSCommandExcecuter runner(clock(), spawner());
  runner.setCommandString(MVLocalizedString(loginType == 1 || loginType == 2 ? TransferEngine::kDedupExecutableKey
                                                                             : TransferEngine::kExecutableKey));
  using E = EngineOption;
  runner.setCommandArguments(EngineCommand()
                                 .add({E::XmlOutput, E::FileIndexLast})
                                 .add(E::DeviceId, deviceId)
                                 .add(proxy)
                                 .add(E::Encode)
                                 .add(E::PasswordFile, password)
                                 .add(E::PrivateKey, key)
                                 .add(E::Port, port)
                                 .add(remoteRoot));
  runner.setServerIP(login->stringFor("serverIP"));
  runner.setVexloServerIP(login->stringFor("serverName"));
  runner.shouldShowprogress(false);
  std::optional<std::string> taskError;
  const auto output = runner.excecute(&taskError, nullptr);
  // An error text counts as failure even when there is output as well, so a partial answer is not
  // stored as the index.
  if (!output || output->empty() || (taskError && !taskError->empty())) {
    daemonTrace("Index refresh for " + user + ": no answer from the engine" +
                (taskError && !taskError->empty() ? ": " + *taskError : std::string()));
    return;
  }
  // Finds the first line that carries an answer. For "connection established\n\r\n<item/>\n" the
  // first candidate is the greeting, the second a lone "\r", and the third, "<item/>", is taken.
  // Whatever follows it is not parsed.
  std::string_view rest = *output;
  std::string line;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string candidate(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (candidate.empty() || candidate == "connection established" || candidate == "\r") continue;
    line = candidate;
    break;
  }
  if (line.empty()) return;
  // The parser's return value is not used; an empty item array is the sign of an answer that could
  // not be read. It must be tested before front() is called, which is undefined on an empty array.
  MVXMLParserController parser(line);
  (void)parser.parseXML();
  if (parser.iTemArray().empty()) {
    daemonTrace("Index refresh for " + user + ": answer not understood");
    return;
  }
  const Value attributes = parser.iTemArray().front();
  // Type 1 never stores the index here, even if the answer has one; its answer goes to the
  // rebuild-time comparison instead. For the other types an index that is missing or not a string
  // leaves the stored one untouched.
  const int type = registry().typeOfUser(user);
  if (const Value* index = attributes.get("index"); index && index->isString() && type != 1) {
    if (!MVUtility::setFileIndexAtPath(fileIndexPath(*home, user), index->string(),
                                       services_.accounts ? services_.accounts->byName(profile) : std::nullopt))
      daemonTrace("Index refresh for " + user + ": last file index not stored");
  }
  if (type == 1) checkForLastCreateTimeWithDetails(attributes, user, profile);
}

void ServerIndexSync::checkForLastCreateTimeWithDetails(const Value& attributes, const std::string& user,
                                                        const std::string& profile) {
  daemonTrace(" checkForLastCreateTimeWithDetails method called ");
  const auto home = homeOf(profile);
  if (!home || !isSinglePathComponent(user)) return;
  // Compares the time the server reports with the one recorded for the account. When they differ
  // the new time is written and the account's database is downloaded again.
  const std::string path = accountRecreateTimePath(*home, user);
  auto stored = readUntrustedFile(path, kMaxRecreateTimeBytes);
  const Value* reported = attributes.get("last_recreate_time");
  // A missing file is the sync check's to create, not a rebuild.
  if (!stored || !reported || !reported->isString()) return;
  // Both are read as numbers of seconds: blanks around the stored one do not count.
  if (MVUtility::compareDates(stored.value(), reported->string())) return;
  // The rebuild is recorded first, so that it starts one download only.
  if (!writeRecreateTime(path, reported->string(), profile)) return;
  // A failed write has already returned above with the old time still in place, so the next
  // refresh meets the same difference and tries again.
  if (services_.serverDatabases)
    services_.serverDatabases->accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(user, profile);
}

// --- device information ----------------------------------------------------------------------

std::string ServerIndexSync::fetchDeviceIdAndServerRoot(const std::string& user) {
  // The file is read before the lock is taken, and both fields are then set under one lock so that
  // they describe the same account. Without device information the result is empty and the fields
  // keep what an earlier call left, so callers should use the returned id.
  auto info = deviceInformation(user);
  if (!info) return {};
  const std::string id = info->stringFor("device_id");
  MutexLock lock(mu_);
  userServerRoot_ = info->stringFor("server_root");
  userDeviceId_ = id;
  return id;
}

void ServerIndexSync::saveDeviceInfoWithDict(const Value& deviceInfo) {
  if (!deviceInfo.isDictionary()) {
    daemonTrace("SaveRootDeviceInfo: no device information in the message");
    return;
  }
  const std::string path = standardizePath(MVLocalizedString("RootDeviceInfoPath"));
  // The message is laid over what is stored: {a: 1, b: 2} with a message of {b: 3} becomes {a: 1,
  // b: 3}. A stored file that cannot be read, or is not a dictionary, counts as empty, and the
  // message alone is then written.
  Value merged = Value::makeDictionary();
  if (auto stored = readPlistFile(path); stored && stored.value().isDictionary()) merged = stored.value();
  for (const auto& [key, value] : deviceInfo.dictionary()) merged.set(key, value);
  std::error_code ec;
  // The error is not examined here; if the folder is missing, the write below fails and is traced.
  fs::create_directories(deletingLastPathComponent(path), ec);
  if (Status st = writePlistFile(path, merged, PlistFormat::Xml, 0644); !st)
    daemonTrace("SaveRootDeviceInfo: not written: " + st.message());
}

// Each getter returns a copy made under its own lock, so two getters called in turn may see values
// from different updates.
std::string ServerIndexSync::userDeviceId() const {
  MutexLock lock(mu_);
  return userDeviceId_;
}
std::string ServerIndexSync::userServerRoot() const {
  MutexLock lock(mu_);
  return userServerRoot_;
}
bool ServerIndexSync::isVexloUser() const {
  MutexLock lock(mu_);
  return isVexloUser_;
}

// --- countdown, archive cleanup, statuses ----------------------------------------------------

void ServerIndexSync::initiateBackupTimer(const Value& request) {
  const Value* profileValue = request.get("profileName");
  const Value* userValue = request.get("userName");
  if (!profileValue || !userValue || !profileValue->isString() || !userValue->isString()) return;
  const std::string profile = profileValue->string();
  const std::string user = userValue->string();
  UserDS& r = registry();
  if (!r.isDedupServerForUserName(user)) return;
  const bool cdp = request.boolFor("isCDP");
  // Records are looked up by profile, so a record of another account has to go before a new one is
  // added. If the profile holds one for account a and the request names b, a's is removed and b's
  // created. A record of the same account is reused and keeps its controller.
  auto record = r.GetTimerDataForProfileName(profile);
  if (!record || record->username() != user) {
    if (record) r.RemoveTimerDataForProfile(profile);
    record = r.createTimerDataWithDetailsAndAdd(request);
    if (!record) return;
    record->setMainController(services_.client ? services_.client->countdownOwner() : nullptr);
  }
  // Set on reused records too, since a later request for the same account may differ in this flag.
  record->setIsCDPEvent(cdp);
  // The record's start has no body: no countdown runs, so no thread is made for it.
  record->initiateBackupTimer(request);
}

bool ServerIndexSync::validateBackupTimer(const std::string& profile) {
  auto record = registry().GetTimerDataForProfileName(profile);
  // startBackupTimer is used here for the timer it hands back. No record, no timer and an invalid
  // timer all give false.
  auto timer = record ? record->startBackupTimer() : nullptr;
  return timer && timer->isValid();
}

void ServerIndexSync::performArchiveCleanup(const Value& details) {
  const std::string profile = details.stringFor("Profile");
  const std::string user = details.stringFor("UserName");
  // Both names are checked before they reach the lookups and the message to the client.
  if (!isSinglePathComponent(profile) || !isSinglePathComponent(user)) {
    daemonTrace("ArchiveCleanup: request refused: profile or account name is not a plain name");
    return;
  }
  auto cleanup = services_.objects ? services_.objects->archiveCleanup(profile, user) : nullptr;
  if (!cleanup) {
    daemonTrace("ArchiveCleanup: no archive cleanup for " + user + " in profile " + profile);
    return;
  }
  // Only "start" and "deleted" are acted on; a request with another state ends without a trace.
  const std::string state = details.stringFor("state");
  if (state == "start") {
    // The client is told before any work begins, so FetchStart is sent ahead of whatever the
    // cleanup itself causes. Without a client the cleanup runs all the same.
    if (services_.client)
      services_.client->sendToClient(Value::makeDictionary({{"type", "archiveCleanup"},
                                                 {"data", Value::makeDictionary({{"profile", profile},
                                                                                 {"UserName", user},
                                                                                 {"backuptype", "Online"},
                                                                                 {"state", "FetchStart"}})}}),
                          profile);
    // Preparation hands over the database, profile and account, and so comes before either kind of
    // cleanup is started.
    cleanup->prepareArchiveCleanup(
        services_.objects ? services_.objects->backupDatabase(user, profile).cleanup : nullptr, profile, user);
    // The presence of an array chooses the selective cleanup, not its contents. Entries that are
    // not strings are dropped, and an empty array still means a selective cleanup with nothing
    // chosen, not a full one.
    if (const Value* selection = details.get("selectiveCleanup"); selection && selection->isArray()) {
      std::vector<std::string> chosen;
      for (const Value& v : selection->array())
        if (v.isString()) chosen.push_back(v.string());
      cleanup->performSelectiveCleanupForArchiveCleanup(chosen);
    } else {
      cleanup->performCleanupForArchiveCleanup(true);
    }
    return;
  }
  if (state == "deleted") {
    if (registry().typeOfUser(user) == 3) return;
    // A request without a path, or with one that is not a string, still completes the cleanup with
    // an empty value. A path that is given but refused ends the request without completing it.
    std::optional<std::string> filePath;
    if (const Value* given = details.get("filePath"); given && given->isString()) {
      // Only a plain absolute path inside the profile's home reaches the
      // cleanup, which opens it without following links.
      const std::string path = given->string();
      const auto home = homeOf(profile);
      // Normalising works on the text alone and does not touch the disk. With a home of /home/p,
      // "/home/p/a/../r.txt" is refused because it normalises to "/home/p/r.txt", which differs
      // from what was sent. "/home/pq/r.txt" is refused because the prefix compared is "/home/p/",
      // slash included.
      const std::string normal = fs::path(path).lexically_normal().string();
      if (!home || path.empty() || path[0] != '/' || normal != path || path.find('\n') != std::string::npos ||
          normal.rfind(*home + "/", 0) != 0) {
        daemonTrace("ArchiveCleanup: result file refused: " + path);
        return;
      }
      filePath = path;
    }
    cleanup->completeCleanupOperationForFilePath(filePath);
  }
}

void ServerIndexSync::resetBackupStatusForAllFilesForUserProfile(const Value& details) {
  const std::string user = details.stringFor("UserName");
  const std::string profile = details.stringFor("Profile");
  // A missing object service and a missing database end the same way. The caller gets no result,
  // so the trace is the only sign of a reset that failed.
  auto database = services_.objects ? services_.objects->backupDatabase(user, profile).status : nullptr;
  if (!database) {
    daemonTrace("ResetBackupStatus: no backup database for " + user + " in profile " + profile);
    return;
  }
  if (!database->resetBackupStatusForAllFilesInMvfileForProfile(profile, kOnline))
    daemonTrace("ResetBackupStatus: backup statuses of " + user + " in profile " + profile + " not reset");
}

bool ServerIndexSync::checkDedupStatusFromPlist() const {
  const std::string user = services_.accountKinds ? services_.accountKinds->daemonAccount() : std::string();
  const auto console = services_.consoleUser ? MVUtility::currentConsoleUserName(*services_.consoleUser) : std::nullopt;
  const auto home = console ? homeOf(*console) : std::nullopt;
  // The file is sought in the console user's home but under the daemon's account name, so both
  // must be known. If either is missing there is nothing to consult and the answer defaults to
  // true.
  if (!home || !isSinglePathComponent(user)) return true;
  return BackupSetSizeFiles::dedupStatusAllowsNetworkDrive(*home, user);
}

}  // namespace tarsel
