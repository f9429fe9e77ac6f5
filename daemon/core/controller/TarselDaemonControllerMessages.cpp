// TarselDaemonController: the way in of received messages (the dispatcher
// lets a message in, the sign-in claims it waits for, the script commands);
// each message's handler is DaemonMessageHandlers' (MessageHandlerTable names it).
#include "daemon/core/messages/MessageHandlerTable.h"
#include "daemon/core/messages/MessageTable.h"
#include "daemon/core/controller/TarselDaemonController.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

// Only writes the trace. The caller decides whether to return or to go on without the service, as
// constructDetailsforDesktopNotificationWindowForUser does with an empty quota.
void TarselDaemonController::messageSkipped(const std::string& type, const char* service) {
  daemonTrace("Message " + type + ": not available in this program: " + std::string(service) + "; skipped");
}

void TarselDaemonController::didReceiveIPCMessage(const Value& type, const Value& data,
                                                  const std::shared_ptr<MonitorConnection>& connection) {
  dispatcher_.dispatch(type, data, connection);
}

void TarselDaemonController::traceDispatch(const std::string& line) const { daemonTrace(line); }

// Returns true when the message has been put on hold: `again` is kept and claimAnswered runs it
// once the verdict is in. False means that nothing was kept and the caller goes on with the
// message now, whether or not a check was started.
bool TarselDaemonController::recordSignIn(std::int32_t number, const Value& data, std::optional<uid_t> peer,
                                          std::function<void()> again) {
  // Only these four messages can announce a sign-in; every other number leaves here without
  // touching the claims.
  switch (static_cast<DaemonMessage>(number)) {
    case DaemonMessage::PingMessage:
    case DaemonMessage::PingFromMonitor:
    case DaemonMessage::AutoLogin:
    case DaemonMessage::NormalLogin:
      break;
    default:
      return false;
  }
  if (!peer || !data.isDictionary()) return false;
  const std::string profile = data.stringFor("profileName");
  const std::string account = data.stringFor("tarselUserName");
  // A profile already bound to this account needs no new check, so repeated pings of a recorded
  // sign-in end here.
  if (profile.empty() || account.empty() || accountOfProfile(profile) == account) return false;
  // Only the profile's own user announces its sign-in (root may too); the
  // login details in its home hold the claim, and the account service must
  // confirm their password before the account is bound.
  if (*peer != 0) {
    auto entry = controllerServices_.accounts->byUid(*peer);
    if (!entry || entry->name != profile) return false;
  }
  auto home = homeOfProfile(profile);
  if (!home) return false;
  auto claim = ProfileAccounts::claimOf(profile, *home, account);
  if (!claim) {
    daemonTrace("Sign-in of " + account + " at profile " + profile + " not recorded: " + claim.status().context());
    return false;
  }
  // The credential is part of the key, so a claim with a different one is checked at once instead
  // of sitting out the rest period of a refused one.
  const std::string key = profile + '\n' + claim->credential;
  // Root's messages pass the guard without a bound account: they never wait.
  const bool wait = *peer != 0;
  {
    MutexLock lock(mu_);
    // During its rest the claim is neither asked again nor waited for. Once the time has passed,
    // the entry is dropped and the claim goes on to a new check.
    if (auto it = claimsNotConfirmed_.find(key); it != claimsNotConfirmed_.end()) {
      if (clock_->now() < it->second) return false;
      claimsNotConfirmed_.erase(it);
    }
    // A check for the same claim is already under way: this message joins its waiting list instead
    // of causing a second request.
    if (auto it = claimsInCheck_.find(key); it != claimsInCheck_.end()) {
      if (wait) it->second.push_back(std::move(again));
      return wait;
    }
  }
  auto check = services_.accountCheck;
  if (!check) {
    daemonTrace("Sign-in of " + account + " at profile " + profile +
                " not recorded: no account service in this daemon to confirm it");
    return false;
  }
  {
    MutexLock lock(mu_);
    // The subscript creates the entry even when nobody waits, as with root's messages. The entry
    // itself marks the check as running, so it must exist before the background work starts.
    auto& waiting = claimsInCheck_[key];
    if (wait) waiting.push_back(std::move(again));
  }
  daemonTrace("Sign-in of " + account + " at profile " + profile + ": asking the account service to confirm it");
  // Queue pointer and alive flag are copied so that the background part touches no member of the
  // controller, which may be gone when the answer comes. Only the block on the main queue uses
  // `this`, after testing the flag.
  DispatchQueue* queue = mainQueue_;
  auto alive = alive_;
  runInBackground([this, queue, alive, check, key, profile, claimed = *claim] {
    const auto verdict = check->confirm(claimed.account, claimed.password);
    queue->async([this, alive, key, profile, claimed, verdict] {
      if (alive->load()) claimAnswered(key, profile, claimed, verdict);
    });
  }, "AccountCredentialCheck");
  return wait;
}

// Ends one check on the main queue: first the verdict is recorded as a binding or a rest period,
// then the entry in claimsInCheck_ is removed and the held messages run. They run whatever the
// verdict was.
void TarselDaemonController::claimAnswered(const std::string& key, const std::string& profile,
                                           const ProfileAccounts::Claim& claim, AccountCredentialCheck::Verdict verdict) {
  // A refused or unanswered claim is not asked again for a while, so a
  // monitor's pings of it do not become a stream of requests.
  constexpr auto kRefusedClaimRest = std::chrono::minutes(10);
  constexpr auto kUnansweredClaimRest = std::chrono::minutes(1);
  const std::string what = "Sign-in of " + claim.account + " at profile " + profile;
  switch (verdict) {
    case AccountCredentialCheck::Verdict::Confirmed:
      if (auto st = profileAccounts_.bind(profile, claim); !st) daemonTrace(what + " not recorded: " + st.context());
      else daemonTrace(what + " recorded");
      break;
    case AccountCredentialCheck::Verdict::Refused: {
      daemonTrace(what + " not recorded: the account service refused its credentials");
      MutexLock lock(mu_);
      // A claim refused at 12:00 is not asked again before 12:10; one left unanswered at 12:00 may
      // be asked again from 12:01.
      claimsNotConfirmed_[key] = clock_->now() + kRefusedClaimRest;
      break;
    }
    case AccountCredentialCheck::Verdict::Unanswered: {
      daemonTrace(what + " not recorded: the account service did not answer");
      MutexLock lock(mu_);
      claimsNotConfirmed_[key] = clock_->now() + kUnansweredClaimRest;
      break;
    }
  }
  // The list is moved out under the lock and run after its release, because a resumed message may
  // come back to recordSignIn, which takes mu_ itself.
  std::vector<std::function<void()>> waiting;
  {
    MutexLock lock(mu_);
    if (auto it = claimsInCheck_.find(key); it != claimsInCheck_.end()) {
      waiting = std::move(it->second);
      claimsInCheck_.erase(it);
    }
  }
  for (auto& message : waiting) message();
}

void TarselDaemonController::handleScriptCommand(const std::string& type) {
  // Every type other than the cancel command is treated as the show-progress command, so the
  // caller must pass nothing but script commands.
  if (type == TarselApplication::kCancelBackupCommand) application_.handleCancelBackupCommand();
  else application_.handleShowProgressCommand();
}

void TarselDaemonController::handleMessage(std::int32_t number, const std::string& type, const Value& data,
                                           const std::shared_ptr<MonitorConnection>& connection) {
  // Without handlers the message is traced and dropped; no answer goes to the connection from
  // here.
  if (!handlers_) {
    messageSkipped(type, "message handlers");
    return;
  }
  (void)MessageHandlerTable::handle(*handlers_, number, data, connection);
}

}  // namespace tarsel
