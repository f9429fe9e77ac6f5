/*
 * Turns a profile's schedule, notification, cut-off and settings files into documents for a remote
 * client, and writes the changes such a client sends back into those files. Each update method
 * first goes through profileOf, which ties the account to one local user and collects paths and
 * facts; reading and writing then work on that Profile. The document classes apply a change to the
 * values passed in, while this code decides which files are written, under which lock and as which
 * owner. Schedule changes are made inside the schedule file's update callback, whereas settings
 * files are written one by one before the daemon is told.
 */
#include "daemon/remote/PersistentStorageReadWrite.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "daemon/core/AccountSettingsFiles.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/files/FileLock.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/settings/SharedSettingsFile.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel::remote {

namespace {

void remoteTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logRemoteTrace(line, true); }

// The dictionary at `path`, read as the profile user (no link followed, at
// most `cap` bytes); none when the file does not exist. A file that exists
// but is a link, too large, unreadable or no dictionary fails: it is never
// replaced and no document is made from it.
Result<std::optional<Value>> readDictionaryAs(const ProfileFiles& files, const std::string& path, std::size_t cap) {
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
  // The path is put in front of the message but the error number is kept, because callers pass
  // this status on as their own result.
  if (!lock) return Status::error(path + ": " + lock.status().message(), lock.status().errorNumber());
  return lock;
}

// A state-folder file of the profile user, its lock held by the caller:
// written atomically, 0600, the folder owner's.
Status writeLockedStateFile(const std::string& path, const Value& value) {
  // Serialized before the file is touched, so a value that cannot be serialized leaves the old
  // file as it was.
  auto bytes = serializePlist(value);
  if (!bytes) return bytes.status();
  return UserStateFolder::writeAsFolderOwner(path, *bytes, UserStateFolder::kFileMode);
}

// The same under the file's lock, taken for the write alone.
Status writeStateFile(const std::string& path, const Value& value) {
  // The lock object lives until the function returns, so it is still held when the write has
  // finished. A busy lock fails the write instead of waiting for the holder.
  auto lock = tryLockStateFile(path);
  if (!lock) return lock.status();
  return writeLockedStateFile(path, value);
}

}  // namespace

// What one request has to know about its account: the system user, the facts the schedule document
// needs, file access with that user's ids, and the paths of the two details files. profileOf
// builds it anew for each call, so a changed account or binding takes effect with the next
// request.
struct persistentStorageReadWrite::Profile {
  AccountEntry entry;
  ScheduleAccount account;
  ProfileFiles files;
  std::string notificationPath;
  std::string cutoffPath;

  // Builds a fresh handle for each use, so reading and updating get the same settings. Not waiting
  // for the lock means that a schedule held elsewhere fails the request rather than holding up the
  // daemon, and the owner is the profile's user although the daemon does the writing.
  ScheduleFile scheduleFile() const {
    ScheduleFile file(UserScheduleFiles::pathFor(entry.name));
    file.setNoLockWait();
    file.setOwner(entry.uid, entry.gid);
    file.setCaps(UserScheduleFiles::kMaxBytesPerUser, UserScheduleFiles::kMaxItemsPerUser);
    return file;
  }
};

persistentStorageReadWrite::persistentStorageReadWrite(Services services) : s_(std::move(services)) {
  // The services are checked once here, since the methods below use them without a null test.
  requireService(s_.clock, "persistentStorageReadWrite", "a clock");
  requireService(s_.accounts, "persistentStorageReadWrite", "the machine's accounts");
  requireService(s_.facts.get(), "persistentStorageReadWrite", "the account facts");
  requireService(s_.targets.get(), "persistentStorageReadWrite", "the settings targets");
  requireService(s_.profileAccounts.get(), "persistentStorageReadWrite", "the accounts' profiles");
}

Result<persistentStorageReadWrite::Profile> persistentStorageReadWrite::profileOf(const std::string& profile,
                                                                              const std::string& user) const {
  // The checks run in order and the first that fails decides the error: ENOENT for an unknown
  // user, root or a user without a home, EPERM for a binding or state folder that does not fit,
  // EINVAL for an account name that yields no path. After them only the last-login details may be
  // absent without failing the request.
  const auto entry = s_.accounts->byName(profile);
  if (!entry || entry->uid == 0 || entry->home.empty())
    return Status::error("no local user \"" + profile + "\" with a home", ENOENT);
  // The profile's files are touched only for an account that the daemon's own
  // record binds to this profile and no other (as the account's settings are
  // read elsewhere): a request naming one user's profile with another user's
  // account is refused.
  const std::vector<std::string> bound = s_.profileAccounts->profilesOfAccount(user);
  // An account recorded for profiles p1 and p2 gives two entries and is refused for both. One
  // recorded for p1 alone passes for p1 and for no other profile, and an account without a record
  // gives an empty list and is refused as well.
  if (bound.size() != 1 || bound.front() != entry->name)
    return Status::error("account \"" + user + "\" is not bound to the profile " + entry->name + " alone", EPERM);
  const std::string notification = ScheduleSettingsPaths::notificationDetails(entry->home, user);
  const std::string cutoff = ScheduleSettingsPaths::cutoffDetails(entry->name, user);
  if (notification.empty() || cutoff.empty()) return Status::error("account \"" + user + "\" is no plain name", EINVAL);
  if (!UserStateFolder::isOwnedBy(entry->name, entry->uid))
    return Status::error("the state folder of " + entry->name + " is missing or not its own", EPERM);
  Profile p{*entry, {}, ProfileFiles(entry->uid, entry->gid, entry->name), notification, cutoff};
  // The account name is the one from the request, checked above against the binding; the profile
  // name and the home come from the system's account entry.
  p.account.user = user;
  p.account.profile = entry->name;
  p.account.home = entry->home;
  p.account.storageServiceAccount = s_.facts->isStorageServiceAccount(user);
  p.account.vexloServerIP = s_.facts->vexloServerIP();
  p.account.webServerIP = s_.facts->webServerIP();
  // Without readable last-login details a new item names no server.
  auto login = readDictionaryAs(p.files, AccountFiles::lastLoginDetailsPath(entry->home), kMaxSettingsBytes);
  if (login) p.account.lastLogin = std::move(login).value();
  else remoteTrace("Settings store: " + login.status().message());
  return p;
}

// Loads the notification and cut-off details but not the schedule items, which the callers that
// need them add from the schedule file. An absent file leaves its optional empty and is no error.
Result<ScheduleFiles> persistentStorageReadWrite::readSettings(const Profile& p) const {
  ScheduleFiles files;
  auto notification = readDictionaryAs(p.files, p.notificationPath, kMaxSettingsBytes);
  if (!notification) return notification.status();
  files.notification = std::move(notification).value();
  auto cutoff = AccountSettingsFiles::readOfUser(p.entry, "NotificationDetailsRootFilePath", p.account.user);
  // ENOENT means that no cut-off details have been stored yet. Any other error fails the read,
  // because a file that exists but could not be read would otherwise look absent and might be
  // replaced by a document that lacks its content.
  if (cutoff) files.cutoff = std::move(cutoff).value();
  else if (cutoff.status().errorNumber() != ENOENT)
    return Status::error("cut-off details: " + cutoff.status().message(), cutoff.status().errorNumber());
  return files;
}

// Writes just the parts that the document code marked as changed and that hold a value. The
// cut-off details go first, so a failure there returns before the notification file is touched.
// With nothing marked, the call succeeds without a write.
Status persistentStorageReadWrite::writeSettings(const Profile& p, const ScheduleFiles& after,
                                                 const ScheduleDocument::Applied& applied,
                                                 const FileLock* cutoffLock) const {
  if (applied.cutoff && after.cutoff) {
    // Written only under the lock held since the details were read.
    if (!cutoffLock || !cutoffLock->isLocked())
      return Status::error(p.cutoffPath + ": not read under its lock", EINVAL);
    // This is the variant that takes no lock of its own, because the caller already holds the one
    // for this path.
    if (Status st = writeLockedStateFile(p.cutoffPath, *after.cutoff); !st) return st;
  }
  if (applied.notification && after.notification) {
    auto bytes = serializePlist(*after.notification);
    if (!bytes) return bytes.status();
    // Goes through the profile's file access and not through the state-folder helpers, since this
    // file lies under the user's home.
    if (Status st = p.files.writeAtomically(p.notificationPath, *bytes); !st) return st;
  }
  return Status::ok();
}

// Reads the files and hands back a document without writing any of them. A step that fails is
// traced and gives the empty answer, so the caller gets no error status and cannot tell a failure
// from a document without content.
Value persistentStorageReadWrite::updateSchedulerInPresesistance(const std::string& profile, const std::string& user,
                                                                 const std::string& kind, bool inXmlFormat) const {
  // The answer on failure keeps the type that was asked for: a string for XML, an array for
  // records.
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
  // Traced before the result is tested, so the notes are not lost when the read itself fails.
  for (const auto& note : notes) remoteTrace("Scheduler document: " + note);
  if (!items) {
    remoteTrace("Scheduler document of " + user + " (" + profile + "): schedule not read: " + items.status().message());
    return empty;
  }
  files.items = std::move(items).value();
  if (inXmlFormat) return Value(ScheduleDocument::buildXml(files, p->account, kind));
  return ScheduleDocument::buildRecords(files, p->account, kind);
}

// The whole change runs in the schedule file's update callback: lock the cut-off details, read,
// apply, write the details, then hand over the new items. The callback returns true only when
// there are changed items to store. False stands both for a failure, kept in inner, and for a
// change that touches no schedule item, such as one to notification details alone.
Status persistentStorageReadWrite::updateSchedulerDetailsInClient(const std::string& profile, const std::string& user,
                                                                  const Value& content) const {
  auto p = profileOf(profile, user);
  Status result = p ? Status::ok() : p.status();
  if (p) {
    std::vector<std::string> notes;
    // Carries an error out of the callback, whose bool cannot tell a failure from nothing to
    // store. At the end it takes precedence over the status of update.
    Status inner = Status::ok();
    const Status written = p->scheduleFile().update(
        [&](std::vector<TarselScheduleItem>& items) {
          // The cut-off details are read, changed and written under their
          // lock, as the monitor does: a change it makes meanwhile is never
          // overwritten with what was read before it.
          auto cutoffLock = tryLockStateFile(p->cutoffPath);
          if (!cutoffLock) {
            inner = cutoffLock.status();
            return false;
          }
          auto settings = readSettings(*p);
          if (!settings) {
            inner = settings.status();
            return false;
          }
          ScheduleFiles files = std::move(settings).value();
          // A copy, so the list that belongs to the schedule file stays unchanged until every step
          // that can fail has succeeded. The changed list is moved back only just before the
          // callback returns true.
          files.items = items;
          auto applied = ScheduleDocument::apply(content, files, p->account, s_.clock->now());
          if (!applied) {
            inner = applied.status();
            return false;
          }
          // The details are written before the items are handed back, so a failure here returns
          // before the changed items reach the schedule file. The lock is passed along to show
          // that it has been held since the read.
          if (Status st = writeSettings(*p, files, *applied, &*cutoffLock); !st) {
            inner = st;
            return false;
          }
          if (!applied->items) return false;
          items = std::move(files.items);
          return true;
        },
        &notes);
    for (const auto& note : notes) remoteTrace("Scheduler record: " + note);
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
    // readSettings loads the cut-off details too, so an unreadable cut-off file also refuses a
    // notification record. applyNotifications then changes these values in place, and
    // writeSettings stores them from the same object.
    auto settings = readSettings(*p);
    if (!settings) {
      result = settings.status();
    } else {
      auto applied = ScheduleDocument::applyNotifications(record, *settings, p->account);
      // Notification members only: the cut-off details are not written.
      result = applied ? writeSettings(*p, *settings, *applied, nullptr) : applied.status();
    }
  }
  if (!result) remoteTrace("Notification record for " + user + " (" + profile + ") refused: " + result.message());
  return result;
}

// ---- settings document

SettingsAccount persistentStorageReadWrite::settingsAccount(const Profile& p) const {
  // Collects the facts that the settings document depends on but that are not in the settings
  // files. They are taken anew for each request, so nothing here goes stale. The folder test keeps
  // its own copy of the file access and therefore does not depend on how long p lives.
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
  return a;
}

// The files are not treated alike. An absent continuous-protection state or application settings
// file leaves its optional empty, while one that cannot be read fails the whole call, because the
// values may be written back later. The deduplication settings are read for the document alone and
// are never written by this code.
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
    // A file that cannot be read, or that holds something other than a dictionary, leaves the
    // optional empty and does not fail the document.
    if (dedup && dedup->isDictionary()) files.dedupSettings = std::move(dedup).value();
  }
  return files;
}

std::string persistentStorageReadWrite::appSettingsPath(const std::string& home) {
  return fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {home});
}

Value persistentStorageReadWrite::updateSettingsInPresesistance(const std::string& profile, const std::string& user,
                                                                bool inXmlFormat) const {
  // As with the schedule document, the answer on failure keeps the requested type: a string for
  // XML, a dictionary otherwise.
  const Value empty = inXmlFormat ? Value("") : Value::makeDictionary();
  auto p = profileOf(profile, user);
  if (!p) {
    remoteTrace("Settings document of " + user + " (" + profile + ") not built: " + p.status().message());
    return empty;
  }
  const SettingsAccount account = settingsAccount(*p);
  // The deduplication settings are asked for only in the dictionary form and only for a
  // deduplication login; in the other cases that file is not opened.
  auto files = readSettingsFiles(*p, !inXmlFormat && account.dedupLogin);
  if (!files) {
    remoteTrace("Settings document of " + user + " (" + profile + ") not built: " + files.status().message());
    return empty;
  }
  if (inXmlFormat) return Value(SettingsDocument::buildXml(*files, account));
  return SettingsDocument::buildDictionary(*files, account);
}

// Works in three stages: apply the content to the values in memory, write the files that changed,
// then tell the daemon. Failures up to and including apply return before anything is written.
// After that an error no longer means that nothing happened, since the other files and their
// effects still go ahead.
Status persistentStorageReadWrite::updateSettingsInClient(const std::string& profile, const std::string& user,
                                                          const Value& content) const {
  auto p = profileOf(profile, user);
  if (!p) {
    remoteTrace("Settings for " + user + " (" + profile + ") refused: " + p.status().message());
    return p.status();
  }
  const SettingsAccount account = settingsAccount(*p);
  auto files = readSettingsFiles(*p, false);
  if (!files) {
    remoteTrace("Settings for " + user + " (" + profile + ") refused: " + files.status().message());
    return files.status();
  }
  // Changes *files in place and reports three things: which files have to be written, which
  // effects the daemon must hear of, and which members were refused. A refused member is traced
  // and does not fail the request.
  auto applied = SettingsDocument::apply(content, *files, account);
  if (!applied) {
    remoteTrace("Settings for " + user + " (" + profile + ") refused: " + applied.status().message());
    return applied.status();
  }
  for (const auto& name : applied->refused)
    remoteTrace("Settings for " + user + " (" + profile + "): \"" + name + "\" out of range; left as it was");

  // The files first, each on its own: one that fails leaves the others written.
  Status result = Status::ok();
  // Tells whether the write succeeded and keeps only the first error as the result. If both the
  // continuous-protection state and the application settings fail, both are traced and the caller
  // gets the error of the first.
  const auto note = [&](const std::string& what, Status st) {
    if (st) return true;
    remoteTrace("Settings for " + user + " (" + profile + "): " + what + " not written: " + st.message());
    if (result) result = std::move(st);
    return false;
  };
  // These stay false both for a file that failed and for one that had no change, and they gate the
  // effects below.
  bool cdpWritten = false, appWritten = false, prefsWritten = false;
  if (applied->writes.cdpState)
    cdpWritten = note("continuous-protection state",
                      writeStateFile(UserStateFolder::keyPath("CDPFilePath", p->entry.name, {user}), *files->cdpState));
  if (applied->writes.appSettings) {
    auto bytes = serializePlist(*files->appSettings);
    appWritten = note("application settings",
                      bytes ? p->files.writeAtomically(appSettingsPath(p->entry.home), *bytes) : bytes.status());
  }
  if (applied->writes.daemonPrefs) {
    // The entry must exist whenever apply marks the daemon preferences as changed, since the
    // callback dereferences it. Only this account's entry is set in the preferences that update
    // hands over; storing the whole copy read earlier could undo changes made to other accounts in
    // the meantime.
    const Value* entry = files->daemonPrefs->get(user);
    prefsWritten = note("daemon preferences", SharedSettingsFile::update(
                                                  MVLocalizedString("DeamonPreferencePath"),
                                                  [&](Value& prefs) { prefs.set(user, *entry); }, s_.clock));
  }

  // Then the daemon, once each, of a change whose file was written: what it
  // would reload is otherwise the old value.
  const auto& fx = applied->effects;
  const Value who = Value::makeDictionary({{"profileName", Value(profile)}, {"userName", Value(user)}});
  if (fx.cdpChanged && cdpWritten) s_.targets->receivedCDPUpdateMessageWithDetails(who);
  if (fx.exclusionChanged && appWritten) {
    // The account type decides only whether the restart is traced. exclusionsChanged is called for
    // the other types too and gets the type passed along.
    if (account.accountType == 1 || account.accountType == 2)
      remoteTrace("Exclude change observed from remote, Restarting enumeration/backup for user:  " + user +
                  " in profile: " + profile);
    s_.targets->exclusionsChanged(user, profile, account.accountType);
  }
  if (fx.bandwidthChanged && prefsWritten) s_.targets->receivedBandwidthThrottleChangedMessageWithDetails(who);
  // Asks for an action and not for a reload of a stored value, so it waits for no file.
  if (fx.verifyNow) s_.targets->enumerationNowFromSetting(user, profile);
  // The notice to the remote client goes out only together with a timer and only once the
  // application settings are stored. A new-protection flag without a timer sends nothing.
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
  if (fx.disableNotifications) skipped("\"chk_noti\"");
  if (fx.verifyBackupSet) skipped("\"verify_bkset\"");
  if (fx.optimizeCpu) skipped("\"chk_optcpu\"");
  if (fx.startMonitorChanged) skipped("the monitor start");
  if (fx.computerName) skipped("\"txt_mpc\"");
  return result;
}

}  // namespace tarsel::remote
