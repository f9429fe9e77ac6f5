// MVUtility: the trust-information archive, a password-protected zip that
// holds one small text entry naming this machine.
//
// The entry uses the zip format's traditional password protection. The
// packaged minizip reads its CRC table through the wrong integer type on 64-bit
// systems, so archives it protects itself open with no password at all; the
// entry is therefore deflated and protected here and handed to minizip raw.

#include <fcntl.h>
#include <unistd.h>
#include <openssl/rand.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>

#include "foundation/settings/SecretSettings.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MVUtilityInternal.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel {

namespace {

using namespace mvutility_detail;

// The fixed part of the archive password, moved into the secret settings.
constexpr std::string_view kTrustInfoPasswordSuffix = "T7R4S";

// The zip format's traditional stream cipher (three keys driven by CRC-32).
class ZipCipher {
 public:
  explicit ZipCipher(std::string_view password) : table_(get_crc_table()) {
    for (char c : password) update(static_cast<unsigned char>(c));
  }
  unsigned char encrypt(unsigned char plain) {
    const unsigned temp = (keys_[2] | 2u) & 0xFFFFu;
    const auto pad = static_cast<unsigned char>(((temp * (temp ^ 1u)) >> 8) & 0xFFu);
    update(plain);
    return static_cast<unsigned char>(pad ^ plain);
  }

 private:
  std::uint32_t crc(std::uint32_t c, unsigned char b) const {
    return static_cast<std::uint32_t>(table_[(c ^ b) & 0xFFu]) ^ (c >> 8);
  }
  void update(unsigned char c) {
    keys_[0] = crc(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFFu)) * 134775813u + 1u;
    keys_[2] = crc(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  const z_crc_t* table_;
  std::uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// Raw deflate of the bytes; nullopt when zlib fails.
std::optional<std::string> deflateRaw(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The protected form of an entry: a 12-byte header (ten random bytes and the
// top of the CRC, which lets readers check the password), then the data.
std::optional<std::string> protect(std::string_view compressed, std::uint32_t crc, std::string_view password) {
  unsigned char head[12];
  if (RAND_bytes(head, 10) != 1) return std::nullopt;
  head[10] = static_cast<unsigned char>((crc >> 16) & 0xFFu);
  head[11] = static_cast<unsigned char>((crc >> 24) & 0xFFu);
  ZipCipher cipher(password);
  std::string out;
  out.reserve(12 + compressed.size());
  for (unsigned char b : head) out.push_back(static_cast<char>(cipher.encrypt(b)));
  for (char b : compressed) out.push_back(static_cast<char>(cipher.encrypt(static_cast<unsigned char>(b))));
  return out;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string MVUtility::trustInfoPassword(std::string_view user) {
  return urlEncode::encodePerRequirement(user) +
         SecretSettings::value("TrustInfoPasswordSuffix", kTrustInfoPasswordSuffix);
}

void MVUtility::updateTrustInfoForUser(std::string_view user, int value, const MachineIdentity& machine) {
  if (!isSinglePathComponent(user)) return;
  const auto id = machineID(machine);
  if (!id || id->empty()) return;
  const auto archive = keyPath("macInfoPath", {user, std::string(user) + "_sec"});
  if (!archive) return;
  (void)writeTrustInfoArchive(*archive, user, *id, value);
}

Status MVUtility::writeTrustInfoArchive(const std::string& archivePath, std::string_view user,
                                        std::string_view machineId, int value) {
  const std::string entryName = urlEncode::encodePerRequirement(machineId) + ".txt";
  const std::string content = urlEncode::encodePerRequirement(std::to_string(value));
  const std::string password = trustInfoPassword(user);

  // The entry goes into the archive straight from memory, and the archive is
  // built under a unique name beside its place and renamed over it at the end.
  std::string tmp = archivePath + ".tmp.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Status::fromErrno("create temporary archive in " + folderOf(archivePath));
  ::close(fd);  // created 0600; minizip reopens it by name

  zipFile zf = zipOpen64(tmp.c_str(), APPEND_STATUS_CREATE);
  if (!zf) {
    ::unlink(tmp.c_str());
    return Status::error("cannot open archive " + tmp);
  }
  zip_fileinfo info{};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  const auto compressed = deflateRaw(content);
  const auto sealed = compressed ? protect(*compressed, crc, password) : std::nullopt;
  int rc = sealed ? ZIP_OK : ZIP_INTERNALERROR;
  // Raw entry with the "encrypted" flag (bit 0): minizip writes our bytes as they are.
  if (rc == ZIP_OK)
    rc = zipOpenNewFileInZip4_64(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                 0, 1, 0);
  if (rc == ZIP_OK) rc = zipWriteInFileInZip(zf, sealed->data(), static_cast<unsigned>(sealed->size()));
  if (rc == ZIP_OK) rc = zipCloseFileInZipRaw64(zf, content.size(), crc);
  const int closeRc = zipClose(zf, nullptr);
  if (rc != ZIP_OK || closeRc != ZIP_OK) {
    ::unlink(tmp.c_str());
    return Status::error("cannot write archive " + archivePath + " (minizip " + std::to_string(rc) + ")");
  }
  if (const int sync = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC); sync >= 0) {
    ::fsync(sync);
    ::close(sync);
  }
  if (::rename(tmp.c_str(), archivePath.c_str()) != 0) {
    Status st = Status::fromErrno("rename to " + archivePath);
    ::unlink(tmp.c_str());
    return st;
  }
  return Status::ok();
}

}  // namespace tarsel
