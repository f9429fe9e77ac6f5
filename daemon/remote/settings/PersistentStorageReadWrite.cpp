/*
 * Reads and changes the schedule, settings, exclusion and backup-set files of one account on one
 * local user's profile, and then tells the daemon what changed. Calls that touch a profile's files
 * start with profileOf, which checks the pair and yields the Profile that later steps work on.
 * ScheduleDocument, SettingsDocument, BackupSetDocuments and BackupSetMerge compute the new
 * content in memory, while this code reads the input and stores the result. Home files go through
 * ProfileFiles with the profile user's rights; the cut-off details and the continuous-protection
 * state are written under their own file locks. Size lists are planned by setWrites and stored by
 * writeSetWrites while the size-list mutex is held.
 */
#include "daemon/remote/settings/PersistentStorageReadWrite.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "daemon/core/accounts/AccountSettingsFiles.h"
#include "daemon/core/local_storage/BackupSetSizeFiles.h"
#include "daemon/remote/settings/BackupSetMerge.h"
#include "daemon/remote/long_poll/LongPollClient.h"
#include "daemon/remote/settings/SettingLocks.h"
#include "daemon/remote/console_requests/VerifySelection.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileLock.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/settings/MultipleComputerState.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel::remote {

namespace {

// The dictionary at `path`, read as the profile user (no link followed, at
// most `cap` bytes); none when the file does not exist. A file that exists
// but is a link, too large, unreadable or no dictionary fails: it is never
// replaced and no document is made from it.
Result<std::optional<Value>> readDictionaryAs(const ProfileFiles& files, const std::string& path, std::size_t cap) {
  // Testing for the file first keeps three outcomes apart for the callers: an empty optional for a
  // missing file, a dictionary, and a failure for a file that is there but cannot be used. Merging
  // the first and the last would let a caller start from an empty dictionary and overwrite a file
  // it merely failed to read.
  if (!files.exists(path)) return std::optional<Value>();
  const auto bytes = files.read(path, cap);
  if (!bytes) return Status::error(path + " is a link, too large or unreadable", EPERM);
  auto value = parsePlist(*bytes);
  if (!value || !value->isDictionary()) return Status::error(path + " is no settings dictionary", EINVAL);
  return std::optional<Value>(std::move(value).value());
}

// The FileLock of a state-folder file, tried once: a monitor holding it fails
// the request.
Result<FileLock> tryLockStateFile(const std::string& path) {
  if (path.empty()) return Status::error("no state-folder path", EINVAL);
  auto lock = FileLock::tryLock(path);
  if (!lock) return Status::error(path + ": " + lock.status().message(), lock.status().errorNumber());
  return lock;
}

// The bytes of a settings file about to be written; refused when larger than
// what its readers take (kMaxSettingsBytes), which would leave a file no
// document can be built from again.
Result<std::string> cappedBytes(const Value& value, const std::string& path) {
  auto bytes = serializePlist(value);
  if (!bytes) return bytes.status();
  // A file of exactly kMaxSettingsBytes still passes, and the caller gets the bytes that were
  // measured, so what is written is what was checked.
  if (bytes->size() > persistentStorageReadWrite::kMaxSettingsBytes)
    return Status::error(path + " would hold " + std::to_string(bytes->size()) + " bytes, more than " +
                             std::to_string(persistentStorageReadWrite::kMaxSettingsBytes),
                         EFBIG);
  return bytes;
}

// A state-folder file of the profile user, its lock held by the caller:
// written atomically, 0600, the folder owner's.
Status writeLockedStateFile(const std::string& path, const Value& value) {
  auto bytes = cappedBytes(value, path);
  if (!bytes) return bytes.status();
  return UserStateFolder::writeAsFolderOwner(path, *bytes, UserStateFolder::kFileMode);
}

// A state-folder file put back as it was before an apply wrote it (`before`:
// none when there was no file), its lock still held.
Status restoreLockedStateFile(const std::string& path, const std::optional<Value>& before) {
  if (before) return writeLockedStateFile(path, *before);
  // A file that is already gone is the wanted state, so ENOENT counts as restored.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::fromErrno("unlink " + path);
  return Status::ok();
}

// A home file written as the profile user (atomic, 0644, no link followed).
Status writeHomeFile(const ProfileFiles& files, const std::string& path, const Value& value) {
  auto bytes = cappedBytes(value, path);
  if (!bytes) return bytes.status();
  return files.writeAtomically(path, *bytes);
}

// The home-file counterpart of restoreLockedStateFile: earlier content is written back, and where
// there was no file before, the one written since is removed.
Status restoreHomeFile(const ProfileFiles& files, const std::string& path, const std::optional<Value>& before) {
  return before ? writeHomeFile(files, path, *before) : files.removeFile(path);
}

}  // namespace

// One local user together with one account, as profileOf has checked them. The methods that take a
// Profile rely on those checks and do not repeat them, so a Profile should not be put together
// anywhere else. It holds copies of the account entry and of the file access; only the file system
// pointer is borrowed.
struct persistentStorageReadWrite::Profile {
  AccountEntry entry;
  ScheduleAccount account;
  ProfileFiles files;
  std::string notificationPath;
  std::string cutoffPath;

  FileSystem* fileSystem = nullptr;

  // Each call makes a new handle with the same owner and caps, so that reading for a document and
  // updating from a record work under equal limits.
  ScheduleFile scheduleFile() const {
    ScheduleFile file(UserScheduleFiles::pathFor(entry.name), fileSystem);
    file.setNoLockWait();
    file.setOwner(entry.uid, entry.gid);
    file.setCaps(UserScheduleFiles::kMaxBytesPerUser, UserScheduleFiles::kMaxItemsPerUser);
    return file;
  }
};

// The outcome of planning a set change: setWrites fills it by reading and computing, and
// writeSetWrites stores it. Keeping the two apart lets a file that cannot be read fail the request
// before the first write.
struct persistentStorageReadWrite::SetWrites {
  std::vector<std::pair<std::string, Value>> files;  // written in this order
  std::string flagPath;                              // the account goes there when not empty
};

// The services required here are used below without further tests. The console user, the push
// queue, the monitor-start hook and the nickname hook may be missing and are tested where they are
// used.
persistentStorageReadWrite::persistentStorageReadWrite(Services services) : s_(std::move(services)) {
  requireService(s_.clock, "persistentStorageReadWrite", "a clock");
  requireService(s_.accounts, "persistentStorageReadWrite", "the machine's accounts");
  requireService(s_.facts.get(), "persistentStorageReadWrite", "the account facts");
  requireService(s_.targets.get(), "persistentStorageReadWrite", "the settings targets");
  requireService(s_.profileAccounts.get(), "persistentStorageReadWrite", "the accounts' profiles");
  requireService(s_.mounts, "persistentStorageReadWrite", "the mount table");
}

// Turns a profile name and an account name into a Profile, or says why the pair is refused. The
// order matters: the local user must exist, must not be uid 0 and must have a home; the account
// must be bound to that user; both settings paths must be buildable; and the state folder must
// belong to the user. Only then are the account facts asked for and a file of the profile read.
// Unreadable last-login details do not refuse the pair.
Result<persistentStorageReadWrite::Profile> persistentStorageReadWrite::profileOf(const std::string& profile,
                                                                              const std::string& user) const {
  const auto entry = s_.accounts->byName(profile);
  if (!entry || entry->uid == 0 || entry->home.empty())
    return Status::error("no local user \"" + profile + "\" with a home", ENOENT);
  // The profile's files are touched only for an account that the daemon's own
  // record binds to this profile (one account may be bound to several local
  // users, each with files of its own): a request naming one user's profile
  // with an account not bound to that user is refused.
  const std::vector<std::string> bound = s_.profileAccounts->profilesOfAccount(user);
  // The name from the machine's account entry is compared, and it is used for the paths and the
  // account from here on, rather than the spelling of the request.
  if (std::find(bound.begin(), bound.end(), entry->name) == bound.end())
    return Status::error("account \"" + user + "\" is not bound to the profile " + entry->name, EPERM);
  const std::string notification = ScheduleSettingsPaths::notificationDetails(entry->home, user);
  const std::string cutoff = ScheduleSettingsPaths::cutoffDetails(entry->name, user);
  // An empty path is how the path helpers answer an account name they cannot place; going on with
  // it would address no file of this account.
  if (notification.empty() || cutoff.empty()) return Status::error("account \"" + user + "\" is no plain name", EINVAL);
  if (!UserStateFolder::isOwnedBy(entry->name, entry->uid))
    return Status::error("the state folder of " + entry->name + " is missing or not its own", EPERM);
  Profile p{*entry, {}, ProfileFiles(entry->uid, entry->gid, entry->name), notification, cutoff,
            s_.scheduleFileSystem};
  p.account.user = user;
  p.account.profile = entry->name;
  p.account.home = entry->home;
  p.account.storageServiceAccount = s_.facts->isStorageServiceAccount(user, entry->name);
  p.account.vexloServerIP = s_.facts->vexloServerIP(user, entry->name);
  p.account.webServerIP = s_.facts->webServerIP(user, entry->name);
  // Without readable last-login details a new item names no server.
  auto login = readDictionaryAs(p.files, AccountFiles::lastLoginDetailsPath(entry->home), kMaxSettingsBytes);
  if (login) p.account.lastLogin = std::move(login).value();
  else remoteTrace("Settings store: " + login.status().message());
  return p;
}

// Fills the two settings members and leaves the schedule items to the caller, which gets them from
// the schedule file. A missing file leaves its member empty, which later tells a restore to remove
// the file rather than to write it. Other failures end the read, so that a record is not applied
// on top of details that were only half read.
Result<ScheduleFiles> persistentStorageReadWrite::readSettings(const Profile& p) const {
  ScheduleFiles files;
  auto notification = readDictionaryAs(p.files, p.notificationPath, kMaxSettingsBytes);
  if (!notification) return notification.status();
  files.notification = std::move(notification).value();
  auto cutoff = AccountSettingsFiles::readOfUser(p.entry, "NotificationDetailsRootFilePath", p.account.user);
  if (cutoff) files.cutoff = std::move(cutoff).value();
  else if (cutoff.status().errorNumber() != ENOENT)
    return Status::error("cut-off details: " + cutoff.status().message(), cutoff.status().errorNumber());
  return files;
}

// Stores the members that applied marks as changed, the cut-off details first and the notification
// details second. If the second write fails, the first is taken back here and undo keeps its
// initial values, so the caller has nothing more to restore. On success undo names the files that
// were written, for a caller whose own later step may still fail. A caller that can change the
// cut-off details must pass the lock it has held since reading them.
Status persistentStorageReadWrite::writeSettings(const Profile& p, const ScheduleFiles& before,
                                                 const ScheduleFiles& after, const ScheduleDocument::Applied& applied,
                                                 const FileLock* cutoffLock, SettingsUndo* undo) const {
  bool cutoffWritten = false;
  if (applied.cutoff && after.cutoff) {
    // Written only under the lock held since the details were read.
    if (!cutoffLock || !cutoffLock->isLocked())
      return Status::error(p.cutoffPath + ": not read under its lock", EINVAL);
    if (Status st = writeLockedStateFile(p.cutoffPath, *after.cutoff); !st) return st;
    cutoffWritten = true;
  }
  if (applied.notification && after.notification) {
    if (Status st = writeHomeFile(p.files, p.notificationPath, *after.notification); !st) {
      // Both or neither: the cut-off details go back as they were.
      if (cutoffWritten)
        if (Status back = restoreLockedStateFile(p.cutoffPath, before.cutoff); !back)
          remoteTrace("Scheduler record: " + p.cutoffPath + " not restored: " + back.message());
      return st;
    }
    if (undo) undo->notification = true;
  }
  if (undo) undo->cutoff = cutoffWritten;
  return Status::ok();
}

// Puts back only what undo names, and must run while the cut-off lock is still held. A failed
// restore is traced and does not stop the other one; the caller gets no result, as it already has
// the error that led here.
void persistentStorageReadWrite::restoreSettings(const Profile& p, const ScheduleFiles& before,
                                                 const SettingsUndo& undo) const {
  if (undo.cutoff)
    if (Status st = restoreLockedStateFile(p.cutoffPath, before.cutoff); !st)
      remoteTrace("Scheduler record: " + p.cutoffPath + " not restored: " + st.message());
  if (undo.notification)
    if (Status st = restoreHomeFile(p.files, p.notificationPath, before.notification); !st)
      remoteTrace("Scheduler record: " + p.notificationPath + " not restored: " + st.message());
}

// Builds the schedule document from three sources: the notification details, the cut-off details
// and the schedule file. If one of them cannot be read the whole document is given up and traced,
// and the caller gets an empty text or an empty array, depending on the format asked for. A
// document made of the readable parts alone would look as if the rest had been deleted.
Value persistentStorageReadWrite::updateSchedulerInPresesistance(const std::string& profile, const std::string& user,
                                                                 const std::string& kind, bool inXmlFormat) const {
  const Value empty = inXmlFormat ? Value("") : Value::makeArray();
  auto p = profileOf(profile, user);
  if (!p) {
    remoteTrace("Scheduler document of " + user + " (" + profile + ") not built: " + p.status().message());
    return empty;
  }
  auto settings = readSettings(*p);
  if (!settings) {
    remoteTrace("Scheduler document of " + user + " (" + profile + ") not built: " + settings.status().message());
    return empty;
  }
  ScheduleFiles files = std::move(settings).value();
  std::vector<std::string> notes;
  auto items = p->scheduleFile().read(&notes);
  for (const auto& note : notes) remoteTrace("Scheduler document: " + note);
  if (!items) {
    remoteTrace("Scheduler document of " + user + " (" + profile + "): schedule not read: " + items.status().message());
    return empty;
  }
  files.items = std::move(items).value();
  if (inXmlFormat) return Value(ScheduleDocument::buildXml(files, p->account, kind));
  return ScheduleDocument::buildRecords(files, p->account, kind);
}

// Applies one schedule record across the schedule file and both settings files as a unit. The work
// happens inside the schedule file's update: the callback reads, applies and writes the settings
// files, then hands back the new items, and the schedule file is written last. Because the
// callback can only answer true or false, its own failure is carried out in inner. The settings
// files are restored only when the callback succeeded and the schedule write then failed.
Status persistentStorageReadWrite::updateSchedulerDetailsInClient(const std::string& profile, const std::string& user,
                                                                  const Value& content) const {
  auto p = profileOf(profile, user);
  Status result = p ? Status::ok() : p.status();
  if (p) {
    std::vector<std::string> notes;
    Status inner = Status::ok();
    // Held until the schedule file is written: the cut-off details written
    // under it can still be put back when that write fails.
    std::optional<FileLock> cutoffLock;
    ScheduleFiles before;
    SettingsUndo undo;
    const Status written = p->scheduleFile().update(
        [&](std::vector<TarselScheduleItem>& items) {
          // The cut-off details are read, changed and written under their
          // lock, as the monitor does: a change it makes meanwhile is never
          // overwritten with what was read before it.
          auto locked = tryLockStateFile(p->cutoffPath);
          if (!locked) {
            inner = locked.status();
            return false;
          }
          cutoffLock = std::move(locked).value();
          auto settings = readSettings(*p);
          if (!settings) {
            inner = settings.status();
            return false;
          }
          ScheduleFiles files = std::move(settings).value();
          // A copy is worked on, so a record that is refused halfway leaves the list owned by the
          // update untouched.
          files.items = items;
          // Taken before apply changes files in place; this is the state both roll-back paths
          // return to.
          before = files;
          auto applied = ScheduleDocument::apply(content, files, p->account, s_.clock->now());
          if (!applied) {
            inner = applied.status();
            return false;
          }
          if (Status st = writeSettings(*p, before, files, *applied, &*cutoffLock, &undo); !st) {
            inner = st;
            return false;
          }
          // The record changed no schedule item, so the schedule file needs no write. Settings
          // files written just above stay, and inner is still ok.
          if (!applied->items) return false;
          items = std::move(files.items);
          return true;
        },
        &notes);
    for (const auto& note : notes) remoteTrace("Scheduler record: " + note);
    // The record is applied whole or not at all: when the schedule file was
    // not written, the settings files written for it go back as they were.
    if (inner && !written) restoreSettings(*p, before, undo);
    // The callback's own error comes first, since it is the cause; the result of the update only
    // counts when the callback had nothing to report.
    result = !inner ? inner : written;
  }
  if (!result) remoteTrace("Scheduler record for " + user + " (" + profile + ") refused: " + result.message());
  return result;
}

Status persistentStorageReadWrite::updateNotificationDetails(const std::string& profile, const std::string& user,
                                                             const Value& record) const {
  auto p = profileOf(profile, user);
  Status result = p ? Status::ok() : p.status();
  if (p) {
    auto settings = readSettings(*p);
    if (!settings) {
      result = settings.status();
    } else {
      // apply works on settings in place, so the earlier state is copied first; writeSettings
      // needs it to tell old from new. No lock is passed, and a cut-off change would therefore be
      // refused by writeSettings instead of being stored without one.
      const ScheduleFiles before = *settings;
      auto applied = ScheduleDocument::applyNotifications(record, *settings, p->account);
      // Notification members only: the cut-off details are not written.
      result = applied ? writeSettings(*p, before, *settings, *applied, nullptr, nullptr) : applied.status();
    }
  }
  if (!result) remoteTrace("Notification record for " + user + " (" + profile + ") refused: " + result.message());
  return result;
}

// ---- settings document

SettingsAccount persistentStorageReadWrite::settingsAccount(const Profile& p) const {
  // Collects what the settings document needs to know about the account besides the files. The
  // folder test carries its own copy of the file access, so the result stays usable independently
  // of p.
  SettingsAccount a;
  a.user = p.account.user;
  a.profile = p.account.profile;
  a.accountType = s_.facts->typeOfUser(a.user);
  a.dedupLogin = s_.facts->isRealDedupUser(a.user, a.profile);
  a.optimizeCpuDefault = s_.facts->optimizeCpuDefaultValue();
  a.mpcName = s_.facts->mpcName(a.user);
  a.applicationName = MVLocalizedString("ApplicationName");
  // Paths in documents are data: the folder test runs with the profile user's rights.
  a.isDirectory = [files = p.files](const std::string& path) { return files.isFolder(path); };
  a.profileDefaultExclusions = TarselOperationFileExcludeController::profileDefaultLocations(p.entry.home);
  a.verifyBackupSet = verifySelectionText(p);
  return a;
}

std::string persistentStorageReadWrite::verifySelectionText(const Profile& p) const {
  // Without a readable verify selection the default one.
  auto verify = readDictionaryAs(p.files, verifySelectionPath(p.entry.home, p.account.user), kMaxSettingsBytes);
  // A failed read, a missing file and a file without this account all give a null entry here, and
  // textOf then supplies the default text for the current time.
  const Value* entry = verify && *verify ? (*verify)->get(p.account.user) : nullptr;
  return VerifySelection::textOf(entry, s_.clock->now());
}

// Reads the files a settings document is made of. The continuous-protection state may be missing
// but not unreadable, and unreadable application settings fail the call as well. The
// de-duplication settings are different: they are read only on request, and when no dictionary can
// be had the member just stays empty.
Result<SettingsFiles> persistentStorageReadWrite::readSettingsFiles(const Profile& p, bool withDedup) const {
  SettingsFiles files;
  auto cdp = AccountSettingsFiles::readOfUser(p.entry, "CDPFilePath", p.account.user);
  if (cdp) files.cdpState = std::move(cdp).value();
  else if (cdp.status().errorNumber() != ENOENT)
    return Status::error("continuous-protection state: " + cdp.status().message(), cdp.status().errorNumber());
  auto app = readDictionaryAs(p.files, appSettingsPath(p.entry.home), kMaxSettingsBytes);
  if (!app) return app.status();
  files.appSettings = std::move(app).value();
  files.daemonPrefs = SharedSettingsFile::read(MVLocalizedString("DeamonPreferencePath"));
  if (withDedup) {
    auto dedup = readUntrustedPlistFile(AccountFiles::deduplicationSettingPath(p.account.user));
    if (dedup && dedup->isDictionary()) files.dedupSettings = std::move(dedup).value();
  }
  return files;
}

// The path depends on the home alone, so the accounts used on one profile share this file, each
// with an entry under its own name. Whoever writes it must therefore change just one entry of the
// dictionary it read and store the whole.
std::string persistentStorageReadWrite::appSettingsPath(const std::string& home) {
  return fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {home});
}

std::string persistentStorageReadWrite::verifySelectionPath(const std::string& home, const std::string& user) {
  return fillPlaceholders(MVLocalizedString("EnumerationVerifySelectionSettings"), {home, user});
}

// Validates the text first, then replaces this account's entry in the stored selection. A
// selection equal to the stored one ends without a write, so its LastEnumeratedTime stays too; a
// new selection starts with the present moment, cut to whole seconds (1000.9 is stored as 1000).
// Entries of other names in the file are carried over.
Status persistentStorageReadWrite::parseAndWriteVerifyBackupsetSettingWithData(const Profile& p,
                                                                               const std::string& text) const {
  const auto now = s_.clock->now();
  auto next = VerifySelection::entryFor(text, now);
  if (!next) return Status::error("\"verify_bkset\" is no \"a:hh:mm\" text", EINVAL);
  const std::string path = verifySelectionPath(p.entry.home, p.account.user);
  auto stored = readDictionaryAs(p.files, path, kMaxSettingsBytes);
  if (!stored) return stored.status();
  Value file = *stored ? **stored : Value::makeDictionary();
  if (!VerifySelection::differs(file.get(p.account.user), *next)) return Status::ok();
  next->set("LastEnumeratedTime", Value::dateFromSeconds1970(std::floor(
                                      std::chrono::duration<double>(now.time_since_epoch()).count())));
  file.set(p.account.user, std::move(*next));
  // Its folder is made as the profile user when missing (a first selection).
  if (Status st = p.files.makeFolders(path.substr(0, path.rfind('/'))); !st) return st;
  return writeHomeFile(p.files, path, file);
}

// Answers whether the stored setting changed, which decides if the daemon is told. "1" and "0" set
// it, and other texts keep the current value. The two keys are written as opposites: starting from
// no stored value, "1" stores OptimizeCpu true and deduplicationEnabled false, while "0" equals
// the default and writes nothing.
Result<bool> persistentStorageReadWrite::updateOptimizeCpuValue(const Profile& p, const std::string& value) const {
  const std::string path = AccountFiles::deduplicationSettingPath(p.account.user);
  if (path.empty()) return Status::error("no de-duplication settings path", EINVAL);
  auto stored = readUntrustedPlistFile(path);
  Value settings = stored && stored->isDictionary() ? *stored : Value::makeDictionary();
  const bool current = settings.integerFor("OptimizeCpu", 0) != 0;
  const bool next = value == "1" ? true : value == "0" ? false : current;
  if (next == current) return false;
  settings.set("OptimizeCpu", Value(next));
  settings.set("deduplicationEnabled", Value(!next));
  auto bytes = cappedBytes(settings, path);
  if (!bytes) return bytes.status();
  if (Status st = writeFileAtomically(path, *bytes, 0644); !st) return st;
  return true;
}

Status persistentStorageReadWrite::disableAllNotificationswithDetails(const Profile& p,
                                                                      const std::optional<std::string>& value) const {
  if (value) {
    // A leading minus is allowed only with something behind it: "-1" passes, "-" does not. The
    // limit of nine characters keeps the number far inside the range of stoll, which would
    // otherwise throw on a very long text.
    const std::size_t digitsAt = value->size() > 1 && (*value)[0] == '-' ? 1 : 0;
    if (value->size() <= digitsAt || value->size() > 9 ||
        value->find_first_not_of("0123456789", digitsAt) != std::string::npos)
      return Status::error("\"chk_noti\" is no number", EINVAL);
  }
  // The switch lives in the cut-off details, which the monitor edits too:
  // read and written under their lock.
  auto lock = tryLockStateFile(p.cutoffPath);
  if (!lock) return lock.status();
  auto read = AccountSettingsFiles::readOfUser(p.entry, "NotificationDetailsRootFilePath", p.account.user);
  // No file yet means starting from an empty dictionary; another failure ends here, before the
  // write, so that unreadable details are not replaced.
  if (!read && read.status().errorNumber() != ENOENT) return read.status();
  Value details = read ? std::move(read).value() : Value::makeDictionary();
  if (value) details.set("adminNotificationEnableState", Value(std::int64_t(std::stoll(*value))));
  return writeLockedStateFile(p.cutoffPath, details);
}

// Builds the settings document in the format asked for. The de-duplication settings are read only
// for the dictionary form of a de-duplicating login. On failure the reason is traced and the
// caller gets an empty value of the same type as a good answer, a text or a dictionary.
Value persistentStorageReadWrite::updateSettingsInPresesistance(const std::string& profile, const std::string& user,
                                                                bool inXmlFormat) const {
  const Value empty = inXmlFormat ? Value("") : Value::makeDictionary();
  auto p = profileOf(profile, user);
  if (!p) {
    remoteTrace("Settings document of " + user + " (" + profile + ") not built: " + p.status().message());
    return empty;
  }
  const SettingsAccount account = settingsAccount(*p);
  auto files = readSettingsFiles(*p, !inXmlFormat && account.dedupLogin);
  if (!files) {
    remoteTrace("Settings document of " + user + " (" + profile + ") not built: " + files.status().message());
    return empty;
  }
  if (inXmlFormat) return Value(SettingsDocument::buildXml(*files, account));
  return SettingsDocument::buildDictionary(*files, account);
}

// Keeps two cases apart for the caller: no value means the settings could not be read, while an
// empty dictionary means they were read and hold nothing for this account.
std::optional<Value> persistentStorageReadWrite::exclusionEntry(const std::string& profile,
                                                               const std::string& user) const {
  auto p = profileOf(profile, user);
  auto app = p ? readDictionaryAs(p->files, appSettingsPath(p->entry.home), kMaxSettingsBytes)
               : Result<std::optional<Value>>(p.status());
  if (!app) {
    remoteTrace("Exclusions of " + user + " (" + profile + ") not read: " + app.status().message());
    return std::nullopt;
  }
  const Value* entry = *app ? (*app)->get(user) : nullptr;
  return entry && entry->isDictionary() ? *entry : Value::makeDictionary();
}

std::optional<persistentStorageReadWrite::LocalExclusionTexts> persistentStorageReadWrite::localExclusionTexts(
    const std::string& profile, const std::string& user) const {
  const auto entry = exclusionEntry(profile, user);
  auto p = profileOf(profile, user);
  if (!entry || !p) return std::nullopt;
  const SettingsAccount account = settingsAccount(*p);
  // The full text is built from the default exclusions alone, so the entry's other members cannot
  // slip into it, while the partial text gets the whole entry.
  Value defaults = Value::makeDictionary();
  if (const Value* list = entry->get("User Profile Default Exclusion"))
    defaults.set("User Profile Default Exclusion", *list);
  return LocalExclusionTexts{SettingsDocument::partialExclusionText(*entry, account),
                             SettingsDocument::fullExclusionText(defaults, account)};
}

// Gives the folder that holds the profile's home: /Users/ann and /Users/ann/ both give /Users. The
// trailing slash has to go first, because parent_path of /Users/ann/ would be /Users/ann. The
// length test keeps a home of "/" from becoming empty.
std::optional<std::string> persistentStorageReadWrite::homesFolder(const std::string& profile,
                                                                   const std::string& user) const {
  auto p = profileOf(profile, user);
  if (!p) return std::nullopt;
  std::string home = std::filesystem::path(p->entry.home).lexically_normal().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return std::filesystem::path(home).parent_path().string();
}

// Applies a settings record in three stages: compute the new files in memory, write those that
// changed, then notify. A record that SettingsDocument refuses changes nothing. Once writing has
// begun the parts are independent: a failed one is traced, the rest go on, and the first error is
// the result. A caller that gets an error must therefore expect that some of the settings have
// been stored.
Status persistentStorageReadWrite::updateSettingsInClient(const std::string& profile, const std::string& user,
                                                          const Value& content) const {
  auto p = profileOf(profile, user);
  if (!p) {
    remoteTrace("Settings for " + user + " (" + profile + ") refused: " + p.status().message());
    return p.status();
  }
  const SettingsAccount account = settingsAccount(*p);
  // The continuous-protection state is read and written under its lock, as
  // the monitor does, so that an edit of the monitor's in between is never
  // overwritten with what was read before it. A monitor holding the lock
  // leaves the state as it is (its write fails below); the rest still applies.
  const std::string cdpPath = UserStateFolder::keyPath("CDPFilePath", p->entry.name, {user});
  auto cdpLock = tryLockStateFile(cdpPath);
  auto files = readSettingsFiles(*p, false);
  if (!files) {
    remoteTrace("Settings for " + user + " (" + profile + ") refused: " + files.status().message());
    return files.status();
  }
  // Changes files in place and reports separately which of them need writing and which effects
  // follow. Members listed as refused were left at their old value and do not fail the record.
  auto applied = SettingsDocument::apply(content, *files, account);
  if (!applied) {
    remoteTrace("Settings for " + user + " (" + profile + ") refused: " + applied.status().message());
    return applied.status();
  }
  for (const auto& name : applied->refused)
    remoteTrace("Settings for " + user + " (" + profile + "): \"" + name + "\" out of range; left as it was");

  // The files first, each on its own: one that fails leaves the others written.
  Status result = Status::ok();
  // Tells whether a step succeeded and remembers the first failure only. Its answer guards the
  // notices below, and also the access to a result's value.
  const auto note = [&](const std::string& what, Status st) {
    if (st) return true;
    remoteTrace("Settings for " + user + " (" + profile + "): " + what + " not written: " + st.message());
    if (result) result = std::move(st);
    return false;
  };
  bool cdpWritten = false, appWritten = false, prefsWritten = false;
  if (applied->writes.cdpState)
    cdpWritten = note("continuous-protection state",
                      cdpLock ? writeLockedStateFile(cdpPath, *files->cdpState) : cdpLock.status());
  if (applied->writes.appSettings)
    appWritten = note("application settings", writeHomeFile(p->files, appSettingsPath(p->entry.home), *files->appSettings));
  if (applied->writes.daemonPrefs) {
    // Only this account's entry is put into the preferences given to the callback. Writing back
    // the whole dictionary read earlier could undo a change made to another entry in the meantime.
    const Value* entry = files->daemonPrefs->get(user);
    prefsWritten = note("daemon preferences", SharedSettingsFile::update(
                                                  MVLocalizedString("DeamonPreferencePath"),
                                                  [&](Value& prefs) { prefs.set(user, *entry); }, s_.clock));
  }
  // The state is written by now, so the lock is let go before the daemon is told and is not held
  // through the calls below.
  if (cdpLock) cdpLock->unlock();

  // Then the daemon, once each, of a change whose file was written: what it
  // would reload is otherwise the old value.
  const auto& fx = applied->effects;
  const Value who = Value::makeDictionary({{"profileName", Value(profile)}, {"userName", Value(user)}});
  if (fx.cdpChanged && cdpWritten) s_.targets->receivedCDPUpdateMessageWithDetails(who);
  if (fx.exclusionChanged && appWritten) {
    if (account.accountType == 1 || account.accountType == 2)
      remoteTrace("Exclude change observed from remote, Restarting enumeration/backup for user:  " + user +
                  " in profile: " + profile);
    s_.targets->exclusionsChanged(user, profile, account.accountType);
  }
  if (fx.bandwidthChanged && prefsWritten) s_.targets->receivedBandwidthThrottleChangedMessageWithDetails(who);
  // Depends on no written file: it is a request to run now rather than a setting to be reloaded.
  if (fx.verifyNow) s_.targets->enumerationNowFromSetting(user, profile);
  // The timer is started from the stored application settings, so a failed write leaves the old
  // timer running. The notice to the desktop application goes out only together with a restarted
  // timer.
  if (fx.timer && appWritten) {
    s_.targets->initiateBackupTimer(*fx.timer);
    if (fx.newCdpNotice)
      s_.targets->sendData(
          Value::makeDictionary({{"type", Value("RemoteManage")},
                                 {"data", Value::makeDictionary({{"ChannelType", Value("Settings")},
                                                                 {"settingType", Value("newCDP")},
                                                                 {"profile", Value(profile)},
                                                                 {"UserName", Value(user)}})}}),
          100, profile, user);
  }
  const auto skipped = [&](const char* what) {
    remoteTrace("Settings for " + user + " (" + profile + "): " + what + " not applied here yet");
  };
  if (fx.disableNotifications)
    note("the notification switch", disableAllNotificationswithDetails(*p, *fx.disableNotifications));
  if (fx.verifyBackupSet)
    note("the verify selection", parseAndWriteVerifyBackupsetSettingWithData(*p, *fx.verifyBackupSet));
  if (fx.optimizeCpu) {
    auto changed = updateOptimizeCpuValue(*p, *fx.optimizeCpu);
    // The test order matters: note returns false for a failed result, and only after it returned
    // true may the value be read. A value that was already stored gives false there and leads to
    // no check.
    if (note("the de-duplication settings", changed ? Status::ok() : changed.status()) && *changed) {
      const auto info = AccountFiles::readDictionary(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {user}));
      // Deduplication is the opposite of the CPU setting, matching the pair written by
      // updateOptimizeCpuValue: "0" sends true and "1" sends false. The device id is an empty text
      // when there is no device record.
      s_.targets->deduplicationCheckMethodWithDetails(Value::makeDictionary(
          {{"Profile", Value(profile)},
           {"UserName", Value(user)},
           {"Deduplication", Value(*fx.optimizeCpu != "1")},
           {"DeviceId", Value(info ? info->stringFor("device_id") : std::string())}}));
    }
  }
  if (fx.startMonitorChanged && appWritten) {
    if (s_.monitorStartChanged) s_.monitorStartChanged();
    else skipped("the monitor start");
  }
  if (fx.computerName) {
    auto changed = updateMPClient(*fx.computerName, user);
    if (note("the computer's name", changed ? Status::ok() : changed.status()) && *changed &&
        (account.accountType == 1 || account.accountType == 2)) {
      // The first character can be read without a length test, since updateMPClient has already
      // refused an empty name. The same single leading slash is dropped as in the stored name.
      const std::string& given = *fx.computerName;
      if (s_.nicknameUpdate) s_.nicknameUpdate(user, profile, given[0] == '/' ? given.substr(1) : given);
      else skipped("the nickname update");
    }
  }
  return result;
}

// Stores the computer's name for this account and answers whether it differed from the stored one.
// One leading slash is accepted and dropped, so "/Mac1" and "Mac1" store the same name, while
// "//Mac1" still holds a slash and is refused. The name has to work as a single folder name, which
// is why "." and ".." and names over 255 bytes are refused too.
Result<bool> persistentStorageReadWrite::updateMPClient(const std::string& given, const std::string& user) const {
  const std::string name = !given.empty() && given[0] == '/' ? given.substr(1) : given;
  // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative and
  // would count as control characters.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      std::any_of(name.begin(), name.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; }))
    return Status::error("\"" + given + "\" is no computer name", EINVAL);
  bool changed = false;
  // One read-modify-write under the state's lock, tried for a bounded time.
  const Status st = MultipleComputerState::update(MultipleComputerState::path(), *s_.clock, [&](Value& state) {
    const Value* stored = state.get(user);
    // Compared inside the update, against the state as it is under the lock. Returning false
    // leaves the file unwritten and changed at false.
    if (stored && stored->isDictionary() && stored->stringFor("MultipleMacFolderName") == name) return false;
    Value entry = stored && stored->isDictionary() ? *stored : Value::makeDictionary();
    entry.set("EnableMultipleMacBackupKey", Value("1"));
    entry.set("MultipleMacFolderName", Value(name));
    state.set(user, std::move(entry));
    changed = true;
    return true;
  });
  if (!st) return st;
  return changed;
}

// ---- the server copy's documents and push

std::optional<Value> persistentStorageReadWrite::updatePeriodicCleanupSettingsInPresesistance(
    const std::string& profile, const std::string& user, bool inXmlFormat) const {
  auto p = profileOf(profile, user);
  Result<std::optional<Value>> app = p ? readDictionaryAs(p->files, appSettingsPath(p->entry.home), kMaxSettingsBytes)
                                       : Result<std::optional<Value>>(p.status());
  if (!app) {
    remoteTrace("Periodic-cleanup record of " + user + " (" + profile + ") not built: " + app.status().message());
    return std::nullopt;
  }
  const Value* stored = *app ? (*app)->get(user) : nullptr;
  const Value entry = stored && stored->isDictionary() ? *stored : Value::makeDictionary();
  // The order is part of the result: the dictionary form below stops at the first key that is not
  // stored.
  static const std::pair<const char*, const char*> kFields[] = {
      {"arch_cleanup_checked", "AutomaticSync"}, {"freq_days", "mNumberOfDays"}, {"freq_percent", "mPercentageOfFiles"}};
  if (inXmlFormat) {
    std::string out = "<item";
    // The text form carries all three fields, with 0 for a key that is not stored.
    for (const auto& [field, key] : kFields) out += std::string(" ") + field + "=\"" + std::to_string(entry.integerFor(key, 0)) + "\"";
    return Value(out + "/>");
  }
  Value out = Value::makeDictionary();
  for (const auto& [field, key] : kFields) {
    const Value* v = entry.get(key);
    // With AutomaticSync and mPercentageOfFiles stored but not mNumberOfDays, the dictionary holds
    // arch_cleanup_checked alone.
    if (!v) break;
    out.set(field, *v);
  }
  return out;
}

namespace {

// A path of a propagated list as a path of this computer.
std::string resolvePropagatedPath(const std::string& path, const std::string& home, bool online) {
  // Known folder names belong to the home, so with home /Users/u "Documents" becomes
  // /Users/u/Documents; the two Library names count as such only for the online set. The match is
  // on the whole path. A path with a colon in its first component is joined to the home by
  // macroDefinedForPath, and what is still relative after that is taken from the root: opt/data
  // becomes /opt/data.
  static const std::vector<std::string> kHomeFolders{"Documents", "Desktop", "Pictures", "Music"};
  static const std::vector<std::string> kOnlineHomeFolders{"Library", "Library/Mail"};
  const auto in = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), path) != names.end();
  };
  if (in(kHomeFolders) || (online && in(kOnlineHomeFolders))) return standardizePath(home + "/" + path);
  const std::string out = BackupSetMerge::macroDefinedForPath(path, home);
  return !out.empty() && out[0] == '/' ? out : "/" + out;
}

}  // namespace

// Computes the set that a propagated text leads to and writes nothing, so it can also serve to
// look at the outcome. Each received path is resolved for this computer before it is compared with
// the stored set, as the two could not match otherwise. The stored set is read without the
// size-list lock; updateBackupsetFromPropagation takes that later, for its writes.
Result<std::vector<std::string>> persistentStorageReadWrite::mergedBackupsetFromPropagation(
    const std::string& text, const std::string& type, const std::string& profile, const std::string& user,
    bool administrator) const {
  const auto refused = [&](const Status& why) {
    remoteTrace("Backup set " + type + " of " + user + " (" + profile + ") not changed: " + why.message());
    return why;
  };
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  const bool online = type == "OnlineBackupSet";
  const std::string& home = p->entry.home;
  const auto keyPath = [&](const char* key) { return fillPlaceholders(MVLocalizedString(key), {home, user}); };

  // The online set takes no path on a network volume, as the mounts are now.
  MVUtility::updateListOfNetworkDevices(*s_.mounts);
  std::map<std::string, std::int64_t> entries;
  for (const auto& [path, state] : BackupSetMerge::decodePathList(text, administrator)) {
    const std::string resolved = resolvePropagatedPath(path, home, online);
    // A NUL would end the path early in system calls, so the file touched would not be the one
    // named. The whole list is refused rather than this path alone.
    if (resolved.find('\0') != std::string::npos) return refused(Status::error("a path holds a NUL", EINVAL));
    if (online && MVUtility::IsNetworkDrive(resolved)) {
      remoteTrace("Backup set " + type + " of " + user + ": " + resolved + " is on a network volume; left out");
      continue;
    }
    entries[resolved] = state;
  }
  const std::string setPath = keyPath(online ? "BackupsetPath" : "LocalBackupsetPath");
  std::vector<std::string> existing;
  // A missing file means an empty set. A file that is there but unusable has to fail, because the
  // merged result replaces it and the paths it holds would be lost.
  if (p->files.exists(setPath)) {
    const auto bytes = p->files.read(setPath, kMaxSettingsBytes);
    if (!bytes) return refused(Status::error(setPath + " is a link, too large or unreadable", EPERM));
    auto set = parsePlist(*bytes);
    if (!set || !set->isArray()) return refused(Status::error(setPath + " is no list of paths", EINVAL));
    // Items that are no text, or an empty one, are passed over and so are absent from the merged
    // set as well.
    for (const Value& item : set->array())
      if (item.isString() && !item.string().empty()) existing.push_back(item.string());
  }
  // Paths are data: the folder test runs with the profile user's rights.
  std::vector<std::string> merged =
      BackupSetMerge::addToBackupset(entries, existing, [files = p->files](const std::string& path) {
        return files.isFolder(path);
      });
  if (administrator) {
    std::string received, before;
    for (const auto& [path, state] : entries) received += (received.empty() ? "" : ", ") + path + "=" + std::to_string(state);
    for (const auto& path : existing) before += (before.empty() ? "" : ", ") + path;
    remoteTrace("BackupsertReceived {" + received + "} existing (" + before + ") ");
  }
  return merged;
}

// Merges a propagated list into the stored set and saves the result. The size of the new set and
// its folder are settled before the size-list lock is taken. The set file itself is the step that
// decides success: it is written before the size documents, and a later failure of those is only
// traced. updateBackupset works the other way round, documents first.
Status persistentStorageReadWrite::updateBackupsetFromPropagation(const std::string& text, const std::string& type,
                                                                  const std::string& profile, const std::string& user,
                                                                  bool administrator) const {
  const auto refused = [&](const Status& why) {
    remoteTrace("Backup set " + type + " of " + user + " (" + profile + ") not changed: " + why.message());
    return why;
  };
  auto mergedOr = mergedBackupsetFromPropagation(text, type, profile, user, administrator);
  if (!mergedOr) return mergedOr.status();  // traced there
  const std::vector<std::string>& merged = *mergedOr;
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  const bool online = type == "OnlineBackupSet";
  const std::int64_t accountType = s_.facts->typeOfUser(user);
  const bool dedupOnline = online && (accountType == 1 || accountType == 2);
  const std::string setPath =
      fillPlaceholders(MVLocalizedString(online ? "BackupsetPath" : "LocalBackupsetPath"), {p->entry.home, user});
  Value set = Value::makeArray();
  for (const auto& path : merged) set.array().push_back(Value(path));
  // Checked before the folder is made or a document is planned, so that a set too large to store
  // leaves everything as it was.
  if (!cappedBytes(set, setPath)) return refused(Status::error(setPath + " would pass the size cap", EFBIG));
  // The account's folder in the home is made as the profile user when missing.
  if (Status st = p->files.makeFolders(deletingLastPathComponent(setPath)); !st) return refused(st);
  // Size lists are rewritten as the size calculation and enumeration do.
  std::lock_guard sizeLists(BackupSetSizeFiles::sizeListMutex());
  // Planned before the set file is written: if one of the size documents cannot be read, the
  // change is refused while the old set is still in place.
  auto writes = setWrites(*p, merged, online, dedupOnline, /*replacement=*/false);
  if (!writes) return refused(writes.status());
  if (!online)
    if (Status st = writeTempLocalSet(user, set); !st)
      remoteTrace("Temporary local set of " + user + " not written: " + st.message());
  // From here on the new set is in force, so what follows no longer turns the request into a
  // failure.
  if (Status st = writeHomeFile(p->files, setPath, set); !st) return refused(st);
  if (Status st = writeSetWrites(*p, *writes); !st)
    remoteTrace("Backup-set documents of " + user + " (" + profile + ") not all written: " + st.message());
  // For a list from the administrator the cache database and continuous protection are not
  // addressed, only the backup's stop and restart.
  if (dedupOnline) s_.targets->onlineSetReplacedForDedupAccount(user, profile, /*followers=*/!administrator);
  return Status::ok();
}

// Takes over the three cleanup fields the record may hold and leaves the others of the entry
// alone. Without an application settings file nothing is stored and none is made, yet the request
// still succeeds and the notice is sent.
Status persistentStorageReadWrite::updatePeriodicCleanupDetailsInClient(const std::string& profile,
                                                                       const std::string& user,
                                                                       const Value& record) const {
  const auto refused = [&](const Status& why) {
    remoteTrace("Periodic-cleanup record for " + user + " (" + profile + ") not applied: " + why.message());
    return why;
  };
  if (!record.isDictionary()) return refused(Status::error("the record is no dictionary", EINVAL));
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  const std::string path = appSettingsPath(p->entry.home);
  auto app = readDictionaryAs(p->files, path, kMaxSettingsBytes);
  if (!app) return refused(app.status());
  if (*app) {
    Value file = std::move(**app);
    const Value* stored = file.get(user);
    Value entry = stored && stored->isDictionary() ? *stored : Value::makeDictionary();
    // An integer of a text or a number; none for anything else.
    const auto integerOf = [](const Value& v) -> std::optional<std::int64_t> {
      if (v.isString()) {
        const std::string& t = v.string();
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole text has to be the number: "30" gives 30, while "30d", an empty text and a
        // number beyond 64 bits give none.
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
        return n;
      }
      if (v.isBool()) return v.asBool() ? 1 : 0;
      if (v.isInteger() || v.isReal()) return v.asInteger();
      return std::nullopt;
    };
    if (const Value* on = record.get("arch_cleanup_checked")) {
      const auto n = integerOf(*on);
      // A numeric value counts as on when it is not 0; a value integerOf cannot read is left to
      // asBool. The switch is thus stored in either case, unlike the two numbers below, which stay
      // as stored when unreadable.
      entry.set("AutomaticSync", Value(n ? *n != 0 : on->asBool()));
    }
    for (const auto& [field, key] : {std::pair{"freq_days", "mNumberOfDays"}, std::pair{"freq_percent", "mPercentageOfFiles"}}) {
      const Value* v = record.get(field);
      if (!v) continue;
      const auto n = integerOf(*v);
      if (!n) {
        remoteTrace(std::string("Periodic-cleanup field ") + field + " of " + user + " is no number: left as stored");
        continue;
      }
      // -1 stands for leaving the field alone: a record with freq_days at "-1" keeps the stored
      // number of days.
      if (*n != -1) entry.set(key, Value(*n));
    }
    file.set(user, std::move(entry));
    if (Status st = writeHomeFile(p->files, path, file); !st) return refused(st);
  } else {
    remoteTrace("Periodic-cleanup record for " + user + " (" + profile + "): no application settings file, nothing stored");
  }
  s_.targets->sendData(Value::makeDictionary({{"type", Value("RemoteManage")},
                                              {"data", Value::makeDictionary({{"profile", Value(profile)},
                                                                              {"UserName", Value(user)},
                                                                              {"ChannelType", Value("archivecleanup")}})}}),
                       100, profile, user);
  return Status::ok();
}

// Replaces the whole set with the given paths, where a propagation merges. The paths are checked
// first, then the old files are read and the new documents planned, and only then is something
// written. Documents go before the set file, so a failed document leaves the old set in force,
// though documents written before the failure stay. The desktop application and, for a
// de-duplicating account, the daemon are told after the set is stored.
Status persistentStorageReadWrite::updateBackupset(const std::vector<std::string>& given, const std::string& type,
                                                  const std::string& profile, const std::string& user) const {
  remoteTrace("Backupset channel Update BackupSet. \t\t\t User: " + user + " Profile: " + profile);
  const auto refused = [&](const Status& why) {
    remoteTrace("Backup set " + type + " of " + user + " (" + profile + ") not replaced: " + why.message());
    return why;
  };
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  // The startup volume as the console shows it is "/".
  const std::string startup = BackupSetDocuments::startupVolumePrefix(MVLocalizedString("StartupVolumeDisplayName"));
  std::vector<std::string> paths = given;
  // Only a path equal to the prefix is changed. It must happen before the check below, which
  // accepts absolute paths only.
  for (auto& path : paths)
    if (path == startup) path = "/";
  // One unusable path refuses the complete list; dropping it instead would store a set the sender
  // did not ask for.
  for (const auto& path : paths)
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
      return refused(Status::error("\"" + path + "\" is no absolute path", EINVAL));
  const bool online = type == "OnlineBackupSet";
  const std::int64_t accountType = s_.facts->typeOfUser(user);
  const bool dedupOnline = online && (accountType == 1 || accountType == 2);
  const std::string setPath =
      fillPlaceholders(MVLocalizedString(online ? "BackupsetPath" : "LocalBackupsetPath"), {p->entry.home, user});

  Value set = Value::makeArray();
  for (const auto& path : paths) set.array().push_back(Value(path));
  // The set file is checked too: a link there is refused before the sizes change.
  if (p->files.exists(setPath) && !p->files.read(setPath, kMaxSettingsBytes))
    return refused(Status::error(setPath + " is a link, too large or unreadable", EPERM));
  if (!cappedBytes(set, setPath)) return refused(Status::error(setPath + " would pass the size cap", EFBIG));
  if (Status st = p->files.makeFolders(deletingLastPathComponent(setPath)); !st) return refused(st);
  // A measure running over the old set ends first; asked before the size
  // lists' lock is taken, which the measure takes too.
  s_.targets->stopBackgroundSizeCalculator(!online);
  // Everything is read before anything is written: a file that cannot be
  // read safely fails the request with no file changed. The size lists are
  // rewritten as the size calculation and enumeration do.
  std::lock_guard sizeLists(BackupSetSizeFiles::sizeListMutex());
  auto writes = setWrites(*p, paths, online, dedupOnline, /*replacement=*/true);
  if (!writes) return refused(writes.status());
  // An error here ends the request before the set file is touched. writeSetWrites tries all its
  // files even so, which means the size documents may already describe the new paths.
  if (Status st = writeSetWrites(*p, *writes); !st) return refused(st);
  if (Status st = writeHomeFile(p->files, setPath, set); !st) return refused(st);
  // This copy is secondary: the set is stored by now, so a failure is traced and the request goes
  // on.
  if (!online)
    if (Status st = writeTempLocalSet(user, set); !st)
      remoteTrace("Temporary local set of " + user + " not written: " + st.message());
  s_.targets->sendData(Value::makeDictionary({{"type", Value("RemoteManage")},
                                              {"data", Value::makeDictionary({{"profile", Value(profile)},
                                                                              {"UserName", Value(user)},
                                                                              {"ChannelType", Value(type)}})}}),
                       100, profile, user);
  if (dedupOnline) s_.targets->onlineSetReplacedForDedupAccount(user, profile);
  return Status::ok();
}

// Gives the stored set as text, one path to a line with CR and LF at the end, and a slash behind
// each folder: a folder /a and a file /b give "/a/" and "/b". No set file gives an empty text,
// whereas no value at all means that the set could not be read.
std::optional<std::string> persistentStorageReadWrite::getBackupsetChanges(const std::string& type,
                                                                           const std::string& profile,
                                                                           const std::string& user) const {
  auto p = profileOf(profile, user);
  const auto refused = [&](const std::string& why) {
    remoteTrace("Backup-set text of " + user + " (" + profile + ") not built: " + why);
    return std::nullopt;
  };
  if (!p) return refused(p.status().message());
  const char* key = type == "OnlineBackupSet" ? "BackupsetPath" : "LocalBackupsetPath";
  const std::string path = fillPlaceholders(MVLocalizedString(key), {p->entry.home, user});
  if (!p->files.exists(path)) return std::string();
  const auto bytes = p->files.read(path, kMaxSettingsBytes);
  if (!bytes) return refused(path + " is a link, too large or unreadable");
  auto set = parsePlist(*bytes);
  if (!set || !set->isArray()) return refused(path + " is no list of paths");
  std::string out;
  for (const Value& item : set->array()) {
    if (!item.isString() || item.string().empty()) continue;
    // Paths are data: the folder test runs with the profile user's rights.
    out += item.string() + (p->files.isFolder(item.string()) ? "/" : "") + "\r\n";
  }
  return out;
}

// ---- lock notices

namespace {

std::string tabTypeOfLock(const std::string& name) {
  const auto endsWith = [&](const char* tail) {
    const std::string t(tail);
    return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  // The endings are tested before the full names, and a name that matches nothing falls to "set",
  // so a new lock name lands there unless it is given a line here.
  if (endsWith("LB") || endsWith("DB")) return "sch";
  if (name == "LocalBackupSet" || name == "Default BackupSet") return "bck";
  if (name == "exclude") return "exc";
  if (name == "arch_cleanup") return "periodic_Cleanup";
  return "set";
}

Value lockNotice(const std::string& profile, const std::string& user, const std::string& tabType) {
  return Value::makeDictionary({{"type", Value("RemoteManage")},
                                {"data", Value::makeDictionary({{"profile", Value(profile)},
                                                                {"UserName", Value(user)},
                                                                {"ChannelType", Value("UpdateLockDetails")},
                                                                {"tabType", Value(tabType)}})}});
}

}  // namespace

// Sends one notice for each lock in the dictionary, to the clients of the account. Only the lock's
// name matters, as it picks the tab to refresh; its value is not sent. Two locks of the same tab
// give two equal notices. Without a console user the notice carries an empty profile name.
void persistentStorageReadWrite::updateUIonAdminLockWithKey(const Value& locks, const std::string& user) const {
  if (!locks.isDictionary()) {
    remoteTrace("Lock notices for " + user + " not sent: the locks are no dictionary");
    return;
  }
  const std::string console = s_.consoleUser ? s_.consoleUser().value_or("") : std::string();
  for (const auto& [name, value] : locks.dictionary())
    s_.targets->sendDataToAccount(lockNotice(console, user, tabTypeOfLock(name)), 100, user);
}

// Sends a single notice for all tabs, where updateUIonAdminLockWithKey sends one for each lock.
// The console user's name goes first, and the given profile stands in when nobody is at the
// console.
void persistentStorageReadWrite::updateLockChangesInClientWithUsername(const std::string& user,
                                                                       const std::string& profile) const {
  const std::optional<std::string> console = s_.consoleUser ? s_.consoleUser() : std::nullopt;
  s_.targets->sendDataToAccount(lockNotice(console && !console->empty() ? *console : profile, user, "AllTabs"), 100,
                                user);
}

// The lock details are read again at each call, so a lock set since the last question counts at
// once.
bool persistentStorageReadWrite::shouldAcceptPropagationChangesforOpForLock(
    const std::string& fieldKey, const std::string& user, const std::optional<std::string>& backupSet) const {
  return SettingLocks::shouldAcceptPropagationChanges(SettingLocks::readLockDetails(user), fieldKey, backupSet);
}

// Queues a push and returns at once; the caller learns nothing of its outcome, which goes to the
// trace. An empty server time or an attempt number at the limit sends nothing. The task takes
// copies of the texts and of the stop signal's shared pointer, but the clock and the proxy service
// are plain pointers and have to outlive the queued push.
void persistentStorageReadWrite::writeToServer(const std::string& server, const std::string& port,
                                               const std::string& channel, const std::string& content,
                                               const std::string& serverTime, int attempt,
                                               std::shared_ptr<StopSignal> stop) const {
  if (serverTime.empty() || attempt >= kPushAttempts) return;
  if (!s_.pushQueue) {
    remoteTrace("Push of channel " + channel + " not sent: no push queue");
    return;
  }
  // The request and its retries run on the push queue; the copy of the
  // services they use lives as long as they do.
  Clock* clock = s_.clock;
  OperationQueue* queue = s_.pushQueue;
  const ProxySettingsService* proxy = s_.proxy;
  queue->addOperation(
      [=] {
        // The count starts at the given attempt, so a push handed in with attempt 1 has one try
        // less than a new one and also waits before its first.
        for (int n = attempt; n < kPushAttempts; ++n) {
          // Attempt 0 goes out without a pause; later ones wait first. With a stop signal the wait
          // can end early, and the signal is looked at again before sending. Without one the comma
          // expression sleeps and then yields false, as nothing could stop the push.
          const bool stopped =
              stop ? (n > 0 && stop->waitFor(*clock, kPushRetryPause)) || stop->stopped()
                   : (n > 0 && (clock->sleepFor(kPushRetryPause), false));
          if (stopped) {
            remoteTrace("Push of channel " + channel + " not sent: the program stops");
            return;
          }
          const LongPollClient client(server, port, LongPollClient::Services{proxy});
          const auto out = client.call(LongPollForm::PushStored,
                                       {{"cname", channel}, {"content", content}, {"st", serverTime}}, stop.get());
          if (!out.error) return;
          remoteTrace("Push of channel " + channel + " failed (attempt " + std::to_string(n + 1) + "): " +
                      out.error->description);
        }
      },
      "push " + channel);
}

// ---- backup-set documents

namespace {

// The dictionary of a home file; an empty one when the file is missing.
Result<Value> readHomeDictionary(const ProfileFiles& files, const std::string& path) {
  auto read = readDictionaryAs(files, path, persistentStorageReadWrite::kMaxSettingsBytes);
  if (!read) return read.status();
  return read->value_or(Value::makeDictionary());
}

}  // namespace

BackupSetDocuments::EntryKind persistentStorageReadWrite::kindOf(const Profile& p, const std::string& path) const {
  // The folder test comes first because a folder exists too, and testing for existence alone would
  // report it as a file.
  if (p.files.isFolder(path)) return BackupSetDocuments::EntryKind::Folder;
  return p.files.exists(path) ? BackupSetDocuments::EntryKind::File : BackupSetDocuments::EntryKind::Missing;
}

// Gives the used bytes of a mounted volume, and no value for a path that is no volume or cannot be
// seen as a folder by the profile user. Zero is a different answer: the path is a volume, but its
// space is unknown.
std::optional<std::uint64_t> persistentStorageReadWrite::volumeUsedSpace(const Profile& p,
                                                                          const std::string& path) const {
  const auto roots = MVUtility::listMountedVolumesPaths(*s_.mounts);
  if (path != "/" && std::find(roots.begin(), roots.end(), path) == roots.end()) return std::nullopt;
  if (!p.files.isFolder(path)) return std::nullopt;
  const auto space = s_.mounts->spaceOf(path);
  if (!space || space->totalBytes == 0) return 0;
  // The smaller of the two numbers is taken because the subtraction is unsigned: 500 total with
  // 200 free gives 300, and a free space reported above the total gives 0 instead of a huge
  // number.
  return space->totalBytes - std::min(space->freeBytes, space->totalBytes);
}

// Plans the size documents for a new set without writing one; the caller holds the size-list mutex
// from before this call until the plan is stored. An online set gets order and detail documents,
// and for a de-duplicating account the plan ends there with its one size list. Otherwise a merge
// resets both size lists to "--", while a replacement keeps the sizes that are still valid. An
// unreadable input fails the plan as a whole.
Result<persistentStorageReadWrite::SetWrites> persistentStorageReadWrite::setWrites(
    const Profile& p, const std::vector<std::string>& paths, bool online, bool dedupOnline, bool replacement) const {
  const std::string& home = p.entry.home;
  const std::string& user = p.account.user;
  const auto keyPath = [&](const char* key) { return fillPlaceholders(MVLocalizedString(key), {home, user}); };
  const std::string firstPath = keyPath(online ? "BackupsetSizePath" : "LocalBackupsetSizePath");
  const std::string secondPath = keyPath(online ? "NewOnlineBackupsetSizePath" : "NewLocalBackupsetSizePath");
  auto first = readHomeDictionary(p.files, firstPath);
  if (!first) return first.status();
  SetWrites out;
  const auto kind = [&](const std::string& path) { return kindOf(p, path); };
  Value sizes = *first;
  if (online) {
    auto details = readHomeDictionary(p.files, keyPath("DedupBackupsetSize"));
    if (!details) return details.status();
    const auto ordered =
        BackupSetDocuments::dedupOrder(paths, MVUtility::listMountedVolumesPaths(*s_.mounts), kind);
    auto docs = BackupSetDocuments::dedupDocuments(ordered, *first, *details, kind);
    out.files.emplace_back(keyPath("DedupBackupsetOrder"), std::move(docs.order));
    out.files.emplace_back(keyPath("DedupBackupsetSize"), std::move(docs.details));
    // Leaves with an empty flag path, so no measure is asked for through the flag file, and the
    // second list is neither read nor written.
    if (dedupOnline) {
      // A de-duplicating account's sizes live in these documents alone.
      out.files.emplace_back(firstPath, std::move(docs.sizes));
      return out;
    }
    sizes = std::move(docs.sizes);
  }
  out.flagPath = fillPlaceholders(MVLocalizedString(online ? "BackupsetSizeFlagPath" : "LocalBackupsetSizeFlagPath"),
                                  {home});
  if (!replacement) {
    // A merge measures the whole set again.
    const Value reset = BackupSetMerge::resetSizes(paths);
    out.files.emplace_back(firstPath, reset);
    out.files.emplace_back(secondPath, reset);
    return out;
  }
  auto second = readHomeDictionary(p.files, secondPath);
  if (!second) return second.status();
  Value secondSizes = *second;
  if (!online) {
    sizes = BackupSetDocuments::localSizes(paths, *first, [&](const std::string& path) { return volumeUsedSpace(p, path); });
    // No value means that withKeysOf has nothing to replace, and the second list goes on as it was
    // read.
    if (auto keyed = BackupSetDocuments::withKeysOf(secondSizes, sizes)) secondSizes = std::move(*keyed);
  }
  // The list as stored decides which paths are known, while the sizes come from the recomputed
  // one. If both were the recomputed list, a path that was just given an entry there would no
  // longer count as new.
  auto replaced = BackupSetMerge::replacementSizes(paths, *first, sizes, secondSizes);
  out.files.emplace_back(firstPath, std::move(replaced.first));
  out.files.emplace_back(secondPath, std::move(replaced.second));
  // The local set's sizes always ask for a measure; the online set's only
  // for a new path.
  if (online && !replaced.added) out.flagPath.clear();
  return out;
}

// Goes on after a failed file, so that one bad file does not keep the others from being stored,
// and returns the first error. The flag file comes after the lists and holds the account's name. A
// failure to write it is traced and left out of the result, since the lists themselves are stored.
Status persistentStorageReadWrite::writeSetWrites(const Profile& p, const SetWrites& w) const {
  Status result = Status::ok();
  for (const auto& [path, value] : w.files)
    if (Status st = writeHomeFile(p.files, path, value); !st && result) result = st;
  if (!w.flagPath.empty())
    if (Status st = p.files.writeAtomically(w.flagPath, p.account.user); !st)
      remoteTrace("Size flag file of " + p.account.user + " (" + p.entry.name + ") not written: " + st.message());
  return result;
}

Status persistentStorageReadWrite::writeTempLocalSet(const std::string& user, const Value& set) const {
  // The account name becomes part of a path that is written without the profile user's rights, so
  // it must be one plain component; a name with a slash in it would lead to another folder.
  if (!isSinglePathComponent(user)) return Status::error("\"" + user + "\" is no plain account name", EINVAL);
  const std::string path = fillPlaceholders(MVLocalizedString("TempLocalBackupsetPath"), {user});
  auto bytes = cappedBytes(set, path);
  if (!bytes) return bytes.status();
  // Root's own folder of the account: nothing a user can write lies on the way.
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  if (ec) return Status::error("folder of " + path + ": " + ec.message(), ec.value());
  return writeFileAtomically(path, *bytes, 0644);
}

// Writes the order, detail and size documents for an online set, but not the set file. It asks
// setWrites for the de-duplicating case whatever the account's type is; in that case setWrites
// returns before it looks at the replacement argument. The folder is made before the mutex is
// taken.
Status persistentStorageReadWrite::saveDedupBackupsetData(const std::vector<std::string>& paths,
                                                         const std::string& profile, const std::string& user) const {
  const auto refused = [&](const Status& why) {
    remoteTrace("Set documents of " + user + " (" + profile + ") not written: " + why.message());
    return why;
  };
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  const std::string folder = deletingLastPathComponent(
      fillPlaceholders(MVLocalizedString("DedupBackupsetOrder"), {p->entry.home, user}));
  if (Status st = p->files.makeFolders(folder); !st) return refused(st);
  std::lock_guard sizeLists(BackupSetSizeFiles::sizeListMutex());
  auto writes = setWrites(*p, paths, /*online=*/true, /*dedupOnline=*/true, /*replacement=*/true);
  if (!writes) return refused(writes.status());
  if (Status st = writeSetWrites(*p, *writes); !st) return refused(st);
  return Status::ok();
}

// Recomputes the sizes of a local set and stores them in the first list, then in the second where
// its keys have to follow, and finally asks for a measure through the flag file. Only failed
// writes are tried again, up to three times with a second between them; a failed read ends the
// call. The size-list mutex is held across the pauses, so other users of the lists can wait about
// two seconds or more.
Status persistentStorageReadWrite::saveLocalBackup(const std::vector<std::string>& paths, const std::string& profile,
                                                  const std::string& user) const {
  const auto refused = [&](const Status& why) {
    remoteTrace("Local set sizes of " + user + " (" + profile + ") not written: " + why.message());
    return why;
  };
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  const auto keyPath = [&](const char* key) { return fillPlaceholders(MVLocalizedString(key), {p->entry.home, user}); };
  const std::string firstPath = keyPath("LocalBackupsetSizePath"), secondPath = keyPath("NewLocalBackupsetSizePath");
  if (Status st = p->files.makeFolders(deletingLastPathComponent(firstPath)); !st) return refused(st);
  Status last = Status::ok();
  {
    std::lock_guard sizeLists(BackupSetSizeFiles::sizeListMutex());
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) s_.clock->sleepFor(std::chrono::seconds(1));
      // Both lists are read again in each round, because an earlier round may have stored the
      // first list and failed at the second.
      auto first = readHomeDictionary(p->files, firstPath);
      if (!first) return refused(first.status());
      auto second = readHomeDictionary(p->files, secondPath);
      if (!second) return refused(second.status());
      const Value sizes = BackupSetDocuments::localSizes(
          paths, *first, [&](const std::string& path) { return volumeUsedSpace(*p, path); });
      last = writeHomeFile(p->files, firstPath, sizes);
      // The second list follows only a stored first one, so the keys of the second do not run
      // ahead of it. When withKeysOf has nothing to change, the success of the first write stands.
      if (last)
        if (auto keyed = BackupSetDocuments::withKeysOf(*second, sizes)) last = writeHomeFile(p->files, secondPath, *keyed);
      if (last) break;
    }
  }
  if (!last) return refused(last);
  const std::string flag = fillPlaceholders(MVLocalizedString("LocalBackupsetSizeFlagPath"), {p->entry.home});
  // The lists are stored by now, but unlike in writeSetWrites a flag file that cannot be written
  // fails the call.
  if (Status st = p->files.writeAtomically(flag, user); !st) return refused(st);
  return Status::ok();
}

// Builds the size details from one stored document, picked by set and account type: the detail
// document for an online set of account types 1 and 2, otherwise the second size list of the set
// in question. A missing file gives the details of an empty dictionary, while no value means that
// the profile or the file was refused.
std::optional<Value> persistentStorageReadWrite::getBackupSetSizeDetailsForBackupType(
    const std::string& type, const std::string& profile, const std::string& user,
    bool shouldHandleCurrentVolumePath) const {
  const auto refused = [&](const Status& why) {
    remoteTrace("Size details of " + type + " of " + user + " (" + profile + ") not built: " + why.message());
    return std::nullopt;
  };
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  const bool online = type == "OnlineBackupSet";
  const std::int64_t accountType = s_.facts->typeOfUser(user);
  const char* key = online && (accountType == 1 || accountType == 2) ? "DedupBackupsetSize"
                    : online                                         ? "NewOnlineBackupsetSizePath"
                                                                     : "NewLocalBackupsetSizePath";
  auto stored = readHomeDictionary(p->files, fillPlaceholders(MVLocalizedString(key), {p->entry.home, user}));
  if (!stored) return refused(stored.status());
  BackupSetDocuments::SizeDetailsInput in;
  (std::string(key) == "DedupBackupsetSize" ? in.dedupDetails : in.sizeList) = &*stored;
  // This callback refers to p, and the input points into stored; both live until sizeDetails
  // returns, so the input must not be kept beyond this call.
  in.kindOf = [&](const std::string& path) { return kindOf(*p, path); };
  if (shouldHandleCurrentVolumePath)
    in.shown = [this](const std::string& path) { return addCurrentVolumePathComponent(path); };
  return BackupSetDocuments::sizeDetails(in);
}

std::string persistentStorageReadWrite::addCurrentVolumePathComponent(const std::string& path) const {
  return BackupSetDocuments::addCurrentVolumePathComponent(path, MVLocalizedString("StartupVolumeDisplayName"),
                                                           s_.mounts->mountRoots());
}

// The account is the part of the name before the first colon and space: "ann: Mac" gives ann, and
// a name without them is used whole. No value is returned both for a missing file and for a failed
// read, and only the failed read leaves a trace line.
std::optional<Value> persistentStorageReadWrite::notificationDetailsForUser(const std::string& name,
                                                                           const std::string& profile) const {
  const std::string user = name.substr(0, name.find(": "));
  auto p = profileOf(profile, user);
  auto read = p ? readDictionaryAs(p->files, p->notificationPath, kMaxSettingsBytes)
                : Result<std::optional<Value>>(p.status());
  if (!read) {
    remoteTrace("Notification details of " + user + " (" + profile + ") not read: " + read.status().message());
    return std::nullopt;
  }
  return *read;
}

// The account is recognised by the mere existence of its marker file, whose content is not read.
// No profile is involved, and a name that gives no path is answered with false.
bool persistentStorageReadWrite::isVexloUser(const std::string& user) const {
  const std::string marker = AccountFiles::vexloUserDetailsPath(user);
  return !marker.empty() && ProfileFiles().exists(marker);
}

std::string persistentStorageReadWrite::mpcName(const std::string& user) const { return s_.facts->mpcName(user); }

// The form for callers that have only names: it resolves the profile and traces a refusal, while
// the overload taking a Profile leaves the tracing to its caller.
Status persistentStorageReadWrite::disableAllNotificationswithDetails(const std::optional<std::string>& value,
                                                                      const std::string& profile,
                                                                      const std::string& user) const {
  auto p = profileOf(profile, user);
  Status st = p ? disableAllNotificationswithDetails(*p, value) : p.status();
  if (!st) remoteTrace("Notification switch of " + user + " (" + profile + ") not written: " + st.message());
  return st;
}

Status persistentStorageReadWrite::parseAndWriteVerifyBackupsetSettingWithData(const std::string& text,
                                                                               const std::string& profile,
                                                                               const std::string& user) const {
  auto p = profileOf(profile, user);
  Status st = p ? parseAndWriteVerifyBackupsetSettingWithData(*p, text) : p.status();
  if (!st) remoteTrace("Verify selection of " + user + " (" + profile + ") not written: " + st.message());
  return st;
}

// An empty text means that the profile was refused. An accepted profile without a stored selection
// still gets the default text.
std::string persistentStorageReadWrite::fetchAndCreateVerifyBackupsetSettingForProfile(const std::string& profile,
                                                                                       const std::string& user) const {
  auto p = profileOf(profile, user);
  if (!p) {
    remoteTrace("Verify selection of " + user + " (" + profile + ") not read: " + p.status().message());
    return "";
  }
  return verifySelectionText(*p);
}

// ---- propagated partial exclusions

void persistentStorageReadWrite::sendChangeNotice(const Value& data, const std::string& profile,
                                                  const std::string& user) const {
  s_.targets->sendData(Value::makeDictionary({{"type", Value("RemoteManage")}, {"data", data}}), 100, profile, user);
}

// The names whose on or off state is decided on this computer: updatePartialExcludefromPropagation
// lays their stored states over whatever a propagation brings. Four of them start with the
// application's name, so they change along with it.
std::vector<std::string> persistentStorageReadWrite::getDefaultPartialExclude() {
  const std::string app = MVLocalizedString("ApplicationName");
  return {app + "Local", app + "forMac", app + "-Sync", app + " Downloads", "Backups.backupdb", "Cloud-Drive",
          ".previous"};
}

// Reads one name to a line, with the last character as its switch: "*.tmp1\n*.log0", with the
// break written as backslash and n, gives *.tmp on and *.log off. Other backslashes are dropped
// and a carriage return at the end of a line is removed. Lines without a closing 0 or 1, or with
// nothing in front of it, are left out, and when a name comes twice the later line wins.
Value persistentStorageReadWrite::partialExcludeFromPropagatedText(const std::string& text) {
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      lines += '\n';
      ++i;
    } else if (text[i] != '\\') {
      lines += text[i];
    }
  }
  Value list = Value::makeDictionary();
  std::size_t start = 0;
  // The bound includes the end of the text, where a last empty piece is read and dropped; start
  // then moves one past the end, which finishes the loop even for an empty text.
  while (start <= lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string entry = lines.substr(start, end - start);
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    if (entry.size() >= 2 && (entry.back() == '0' || entry.back() == '1'))
      list.set(entry.substr(0, entry.size() - 1), Value(entry.back() == '1'));
    start = end + 1;
  }
  return list;
}

// Puts the propagated list in place of the stored one instead of merging the two: a name missing
// from the text is dropped, apart from the default names, which keep their stored state. The
// account's other settings stay. The daemon is told only when the resulting list differs from the
// stored one, since for account types 1 and 2 that notice restarts enumeration and backup.
Status persistentStorageReadWrite::updatePartialExcludefromPropagation(const std::string& text,
                                                                      const std::string& profile,
                                                                      const std::string& user) const {
  const auto refused = [&](const Status& why) {
    remoteTrace("Propagated partial exclusions of " + user + " (" + profile + ") not applied: " + why.message());
    return why;
  };
  auto p = profileOf(profile, user);
  if (!p) return refused(p.status());
  const std::string path = appSettingsPath(p->entry.home);
  auto app = readDictionaryAs(p->files, path, kMaxSettingsBytes);
  if (!app) return refused(app.status());
  const Value* stored = *app ? (*app)->get(user) : nullptr;
  Value entry = stored && stored->isDictionary() ? *stored : Value::makeDictionary();
  const Value* was = entry.get("Partial File Exclusion");
  const Value current = was && was->isDictionary() ? *was : Value::makeDictionary();

  Value list = partialExcludeFromPropagatedText(text);
  // The default names keep their local state whatever the propagation says.
  for (const auto& name : getDefaultPartialExclude())
    if (const Value* state = current.get(name)) list.set(name, *state);
  // Compared after the default names have been put back; comparing the raw propagated list would
  // report a change each time it disagreed with a local default state.
  const bool changed = list != current;
  if (*app) {
    entry.set("Partial File Exclusion", list);
    Value file = **app;
    file.set(user, std::move(entry));
    if (Status st = writeHomeFile(p->files, path, file); !st) return refused(st);
  } else {
    remoteTrace("Propagated partial exclusions of " + user + " (" + profile +
                "): no application settings file, nothing stored");
  }
  if (!changed) return Status::ok();
  const std::int64_t type = s_.facts->typeOfUser(user);
  if (type == 1 || type == 2)
    remoteTrace("Exclude change observed from propagation, Restarting enumeration/backup for user:  " + user +
                " in profile: " + profile);
  s_.targets->exclusionsChanged(user, profile, type);
  return Status::ok();
}

}  // namespace tarsel::remote
