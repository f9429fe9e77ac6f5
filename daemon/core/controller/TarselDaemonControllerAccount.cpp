// TarselDaemonController: the shared account object filled from a profile's
// login details, the account's stored private key, and the short-lived key
// file the engine reads the key from.
//
// The key file holds the account's private key in the clear, so it is made
// the way only root can see it: mode 0600, created by the daemon (root) in
// root's own folder of the account, never through a link, and its name is
// never reused while an earlier one may still be in use. The key itself never
// reaches a trace line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <string_view>
#include <utility>

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/WriteAll.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace {

// The engine's port option of an account of the older rsync-protocol product.
constexpr const char* kRsyncPort = "65368";
// A stored key is a short text; anything larger is not one.
constexpr std::size_t kMaxKeyBytes = 1u << 20;
// Names tried for key files made within the same second.
constexpr int kMaxSameSecondFiles = 1000;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string localTimeStamp(Clock::WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
  return std::string(buf, n);
}

// Root's folder of an account (the key "RootUserFolder"), standardized; ""
// for a name that is not one path component.
std::string rootUserFolder(const std::string& user) {
  if (!UserFiles::isNameComponent(user)) return "";
  const std::string folder = standardizePath(fillPlaceholders(MVLocalizedString("RootUserFolder"), {user}));
  return folder.size() > 1 && folder.front() == '/' ? folder : "";
}

// "<yyyy>-<MM>-<dd>-<HH>-<mm>-<ss>_k.txt", or with "-<n>" after the time for a
// later file of the same second.
bool isKeyFileName(const std::string& name) {
  // 'd' stands for one ASCII digit, '-' for itself.
  constexpr std::string_view kStamp = "dddd-dd-dd-dd-dd-dd";
  constexpr std::string_view kEnd = "_k.txt";
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view n = name;
  if (n.size() < kStamp.size() + kEnd.size() || !n.ends_with(kEnd)) return false;
  for (std::size_t i = 0; i < kStamp.size(); ++i)
    if (kStamp[i] == 'd' ? !isDigit(n[i]) : n[i] != kStamp[i]) return false;
  const std::string_view rest = n.substr(kStamp.size(), n.size() - kStamp.size() - kEnd.size());
  if (rest.empty()) return true;
  // "-<n>": one to four digits.
  if (rest.size() < 2 || rest.size() > 5 || rest.front() != '-') return false;
  for (const char c : rest.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// Creates the missing folders above `folder` (0755) and `folder` itself (0700).
void createPrivateFolder(const std::string& folder) {
  const std::string parent = deletingLastPathComponent(folder);
  struct stat st {};
  if (!parent.empty() && parent != "/" && ::lstat(parent.c_str(), &st) != 0 && errno == ENOENT) {
    createPrivateFolder(parent);
    ::chmod(parent.c_str(), 0755);
  }
  ::mkdir(folder.c_str(), 0700);
}

// Opens root's folder of the account for the key file, creating it (0700)
// when it is missing. Refused (why in `reason`): a link, not a folder, not
// the daemon's own, or writable by others than its owner.
Fd openKeyFileFolder(const std::string& folder, std::string& reason) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      reason = "cannot be read";
      return Fd();
    }
    createPrivateFolder(folder);
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    reason = (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ? "is a link" : "cannot be opened";
    return Fd();
  }
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason = "is not a folder";
    return Fd();
  }
  if (st.st_uid != ::geteuid()) {
    reason = "belongs to another user";
    return Fd();
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "is writable by others";
    return Fd();
  }
  return dir;
}

// Writes `bytes` whole to a new file "<stamp>_k.txt" (or "<stamp>-<n>_k.txt"
// when that name is taken) in the open folder: first to a hidden temporary
// file, then linked to its name, so the file appears complete and an existing
// file (or link) of that name is never replaced. The chosen name, or "".
std::string createKeyFile(int dir, const std::string& stamp, const std::string& bytes) {
  std::random_device rd;
  std::string temporary;
  Fd file;
  for (int attempt = 0; attempt < 16 && !file.ok(); ++attempt) {
    temporary = ".k-" + std::to_string(rd()) + ".tmp";
    file = Fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok() && errno != EEXIST) return "";
  }
  if (!file.ok()) return "";
  const bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  std::string name;
  if (written) {
    for (int n = 1; n <= kMaxSameSecondFiles; ++n) {
      const std::string candidate = n == 1 ? stamp + "_k.txt" : stamp + "-" + std::to_string(n) + "_k.txt";
      if (::linkat(dir, temporary.c_str(), dir, candidate.c_str(), 0) == 0) {
        name = candidate;
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  ::unlinkat(dir, temporary.c_str(), 0);
  return name;
}

}  // namespace

std::string TarselDaemonController::currentDaemonOperationProfile() const {
  MutexLock lock(mu_);
  return currentDaemonOperationProfile_;
}

void TarselDaemonController::setCurrentDaemonOperationProfile(std::string profile) {
  MutexLock lock(mu_);
  currentDaemonOperationProfile_ = std::move(profile);
}

void TarselDaemonController::buildUserObject(const std::string& user, const std::optional<std::string>& profile,
                                             AccountRecord& target) {
  const std::string macUser =
      (!profile || *profile == "None")
          ? MVUtility::getConsoleUserName(*controllerServices_.consoleUser, *controllerServices_.accounts)
          : *profile;
  const auto home = homeOfProfile(macUser);
  if (!home || !UserFiles::isNameComponent(user)) return;
  const auto details =
      UserFiles::readDictionary(fillPlaceholders(MVLocalizedString("LoginDetailsFilePath"), {*home, user}));
  if (!details) return;
  const std::string account = details->stringFor("Username");
  target.setUserName(account);
  // The account's own storage-service marker decides, not the daemon-wide
  // flag the heartbeat keeps for one account: on a shared machine another
  // user's account (or a job before the first heartbeat) would get the other
  // protocol's password and port.
  const std::string marker = AccountFiles::vexloUserDetailsPath(user);
  if (!marker.empty() && MVUtility::isFileExists(marker)) {
    target.setPassword(details->stringFor("Password"));
    if (details->contains("EPassword"))
      target.setEncodedPwd(MervoExtension::decryptedString(details->stringFor("EPassword")));
    if (details->contains("encpvtkey"))
      target.setEncodedPvtKey(MervoExtension::decryptedString(details->stringFor("encpvtkey")));
    else
      target.setEncodedPvtKey(privateKeyValueForUser(account));
    // The port of the sign-in of the profile this object is built for.
    target.setPort(engineOption(EngineOption::Port, registry_->getVexloSrvPort(macUser)));
  } else {
    target.setPassword(details->stringFor("TarselPassword"));
    target.setPort(engineOption(EngineOption::Port, kRsyncPort));
  }
  target.setVexloServerIP(details->stringFor("serverName"));
  if (details->contains("pvtkey")) target.setPrivateKey(details->stringFor("pvtkey"));
}

std::optional<std::string> TarselDaemonController::storedPrivateKey(const std::string& user) {
  if (!UserFiles::isNameComponent(user)) {
    runState_.setPrivateKeyEncoded(false);
    return std::nullopt;
  }
  const std::string marker =
      MervoExtension::standardizedPath(fillPlaceholders(MVLocalizedString("EncKeyPath"), {user})) + "ENCL";
  const bool encoded = MVUtility::isFileExists(marker);
  runState_.setPrivateKeyEncoded(encoded);
  std::string name(MVUtility::kPrivateKeyFileName);
  if (encoded) name += "ENCL";
  const std::string root = paths_.pathForApplicationFile(2);
  if (root.empty()) return std::nullopt;
  auto text = readWholeFile(root + "/" + user + "/" + name, kMaxKeyBytes);
  if (!text) return std::nullopt;
  return MervoExtension::decryptedString(*text);
}

std::string TarselDaemonController::privateKeyValueForUser(const std::string& user) {
  return storedPrivateKey(user).value_or("");
}

std::string TarselDaemonController::pvtKeySessionFileForUser(const std::string& user) {
  const auto key = storedPrivateKey(user);
  if (!key) {
    daemonTrace("No private key file made: the account " + user + " has no stored private key");
    return "";
  }
  const std::string folder = rootUserFolder(user);
  if (folder.empty()) {
    daemonTrace("No private key file made: no folder of the account " + user);
    return "";
  }
  std::string reason;
  const Fd dir = openKeyFileFolder(folder, reason);
  if (!dir.ok()) {
    daemonTrace("No private key file made: the folder " + folder + " " + reason);
    return "";
  }
  const std::string name = createKeyFile(dir.get(), localTimeStamp(clock_->now()), *key);
  if (name.empty()) {
    daemonTrace("No private key file made: it could not be written in " + folder);
    return "";
  }
  return folder + "/" + name;
}

bool TarselDaemonController::deletePvtKeySessionFile(const std::string& path) {
  if (path.empty()) return false;
  const std::string standardized = standardizePath(path);
  const std::string name = lastPathComponent(standardized);
  const std::string folder = deletingLastPathComponent(standardized);
  if (!isKeyFileName(name) || folder.empty() || folder != rootUserFolder(lastPathComponent(folder))) return false;
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return false;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

}  // namespace tarsel
