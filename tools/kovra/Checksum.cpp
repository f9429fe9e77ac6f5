/*
 * Reads a list of paths and writes one record for each regular file, built from its stat data, an
 * MD5 digest and three path hashes. createChecksums loads the whole list first, then calls
 * ctx.control.checkpoint() before each file, so a cancel takes effect between files and not inside
 * one. A file that fails gives an error line and the run goes on, but it then ends with kPartial
 * instead of kOk.
 */
#include "tools/kovra/Checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "tools/kovra/Files.h"

namespace kovra {

namespace {

// The file's MD5 in lower-case hex; "" (errno set) when it cannot be read.
std::string md5Of(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return {};
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so repeating it loses nothing.
      if (errno == EINTR) continue;
      // Saved before the close, which may change errno.
      error = errno;
      ::close(fd);
      return {};
    }
    EVP_DigestUpdate(md.get(), buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits per byte keep leading zeros: 10 becomes "0a". The third char of the buffer holds
    // the terminator.
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

std::string seekId(const std::string& bytes) {
  // This start value is also the result for empty input, so it is the folder id of a path such as
  // "/a.txt".
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    // FNV-1a needs the xor before the multiplication; the product wraps modulo 2^64, which
    // unsigned arithmetic guarantees.
    h ^= c;
    h *= 1099511628211ull;
  }
  return std::to_string(h);
}

int createChecksums(Context& ctx) {
  const std::string listPath = ctx.cmd.value("--files-from");
  bool listRead = false;
  std::istringstream list(listPath.empty() ? std::string() : readWholeFile(listPath, listRead));
  if (listPath.empty() || !listRead) {
    ctx.out.error("kovra: syntax or usage error: cannot read the list " + listPath);
    return kUsage;
  }
  if (ctx.faults.critical) {
    // Refused before any work: the message goes to the process's own error stream.
    std::fprintf(stderr, "%s\n", ctx.faults.critical->c_str());
    return kCritical;
  }
  if (ctx.faults.error) ctx.out.error(*ctx.faults.error);
  const bool noChecksum = ctx.cmd.has("--no-checksum");
  bool failed = false;
  std::string path;
  while (std::getline(list, path)) {
    // Accepts lists with CRLF line ends, where getline leaves the carriage return on the path.
    if (!path.empty() && path.back() == '\r') path.pop_back();
    if (path.empty()) continue;
    if (!ctx.control.checkpoint()) return kCancelled;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed with its target's size
    // and time. A folder gets the same message as a missing file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ctx.out.error("SFERROR [" + path + "], : No such file or directory");
      failed = true;
      continue;
    }
    std::string checksum = "NA";
    if (!noChecksum) {
      int error = 0;
      checksum = md5Of(path, error);
      // A finished digest always has hex digits, so an empty string can only mean a failed open or
      // read.
      if (checksum.empty()) {
        ctx.out.error("IOERROR [" + path + "], : " + std::strerror(error));
        failed = true;
        continue;
      }
    }
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/data/a.txt" gives the name "a.txt" and the folder "/data", without the slash.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    char size[32];
    // 1234 bytes become "0000001234"; a size of more than ten digits is written in full.
    std::snprintf(size, sizeof size, "%010lld", static_cast<long long>(st.st_size));
    ctx.out.record(path + ":" + checksum + "$" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "$" +
                   size + "$" + seekId(name) + "$" + seekId(folder) + "$" + seekId(path));
  }
  return failed ? kPartial : kOk;
}

}  // namespace kovra
