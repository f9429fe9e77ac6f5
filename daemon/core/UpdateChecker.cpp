/*
 * Carries out an update request left as a file in the root folder. checkForUpdate drives the whole
 * path: it reads the request, holds back a silent one while the application or a backup is busy,
 * asks the web service for the package's name and digest, compares the digest with the downloaded
 * file and only then starts the installer. Programs are started through startProgram alone, which
 * checks their ownership and mode and keeps the child handles in children_ under mu_ until they
 * can be reaped. Each collaborator in services_ may be null, so the methods test it and fall back
 * to a default answer.
 */
#include "daemon/core/UpdateChecker.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/UserAgent.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

void trace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

// The last dot decides: "Setup.2.pkg" gives "Setup.2", while a name without a dot, or with its
// only dot in front such as ".pkg", comes back whole.
std::string withoutExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char above 127 can be negative.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Hashes from the descriptor's current offset to the end in 64 KiB pieces, so memory use does not
// grow with the file. A read or digest error gives nullopt rather than the digest of a partial
// file. The caller keeps ownership of fd.
std::optional<std::string> sha256OfFile(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return std::nullopt;
  std::optional<std::string> hex;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    char buffer[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) != 1) {
        ok = false;
        break;
      }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1) {
      static const char* kHex = "0123456789abcdef";
      hex.emplace();
      for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xA7 gives index 10, 'a', then index 7, '7'. The 32 bytes of a
        // SHA-256 digest become 64 lower-case characters.
        hex->push_back(kHex[digest[i] >> 4]);
        hex->push_back(kHex[digest[i] & 15]);
      }
    }
  }
  EVP_MD_CTX_free(ctx);
  return hex;
}

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

// The second initializer reads services_, not the moved-from parameter, so services_ must stay
// declared before spawner_ in the class.
UpdateChecker::UpdateChecker(Services services)
    : services_(std::move(services)), spawner_(services_.spawner ? services_.spawner : &RealSpawner::shared()) {}

UpdateChecker::~UpdateChecker() {
  // The programs outlive the checker: they are reaped, never killed.
  std::vector<std::unique_ptr<ChildProcess>> children;
  {
    // The lock covers only the swap. The waiting is done by a detached thread that owns the
    // handles, so destruction does not block until an installer ends.
    MutexLock lock(mu_);
    children.swap(children_);
  }
  if (children.empty()) return;
  std::thread([children = std::move(children)]() mutable {
    for (auto& child : children) child->waitForExit();
  }).detach();
}

// lstat makes a link fail the regular-file test instead of being judged by its target. The parent
// folder must pass the same owner and mode test, because whoever can write there could replace the
// program whatever its own mode. Mode 0755 passes; 0775 fails on the group-write bit.
bool UpdateChecker::isTrustedProgram(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!ownedByUs(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  struct stat folder {};
  const std::string parent = fs::path(path).parent_path().string();
  if (::stat(parent.c_str(), &folder) != 0 || !ownedByUs(folder) || (folder.st_mode & (S_IWGRP | S_IWOTH)))
    return false;
  return true;
}

bool UpdateChecker::packageMatchesDigest(const std::string& folder, const std::string& package,
                                         const std::string& sha256) {
  // The package name comes from the service's reply, so it must be one path component before it is
  // joined to the folder. A SHA-256 digest in hex has 64 characters; any other length is refused
  // before a file is opened.
  if (!isSinglePathComponent(package) || sha256.size() != 64) return false;
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting on
  // a FIFO. The type check and the hash then both use this one descriptor, so they see the same
  // file.
  const int fd = ::open((folder + "/" + package).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::optional<std::string> digest;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) digest = sha256OfFile(fd);
  ::close(fd);
  // Only the service's digest needs lowering, since sha256OfFile already writes lower case.
  return digest && *digest == lower(sha256);
}

// True means the child was started, not that it succeeded: its exit status is not read here. With
// no folders service the folder is empty and nothing starts.
bool UpdateChecker::startProgram(const std::string& name, std::vector<std::string> arguments) {
  const std::string folder = services_.folders ? services_.folders->installFolder() : std::string();
  const std::string path = folder + "/" + name;
  if (folder.empty() || !isTrustedProgram(path)) {
    trace("Update: " + path + " is missing or may be changed by others; not started");
    return false;
  }
  SpawnRequest request;
  request.executable = path;
  request.arguments = std::move(arguments);
  request.environment = Environment{};
  auto child = spawner_->spawn(request);
  if (!child) {
    trace("Update: " + name + " could not be started: " + child.status().message());
    return false;
  }
  MutexLock lock(mu_);
  // Handles of children that have ended are dropped at each successful start, which keeps the list
  // from growing over the daemon's life.
  children_.erase(std::remove_if(children_.begin(), children_.end(), [](const auto& c) { return c->hasExited(); }),
                  children_.end());
  children_.push_back(std::move(child).value());
  return true;
}

// The process name must match exactly. Without a process source the answer is false, which lets a
// silent installation go on.
bool UpdateChecker::isTarselApplictionRunning() {
  if (!services_.processes) return false;
  const std::string name = MVLocalizedString("ApplicationFullName");
  for (const auto& p : services_.processes->processes())
    if (p.name == name) return true;
  return false;
}

// One running backup or restore in any profile is enough to refuse. A profile whose login file is
// missing or is not a dictionary is passed over and does not block.
bool UpdateChecker::canProceedSilentInstalation() {
  if (isTarselApplictionRunning()) return false;
  if (!services_.profiles) return true;
  // Only the file name of the key's value is used, because the folder in front of it is rebuilt
  // for each home in the loop.
  const std::string loginFile =
      fs::path(MVLocalizedString("LastUserLoginDetailsFilePath")).filename().string();
  for (const auto& [home, macUser] : services_.profiles->homeDirProfile()) {
    const std::string path = home + MVLocalizedString("ApplicationSupportFolderPath") + "/" + loginFile;
    auto details = readPlistFile(path);
    if (!details || !details.value().isDictionary()) continue;
    if (services_.profiles->backupRestoreRunning(details.value().stringFor("TarselUsername"), macUser)) return false;
  }
  return true;
}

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

std::optional<Value> UpdateChecker::fetchSetupDetails(const std::string& appName) {
  const ProxySettings proxy = services_.proxy ? services_.proxy->proxySettings() : ProxySettings{};
  // A failed proxy check ends the fetch before any connection is made; without a checker the
  // request goes ahead with the settings as they are.
  if (services_.proxyCheck && !services_.proxyCheck->proxyCheck(proxy)) {
    trace("Proxy Failure:check for update setupname fetch failed");
    return std::nullopt;
  }
  const std::string url = WebServiceConfig::current().webServiceURL("/tarsel/app/getAppVersionAndSetup");
  HttpRequest request = makeWebServiceRequest(url, {{"appname", appName}}, "GET");
  request.setHeader("User-Agent", MVUtility::getUserAgent());
  URLConnection connection;
  connection.setProxySettings(proxy);
  if (proxy.hasCredentials()) connection.SetUserName(*proxy.userName, *proxy.password);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  auto body = connection.sendSynchronousRequest(request, &response, &error);
  if (!body || body->empty()) {
    trace("Update: no reply from the update service");
    return std::nullopt;
  }
  auto reply = Value::fromJson(*body);
  if (!reply || !reply.value().isDictionary()) {
    trace("Update: the update service's reply is not a JSON object");
    return std::nullopt;
  }
  return reply.value();
}

void UpdateChecker::checkForUpdate() {
  const std::string root = services_.folders ? services_.folders->rootFolder() : std::string();
  if (root.empty()) return;
  const std::string checkFile = root + "/checkfile.plist";
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a dangling link counts as a request.
  if (!fs::exists(fs::symlink_status(checkFile, ec))) return;
  auto request = readPlistFile(checkFile);
  // A request that cannot be read, or names another install type, is handled as not silent and
  // skips the busy check.
  const bool silent =
      request && request.value().isDictionary() && request.value().stringFor("InstallType") == "SilentInstall";
  // Returning before the removal leaves the request in place, so a later call can try again. Once
  // it is removed, a refused package does not bring it back.
  if (silent && !canProceedSilentInstalation()) return;
  fs::remove(checkFile, ec);

  if (silent) initateDownloadContentCleaner();
  (void)writeFileAtomically(root + "/autoLaunchCheckfile.txt", "0", 0644);

  std::string word = MVLocalizedString("ApplicationFullName");
  // With the full name "My App" the word becomes "MyApp", and the service is asked for
  // "MyAppforMac" or, for the two product names, "MyAppforMacVexlo".
  word.erase(std::remove(word.begin(), word.end(), ' '), word.end());
  const std::string applicationName = MVLocalizedString("ApplicationName");
  const bool productName = applicationName == "Tarsel" || applicationName == "Mervo";
  const std::string suffix = productName ? "forMacVexlo" : "forMac";

  // The reply names the package and its digest; without a matching package
  // nothing is installed.
  const std::optional<Value> reply = fetchSetupDetails(word + suffix);
  // Without a reply the name stays empty, and the condition below stops before it dereferences
  // reply.
  const std::string package = reply ? reply->stringFor("setupname") : std::string();
  // The monitor downloads the package into a folder of the package's name
  // without its extension: <root>/<name>/<setupname>.
  if (!reply || package.empty() ||
      !packageMatchesDigest(root + "/" + withoutExtension(package), package, reply->stringFor("sha256"))) {
    trace("Update: the downloaded package does not match the update service's digest; installation refused");
    return;
  }
  // The installer's third argument: the application name for the two product names, otherwise the
  // package name without its extension, so "Setup.pkg" passes "Setup".
  std::optional<std::string> setupName;
  if (productName) setupName = applicationName;
  else setupName = withoutExtension(package);

  if (silent) sendUpdateProgress();
  std::vector<std::string> arguments{root, word};
  if (setupName && !setupName->empty()) arguments.push_back(*setupName);
  (void)startProgram("installApp", std::move(arguments));
}

}  // namespace tarsel
