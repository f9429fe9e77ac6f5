/*
 * Turns one account's settings into an engine command line, runs it, waits for its end and, for a
 * storage account's local-drive run, files the reported records in a database. The constructor
 * settles the key, the setters adjust flags, and BackupData gathers the facts, may lend the files
 * to another user, builds the arguments and starts the runner. The setters write plain members
 * that BackupData reads without a lock, so they must come before it. Only the runner and the last
 * arguments are shared under the mutex. A temporary key file lives from its making until the run
 * ends or the object goes.
 */
#include "daemon/operations/Backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "daemon/core/local_storage/LentUploadFolders.h"
#include "daemon/database/EngineSettingsService.h"
#include "daemon/operations/LentUploadFolder.h"
#include "daemon/operations/LocalBackupDatabaseService.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/process/Environment.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of a UTF-8 name outside A to Z
// pass through unchanged.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b". After a trailing slash `start` equals
// the size; that last round finds an empty part and no slash, and ends the loop.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// "/tmp/list" gives "/tmp", "/list" gives "/", and a bare "list" gives ".".
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A real folder (no link), made with `mode` when missing; an existing one is left as it is.
bool ensureFolder(const std::string& folder, mode_t mode) {
  // EEXIST also comes back when a file or a link has this name, so the lstat below decides whether
  // it really is a folder.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The private key folder, opened without following links: a folder of this
// process's user with mode 0700 (made so when missing, narrowed when wider).
int openPrivateFolder(const std::string& folder) {
  // mkdir makes one level, so the parent must exist already. On success the caller owns the
  // returned descriptor and has to close it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Owner and mode are checked and changed through the descriptor, so they concern the very folder
  // that was opened, even if the path is renamed meanwhile. The mask 07777 takes in the set-id and
  // sticky bits, so 01700 is also reset to 0700.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives text such as "2024-03-05-14-07-09": 19 characters, well inside the buffer. It is exact to
// the second, so two calls within one second give the same stamp and makeTemporaryKeyFile needs
// its own counter.
std::string localTimeStamp(Clock& clock) {
  const auto now = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &tm);
  return text;
}

// Takes plain decimal digits: "1024" gives 1024, while an absent or empty field, "-5" or "1,024"
// gives nullopt. The caller can so tell an unreadable size from a real zero.
std::optional<std::uint64_t> sizeOf(const RecordField& field) {
  if (!field || field.value().empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : field.value()) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Every "/<mpc>" taken out of the origin.
std::string withoutMpc(std::string text, const std::string& mpc) {
  // With an empty name the needle would be a bare "/" and the loop would strip all slashes from
  // the origin.
  if (mpc.empty()) return text;
  const std::string needle = "/" + mpc;
  // The search goes on at the place of the cut, not after it, because the text that moved up may
  // start with the needle again: "/a/m/m/b" without "m" becomes "/a/b".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
  return text;
}

}  // namespace

// ===== Decisions ===============================================================

std::string originPathFor(const std::string& serverPath, const std::string& userName) {
  // For the user "ann", "/home/ann/Mac/ann/x" gives "/Mac/" and "/home/ann/docs" gives "/docs".
  // The match is on text, not on whole components, unlike in portableDestinationFor.
  if (userName.empty()) return "";
  const auto first = serverPath.find(userName);
  if (first == std::string::npos) return "";
  const auto from = first + userName.size();
  const auto next = serverPath.find(userName, from);
  return serverPath.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

std::optional<std::string> portableDestinationFor(const std::string& serverPath, const std::string& userName) {
  // For the user "ann", "/Volumes/ann/old/ann/Mac/x" gives "/Volumes/ann/old/ann/Mac", and
  // "/Volumes/ann" gives "/Volumes/ann/ann". The comparison is exact in case and needs a whole
  // component. As components are never empty, an empty user name always ends in nullopt.
  const auto parts = components(serverPath);
  // The last component equal to the user name, as the walk up from the end meets it first.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != userName) continue;
    std::string folder;
    for (std::size_t j = 0; j <= i; ++j) folder += "/" + parts[j];
    // The component after the user's folder, or the user name again when none follows.
    return folder + "/" + (i + 1 < parts.size() ? parts[i + 1] : userName);
  }
  return std::nullopt;
}

// Works on the facts alone and touches neither disk nor object, so the same facts give the same
// command. The account type is decided first, then local drive or server.
BackupCommand backupEngineCommand(const BackupCommandFacts& f) {
  using E = EngineOption;
  BackupCommand c;
  const std::string files = engineOption(E::FilesFrom, f.listPath);
  std::vector<std::string>& a = c.arguments;
  if (!f.isVexloUser) {
    // The placeholders are filled in order: user "Ann", server "host" and path "/docs" make
    // "ann@host::mervo/docs". The name is lowercased for the address here, while the path searches
    // elsewhere use it as given.
    a = EngineCommand()
            .add({E::Relative, E::CompressShort, E::Compress, E::Verbose, E::Times, E::Inplace})
            .add(E::BandwidthLimit, "32765")
            .add(E::Timeout, "900")
            .add({E::Progress, E::BlockSize})
            .add(files)
            .add(f.backupSetPath)
            .add(E::Port, f.nonSSLPort)
            .add(fillPlaceholders("%@@%@::mervo%@", {lowercase(f.userName), f.serverIP, f.serverPath}));
    // rsync reads its password from this variable. It therefore stays out of this branch's
    // argument list, which lastArguments() hands out afterwards.
    c.engineEnvironment["RSYNC_PASSWORD"] = f.password;
    return c;
  }
  // The server branch alone adds this option; the local-drive command goes without an error log.
  const std::string err = engineOption(E::ErrorLog, standardizePath(f.errorFile));
  // A lent run sets tempFolder to the lent folder; otherwise the engine works beside the list, so
  // a list at "/tmp/x/list" gives "/tmp/x".
  const std::string temp = engineOption(E::TemporaryFolder, f.tempFolder.empty() ? folderOf(f.listPath) : f.tempFolder);
  const std::string pwd = engineOption(E::PasswordFile, f.password);
  const std::string key = engineOption(E::PrivateKey, f.privateKeyPath);
  if (f.isLocalBackup) {
    // A de-duplicating account files its upload under the call's server path.
    const std::string serverPath = f.nickName.empty() ? f.serverPath : f.callServerPath;
    const auto portable = portableDestinationFor(serverPath, f.userName);
    if (!portable) {
      // The argument list stays empty here. BackupData must look at `runnable` before it makes a
      // runner, and passes the refusal on to the delegate.
      c.runnable = false;
      c.refusal = "the local destination " + serverPath + " has no folder named after the account " + f.userName;
      return c;
    }
    // Kept for after the run, when the reported files are filed under it. It starts at the first
    // occurrence of the user name, whereas the destination above is cut at the last matching
    // component, so the two can differ for a path that holds the name twice.
    c.originPath = originPathFor(serverPath, f.userName);
    a = EngineCommand()
            .add({E::Encode, E::NoVersions})
            .add(E::DefaultKey, f.isDefaultKey ? "1" : "0")
            .add(pwd)
            .add(E::PortableFolder, *portable)
            .add({E::Portable, E::NoRelative, E::XmlOutput, E::EncryptedFileOption, E::AddProgress})
            .add(E::Timeout, "120")
            .addIf(!f.isDefaultKey, key)
            .addIf(f.thumbnail, E::Thumbnail)
            .add(temp)
            .add(files)
            .add(f.backupSetPath)
            .add(f.port)
            .add(fillPlaceholders("%@@%@::home%@", {lowercase(f.userName), f.serverIP, serverPath}));
  } else {
    EngineCommand command;
    command.addIf(f.uploadLog, E::BackupLog).add(E::Relative).add(E::Timeout, "90");
    // Without the "ENCL" key file neither "--encode" nor the password file goes.
    if (f.enclKeyFileExists) command.add(E::Encode).add(pwd);
    command.addIf(!f.isDefaultKey, key).add(err).addIf(f.thumbnail, E::Thumbnail);
    command.add(f.proxyArgument).add(temp).add(files).add(f.backupSetPath);
    // The device id travels only together with a nickname; a device id set alone has no effect on
    // the command.
    if (!f.nickName.empty()) command.add(E::NickName, f.nickName).add(E::DeviceId, f.deviceID);
    command.add(f.port).add(fillPlaceholders("%@@%@::home%@", {lowercase(f.userName), f.serverIP, f.serverPath}));
    a = std::move(command).arguments();
  }
  return c;
}

// ===== The object ==============================================================

Backup::Backup(Settings settings, Services services)
    : settings_(std::move(settings)), services_(std::move(services)) {
  // Both checks must precede SetPrivateKeyPath: with an empty key and a storage account it makes a
  // key file at once and uses the clock for its name. Construction can therefore create folders
  // and a file on disk.
  requireClock(services_.clock, "Backup");
  requireService(services_.spawner, "Backup", "a spawner");
  SetPrivateKeyPath(settings_.privateKey);
}

Backup::~Backup() {
  {
    MutexLock g(mu_);
    command_.reset();  // a run still going is ended by its runner
  }
  // Matters when BackupData was never called, or when it returned early because a run was still
  // going, since neither case removes the file.
  removeTemporaryKeyFile();
}

// This address goes to the runner alone; the address inside the engine's arguments comes from
// settings_.serverIP.
void Backup::setNewServerIP(const std::string& address) { newServerIP_ = address; }
void Backup::SetDelegate(StateUpdater* delegate) { delegate_ = delegate; }
void Backup::setUploadLogFlag(bool on) { uploadFlag_ = on; }
void Backup::setThumbnailUploadFlag(bool on) { thumbnailFlag_ = on; }
void Backup::setNickName(const std::string& name) { nickName_ = name; }
void Backup::setDeviceID(const std::string& id) { deviceID_ = id; }
// Credentials with uid 0 end up the same as none: nothing is lent, and the runner is given no ids
// to switch to.
void Backup::setRunAs(std::optional<ChildCredentials> credentials) {
  // Root's own uploads keep the daemon's rights.
  if (credentials && credentials->uid == 0) credentials.reset();
  runAs_ = std::move(credentials);
}

std::string Backup::lentFoldersParent() { return lentUploadFoldersParent(); }

// Needs runAs_ to be set. The facts are changed only after the lending has succeeded, and listPath
// stays as it was. The caller has to keep the returned folder object until the engine has ended,
// as the changed facts point into it.
Result<LentUploadFolder> Backup::lendToUser(BackupCommandFacts& facts) const {
  auto list = readWholeFile(facts.listPath, 16u << 20);
  if (!list) return list.status();
  std::vector<std::string> listed;
  std::size_t start = 0;
  const std::string& text = list.value();
  // Accepts both line endings and a last line without one: "a\r\n\nb" gives "a" and "b", with the
  // empty line skipped.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) listed.push_back(std::move(line));
    start = nl + 1;
  }
  // The engine reads the key the run names: the temporary copy of the stored
  // key goes into the lent folder (it is the user's own account's key).
  std::vector<std::pair<std::string, std::string>> extras{{"error.rtf", ""}};
  // A key path given by the caller is not copied and stays in the facts as it is. The same holds
  // when no temporary file could be made, because temporaryKeyFile_ is then empty.
  const bool ownKey = !temporaryKeyFile_.empty() && facts.privateKeyPath == temporaryKeyFile_;
  if (ownKey) {
    auto key = readWholeFile(temporaryKeyFile_, 1 << 20);
    if (!key) return key.status();
    extras.emplace_back("key", key.value());
  }
  auto lent = LentUploadFolder::lend(lentFoldersParent(), facts.backupSetPath, listed, extras, *runAs_);
  if (!lent) return lent;
  // A file that could not be copied does not stop the run: with 10 listed and 8 copied, the trace
  // says "2 of 10" and the upload goes on.
  if (lent->copied().size() != listed.size())
    daemonTrace("Auxiliary upload: " + std::to_string(listed.size() - lent->copied().size()) + " of " +
          std::to_string(listed.size()) + " listed files could not be lent to the account's user", false);
  // The listed paths are relative to the base folder, so putting the lent files folder in its
  // place is enough; the list needs no rewriting.
  facts.backupSetPath = lent->filesFolder();
  facts.errorFile = lent->path() + "/error.rtf";
  facts.tempFolder = lent->path();
  if (ownKey) facts.privateKeyPath = lent->path() + "/key";
  return lent;
}

// Giving a key later does not delete a temporary file made earlier; that one stays recorded and
// goes at the end of the run or with the object. An rsync-protocol account without a key gets an
// empty path.
void Backup::SetPrivateKeyPath(const std::string& key) {
  if (!key.empty()) {
    privateKeyPath_ = key;
    return;
  }
  privateKeyPath_ = settings_.isVexloUser ? makeTemporaryKeyFile() : std::string();
}

std::string Backup::privateKeyPath() const { return privateKeyPath_; }
std::string Backup::temporaryKeyFile() const { return temporaryKeyFile_; }
std::vector<std::string> Backup::lastArguments() const {
  MutexLock g(mu_);
  return lastArguments_;
}

// The name becomes part of a path, so anything but a single component is turned down with "".
// Otherwise a path comes back even if no file is there, and the failure shows when it is read.
std::string Backup::storedKeyFileForUser(const std::string& user) {
  if (!isSinglePathComponent(user)) return "";
  const std::string folder = standardizePath(MVLocalizedString("ApplicationRootFolderPath")) + "/" + user + "/";
  const std::string plain = folder + std::string(MVUtility::kPrivateKeyFileName);
  return ::access((plain + "ENCL").c_str(), F_OK) == 0 ? plain + "ENCL" : plain;
}

bool Backup::enclKeyFileExistsForUser(const std::string& user) {
  if (!isSinglePathComponent(user)) return false;
  const std::string folder = standardizePath(MVLocalizedString("ApplicationRootFolderPath")) + "/" + user + "/";
  return ::access((folder + std::string(MVUtility::kPrivateKeyFileName) + "ENCL").c_str(), F_OK) == 0;
}

std::string Backup::sessionKeyFolderForUser(const std::string& user) {
  if (!isSinglePathComponent(user)) return "";
  return standardizePath(MVLocalizedString("ApplicationRootFolderPath")) + "/" + user + "/SessionKeys";
}

// Returns a path even when no file could be written, so the run still starts and names a key. Only
// temporaryKeyFile_ tells whether this object really made a file. An account name that is no
// single component gives "".
std::string Backup::makeTemporaryKeyFile() {
  const std::string user = settings_.userName;
  const std::string stored = storedKeyFileForUser(user);
  const std::string folder = sessionKeyFolderForUser(user);
  if (stored.empty() || folder.empty()) {
    daemonTrace("Auxiliary upload: the account name is not a plain name, no key file for it", false);
    return "";
  }
  const std::string root = standardizePath(MVLocalizedString("ApplicationRootFolderPath"));
  const std::string stamp = "." + localTimeStamp(*services_.clock);
  const std::string base = folder + "/" + stamp;
  // The account's folder is the daemon's (made 0755 when missing); the key folder private to root.
  int dirFd = -1;
  // The order counts, as each step makes one level: the root, the account's folder, then the key
  // folder inside it. The descriptor is opened last, so no earlier failure leaves it open.
  if (!ensureFolder(root, 0755) || !ensureFolder(root + "/" + user, 0755) || (dirFd = openPrivateFolder(folder)) < 0) {
    daemonTrace("Auxiliary upload: the key folder " + folder + " is not a private folder of the daemon", false);
    return base + "_k.txt";
  }
  auto text = readWholeFile(stored, 1 << 20);
  if (!text.isOk()) {
    // The run goes ahead with the path; the engine reports the missing key.
    ::close(dirFd);
    daemonTrace("Auxiliary upload: no stored private key for the account " + user, false);
    return base + "_k.txt";
  }
  const std::string key = MervoExtension::decryptedString(text.value());
  // The first name is like ".2024-03-05-14-07-09_k.txt"; if it is taken, "-1", "-2" and so on
  // follow the stamp, up to "-99". Only EEXIST moves on to the next name, as another error would
  // most likely repeat.
  for (int n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? stamp + "_k.txt" : stamp + "-" + std::to_string(n) + "_k.txt";
    const std::string path = folder + "/" + name;
    // Opening relative to dirFd puts the file into the folder that was checked, whatever the path
    // means by now. O_EXCL makes sure that an existing file is never written over.
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    std::size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
    // is repeated; a result of 0 counts as failure, or the loop could spin forever.
    while (done < key.size()) {
      const ssize_t w = ::write(fd, key.data() + done, key.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    // Recorded before the result is looked at, because removeTemporaryKeyFile unlinks just the
    // recorded path: a half-written key is removed this way.
    temporaryKeyFile_ = path;
    if (!ok) {
      removeTemporaryKeyFile();
      break;
    }
    ::close(dirFd);
    return path;
  }
  ::close(dirFd);
  daemonTrace("Auxiliary upload: the temporary key file of " + user + " could not be written", false);
  return base + "_k.txt";
}

// Clearing the name makes a second call harmless, so the run's end and the destructor may both
// call it. privateKeyPath_ keeps the old path, so another run on this object needs
// SetPrivateKeyPath first.
void Backup::removeTemporaryKeyFile() {
  if (temporaryKeyFile_.empty()) return;
  ::unlink(temporaryKeyFile_.c_str());
  temporaryKeyFile_.clear();
}

BackupCommandFacts Backup::factsFor(const std::string& listPath, const std::string& serverPath) const {
  BackupCommandFacts f;
  f.isVexloUser = settings_.isVexloUser;
  f.isLocalBackup = settings_.isLocalBackup;
  f.isDefaultKey = settings_.isDefaultKey;
  f.uploadLog = uploadFlag_;
  f.thumbnail = thumbnailFlag_;
  // The account type is tested first, so an rsync-protocol account causes no look at the disk.
  f.enclKeyFileExists = settings_.isVexloUser && enclKeyFileExistsForUser(settings_.userName);
  f.userName = settings_.userName;
  f.serverIP = settings_.serverIP;
  f.serverPath = settings_.serverPath;
  f.callServerPath = serverPath;
  f.password = settings_.password;
  f.privateKeyPath = privateKeyPath_;
  f.errorFile = settings_.errorFile;
  f.listPath = listPath;
  f.backupSetPath = settings_.backupSetPath;
  f.port = settings_.port;
  // Only the server command of a storage account carries a proxy option; for the other two the
  // field stays empty and unused.
  if (settings_.isVexloUser && !settings_.isLocalBackup) {
    if (services_.engineSettings) {
      f.proxyArgument = services_.engineSettings->proxyArgument();
    } else {
      f.proxyArgument = daemon::ProxyController::settingsFileProxyArgument();
    }
  }
  f.nickName = nickName_;
  f.deviceID = deviceID_;
  f.nonSSLPort = MVLocalizedString("NonSSLPort");
  return f;
}

std::int32_t Backup::BackupData(const std::string& listPath, const std::string& serverPath) {
  std::shared_ptr<TSCommandExcecuter> runner;
  {
    // The lock covers the check alone and is taken again to store the new runner. This relies on
    // one caller thread per object, as two threads could both pass here.
    MutexLock g(mu_);
    if (command_ && command_->isRunning()) return -1;
  }
  BackupCommandFacts facts = factsFor(listPath, serverPath);
  std::optional<LentUploadFolder> lent;
  if (runAs_) {
    auto made = lendToUser(facts);
    if (!made) {
      const std::string why = "the files could not be lent to the account's user: " + made.status().message();
      daemonTrace("Auxiliary upload not started: " + why, false);
      // The refusal paths end before the usual clean-up, so they remove the key file themselves.
      // The delegate is called with the mutex free and may thus ask for lastArguments().
      removeTemporaryKeyFile();
      if (delegate_) delegate_->errorOccuredDuringOperation(why);
      return -1;
    }
    lent.emplace(std::move(made.value()));
  }
  const BackupCommand command = backupEngineCommand(facts);
  if (!command.runnable) {
    daemonTrace("Auxiliary upload not started: " + command.refusal, false);
    removeTemporaryKeyFile();
    if (delegate_) delegate_->errorOccuredDuringOperation(command.refusal);
    return -1;
  }
  originPath_ = command.originPath;
  runner = std::make_shared<TSCommandExcecuter>(*services_.clock, *services_.spawner);
  runner->setCommandString(settings_.executablePath);
  runner->setCommandArguments(command.arguments);
  runner->setPassword(settings_.password);
  runner->shouldShowprogress(false);
  runner->setVexloServerIP(settings_.serverIP);
  runner->setServerIP(newServerIP_);
  runner->setAccountPort(settings_.port);
  runner->setRunAs(runAs_);
  if (!command.engineEnvironment.empty()) runner->setEnvironment(Environment::current().with(command.engineEnvironment));
  {
    // Stored before the run so that the arguments can be read from another thread while the engine
    // works. The lock is released before the blocking call, or lastArguments() would wait for the
    // whole upload.
    MutexLock g(mu_);
    command_ = runner;
    lastArguments_ = command.arguments;
  }
  std::optional<std::string> errorText;
  pid_t pid = 0;
  const std::optional<std::string> output = runner->excecute(&errorText, &pid);
  // Done before the error text is judged, so files reported ahead of a failure are still recorded.
  // No output at all counts as empty text and yields no records.
  if (settings_.isLocalBackup && settings_.isVexloUser) parseServerOutputAndUpdateDB(output.value_or(""));
  // Only the key file this object made goes; a key the caller named stays.
  removeTemporaryKeyFile();
  const bool failed = errorText && !errorText->empty();
  if (failed && delegate_) delegate_->errorOccuredDuringOperation(*errorText);
  return failed ? -1 : 0;
}

bool Backup::parseServerOutputAndUpdateDB(const std::string& output) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (auto nl = output.find('\n'); nl != std::string::npos; nl = output.find('\n', start)) {
    pieces.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
  pieces.push_back(output.substr(start));
  // Counts complete lines, whether or not they parse as transfers: "a\nb\nc" makes three pieces
  // and the count "2", and so does "a\nb\n", whose last piece is empty.
  const std::string totalFileCount = std::to_string(pieces.size() - 1);
  std::shared_ptr<TarselDBManaging> db =
      services_.localDatabases ? services_.localDatabases->localDbManager(settings_.userName) : nullptr;
  if (!db) {
    daemonTrace("Auxiliary upload: no local backup database for " + settings_.userName, false);
    return true;
  }
  // Raised before the first record and lowered after the last; the early return above comes before
  // it, so the flag is not left standing there.
  db->setMIsLocalBackupRunning(true);
  std::uint64_t total = 0;
  FileTransferData record;
  // The piece after the last line feed is an unfinished line: never a record.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (MVSYNCParser::ParseLineStr(pieces[i], record, MVSYNCParser::sFileTransfer) != MVSYNCParser::kParsed) continue;
    if (!record.fname) continue;
    // An unreadable size adds nothing, but the file is still recorded: sizes 100, none and 50 give
    // running totals of 100, 100 and 150.
    total += sizeOf(record.size).value_or(0);
    const std::string running = MVUtility::formatedFileSizeAsString(total);
    // Origin "/Mac/docs", mpc "Mac" and file "a.txt" give "/docs/a.txt". An empty origin becomes
    // "/", so the name still starts with a slash.
    std::string filename = withoutMpc(originPath_, record.mpc.value());
    if (filename.empty() || filename.back() != '/') filename += "/";
    filename += record.fname.value();
    const std::string rate = record.rate_trf.value();
    // The engine has ended by now, so the progress fields are fixed at finished values, and both
    // total and transferred size show the sum up to this record. A missing or empty version is
    // filed as "1".
    Value r = Value::makeDictionary({
        {"totalFileCount", totalFileCount},
        {"fileTransferedStatus", "Done"},
        {"encFilename", record.enc_name.value()},
        {"mpcName", record.mpc.value()},
        {"folderID", record.folder_id.value()},
        {"filename", filename},
        {"filesize", MVUtility::formatedFileSizeAsString(sizeOf(record.size))},
        {"tansferMode", " "},
        {"percentage", "100.0"},
        {"totalsize", running},
        {"cumulativetransfersize", running},
        {"transferSpeed", running + " out of " + running + " (" + rate + "/s)"},
        {"speed", rate + "/s"},
        {"estimatedTime", "0"},
        {"VersionNumber", record.file_ver && !record.file_ver.value().empty() ? record.file_ver.value() : "1"},
        {"elapsedtime", "0"},
        {"showPercentage", "No"},
    });
    db->addBackedUpFileDetails(r);
  }
  db->setMIsLocalBackupRunning(false);
  db->stopDBOperation();
  return true;
}

}  // namespace tarsel
