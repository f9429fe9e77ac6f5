/*
 * Turns the "BackupRestore" dictionary into a typed struct, and maps jobs and states to and from
 * their wire spellings through two constant tables. Parsing runs all the readers on one
 * FrameFields, which remembers the first fault, and asks for that fault once at the end. Only then
 * are the required names dereferenced and looked up. The nested dragDrop object gets a reader of
 * its own, while the version members lie flat in the same object and go through a helper that both
 * fromValue functions share.
 */
#include "foundation/protocol/BackupRestoreRequest.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "foundation/protocol/FrameFields.h"

namespace tarsel {

namespace {

// Both directions scan this table, so a job without a row has an empty name and its spelling is
// refused. Keep the written size equal to the number of rows: a spare slot would be
// value-initialized to IntBackup with an empty name, and an empty "JobType" would match it.
constexpr std::array<std::pair<BackupRestoreJob, std::string_view>, 5> kJobs{{
    {BackupRestoreJob::IntBackup, "IntBackup"},
    {BackupRestoreJob::IntLocalBackup, "IntLocalBackup"},
    {BackupRestoreJob::IntRestore, "IntRestore"},
    {BackupRestoreJob::LocalIntRestore, "LocalIntRestore"},
    {BackupRestoreJob::VersionRestore, "VersionRestore"},
}};

constexpr std::array<std::pair<BackupRestoreState, std::string_view>, 5> kStates{{
    {BackupRestoreState::Start, "Start"},
    {BackupRestoreState::Stop, "Stop"},
    {BackupRestoreState::Pause, "Pause"},
    {BackupRestoreState::Resume, "Resume"},
    {BackupRestoreState::BandwidthChanged, "BandwidthChanged"},
}};

// The first matching row wins. The view returned points at a string literal, so it outlives the
// call.
template <typename Enum, std::size_t N>
std::string_view nameIn(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return {};
}

// The comparison is exact, so "start" does not find Start.
template <typename Enum, std::size_t N>
std::optional<Enum> valueIn(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view name) {
  for (const auto& [v, n] : table)
    if (n == name) return v;
  return std::nullopt;
}

constexpr const char* kFrame = "BackupRestore";

// The version members, read into `out` by `f`.
void readVersion(protocol::FrameFields& f, VersionRestoreChoice& out) {
  // The members read with text() may come as numbers; the paths and mpcName must be strings, and a
  // number there is a fault.
  out.versionSelected = f.text("versionSelected").value_or("");
  out.modificationDate = f.text("modificationDate").value_or("");
  out.fileSize = f.text("fileSize").value_or("");
  // atof reports no failure: "2048" gives 2048, "12 KB" gives 12, and "abc" gives 0, the same as
  // an absent member.
  if (auto bytes = f.text("sizeInBytes")) out.sizeInBytes = std::atof(bytes->c_str());
  out.versionFilePath = f.string("versionFilePath").value_or("");
  out.displayFilePath = f.string("displayFilePath").value_or("");
  out.mpcName = f.string("mpcName").value_or("");
}

}  // namespace

std::string_view backupRestoreJobName(BackupRestoreJob job) { return nameIn(kJobs, job); }
std::optional<BackupRestoreJob> backupRestoreJobForName(std::string_view name) { return valueIn(kJobs, name); }
std::string_view backupRestoreStateName(BackupRestoreState state) { return nameIn(kStates, state); }
std::optional<BackupRestoreState> backupRestoreStateForName(std::string_view name) { return valueIn(kStates, name); }

std::string_view BackupRestoreRequest::registeredName() const {
  return job == BackupRestoreJob::VersionRestore ? "IntRestore" : backupRestoreJobName(job);
}

Result<VersionRestoreChoice> VersionRestoreChoice::fromValue(const Value& object) {
  protocol::FrameFields f(object, kFrame);
  VersionRestoreChoice v;
  readVersion(f, v);
  // Members outside the version set are let through, so a whole request can be passed in here.
  if (auto s = f.statusOfReadMembers(); !s.isOk()) return s;
  return v;
}

Result<BackupRestoreRequest> BackupRestoreRequest::fromValue(const Value& object) {
  protocol::FrameFields f(object, kFrame);
  BackupRestoreRequest r;
  // These stay optional for now: a missing or mistyped member leaves nullopt and a fault, so
  // neither may be dereferenced before the status check below.
  const auto job = f.string("JobType", true);
  const auto state = f.string("State", true);
  r.userName = f.string("UserName").value_or("");
  r.profile = f.string("Profile").value_or("");
  r.isRemoteStart = f.flag("isRemoteStart").value_or(false);
  r.mpcName = f.string("mpcName").value_or("");

  // Presence alone decides: "ResetBackupFlag": false still sets the field to true.
  r.resetBackupFlag = f.any("ResetBackupFlag").has_value();
  r.isTimerBackup = f.any("isTimerBackup").has_value();
  r.driveName = f.string("DriveName").value_or("");
  r.isFat32 = f.flag("isFat32").value_or(false);
  r.isWifiDevice = f.flag("isWifiDevice").value_or(false);
  r.backupSetChanged = f.any("BackupSetChanged").has_value();
  r.excludeSettingsModified = f.any("excludeSettingsModified").has_value();
  r.isBackupStoppedDueToTimer = f.any("isBackupStoppedDueToTimer").has_value();
  r.isDiskEjectedWhileBackupIsInProgress = f.any("isDiskEjectedWhileBackupIsInProgress").has_value();
  r.bandwidthValue = f.any("Bandwidthvalue");

  r.isLocalRestore = f.flag("isLocalRestore").value_or(false);
  r.isWifiRestore = f.flag("isWifiRestore").value_or(false);
  r.isSearchTrash = f.flag("isSearchTrash").value_or(false);
  r.isDedupTrashRestore = f.any("isDedupTrashRestore").has_value();
  r.deviceId = f.string("device_id").value_or("");
  r.nickName = f.string("nick_name").value_or("");
  // No default is filled in here, so an absent destination stays distinct from an empty one.
  r.destDrive = f.string("destDrive");
  r.isFolderVersionRestore = f.flag("isFolderVersionRestore");
  r.folderVersion = f.integer("folderVersion").value_or(0);
  r.isSnapShotForDedup = f.any("isSnapShotForDedup").has_value();
  r.snapShotEndDate = f.text("snapShotEndDate");
  const auto drag = f.dictionary("dragDrop");
  VersionRestoreChoice version;
  // Read whatever the job is, so a mistyped version member refuses a plain backup request too.
  // "mpcName" is read a second time here, into the version's own field.
  readVersion(f, version);
  if (auto s = f.statusOfReadMembers(); !s.isOk()) return s;

  // The check above has passed, so both required strings are present and can be dereferenced.
  const auto jobValue = backupRestoreJobForName(*job);
  if (!jobValue) return Status::error(std::string(kFrame) + ": member \"JobType\" names no job (\"" + *job + "\")");
  r.job = *jobValue;
  const auto stateValue = backupRestoreStateForName(*state);
  if (!stateValue) return Status::error(std::string(kFrame) + ": member \"State\" names no state (\"" + *state + "\")");
  r.state = *stateValue;

  if (drag) {
    // The label makes a nested fault read like: BackupRestore: dragDrop: member "restoreLocation"
    // is not a string. The reader refers to *drag, which lives until the function returns.
    protocol::FrameFields d(*drag, std::string(kFrame) + ": dragDrop");
    DraggedRestoreItems items;
    items.restoreLocation = d.string("restoreLocation");
    items.restoreFiles = d.any("restoreFiles");
    items.restoreFilesSize = d.any("restoreFilesSize");
    if (auto s = d.statusOfReadMembers(); !s.isOk()) return s;
    r.dragDrop = std::move(items);
  }
  // For the other jobs the version members read above are dropped and the field stays empty.
  if (r.job == BackupRestoreJob::VersionRestore) r.version = std::move(version);
  return r;
}

}  // namespace tarsel
