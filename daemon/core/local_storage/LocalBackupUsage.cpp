/*
 * Measures the size of a local backup on a background thread and reports it to the web service.
 * The timer body checks the stamp file's age and starts a measurement for the console user; a
 * direct call skips that check. The measurement resolves the account and database folder on the
 * caller's thread, then queries the database on its own. A successful answer is written to the
 * usage file, and only a positive size with a marker present goes on to the upload. The mutex
 * guards just the list of threads, which the destructor joins.
 */
#include "daemon/core/local_storage/LocalBackupUsage.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"
#include "foundation/runtime/RequireClock.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

constexpr double kReportInterval = 864000;  // 10 days
// Stamps are written and read with this one pattern in local time; changing it makes existing
// stamps unreadable, which counts as a report being due.
constexpr const char* kStampPattern = "%m/%d/%Y %H:%M:%S";

std::string formatStamp(Clock::WallTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, kStampPattern, &local);
  return buffer;
}

std::optional<Clock::WallTime> parseStamp(const std::string& text) {
  std::tm local{};
  const char* end = strptime(text.c_str(), kStampPattern, &local);
  if (!end) return std::nullopt;
  // Lets mktime work out whether daylight saving applied at that date; the zero left by the
  // initialiser would claim standard time and shift summer stamps by an hour.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  // mktime reports failure as -1, so that value is treated as no stamp.
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::string loginDetailsPath(const std::string& home) {
  return fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {home});
}

}  // namespace

LocalBackupUsage::LocalBackupUsage(Services services)
    : services_(std::move(services)), clock_(&requireClock(services_.clock, "LocalBackupUsage")) {}

std::optional<std::string> LocalBackupUsage::homeOf(const std::string& macUser) const {
  return services_.users ? services_.users->homeOf(macUser) : std::nullopt;
}

// The measuring threads use this object, so they must finish before its members go.
LocalBackupUsage::~LocalBackupUsage() { waitUntilIdle(); }

void LocalBackupUsage::waitUntilIdle() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    // Takes the threads out under the lock and joins them outside it, so a new measurement can be
    // started meanwhile without waiting. One added after the swap is not covered by this wait.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::string LocalBackupUsage::numberDescription(double value) {
  if (!std::isfinite(value)) return "0";
  char buffer[64];
  // Whole numbers below 1e18 are printed in full and others with up to 15 significant digits: 1234
  // gives "1234", 12.5 gives "12.5", 1e18 gives "1e+18". Infinity and NaN have already become "0".
  if (value == std::floor(value) && std::fabs(value) < 1e18) std::snprintf(buffer, sizeof buffer, "%.0f", value);
  else std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

void LocalBackupUsage::uploadLocalBackupQuota() {
  daemonTrace("uploadLocalBackupQuota called");
  const std::string stampPath = standardizePath(MVLocalizedString("LocalBackupUsedSpace"));
  // Starts at the full interval, so a missing or unparseable stamp counts as due. A stamp nine
  // days old gives 777600, below 864000, and the timer body returns; so does a stamp in the
  // future, which gives a negative value.
  double elapsed = kReportInterval;
  if (auto text = readWholeFile(stampPath, 4096)) {
    if (auto stamp = parseStamp(text.value()))
      elapsed = std::chrono::duration<double>(clock_->now() - *stamp).count();
  }
  if (elapsed < kReportInterval) return;
  char line[96];
  std::snprintf(line, sizeof line, "timeInterval %f", elapsed);
  daemonTrace(line);
  // The empty account means whichever account the profile's login details name.
  uploadLocalBackupQuotaForUser("", services_.users ? services_.users->consoleUserName() : std::string());
}

void LocalBackupUsage::uploadLocalBackupQuotaForUser(const std::string& account, const std::string& profile) {
  const auto home = homeOf(profile);
  if (!home) return;
  auto details = readUntrustedPlistFile(loginDetailsPath(*home));
  // Unreadable details give an empty name, which the checks below turn away.
  const std::string loginAccount =
      details && details.value().isDictionary() ? details.value().stringFor("TarselUsername") : std::string();
  if (!account.empty() && account != loginAccount) {
    daemonTrace("UserName mismatch found in uploadLocalBackupQuota for user " + account + " profile " + profile);
    return;
  }
  // The name becomes part of file paths below, so it must be a single path component; one with a
  // slash could lead to another folder.
  if (!isSinglePathComponent(loginAccount)) return;
  if (!services_.database) {
    daemonTrace("uploadLocalBackupQuota: no local file database was given; nothing measured");
    return;
  }

  const std::string console = services_.users ? services_.users->consoleUserName() : std::string();
  const auto consoleHome = homeOf(console);
  if (!consoleHome) return;
  std::string drive;
  // The drive comes from the console user's home, whichever profile is measured, and at most 65536
  // bytes are read. Trailing line ends are cut because the text becomes the start of a path.
  if (auto text = readUntrustedFile(fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {*consoleHome, loginAccount}), 1 << 16))
    drive = text.value();
  while (!drive.empty() && (drive.back() == '\n' || drive.back() == '\r')) drive.pop_back();
  std::string folder = fillPlaceholders(MVLocalizedString("LDBLocalFolder"), {drive, loginAccount});
  const std::int32_t type = services_.accounts ? services_.accounts->typeOfUser(loginAccount) : -1;
  // For types 1 and 2 the database lies one level deeper when the device file names a server root:
  // "/d/LDB" with root "abc" becomes "/d/LDB/abc/". An unreadable device file leaves the folder as
  // it was.
  if (type == 1 || type == 2) {
    auto device = readPlistFile(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {loginAccount}));
    if (device && device.value().isDictionary()) {
      const std::string serverRoot = device.value().stringFor("server_root");
      if (!serverRoot.empty()) {
        if (folder.empty() || folder.back() != '/') folder += '/';
        folder += serverRoot + "/";
      }
      // Adds a slash only when no server root was appended, since that branch already ends in one.
      if (folder.empty() || folder.back() != '/') folder += '/';
    }
  }
  const bool dedup = services_.accounts && services_.accounts->isDedupServer(loginAccount);
  auto database = services_.database;
  MutexLock lock(mu_);
  // Strings and the database pointer are captured by value because this call returns before the
  // thread is done; the raw this relies on the join in the destructor.
  threads_.emplace_back([this, database, folder, loginAccount, profile, dedup] {
    const Value output = database->getProperties(folder, loginAccount, dedup, "");
    if (output.stringFor("Status") == "Success") FolderSizeCalculationDidFinishSuccessfully(loginAccount, profile, output);
  });
}

void LocalBackupUsage::FolderSizeCalculationDidFinishSuccessfully(const std::string& account,
                                                                  const std::string& profile, const Value& output) {
  // The size is accepted as text, integer or real. A missing member or text that is no number
  // counts as 0, which is still written to the usage file but not reported.
  const Value* member = output.get("fileSize");
  double size = 0;
  if (member && member->isString()) size = std::strtod(member->string().c_str(), nullptr);
  else if (member && member->isInteger()) size = static_cast<double>(member->integer());
  else if (member && member->isReal()) size = member->real();
  // These two values carry no size, so the earlier usage file is kept.
  if (size == -1 || size == -2) return;

  const auto home = homeOf(profile);
  if (!home || !isSinglePathComponent(account)) return;
  const std::string usagePath = fillPlaceholders(MVLocalizedString("LocalDriveUsedSpace"), {*home, account});
  std::error_code ec;
  fs::create_directories(deletingLastPathComponent(usagePath), ec);
  std::optional<FileOwner> owner;
  // The profile's ids let the file belong to that user; without them owner stays empty.
  if (auto ids = services_.users ? services_.users->idsOf(profile) : std::nullopt) owner = FileOwner{ids->first, ids->second};
  (void)BackupSetSizeFiles::writeUserFile(usagePath, numberDescription(size), owner);

  // Written as a negated test so that NaN stops here along with zero and negatives.
  if (!(size > 0)) return;
  const std::string marker = (services_.files ? services_.files->markerFolder() : std::string()) + "/localBackup";
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
  // marker.
  if (!fs::exists(fs::symlink_status(marker, ec))) return;
  // The marker goes before the upload, so each finished backup gets one attempt; after a failed
  // one, the next report needs a new marker.
  fs::remove(marker, ec);
  upload(profile, size);
}

// Writes the current time into the file the timer body reads, which puts its next measurement off
// by ten days.
void LocalBackupUsage::stampFailure() {
  const std::string stampPath = standardizePath(MVLocalizedString("LocalBackupUsedSpace"));
  (void)writeFileAtomically(stampPath, formatStamp(clock_->now()), 0644);
}

void LocalBackupUsage::upload(const std::string& profile, double size) {
  const auto home = homeOf(profile);
  if (!home) return;
  auto details = readUntrustedPlistFile(loginDetailsPath(*home));
  if (!details || !details.value().isDictionary()) return;
  const std::string account = details.value().stringFor("TarselUsername");
  const std::string scrambled = details.value().stringFor("TarselPassword");
  const std::string password = services_.unscramble ? services_.unscramble->decryptedString(scrambled) : scrambled;
  std::string folderName;
  if (services_.files) {
    auto state = readPlistFile(services_.files->multiplePCStatePath());
    if (state && state.value().isDictionary()) {
      // An account without an entry here is reported with an empty host description.
      if (const Value* entry = state.value().get(account); entry && entry->isDictionary())
        folderName = entry->stringFor("MultipleMacFolderName");
    }
  }
  char quota[64];
  // The report carries six decimals, 1234 as "1234.000000", unlike the usage file's "1234".
  std::snprintf(quota, sizeof quota, "%f", size);
  daemonTrace("called update_local_backup_info");
  // Every value percent-encoded: a password with "&" or "=" stays one value.
  HttpRequest request = makeWebServiceRequest(
      WebServiceConfig::current().webServiceURL("/cgi-bin/update_local_backup_info.cgi"),
      {{"username", account}, {"password", password}, {"host_description", folderName}, {"enabled", "1"},
       {"quota_used", quota}});
  const ProxySettings proxy = services_.proxy ? services_.proxy->proxySettings() : ProxySettings{};
  URLConnection connection;
  connection.setProxySettings(proxy);
  // The check comes first because the name and password are dereferenced.
  if (proxy.hasCredentials()) connection.SetUserName(*proxy.userName, *proxy.password);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  (void)connection.sendSynchronousRequest(request, &response, &error);
  if (error) stampFailure();
}

}  // namespace tarsel
