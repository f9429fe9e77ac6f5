// MVUtility: the trust-information archive, a password-protected zip that
// holds one small text entry naming this machine.

#include <fcntl.h>
#include <unistd.h>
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
  if (!isSafeComponent(user)) return;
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
  const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
  int rc = zipOpenNewFileInZip3_64(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                   password.c_str(), crc, 0);
  if (rc == ZIP_OK) rc = zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size()));
  if (rc == ZIP_OK) rc = zipCloseFileInZip(zf);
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
