/*
 * Turns notices and clicks into models for the status window, the promotion window and the message
 * panel, and passes them to draw(). A status request is posted to the run loop; display then
 * refreshes the sync row or rebuilds model_ whole. fetchQuota starts a calculation whose success
 * or failure method later updates the quota row. The user name in model_, or else the signed-in
 * one, decides whose quota and settings are touched. The status window and the promotion take each
 * other's place, while the message panel has its own timer.
 */
#include "monitor/core/notification/DisplayController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "monitor/core/AccountWebActions.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/status/MonitorPeriphery.h"
#include "monitor/core/status/QuotaQueries.h"
#include "monitor/core/controller/TarselMonitorController.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

namespace {

bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// A byte count given as a number or as text.
double byteCount(const Value* v) {
  if (!v) return 0;
  if (v->isInteger() || v->isReal()) return v->asReal();
  return std::strtod(v->asString().c_str(), nullptr);
}

std::string lf(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%lf", value);
  return text;
}

// An address the desktop may open: http or https, no blanks or control characters.
bool isWebAddress(const std::string& url) {
  const bool scheme = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
  // The longer scheme alone has 8 characters, so a bare scheme is refused.
  if (!scheme || url.size() <= 8) return false;
  // Read as unsigned so that bytes from 0x80 up pass; where char is signed they would be negative
  // and fall under the 0x20 test.
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f || ch == '"' || ch == '\'' || ch == '`') return false;
  return true;
}

}  // namespace

DisplayController::DisplayController(TarselMonitorController& controller, RunLoop& loop)
    : c_(controller), loop_(loop) {}

DisplayController::~DisplayController() {
  *alive_ = false;
  if (messageTimer_) loop_.invalidateTimer(messageTimer_);
}

// ---------------------------------------------------------------------------
// The status notification window

void DisplayController::displayDesktopNotfn(bool display, bool business, Value data) {
  // The posted task can outlive this object, so it holds a weak reference and runs display only
  // while the flag still exists and is true.
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive, display, business, data = std::move(data)] {
    if (auto a = alive.lock(); a && *a) this->display(display, business, data);
  });
}

void DisplayController::redraw(bool raise) { draw().drawStatusWindow(model_, raise); }

void DisplayController::display(bool display, bool business, const Value& data) {
  if (!data.isDictionary()) {
    monitorTrace("Notification window: a request that is not a dictionary ignored");
    return;
  }
  const bool hasUser = data.contains("Username");
  const std::string account = data.stringFor("Username");
  const std::string home = c_.home();

  // Cancelled or expired account: the marker is written (the account only as
  // one path component) and later displays say so.
  StatusFacts facts;
  const std::string marker = hasUser ? userKeyPathFor(home, "CancelledAccountInfoPath", account) : "";
  // Read before the marker is written, so the request that first brings shouldDisplayUpgrade is
  // not itself counted as cancelled earlier.
  facts.cancelledBefore = exists(marker);
  if (facts.cancelledBefore || data.contains("shouldDisplayUpgrade")) c_.writeUserFile(marker, "");
  facts.reactivationURL =
      hasUser ? accountServiceAddress("/tarsel/static/reactivationRequest?user=" + percentEscapeFormValue(account))
              : accountServiceAddress("");

  // Sync row refresh of a window shown before.
  const std::string sync = data.stringFor("SyncStatus");
  bool refreshed = false;
  // Applies to updates that do not ask for display, once a window has been built; before that
  // there is no model to refresh. "DisableSync" hides the row in the branch below.
  if (!display && !firstTimeDisplay_ && data.contains("SyncStatus") && sync != "DisableSync") {
    // A hidden row is shown with its text too (showing it with the previous
    // text would tell the user an old state).
    model_.syncText = sync.substr(0, sync.find('\n'));
    if (!model_.syncRowVisible) {
      model_.syncRowVisible = true;
      layoutStatusWindow(model_, draw().screenArea());
    }
    refreshed = true;
  } else if (sync == "DisableSync" && model_.syncRowVisible && !firstTimeDisplay_) {
    model_.syncRowVisible = false;
    layoutStatusWindow(model_, draw().screenArea());
    refreshed = true;
  }

  // Showing needs a user name. With one, `display` set to true shows the window regardless, and
  // false shows it unless ShouldForceHide is "YES".
  const bool comesOnScreen = hasUser && (display || data.stringFor("ShouldForceHide") != "YES");
  if (!comesOnScreen) {
    // The refreshed row is drawn without raising the window; while the window is closed the change
    // stays in model_ alone.
    if (refreshed && windowVisible_) redraw(false);
    return;
  }

  facts.schedulesDisabled = readTextAt(c_.ownStateFile("SchedulerStatusInfoPath")) == "0";
  facts.vexloUser = c_.isVexloUser(account);
  facts.accountTypeText = readTextAt(userKeyPathFor(home, "AccountTypeFilePath", account));
  facts.screen = draw().screenArea();

  // The promotion's address goes with it, so an old offer cannot be opened from the new window.
  draw().hidePromotion();
  promotion_.reset();
  notificationURL_.clear();
  // Replaces the whole model, earlier quota and sync values included, so the facts have to be
  // gathered before.
  model_ = buildStatusWindow(data, display, business, facts);
  firstTimeDisplay_ = false;
  windowVisible_ = true;
  monitorTrace("Notification Message == " + model_.nextJobText);
  redraw(true);
}

void DisplayController::closeWindow() {
  windowVisible_ = false;
  draw().hideStatusWindow();
}

void DisplayController::windowWillClose(bool checkboxOn) {
  // Stored before the save, which checks model_.checkboxOn itself.
  model_.checkboxOn = checkboxOn;
  windowVisible_ = false;
  draw().hideStatusWindow();
  if (model_.checkboxVisible && checkboxOn) saveDisableNotificationSettings();
}

void DisplayController::didClickViewLogs() { c_.viewLog(); }

void DisplayController::openAccountLink() {
  if (!model_.accountLineVisible || model_.accountLineURL.empty()) return;
  (void)openWebAddress(model_.accountLineURL, "reactivation link");
}

// Nothing reaches the desktop before the check; `what` is just the trace's name for the address.
Status DisplayController::openWebAddress(const std::string& url, const char* what) {
  if (!isWebAddress(url)) {
    monitorTrace(std::string("Notification window: ") + what + " is not an http(s) address; not opened");
    return Status::error("not a web address");
  }
  Status s = c_.desktop().openWithDesktop(url);
  if (!s) monitorTrace(std::string("Notification window: opening the ") + what + " failed: " + s.message());
  return s;
}

// ---------------------------------------------------------------------------
// Quota row

bool DisplayController::isUserPrivateCloudUser(const std::string& account) const {
  auto details = readDictionaryAt(loginDetailsPathFor(c_.home(), account));
  // Presence of the key decides; its value is not read, and missing login details count as an
  // ordinary user.
  return details && details->contains("vexlosrvrport");
}

void DisplayController::fetchQuota() {
  // The window's account, or the signed-in one when the window was never
  // filled (a sign-in asks before the window shows).
  const std::string account = accountForSettings();
  // Set before the calculation starts, so the row shows that it is busy while the result is
  // awaited.
  model_.quota.spinning = true;
  if (windowVisible_) redraw(false);
  QuotaQueries& quota = c_.periphery().quota();
  if (isUserPrivateCloudUser(account))
    quota.calculateQuotaForPrivateCloudForUserName(account);
  else if (!quota.calculateQuotaForNormalUserWithUserName(account))
    monitorTrace("Notification window: a quota calculation runs already");
}

void DisplayController::VexloQuotaCalculationDidFinishSuccessfully(const Value& output) {
  // 1048576 bytes make one unit, so 5242880 used becomes 5, which is later written as "5.000000"
  // and encrypted.
  const double used = byteCount(output.get("usedquota")) / 1048576.0;
  const double total = byteCount(output.get("totalquota")) / 1048576.0;
  const std::string account = accountForSettings();
  const std::string home = c_.home();
  const bool business = readTextAt(userKeyPathFor(home, "AccountTypeFilePath", account)) == "true";
  auto login = readDictionaryAt(c_.pathForApplicationFile(4));
  // A missing login file counts as limited; its absence is passed on separately as the last
  // argument of applyQuotaResult.
  const bool unlimited = login && login->stringFor("AccountPlanType") == "Unlimited";
  applyQuotaResult(model_.quota, used, total, business, unlimited, login.has_value());
  if (windowVisible_) redraw(false);
  updateQuotaDetails(Value::makeDictionary({{"USEDQUOTASIZE", Value(lf(used))}, {"TOTALQUOTASIZE", Value(lf(total))}}),
                     account);
}

void DisplayController::VexloQuotaCalculationDidFailWithError() {
  model_.quota.spinning = false;
  model_.quota.calculateState = true;
  model_.quota.levelVisible = false;
  if (windowVisible_) redraw(false);
}

void DisplayController::updateQuotaDetails(const Value& details, const std::string& account) {
  // The account becomes part of a file path, so a name such as "../x" is refused rather than
  // leading to another folder.
  const std::string path = account.empty() || !isSinglePathComponent(account)
                               ? std::string()
                               : fillPlaceholders(MVLocalizedString("UserDetailsPath"), {account});
  if (path.empty()) {
    monitorTrace("Notification window: quota values not stored: no account");
    return;
  }
  // Starting from the stored contents keeps the other keys; the details are the base when nothing
  // can be read.
  Value stored = readDictionaryAt(path).value_or(details.isDictionary() ? details : Value::makeDictionary());
  const Value* totalIn = details.get("TOTALQUOTASIZE");
  const std::string totalText =
      !totalIn ? "0" : (totalIn->isInteger() || totalIn->isReal()) ? lf(totalIn->asReal()) : totalIn->asString();
  double used = byteCount(details.get("USEDQUOTASIZE"));
  // Written as a negation because NaN is not >= 0 either and is thus caught as well.
  if (!(used >= 0)) used = 0;  // negative (or not a number) is stored as 0
  stored.set("TOTALQUOTASIZE", Value(MervoExtension::encryptedString(totalText)));
  stored.set("USEDQUOTASIZE", Value(MervoExtension::encryptedString(lf(used))));
  // A missing total became "0" above, so such details leave the file as it was, the used value
  // included.
  if (!(std::strtod(totalText.c_str(), nullptr) > 0)) return;  // a total of 0 or less is never stored
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(path), ec);
  auto bytes = serializePlist(stored, PlistFormat::Xml);
  Status s = bytes ? writeFileAtomically(path, *bytes, 0644) : Status::error("unserializable");
  // The daemon's account file may not be ours to write: the next backup updates it.
  if (!s) monitorTrace("Notification window: quota values not stored in " + path + ": " + s.message());
}

// ---------------------------------------------------------------------------
// Promotion window and upgrade button

void DisplayController::displayDesktopNotificationWithData(const Value& feed) {
  PromotionModel p;
  p.quotaText = fillPlaceholders("%@ of %@ used", {feed.stringFor("UsedQuota"), feed.stringFor("TotalQuota")});
  // strtol stops at the first character that is not part of a number: "73%" gives 73, and text
  // without a number gives 0.
  p.level = static_cast<int>(std::strtol(feed.stringFor("PercentageQuota").c_str(), nullptr, 10));
  p.username = feed.stringFor("Username");
  p.title = feed.stringFor("TITLE");
  p.description = feed.stringFor("desc");
  if (const Value* image = feed.get("LHS_IMG"); image && image->isData()) p.leftImage = image->data();
  if (const Value* image = feed.get("Button_IMG"); image && image->isData()) {
    p.buttonImage = image->data();
    // The status window's button keeps its own picture while it says "Upgrade Now".
    if (upgradeButton_.title == "Upgrade Now") {
      upgradeButton_.image = "upgrade";
      upgradeButton_.feedImage.clear();
    } else {
      upgradeButton_.feedImage = image->data();
    }
  }
  if (feed.contains("Button_LINK")) notificationURL_ = feed.stringFor("Button_LINK");
  upgradeButton_.alternateImage.clear();
  // From now on a click opens the stored address rather than calling upgradeAccount, until
  // ResetUpgradeButtonChangesForNonBusinessUser lowers the flag.
  upgradeButton_.opensOffer = true;
  promotion_ = p;
  draw().drawUpgradeButton(upgradeButton_);
  // The flag drops with the window, so later sync and quota updates change model_ without drawing
  // the status window again.
  windowVisible_ = false;
  draw().hideStatusWindow();
  draw().showPromotion(p);
}

// Undoes what a feed did to the button, both its picture and its target, so that clicks lead to
// upgradeAccount again.
void DisplayController::ResetUpgradeButtonChangesForNonBusinessUser() {
  upgradeButton_.opensOffer = false;
  upgradeButton_.image = "upgrade";
  upgradeButton_.alternateImage = "upgrade_hover_btn";
  upgradeButton_.feedImage.clear();
  upgradeButton_.frame = {136, 12, 153, 48};
  draw().drawUpgradeButton(upgradeButton_);
}

void DisplayController::upgradeButtonClicked() {
  if (upgradeButton_.opensOffer)
    openNotificationURL();
  else
    upgradeAccount();
}

void DisplayController::openNotificationURL() {
  if (notificationURL_.empty()) return;
  (void)openWebAddress(notificationURL_, "offer address");
}

void DisplayController::upgradeAccount() {
  // An unfilled window has no user name, and the upgrade is then asked for without an account.
  c_.periphery().webActions().upgradeAccount(
      model_.username.empty() ? std::nullopt : std::optional<std::string>(model_.username));
}

// ---------------------------------------------------------------------------
// Message panel

void DisplayController::displayMessage(const Value& message) {
  // The old panel's timer has to go first, or it would close the new panel before its 120 seconds
  // were up.
  close();
  MessagePanelModel m;
  m.title = message.stringFor("Title");
  m.message = message.stringFor("Message");
  m.sub1 = message.stringFor("Subtitle1");
  m.sub2 = message.stringFor("Subtitle2");
  m.hasSub3 = message.contains("Subtitle3");
  m.sub3 = message.stringFor("Subtitle3");
  m.progress = static_cast<int>(std::strtol(message.stringFor("UsedQuota").c_str(), nullptr, 10));
  m.exceeded = m.message.rfind("You have exceeded", 0) == 0;
  // 20 points from the right edge of the screen, 40 from its top.
  const Frame screen = draw().screenFrame();
  // The width of 428 plus the margin of 20 makes 448: on a screen 1920 wide the panel runs from
  // 1472 to 1900.
  m.frame = {screen.w - 448, 40, 428, 264};
  messagePanel_ = m;
  draw().showMessagePanel(m);
  std::weak_ptr<bool> alive = alive_;
  messageTimer_ = loop_.scheduleTimer(std::chrono::seconds(120), false, [this, alive] {
    if (auto a = alive.lock(); a && *a) {
      // A timer that has fired is forgotten before close, which would otherwise try to invalidate
      // it.
      messageTimer_ = 0;
      close();
    }
  });
}

void DisplayController::close() {
  if (messageTimer_) loop_.invalidateTimer(messageTimer_);
  messageTimer_ = 0;
  if (!messagePanel_) return;
  messagePanel_.reset();
  draw().closeMessagePanel();
}

void DisplayController::messagePanelUpgrade() { c_.periphery().webActions().upgradeAccount(std::nullopt); }

// ---------------------------------------------------------------------------
// Do-not-show setting

std::string DisplayController::accountForSettings() const {
  // fetchQuota can run before the window has a user, hence the fallback; an empty result means no
  // account, and nothing is stored for it.
  if (!model_.username.empty()) return model_.username;
  return c_.userDetails().isDictionary() ? c_.userDetails().stringFor("TarselUsername") : std::string();
}

void DisplayController::saveDisableNotificationSettings() {
  if (!model_.checkboxOn) return;
  const std::string account = accountForSettings();
  // The file the daemon reads before it sends a desktop notification.
  const std::string path =
      account.empty() || !isSinglePathComponent(account) || c_.home().empty()
          ? std::string()
          : standardizePath(fillPlaceholders(MVLocalizedString("NotificationDetailsFilePath"), {c_.home(), account}));
  // A file that can be read is changed and keeps its other keys; a missing settings file is not
  // created.
  if (auto details = path.empty() ? std::nullopt : readDictionaryAt(path)) {
    details->set("desktopNotfnState", Value(std::int64_t{0}));
    auto bytes = serializePlist(*details, PlistFormat::Xml);
    Status s = bytes ? writeFileAtomically(path, *bytes, 0644) : Status::error("unserializable");
    if (!s) monitorTrace("Notification window: the do-not-show setting was not saved: " + s.message());
  } else {
    monitorTrace("Notification window: no notification settings for the account; nothing saved");
  }
  // Reached after a failed save as well, so the scheduler is refreshed in either case.
  updateScheduler();
}

void DisplayController::updateScheduler() {
  // The bus may be absent, and a failed post is just traced; the monitor's own scheduler is
  // updated regardless.
  if (DistributedNotifications* bus = c_.services().notifications)
    if (Status s = bus->post(MVLocalizedString("updateSchedularUI")); !s)
      monitorTrace("Notification window: posting updateSchedularUI failed: " + s.message());
  c_.scheduler().updateScheduler();
}

}  // namespace tarsel::monitor
