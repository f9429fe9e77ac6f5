/*
 * Turns a request file left in a user's folder into a started installer. checkForUpdate goes
 * through the users until checkRequestOf reports one handled; that method reads the request, holds
 * a silent one back while canProceedSilentInstalation says no, and removes the file. It then gets
 * the package name and digest from fetchSetupDetails, lets stagePackage make the checked copy, and
 * only after that calls startProgram. A failure at any of these steps ends the attempt before the
 * installer starts. The started programs are the only state that changes between checks; they sit
 * in children_ under mu_.
 */
#include "daemon/core/watchers/UpdateChecker.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/files/WriteAll.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/UserAgent.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/process/Spawner.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// "Setup.pkg" gives "Setup" and "a.tar.gz" gives "a.tar". A name without a dot, or with its only
// dot in front such as ".pkg", comes back unchanged, so the result is empty only for an empty
// name.
std::string withoutExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

constexpr const char* kRequestFile = "checkfile.plist";
// 65536 bytes. readRequest compares the size with this before it allocates, so a user's file
// cannot make the daemon reserve more.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// Copies `from` to `to` and answers the SHA-256 (lower-case hex) of the bytes
// copied; none when a read, a write or the digest failed.
std::optional<std::string> copyWithDigest(int from, int to) {
  // Every path after this one reaches the single free at the end, which is why the loop breaks
  // with ok = false instead of returning.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return std::nullopt;
  std::optional<std::string> hex;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      const auto size = static_cast<std::size_t>(n);
      // Digest and file are fed from the same buffer, so the digest describes the bytes written
      // even if the source changes during the copy.
      if (EVP_DigestUpdate(ctx, buffer.data(), size) != 1 || !writeAll(to, std::string_view(buffer.data(), size))) {
        ok = false;
        break;
      }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The data is synced before a digest is given out, so the caller never renames a copy whose
    // bytes failed to reach the disk.
    if (ok && ::fsync(to) == 0 && EVP_DigestFinal_ex(ctx, digest, &length) == 1) {
      static const char* kHex = "0123456789abcdef";
      hex.emplace();
      for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: byte 0xa7 gives 'a', then '7'. The 32 bytes of a SHA-256
        // become 64 characters, the length stagePackage asks for.
        hex->push_back(kHex[digest[i] >> 4]);
        hex->push_back(kHex[digest[i] & 15]);
      }
    }
  }
  EVP_MD_CTX_free(ctx);
  return hex;
}

// The install request, read from the user's folder without following a link:
// present (with its bytes, possibly not a plist) or absent.
std::optional<std::string> readRequest(int folder, const std::string& user) {
  // O_NONBLOCK keeps a FIFO under this name from hanging the heartbeat, and O_NOCTTY keeps a
  // terminal from becoming the daemon's own. A link makes the open fail with an error other than
  // ENOENT, so it takes the removal branch below.
  UniqueFd fd(::openat(folder, kRequestFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    // A link or something else we will not open: it asks for nothing and goes.
    daemonTrace("Update: the install request of " + user + " is not a plain file; removed");
    (void)::unlinkat(folder, kRequestFile, 0);
    return std::nullopt;
  }
  // fstat asks about the open descriptor, so the file examined is the one read below, even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxRequestBytes) {
    daemonTrace("Update: the install request of " + user + " is not a plain file of a plist's size; removed");
    (void)::unlinkat(folder, kRequestFile, 0);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = ::read(fd.get(), bytes.data(), bytes.size());
  // A short read keeps only the bytes received. A failed one gives an empty string, which still
  // counts as a request that is present.
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// For a daemon running as root both tests are the same; under another account, that account's own
// files pass too.
bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

// services_ is declared before spawner_ and so is filled first; the spawner must be read from
// services_, as the parameter has been moved from by then.
UpdateChecker::UpdateChecker(Services services)
    : services_(std::move(services)), spawner_(&requireService(services_.spawner, "UpdateChecker", "a spawner")) {}

UpdateChecker::~UpdateChecker() {
  // The programs outlive the checker: they are reaped, never killed.
  std::vector<std::unique_ptr<ChildProcess>> children;
  {
    // The handles are taken out under the lock and waited for outside it. The detached thread owns
    // them and uses no member, so the destructor returns at once.
    MutexLock lock(mu_);
    children.swap(children_);
  }
  if (children.empty()) return;
  std::thread([children = std::move(children)]() mutable {
    for (auto& child : children) child->waitForExit();
  }).detach();
}

bool UpdateChecker::isTrustedProgram(const std::string& path) {
  struct stat st {};
  // lstat refuses a program that is itself a link, while the folder below is judged with stat, by
  // its target. The folder counts because whoever can write to it can replace the file: a 0755
  // program in a 0775 folder is refused.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!ownedByUs(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  struct stat folder {};
  const std::string parent = fs::path(path).parent_path().string();
  if (::stat(parent.c_str(), &folder) != 0 || !ownedByUs(folder) || (folder.st_mode & (S_IWGRP | S_IWOTH)))
    return false;
  return true;
}

bool UpdateChecker::stagePackage(int userFolder, const std::string& package, const std::string& sha256,
                                 const std::string& rootFolder) {
  // For "Setup.pkg" the source is Setup/Setup.pkg in the user's folder; the copy grows as
  // Setup/.Setup.pkg.part under the root folder and is renamed at the end.
  const std::string name = withoutExtension(package);
  // Both names become path parts, so neither may contain a separator or climb. The stem needs its
  // own test: "..pkg" gives "." and "...pkg" gives "..", though both are ordinary file names.
  if (!isSinglePathComponent(package) || !isSinglePathComponent(name) || name == "." || name == ".." ||
      sha256.size() != 64)
    return false;
  // The user's download, never through a link.
  UniqueFd fromFolder(::openat(userFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fromFolder.valid()) return false;
  UniqueFd from(::openat(fromFolder.get(), package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!from.valid() || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  // The copy: a folder of root's in the daemon's root folder, which only root writes.
  UniqueFd root(openWithoutLinks(rootFolder, O_RDONLY | O_DIRECTORY));
  if (!root.valid()) return false;
  // The folder may remain from an earlier update, so EEXIST is fine; the checks on the opened
  // descriptor then decide whether it can be used.
  if (::mkdirat(root.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return false;
  UniqueFd toFolder(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!toFolder.valid() || ::fstat(toFolder.get(), &st) != 0 || !ownedByUs(st)) return false;
  // An existing folder may have wider rights, and the umask may have narrowed a new one: 0775 and
  // 0700 both end as 0755.
  if ((st.st_mode & 07777) != 0755 && ::fchmod(toFolder.get(), 0755) != 0) return false;
  // A part file left by an interrupted copy is deleted first, as O_EXCL below accepts only a file
  // it creates itself.
  const std::string part = "." + package + ".part";
  (void)::unlinkat(toFolder.get(), part.c_str(), 0);
  UniqueFd to(::openat(toFolder.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!to.valid() || ::fchmod(to.get(), 0644) != 0) {
    (void)::unlinkat(toFolder.get(), part.c_str(), 0);
    return false;
  }
  const std::optional<std::string> digest = copyWithDigest(from.get(), to.get());
  to.reset();
  // The service may write its digest in capitals, so it is lowered before the comparison. The
  // rename comes last: new bytes get the package's name only after a match, and on failure an
  // earlier package there stays as it was.
  if (!digest || *digest != lower(sha256) ||
      ::renameat(toFolder.get(), part.c_str(), toFolder.get(), package.c_str()) != 0) {
    (void)::unlinkat(toFolder.get(), part.c_str(), 0);
    return false;
  }
  return true;
}

bool UpdateChecker::startProgram(const std::string& name, std::vector<std::string> arguments) {
  const std::string folder = services_.folders ? services_.folders->installFolder() : std::string();
  const std::string path = folder + "/" + name;
  // The folder is tested first: without one the path would be "/" plus the name, a program in the
  // file system's root.
  if (folder.empty() || !isTrustedProgram(path)) {
    daemonTrace("Update: " + path + " is missing or may be changed by others; not started");
    return false;
  }
  SpawnRequest request;
  request.executable = path;
  request.arguments = std::move(arguments);
  request.environment = Environment{};
  auto child = spawner_->spawn(request);
  if (!child) {
    daemonTrace("Update: " + name + " could not be started: " + child.status().message());
    return false;
  }
  MutexLock lock(mu_);
  // Each successful start drops the handles of programs that have ended, so the list does not grow
  // with every update.
  children_.erase(std::remove_if(children_.begin(), children_.end(), [](const auto& c) { return c->hasExited(); }),
                  children_.end());
  children_.push_back(std::move(child).value());
  return true;
}

bool UpdateChecker::isTarselApplictionRunning() {
  if (!services_.processes) return false;
  const std::string name = MVLocalizedString("ApplicationFullName");
  for (const auto& p : services_.processes->processes())
    if (p.name == name) return true;
  return false;
}

// Says no in two cases: the desktop application runs, or a known profile has a backup or restore
// under way. A profile whose login file is missing, unreadable or not a dictionary names no
// account and does not hold the installation back.
bool UpdateChecker::canProceedSilentInstalation() {
  if (isTarselApplictionRunning()) return false;
  if (!services_.profiles) return true;
  // Only the last part of the catalog path is used, so "/a/b/login.plist" gives "login.plist",
  // which is then looked up under each profile's home.
  const std::string loginFile =
      fs::path(MVLocalizedString("LastUserLoginDetailsFilePath")).filename().string();
  for (const auto& [home, macUser] : services_.profiles->homeDirProfile()) {
    const std::string path = home + MVLocalizedString("ApplicationSupportFolderPath") + "/" + loginFile;
    // A file in the user's home: never read through a link.
    auto bytes = readUntrustedFile(path);
    if (!bytes) continue;
    auto details = parsePlist(bytes.value());
    if (!details || !details.value().isDictionary()) continue;
    if (services_.profiles->backupRestoreRunning(details.value().stringFor("TarselUsername"), macUser)) return false;
  }
  return true;
}

// The result is dropped on purpose: checkRequestOf goes on with the installation whether or not
// the cleaner started.
void UpdateChecker::initateDownloadContentCleaner() {
  const std::string root = services_.folders ? services_.folders->rootFolder() : std::string();
  (void)startProgram("launchApp", {root, MVLocalizedString("ApplicationFullName")});
}

void UpdateChecker::sendUpdateProgress() {
  if (!services_.messages) return;
  const std::string console = services_.users ? services_.users->consoleUserName() : std::string();
  const Value message = Value::makeDictionary(
      {{"type", Value("RemoteManage")},
       {"data", Value::makeDictionary({{"profile", Value(console)},
                                       {"ChannelType", Value("updateprogress")},
                                       {"opType", Value("updateprogress")}})}});
  if (console.empty()) return;  // no console user: no monitor to tell
  services_.messages->toMonitors(message, 1, console);
}

// Blocks until the service answers. The caller treats every empty result alike, as a refused
// installation, so the trace is the only place that tells the causes apart.
std::optional<Value> UpdateChecker::fetchSetupDetails(const std::string& appName) {
  const ProxySettings proxy = services_.proxy ? services_.proxy->proxySettings() : ProxySettings{};
  if (services_.proxyCheck && !services_.proxyCheck->proxyCheck(proxy)) {
    daemonTrace("Proxy Failure:check for update setupname fetch failed");
    return std::nullopt;
  }
  const std::string url = WebServiceConfig::current().webServiceURL("/tarsel/app/getAppVersionAndSetup");
  HttpRequest request = makeWebServiceRequest(url, {{"appname", appName}}, "GET");
  request.setHeader("User-Agent", MVUtility::getUserAgent());
  URLConnection connection;
  connection.setProxySettings(proxy);
  // hasCredentials guards the two dereferences; a proxy without a login leaves the connection
  // without a user name.
  if (proxy.hasCredentials()) connection.SetUserName(*proxy.userName, *proxy.password);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  auto body = connection.sendSynchronousRequest(request, &response, &error);
  if (!body || body->empty()) {
    daemonTrace("Update: no reply from the update service");
    return std::nullopt;
  }
  auto reply = Value::fromJson(*body);
  if (!reply || !reply.value().isDictionary()) {
    daemonTrace("Update: the update service's reply is not a JSON object");
    return std::nullopt;
  }
  return reply.value();
}

void UpdateChecker::checkForUpdate() {
  // A missing folders service also gives an empty root, so the return below is what allows folders
  // to be used without another null test.
  const std::string root = services_.folders ? services_.folders->rootFolder() : std::string();
  if (root.empty()) return;
  // One installation a heartbeat: the first request that goes ahead.
  for (const AccountEntry& user : services_.folders->requestingUsers())
    if (checkRequestOf(user, root)) return;
}

// True means the request was used up, even when the package was refused or the installer did not
// start. The file is gone by then, so another attempt needs a new request from the user.
bool UpdateChecker::checkRequestOf(const AccountEntry& user, const std::string& root) {
  auto folder = UserStateFolder::openFolder(user.name, user.uid);
  if (!folder) {
    // A user without a state folder is the ordinary case and leaves no trace; other errors do.
    if (folder.status().errorNumber() != ENOENT) daemonTrace("Update: " + folder.status().message() + "; its requests are ignored");
    return false;
  }
  const int userFolder = folder.value().get();
  const std::optional<std::string> bytes = readRequest(userFolder, user.name);
  if (!bytes) return false;
  auto request = parsePlist(*bytes);
  // Only a dictionary with exactly this InstallType is silent. Any other content, even bytes that
  // are no plist, counts as an ordinary request and does not wait for the application to close.
  const bool silent =
      request && request.value().isDictionary() && request.value().stringFor("InstallType") == "SilentInstall";
  // Returning before the unlink is what keeps the request for the next heartbeat.
  if (silent && !canProceedSilentInstalation()) return false;
  (void)::unlinkat(userFolder, kRequestFile, 0);

  if (silent) initateDownloadContentCleaner();
  (void)writeFileAtomically(root + "/autoLaunchCheckfile.txt", "0", 0644);

  std::string word = MVLocalizedString("ApplicationFullName");
  // The service is asked by full name without spaces plus a suffix: "My App" becomes "MyApp" and,
  // outside the two product names below, "MyAppforMac". The installer later gets the word without
  // the suffix.
  word.erase(std::remove(word.begin(), word.end(), ' '), word.end());
  const std::string applicationName = MVLocalizedString("ApplicationName");
  const bool productName = applicationName == "Tarsel" || applicationName == "Mervo";
  const std::string suffix = productName ? "forMacVexlo" : "forMac";

  // The reply names the package and its digest; without a matching package
  // nothing is installed. The installer finds the checked copy at
  // <root>/<setupname without its extension>/<setupname>.
  const std::optional<Value> reply = fetchSetupDetails(word + suffix);
  // A missing reply gives an empty name, and the test below looks at reply first, so it is not
  // dereferenced when absent.
  const std::string package = reply ? reply->stringFor("setupname") : std::string();
  if (!reply || package.empty() || !stagePackage(userFolder, package, reply->stringFor("sha256"), root)) {
    daemonTrace("Update: the package " + user.name +
          " downloaded does not match the update service's digest; installation refused");
    return true;
  }
  std::optional<std::string> setupName;
  if (productName) setupName = applicationName;
  else setupName = withoutExtension(package);

  // Sent only once the checked copy is in place, so monitors do not hear of an installation that
  // was refused.
  if (silent) sendUpdateProgress();
  std::vector<std::string> arguments{root, word};
  // An empty name is left out, so the installer gets two arguments rather than a blank third one.
  if (setupName && !setupName->empty()) arguments.push_back(*setupName);
  (void)startProgram("installApp", std::move(arguments));
  return true;
}

}  // namespace tarsel
