/*
 * Uploads the files of one batch folder, trying again until an attempt succeeds or five have
 * failed. The folder is walked into a sorted list, which is stored in the folder itself; the
 * account's values and the path of that list make one UploadRun, and the same run goes to the
 * upload service on each attempt. The service is either the caller's or a wrapper that builds a
 * new Backup per call. The outcome of the latest batch stays readable through isBackupSuccess.
 */
#include "daemon/managers/thumbnails_wifi/ThumbnailBackupManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

// Expects the path relative to the batch folder. The suffix tests are case-sensitive and need no
// dot before "chk": "a_chk" is left out, "a.RTF" is kept. The marker is compared with the whole
// path, so it is left out only at the top level.
bool listed(const std::string& relative) {
  if (relative.size() >= 3 && relative.compare(relative.size() - 3, 3, "chk") == 0) return false;
  if (relative.size() >= 4 && relative.compare(relative.size() - 4, 4, ".rtf") == 0) return false;
  return relative != "thumbnail_progress";
}

// Moves the caller's service out of `services` but leaves the clock pointer alone, because the
// constructor still reads it afterwards. The spawner is demanded only when there is no such
// service.
std::shared_ptr<ThumbnailUploadService> uploadOf(ThumbnailBackupManager::Services& services) {
  if (services.upload) return std::move(services.upload);
  Clock& clock = requireClock(services.clock, "ThumbnailBackupManager");
  return ThumbnailBackupManager::backupUpload(clock,
                                              requireService(services.spawner, "ThumbnailBackupManager", "a spawner"));
}

}  // namespace

ThumbnailBackupManager::ThumbnailBackupManager(Account account, Services services)
    : account_(std::move(account)),
      upload_(uploadOf(services)),
      clock_(&requireClock(services.clock, "ThumbnailBackupManager")) {}

std::vector<std::string> ThumbnailBackupManager::uploadEntries(const std::string& batchFolder) {
  std::vector<std::string> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(batchFolder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), batchFolder, ec).string();
    std::error_code typeError;
    // symlink_status looks at the link itself, so a link, even one to a directory, counts as
    // neither directory nor regular file and is passed over.
    const auto type = it->symlink_status(typeError).type();
    if (type == fs::file_type::directory) {
      // A substring test on the whole relative path: "x/my_vexlo_temp2" is not entered either.
      if (relative.find("vexlo_temp") != std::string::npos) it.disable_recursion_pending();
      continue;
    }
    if (type != fs::file_type::regular || !listed(relative)) continue;
    entries.push_back("/" + relative);
  }
  // Directory iteration has no defined order; sorting gives the same list for the same files.
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool ThumbnailBackupManager::backupFolder(const std::string& batchFolder, const std::string& destination) {
  // Cleared first, so that an early return does not leave the success of an earlier batch
  // readable.
  success_ = false;
  if (batchFolder.empty() || destination.empty()) return false;
  const auto entries = uploadEntries(batchFolder);
  std::error_code ec;
  // An empty batch returns false just as a failed upload does, so false alone does not mean that
  // an attempt was made.
  if (entries.empty()) {
    fs::remove_all(batchFolder, ec);
    return false;
  }
  std::string text;
  for (const auto& e : entries) {
    // Each file uploads with a fresh modification time.
    fs::last_write_time(batchFolder + e, fs::file_time_type::clock::now(), ec);
    // Entries start with "/", so `text` is empty only before the first one: two files give
    // "/a\n/b", with no newline at the end.
    text += (text.empty() ? "" : "\n") + e;
  }
  const std::string list = batchFolder + "/source.txt";
  if (auto st = writeFileAtomically(list, text, 0600); !st.isOk()) {
    daemonTrace("Thumbnails: the upload list of " + batchFolder + " was not written: " + st.message(), false);
    return false;
  }
  (void)writeFileAtomically(batchFolder + "/thumbnail_progress", "", 0600);

  const std::string relative = batchFolder + account_.syncFolderPath;
  // For a de-duplicating account the destination "/Desk" becomes nickname "Desk" and server path
  // "/"; for others the nickname is empty and the server path is "/Desk". The run's
  // destinationPath is "/Desk" in both cases.
  const bool dedup = account_.accountType == 1 || account_.accountType == 2;
  UploadRun run;
  run.nickName = dedup ? fs::path(destination).filename().string() : std::string();
  run.deviceID = account_.deviceID;
  run.newServerIP = account_.newServerIP;
  run.listPath = list;
  run.destinationPath = destination;
  run.runAs = account_.runAs;
  Backup::Settings& s = run.settings;
  s.executablePath = account_.executorPath;
  s.userName = account_.userName;
  s.password = account_.password;
  s.port = account_.port;
  s.serverIP = account_.serverIP;
  s.errorFile = relative + "/error.rtf";
  s.backupSetPath = relative + "/";
  s.serverPath = dedup ? "/" : destination;
  s.isVexloUser = account_.isVexloUser;
  s.isDefaultKey = account_.isDefaultKey;
  s.privateKey = account_.privateKeyPath;
  s.isLocalBackup = false;
  Clock& clock = *clock_;
  std::int32_t result = -1;
  // Each attempt starts with an emptied error file. Five failures add 5 x 5 = 25 seconds of
  // pauses, because the pause also follows the last one.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    (void)writeFileAtomically(s.errorFile, "", 0600);
    result = upload_->upload(run);
    if (result == 0) break;
    clock.sleepFor(std::chrono::seconds(kPauseSeconds));
  }
  success_ = result == 0;
  if (!success_) daemonTrace("Thumbnails: the batch " + batchFolder + " was not uploaded after five attempts", false);
  return success_;
}

namespace {

// Keeps no state between calls beyond its two references: each upload makes its own Backup, so
// nothing set for one attempt carries over to the next.
class BackupRunUpload final : public ThumbnailUploadService {
 public:
  BackupRunUpload(Clock& clock, Spawner& spawner) : clock_(clock), spawner_(spawner) {}
  std::int32_t upload(const ThumbnailBackupManager::UploadRun& run) override {
    Backup::Services services;
    services.clock = &clock_;
    services.spawner = &spawner_;
    Backup backup(run.settings, std::move(services));
    backup.setNewServerIP(run.newServerIP);
    backup.setUploadLogFlag(false);
    backup.setThumbnailUploadFlag(true);
    backup.setNickName(run.nickName);
    backup.setDeviceID(run.deviceID);
    backup.setRunAs(run.runAs);
    return backup.BackupData(run.listPath, run.destinationPath);
  }

 private:
  Clock& clock_;
  Spawner& spawner_;
};

}  // namespace

// The service stores references, so the clock and the spawner must outlive every holder of the
// returned pointer.
std::shared_ptr<ThumbnailUploadService> ThumbnailBackupManager::backupUpload(Clock& clock, Spawner& spawner) {
  return std::make_shared<BackupRunUpload>(clock, spawner);
}

}  // namespace tarsel
