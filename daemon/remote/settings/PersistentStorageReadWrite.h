#pragma once
// persistentStorageReadWrite: the settings store of remote management. It
// builds the documents the server keeps a copy of (for the server copy and
// for document pushes) from a profile's files, and applies the documents the
// web console, propagation and the administrator console send back to those
// files.
//
// Built so far: the scheduler document (ScheduleDocument) of a profile (a
// local user) and an account, with the next-run rule (NextTransferDate), the
// settings document (SettingsDocument) with what its apply tells the daemon
// (SettingsApplyTargets) and the computer's name in the account, the
// periodic-cleanup record both ways, the backup-set texts of the server copy,
// the whole-set replacement of a backup set with its size lists, the lock
// notices and lock test (SettingLocks), and the push of a document to the
// long-poll server (the server copy's write-out, ServerCopyQueue).
//
// Files, all reached with the profile user's rights or through checks that
// follow no link:
//   schedule items     the profile user's schedule file (UserScheduleFiles),
//                      under its FileLock, tried once: a monitor holding it
//                      fails the apply, which is traced and not retried
//   notification       "NotificationDetailsFilePath" in the home, read and
//     details          written as the profile user (ProfileFiles: size cap,
//                      no link followed, atomic, 0644); a missing file takes
//                      no change; a link, an oversized or unreadable file
//                      fails the request, and is left as it is
//   cut-off details    "NotificationDetailsRootFilePath" in the profile
//                      user's state folder: read without links with a size
//                      cap; written atomically, 0600, the folder owner's;
//                      an apply holds its FileLock (tried once) from the
//                      read through the write
//   last-login details "LastUserLoginDetailsFilePath" in the home, read as
//                      the profile user with a size cap ("serverName" of a
//                      new schedule item)
//   continuous-        "CDPFilePath" in the profile user's state folder, read
//     protection state and written as the cut-off details; a settings apply
//                      holds its FileLock (tried once) from the read through
//                      the write
//   application        "ApplicationUserDefault" in the home, as the
//     settings         notification details
//   verify selection   "EnumerationVerifySelectionSettings" in the home, as
//                      the notification details; written only when changed
//   daemon preferences "DeamonPreferencePath" (SharedSettingsFile: its
//                      FileLock, 0660); remote bandwidth goes into the
//                      account's entry only
//   de-duplication     "DeduplicationSettingFilePath", root's, read with a
//     settings         size cap; written atomically, 0644
//   backup sets and    "BackupsetPath", "LocalBackupsetPath" and their size
//     their sizes      lists ("BackupsetSizePath", "NewOnlineBackupsetSizePath",
//                      "LocalBackupsetSizePath", "NewLocalBackupsetSizePath")
//                      and size flag files in the home, as the notification
//                      details; the local set is copied to the temporary
//                      local set file ("TempLocalBackupsetPath", root's,
//                      atomic, 0644)
//   set documents      "DedupBackupsetOrder", "DedupBackupsetSize" in the
//                      home, as the notification details; the size lists
//                      are rewritten holding BackupSetSizeFiles' size-list
//                      lock, as the size calculation and enumeration do
//   multiple-computer  "MultiplePCStateFilePath", root's, read without links
//     names            with a size cap; written atomically, 0644
// A file whose new contents would pass kMaxSettingsBytes (what the readers
// take) is not written. A scheduler record is applied whole or not at all:
// when the schedule file cannot be written, the notification and cut-off
// details written for it are put back.
// Every failure is a remote-trace line and a clean end of that one request.
//
// Threads: any; calls of one profile are serialised by the files' locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/ProfileAccountService.h"
#include "daemon/core/services/ProxyServices.h"
#include "daemon/remote/settings/BackupSetDocuments.h"
#include "daemon/remote/settings/ScheduleDocument.h"
#include "daemon/remote/ServerTime.h"
#include "daemon/remote/settings/SettingsDocument.h"
#include "foundation/files/FileLock.h"
#include "foundation/files/FileSystem.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// What the store takes of the daemon's accounts: the storage-service check
// of an account and the servers a new schedule item names, its type and
// login kind, and the computer's name in it. Implementations answer from any
// thread.
class StoreAccountFacts {
 public:
  virtual ~StoreAccountFacts() = default;
  // The account as signed in on the profile: a storage-service account, and
  // its storage and web servers.
  virtual bool isStorageServiceAccount(const std::string& account, const std::string& profile) const = 0;
  virtual std::string vexloServerIP(const std::string& account, const std::string& profile) const = 0;
  virtual std::string webServerIP(const std::string& account, const std::string& profile) const = 0;
  // The account's type (0 gives the settings document's short forms).
  virtual std::int64_t typeOfUser(const std::string& account) const = 0;
  // A de-duplicating login of the account on the profile.
  virtual bool isRealDedupUser(const std::string& account, const std::string& profile) const = 0;
  virtual bool optimizeCpuDefaultValue() const = 0;
  // The computer's name in the account.
  virtual std::string mpcName(const std::string& account) const = 0;
};

// What a settings apply tells the daemon, once each, after the files are
// written. Called on the caller's thread; an implementation that must run on
// the main queue posts there.
class SettingsApplyTargets {
 public:
  virtual ~SettingsApplyTargets() = default;
  // {"profileName", "userName"}
  virtual void receivedCDPUpdateMessageWithDetails(const Value& details) = 0;
  virtual void receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) = 0;
  // The exclusion lists or the hidden-items switch changed; `accountType` as
  // the account's, for the restart of enumeration and backup.
  virtual void exclusionsChanged(const std::string& user, const std::string& profile, std::int64_t accountType) = 0;
  virtual void enumerationNowFromSetting(const std::string& user, const std::string& profile) = 0;
  // {"StartBackupTimer", "StartBackupTimerTextFieldValue", "profileName", "userName"}
  virtual void initiateBackupTimer(const Value& details) = 0;
  // A change notice to the main desktop application (tag 100).
  virtual void sendData(const Value& data, int tag, const std::string& profile, const std::string& user) = 0;
  // The de-duplication switch changed: {"Profile", "UserName", "Deduplication", "DeviceId"}.
  virtual void deduplicationCheckMethodWithDetails(const Value& details) = 0;
  // The online set of a de-duplicating account was replaced: with
  // `followers`, the profile's cache database and the continuous-protection
  // watcher follow the new set; then the running backup stops and
  // enumeration and backup start again ({"userName", "profileName",
  // "cancelType": 5}).
  virtual void onlineSetReplacedForDedupAccount(const std::string& user, const std::string& profile,
                                                bool followers = true) = 0;
  // Ends the running background size measure of the online (`local`: the
  // local) set before the set is replaced.
  virtual void stopBackgroundSizeCalculator(bool local) = 0;
  // A change notice to every main desktop application signed in to `user`.
  virtual void sendDataToAccount(const Value& data, int tag, const std::string& user) = 0;
};

class persistentStorageReadWrite {
 public:
  struct Services {
    Clock* clock = nullptr;                    // required: "now" of next runs and cut-offs
    const Accounts* accounts = nullptr;        // required: the profiles' ids and homes
    std::shared_ptr<StoreAccountFacts> facts;  // required
    std::shared_ptr<SettingsApplyTargets> targets;  // required
    // required: a request acts only for an account bound to its profile
    std::shared_ptr<const ProfileAccountService> profileAccounts;
    // optional: carries the schedule file's writes (none: the process's real
    // file system); must outlive the store.
    FileSystem* scheduleFileSystem = nullptr;
    // optional: where the pushes to the long-poll server run (asynchronously,
    // with their retries); without it nothing is pushed (traced). Must
    // outlive the store.
    OperationQueue* pushQueue = nullptr;
    // optional: without it the pushes go direct (no proxy).
    const ProxySettingsService* proxy = nullptr;
    // optional: the user at the console, named in the lock notices; without
    // it nobody counts as at the console.
    std::function<std::optional<std::string>()> consoleUser;
    // optional: the transfer engine's nickname update of a de-duplicating
    // account whose computer name changed (runs in the background); without
    // it the update is traced as skipped.
    std::function<void(const std::string& user, const std::string& profile, const std::string& name)> nicknameUpdate;
    // optional: the monitor-start switch changed (the console user's running
    // monitor is told, else the monitor is started for that user); without
    // it the change is only written.
    std::function<void()> monitorStartChanged;
    // required: the startup volume and the volumes (set orders, the local
    // set's volume sizes, the console's path forms, network volumes dropped
    // from the online set).
    const MountTable* mounts = nullptr;
  };
  // The pushes' attempts and the pause before a retry.
  static constexpr int kPushAttempts = 3;
  static constexpr auto kPushRetryPause = std::chrono::seconds(2);
  // Cap of every file a document is built from.
  static constexpr std::size_t kMaxSettingsBytes = 256u << 10;

  explicit persistentStorageReadWrite(Services services);

  // The scheduler document of `user` on `profile`: the XML text as a string
  // value (inXmlFormat) or the array of records. `kind` ("online", "local")
  // is the set of the record made when the profile has no schedule. A
  // profile that is no local user, or files that cannot be read, give the
  // empty text / array (traced).
  Value updateSchedulerInPresesistance(const std::string& profile, const std::string& user, const std::string& kind,
                                       bool inXmlFormat) const;
  // Applies a scheduler record (or the first of an array). Fails, with a
  // remote-trace line and no file changed, for content with no record, a
  // record naming neither set, an unknown profile, or a schedule file that
  // cannot be read or locked.
  Status updateSchedulerDetailsInClient(const std::string& profile, const std::string& user,
                                        const Value& content) const;
  // Only the notification members of a record.
  Status updateNotificationDetails(const std::string& profile, const std::string& user, const Value& record) const;

  // The settings document: the XML text as a string value, or the dictionary.
  // A profile that is no local user or files that cannot be read safely
  // give the empty text / dictionary (traced).
  Value updateSettingsInPresesistance(const std::string& profile, const std::string& user, bool inXmlFormat) const;
  // Applies an incoming settings document: writes the changed files, then
  // tells the targets. Fails (traced, nothing written) for a document that
  // is no dictionary, an unknown profile or a file that cannot be read
  // safely (a link, oversized, damaged).
  Status updateSettingsInClient(const std::string& profile, const std::string& user, const Value& content) const;
  // The account's entry of the profile's application settings, which holds
  // its exclusion lists ("User specified Exclusion", "User Profile Default
  // Exclusion", "Partial File Exclusion": path or name -> state). An account
  // without an entry gives the empty dictionary; none for a profile that is
  // no local user or a file that cannot be read safely (traced).
  std::optional<Value> exclusionEntry(const std::string& profile, const std::string& user) const;
  // The account's local exclusion lists as the settings document writes
  // them ("<path>[/]<state>" lines ended by CR LF, folders tested with the
  // profile user's rights): the partial list, and the profile's default
  // exclusions alone. None as exclusionEntry.
  struct LocalExclusionTexts {
    std::string partial;
    std::string profileDefaults;
  };
  std::optional<LocalExclusionTexts> localExclusionTexts(const std::string& profile, const std::string& user) const;
  // The folder holding the profile's home (none for an unknown profile).
  std::optional<std::string> homesFolder(const std::string& profile, const std::string& user) const;

  // The periodic-cleanup record: `<item arch_cleanup_checked="%d"
  // freq_days="%d" freq_percent="%d"/>` (inXmlFormat) or the dictionary of
  // the stored values, ending at the first absent one. Files that cannot be
  // read safely give none (traced).
  std::optional<Value> updatePeriodicCleanupSettingsInPresesistance(const std::string& profile,
                                                                    const std::string& user, bool inXmlFormat) const;
  // Adds paths to or removes them from a backup set after a propagation:
  // `text` is the path list (BackupSetMerge::decodePathList; `administrator`
  // reads the administrator's forms). "Documents", "Desktop", "Pictures",
  // "Music" (and for the online set "Library", "Library/Mail") mean those
  // folders of the profile's home; a first component with a colon is a
  // folder of the home with the colons taken out; any other path is put
  // under "/"; the online set leaves out paths on network volumes (as the
  // mount table has them now). The merged set is written (the local set
  // first to the temporary local set file), the online set records its set
  // documents, and the size lists restart at "--" for
  // every path and the size flag file names the account (not for the online
  // set of a de-duplicating account, whose restart the targets are asked
  // for: the administrator's without the cache and watcher). No notice is
  // sent here. Fails (traced, nothing written) as updateBackupset.
  Status updateBackupsetFromPropagation(const std::string& text, const std::string& type, const std::string& profile,
                                        const std::string& user, bool administrator) const;
  // The set such a path list makes, as updateBackupsetFromPropagation
  // computes it, without writing anything: for a caller that replaces the
  // set itself (updateBackupset keeps the sizes already known). Fails
  // (traced) as updateBackupsetFromPropagation.
  Result<std::vector<std::string>> mergedBackupsetFromPropagation(const std::string& text, const std::string& type,
                                                                  const std::string& profile, const std::string& user,
                                                                  bool administrator) const;
  // Applies a periodic-cleanup record to the account's settings in the
  // application settings file: "arch_cleanup_checked" (a number read as an
  // integer, any other value as a switch) becomes "AutomaticSync";
  // "freq_days" and "freq_percent" (integers, -1 leaves them) become
  // "mNumberOfDays" and "mPercentageOfFiles". No other key changes. Without
  // that file nothing is stored. Then the change notice ("archivecleanup")
  // goes to the profile's desktop application. Fails (traced, nothing
  // written, no notice) for a record that is no dictionary, an unknown
  // profile, or a file that cannot be read safely.
  Status updatePeriodicCleanupDetailsInClient(const std::string& profile, const std::string& user,
                                              const Value& record) const;
  // Replaces a whole backup set ("OnlineBackupSet", any other type: the
  // local set) with `paths` ("/Volumes/<startup volume name>" is "/"): the
  // online set records its set documents (saveDedupBackupsetData), the local
  // set its sizes (saveLocalBackup); the size lists of the set keep the
  // known sizes, give each new path "--" and lose the paths gone, and a new
  // path (any local replacement) writes the account into the set's size
  // flag file (none of this for the online set of a de-duplicating account,
  // types 1 and 2); then the set's reference file is written (the local set
  // also to the temporary local set file) and the change notice goes to the
  // profile's desktop application. The online set of a de-duplicating
  // account then has the targets restart what follows it. Every home file is
  // written as the profile user (atomic, 0644, no link followed). Fails
  // (traced, no file written) for an unknown profile, a path that is no
  // absolute path, or a file that cannot be read safely (nothing told,
  // except that a size file found unsafe has the measure stopped already).
  Status updateBackupset(const std::vector<std::string>& paths, const std::string& type, const std::string& profile,
                         const std::string& user) const;
  // The text of a backup set ("OnlineBackupSet", any other type: the local
  // set): one line per path in the file's order, a folder (as the profile
  // user sees it) followed by "/", every line ended by CR LF; a missing file
  // gives "". A file that cannot be read safely gives none (traced).
  std::optional<std::string> getBackupsetChanges(const std::string& type, const std::string& profile,
                                                 const std::string& user) const;

  // The de-duplicating set documents of the online set `paths`: the display
  // order ("/" and the volume roots, then folders, then the rest, each
  // ignoring case), the entry details (old details kept, a new path's
  // "IsFile") and the size list (old size text, else "0"); paths gone from
  // the set leave all three. Written as the profile user (atomic, 0644).
  // Fails (traced, nothing written) for an unknown profile or a file that
  // cannot be read safely.
  Status saveDedupBackupsetData(const std::vector<std::string>& paths, const std::string& profile,
                                const std::string& user) const;
  // The local set's size list for `paths`: a volume root that is a folder
  // gets its file system's used space, any other path its old size or "--";
  // the second size list takes the same keys. Up to three attempts, one
  // second of the clock apart; then the account goes into the local size
  // flag file. Fails as saveDedupBackupsetData, or when every attempt failed.
  Status saveLocalBackup(const std::vector<std::string>& paths, const std::string& profile,
                         const std::string& user) const;
  // The console's size details of a set ("OnlineBackupSet", else the local
  // set): [{"path", "size", "count"}] in key order, a folder's path ending in
  // "/", each path in its console form when `shouldHandleCurrentVolumePath`.
  // A de-duplicating account's online set reads its entry details ("scanning"
  // while unmeasured, "Folder is missing" / "File is missing"); other sets
  // their second size list ("" for "--", "File/Folder is missing"). None
  // (traced) for an unknown profile or a file that cannot be read safely.
  std::optional<Value> getBackupSetSizeDetailsForBackupType(const std::string& type, const std::string& profile,
                                                            const std::string& user,
                                                            bool shouldHandleCurrentVolumePath) const;
  // A path as the console shows it ("/Volumes/<startup volume name>" before
  // a path on the startup volume; BackupSetDocuments).
  std::string addCurrentVolumePathComponent(const std::string& path) const;
  // The notification details of a schedule (`name` cut before its first
  // ": ": the account) on `profile`; none when the file is missing or cannot
  // be read safely (traced).
  std::optional<Value> notificationDetailsForUser(const std::string& name, const std::string& profile) const;
  // Whether the account's storage-service marker exists.
  bool isVexloUser(const std::string& user) const;
  // The computer's name in the account.
  std::string mpcName(const std::string& user) const;
  // "txt_mpc": the computer's name in the account, in the multiple-computer
  // file (root's, 0644): the account's "MultipleMacFolderName" and
  // "EnableMultipleMacBackupKey" "1". A leading "/" (as the document shows
  // the name) is not part of it; a name that is no single folder name is
  // refused. Tells whether it changed.
  Result<bool> updateMPClient(const std::string& name, const std::string& user) const;
  // The notification switch of the account ("adminNotificationEnableState"
  // of its cut-off details, under their lock): `value` is an integer text;
  // none rewrites the details as they are (an empty file when missing).
  Status disableAllNotificationswithDetails(const std::optional<std::string>& value, const std::string& profile,
                                            const std::string& user) const;
  // The verify selection ("a:hh:mm") written for the account when it changed.
  Status parseAndWriteVerifyBackupsetSettingWithData(const std::string& text, const std::string& profile,
                                                     const std::string& user) const;
  // The account's verify selection as "a:hh:mm" (none stored: "02:" and the
  // clock's hour and minute); "" for an unknown profile (traced).
  std::string fetchAndCreateVerifyBackupsetSettingForProfile(const std::string& profile,
                                                            const std::string& user) const;

  // The lock notices to the main desktop applications signed in to `user`
  // (tag 100, "ChannelType" "UpdateLockDetails"): one per lock name of
  // `locks`, in the dictionary's order, its "tabType" the pane of that lock
  // ("sch" for the schedule fields, "bck" the backup sets, "exc" the
  // exclusions, "periodic_Cleanup" the cleanup, "set" the rest) and its
  // "profile" the console user ("" for nobody).
  void updateUIonAdminLockWithKey(const Value& locks, const std::string& user) const;
  // One notice for all panes ("AllTabs"); "profile" is the console user, or
  // `profile` when nobody is at the console.
  void updateLockChangesInClientWithUsername(const std::string& user, const std::string& profile) const;
  // Whether a propagated change of `fieldKey` may be applied for `user`
  // under the account's lock file (SettingLocks).
  bool shouldAcceptPropagationChangesforOpForLock(const std::string& fieldKey, const std::string& user,
                                                  const std::optional<std::string>& backupSet) const;

  // A propagated partial-exclusion list (`text`: entries "<name><state>"
  // separated by backslash and "n", state "1" excluded or "0" listed)
  // becomes the account's "Partial File Exclusion" in the profile's
  // application settings; the default names (getDefaultPartialExclude) keep
  // the state they have there. The file is written as the profile user
  // (atomic, 0644, no link followed); without it nothing is stored. When the
  // list changed, the targets hear of the exclusion change. Fails (traced,
  // nothing written, nobody told) for an unknown profile or a file that
  // cannot be read safely.
  Status updatePartialExcludefromPropagation(const std::string& text, const std::string& profile,
                                             const std::string& user) const;
  // A change notice {"type": "RemoteManage", "data": `data`} (tag 100) to
  // the profile's main desktop application.
  void sendChangeNotice(const Value& data, const std::string& profile, const std::string& user) const;
  // The propagated list as name -> excluded; entries ending in another
  // character than "0" or "1", or with an empty name, are left out.
  static Value partialExcludeFromPropagatedText(const std::string& text);
  // The seven names whose state a propagation never changes.
  static std::vector<std::string> getDefaultPartialExclude();

  // Stores `content` (already in the request-value encoding) as the content
  // of `channel` on the long-poll server ("push" with ps=1). Returns at once:
  // the request runs on the push queue; a transfer that fails is tried again
  // kPushRetryPause later, up to kPushAttempts in all, then dropped (traced).
  // No server time, or an attempt number past the last, sends nothing.
  // `stop` (optional; shared, as the push outlives the call) ends the push
  // under way and its pauses, and a push not yet sent is dropped (traced).
  void writeToServer(const std::string& server, const std::string& port, const std::string& channel,
                     const std::string& content, const std::string& serverTime, int attempt,
                     std::shared_ptr<StopSignal> stop = nullptr) const;

 private:
  struct Profile;
  Result<Profile> profileOf(const std::string& profile, const std::string& user) const;
  // The notification and cut-off details (none where a file is missing);
  // fails for a file that exists and cannot be read safely.
  Result<ScheduleFiles> readSettings(const Profile& p) const;
  // Which settings files a scheduler apply wrote.
  struct SettingsUndo {
    bool cutoff = false;
    bool notification = false;
  };
  // Writes what the apply changed (both or neither: a failed second write
  // puts the first back as `before` had it); the cut-off details only with
  // their lock held since they were read (`cutoffLock`). Notes in `undo`
  // what was written.
  Status writeSettings(const Profile& p, const ScheduleFiles& before, const ScheduleFiles& after,
                       const ScheduleDocument::Applied& applied, const FileLock* cutoffLock,
                       SettingsUndo* undo) const;
  // Puts the files `undo` names back as `before` had them (the cut-off
  // details' lock still held).
  void restoreSettings(const Profile& p, const ScheduleFiles& before, const SettingsUndo& undo) const;
  Result<SettingsFiles> readSettingsFiles(const Profile& p, bool withDedup) const;
  SettingsAccount settingsAccount(const Profile& p) const;
  std::string verifySelectionText(const Profile& p) const;
  static std::string appSettingsPath(const std::string& home);
  static std::string verifySelectionPath(const std::string& home, const std::string& user);
  // "verify_bkset": the account's verify selection in the home, written (as
  // the profile user) only when it changed; a malformed text changes nothing.
  Status parseAndWriteVerifyBackupsetSettingWithData(const Profile& p, const std::string& text) const;
  // "chk_noti": "adminNotificationEnableState" of the cut-off details, under
  // their lock.
  Status disableAllNotificationswithDetails(const Profile& p, const std::optional<std::string>& value) const;
  // The set documents and size lists of a replacement or a merge, computed
  // before anything is written.
  struct SetWrites;
  Result<SetWrites> setWrites(const Profile& p, const std::vector<std::string>& paths, bool online, bool dedupOnline,
                              bool replacement) const;
  Status writeSetWrites(const Profile& p, const SetWrites& w) const;
  Status writeTempLocalSet(const std::string& user, const Value& set) const;
  std::optional<std::uint64_t> volumeUsedSpace(const Profile& p, const std::string& path) const;
  BackupSetDocuments::EntryKind kindOf(const Profile& p, const std::string& path) const;
  // "chk_optcpu" of a de-duplicating login: "OptimizeCpu" and the opposite
  // "deduplicationEnabled" of the account's de-duplication settings (root's,
  // 0644), written when the switch changes; then the daemon's de-duplication
  // check is asked for. Tells whether it changed.
  Result<bool> updateOptimizeCpuValue(const Profile& p, const std::string& value) const;
  Services s_;
};

}  // namespace tarsel::remote
