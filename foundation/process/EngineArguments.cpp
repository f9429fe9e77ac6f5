/*
 * Decides which engine options carry secrets, masks them for traces and passes options through a
 * private file. PrivateArgumentFile::create() picks a parent folder, makes a uniquely named folder
 * in it and has writeArgumentFile() fill the file; the object then owns that folder until remove()
 * or its destructor deletes it. ensurePrivateRunFolder() checks the parent folder used by a root
 * process.
 */
#include "foundation/process/EngineArguments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/paths/SystemRoot.h"

namespace tarsel {

namespace {
constexpr std::string_view kSecretPrefixes[] = {"--password-file=", "--password=", "--pvt-key="};
constexpr std::string_view kProxy = "--proxy=";
constexpr std::string_view kMask = "****";

// substr() stops at the end of `s`, so an option shorter than the prefix compares unequal instead
// of reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// For "--proxy=user:password@host:port": where user:password ends (the last
// "@"), or npos when the option names no credentials.
size_t proxyCredentialsEnd(std::string_view option) {
  if (!startsWith(option, kProxy)) return std::string_view::npos;
  std::string_view rest = option.substr(kProxy.size());
  // The last "@" counts because a password may hold one: in "--proxy=bob:p@ss@host:80" it is at 8
  // in `rest`, so the result is 8 + 8 = 16.
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string_view::npos;
  std::string_view creds = rest.substr(0, at);
  // "--proxy=@host" and "--proxy=:@host" name neither a user nor a password, so they are no
  // secret.
  if (creds.empty() || creds == ":") return std::string_view::npos;
  return kProxy.size() + at;
}
}  // namespace

bool EngineArguments::isSecretOption(std::string_view option) {
  for (auto p : kSecretPrefixes)
    if (startsWith(option, p)) return true;
  return proxyCredentialsEnd(option) != std::string_view::npos;
}

bool EngineArguments::containsSecret(const std::vector<std::string>& options) {
  for (const auto& o : options)
    if (isSecretOption(o)) return true;
  return false;
}

std::string EngineArguments::masked(std::string_view option) {
  for (auto p : kSecretPrefixes)
    if (startsWith(option, p)) return std::string(p) + std::string(kMask);
  size_t end = proxyCredentialsEnd(option);
  if (end == std::string_view::npos) return std::string(option);
  std::string_view creds = option.substr(kProxy.size(), end - kProxy.size());
  // The first colon ends the user name, as the password may hold more of them.
  // "--proxy=bob:p@ss@host:80" becomes "--proxy=bob:****@host:80"; without a colon the whole part
  // counts as the user, and ":****" is still added.
  size_t colon = creds.find(':');
  std::string user(colon == std::string_view::npos ? creds : creds.substr(0, colon));
  return std::string(kProxy) + user + ":" + std::string(kMask) + std::string(option.substr(end));
}

std::string EngineArguments::maskedCommandLine(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    out += masked(a);
  }
  return out;
}

Status EngineArguments::writeArgumentFile(const std::string& path, const std::vector<std::string>& options) {
  std::string text;
  for (size_t i = 0; i < options.size(); ++i) {
    // A line break inside an option would come back from readArgumentFile() as two options, so
    // nothing is written at all.
    if (options[i].find_first_of("\r\n") != std::string::npos)
      return Status::error("argument file: an option holds a line break", EINVAL);
    if (i) text += '\n';
    text += options[i];
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Only a folder made here gets its mode set; one that exists keeps its own.
  if (!folder.empty() && ::access(folder.c_str(), F_OK) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Status::error("argument file folder " + folder.string(), ec.value());
    ::chmod(folder.c_str(), 0700);
  }
  return writeFileAtomically(path, text, 0600);
}

const std::vector<HandedFileOption>& EngineArguments::handedFileOptions() {
  // Built once, on first use, so the returned reference stays valid. O_CREAT on the read-only
  // cancel and bandwidth files lets an open succeed before they exist, while the list file must
  // already be there.
  static const std::vector<HandedFileOption> options{
      {"--files-from=", O_RDONLY},
      {"--o=", O_WRONLY | O_CREAT | O_APPEND},
      {"--e=", O_WRONLY | O_CREAT | O_APPEND},
      {"--errlog-from=", O_WRONLY | O_CREAT | O_APPEND},
      {"--chk-cancel=", O_RDONLY | O_CREAT},
      {"--bw-file=", O_RDONLY | O_CREAT},
  };
  return options;
}

Result<std::vector<std::string>> EngineArguments::readArgumentFile(const std::string& path) {
  auto text = readWholeFile(path, 16u << 20);
  if (!text) return text.status();
  std::vector<std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Accepts files with "\r\n" line ends too: "a\r\n\r\nb" gives "a" and "b", as blank lines
    // yield no option.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

PrivateArgumentFile::~PrivateArgumentFile() { remove(); }

PrivateArgumentFile::PrivateArgumentFile(PrivateArgumentFile&& o) noexcept
    : folder_(std::move(o.folder_)), path_(std::move(o.path_)) {
  // A moved-from string may keep its text, so both are cleared: otherwise two objects would remove
  // the same folder.
  o.folder_.clear();
  o.path_.clear();
}

PrivateArgumentFile& PrivateArgumentFile::operator=(PrivateArgumentFile&& o) noexcept {
  if (this != &o) {
    // The folder held so far goes first, or it would stay on disk with no owner. The
    // self-assignment test keeps this from deleting the object's own file.
    remove();
    folder_ = std::move(o.folder_);
    path_ = std::move(o.path_);
    o.folder_.clear();
    o.path_.clear();
  }
  return *this;
}

std::string PrivateArgumentFile::argumentFilesFolder() { return underRoot("/run/tarsel/engine-arguments"); }

Status ensurePrivateRunFolder(const std::string& folder) {
  struct stat parent {};
  const std::string runFolder = std::filesystem::path(folder).parent_path().string();
  // lstat() does not follow a link, so a link in place of the run-time folder is refused even when
  // it leads to a real folder.
  if (::lstat(runFolder.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) || parent.st_uid != ::geteuid())
    return Status::error("no run-time folder of the daemon", ENOENT);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Status::fromErrno("mkdir " + folder);
  struct stat st {};
  // mkdir() also passes over an existing entry of another kind or owner, so what now stands there
  // is checked before use.
  if (::lstat(folder.c_str(), &st) != 0) return Status::fromErrno("stat " + folder);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Status::error(folder + " is not a folder of this process's user", EPERM);
  // The mask covers the set-id and sticky bits as well: 0755 and 01700 are both reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return Status::fromErrno("chmod " + folder);
  return Status::ok();
}

Status PrivateArgumentFile::removeLeftoverArgumentFiles() {
  const std::string folder = argumentFilesFolder();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? Status::ok() : Status::fromErrno("stat " + folder);
  if (!S_ISDIR(st.st_mode)) {
    // A link or plain file in the folder's place is itself unlinked; a link's target is left
    // alone.
    if (::unlink(folder.c_str()) != 0) return Status::fromErrno("unlink " + folder);
    return Status::ok();
  }
  std::error_code ec;
  Status result = Status::ok();
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code removeError;
    std::filesystem::remove_all(entry.path(), removeError);  // links are removed, never followed
    // The first failure is kept for the result, and the loop goes on to the remaining entries.
    if (removeError && result) result = Status::error("remove " + entry.path().string(), removeError.value());
  }
  if (ec) return Status::error("list " + folder, ec.value());
  return result;
}

Result<PrivateArgumentFile> PrivateArgumentFile::create(const std::vector<std::string>& options) {
  std::error_code ec;
  std::string tmpl;
  // A failure of the run-time folder is not an error here: the temporary folder serves instead.
  if (const std::string folder = argumentFilesFolder(); ::geteuid() == 0 && ensurePrivateRunFolder(folder)) {
    tmpl = folder + "/run-XXXXXX";
  } else {
    tmpl = (std::filesystem::temp_directory_path(ec) / "tarsel-engine-XXXXXX").string();
    if (ec) tmpl = "/tmp/tarsel-engine-XXXXXX";
  }
  // mkdtemp() replaces the X's in `tmpl` itself, so afterwards it holds the real folder name.
  if (!::mkdtemp(tmpl.data())) return Status::fromErrno("mkdtemp " + tmpl);  // mode 0700
  PrivateArgumentFile f;
  f.folder_ = tmpl;
  f.path_ = tmpl + "/arguments";
  Status st = EngineArguments::writeArgumentFile(f.path_, options);
  if (!st) return st;  // f's destructor removes the folder
  return f;
}

std::string PrivateArgumentFile::option() const { return std::string(EngineArguments::kArgumentFileOption) + path_; }

void PrivateArgumentFile::remove() {
  // An empty `folder_` means nothing is owned, which makes repeated calls and moved-from objects
  // harmless.
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
  path_.clear();
}

}  // namespace tarsel
