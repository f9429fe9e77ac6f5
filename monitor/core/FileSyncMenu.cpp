/*
 * Runs the monitor's side of file synchronisation: the message link to the sync daemon, the Cloud
 * Drive submenu and the plist files that remember each account's state. enableTarselSync() must
 * come first, since it creates the link and the menu entries that the other methods look up by tag
 * and skip when absent. Pausing goes through the stored details, the daemon and the menu labels
 * together, and disableSync() undoes the whole set. The link pointer doubles as the "enabled"
 * state. Messages from the daemon arrive on the link's thread and are passed to the main loop,
 * guarded by the alive_ flag.
 */
#include "monitor/core/FileSyncMenu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

namespace fs = std::filesystem;

namespace {

// Text is matched exactly, because the pause flag is stored as "1" or "0"; other kinds go through
// asBool, with false as the fallback.
bool isTrue(const Value* v) {
  if (!v) return false;
  if (v->isString()) return v->string() == "1" || v->string() == "YES" || v->string() == "true";
  return v->asBool(false);
}

// The error code keeps a missing file from throwing, so callers can remove files that may never
// have existed.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove(path, ec);
}

// A failure to create the parent folders is not reported here; the write that follows then fails
// and its status reaches the caller.
Status writeUserPlist(const std::string& path, const Value& v) {
  if (path.empty()) return Status::error("no path");
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  return writePlistFile(path, v, PlistFormat::Xml, 0644);
}

const char* kStopQuestion =
    "If you stop sync, your files will no longer be in sync with the linked computers. Do you wish to proceed?";

MenuItem entry(int tag, std::string title, std::string tip) {
  MenuItem m;
  m.tag = tag;
  m.title = std::move(title);
  m.toolTip = std::move(tip);
  return m;
}

}  // namespace

FileSyncMenu::FileSyncMenu(TarselMonitorController& controller, RunLoop& loop, Services services)
    : c_(controller), loop_(loop), services_(std::move(services)) {}

// Work already posted to the main loop can run after this object is gone. The flag is cleared
// before the link is dropped, so such work finds it false or expired and touches no member.
FileSyncMenu::~FileSyncMenu() {
  *alive_ = false;
  mIPCWithSyncDaemon_.reset();
}

std::string FileSyncMenu::account() const { return c_.userDetails().stringFor("TarselUsername"); }

// Tells that a link object exists, not that the daemon answers: a failed connection setup leaves
// the link in place.
bool FileSyncMenu::isEnabled() const { return mIPCWithSyncDaemon_ != nullptr; }

// The pointer leads into the live menu, so inserting entries can invalidate it; look the item up
// again instead of keeping it.
MenuItem* FileSyncMenu::item(int tag) {
  // itemWithTag passes over separators: the item's own separator is found here.
  if (tag == SyncMenuTag::kSeparator) {
    for (MenuItem& m : c_.menuForUpdate().items)
      if (m.tag == tag) return &m;
    return nullptr;
  }
  return c_.menuForUpdate().itemWithTag(tag);
}

// Reads the file anew at each call, so a change on disk is seen at once. The result is empty when
// no dictionary can be read.
std::optional<Value> FileSyncMenu::details() const {
  return readDictionaryAt(userKeyPath(services_.home, "LoggedSyncDetailsUserPath"));
}

// Writes two files: the monitor's copy, then the account's own file, from which enableTarselSync()
// can restore the copy. The account name becomes part of the second path, so a name such as "a/b",
// which would add a folder level, gets only the first write.
void FileSyncMenu::writeDetails(const Value& d) {
  if (Status s = writeUserPlist(userKeyPath(services_.home, "LoggedSyncDetailsUserPath"), d); !s)
    monitorTrace("Monitor: " + s.message());
  const std::string acct = account();
  if (acct.empty() || !isSinglePathComponent(acct)) return;
  const std::string own = fillPlaceholders(MVLocalizedString("SyncDetailsUserPath"), {services_.home, acct});
  if (Status s = writeUserPlist(standardizePath(own), d); !s) monitorTrace("Monitor: " + s.message());
}

// Keys are lower-cased account names, so "ABC" and "abc" share one entry. The record is read,
// changed and written back whole, which keeps the other accounts' entries. With onlyWhenPresent an
// account without an entry is left alone; without it, the entry and even the file are created.
void FileSyncMenu::setAccountFlag(const std::string& fileKey, bool value, bool onlyWhenPresent) {
  const std::string path = userKeyPath(services_.home, fileKey);
  const std::string key = lowerCased(account());
  if (key.empty()) return;
  auto record = readDictionaryAt(path);
  if (onlyWhenPresent && (!record || !record->contains(key))) return;
  Value r = record.value_or(Value::makeDictionary());
  r.set(key, Value(value));
  if (Status s = writeUserPlist(path, r); !s) monitorTrace("Monitor: " + s.message());
}

// Gives an empty string when there is no record, which callers must treat as "no folder known".
std::string FileSyncMenu::syncFolder() const {
  auto refs = readDictionaryAt(userKeyPath(services_.home, "SyncFolderReferenceInfoPath"));
  return refs ? refs->stringFor(lowerCased(account())) : "";
}

// Can be called again while sync is on: the link is replaced, and menu entries that exist are
// shown again instead of being added twice.
void FileSyncMenu::enableTarselSync() {
  c_.setSyncEnabled(true);
  // The state file: the account's member (only when it has one) becomes YES.
  setAccountFlag("SyncStateFilePath", true, true);
  // The monitor's copy of the account's file-sync details.
  const std::string copy = userKeyPath(services_.home, "LoggedSyncDetailsUserPath");
  std::error_code ec;
  const std::string acct = account();
  // The copy is made only when absent, so a pause flag already in it survives. disableSync()
  // removes the copy, and the next enabling then starts from the account's own file.
  if (!fs::exists(copy, ec) && !acct.empty() && isSinglePathComponent(acct)) {
    const std::string own =
        standardizePath(fillPlaceholders(MVLocalizedString("SyncDetailsUserPath"), {services_.home, acct}));
    if (auto d = readDictionaryAt(own)) (void)writeUserPlist(copy, *d);
  }
  // The named link, replaced by a new one.
  mIPCWithSyncDaemon_.reset();
  const std::string folder =
      services_.linkFolder.empty() ? MessageSendingModule::defaultFolder(services_.uid) : services_.linkFolder;
  // Only processes of this process's own user may deliver messages.
  mIPCWithSyncDaemon_ = std::make_unique<MessageSendingModule>(folder, ::geteuid(), services_.linkTimeout);
  // The flag is held weakly and tested inside the posted work, not on the link's thread, because
  // this object may be destroyed between posting and running.
  std::weak_ptr<bool> alive = alive_;
  mIPCWithSyncDaemon_->setDelegate([this, alive](const Value& list) {
    // The link's thread: handled on the main loop.
    loop_.post([this, alive, list] {
      if (auto a = alive.lock(); a && *a && services_.messages) services_.messages->syncMessageReceived(list);
    });
  });
  // A failed setup is only traced. The link stays set, so isEnabled() answers true and the menu is
  // built all the same.
  if (Status s =
          mIPCWithSyncDaemon_->setupConnection(MessageSendingModule::localName(services_.machineId, services_.login),
                                               MessageSendingModule::remoteName(services_.machineId, services_.login));
      !s)
    monitorTrace("Monitor: file-sync link: " + s.message());
  mIPCWithSyncDaemon_->sendIPCMessage(Value(""), 510);

  // The menu: shown again, or built two places after the web-management item.
  MenuModel& menu = c_.menuForUpdate();
  if (MenuItem* existing = menu.itemWithTag(SyncMenuTag::kCloudDrive)) {
    existing->hidden = false;
    if (MenuItem* sep = item(SyncMenuTag::kSeparator)) sep->hidden = false;
  } else {
    const bool paused = details() && isTrue(details()->get("Pause"));
    MenuItem cloud = entry(SyncMenuTag::kCloudDrive, "Cloud Drive", "");
    cloud.submenu = {
        entry(SyncMenuTag::kSyncFolder, "My Cloud Drive folder", "View your Cloud Drive folder"),
        entry(SyncMenuTag::kPauseResume, paused ? "Resume" : "Pause",
              paused ? "Sync files with linked devices" : "Halt the Sync operations"),
        entry(SyncMenuTag::kRecentItems, "Recently modified items", "View files that have been recently modified"),
        entry(SyncMenuTag::kStatusLine, "Sync Status", ""),
        entry(SyncMenuTag::kStopSync, "Stop sync", "Stop sync to terminate file synchronization"),
    };
    // These positions follow the list above: 0 is the folder, 1 the pause entry, 3 the status
    // line. A new entry placed before them shifts the numbers. The status line only shows text, so
    // it cannot be chosen.
    cloud.submenu[0].emphasized = true;
    cloud.submenu[1].emphasized = paused;
    cloud.submenu[3].enabled = false;
    MenuItem separator;
    separator.separator = true;
    separator.tag = SyncMenuTag::kSeparator;
    // With the web item at index 3 of 6, the submenu goes to 5 and its separator to 6. With the
    // web item last, at index 5, the sum 7 is capped to 6 and both are appended. They are also
    // appended when there is no web item.
    std::size_t at = menu.items.size();
    for (std::size_t i = 0; i < menu.items.size(); ++i)
      if (menu.items[i].tag == MenuTag::kWebAccess) at = std::min(i + 2, menu.items.size());
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at), cloud);
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at + 1), separator);
  }
  const std::string keepAlive = userKeyPath(services_.home, "KeepSDAlive");
  if (!keepAlive.empty() && !fs::exists(keepAlive, ec)) (void)writeFileAtomically(keepAlive, "", 0644);
  // These refreshes must follow the insertion, since each one returns without effect while its
  // menu item does not exist.
  recentlyModifiedItems();
  showOrHideSyncStatusMenu();
  updatePauseResumeSyncMenu();
  c_.redrawStatus();
}

// The question is asked only when an account is known and withQuestion is set; "no" leaves
// everything as it was, and without a question service the work goes on. The notification is
// posted after a confirmed question or when no account is known, so a call with false for a known
// account posts none.
void FileSyncMenu::disableSync(bool withQuestion) {
  const std::string acct = c_.getLastLoggedInUser();
  if (!acct.empty() && withQuestion) {
    if (services_.questions && !services_.questions->askYesNo(kStopQuestion)) return;
  }
  if (acct.empty() || withQuestion) {
    if (services_.notifications) (void)services_.notifications->post(MVLocalizedString("disablingSyncFromMonitor"));
  }
  monitorTrace("Disabling sync for the user " + acct);
  removeQuietly(userKeyPath(services_.home, "LoggedSyncDetailsUserPath"));
  removeQuietly(userKeyPathFor(services_.home, "SyncStatusMessagePath", acct));
  c_.display().displayDesktopNotfn(
      false, c_.isBusinessUser(),
      Value::makeDictionary({{"SyncStatus", Value("DisableSync")}, {"ShouldForceHide", Value("YES")}}));
  // Must be sent before the link is dropped at the end, as there is no other way to the daemon.
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(c_.userDetails(), 506);
  setAccountFlag("SyncStateFilePath", false, true);
  c_.setSyncEnabled(false);
  c_.setStatusMenuToolTipWithMessage(std::nullopt, std::nullopt);
  c_.setStatusMenuIconForState(0);
  // The entries are hidden, not removed, so that enableTarselSync() finds them by tag and shows
  // them again.
  if (MenuItem* cloud = item(SyncMenuTag::kCloudDrive)) cloud->hidden = true;
  if (MenuItem* sep = item(SyncMenuTag::kSeparator)) sep->hidden = true;
  mIPCWithSyncDaemon_.reset();
  c_.redrawStatus();
}

// Anything but a dictionary with "EnableSync" turns sync off, without asking the user; this
// includes a missing or unknown operation.
void FileSyncMenu::enableDisbleSync(const Value& userInfo) {
  if (userInfo.isDictionary() && userInfo.stringFor("Operation") == "EnableSync")
    enableTarselSync();
  else
    disableSync(false);
}

void FileSyncMenu::recalQuotaForSync() {
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(Value("SyncRecalculateQuota"), 508);
}

void FileSyncMenu::selectiveSyncPlistModified() {
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(Value(""), 513);
}

void FileSyncMenu::answerPing() {
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(Value(""), 515);
}

// The title is the label the user saw, and so names the action to take. Choosing "Pause" stores
// "1", sends 502 and turns the label into "Resume". Without a title the action is the opposite of
// the stored flag, and any title other than "Pause" resumes.
void FileSyncMenu::pauseResumeSync(const std::optional<std::string>& title) {
  auto stored = details();
  Value d = stored.value_or(Value::makeDictionary());
  const std::string action = title ? *title : (isTrue(d.get("Pause")) ? "Resume" : "Pause");
  if (action == "Pause") {
    c_.setStatusMenuToolTipWithMessage(std::nullopt, std::string("Paused"));
    if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(Value("Pause Sync"), 502);
    d.set("Pause", Value("1"));
    if (stored) writeDetails(d);  // no details file: nothing is written
  } else {
    d.set("Pause", Value("0"));
    if (stored) writeDetails(d);
    c_.setStatusMenuToolTipWithMessage(std::nullopt, c_.syncDaemonPreviousToolTip());
    if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(Value("Resume Sync"), 503);
  }
  if (MenuItem* m = item(SyncMenuTag::kPauseResume)) {
    const bool paused = action == "Pause";
    m->title = paused ? "Resume" : "Pause";
    m->toolTip = paused ? "Sync files with linked devices" : "Halt the Sync operations";
    m->emphasized = paused;
  }
  c_.redrawStatus();
}

// Takes the labels from the stored flag, not from the last click, so that the entry matches the
// file after sync is enabled.
void FileSyncMenu::updatePauseResumeSyncMenu() {
  MenuItem* m = item(SyncMenuTag::kPauseResume);
  if (!m) return;
  const bool paused = details() && isTrue(details()->get("Pause"));
  m->title = paused ? "Resume" : "Pause";
  m->toolTip = paused ? "Sync files with linked devices" : "Halt the Sync operations";
  m->emphasized = paused;
}

void FileSyncMenu::reInitializeSync() {
  monitorTrace("Re-initializing sync for the user " + account());
  if (mIPCWithSyncDaemon_) mIPCWithSyncDaemon_->sendIPCMessage(Value("Reinitialization Start"), 517);
  c_.setStatusMenuToolTipWithMessage(std::nullopt, std::string("Re-initializing"));
  // The mark goes only into the monitor's copy; the account's own details file is not touched,
  // unlike with writeDetails(). Without a copy nothing is written.
  if (auto d = details()) {
    Value copy = *d;
    copy.set("Re-initialize", Value(true));
    if (Status s = writeUserPlist(userKeyPath(services_.home, "LoggedSyncDetailsUserPath"), copy); !s)
      monitorTrace("Monitor: " + s.message());
  }
}

void FileSyncMenu::unlinkSync() {
  monitorTrace("Unlinking sync for the user " + account());
  // Passing false creates the entry when the account has none, so the unlinking is recorded even
  // the first time. disableSync() leaves this file in place.
  setAccountFlag("SyncUnlinkInfoPath", true, false);
  disableSync(false);
}

void FileSyncMenu::syncPasswordChanged() {
  monitorTrace("Disabling sync for the user " + account() + " due to password change in " +
        MVLocalizedString("ApplicationFullName"));
  // Recorded in a file of its own, apart from unlinking, and created when absent; sync is then
  // turned off without a question.
  setAccountFlag("SyncPasswordChangeInfoPath", true, false);
  disableSync(false);
}

void FileSyncMenu::openTarselSyncFolder() {
  const std::string folder = syncFolder();
  // A relative path would depend on the process's working folder, so only an absolute one is
  // opened.
  if (folder.empty() || folder[0] != '/' || !services_.desktop) return;
  if (Status s = services_.desktop->openWithDesktop(folder); !s)
    monitorTrace("Monitor: the Cloud Drive folder could not be opened");
}

// Rebuilds the submenu and recentPaths_ side by side: entry i carries the tag kRecentFile + i and
// its path is recentPaths_[i]. The paths are cleared first, so when the list cannot be read an old
// tag no longer opens anything.
void FileSyncMenu::recentlyModifiedItems() {
  MenuItem* recent = item(SyncMenuTag::kRecentItems);
  if (!recent) return;
  recentPaths_.clear();
  const std::string acct = account();
  const std::string list = acct.empty() || !isSinglePathComponent(acct)
                               ? std::string()
                               : standardizePath(fillPlaceholders(MVLocalizedString("SyncRecentlyModifiedFileInfoPath"),
                                                                  {services_.home, acct}));
  auto entries = readPlistAt(list);
  if (!entries || !entries->isArray()) {
    recent->hidden = true;
    return;
  }
  const std::string folder = syncFolder();
  std::vector<MenuItem> files;
  for (const Value& e : entries->array()) {
    if (!e.isDictionary()) continue;
    const std::string name = e.stringFor("filename");
    const std::string operation = e.stringFor("operation");
    MenuItem m;
    // Counts the files kept, not the entries read. If the second of three entries is no
    // dictionary, the other two get offsets 0 and 1, in step with recentPaths_.
    m.tag = SyncMenuTag::kRecentFile + static_cast<int>(files.size());
    m.title = fs::path(name).filename().string() + operation;
    // Joined without a separator, so the name must bring its own slash: "/u/Cloud" and
    // "/docs/a.txt" give "/u/Cloud/docs/a.txt".
    m.toolTip = folder + name;
    m.enabled = operation.find("Delete") == std::string::npos;
    recentPaths_.push_back(m.enabled ? m.toolTip : std::string());  // a deleted file has no action
    files.push_back(std::move(m));
  }
  recent->hidden = false;
  recent->submenu = std::move(files);
}

// The index comes from a menu tag that may be older than the current list, hence the range test;
// an empty path marks a deleted file.
void FileSyncMenu::openRecentModifiedFile(std::size_t index) {
  if (index >= recentPaths_.size() || recentPaths_[index].empty() || !services_.desktop) return;
  const std::string folder = syncFolder();
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  const fs::path target = fs::weakly_canonical(recentPaths_[index], ec);
  const std::string b = base.string();
  const std::string t = target.string();
  // Only a path inside the synchronised folder, after its links are resolved.
  if (folder.empty() || b.empty() || t.size() <= b.size() + 1 || t.compare(0, b.size(), b) != 0 || t[b.size()] != '/') {
    monitorTrace("Monitor: a recently modified file outside the Cloud Drive folder was not opened");
    return;
  }
  if (Status s = services_.desktop->openWithDesktop(t); !s) monitorTrace("Monitor: the file could not be shown");
}

void FileSyncMenu::showOrHideSyncStatusMenu() {
  MenuItem* line = item(SyncMenuTag::kStatusLine);
  if (!line) return;
  const auto tip = c_.syncDaemonTooltip();
  // Only the first line of the tooltip is used; without a line break, find gives npos and substr
  // takes the whole text.
  std::string first = tip ? tip->substr(0, tip->find('\n')) : "";
  if (first.empty() || first == "All files are up to date" || first == "Paused") {
    line->hidden = true;
    return;
  }
  // A text of 35 bytes stays whole, while one of 36 is cut to 35 and gets three dots, 38 in all.
  if (first.size() >= 36) first = first.substr(0, 35) + "...";
  line->title = first;
  line->hidden = false;
}

void FileSyncMenu::updateSyncMenu() {
  recentlyModifiedItems();
  showOrHideSyncStatusMenu();
}

// The result tells whether the tag belongs to this menu, not whether the action succeeded:
// stopping sync answers true even when the user declines.
bool FileSyncMenu::menuAction(int tag) {
  switch (tag) {
    case SyncMenuTag::kSyncFolder: openTarselSyncFolder(); return true;
    case SyncMenuTag::kPauseResume: {
      const MenuItem* m = item(tag);
      // The title is handed over as a copy, because pauseResumeSync() rewrites the title of this
      // same item.
      pauseResumeSync(m ? std::optional<std::string>(m->title) : std::nullopt);
      return true;
    }
    case SyncMenuTag::kStopSync: disableSync(true); return true;
    case SyncMenuTag::kRecentItems: recentlyModifiedItems(); return true;
    default: break;
  }
  // Offsets 0 to 999 are taken as indexes into recentPaths_; one beyond the current list is
  // ignored by openRecentModifiedFile() but still counts as handled.
  if (tag >= SyncMenuTag::kRecentFile && tag < SyncMenuTag::kRecentFile + 1000) {
    openRecentModifiedFile(static_cast<std::size_t>(tag - SyncMenuTag::kRecentFile));
    return true;
  }
  return false;
}

}  // namespace tarsel::monitor
