// TarselMonitorController: the status item's icon states, the 10-second
// status poll (quota look, tool tip, housekeeping, cut-off) and the tray's
// dark or light bar.
#include <unistd.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/KeyedArchive.h"
#include "foundation/values/Plist.h"
#include "monitor/core/status/StatusRules.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/controller/TarselMonitorController.h"

namespace tarsel::monitor {

namespace {

// Decides what the status item shows, and runs the poll that keeps it current. Each poll refreshes
// the running job's record, compares the account's stored quota figures, chooses icon and tool
// tip, and then does the housekeeping, including the cut-off check. Icon changes go through
// setStatusMenuIconForState, which weighs the pause file, the sync tool tip, the quota flag and
// the monochrome setting. These share statusImage_, which doubles as a record of which state is
// showing, so images must be set in the order the checks expect.
constexpr auto kStatusPollInterval = std::chrono::seconds(10);
// Much shorter than the poll, so that the quota icon soon returns after another event has replaced
// it.
constexpr auto kQuotaReassertInterval = std::chrono::milliseconds(500);

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "1", "YES", "true" and numbers other than 0, as the engine reads its pause file.
bool textIsTrue(const std::string& text) {
  std::string t;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') t += c;
  if (t.empty()) return false;
  if (t[0] == 'Y' || t[0] == 'y' || t[0] == 'T' || t[0] == 't') return true;
  return std::atoi(t.c_str()) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths of the per-user files

std::string TarselMonitorController::userPath(const std::string& key) const {
  // The key is looked up as a localized string that holds a path. With a home of "/home/ann",
  // "~/x" becomes "/home/ann/x"; with no home known the text is returned as it stands, "~"
  // included.
  std::string value = MVLocalizedString(key);
  if (value.empty() || home_.empty()) return value;
  // "~" is the monitor user's home (under the system root); a home template
  // begins with "%@".
  if (value[0] == '~') return standardizePath(home_ + value.substr(1));
  return value;
}

// An empty result means the account was refused; writeUserFile takes an empty path as nothing to
// do, so the two can be chained.
std::string TarselMonitorController::userPathFor(const std::string& key, const std::string& account) const {
  // The account becomes a path component: nothing else is accepted.
  if (account.empty() || !isSinglePathComponent(account)) return "";
  return fillPlaceholders(userPath(key), {account});
}

void TarselMonitorController::writeUserFile(const std::string& path, const std::string& text) const {
  if (path.empty()) return;
  // The account's folder in the user's own support folder is made on first use.
  const std::string folder = deletingLastPathComponent(path);
  // The error code keeps the filesystem calls from throwing. Its value is not looked at: a folder
  // that could not be made shows up as the traced failure of the write below. The chmod reaches
  // only the innermost folder, not parents created along with it.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0755);
  }
  if (Status s = writeFileAtomically(path, text, 0644); !s) monitorTrace("Monitor: " + s.message());
}

// The file holds one dictionary per account. No file, no entry for this account, or an entry of
// another type all give nullopt, which isMonochrome takes as the coloured icon.
std::optional<Value> TarselMonitorController::readAppDefaults() const {
  auto all = readDictionaryAt(userPath("AppDefaultSettings"));
  if (!all) return std::nullopt;
  const Value* mine = all->get(accountName());
  if (!mine || !mine->isDictionary()) return std::nullopt;
  return *mine;
}

// Read from the settings at each call and not kept here, so a changed setting takes effect the
// next time an icon is chosen.
bool TarselMonitorController::isMonochrome() const {
  auto mine = readAppDefaults();
  return mine && mine->boolFor("MonochromeMenuIcon");
}

bool TarselMonitorController::accountSyncStateIsOn() const {
  auto state = readDictionaryAt(userPath("SyncStateFilePath"));
  if (!state) return false;
  // The file is looked up by the lower-cased account name, so "Ann" is found under "ann". The cast
  // to unsigned char is needed because tolower is undefined for negative char values.
  std::string lower = accountName();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return state->boolFor(lower);
}

// Asks about the running job's user, who need not be the signed-in account. No user, or no
// readable file, counts as not paused.
bool TarselMonitorController::enginePaused() {
  const std::string user = schedule_.currentscheduleuser();
  if (user.empty() || !isSinglePathComponent(user)) return false;
  auto text = readWholeFile(ownStateFile("MonitorPauseFilePath", {user}), 4096);
  return text && textIsTrue(*text);
}

// Without an alternate the same image serves for both, so that a clicked icon from an earlier
// state does not linger.
void TarselMonitorController::setImage(const std::string& name, const std::string& alternate) {
  statusImage_ = name;
  statusAlternateImage_ = alternate.empty() ? name : alternate;
}

// ---------------------------------------------------------------------------
// Icon states

void TarselMonitorController::setStatusMenuIconForState(int state) {
  const bool mono = isMonochrome();
  const bool dark = isDarkModeEnabled_;
  // Picks one of two localized names by the monochrome setting; the dark bar affects only the
  // monochrome one.
  auto image = [&](const char* colour, const char* monochrome) {
    return mono ? monochromeVariant(MVLocalizedString(monochrome), dark) : MVLocalizedString(colour);
  };
  switch (state) {
    // State 1 keeps whatever shows and, unlike the states that reach the end of the switch, does
    // not report a status change.
    case 1: return;
    case 2:
      // While sync is on for the account its icon has precedence: neither the image nor iconState_
      // changes, and the caller must report its own status change.
      if (accountSyncStateIsOn()) return;
      iconState_ = 2;
      setImage(image("PauseMenuIcon", "BlackAndWhitePauseMenuIcon"));
      break;
    case 3:
      iconState_ = 3;
      // The flag also keeps applySyncActivity from starting an animation over the upgrade icon.
      mIsQuotaExceeded_ = true;
      if (isMenuIconForSyncAnimating_) {
        isMenuIconForSyncAnimating_ = false;
        syncBWMenuAnimator_.stopAnimation();
      }
      syncMenuAnimator_.stopAnimation();
      syncBWMenuAnimator_.stopAnimation();
      setImage(image("UpgradeMenuIcon", "BlackAndWhiteUpgradeMenuIcon"));
      break;
    case 4:
      applySyncActivity();
      break;
    case 5:
      syncMenuAnimator_.stopAnimation();
      syncBWMenuAnimator_.stopAnimation();
      isMenuIconForSyncAnimating_ = false;
      iconState_ = 0;
      // The application icon has to be in place before applySyncActivity runs, as that starts the
      // animation only when this icon is showing.
      setImage(image("ApplicationIcon", "BlackAndWhiteAppIcon"));
      applySyncActivity();
      break;
    default:
      applyNormalIcon();
      break;
  }
  statusChanged();
}

// Starts the sync animation, or returns to the normal icon, according to the sync daemon's last
// tool tip. A tip outside the settled list, such as "Syncing 2 files", means work is going on. No
// tip and an empty tip both count as settled.
void TarselMonitorController::applySyncActivity() {
  const std::string tip = syncDaemonTooltip_.value_or("");
  const bool settled = !syncDaemonTooltip_ || tip.empty() || tip == "All files are up to date" || tip == "Paused" ||
                       tip == "The account has been cancelled" || tip == "No network connectivity" ||
                       startsWith(tip, "You have exceeded the allocated");
  if (mIsSyncEnabled_ && !settled) {
    const bool mono = isMonochrome();
    const std::string colour = MVLocalizedString("ApplicationIcon");
    const std::string monochrome = monochromeVariant(MVLocalizedString("BlackAndWhiteAppIcon"), isDarkModeEnabled_);
    // The image itself tells which state shows: a pause or upgrade icon differs from both
    // application icons and is not animated over.
    if (statusImage_ != colour && statusImage_ != monochrome) return;  // another state shows
    // Tips can arrive repeatedly during one sync; the flag keeps each of them from starting the
    // animation afresh.
    if (isMenuIconForSyncAnimating_ || mIsQuotaExceeded_) return;
    isMenuIconForSyncAnimating_ = true;
    if (mono) {
      syncBWMenuAnimator_.setAnimatingIcons({monochromeVariant("BlackAndWhiteSyncMenuIcon1", isDarkModeEnabled_),
                                             monochromeVariant("BlackAndWhiteSyncMenuIcon2", isDarkModeEnabled_),
                                             monochromeVariant("BlackAndWhiteSyncMenuIcon3", isDarkModeEnabled_),
                                             monochromeVariant("BlackAndWhiteSyncMenuIcon4", isDarkModeEnabled_)});
      syncBWMenuAnimator_.startAnimation();
    } else {
      syncMenuAnimator_.setAnimatingIcons({"SyncMenuIcon1", "SyncMenuIcon2", "SyncMenuIcon3", "SyncMenuIcon4"});
      syncMenuAnimator_.startAnimation();
    }
    return;
  }
  if (!syncDaemonTooltip_) return;
  // The remaining cases, such as "No network connectivity", an empty tip, or an unsettled tip with
  // sync switched off, leave the icon as it is.
  if (tip == "All files are up to date" || tip == "Paused" || startsWith(tip, "You have exceeded the allocated"))
    applyNormalIcon();
}

// Settles the icon in three steps: end an animation whose sync has come to rest, end it in any
// case when sync is off, then choose between the plain and the pause icon by the pause file. The
// last step comes after the others so that its image is the one that stays.
void TarselMonitorController::applyNormalIcon() {
  iconState_ = 0;
  const bool paused = enginePaused();
  const bool mono = isMonochrome();
  MenuIconAnimation& animator = mono ? syncBWMenuAnimator_ : syncMenuAnimator_;
  const std::string tip = syncDaemonTooltip_.value_or("");
  const bool anyAnimating = syncMenuAnimator_.isAnimating() || syncBWMenuAnimator_.isAnimating();
  // A lost network ends the animation only if the tip before it was "All files are up to date";
  // when it interrupts work in progress, this block leaves the animation running.
  if (syncDaemonTooltip_ && anyAnimating &&
      (tip == "All files are up to date" || tip == "Paused" || tip.empty() ||
       startsWith(tip, mono ? "You have exceeded the" : "You have exceeded") || tip == "The account has been cancelled" ||
       (tip == "No network connectivity" && syncDaemonPreviousToolTip_.value_or("") == "All files are up to date"))) {
    isMenuIconForSyncAnimating_ = false;
    animator.stopAnimation();
    if (!mono || mIsQuotaExceeded_)
      setImage(mono ? monochromeVariant(MVLocalizedString("BlackAndWhiteAppIcon"), isDarkModeEnabled_)
                    : MVLocalizedString("ApplicationIcon"));
  }
  if (!mIsSyncEnabled_) {
    isMenuIconForSyncAnimating_ = false;
    animator.stopAnimation();
  }
  if (!paused) {
    if (mono)
      setImage(monochromeVariant(MVLocalizedString("BlackAndWhiteAppIcon"), isDarkModeEnabled_),
               MVLocalizedString("BlackAndWhiteClickedMenuAppIcon"));
    else
      setImage(MVLocalizedString("ApplicationIcon"), MVLocalizedString("ApplicationAlternateIcon"));
    return;
  }
  // The state is recorded as paused and the tip is set even when an account with sync on keeps its
  // present image.
  iconState_ = 2;
  if (!accountSyncStateIsOn())
    setImage(mono ? monochromeVariant(MVLocalizedString("BlackAndWhitePauseMenuIcon"), isDarkModeEnabled_)
                  : MVLocalizedString("PauseMenuIcon"));
  toolTip_ = "Your Scheduled job is paused.";
}

void TarselMonitorController::darkModeChanged(bool dark) {
  // Stored before the monochrome check, so the bar's look is already known if the user later
  // switches to the monochrome icon.
  isDarkModeEnabled_ = dark;
  // Only a monochrome icon follows the bar; the windows keep their light look.
  if (!isMonochrome()) return;
  // The variant is built from the name without its suffix, so repeated changes of the bar do not
  // pile up suffixes. An empty name means no image has been set yet.
  const std::string plain = withoutAltSuffix(statusImage_);
  if (plain.empty()) return;
  // The alternate is passed along explicitly; left out, setImage would replace it with the plain
  // image.
  setImage(monochromeVariant(plain, dark), statusAlternateImage_);
  statusChanged();
}

// ---------------------------------------------------------------------------
// The status poll

void TarselMonitorController::startStatusPoll() {
  // Calling this again replaces the timer instead of adding a second poll; 0 stands for no timer.
  // The weak pointer turns a late callback into nothing once alive_ is gone, before any member is
  // touched.
  if (statusPollTimer_ != 0) loop_.invalidateTimer(statusPollTimer_);
  std::weak_ptr<bool> alive = alive_;
  statusPollTimer_ = loop_.scheduleTimer(kStatusPollInterval, true, [this, alive] {
    if (alive.lock()) checkForTotalQuota();
  }, this);
}

void TarselMonitorController::blinkStatusImageOnQuotaExceed() { setStatusMenuIconForState(3); }

// Switched-off schedules take precedence over a next job, which may still be listed while the
// status file says "0".
std::string TarselMonitorController::scheduleSummary() {
  auto status = readWholeFile(ownStateFile("SchedulerStatusInfoPath"), 4096);
  if (status && *status == "0") return "You have disabled all your scheduled job(s)";
  if (auto next = nextScheduledItemForAccount(accountName()))
    return fillPlaceholders("Your next scheduled job will start on %@", {next->stringFor("scheduleTimeString")});
  return "You have no scheduled jobs";
}

std::optional<Value> TarselMonitorController::nextScheduledItemForAccount(const std::string& account) {
  if (account.empty()) return std::nullopt;
  std::optional<double> best;
  for (const auto& item : scheduler_->TarselSchedulerDetailsForAllUsers()) {
    // The account is the part of the username before ": ", so "ann: Docs" belongs to "ann".
    // Without that separator find gives npos, and substr then compares the whole name.
    if (item.username.substr(0, item.username.find(": ")) != account || item.status == TarselScheduleItem::Cancelled)
      continue;
    const double at = std::chrono::duration<double>(item.scheduleTime.time_since_epoch()).count();
    // Keeps the earliest time, whatever order the list comes in: of 300, 100 and 200 seconds, 100
    // stays.
    if (!best || at < *best) best = at;
  }
  if (!best) return std::nullopt;
  return Value::makeDictionary({{"scheduleTimeString", Value(scheduleTimeString(*best))}});
}

// The job look comes first because the menu items, the pause file and the tool tips depend on the
// user and type it finds. Without a stored details file the quota part is skipped and the icon
// stays, but the housekeeping still runs.
void TarselMonitorController::checkForTotalQuota() {
  // 1-2: the running job's record, the submenu items.
  schedule_.isScheduleBackupInProgress();
  enableDisableManageSubMenus(true);
  // 3: the account's stored figures.
  const std::string account = getLastLoggedInUser();
  const std::string detailsPath =
      account.empty() || !isSinglePathComponent(account) ? "" : fillPlaceholders(pathForApplicationFile(0), {account});
  if (!detailsPath.empty() && ::access(detailsPath.c_str(), F_OK) == 0) {
    // 4: a stored total of "0" has no figures to compare: not exceeded.
    bool exceeded = false;
    if (auto details = readDictionaryAt(detailsPath)) {
      const Value* total = details->get("TOTALQUOTASIZE");
      // A total of zero (the text "0", or a figure that reads as 0) names no
      // storage to compare with: not exceeded.
      if (total && total->asString() != "0" && quotaFigure(total) > 0)
        exceeded = monitor::isQuotaExceeded(quotaFigure(total), quotaFigure(details->get("USEDQUOTASIZE")));
    }
    const bool running = schedule_.isScheduleBackupInProgress();
    if (!exceeded) {
      if (blinkingTimer_ != 0) {
        mIsQuotaExceeded_ = false;
        loop_.invalidateTimer(blinkingTimer_);
        blinkingTimer_ = 0;
      }
      const std::string pauseImage = isMonochrome()
                                         ? monochromeVariant(MVLocalizedString("BlackAndWhitePauseMenuIcon"),
                                                             isDarkModeEnabled_)
                                         : MVLocalizedString("PauseMenuIcon");
      // A showing pause icon is left alone; any other image is chosen anew through state 0.
      if (statusImage_ != pauseImage) setStatusMenuIconForState(0);
      setStatusMenuToolTipWithMessage(running ? "Scheduled Backup is in progress." : scheduleSummary(), std::nullopt);
    } else {
      if (!mIsBusinessUser_ && !mIsPersonalUser_) {
        if (!isMonitorClickedAfterQuotaExceed_) {
          // The poll returns here every ten seconds, so the check keeps a single timer running. It
          // stops once the figures are back within the quota.
          if (blinkingTimer_ == 0) {
            std::weak_ptr<bool> alive = alive_;
            blinkingTimer_ = loop_.scheduleTimer(kQuotaReassertInterval, true, [this, alive] {
              if (alive.lock()) blinkStatusImageOnQuotaExceed();
            }, this);
          }
        } else {
          mIsQuotaExceeded_ = true;
          setStatusMenuIconForState(3);
        }
        setStatusMenuToolTipWithMessage(
            fillPlaceholders("You have exceeded the allocated quota limit. For further backups you have to upgrade "
                             "your account. Click the 'Upgrade Storage' menu item to upgrade your %@ account.",
                             {MVLocalizedString("ApplicationFullName")}),
            std::nullopt);
      }
      if (!running) setStatusMenuToolTipWithMessage(scheduleSummary(), std::nullopt);
    }
  }
  // 8-13: housekeeping.
  displayScheduleDetails();
  const std::string signedIn = setWebManagementState();
  if (signedIn.empty() || signedIn != mPreviouslyLoggedInUser_) {
    // The last non-empty name is kept when nobody is signed in, and onCDPYesButton uses it as the
    // account. An empty name takes this branch at each poll, a changed one only once.
    if (!signedIn.empty()) mPreviouslyLoggedInUser_ = signedIn;
    webManagementQuit(true, false);
  }
  checkWebmanagementState();
  triggerCutOffBackup();
  checkAndUpdateCDPState();
  statusChanged();
}

std::string TarselMonitorController::usernameOfJobInProgress() {
  // The look has to come first, since it brings the user returned below up to date.
  if (!schedule_.isScheduleBackupInProgress()) return "";
  return schedule_.currentscheduleuser();
}

// Acts only for the user of a job in progress, with that account's own preferences; a missing
// file, entry, switch or time means no cut-off.
void TarselMonitorController::triggerCutOffBackup() {
  const std::string account = usernameOfJobInProgress();
  if (account.empty()) return;
  auto preferences = readDictionaryAt(standardizePath(pathForApplicationFile(40)));
  if (!preferences) return;
  const Value* mine = preferences->get(account);
  if (!mine || !mine->isDictionary() || !mine->boolFor("EnableCutoffTimeKey")) return;
  const Value* cutOff = mine->get("CutoffTimeKey");
  if (!cutOff) return;
  const auto now = std::chrono::system_clock::to_time_t(clock_.now());
  if (!isCutOffMinute(*cutOff, now)) return;
  monitorTrace("Monitor: cut-off time of " + account + "'s scheduled job reached");
  // This is the state file that backupNow reads: text other than "0" makes it refuse a new
  // immediate job. A later poll that still matches just writes the same "5" again.
  writeOwnStateFile(pathForApplicationFile(7), "5");
}

}  // namespace tarsel::monitor
