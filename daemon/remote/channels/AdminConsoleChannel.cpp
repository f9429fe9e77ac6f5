/*
 * Keeps a parent account's administrator channel: it polls for messages to propagate and registers
 * the sub-accounts' profiles with the admin console. adminPropagationServerTime brings the channel
 * to life by installing the clock whose time the requests carry, then starting the observer and
 * the repeating registration. Registrations come from that call, from the timer and from operation
 * notices; the last two go through the work queue. The mutex guards the clock, timer id, observer
 * flag and machine name, and is released before requests are sent. stopTimers undoes the set-up.
 */
#include "daemon/remote/channels/AdminConsoleChannel.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "daemon/core/accounts/ProfileStatusFile.h"
#include "daemon/remote/console_requests/DashboardLogList.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

namespace {

std::string lower(std::string s) {
  // Taking unsigned char matters: tolower is undefined for negative values other than EOF, which a
  // plain char above 127 may become.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The base class is initialised first, so the channel name is built from parentAccountName before
// parent_ moves it away.
AdminConsoleChannel::AdminConsoleChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                                         std::string parentAccountName, std::string machineName, Services services)
    : LongPollChannel(clock, std::move(client), std::move(identity), parentAccountName + "_master_prop_grp"),
      parent_(std::move(parentAccountName)),
      services_(std::move(services)) {
  if (!services_.loop) throw std::invalid_argument("AdminConsoleChannel needs the remote run loop");
  if (!services_.work) throw std::invalid_argument("AdminConsoleChannel needs a work queue");
  if (!services_.registry) throw std::invalid_argument("AdminConsoleChannel needs the user registry");
  MutexLock lock(mu_);
  machineName_ = std::move(machineName);
  trace("\n\n\n AdminConsole channel initializeObervers " + parent_);
}

// The observer and the delayed notice are registered under this object's address and must be gone
// before it is.
AdminConsoleChannel::~AdminConsoleChannel() { stopTimers(); }

std::string AdminConsoleChannel::startLine() const {
  return "AdminConsole channel Start. \t\t\tbrowser: " + browserId() + " ParentAccount: " + parent_ + " ";
}

std::string AdminConsoleChannel::stopLine() const { return "Stop AdminConsole Channel. \t\t\tParentAccount: " + parent_; }

// May be called again with a newer token: the clock is replaced and the profiles are registered
// once more, but the observer and the timer are kept if already there.
void AdminConsoleChannel::adminPropagationServerTime(const std::string& token) {
  authFailures_ = 0;
  auto made = std::make_unique<ServerClock>(*services_.loop, token);
  std::unique_ptr<ServerClock> old;
  {
    MutexLock lock(mu_);
    old = std::move(clock_);
    clock_ = std::move(made);
  }
  if (old) old->stop();
  // The observer and the timer hold the channel weakly, so neither keeps it alive after its owners
  // let go.
  const std::weak_ptr<Operation> weak = weak_from_this();
  bool observe = false;
  {
    MutexLock lock(mu_);
    // Testing and marking happen under one lock, so two calls at once cannot both add the
    // observer; the adding itself is done unlocked.
    observe = !observing_ && services_.notifications;
    observing_ = observing_ || observe;
  }
  if (observe)
    services_.notifications->addObserver("logOperationStatus", this, [weak](const Value& info) {
      if (auto self = std::static_pointer_cast<AdminConsoleChannel>(weak.lock())) self->logOperationStatus(info);
    });
  registerAdminUser();
  MutexLock lock(mu_);
  if (registerTimer_ != 0 || stopOperation()) return;
  // The timer only queues the registrations: their requests never hold up
  // the run loop's clocks.
  OperationQueue* work = services_.work;
  registerTimer_ = services_.loop->scheduleTimer(kRegisterInterval, true, [weak, work] {
    // Checked here to avoid queueing useless work, and locked again in the queued operation
    // because the channel may go away in between.
    if (weak.expired()) return;
    work->addOperation([weak] {
      if (auto self = std::static_pointer_cast<AdminConsoleChannel>(weak.lock())) self->registerAdminUser();
    }, "adminRegistration");
  }, this);
}

std::string AdminConsoleChannel::serverTime() const {
  MutexLock lock(mu_);
  // Empty until a clock is installed, and again after stopTimers.
  return clock_ ? clock_->serverTime() : std::string();
}

// Each resource is taken out of its member under the lock and released outside it. A second call
// finds null, 0 and false there, so end() followed by the destructor releases nothing twice.
void AdminConsoleChannel::stopTimers() {
  std::unique_ptr<ServerClock> old;
  RunLoop::TimerId timer = 0;
  bool observing = false;
  {
    MutexLock lock(mu_);
    old = std::move(clock_);
    std::swap(timer, registerTimer_);
    std::swap(observing, observing_);
  }
  if (timer) services_.loop->invalidateTimer(timer);
  services_.loop->cancelPreviousPerformRequestsWithTarget(this);
  if (old) old->stop();
  if (observing) services_.notifications->removeObserver(this, "logOperationStatus");
}

void AdminConsoleChannel::end() { stopTimers(); }

// One round of polling: subscribe with the current server time, handle the reply by kind, then
// pause before the next round. Unreachable and unbuildable calls pause too, so a lasting failure
// does not spin.
void AdminConsoleChannel::pass() {
  if (!reachable_.load()) {
    (void)pause(kPollWait);
    return;
  }
  const auto call = buildLongPollCall(LongPollForm::Subscribe, {{"cname", channelName()}, {"st", serverTime()}});
  if (!call) {
    trace("Admin channel poll not sent: " + call.status().context());
    (void)pause(kPollWait);
    return;
  }
  const auto out = send(*call);
  if (out.error && !stopOperation())
    trace("Error code : " + std::to_string(out.error->code) + "  while polling admin server User: " + userName() +
          " Profile: " + identity().profileName + " ");
  const LongPollReply& reply = out.reply;
  if (reply.kind == LongPollReply::Kind::Data) {
    // Data that repeats the last sequence is not propagated again. The sequence advances even when
    // no propagation is set and the message is dropped.
    if (reply.sequence != sequence_.load()) {
      if (services_.propagation) services_.propagation(reply.content, parent_);
      else trace("Admin channel of " + parent_ + ": no administrator propagation; the message is dropped.");
      sequence_ = reply.sequence;
    }
  } else if (reply.kind == LongPollReply::Kind::Ack) {
    sequence_ = reply.sequence;
  } else if (reply.kind == LongPollReply::Kind::AuthFailed) {
    const std::int64_t failures = ++authFailures_;
    trace("Admin channel User authentication failed error occurred for parent account : " + parent_ +
          ", retry count " + std::to_string(failures));
    // The first failure asks for a new time at once; from the second on, kAuthFailureWait comes
    // first, and a pause that returns true ends the round without asking.
    // adminPropagationServerTime sets the count back to zero.
    if (failures >= 2 && pause(kAuthFailureWait)) return;
    resetServerTime();
  }
  (void)pause(kPollWait);
}

// Moves the existing clock instead of replacing it, so the registration timer and observer are
// untouched. Without a usable token the old time stays and a later failure tries again.
void AdminConsoleChannel::resetServerTime() {
  trace("Admin Channel Reset Server time called due to user Auth failed for parent account " + parent_);
  const auto token = services_.freshServerTime ? services_.freshServerTime() : std::nullopt;
  if (!token || token->empty()) return;
  MutexLock lock(mu_);
  if (clock_) clock_->moveTo(*token);
}

bool AdminConsoleChannel::servesUser(const std::string& user) const {
  if (user == parent_) return true;
  const auto subAccounts = services_.registry->addedSubAccountsForParentAccount(parent_);
  return subAccounts && subAccounts->count(user) != 0;
}

// The name is fetched unlocked, then compared and stored under one lock, so of several callers
// seeing the same change only one posts the notice.
void AdminConsoleChannel::checkMachineName() {
  if (!services_.currentMachineName) return;
  const std::string now = services_.currentMachineName();
  {
    MutexLock lock(mu_);
    if (now == machineName_) return;
    machineName_ = now;
  }
  if (!services_.notifications) return;
  NotificationCenter* center = services_.notifications;
  // Scheduled under `this`, so stopTimers cancels it; the closure itself needs only the
  // notification center.
  services_.loop->performAfterDelay(this, kMachineNameNoticeDelay, [center] {
    trace("Machine name changed, updating machine name in account dashboard from admin timer");
    center->post("reregisterForAccountDashboard", Value());
  });
}

// Registers the profiles of users found both among the parent's added sub-accounts and in the
// registry's console profiles. Stopping is checked before each request, so a long list ends early.
void AdminConsoleChannel::registerAdminUser() {
  if (stopOperation() || !reachable_.load()) return;
  checkMachineName();
  const auto subAccounts = services_.registry->addedSubAccountsForParentAccount(parent_);
  if (!subAccounts) return;
  const auto profiles = services_.registry->adminConsoleUserProfiles();
  for (const std::string& user : *subAccounts) {
    const auto it = profiles.find(user);
    if (it == profiles.end()) continue;
    for (const std::string& profile : it->second) {
      if (stopOperation()) return;
      sendRegistration(user, profile, false, "Register to AdminConsole \t\t User: ");
    }
  }
}

void AdminConsoleChannel::registerAdminForUser(const std::string& user, const std::string& profile,
                                               bool isLastActivity) {
  if (stopOperation() || !reachable_.load()) return;
  checkMachineName();
  sendRegistration(user, profile, isLastActivity,
                   "Update admin dashboard for Event Occurred/Registration . \t\t User: ");
}

void AdminConsoleChannel::sendRegistration(const std::string& user, const std::string& profile, bool isLastActivity,
                                           const char* traceHead) {
  // Read once, because the clock may step meanwhile: the alive time, `la` and `st` of one request
  // all describe the same instant.
  const std::string st = serverTime();
  const std::string plain = urlEncode::decrtyptServerTime(st);
  const std::string at = getAccountStatusOfProfile(profile, plain);
  const std::string lbs = ProfileStatusFile::lastBackupStatus(profile).value_or(" ");
  const std::string alerts = getAlertsForProfile(profile);
  std::string as = alerts.empty() ? std::string() : urlEncode::encodePerRequirement(alerts);
  // Missing alerts are sent as a single space, as is a missing backup status above.
  if (as.empty()) as = " ";
  std::string machine;
  {
    MutexLock lock(mu_);
    machine = machineName_;
  }
  LongPollValues values = {{"cname", lower(user)},
                           {"aname", lower(parent_)},
                           {"pname", profile},
                           {"hname", machine},
                           {"nname", services_.nickname ? services_.nickname(user) : machine},
                           {"mid", identity().machineId},
                           {"at", at},
                           {"lbs", lbs},
                           {"st", st},
                           {"as", as}};
  // Only the activity form carries this extra field, the decoded time of the same request.
  if (isLastActivity) values["la"] = plain;
  const auto call = buildLongPollCall(isLastActivity ? LongPollForm::AdminActivity : LongPollForm::AdminRegister,
                                      values);
  if (!call) {
    trace("Admin registration of " + user + " not sent: " + call.status().context());
    return;
  }
  const auto out = send(*call);
  trace(std::string(traceHead) + user + " Profile: " + profile + " AliveTime: " + at + " BackupStatus: " + lbs +
        " machinename: " + machine + (isLastActivity ? " isUserActivity 1" : ""));
  if (out.error && !stopOperation())
    trace("Error code " + std::to_string(out.error->code) + " Register to AdminConsole \t\t User: " + user +
          " Profile: " + profile);
}

// Ignores notices for users this channel does not serve and those without a profile. The notice is
// recorded right here, and its result decides which form the queued registration uses.
void AdminConsoleChannel::logOperationStatus(const Value& info) {
  const std::string user = info.stringFor("UserName");
  const std::string profile = info.stringFor("ProfileName");
  if (stopOperation() || !reachable_.load() || !servesUser(user) || profile.empty()) return;
  const bool lastActivity = DashboardLogList::recordOperationNotice(
      profile, info, urlEncode::decrtyptServerTime(serverTime()), [](const std::string& line) { trace(line); });
  // The notice comes on the poster's thread: the request goes to the work queue.
  const std::weak_ptr<Operation> weak = weak_from_this();
  services_.work->addOperation([weak, user, profile, lastActivity] {
    if (auto self = std::static_pointer_cast<AdminConsoleChannel>(weak.lock()))
      self->registerAdminForUser(user, profile, lastActivity);
  }, "adminEventRegistration");
}

std::string AdminConsoleChannel::getAccountStatusOfProfile(const std::string& profile,
                                                           const std::string& plainTime) const {
  // Without a keepAliveMarker callback the marker counts as present. The state is 0 with the
  // marker and 1 without; a blocked profile gets 2 and 3 instead. A blocked profile with its
  // marker at 1700000000 gives "1700000000_2".
  const bool marker = !services_.keepAliveMarker || services_.keepAliveMarker(profile);
  const bool blocked = services_.registry->profileBlockStatus().count(profile) != 0;
  const int state = blocked ? (marker ? 2 : 3) : (marker ? 0 : 1);
  return plainTime + "_" + std::to_string(state);
}

// Builds one item per alert code, its type being the code divided by 100 without remainder: 1203
// gives type 12 and errcode 1203. No codes give an empty string, which sendRegistration replaces.
std::string AdminConsoleChannel::getAlertsForProfile(const std::string& profile) {
  std::string out;
  for (int code : ProfileStatusFile::alertCodes(profile))
    out += "<item type=\"" + std::to_string(code / 100) + "\" errcode=\"" + std::to_string(code) + "\"/>";
  return out;
}

}  // namespace tarsel::remote
