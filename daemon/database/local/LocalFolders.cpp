/*
 * Prepares the folders and files the local databases live in, and reads account and computer names
 * back out of paths. driveDatabaseFolder builds an account's folder or, through dedupFolderBeside,
 * the LDBNEW folder of one device; accountFromFolder and isDriveDatabaseFolder take that layout
 * apart, so a change to it touches them all. The file helpers close what they open and answer with
 * a path or a yes or no. Folder paths built here end in "/", and an empty text means the input was
 * refused.
 */
#include "daemon/database/local/LocalFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "daemon/database/local/LocalNames.h"
#include "daemon/database/sqlite/FolderWalk.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::ldbfolders {

namespace {

constexpr std::size_t kListCap = 16u << 20;

std::vector<std::string> splitSlash(const std::string& s) {
  return splitText(s, "/");
}

// Accepts a name that stays one level of a path: a "/" or ".." in a device id or user name would
// otherwise lead to another folder.
bool isComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0' || c == '\n' || c == '\r') return false;
  return true;
}

}  // namespace

std::string withSlash(const std::string& folder) {
  std::string p = ldb::withoutTrailingSlash(folder);
  if (p != "/") p += '/';
  return p;
}

UniqueFd openFolder(const std::string& folder, bool create) {
  return folderwalk::openFolder(ldb::withoutTrailingSlash(folder), create, O_RDONLY);
}

bool makeFolder(const std::string& folder) {
  UniqueFd fd = openFolder(folder, true);
  if (!fd.valid()) return false;
  (void)::fchmod(fd.get(), 0755);
  return true;
}

bool prepareFile(const std::string& path) {
  // Without O_TRUNC or O_EXCL an existing database keeps its content, and O_NOFOLLOW makes the
  // open fail when the last component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) (void)::fchmod(fd, 0644);
  ::close(fd);
  return regular;
}

bool prepareFileIn(int folder, const std::string& name) {
  if (!isComponent(name)) return false;
  // O_NONBLOCK keeps the open from waiting on a special file, which the check below then refuses.
  // A file with a second hard link is refused too, since the chmod would also act on it under its
  // other name.
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (regular) (void)::fchmod(fd, 0644);
  ::close(fd);
  return regular;
}

std::optional<std::string> createUniqueFile(const std::string& folderWithSlash, const std::string& stem,
                                            const std::string& suffix) {
  // Tries stem and suffix alone, then "-1" up to "-999" between them. O_EXCL makes the test and
  // the creation one step, so two callers cannot get the same file; an error other than "exists"
  // ends the search.
  for (int n = 0; n < 1000; ++n) {
    std::string path = folderWithSlash;
    path.append(stem);
    if (n) path.append("-").append(std::to_string(n));
    path.append(suffix);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::fchmod(fd, 0644);
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::string accountFromFolder(const std::string& folder) {
  const auto at = folder.find("LDBNEW");
  // Taking the last part but one counts on the empty part after a closing slash:
  // "/d/bob/LDBNEW/7/" is cut to "/d/bob/" and gives "bob".
  const std::vector<std::string> parts = splitSlash(at == std::string::npos ? folder : folder.substr(0, at));
  if (parts.size() < 2) return "";
  return parts[parts.size() - 2];
}

bool isDriveDatabaseFolder(const std::string& folder) {
  const std::vector<std::string> parts = splitSlash(folder);
  if (parts.size() < 4) return false;
  return parts[parts.size() - 3] == "LDBNEW" && !parts[parts.size() - 2].empty();
}

bool rewriteDatabaseList(const std::string& ldbFolder) {
  const std::string list = withSlash(ldb::parentPath(ldb::parentPath(ldbFolder))) + "dbpaths.xml";
  const int fd = ::open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kListCap) {
    ::close(fd);
    return false;
  }
  std::string text;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return false;
  // The text is rebuilt in one pass, copying what lies between matches: "a_Dedup.mvenc" becomes
  // "a.mvenc". The list is written back even when nothing matched.
  const std::string_view from = "_Dedup.mvenc";
  std::string rewritten;
  rewritten.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    rewritten.append(text, done, at - done).append(".mvenc");
    done = at + from.size();
  }
  rewritten.append(text, done, std::string::npos);
  text = std::move(rewritten);
  // The mask drops the file type and any wider rights: 0664 becomes 0644, while 0600 stays 0600.
  return writeFileAtomically(list, text, st.st_mode & 0644, st.st_uid, st.st_gid).isOk();
}

// "2026-12-13 21:30:00.123 +0000": the date and time as the platform describes
// them, with milliseconds so that the batches of one second sort in order.
std::string pendingStamp(Clock& clock) {
  const auto now = clock.now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[64];
  // The double remainder keeps the milliseconds from 0 to 999 for times before 1970 too: -250
  // becomes 750.
  std::snprintf(out, sizeof out, "%s.%03lld %s", date, ((ms % 1000) + 1000) % 1000, zone);
  return out;
}

std::vector<std::string> pendingDatabasesBelow(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> pending;
  // The error-code forms do not throw on file system errors; a missing folder gives an empty list,
  // and an error while advancing ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (it->path().extension() == ".mvt") pending.push_back(it->path().string());
  }
  std::sort(pending.begin(), pending.end());
  return pending;
}

std::string dedupFolderBeside(const std::string& ldbFolder, const std::string& deviceId) {
  if (!isComponent(deviceId)) return "";
  return withSlash(ldb::parentPath(ldb::withoutTrailingSlash(ldbFolder))) + "LDBNEW/" + deviceId + "/";
}

std::string computerOfDrivePath(const std::string& drivePath) {
  // Leading slashes are skipped, so "//pc1/c/x" and "pc1" both give "pc1", and a path of slashes
  // alone gives an empty text.
  const std::size_t start = drivePath.find_first_not_of('/');
  if (start == std::string::npos) return "";
  const std::size_t end = drivePath.find('/', start);
  return drivePath.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string driveDatabaseFolder(const std::string& destination, const std::string& user,
                                const std::optional<std::string>& deviceId) {
  // Checked before the path is filled in, so the destination is absolute and the user adds exactly
  // one level.
  if (destination.empty() || destination[0] != '/' || !isComponent(user)) return "";
  const std::string folder =
      withSlash(standardizePath(fillPlaceholders(MVLocalizedString("LDBLocalFolder"), {destination, user})));
  if (!deviceId) return folder;
  return dedupFolderBeside(folder, *deviceId);
}

}  // namespace tarsel::ldbfolders
