#include "daemon/schedule_logs/logs/SessionLogController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_set>

#include "daemon/schedule_logs/logs/LogsText.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/files/WriteAll.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

std::string withSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string withoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string lastComponent(const std::string& path) {
  const std::string p = withoutSlash(path);
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  const std::string p = withoutSlash(path);
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Makes the folder and its missing parents with `mode` (0755: never wider).
bool makeFolders(const std::string& folder, mode_t mode = 0755) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  ::chmod(folder.c_str(), mode);
  return true;
}

// Session-upload folders hold texts that name the files of a user's backup:
// the "SessionUpload" folder and those below it are root's alone (0700); the
// daemon uploads them, no user lists them.
bool makeSessionFolders(const std::string& folder) {
  constexpr std::string_view kTop = "/SessionUpload";
  const auto at = folder.find(kTop);
  if (at != std::string::npos && !makeFolders(folder.substr(0, at + kTop.size()), 0700)) return false;
  return makeFolders(folder, 0700);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Session texts and day records name the files of a user's backup: they are
// that user's and root's alone (0600, given to the profile's user when the
// user's state folder names one).
constexpr mode_t kSessionFileMode = 0600;

void giveTo(int fd, const std::optional<std::pair<uid_t, gid_t>>& owner) {
  if (owner) (void)::fchown(fd, owner->first, owner->second);
}

bool appendFile(const std::string& path, std::string_view bytes,
                const std::optional<std::pair<uid_t, gid_t>>& owner = std::nullopt) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kSessionFileMode);
  if (fd < 0) return false;
  giveTo(fd, owner);
  (void)::fchmod(fd, kSessionFileMode);
  const bool ok = writeAll(fd, bytes);
  ::close(fd);
  return ok;
}

// Moves a file into `to`, making its folder (0700: inside a staging folder).
// Moves `from` to `to`, or beside it as "<name>-N<ext>" when `to` is taken:
// session texts are named to the second, so a text kept from a failed upload
// and the next operation's text can share a name, and neither may replace the
// other. Returns the name used, relative to the folder of `to`.
std::optional<std::string> moveInto(const std::string& from, const std::string& to) {
  const fs::path target(to);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const std::string stem = target.stem().string(), ext = target.extension().string();
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n ? stem + "-" + std::to_string(n) + ext : target.filename().string();
    const fs::path path = target.parent_path() / name;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// `relative` with its last component replaced by `name`.
std::string renamedTo(const std::string& relative, const std::string& name) {
  const auto slash = relative.find_last_of('/');
  return slash == std::string::npos ? name : relative.substr(0, slash + 1) + name;
}

// Regular files under `folder`, walked without following links, as paths relative to it.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    out.push_back(fs::relative(it->path(), folder, ec).string());
  }
  return out;
}

}  // namespace

SessionLogController::SessionLogController(Services services)
    : services_(std::move(services)), clock_(requireClock(services_.clock, "SessionLogController")) {}

SessionLogController::~SessionLogController() {
  MutexLock lock(mu_);
  closeSessionText();
}

void SessionLogController::closeSessionText() {
  if (sessionFd_ >= 0) ::close(sessionFd_);
  sessionFd_ = -1;
  sessionFdPath_.clear();
}

// A line of an operation comes for every file it handles: the session text
// stays open between lines instead of being opened and closed for each. Each
// line is one write straight to the file (no buffer of ours), so a crash
// loses nothing that was added. The path is opened again, as each line did
// before, when the session file named is another or the open one has no
// name left (removed, or replaced whole by a rewrite); its mode is put back
// to the session texts' own when someone changed it. Only this controller
// moves the text (to stage it), and it closes it first.
bool SessionLogController::appendSessionText(const std::string& text) {
  if (sessionFd_ >= 0 && sessionFdPath_ == sessionFile_) {
    struct stat st {};
    if (::fstat(sessionFd_, &st) == 0 && st.st_nlink > 0) {
      if ((st.st_mode & 07777) != kSessionFileMode) (void)::fchmod(sessionFd_, kSessionFileMode);
      return writeAll(sessionFd_, text);
    }
  }
  closeSessionText();
  const int fd = ::open(sessionFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kSessionFileMode);
  if (fd < 0) return false;
  (void)::fchmod(fd, kSessionFileMode);
  sessionFd_ = fd;
  sessionFdPath_ = sessionFile_;
  return writeAll(fd, text);
}

void SessionLogController::trace(const std::string& text) const {
  MVBackupProgressLogger::progressLogger().logDaemonTrace(text, true);
}

std::string SessionLogController::today(const char* pattern) const { return localTimeText(clock_.now(), pattern); }

#define TARSEL_SETTER(Name, member, Type) \
  void SessionLogController::Name(Type v) {  \
    MutexLock lock(mu_);                      \
    member = std::move(v);                    \
  }
TARSEL_SETTER(SetUserName, config_.userName, std::string)
TARSEL_SETTER(SetPassword, config_.password, std::string)
TARSEL_SETTER(SetServerIP, config_.serverIP, std::string)
TARSEL_SETTER(setNewServerIP, config_.newServerIP, std::string)
TARSEL_SETTER(SetPort, config_.port, std::string)
TARSEL_SETTER(SetExecuterPath, config_.executerPath, std::string)
TARSEL_SETTER(SetVexloUser, config_.isVexloUser, bool)
TARSEL_SETTER(SetDefaultKeyFlag, config_.isDefaultKey, bool)
TARSEL_SETTER(SetPrivateKeyPath, config_.privateKeyPath, std::string)
TARSEL_SETTER(setProfileName, config_.profileName, std::string)

std::optional<std::pair<uid_t, gid_t>> SessionLogController::sessionOwner() const {
  return UserStateFolder::ownerOf(config_.profileName);
}
TARSEL_SETTER(SetSessionPath, sessionPath_, std::string)
TARSEL_SETTER(SetOperationSessionFile, sessionFile_, std::string)
TARSEL_SETTER(setOperationStartTime, operationStartTime_, std::string)
TARSEL_SETTER(setOperationStatus, operationStatus_, std::string)
TARSEL_SETTER(setIsCDP, isCDP_, bool)
TARSEL_SETTER(setCdpcompllog, cdpcompllog_, std::string)
TARSEL_SETTER(setSingleSessionFilePerDay, singleSessionFilePerDay_, bool)
#undef TARSEL_SETTER

std::string SessionLogController::UserName() const {
  MutexLock lock(mu_);
  return config_.userName;
}
std::string SessionLogController::Port() const {
  MutexLock lock(mu_);
  return config_.port;
}
std::string SessionLogController::operationStartTime() const {
  MutexLock lock(mu_);
  return operationStartTime_;
}
std::string SessionLogController::operationStatus() const {
  MutexLock lock(mu_);
  return operationStatus_;
}
bool SessionLogController::isCDP() const {
  MutexLock lock(mu_);
  return isCDP_;
}
std::string SessionLogController::OperationSessionFile() const {
  MutexLock lock(mu_);
  return sessionFile_;
}
std::string SessionLogController::TempSessionFilelocation() const {
  MutexLock lock(mu_);
  return tempSessionFilelocation_;
}
std::string SessionLogController::BackupFileLocation() const {
  MutexLock lock(mu_);
  return backupFileLocation_;
}
std::string SessionLogController::SessionPath() const {
  MutexLock lock(mu_);
  return sessionPath_;
}
std::string SessionLogController::ServerPath() const {
  MutexLock lock(mu_);
  return serverPath_;
}
std::int32_t SessionLogController::uploadState() const {
  MutexLock lock(mu_);
  return uploadState_;
}
SessionLogController::Config SessionLogController::config() const {
  MutexLock lock(mu_);
  return config_;
}

// --- Lines ---

int SessionLogController::AppendOperationMessage(const std::string& message) {
  const std::string text = message + lineEnding(message);
  MutexLock lock(mu_);
  if (!sessionFile_.empty()) {
    if (!appendSessionText(text)) trace("Session log: cannot add a line to " + sessionFile_ + ": " + std::strerror(errno));
    return 0;
  }
  if (sessionPath_.empty()) return 0;
  if (!makeSessionFolders(sessionPath_)) {
    trace("Session log: cannot make the session folder " + sessionPath_);
    return 0;
  }
  const std::string base = sessionPath_ + "/" + today("%m-%d-%Y") + "_" +
                           (isCDP_ ? std::string("00-00-00") : today("%m%d%Y%H%M%S"));
  // A file of the same second belongs to another operation: never replaced.
  for (int n = 0; n < 1000; ++n) {
    const std::string path = base + (n ? "-" + std::to_string(n) : std::string()) + ".txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSessionFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      trace("Session log: cannot make " + path + ": " + std::strerror(errno));
      return 0;
    }
    giveTo(fd, sessionOwner());
    const bool ok = writeAll(fd, text);
    ::close(fd);
    if (!ok) trace("Session log: cannot write " + path);
    sessionFile_ = path;
    return 0;
  }
  trace("Session log: no free session file name at " + base);
  return 0;
}

// --- The day XML file ---

std::string SessionLogController::SessionFile(const std::string& uploadFolder) {
  const std::string folder = withSlash(uploadFolder);
  const std::string day = today("%m-%d-%Y");
  const std::string cdpLog = today("%m%d%Y") + "_cdplogs.txt";
  std::string result;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  for (const auto& name : names) {
    struct stat st {};
    if (::lstat((folder + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (name.find(day) != std::string::npos) {
      result = name;
    } else if (name != "BackupTime.txt" && name != "FileCountInfo.plist" && name != cdpLog) {
      ::unlink((folder + name).c_str());
    }
  }
  if (result.empty()) result = day + "_" + today("%m%d%Y%H%M%S") + ".xml";
  return result;
}

int SessionLogController::AppendMessageSessionUpload(const std::optional<std::string>& record,
                                                     const std::string& uploadFolder, const std::string& serverPath) {
  const std::string folder = withSlash(uploadFolder);
  const auto owner = [this] {
    MutexLock lock(mu_);
    return sessionOwner();
  }();
  if (!makeSessionFolders(folder)) {
    trace("Session log: cannot make the upload folder " + folder);
    return 0;
  }
  const std::string dayName = SessionFile(folder);
  const std::string dayFile = folder + dayName;
  if (record && !appendFile(dayFile, *record, owner)) trace("Session log: cannot add the record to " + dayFile);
  if (!isRegularFile(dayFile)) return 0;

  // The staging folder of this upload alone.
  std::string pattern = folder + "TEMP" + today("%m%d%Y%H%M%S") + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    trace("Session log: cannot make a staging folder in " + folder + ": " + std::strerror(errno));
    return 0;
  }
  const std::string staging = pattern + "/";
  const std::string F = lastComponent(serverPath);
  (void)makeFolders(staging + F, 0700);
  const std::string dayText = readFile(dayFile).value_or("");
  if (!writeFileAtomically(staging + F + "/" + dayName,
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?><records>" + dayText + "</records>", 0600)) {
    trace("Session log: cannot stage " + dayName);
  }
  std::vector<std::string> lines{"/" + F + "/" + dayName};

  std::vector<std::string> requeued;
  Config snapshot;
  {
    MutexLock lock(mu_);
    if (isCDP_ && !sessionFile_.empty()) {
      (void)appendFile(sessionFile_, cdpcompllog_);
      const std::string logName = today("%m%d%Y") + "_cdplogs.txt";
      const std::string session = readFile(sessionFile_).value_or("");
      if (isRegularFile(folder + logName)) {
        // Newest session first, each followed by a line break.
        const std::string merged = session + "\n" + readFile(folder + logName).value_or("");
        (void)writeFileInUserFolder(folder + logName, merged, kSessionFileMode, owner);
        (void)writeFileInUserFolder(sessionFile_, merged, kSessionFileMode, owner);
      } else {
        std::error_code ec;
        std::vector<std::string> old;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename();
          if (lowerAscii(name).find("_cdplogs.txt") != std::string::npos) old.push_back(name);
        }
        for (const auto& name : old) fs::remove_all(folder + name, ec);
        (void)writeFileInUserFolder(folder + logName, session, kSessionFileMode, owner);
      }
    }
    if (requeuesFailedUploads()) {
      const std::string failed = folder + kFailedUploads;
      for (const auto& rel : filesUnder(failed))
        if (auto name = moveInto(failed + "/" + rel, staging + F + "/log/" + rel))
          requeued.push_back("/" + F + "/log/" + renamedTo(rel, *name));
    }
    closeSessionText();
    if (!sessionFile_.empty()) {
      const std::string name = lastComponent(sessionFile_);
      if (auto used = moveInto(sessionFile_, staging + F + "/log/" + name)) lines.push_back("/" + F + "/log/" + *used);
      else trace("Session log: cannot stage " + sessionFile_);
      sessionFile_.clear();
    }
    tempSessionFilelocation_ = staging;
    attempts_ = 0;
    snapshot = config_;
  }
  lines.insert(lines.end(), requeued.begin(), requeued.end());
  std::string list;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    list += lines[i];
    if (i + 1 < lines.size() || (i > 0 && lastListLineEndsWithNewline())) list += "\n";
  }
  // The list lives in the staging folder too: two uploads never share one.
  const std::string listPath = staging + kListName;
  if (!writeFileAtomically(listPath, list, 0600)) trace("Session log: cannot write the upload list " + listPath);
  const std::string server = withSlash(parentOf(serverPath));
  {
    MutexLock lock(mu_);
    backupFileLocation_ = listPath;
    serverPath_ = server;
    ++uploadsRunning_;
  }
  const Value details = Value::makeDictionary(
      {{"Seesion file", Value(listPath)}, {"Server Path", Value(server)}, {"Relative Path", Value(staging)}});
  auto self = shared_from_this();
  std::function<void()> work = [self, details, snapshot] {
    self->runUpload(details, snapshot, true);
    self->uploadEnded();
  };
  if (services_.threads) services_.threads->start(std::move(work));
  else std::thread(std::move(work)).detach();
  return 0;
}

void SessionLogController::uploadEnded() {
  MutexLock lock(mu_);
  --uploadsRunning_;
  uploadsDone_.notify_all();
}

void SessionLogController::waitForUploads() {
  MutexLock lock(mu_);
  uploadsDone_.wait(lock.native(), [this] {
    mu_.assertHeld();
    return uploadsRunning_ == 0;
  });
}

void SessionLogController::backupSessionFile(const Value& details) { runUpload(details, config(), false); }

void SessionLogController::runUpload(const Value& details, const Config& config, bool ownsStaging) {
  const std::string staging = withSlash(details.stringFor("Relative Path"));
  {
    MutexLock lock(mu_);
    uploadState_ = 1;
    attempts_ = 1;
  }
  uploadStarts();
  AuxiliaryUploadRequest request;
  request.errorFile = staging + "error.rtf";
  (void)writeFileAtomically(request.errorFile, "", 0600);
  std::string port = services_.accountDetails ? services_.accountDetails->vexloServerPort(config.profileName) : std::string();
  if (port.empty()) port = "443";
  request.executerPath = config.executerPath;
  request.userName = config.userName;
  request.password = config.password;
  request.portOption = engineOption(EngineOption::Port, port);
  request.serverIP = config.serverIP;
  request.newServerIP = config.newServerIP;
  request.sourceFolder = staging;
  request.serverPath = details.stringFor("Server Path");
  request.listFile = details.stringFor("Seesion file");
  request.isVexloUser = config.isVexloUser;
  request.isDefaultKey = config.isDefaultKey;
  request.privateKeyPath = config.privateKeyPath;
  // The engine writes into the account's server folder with its user's
  // rights; with no one user for the account nothing is started (never root).
  std::optional<std::string> refused;
  if (services_.rights) {
    auto rights = services_.rights->rightsFor(config.userName, config.profileName);
    if (rights) request.runAs = *rights;
    else refused = rights.status().context();
  }
  AuxiliaryUploadResult result;
  if (refused) {
    trace("Session log: upload of " + request.listFile + " refused: " + *refused);
    result.code = -1;
  } else if (services_.upload) {
    result = services_.upload->upload(request);
    if (result.code == -1 && !result.errorText.empty()) errorOccuredDuringOperation(result.errorText);
  } else {
    trace("Session log: no engine upload in this daemon; upload of " + request.listFile + " skipped");
    result.code = -1;
  }
  {
    MutexLock lock(mu_);
    uploadState_ = result.code == -1 ? 0 : 1;
  }
  if (ownsStaging && requeuesFailedUploads()) requeueAfterUpload(staging);
  // The upload has ended: a staging folder of ours goes; a caller's folder
  // keeps its files and loses only the engine's error file.
  OperationState(1);
  std::error_code ec;
  if (ownsStaging) fs::remove_all(staging, ec);
  else fs::remove(request.errorFile, ec);
}

// Session files of an upload that failed for a network reason wait in
// "FailedUploads" for the next upload of the folder; otherwise that folder goes.
void SessionLogController::requeueAfterUpload(const std::string& staging) {
  const std::string failed = withSlash(parentOf(staging)) + kFailedUploads;
  std::error_code ec;
  if (!shouldConsiderFailedUpload()) {
    fs::remove_all(failed, ec);
    return;
  }
  if (!makeFolders(failed, 0700)) return;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const std::string log = it->path().string() + "/log";
    for (const auto& rel : filesUnder(log))
      if (!moveInto(log + "/" + rel, failed + "/" + rel)) trace("Session log: cannot keep " + rel + " for the next upload");
  }
}

void SessionLogController::OperationState(std::int32_t state) {
  MutexLock lock(mu_);
  uploadState_ = state;
}

void SessionLogController::errorOccuredDuringOperation(const std::string&) {}

}  // namespace tarsel
