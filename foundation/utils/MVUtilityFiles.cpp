// MVUtility: files, paths, engine output file names and the server listing.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/TextCase.h"
#include "foundation/utils/Utf16.h"

namespace tarsel {

namespace {

std::string lowerExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return lowercaseText(name.substr(dot + 1));
}

// Gives the index of the next CR or LF, or the text's length if there is none, so the result can
// always be used as an end position.
std::size_t lineEnd(std::string_view s, std::size_t from) {
  const auto e = s.find_first_of("\r\n", from);
  return e == std::string_view::npos ? s.size() : e;
}

// The first span from an `open` character to the last `close` character after
// it on the same line (what a greedy ".*" between them matches first).
std::string firstSpan(std::string_view line, char open, char close) {
  // An opening character with no closing one on its line is skipped and the search moves to the
  // next, which may be on a later line.
  for (std::size_t start = line.find(open); start != std::string_view::npos; start = line.find(open, start + 1)) {
    const std::size_t end = lineEnd(line, start);
    const std::string_view rest = line.substr(start + 1, end - start - 1);
    const auto last = rest.rfind(close);
    // The 2 counts both delimiters. In "x [a] b] c" the start is 2 and the last "]" is at 4 in the
    // rest, so 6 characters are taken: "[a] b]".
    if (last != std::string_view::npos) return std::string(line.substr(start, last + 2));
  }
  return "";
}

// What the server-listing parser recorded, for the whole process.
struct RemoteListing {
  // Must be held for each access to either map. A later listing overwrites the paths it names and
  // leaves the others as they were.
  std::mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> sizes;  // guarded by mu
  std::map<std::string, std::string, std::less<>> kinds;    // guarded by mu
};

// The local static is built on first use, and the language guarantees that this happens once even
// when several threads arrive together.
RemoteListing& remoteListing() {
  static RemoteListing listing;
  return listing;
}

// Searches without regard to case. The match holds iterators into the text, so the caller's string
// must outlive the result; trimPath and trimSpecialPath keep a named copy for that reason.
std::optional<std::smatch> firstMatch(const std::string& text, std::string_view pattern) {
  try {
    const std::regex re(pattern.begin(), pattern.end(), std::regex::ECMAScript | std::regex::icase);
    std::smatch m;
    if (std::regex_search(text, m, re)) return m;
  } catch (const std::exception&) {
    // An invalid pattern or one too complex for the input: no match.
  }
  return std::nullopt;
}

}  // namespace

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool MVUtility::isFileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool MVUtility::isDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for something that exists and is not a directory; a missing or empty path gives false, so
// this is not simply the opposite of isDirectory.
bool MVUtility::isMacDirectory(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Requires both read and write permission, and access tests them for the real user id rather than
// the effective one.
bool MVUtility::isWritableFileAtPath(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK | W_OK) == 0;
}

// Deletes a folder with everything in it; a symbolic link is removed without touching its target.
// Errors are dropped, so a caller that needs certainty must check afterwards.
void MVUtility::removeFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void MVUtility::removeFolder(const std::string& path) {
  if (path == "." || path == "..") return;
  removeFile(path);
}

// Drops, in place, each path that contains one of these texts anywhere, not just as a component:
// "a=b.txt" and "v1..2" are both removed.
void MVUtility::filterUndeletableFiles(std::vector<std::string>& paths) {
  std::erase_if(paths, [](const std::string& p) {
    for (std::string_view bad : {";", "=", "..", "./", "././"})
      if (p.find(bad) != std::string::npos) return true;
    return false;
  });
}

// Splits a server path into snapshot and inner path. "BackUp_nightly.77_x/docs/a.txt" gives "77"
// and "/docs/a.txt". A path without the marker, such as "docs/a.txt", gives "" and "/docs/a.txt".
std::optional<std::array<std::string, 2>> MVUtility::parentFolderAndFilePath(std::string_view serverPath) {
  std::string path(serverPath);
  if (!path.empty() && path.front() == '/') path = MervoExtension::removeLeadingCharacter(path);
  if (path.find("BackUp_nightly.") == std::string::npos) return std::array<std::string, 2>{"", "/" + path};
  // "BackUp_nightly.<stamp>_<more>/<inside>": the stamp is the snapshot part.
  std::string snapshot;
  // The first underscore is certain to exist, because the marker just found contains one.
  const auto u1 = path.find('_');
  const auto u2 = path.find('_', u1 + 1);
  const std::string between = path.substr(u1 + 1, u2 == std::string::npos ? std::string::npos : u2 - u1 - 1);
  if (const auto dot = between.find('.'); dot != std::string::npos) snapshot = between.substr(dot + 1);
  const auto slash = path.find('/');
  // A snapshot name with nothing after its slash, or with no slash, names no file inside and gives
  // nullopt.
  if (slash == std::string::npos || slash + 1 >= path.size()) return std::nullopt;
  return std::array<std::string, 2>{snapshot, path.substr(slash)};
}

// Returns up to size bytes from offset. Nullopt means the file couldn't be opened or examined, or
// the offset was negative; an offset at or past the end gives an empty vector instead.
std::optional<std::vector<std::uint8_t>> MVUtility::dataWithContentsOfFile(const std::string& path, std::int64_t offset,
                                                                           std::uint64_t size) {
  if (offset < 0) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each return path below.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Never allocate more than the file can give.
  const auto fileSize = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  // For a 100-byte file, offset 90 leaves 10 bytes, so asking for 50 allocates 10. Comparing first
  // keeps the unsigned subtraction from wrapping.
  const std::uint64_t available = static_cast<std::uint64_t>(offset) < fileSize ? fileSize - offset : 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min(size, available)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since fstat, or a read error, ends the loop; the resize below then trims
    // the result to the bytes that arrived.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::vector<std::uint8_t>> MVUtility::dataWithContentsOfFile(const std::string& path,
                                                                           std::uint64_t size) {
  return dataWithContentsOfFile(path, 0, size);
}

// Accepts "jp2", "psd" and "tga" besides the image types known to isSupportedImageFile, so the two
// can disagree on a file.
bool MVUtility::isSupportedImage(std::string_view path) {
  static const std::set<std::string> kImages = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",
                                                "jpeg", "png", "jpe", "jfif", "jp2", "psd", "tga"};
  return kImages.count(lowerExtension(path)) > 0;
}

// The path's extension is lowercased but the set is not, so its members must be lowercase and
// without a dot. A null set matches nothing.
bool MVUtility::isSupportedImageFileWithExtensions(std::string_view path, const std::set<std::string>* extensions) {
  return extensions && extensions->count(lowerExtension(path)) > 0;
}

// An empty key is ruled out first, since find would report it at position 0 of any text.
bool MVUtility::isStringContainsKeyString(std::string_view text, std::string_view key) {
  return !key.empty() && text.find(key) != std::string_view::npos;
}

// Compares code points rather than bytes, lowercasing each one on both sides, so letters outside
// ASCII can match too.
bool MVUtility::isStringContainsKeyStringCaseInsesitive(std::string_view text, std::string_view key) {
  if (text.empty() || key.empty()) return false;
  std::u32string t = codePointsOf(text), k = codePointsOf(key);
  for (auto& c : t) c = lowercaseCodePoint(c);
  for (auto& c : k) c = lowercaseCodePoint(c);
  return t.find(k) != std::u32string::npos;
}

// The position counts UTF-16 units, not bytes: in "é:" the colon is at 1, although its byte offset
// is 2. Absent characters, empty text and failed conversion all give -1.
std::int32_t MVUtility::LocateCharecter(std::string_view text, char16_t character) {
  auto units = utf16::fromUtf8(text, true);
  if (!units || units->empty()) return -1;
  const auto pos = units->find(character);
  return pos == std::u16string::npos ? -1 : static_cast<std::int32_t>(pos);
}

// Square brackets are preferred and double quotes are tried only if no bracketed span exists. The
// delimiters stay in the result.
std::string MVUtility::getVexloOutFileName(std::string_view line) {
  std::string s = firstSpan(line, '[', ']');
  if (s.empty()) s = firstSpan(line, '"', '"');
  return s;
}

// Needs no closing bracket: everything from the first "[" to the end of that line is returned,
// bracket included.
std::string MVUtility::getVexloOutSpecialFileName(std::string_view line) {
  const auto start = line.find('[');
  if (start == std::string_view::npos) return "";
  return std::string(line.substr(start, lineEnd(line, start) - start));
}

// Returns just the matched text, while trimSpecialPath returns everything from the match onwards:
// for "abc/def" and the pattern "c/" they give "c/" and "c/def".
std::string MVUtility::trimPath(std::string_view text, std::string_view pattern) {
  const std::string t(text);
  auto m = firstMatch(t, pattern);
  return m ? m->str(0) : "";
}

std::string MVUtility::trimSpecialPath(std::string_view text, std::string_view pattern) {
  const std::string t(text);
  auto m = firstMatch(t, pattern);
  return m ? t.substr(static_cast<std::size_t>(m->position(0))) : "";
}

// Cuts the line at each "]" and takes what follows the first "[" in the third piece. "[a] [b]
// [msg] [c] d" has five pieces, the third is " [msg", and the result is "msg". Fewer than four
// closing brackets give nullopt.
std::optional<std::string> MVUtility::parseError(std::string_view errorLine) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto p = errorLine.find(']', start);
    parts.push_back(errorLine.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() < 5) return std::nullopt;
  const auto bracket = parts[2].find('[');
  if (bracket == std::string_view::npos) return std::nullopt;
  return std::string(parts[2].substr(bracket + 1));
}

// A folder that can't be opened, including one that doesn't exist, counts as empty, so true
// doesn't prove that the folder is there.
bool MVUtility::isEmptyFolder(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return true;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return false;
  }
  return true;
}

// Nullopt means no size was recorded for that exact path, which differs from a recorded size of 0.
// collectServerFiles records names without trailing slashes, so look them up in that form.
std::optional<std::uint64_t> MVUtility::remoteFileSize(std::string_view serverPath) {
  auto& r = remoteListing();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.sizes.find(serverPath);
  if (it == r.sizes.end()) return std::nullopt;
  return it->second;
}

// A path that was never recorded gives false, the same answer as for a file.
bool MVUtility::isRemoteDirectory(std::string_view serverPath) {
  auto& r = remoteListing();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.kinds.find(serverPath);
  return it != r.kinds.end() && it->second == "directory";
}

void MVUtility::setRemoteSize(std::uint64_t size, std::string_view serverPath) {
  auto& r = remoteListing();
  std::lock_guard<std::mutex> g(r.mu);
  r.sizes.insert_or_assign(std::string(serverPath), size);
}

void MVUtility::setRemoteDirectoryState(std::string_view kind, std::string_view serverPath) {
  auto& r = remoteListing();
  std::lock_guard<std::mutex> g(r.mu);
  r.kinds.insert_or_assign(std::string(serverPath), std::string(kind));
}

}  // namespace tarsel

namespace tarsel {

namespace {

bool isServersOwnName(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"filelist_final.ldb", "filelist.ldb", "Encrypted_Data",
                                                   "backup_restore_logs_do_not_delete"};
  for (std::string_view r : kReserved)
    if (name == r) return true;
  // The suffix is 8 characters long; the length test comes first because substr would throw if the
  // start wrapped past the end.
  return name.size() >= 8 && name.substr(name.size() - 8) == ".idxlist";
}

// Not empty, not absolute, no empty, "." or ".." component, no NUL or line break.
bool isPlainRelativeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos || name.find_first_of("\r\n") != std::string_view::npos) return false;
  // Checks the components one at a time. "a//b" and "a/" both fail on an empty component, which is
  // why collectServerFiles strips trailing slashes before calling.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// Splits the listing at "||" and reads each record as a name after the first "//", then size, date
// and mode. "//docs/a|b.txt|120|D|-rw" yields the name "docs/a|b.txt" and size 120. Malformed
// records are skipped, and accepted ones are also recorded for remoteFileSize and
// isRemoteDirectory.
std::vector<ServerListingEntry> MVUtility::collectServerFiles(std::string_view listing, std::string_view user,
                                                              bool showHiddenFiles) {
  std::vector<ServerListingEntry> entries;
  std::size_t start = 0;
  while (start <= listing.size()) {
    const std::size_t end = listing.find("||", start);
    const std::string_view record =
        listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // After the last record the start moves one past the length, which ends the loop; stopping at
    // the length itself would run it once more.
    start = end == std::string_view::npos ? listing.size() + 1 : end + 2;
    const std::size_t mark = record.find("//");
    if (mark == std::string_view::npos) continue;
    std::string_view rest = record.substr(mark + 2);
    // The three last fields are the size, the date and the mode: a name may hold "|".
    std::string_view fields[3];
    bool whole = true;
    // Fields are taken from the right, mode first, so that whatever bars remain on the left belong
    // to the name.
    for (int i = 2; i >= 0; --i) {
      const std::size_t bar = rest.rfind('|');
      if (bar == std::string_view::npos) {
        whole = false;
        break;
      }
      fields[i] = rest.substr(bar + 1);
      rest = rest.substr(0, bar);
    }
    if (!whole) continue;
    std::string_view name = rest;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (!isPlainRelativeName(name)) {
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "collectServerFiles: a listing name of " + std::string(user) + " is not a plain relative path; left out",
          false);
      continue;
    }
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // The last component can't be empty here, since isPlainRelativeName has passed, so reading its
    // first character is valid. Hidden entries are judged by that component only: "a/.b" is
    // hidden, ".a/b" is not.
    if ((!showHiddenFiles && last.front() == '.') || isServersOwnName(last)) continue;
    ServerListingEntry entry;
    entry.filePath = std::string(name);
    std::string_view size = fields[0];
    while (!size.empty() && size.front() == ' ') size.remove_prefix(1);
    for (char c : size) {
      // Stops at the first non-digit, so "12x" gives 12. The limit guarantees that multiplying by
      // 10 and adding 9 still fits in 64 bits.
      if (c < '0' || c > '9' || entry.fileSize > (UINT64_MAX - 9) / 10) break;
      entry.fileSize = entry.fileSize * 10 + static_cast<std::uint64_t>(c - '0');
    }
    entry.fileModificationDate = std::string(fields[1]);
    std::string_view mode = fields[2];
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r' || mode.back() == ' ')) mode.remove_suffix(1);
    // Only a leading "d" in the mode marks a folder; a trailing slash on the name has already been
    // dropped and doesn't count.
    entry.isFolder = !mode.empty() && mode.front() == 'd';
    // Must come before the push_back, which moves the path out of the entry. Size and kind are
    // stored under separate locks, so another thread may briefly see one without the other.
    setRemoteSize(entry.fileSize, entry.filePath);
    setRemoteDirectoryState(entry.isFolder ? "directory" : "file", entry.filePath);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tarsel
