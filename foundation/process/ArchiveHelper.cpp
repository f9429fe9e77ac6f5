/*
 * Packs files and folders into zip archives and unpacks them through minizip, logging the outcome
 * of the public operations. Compressing a path lists its entries first, writes them to a temporary
 * archive and renames that into place; Writer instead fills its target directly, one file at a
 * time, and reports the overall result from close(). Unpacking goes entry by entry, checks the
 * stored name and walks down from the destination's descriptor. A failure ends the run and leaves
 * the entries already unpacked on disk.
 */
#include "foundation/process/ArchiveHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"

namespace tarsel {

namespace {

std::string logPath() { return MVLocalizedString("ArchiveHelperLogFilePath"); }

// Purely textual: "/x/a.zip" gives "/x", "/a.zip" gives "/", and a bare "a.zip" gives ".", the
// current folder.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ----- zipping -------------------------------------------------------------

struct ZipEntry {
  std::string name;  // relative, "/"-separated; folders end in "/"
  std::string path;  // on disk; empty for folders
  time_t mtime = 0;
};

// Zip dates hold local time without a zone. The month stays zero-based as in struct tm, but the
// year is written in full: tm_year 124 becomes 2024. extractCurrent reverses this.
zip_fileinfo infoFor(time_t mtime) {
  zip_fileinfo info{};
  struct tm t {};
  localtime_r(&mtime, &t);
  info.tmz_date.tm_sec = static_cast<uInt>(t.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(t.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(t.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(t.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(t.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(t.tm_year + 1900);
  return info;
}

// A single file is stored under its bare file name. For a folder the names start below it, so
// "/tmp/docs/a/b.txt" from source "/tmp/docs" becomes "a/b.txt" and "docs" itself gets no entry. A
// source that is itself a link is refused, because lstat does not follow it.
bool collectEntries(const std::string& source, std::vector<ZipEntry>& entries) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    entries.push_back({std::filesystem::path(source).filename().string(), source, st.st_mtime});
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  // A walk that never follows links; each item is named relative to the source.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(source, std::filesystem::directory_options::none, ec);
  if (ec) return false;
  for (const auto& item : it) {
    struct stat s {};
    if (::lstat(item.path().c_str(), &s) != 0) return false;
    std::string rel = std::filesystem::relative(item.path(), source, ec).generic_string();
    if (ec || rel.empty()) return false;
    if (S_ISDIR(s.st_mode))
      entries.push_back({rel + "/", "", s.st_mtime});
    else if (S_ISREG(s.st_mode))
      entries.push_back({rel, item.path().string(), s.st_mtime});
    // Links, sockets, devices: not stored.
  }
  return true;
}

// `opened`: the file's descriptor when the caller opened it; -1: opened here.
bool addEntry(zipFile zf, const ZipEntry& entry, int opened = -1) {
  zip_fileinfo info = infoFor(entry.mtime);
  // The last argument turns on Zip64 for the entry: its size is not known yet when the header is
  // written, and it may pass 4 GiB.
  if (zipOpenNewFileInZip64(zf, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION, 1) != ZIP_OK)
    return false;
  bool ok = true;
  // An empty path marks a folder: it gets a header and no data.
  if (!entry.path.empty()) {
    // Only a descriptor opened here is owned, and closed, by `own`; one passed in stays the
    // caller's and is read from its current position.
    UniqueFd own(opened < 0 ? ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    const int fd = opened < 0 ? own.get() : opened;
    if (fd < 0) ok = false;
    char buf[65536];
    while (ok) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (zipWriteInFileInZip(zf, buf, static_cast<unsigned>(n)) != ZIP_OK) ok = false;
    }
  }
  // Runs after a failed read or write too, so that the entry does not stay open in the archive.
  if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
  return ok;
}

bool zipInto(const std::string& source, const std::string& zipPath) {
  std::vector<ZipEntry> entries;
  // Listing comes before the temporary file exists; otherwise, with a target inside the source
  // folder, the half-written archive would be packed into itself.
  if (!collectEntries(source, entries)) return false;
  // The temporary file sits beside the target because rename() cannot cross file systems. Whoever
  // opens zipPath meanwhile sees the former archive or the finished one. mkostemp creates the file
  // with mode 0600, and the archive keeps that mode.
  std::string tmp = zipPath + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  zipFile zf = zipOpen64(tmp.c_str(), APPEND_STATUS_CREATE);
  bool ok = zf != nullptr;
  for (const auto& e : entries) {
    if (!ok) break;
    ok = addEntry(zf, e);
  }
  // zipClose writes the central directory, without which the archive cannot be read, so it must
  // succeed before the rename. It is also called after a failure, to release the handle.
  if (zf && zipClose(zf, nullptr) != ZIP_OK) ok = false;
  if (ok && ::rename(tmp.c_str(), zipPath.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// ----- unzipping -----------------------------------------------------------

// The components of an entry name; empty when the name is absolute, holds a
// ".." component, a backslash or a NUL, or names nothing.
std::vector<std::string> safeComponents(const std::string& name) {
  // Empty and "." parts are dropped: "a/./b//c" gives a, b, c, and "docs/" gives docs. A ".."
  // rejects the whole name and is not resolved, so "a/../b" is refused as well.
  std::vector<std::string> parts;
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return {};
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

// Opens (creating when missing) the folder `name` inside `dir`, refusing links.
UniqueFd openSubfolder(int dir, const std::string& name) {
  // A folder that already exists is fine. The open then fails if the name turns out to be a link
  // or a plain file, and the caller gets an invalid descriptor.
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool extractCurrent(unzFile uf, int root, const std::string& name, const unz_file_info64& entry,
                    const std::string& destination, const ArchiveHelper::Unpack* unpack) {
  auto parts = safeComponents(name);
  if (parts.empty()) return false;
  const bool isFolder = name.back() == '/';
  // Works on a duplicate, as the loop replaces `dir` at each level while `root` must stay open for
  // the next entry. For "a/b/c.txt" it opens a, then b, and leaves c.txt as the file name; for
  // "a/b/" it opens both and is done.
  UniqueFd dir(::dup(root));
  const std::size_t folders = isFolder ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < folders && dir.valid(); ++i) dir = openSubfolder(dir.get(), parts[i]);
  if (!dir.valid()) return false;
  if (isFolder) return true;

  if (unzOpenCurrentFile(uf) != UNZ_OK) return false;
  // An existing file is overwritten, while a link of that name makes the open fail. Permissions
  // stored in the archive are not applied.
  UniqueFd out(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  bool ok = out.valid();
  char buf[65536];
  while (ok) {
    int n = unzReadCurrentFile(uf, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(n);
    // write() may take fewer bytes than asked, so the rest is offered again until the block is
    // out.
    while (ok && left > 0) {
      ssize_t w = ::write(out.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else {
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }
  // A damaged entry (CRC mismatch) fails here.
  if (unzCloseCurrentFile(uf) != UNZ_OK) ok = false;
  // Without `unpack` the file keeps the time of its extraction and nobody is told.
  if (!ok || !unpack) return ok;
  // The entry's date, then the caller hears of the file.
  struct tm t {};
  t.tm_sec = static_cast<int>(entry.tmu_date.tm_sec);
  t.tm_min = static_cast<int>(entry.tmu_date.tm_min);
  t.tm_hour = static_cast<int>(entry.tmu_date.tm_hour);
  t.tm_mday = static_cast<int>(entry.tmu_date.tm_mday);
  t.tm_mon = static_cast<int>(entry.tmu_date.tm_mon);
  t.tm_year = static_cast<int>(entry.tmu_date.tm_year) - 1900;
  // Lets mktime decide whether daylight saving time applied on that date, as the archive does not
  // say.
  t.tm_isdst = -1;
  // The access time is left alone; only the modification time is set.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {std::mktime(&t), 0}};
  // A date that cannot be set skips the callback but does not fail the entry. The path passed on
  // is built from the cleaned components, so "a//b.txt" is reported as destination/a/b.txt. Folder
  // entries are not reported.
  if (::futimens(out.get(), times) == 0 && unpack->fileWritten) {
    std::string full = destination;
    for (const auto& part : parts) full += "/" + part;
    unpack->fileWritten(full);
  }
  return ok;
}

bool unzipInto(const std::string& zipPath, const std::string& destination, const ArchiveHelper::Unpack* unpack) {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return false;
  unzFile uf = unzOpen64(zipPath.c_str());
  if (!uf) return false;
  bool ok = true;
  int rc = unzGoToFirstFile(uf);
  while (ok && rc == UNZ_OK) {
    // The stop flag is looked at between entries, so a large file under way is finished first.
    // Stopping counts as failure.
    if (unpack && unpack->stop && unpack->stop->load()) {
      ok = false;
      break;
    }
    char name[4096];
    unz_file_info64 info{};
    // A name that fills the buffer would arrive cut short and without its terminating NUL, so
    // names above 4095 bytes end the run.
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof name) {
      ok = false;
      break;
    }
    ok = extractCurrent(uf, root.get(), name, info, destination, unpack);
    if (ok) rc = unzGoToNextFile(uf);
  }
  // Only reaching the end of the list is success; another code means the archive's directory could
  // not be followed.
  if (ok && rc != UNZ_END_OF_LIST_OF_FILE) ok = false;
  unzClose(uf);
  return ok;
}

}  // namespace

// Anything at the path counts, folders included, which is why compressFile and deleteFile accept
// folders too. Either output pointer may be null.
void ArchiveHelper::isFileExists(bool* exists, bool* readable, const std::string& path) {
  const bool there = ::access(path.c_str(), F_OK) == 0;
  if (exists) *exists = there;
  if (readable) *readable = there && ::access(path.c_str(), R_OK) == 0;
}

// stat follows links, so a link to a folder counts as a folder.
void ArchiveHelper::isDirExists(bool* exists, bool* writable, const std::string& path) {
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (exists) *exists = there;
  if (writable) *writable = there && ::access(path.c_str(), W_OK) == 0;
}

// The permission asked for depends on the kind: a folder must be writable, anything else readable.
bool ArchiveHelper::checkFileAcessStatus(const std::string& path, bool isDirectory) {
  bool exists = false, allowed = false;
  if (isDirectory)
    isDirExists(&exists, &allowed, path);
  else
    isFileExists(&exists, &allowed, path);
  return exists && allowed;
}

bool ArchiveHelper::compressFile(const std::string& source, const std::string& zipPath) {
  // The target's folder is checked, not the target, since zipInto creates its temporary file there
  // and replaces an existing archive.
  if (!checkFileAcessStatus(source, false) || !checkFileAcessStatus(parentOf(zipPath), true)) {
    MVLogger::logErrorToFile(logPath(), "Cannot compress %@ to %@: the source is not readable or the target folder not writable",
                             {source, zipPath});
    return false;
  }
  if (!zipInto(source, zipPath)) {
    MVLogger::logErrorToFile(logPath(), "Failed to compress %@ to %@", {source, zipPath});
    return false;
  }
  MVLogger::logSuccessToFile(logPath(), "Compressed %@ to %@", {source, zipPath});
  return true;
}

bool ArchiveHelper::uncompressFile(const std::string& zipPath, const std::string& destination) {
  // The destination must already exist; only folders inside it are created.
  if (!checkFileAcessStatus(zipPath, false) || !checkFileAcessStatus(destination, true)) {
    MVLogger::logErrorToFile(logPath(), "Cannot uncompress %@ to %@: the archive is not readable or the target folder not writable",
                             {zipPath, destination});
    return false;
  }
  if (!unzipInto(zipPath, destination, nullptr)) {
    MVLogger::logErrorToFile(logPath(), "Failed to uncompress %@ to %@", {zipPath, destination});
    return false;
  }
  MVLogger::logSuccessToFile(logPath(), "Uncompressed %@ to %@", {zipPath, destination});
  return true;
}

bool ArchiveHelper::uncompressFile(const std::string& zipPath, const std::string& destination, const Unpack& unpack) {
  if (!checkFileAcessStatus(zipPath, false) || !checkFileAcessStatus(destination, true)) {
    MVLogger::logErrorToFile(logPath(), "Cannot uncompress %@ to %@: the archive is not readable or the target folder not writable",
                             {zipPath, destination});
    return false;
  }
  // Stopped and failed both return false; a caller that must tell them apart has to check its own
  // stop flag.
  if (!unzipInto(zipPath, destination, &unpack)) {
    MVLogger::logErrorToFile(logPath(), "Failed or stopped uncompressing %@ to %@", {zipPath, destination});
    return false;
  }
  MVLogger::logSuccessToFile(logPath(), "Uncompressed %@ to %@", {zipPath, destination});
  return true;
}

ArchiveHelper::Writer::Writer(const std::string& zipPath) {
  // Creates or empties zipPath at once, with no temporary file. If that fails, zip_ stays null and
  // later addFile and close calls return false.
  zip_ = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
  if (!zip_) MVLogger::logErrorToFile(logPath(), "Cannot create the archive %@", {zipPath});
}

ArchiveHelper::Writer::~Writer() {
  // A result found here is lost, so callers that need it call close() themselves.
  if (zip_) (void)close();
}

bool ArchiveHelper::Writer::addFile(const std::string& path, const std::string& entryName, std::optional<uid_t> owner) {
  if (!zip_) return false;
  // Leading slashes go, so "/var/log/a" is stored as "var/log/a".
  std::string name = entryName;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer. Type, owner and date are
  // then read from this descriptor, which addEntry also reads, so they belong to the very file
  // that is stored.
  UniqueFd fd(openWithoutLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // The component check must come first: it catches an empty name, on which back() would be
  // undefined. A file refused here leaves failed_ unset, so the archive can still close
  // successfully.
  if (safeComponents(name).empty() || name.back() == '/' || !fd.valid() || ::fstat(fd.get(), &st) != 0 ||
      !S_ISREG(st.st_mode) || (owner && st.st_uid != *owner)) {
    MVLogger::logErrorToFile(logPath(), "Not added to the archive: %@ as %@", {path, entryName});
    return false;
  }
  if (!addEntry(static_cast<zipFile>(zip_), ZipEntry{name, path, st.st_mtime}, fd.get())) {
    // The archive may now hold a partial entry, so close() will return false even if later files
    // succeed.
    failed_ = true;
    return false;
  }
  return true;
}

bool ArchiveHelper::Writer::close() {
  if (!zip_) return false;
  // zipClose stands before the failed_ test so that it runs, and frees the handle, in either case.
  const bool ok = zipClose(static_cast<zipFile>(zip_), nullptr) == ZIP_OK && !failed_;
  // Marks the writer as finished: a second close() returns false and the destructor does nothing.
  zip_ = nullptr;
  return ok;
}

bool ArchiveHelper::deleteFile(const std::string& path) {
  if (!checkFileAcessStatus(path, false)) {
    MVLogger::logErrorToFile(logPath(), "Cannot delete %@: it does not exist or is not readable", {path});
    return false;
  }
  std::error_code ec;
  // Removes a folder with everything in it; for a link, only the link goes.
  std::filesystem::remove_all(path, ec);
  if (ec) {
    MVLogger::logErrorToFile(logPath(), "Failed to delete %@", {path});
    return false;
  }
  MVLogger::logSuccessToFile(logPath(), "Deleted %@", {path});
  return true;
}

}  // namespace tarsel
